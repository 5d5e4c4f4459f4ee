// Rest and wake, wake from system sleep, the event log and the report.
#include "ControllerFixture.h"
#include "PelmarCore/Textbuendel.h"
#include "KorvaniTuner/Controller/Statuszeile.h"

namespace korvani::testing {
namespace {

// Drives a controller through quiet spells, system wakes, commands from other programs and its
// text outputs, all on simulated audio and a virtual clock. Each test builds the controller first,
// moves time with sekunden() or vt.advance(), then reads the result from the tap's state, the
// event log or the status. The log is the main witness: it shows which path led to a rebuild,
// while tap->starts shows how many starts there really were. What construction reads, such as the
// environment and orphan counts, has to be set before the controller is built.
class Ruhen : public ControllerTest {
 protected:
  void SetUp() override {
    baue();
    // No program plays in the simulation yet, so the quiet time counts from this start; the tests
    // below measure their 60 seconds from here.
    controller->setEnabled(true);
    ASSERT_TRUE(tap->laeuft());
  }
};

TEST_F(Ruhen, RestsAfter60QuietSecondsAndWakesOnTheWatchersNotice) {
  sekunden(59);
  EXPECT_FALSE(tap->ruht());
  sekunden(2);
  EXPECT_TRUE(tap->ruht());
  EXPECT_EQ(texte().back(), "Ruht — kein Programm gibt Ton aus");
  // Resting pauses the existing chain instead of tearing it down, so the start count stays at 1.
  EXPECT_EQ(tap->starts, 1);

  // A program starts: the watcher's notice wakes the chain before the next look.
  sim->play(4242, SimSignal::sine(440));
  vt.advance(0.01);
  EXPECT_FALSE(tap->ruht());
  EXPECT_EQ(texte().back(), "Aufgewacht — Ton erkannt");
  EXPECT_EQ(anzahl("Aufgewacht"), 1);
  // Three more per-second looks must not report the same wake again, because the notice has
  // already ended the rest.
  sekunden(3);
  EXPECT_EQ(anzahl("Aufgewacht"), 1);
  EXPECT_EQ(*controller->betrieb().letzterSchritt, Wachhund::Schritt::weiter);
}

TEST_F(Ruhen, QuietTimeStartsAgainWhenAProgramPlaysBriefly) {
  sekunden(30);
  sim->play(4242, SimSignal::sine(440));
  sekunden(1);
  sim->stopPlaying(4242);
  // The pause began 31 s before this point, so without the restart of the quiet time the chain
  // would rest at about 60 s. Counting from the stop instead, 59 s is still too short and 61 s is
  // enough.
  sekunden(59);
  EXPECT_FALSE(tap->ruht());
  sekunden(2);
  EXPECT_TRUE(tap->ruht());
}

TEST_F(Ruhen, AMissedNoticeIsCaughtByThePerSecondLook) {
  sekunden(61);
  ASSERT_TRUE(tap->ruht());
  // With the watcher deaf, playing sends no notice. The chain therefore still rests after 0.01 s,
  // and only the next per-second look can wake it.
  waechter->taub = true;
  sim->play(4242, SimSignal::sine(440));
  vt.advance(0.01);
  EXPECT_TRUE(tap->ruht());
  sekunden(1);
  EXPECT_FALSE(tap->ruht());
  EXPECT_EQ(texte().back(), "Aufgewacht — beim sekündlichen Blick");
}

TEST_F(Ruhen, RestingIsNotAStall) {
  sekunden(61);
  ASSERT_TRUE(tap->ruht());
  sekunden(30);  // the counter stands while resting
  EXPECT_EQ(tap->starts, 1);
  // A standing counter would otherwise look like a stall and set off rebuilds; neither a stall
  // entry nor a second start may appear here.
  EXPECT_EQ(anzahl("Stumm"), 0);
  EXPECT_EQ(anzahl("Nichts zu hoeren"), 1);
}

TEST_F(Ruhen, SystemWakeRebuildsWhileOnAndDoesNothingWhileOff) {
  sekunden(2);
  // No notice is sent in this step: the gap between the two clocks alone must reveal the sleep and
  // cause the rebuild.
  geschlafen += 3600;  // the boot-time clock ran on while suspended
  sekunden(2);
  EXPECT_EQ(anzahl("Rechner aufgewacht"), 1);
  EXPECT_EQ(texte().back(), "Neuaufbau — Rechner aufgewacht");
  EXPECT_EQ(tap->starts, 2);

  // logind's notice for the same wake right after the clock jump: one rebuild.
  controller->systemAufgewacht();
  // The slept time has not grown since the last rebuild, so this notice belongs to a wake already
  // handled.
  sekunden(2);
  EXPECT_EQ(tap->starts, 2);
  // A second sleep soon after (lid closed again): a wake of its own.
  geschlafen += 30;
  controller->systemAufgewacht();
  sekunden(2);
  EXPECT_EQ(tap->starts, 3);
  EXPECT_EQ(anzahl("Rechner aufgewacht"), 2);

  controller->setEnabled(false);
  // Taken after the switch-off, so the comparison below covers only what the later sleep and
  // notice might add.
  const auto n = controller->ereignisse().size();
  sekunden(20);
  geschlafen += 600;
  controller->systemAufgewacht();
  sekunden(2);
  EXPECT_EQ(controller->ereignisse().size(), n);
  EXPECT_EQ(tap->starts, 3);
  // The log outlives the stop.
  EXPECT_EQ(anzahl("Rechner aufgewacht"), 2);
}

// Thirteen wakes with two entries each make 26, one more than the log holds. The first wake entry
// falls out, which leaves its rebuild entry at the front.
TEST_F(ControllerTest, EventLogKeepsThe25Newest) {
  baue();
  controller->setSchalterAn(true);  // no takeover: the main switch is isEnabled
  ASSERT_TRUE(controller->isEnabled());
  for (int i = 0; i < 13; ++i) {
    geschlafen += 100;
    controller->systemAufgewacht();  // two entries each: the wake and its rebuild
    sekunden(11);
  }
  ASSERT_EQ(controller->ereignisse().size(), 25u);
  EXPECT_EQ(texte().front(), "Neuaufbau — Rechner aufgewacht");  // the oldest one dropped
  EXPECT_EQ(texte().back(), "Neuaufbau — Rechner aufgewacht");
  // The clock starts at 1000. Twelve full rounds of 11 s put the last wake at 1132.0, and its
  // rebuild is logged 0.9 s later. The 100 s slept per round do not enter the time stamps.
  EXPECT_EQ(controller->ereignisse().back(), "1132.9  Neuaufbau — Rechner aufgewacht");
}

TEST_F(ControllerTest, ReportAndMailLink) {
  baue();
  controller->setEnabled(true);
  sekunden(2);
  controller->systemAufgewacht();
  sekunden(2);
  const std::string bericht = controller->diagnosebericht();
  // rfind with position 0 can match only at the very start, so this is a prefix test: 0 means the
  // report begins with the heading, npos that it does not.
  EXPECT_EQ(bericht.rfind("KORVANI TUNER — BERICHT\n═══════════════════════\n\n", 0), 0u);
  // The lines are looked up one by one, so their order is not checked. The running time is 2 s + 2
  // s, which shows that the rebuild in between does not reset it.
  for (const char* zeile :
       {"Version    1.2 (Bau 7)\n", "System     Linux Test\n", "Rechner    Testrechner\n", "Laufzeit   4 s\n",
        "Zustand    aktiv\n", "Stimmung   432\n", "Engine     lowLatency\n", "Automatik  aus\n",
        "Ausgabe    Lautsprecher\n", "Samplerate 48000 Hz\n",
        "           ⚠ Eingang stumm — entweder spielt nichts,\n",
        "Neuaufbauten         1 — zuletzt: Rechner aufgewacht\n", "\nVERLAUF\n",
        "  1002.0  Rechner aufgewacht\n"}) {
    EXPECT_NE(bericht.find(zeile), std::string::npos) << zeile;
  }
  // The error section appears only when there is an error to report, and this run had none.
  EXPECT_EQ(bericht.find("FEHLERMELDUNG"), std::string::npos);

  controller->fehlerMelden();
  ASSERT_EQ(links.size(), 1u);
  // The subject must be percent-encoded to be valid in a link: %20 is a space and %E2%80%94 the
  // three UTF-8 bytes of the dash.
  EXPECT_EQ(links[0].rfind("mailto:fehler@korvani.example?subject=KORVANI%20Dedid%201.2%20%E2%80%94%20Fehlermeldung&body=", 0),
            0u);
}

TEST_F(ControllerTest, MailboxIsASetting) {
  Umgebung u = umgebung();
  u.fehlerPostfach = "hilfe@example.org";
  // Built by hand because the mailbox must be in the environment before make() takes it over by
  // move.
  controller = PelmarController::make(std::move(u));
  ASSERT_TRUE(controller->fehlerLink());
  EXPECT_EQ(controller->fehlerLink()->rfind("mailto:hilfe@example.org?subject=", 0), 0u);
}

TEST_F(ControllerTest, OrphansOfEarlierRunsAreLogged) {
  // The counts must be set before baue(), since the clean-up is logged during construction,
  // without any start of the tuner.
  tap->orphanTaps = 2;
  tap->orphanAggregates = 1;
  baue();
  EXPECT_EQ(logZeilen, (std::vector<std::string>{"KORVANI Dedid: 2 verwaiste Taps entfernt.",
                                                 "KORVANI Dedid: 1 verwaiste Aggregate-Devices entfernt."}));
}

}  // namespace
}  // namespace korvani::testing

namespace korvani::testing {
namespace {

// Builds a takeover command. an has to be false, because fuehreAus refuses vertreten together with
// an: true. An empty gewuenscht leaves the user's wish unstated.
Stimmungsbefehl uebernahme(std::optional<bool> gewuenscht = std::nullopt) {
  Stimmungsbefehl b;
  b.an = false;
  b.vertreten = "Klangor";
  b.gewuenscht = gewuenscht;
  return b;
}

TEST_F(ControllerTest, TakeoverExpiresAfter60SilentSecondsAndSwitchesBackOn) {
  baue();
  controller->nimmVertretung(uebernahme());
  EXPECT_EQ(controller->vertretungsstand().vertretenVon, std::optional<std::string>("Klangor"));
  // The tuner was never switched on here; a takeover that states no wish counts as wish on, which
  // is why its expiry below starts the tuner.
  EXPECT_TRUE(controller->schalterAn());  // the wish, not the tuner
  vt.advance(30);
  // This restarts the 60 s. At 90 s the takeover still holds, exactly 60 s after the sign of life,
  // and at 98 s it has lapsed.
  controller->programmHatGefragt();
  vt.advance(60);
  EXPECT_TRUE(controller->vertretungsstand().vertretenVon);  // kept alive by the sign of life
  vt.advance(8);
  EXPECT_FALSE(controller->vertretungsstand().vertretenVon);
  EXPECT_TRUE(controller->isEnabled());
  EXPECT_EQ(texte().front(), "Vertretung verfallen — niemand meldet sich mehr, Dedid wieder an");
}

TEST_F(ControllerTest, TakeoverWithTheWishOffStaysOff) {
  baue();
  controller->nimmVertretung(uebernahme());
  // During a takeover the main switch changes only the wish. The expiry then ends the takeover
  // without starting the tuner, and its log text lacks the part about switching on again.
  controller->setSchalterAn(false);
  EXPECT_FALSE(controller->isEnabled());
  EXPECT_FALSE(controller->vertretungsstand().vertretungGewuenscht);
  vt.advance(70);
  EXPECT_FALSE(controller->isEnabled());
  EXPECT_EQ(texte(), (std::vector<std::string>{"Umstimmen abgeschaltet — Klangor stimmt nicht mehr",
                                               "Vertretung verfallen — niemand meldet sich mehr"}));
}

TEST_F(ControllerTest, ExclusionRebuildsOnceAndOnlyWhenNotInEffect) {
  baue();
  controller->setEnabled(true);
  controller->nimmAusnahme(4242);
  controller->nimmAusnahme(4242);  // its rebuild is pending
  sekunden(2);
  EXPECT_EQ(tap->starts, 2);
  EXPECT_EQ(controller->vertretungsstand().ausgenommen, std::optional<std::int32_t>(4242));
  controller->nimmAusnahme(4242);  // in effect
  // 0 stands for no exclusion. Clearing one that is in effect needs a rebuild, while clearing
  // again below changes nothing, so the count stays at 3.
  controller->nimmAusnahme(0);
  sekunden(2);
  EXPECT_EQ(tap->starts, 3);
  EXPECT_FALSE(controller->vertretungsstand().ausgenommen);
  controller->nimmAusnahme(0);
  sekunden(2);
  EXPECT_EQ(tap->starts, 3);
  EXPECT_EQ(anzahl("Programm 4242 vom Abgriff ausgenommen"), 1);
  EXPECT_EQ(anzahl("Neuaufbau — Ausnahme vom Abgriff geändert"), 2);
}

TEST_F(ControllerTest, ConsentQuestionAndAnswer) {
  baue();
  std::vector<bool> gefragt;
  controller->onConsentAsked = [&](bool vorn) { gefragt.push_back(vorn); };
  controller->askConsent("https://a.example");
  controller->askConsent("https://a.example");
  controller->askConsent("https://b.example");
  // Three calls but two questions: repeating the pending origin does not ask again, whereas a
  // different origin replaces it and does.
  EXPECT_EQ(gefragt.size(), 2u);
  controller->answerConsent("https://a.example", true);  // replaced: changes nothing
  EXPECT_EQ(controller->vertretungsstand().pendingConsentOrigin, std::optional<std::string>("https://b.example"));
  controller->answerConsent("https://b.example", false);
  EXPECT_FALSE(controller->vertretungsstand().pendingConsentOrigin);
}

TEST_F(ControllerTest, StatusLine) {
  // The line's words come from the shipped German catalogue.
  setzeAppBuendel(std::make_shared<const Textbuendel>(
      std::filesystem::path(KORVANI_RESSOURCEN) / kAppBuendelName, std::vector<std::string>{"de"}));
  baue();
  EXPECT_EQ(statuszeile(*controller), "432 | Lautsprecher | 48000 Hz | — | Pegel 0 % → 0 % | A4 440.0 Hz (0.00) | aus");
  controller->setEnabled(true);
  tap->roh.inLevelPermille = 120;
  // The raw level reaches the status line through the per-second look, so a second must pass; 120
  // permille then reads as 12 %.
  sekunden(1);
  EXPECT_EQ(statuszeile(*controller),
            "432 | Lautsprecher | 48000 Hz | 42.7 ms | Pegel 12 % → 0 % | A4 440.0 Hz (0.00) | läuft");
  setzeAppBuendel(std::make_shared<const Textbuendel>(
      std::filesystem::path(KORVANI_RESSOURCEN) / kAppBuendelName, std::vector<std::string>{"en"}));
  // The same controller now answers in English, so the words are looked up at each call and not
  // kept from construction.
  EXPECT_EQ(statuszeile(*controller),
            "432 | Lautsprecher | 48000 Hz | 42.7 ms | level 12 % → 0 % | A4 440.0 Hz (0.00) | running");
  // The catalogue is installed outside the controller and would outlive it, so it is taken out
  // again here.
  setzeAppBuendel(nullptr);
}

}  // namespace
}  // namespace korvani::testing

namespace korvani::testing {
namespace {

TEST_F(ControllerTest, CommandsApplyLikeTheUsersChoicesAndAnswerWithTheStatus) {
  baue();
  Stimmungsbefehl an;
  an.preset = "off";
  an.an = true;
  const Befehlsantwort a = controller->fuehreAus(an);
  ASSERT_EQ(a.art, Befehlsantwort::Art::gesetzt);
  EXPECT_TRUE(tap->laeuft());
  // The command's "off" is stored under the preset's present id, the same mapping a restore
  // applies to an old stored value.
  EXPECT_EQ(store->stringValue("presetID"), "440");
  EXPECT_EQ(store->boolValue("enabled"), true);
  EXPECT_TRUE(a.status.isActive);
  EXPECT_EQ(a.status.presetID, std::optional<std::string>("440"));
  EXPECT_EQ(a.status.targetA4, std::optional<double>(440.0));
  EXPECT_EQ(a.status.sourceA4, std::optional<double>(440.0));
  EXPECT_EQ(a.status.method, StatusPayload::Method::resampling);
  EXPECT_TRUE(a.status.gewuenscht);

  // A web player takes over: the tuner goes off, the wish stays on.
  Stimmungsbefehl uebernahme;
  uebernahme.an = false;
  uebernahme.vertreten = "Klangor";
  const Befehlsantwort b = controller->fuehreAus(uebernahme);
  ASSERT_EQ(b.art, Befehlsantwort::Art::gesetzt);
  EXPECT_FALSE(controller->isEnabled());
  // The stored switch follows the tuner and goes off, while the wish lives on in the status; the
  // two must not be confused.
  EXPECT_EQ(store->boolValue("enabled"), false);
  EXPECT_FALSE(b.status.isActive);
  EXPECT_FALSE(b.status.sourceA4);
  EXPECT_EQ(b.status.vertretenVon, std::optional<std::string>("Klangor"));
  EXPECT_TRUE(b.status.gewuenscht);

  Stimmungsbefehl frei;
  // 480 lies above the upper limit and is applied as 470. The free pitch also leaves preset mode,
  // so the answer carries no preset id.
  frei.freierA4 = 480;
  const Befehlsantwort c = controller->fuehreAus(frei);
  EXPECT_EQ(c.status.targetA4, std::optional<double>(470.0));  // what is applied
  EXPECT_FALSE(c.status.presetID);

  Stimmungsbefehl falsch;
  falsch.an = true;
  falsch.vertreten = "Klangor";
  // A contradictory command is refused with a text for the caller, and its an: true must not take
  // effect.
  const Befehlsantwort d = controller->fuehreAus(falsch);
  EXPECT_EQ(d.art, Befehlsantwort::Art::unmoeglich);
  EXPECT_EQ(d.text, "vertreten gilt nur zusammen mit an: false.");
  EXPECT_FALSE(controller->isEnabled());
}

}  // namespace
}  // namespace korvani::testing
