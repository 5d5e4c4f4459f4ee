// The controller's side of the status server on SimHal and virtual time:
// commands, the status record, the takeover's expiry and the process exclusion.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "ControllerFixture.h"
#include "PelmarCore/TuningPreset.h"

namespace korvani::testing {
namespace {

using Befehl = Stimmungsbefehl;
using Art = Befehlsantwort::Art;
namespace fs = std::filesystem;

// A command as it stands, without the reading step's checks, so that
// fuehreAus' own validation is what the refused rows exercise.
Befehl cmd(const nlohmann::json& j) {
  // A key that is missing leaves its field as a new Befehl has it, so a row sets just what it
  // names: {"ausnehmen": 4242} fills ausnehmen and nothing else. A value of the wrong JSON type
  // makes get throw, which fails the test instead of sending a half-filled command.
  Befehl b;
  if (j.contains("preset")) b.preset = j["preset"].get<std::string>();
  if (j.contains("freierA4")) b.freierA4 = j["freierA4"].get<double>();
  if (j.contains("an")) b.an = j["an"].get<bool>();
  if (j.contains("vertreten")) b.vertreten = j["vertreten"].get<std::string>();
  if (j.contains("gewuenscht")) b.gewuenscht = j["gewuenscht"].get<bool>();
  if (j.contains("ausnehmen")) b.ausnehmen = j["ausnehmen"].get<std::int32_t>();
  return b;
}

// ARefusedCommandChangesNothing compares this text before and after its refused commands. The
// preset choice and the free A4 are appended because the record shows one mode at a time: in
// free-A4 mode its preset is null, so a changed choice would not be seen there.
std::string zustand(PelmarController& c) {
  // Everything a command may change, in one comparable line.
  const StatusPayload p = c.statusPayload();
  // "?" stands in when the record gives no JSON text, so that the other parts can still be
  // compared.
  return p.jsonData().value_or("?") + " preset=" + c.selectedPresetID() + " frei=" + std::to_string(c.freeA4()) +
         " wunsch=" + std::to_string(c.vertretungsstand().vertretungGewuenscht);
}

// Every test sends its commands through sende and reads the outcome from the controller, the
// simulated tap, the settings store and the event log. Tests that go through several independent
// cases call neu between them.
class FernsteuerungTest : public ControllerTest {
 protected:
  // baue has to come first, since it makes the controller that beobachte is called on.
  void SetUp() override {
    baue();
    abo = controller->beobachte([this] { ++meldungen; });
  }
  // A fresh controller over a fresh tap engine and settings store.
  void neu() {
    // The order matters: the subscription ends while its controller still exists, the controller
    // goes before the tap and store are exchanged, and baue then builds on the new ones. The
    // simulated hardware and the virtual clock are kept, so time runs on from one case to the next
    // and tests must measure from a fresh vt.now().
    abo = {};
    controller.reset();
    tap = std::make_shared<SimTapEngine>(sim, vt.makeQueue("de.korvani.tuner.device-listener"));
    store = std::make_shared<MemorySettingsStore>();
    baue();
    abo = controller->beobachte([this] { ++meldungen; });
  }
  // The answer is taken before the due work runs, so it shows the state the command itself left
  // behind. Delayed work such as the rebuild after an exclusion stays pending until a test moves
  // the clock.
  Befehlsantwort sende(const Befehl& b) {
    auto a = controller->fuehreAus(b);
    vt.runDue();
    return a;
  }

  // As a member of the derived fixture it is destroyed before the members of ControllerTest, so at
  // the end of a test too the subscription goes before the controller.
  PelmarController::Abo abo;
  // neu does not set this back to zero, so tests compare it with an earlier reading and not with a
  // fixed number.
  int meldungen = 0;
};

// One case of the table: a fresh controller gets vorher, then befehl, and the other fields are
// what must hold afterwards. In free-A4 mode ziel is also the stored value and the base of the
// factor: a command of 480 gives ziel 470 and the factor 470 / 440.
struct Zeile {
  const char* name;
  std::vector<Befehl> vorher;  // applied first, each must succeed
  Befehl befehl;
  bool an;                          // isEnabled afterwards
  const char* preset;               // "frei" for the free-A4 mode
  double ziel;                      // the answer's targetA4
  std::optional<std::string> von;   // vertretenVon afterwards
  bool gewuenscht;                  // the answer's "gewuenscht"
  // What the tap has been told to leave out, which can be ahead of what is in effect; empty after
  // ausnehmen 0.
  std::optional<std::int32_t> ausnahmeWunsch;
  const char* ereignis;             // last event-log text, "" for none
};

TEST_F(FernsteuerungTest, EveryCommandActsLikeTheUsersChoice) {
  // A fresh controller stands on preset 432, so rows that name no preset expect this target as
  // well.
  const double p432 = 440.0 * TuningPreset::preset("432")->factor;
  // The wish has its own rules in these rows. A plain "an" sets it to the same value. A takeover
  // without "gewuenscht" turns it on, even from off, unless a takeover is already running; then
  // the earlier wish stays, as the second takeover with its false shows.
  const Zeile zeilen[] = {
      {"preset und an", {}, cmd({{"preset", "432"}, {"an", true}}), true, "432", p432, {}, true, {}, ""},
      {"altes off ist 440", {}, cmd({{"preset", "off"}}), false, "440", 440.0, {}, false, {}, ""},
      // The command's range stays 380 … 500; applied, stored and reported is 400 … 470.
      {"freies A4 jenseits der Einstellungsgrenze", {}, cmd({{"freierA4", 480.0}}), false, "frei", 470.0, {}, false, {}, ""},
      {"freies A4 an der Grenze", {}, cmd({{"freierA4", 380.0}}), false, "frei", 400.0, {}, false, {}, ""},
      {"freies A4 darunter, laufend", {cmd({{"an", true}})}, cmd({{"freierA4", 390.0}}), true, "frei", 400.0, {}, true, {},
       ""},
      {"freies A4 innerhalb", {}, cmd({{"freierA4", 431.5}}), false, "frei", 431.5, {}, false, {}, ""},
      {"aus", {cmd({{"an", true}})}, cmd({{"an", false}}), false, "432", p432, {}, false, {}, ""},
      {"Übernahme ohne Wunsch: Wunsch an", {cmd({{"an", true}})}, cmd({{"an", false}, {"vertreten", "Klangor"}}), false, "432", p432,
       "Klangor", true, {}, ""},
      {"Übernahme mit Wunsch aus", {}, cmd({{"an", false}, {"vertreten", "Klangor"}, {"gewuenscht", false}}), false, "432", p432,
       "Klangor", false, {}, ""},
      {"zweite Übernahme behält den Wunsch",
       {cmd({{"an", false}, {"vertreten", "Klangor"}, {"gewuenscht", false}})},
       cmd({{"an", false}, {"vertreten", "Klangor"}}), false, "432", p432, "Klangor", false, {}, ""},
      {"an beendet die Übernahme", {cmd({{"an", false}, {"vertreten", "Klangor"}})}, cmd({{"an", true}}), true, "432", p432, {}, true,
       {}, ""},
      {"an false ohne Namen beendet sie", {cmd({{"an", false}, {"vertreten", "Klangor"}})}, cmd({{"an", false}}), false, "432", p432,
       {}, false, {}, ""},
      {"Preset während der Übernahme erneuert nur", {cmd({{"an", false}, {"vertreten", "Klangor"}})}, cmd({{"preset", "528"}}), false,
       "528", 440.0 * TuningPreset::preset("528")->factor, "Klangor", true, {}, ""},
      {"Ausnahme", {}, cmd({{"ausnehmen", 4242}}), false, "432", p432, {}, false, 4242,
       "Programm 4242 vom Abgriff ausgenommen"},
      {"Ausnahme aufheben", {cmd({{"ausnehmen", 4242}})}, cmd({{"ausnehmen", 0}}), false, "432", p432, {}, false, {},
       "Ausnahme vom Abgriff aufgehoben"},
      {"nichts aufzuheben", {}, cmd({{"ausnehmen", 0}}), false, "432", p432, {}, false, {}, ""},
  };
  // Starting anew for each row keeps the rows independent of their order and of the events logged
  // by earlier ones.
  for (const Zeile& z : zeilen) {
    SCOPED_TRACE(z.name);
    neu();
    // A preparation that fails would make the row's expectations meaningless, so ASSERT ends the
    // test here.
    for (const Befehl& b : z.vorher) ASSERT_EQ(sende(b).art, Art::gesetzt);

    const Befehlsantwort a = sende(z.befehl);
    ASSERT_EQ(a.art, Art::gesetzt) << a.text;
    EXPECT_EQ(controller->isEnabled(), z.an);
    // The tap has to follow the switch within the command itself, as no time has passed beyond the
    // work that was due.
    EXPECT_EQ(tap->laeuft(), z.an);
    // preset is a char pointer; the std::string makes this a comparison of text and not of
    // addresses.
    if (std::string(z.preset) == "frei") {
      EXPECT_EQ(controller->mode(), PelmarController::Mode::freeA4);
      EXPECT_EQ(store->stringValue("mode"), "freeA4");  // stored like the user's choice
      // The store gets the applied value, not the commanded one: 380 is kept as 400.
      EXPECT_EQ(store->doubleValue("freeA4"), z.ziel);
      EXPECT_EQ(controller->freeA4(), z.ziel);
      EXPECT_DOUBLE_EQ(controller->staticFactor(), z.ziel / 440.0);
      // The factor at the tap is compared just for rows that leave it running.
      if (z.an) {
        EXPECT_DOUBLE_EQ(tap->factor, z.ziel / 440.0);
      }
      EXPECT_FALSE(a.status.presetID);
    } else {
      EXPECT_EQ(controller->mode(), PelmarController::Mode::preset);
      EXPECT_EQ(controller->selectedPresetID(), z.preset);
      EXPECT_EQ(a.status.presetID, z.preset);
    }
    // With no target the 0 fails the comparison, since every row expects at least 400, and an
    // empty optional is not read.
    EXPECT_DOUBLE_EQ(a.status.targetA4.value_or(0), z.ziel);
    EXPECT_EQ(controller->vertretungsstand().vertretenVon, z.von);
    EXPECT_EQ(a.status.vertretenVon, z.von);
    EXPECT_EQ(a.status.gewuenscht, z.gewuenscht);
    EXPECT_EQ(a.status.isActive, z.an);
    // The exclusion reaches the tap even while the tuner is off, as in the row "Ausnahme".
    EXPECT_EQ(tap->ausgenommenePID(), z.ausnahmeWunsch);
    const auto t = texte();
    // back() must not be called on an empty list, so a run without events counts as "".
    EXPECT_EQ(t.empty() ? std::string() : t.back(), z.ereignis);
    // The answer is the controller's record after the command.
    EXPECT_EQ(a.status, controller->statusPayload());
  }
}

// A free A4 set by command survives a relaunch as it was applied.
TEST_F(FernsteuerungTest, CommandedFreeA4IsKeptAtTheNextLaunch) {
  // 390 is a valid command but lies under the settings' lower limit, so 400 is what the next
  // launch must find. The controller is then destroyed while still on, with no "off" in between,
  // which is why the new one should resume.
  ASSERT_EQ(sende(cmd({{"freierA4", 390.0}, {"an", true}})).art, Art::gesetzt);
  abo = {};
  controller.reset();
  baue();  // the same settings store
  EXPECT_EQ(controller->mode(), PelmarController::Mode::freeA4);
  EXPECT_EQ(controller->freeA4(), 400.0);
  EXPECT_DOUBLE_EQ(controller->staticFactor(), 400.0 / 440.0);
  EXPECT_TRUE(controller->shouldResume());
}

// A full disk (here: the settings folder's place taken by a file): commands
// still apply for the run, and the failure is logged once, with path and reason.
TEST_F(FernsteuerungTest, CommandsApplyWhenTheSettingsCannotBeSaved) {
  // The process number keeps test programs running side by side out of each other's folder;
  // remains under the same number are cleared first.
  const fs::path ordner = fs::temp_directory_path() / ("fernsteuerung-voll-" + std::to_string(::getpid()));
  fs::remove_all(ordner);
  fs::create_directories(ordner);
  const fs::path datei = ordner / "korvani-tuner" / "settings.json";
  std::vector<std::string> zeilen;
  abo = {};
  controller.reset();
  // The log lines are collected so that the number of reports and their wording can be checked
  // below.
  store = std::make_shared<JsonSettingsStore>(datei, [&](LogLevel, std::string_view z) { zeilen.emplace_back(z); });
  baue();
  // Only the outer folder exists so far, so this file takes the name the store needs for its
  // directory. It is written after the store and controller are made, and the temporary stream
  // closes at the end of the statement, before the first command tries to save.
  std::ofstream(ordner / "korvani-tuner") << "voll";

  ASSERT_EQ(sende(cmd({{"preset", "528"}, {"an", true}})).art, Art::gesetzt);
  const Befehlsantwort a = sende(cmd({{"freierA4", 432.0}}));
  ASSERT_EQ(a.art, Art::gesetzt);
  ASSERT_EQ(sende(cmd({{"an", false}})).art, Art::gesetzt);
  ASSERT_EQ(sende(cmd({{"an", true}})).art, Art::gesetzt);
  EXPECT_TRUE(controller->isEnabled());
  EXPECT_TRUE(tap->laeuft());
  // This answer belongs to the second command; the off and on after it must bring the tap back
  // with the same 432 / 440.
  EXPECT_EQ(a.status.targetA4, std::optional<double>(432.0));
  EXPECT_DOUBLE_EQ(tap->factor, 432.0 / 440.0);
  EXPECT_EQ(store->doubleValue("freeA4"), 432.0) << "held in memory";
  // Four commands changed settings, yet one line is expected: later failures of the same kind are
  // not reported again.
  ASSERT_EQ(zeilen.size(), 1u);
  EXPECT_NE(zeilen[0].find(datei.string()), std::string::npos) << zeilen[0];
  // A path that leads through a regular file fails with "not a directory". The expected text comes
  // from the standard library, so it follows the platform's wording.
  EXPECT_NE(zeilen[0].find(std::make_error_code(std::errc::not_a_directory).message()), std::string::npos) << zeilen[0];
  fs::remove_all(ordner);
}

TEST_F(FernsteuerungTest, ARefusedCommandChangesNothing) {
  // The start is unlike a fresh controller in preset, switch and exclusion, so a refused command
  // that fell back to a default would be noticed.
  ASSERT_EQ(sende(cmd({{"preset", "528"}, {"an", true}})).art, Art::gesetzt);
  ASSERT_EQ(sende(cmd({{"ausnehmen", 77}})).art, Art::gesetzt);
  sekunden(5);  // the exclusion's rebuild is done
  const std::string vorher = zustand(*controller);
  const nlohmann::json einstellungen = store->snapshot();
  const auto ereignisse = controller->ereignisse();
  // Read after the rebuild has run; otherwise that pending start would later look like the work of
  // a refused command.
  const int starts = tap->starts;
  const int meldungenVorher = meldungen;

  // The numeric rows sit just outside the limits: 379.99 and 500.01 around 380 … 500, and 41
  // characters against 40. "gewuenscht" alone counts as an empty command, because it only
  // qualifies a takeover.
  const struct {
    Befehl befehl;
    const char* fehler;
  } abgewiesen[] = {
      {cmd(nlohmann::json::object()), "Es steht nichts darin: weder preset noch freierA4 noch an noch ausnehmen."},
      {cmd({{"gewuenscht", true}}), "Es steht nichts darin: weder preset noch freierA4 noch an noch ausnehmen."},
      {cmd({{"preset", "432"}, {"freierA4", 440.0}}), "preset und freierA4 zugleich — welches von beiden?"},
      {cmd({{"preset", "gibtsnicht"}}), "Unbekanntes Preset „gibtsnicht“."},
      {cmd({{"freierA4", 379.99}}), "freierA4 muss zwischen 380 und 500 Hz liegen."},
      {cmd({{"freierA4", 500.01}}), "freierA4 muss zwischen 380 und 500 Hz liegen."},
      {cmd({{"an", true}, {"vertreten", "X"}}), "vertreten gilt nur zusammen mit an: false."},
      {cmd({{"an", false}, {"gewuenscht", false}}), "gewuenscht gilt nur zusammen mit vertreten."},
      {cmd({{"an", false}, {"vertreten", "   "}}), "vertreten ist leer."},
      {cmd({{"an", false}, {"vertreten", "a\tb"}}), "vertreten enthaelt Steuerzeichen."},
      {cmd({{"an", false}, {"vertreten", std::string(41, 'k')}}), "vertreten ist laenger als 40 Zeichen."},
      {cmd({{"ausnehmen", -1}}), "ausnehmen muss 0 oder eine Prozessnummer sein."},
  };
  // The rows share one controller on purpose: whatever any of them changed would still be there
  // for the comparisons after the loop.
  for (const auto& z : abgewiesen) {
    SCOPED_TRACE(z.fehler);
    const Befehlsantwort a = sende(z.befehl);
    EXPECT_EQ(a.art, Art::unmoeglich);
    EXPECT_EQ(a.text, z.fehler);
  }
  // Not even a change announcement: observers redraw nothing.
  EXPECT_EQ(meldungen, meldungenVorher);
  EXPECT_EQ(zustand(*controller), vorher);
  EXPECT_EQ(store->snapshot(), einstellungen);
  EXPECT_EQ(controller->ereignisse(), ereignisse);
  // A rebuild is delayed work, so one wrongly scheduled would show in starts only after some time
  // has passed.
  sekunden(5);
  EXPECT_EQ(tap->starts, starts);
}

TEST_F(FernsteuerungTest, TakeoverExpiresAfterSixtySecondsOfSilence) {
  for (const bool wunsch : {true, false}) {
    SCOPED_TRACE(wunsch ? "Wunsch an" : "Wunsch aus");
    // The first pass leaves the tuner on and an expiry in the log; the second needs neither, as it
    // counts exactly one event.
    neu();
    ASSERT_EQ(sende(cmd({{"an", true}})).art, Art::gesetzt);
    // The clock is not reset between the passes, so the deadlines are counted from here.
    const double t0 = vt.now();
    ASSERT_EQ(sende(cmd({{"an", false}, {"vertreten", "Klangor"}, {"gewuenscht", wunsch}})).art, Art::gesetzt);
    EXPECT_FALSE(tap->laeuft());
    // During a takeover the switch shows the wish and not the tap, which is stopped in both
    // passes.
    EXPECT_TRUE(controller->schalterAn() == wunsch);

    // Exactly 60 s of silence is not yet too long; the takeover ends only beyond that.
    vt.advanceTo(t0 + 60.0);
    EXPECT_EQ(controller->vertretungsstand().vertretenVon, "Klangor") << "still within 60 s";
    // Noticed by the 5 s timer (tolerance 2 s): within about 67 s.
    vt.advanceTo(t0 + 67.0);
    EXPECT_FALSE(controller->vertretungsstand().vertretenVon);
    const char* erwartet = wunsch ? "Vertretung verfallen — niemand meldet sich mehr, Dedid wieder an"
                                  : "Vertretung verfallen — niemand meldet sich mehr";
    // ASSERT, because front() in the next step needs at least one entry.
    ASSERT_EQ(anzahl(erwartet), 1);
    const double bemerkt = zeiten(erwartet).front();
    EXPECT_GT(bemerkt, t0 + 60.0);
    EXPECT_LE(bemerkt, t0 + 67.0);
    // An expired takeover hands back to the wish: with it on the tuner starts again by itself,
    // with it off it stays silent.
    EXPECT_EQ(controller->isEnabled(), wunsch);
    EXPECT_EQ(tap->laeuft(), wunsch);
    EXPECT_EQ(controller->statusPayload().gewuenscht, wunsch);
    // The short text is the beginning of the long one, so this pass also checks that no switching
    // on was announced.
    if (!wunsch) {
      EXPECT_EQ(anzahl("Vertretung verfallen — niemand meldet sich mehr, Dedid wieder an"), 0);
    }
  }
}

TEST_F(FernsteuerungTest, SignsOfLifeKeepTheTakeover) {
  ASSERT_EQ(sende(cmd({{"an", false}, {"vertreten", "Klangor"}})).art, Art::gesetzt);
  // Every 30 s either a marked status request or a command without "an".
  for (int i = 1; i <= 10; ++i) {
    // Ten rounds make 300 s, five times the limit, while no pause is longer than 30 s.
    vt.advance(30);
    if (i % 2 != 0)
      controller->programmHatGefragt();
    else
      ASSERT_EQ(sende(cmd({{"preset", "432"}})).art, Art::gesetzt);
  }
  EXPECT_EQ(controller->vertretungsstand().vertretenVon, "Klangor");
  EXPECT_EQ(anzahl("Vertretung verfallen"), 0);
  // The last sign of life came in the tenth round. From there the limit of 60 s, the 5 s timer and
  // its 2 s tolerance add up to 67 s, so 70 s is enough.
  vt.advance(70);
  EXPECT_FALSE(controller->vertretungsstand().vertretenVon);
}

TEST_F(FernsteuerungTest, AProgramsOffAfterAGiveUpReplacesTheStoredWish) {
  ASSERT_EQ(sende(cmd({{"an", true}})).art, Art::gesetzt);
  // Creating the process tap fails from here until clearFailures, so no restart can succeed.
  sim->failOperation(SimHal::Op::createProcessTap, fourCC("nope"));
  // The new default device makes the controller start over and run into that failure; within the
  // 20 s it gives up.
  sim->setDefaultOutputDevice(sim->addDevice({"usb", "USB-Kopfhoerer", 44100.0, 256, 2}));
  vt.advance(20);
  // Without a give-up the rest would merely test an ordinary switching off, so this is a
  // precondition.
  ASSERT_TRUE(controller->betrieb().automatischAbgeschaltet);
  ASSERT_EQ(store->boolValue("enabled"), true);  // a give-up keeps the wish
  // Read after the give-up, so the failed attempts before it do not matter.
  const int starts = tap->starts;

  // The tuner is already off, so the switch's own reaction does not run; the
  // command must still store the "off" and stop the retry.
  ASSERT_EQ(sende(cmd({{"an", false}})).art, Art::gesetzt);
  EXPECT_EQ(store->boolValue("enabled"), false);
  // With the failure lifted a retry could succeed; an unchanged count over the next 60 s therefore
  // shows that none was made.
  sim->clearFailures();
  vt.advance(60);
  EXPECT_EQ(tap->starts, starts);
  EXPECT_FALSE(controller->isEnabled());
}

TEST_F(FernsteuerungTest, TheSwitchDuringATakeoverSetsTheWishOnly) {
  // No "gewuenscht" is given, so the wish is on and the switch below has something to turn off.
  ASSERT_EQ(sende(cmd({{"an", false}, {"vertreten", "Klangor"}})).art, Art::gesetzt);
  controller->setSchalterAn(false);
  EXPECT_FALSE(controller->isEnabled());
  EXPECT_FALSE(controller->statusPayload().gewuenscht);
  EXPECT_EQ(texte().back(), "Umstimmen abgeschaltet — Klangor stimmt nicht mehr");
  // The takeover outlives the switch: a program reading the record sees the wish off and the name
  // still there.
  const auto json = nlohmann::json::parse(*controller->statusPayload().jsonData());
  EXPECT_EQ(json["gewuenscht"], false);
  EXPECT_EQ(json["vertretenVon"], "Klangor");
}

TEST_F(FernsteuerungTest, TheSameExclusionTwiceSchedulesOneRebuild) {
  ASSERT_EQ(sende(cmd({{"an", true}})).art, Art::gesetzt);
  // The count the later steps build on: 1 start, 2 after the exclusion, 3 after it is lifted.
  ASSERT_EQ(tap->starts, 1);
  ASSERT_EQ(sende(cmd({{"ausnehmen", 4242}})).art, Art::gesetzt);
  ASSERT_EQ(sende(cmd({{"ausnehmen", 4242}})).art, Art::gesetzt);  // before the rebuild ran
  EXPECT_EQ(anzahl("Programm 4242 vom Abgriff ausgenommen"), 1);
  EXPECT_FALSE(controller->vertretungsstand().ausgenommen) << "in effect only after the rebuild";

  sekunden(5);
  EXPECT_EQ(tap->starts, 2);
  EXPECT_EQ(anzahl("Neuaufbau — Ausnahme vom Abgriff geändert"), 1);
  // vertretungsstand and the record name the exclusion in effect, while the tap's own value in the
  // table above is the one asked for.
  EXPECT_EQ(controller->vertretungsstand().ausgenommen, 4242);
  EXPECT_EQ(controller->statusPayload().ausgenommen, 4242);

  // In effect now: a third command schedules nothing.
  ASSERT_EQ(sende(cmd({{"ausnehmen", 4242}})).art, Art::gesetzt);
  // Time has to pass, or a needlessly scheduled rebuild would go unnoticed.
  sekunden(5);
  EXPECT_EQ(tap->starts, 2);

  // Lifting it rebuilds once more; lifting again does nothing.
  ASSERT_EQ(sende(cmd({{"ausnehmen", 0}})).art, Art::gesetzt);
  ASSERT_EQ(sende(cmd({{"ausnehmen", 0}})).art, Art::gesetzt);
  sekunden(5);
  EXPECT_EQ(tap->starts, 3);
  EXPECT_FALSE(controller->vertretungsstand().ausgenommen);
  // The second lifting finds no exclusion asked for any more, so it adds no event.
  EXPECT_EQ(anzahl("Ausnahme vom Abgriff aufgehoben"), 1);
}

TEST_F(FernsteuerungTest, AnExclusionWhileOffWaitsForTheNextStart) {
  ASSERT_EQ(sende(cmd({{"ausnehmen", 4242}})).art, Art::gesetzt);
  vt.advance(5);
  EXPECT_EQ(tap->starts, 0);  // the restart steps find the tuner off
  // The repeated command is compared with the pending wish, not with what is in effect, so it logs
  // nothing new.
  ASSERT_EQ(sende(cmd({{"ausnehmen", 4242}})).art, Art::gesetzt);
  EXPECT_EQ(anzahl("Programm 4242 vom Abgriff ausgenommen"), 1) << "the wish is pending";
  ASSERT_EQ(sende(cmd({{"an", true}})).art, Art::gesetzt);
  // The start takes the pending exclusion along, so one start is enough and no rebuild follows.
  EXPECT_EQ(controller->vertretungsstand().ausgenommen, 4242);
  EXPECT_EQ(tap->starts, 1);
}

TEST_F(FernsteuerungTest, TheStatusRecordFollowsTheController) {
  // Preset 432 on the low-latency engine, switched on, with a detection.
  ASSERT_EQ(sende(cmd({{"preset", "432"}, {"an", true}})).art, Art::gesetzt);
  auto j = nlohmann::json::parse(*controller->statusPayload().jsonData());
  EXPECT_EQ(j["verfahren"], "resampling");
  // Equality holds here because the record rounds to three decimals.
  EXPECT_EQ(j["zielstimmung"], 432.0);
  EXPECT_EQ(j["preset"], "432");
  EXPECT_EQ(j["presetHz"], 432.0);
  EXPECT_EQ(j["quellstimmung"], 440.0);
  // A confidence of zero is still written as a number; null is for a record that has no source
  // pitch to tell.
  EXPECT_EQ(j["vertrauen"], 0.0);
  EXPECT_EQ(j["aktiv"], true);
  EXPECT_EQ(j["gewuenscht"], true);
  EXPECT_EQ(j["version"], "1.2");

  // The engine is changed and the tuner switched off before the next reading, which must then
  // carry no source pitch but still the target.
  controller->setEngine(pelmar::EngineKind::highQuality);
  ASSERT_EQ(sende(cmd({{"an", false}})).art, Art::gesetzt);
  j = nlohmann::json::parse(*controller->statusPayload().jsonData());
  EXPECT_EQ(j["verfahren"], "pitch-preserving");
  EXPECT_TRUE(j["quellstimmung"].is_null());
  EXPECT_TRUE(j["vertrauen"].is_null());
  EXPECT_EQ(j["zielstimmung"], 432.0);
  EXPECT_EQ(j["gewuenscht"], false);

  // Free A4: no preset, the target is the value itself.
  ASSERT_EQ(sende(cmd({{"freierA4", 431.23456}})).art, Art::gesetzt);
  j = nlohmann::json::parse(*controller->statusPayload().jsonData());
  // Rounded to three decimals: 431.23456 becomes 431.235.
  EXPECT_EQ(j["zielstimmung"], 431.235);
  EXPECT_TRUE(j["preset"].is_null());
  EXPECT_TRUE(j["presetHz"].is_null());
  // Choosing a preset leaves free-A4 mode, so both preset fields are filled again.
  ASSERT_EQ(sende(cmd({{"preset", "440"}})).art, Art::gesetzt);
  j = nlohmann::json::parse(*controller->statusPayload().jsonData());
  EXPECT_EQ(j["preset"], "440");
  EXPECT_EQ(j["presetHz"], 440.0);
  EXPECT_EQ(j["zielstimmung"], 440.0);
}

}  // namespace
}  // namespace korvani::testing
