// Supervision end to end: failures injected into SimHal, time virtual.
#include "ControllerFixture.h"

namespace korvani::testing {
namespace {

class Aufsicht : public ControllerTest {
 protected:
  void SetUp() override {
    baue();
    controller->setEnabled(true);
    ASSERT_TRUE(tap->laeuft());
    sim->play(4242, SimSignal::sine(440));
    sekunden(3);
    ASSERT_TRUE(controller->betrieb().letzterSchritt);
    ASSERT_EQ(*controller->betrieb().letzterSchritt, Wachhund::Schritt::weiter);
  }
};

TEST_F(Aufsicht, FiveFailedAutomaticStartsWaitGrowingThenGiveUpAndRetryAfter30s) {
  sim->failOperation(SimHal::Op::createProcessTap, fourCC("nope"));
  sim->setDefaultOutputDevice(sim->addDevice({"usb", "USB-Kopfhoerer", 44100.0, 256, 2}));
  vt.advance(0.0);
  const double t0 = vt.now();
  vt.advance(20);

  // Teardown at +0.4, first try at +0.9, then waits of 0.5, 1, 2 and 4 s.
  const auto misslungen = zeiten("Neuaufbau misslungen");
  ASSERT_EQ(misslungen.size(), 4u);
  EXPECT_NEAR(misslungen[0] - t0, 0.9, 1e-6);
  EXPECT_NEAR(misslungen[1] - misslungen[0], 0.5, 1e-6);
  EXPECT_NEAR(misslungen[2] - misslungen[1], 1.0, 1e-6);
  EXPECT_NEAR(misslungen[3] - misslungen[2], 2.0, 1e-6);
  const auto aufgegeben = zeiten("Aufgegeben");
  ASSERT_EQ(aufgegeben.size(), 1u);
  EXPECT_NEAR(aufgegeben[0] - misslungen[3], 4.0, 1e-6);
  const std::vector<std::string> erwartet = {
      "Neuaufbau misslungen — erneut in 0.5 s", "Neuaufbau misslungen — erneut in 1.0 s",
      "Neuaufbau misslungen — erneut in 2.0 s", "Neuaufbau misslungen — erneut in 4.0 s",
      "Aufgegeben — Umstimmung abgeschaltet",   "Naechster Versuch in 30 s"};
  EXPECT_EQ(texte(), erwartet);
  EXPECT_FALSE(controller->isEnabled());
  EXPECT_TRUE(controller->betrieb().automatischAbgeschaltet);
  EXPECT_EQ(store->boolValue("enabled"), true);  // the wish survives a relaunch
  ASSERT_TRUE(controller->betrieb().errorMessage);
  EXPECT_EQ(controller->betrieb().errorMessage->rfind("Process-Tap erstellen fehlgeschlagen", 0), 0u);
  EXPECT_EQ(tap->starts, 6);
  EXPECT_EQ(sim->liveTaps(), 0u);

  // After 30 s the controller tries again, and this time it works.
  sim->clearFailures();
  vt.advanceTo(aufgegeben[0] + 30.0);
  EXPECT_EQ(texte().back(), "Erneuter Versuch nach dem Aufgeben");
  EXPECT_TRUE(controller->isEnabled());
  EXPECT_TRUE(tap->laeuft());
  EXPECT_FALSE(controller->betrieb().automatischAbgeschaltet);
  EXPECT_EQ(controller->messwerte().outputDeviceName, "USB-Kopfhoerer");
}

// No chain runs during failed starts and after a give-up, so no per-second
// look hands the values over: each event must, or "/diagnose" lags behind.
TEST_F(Aufsicht, ServedEventLogFollowsEveryEventWhileNoChainRuns) {
  std::vector<std::string> neueste;  // the newest served entry at each hand-over
  nlohmann::json zuletzt;
  controller->onDiagnose = [&](const nlohmann::json& w) {
    zuletzt = w["ereignisse"];
    neueste.push_back(zuletzt.empty() ? std::string() : zuletzt.back().get<std::string>());
  };
  sim->failOperation(SimHal::Op::createProcessTap, fourCC("nope"));
  sim->setDefaultOutputDevice(sim->addDevice({"usb", "USB-Kopfhoerer", 44100.0, 256, 2}));
  vt.advance(20);
  ASSERT_EQ(anzahl("Aufgegeben"), 1);
  ASSERT_FALSE(tap->laeuft());
  for (const auto& e : controller->ereignisse()) {
    EXPECT_NE(std::find(neueste.begin(), neueste.end(), e), neueste.end()) << "never served: " << e;
  }
  EXPECT_EQ(zuletzt, nlohmann::json(controller->ereignisse()));

  // The retry after the give-up fails too: still followed.
  vt.advance(31);
  EXPECT_EQ(anzahl("Erneuter Versuch nach dem Aufgeben"), 1);
  EXPECT_EQ(texte().back(), "Naechster Versuch in 60 s");
  EXPECT_EQ(zuletzt, nlohmann::json(controller->ereignisse()));
}

TEST_F(Aufsicht, PendingRetryIsDroppedWhenTheUserSwitchesOff) {
  sim->failOperation(SimHal::Op::createProcessTap, fourCC("nope"));
  controller->systemAufgewacht();
  vt.advance(1.0);  // first try failed, the next one waits 0.5 s
  ASSERT_EQ(anzahl("Neuaufbau misslungen"), 1);
  controller->setEnabled(false);
  sim->clearFailures();
  vt.advance(60);
  EXPECT_EQ(tap->starts, 2);
  EXPECT_FALSE(tap->laeuft());
  EXPECT_EQ(anzahl("Neuaufbau misslungen"), 1);
}

TEST_F(Aufsicht, SilentStallRebuildsThreeTimesThenGivesUp) {
  sim->setDeviceDelivers(lautsprecher, false);  // audio stops, another program still plays
  vt.advance(40);
  const std::vector<std::string> erwartet = {
      "Nichts zu hoeren — warte",
      "Stumm trotz Ton — Geraet meldet: laeuft",  // third silent second
      "Neuaufbau — Stumm trotz Ton",
      "Stumm trotz Ton — Geraet meldet: laeuft",
      "Neuaufbau — Stumm trotz Ton",
      "Stumm trotz Ton — Geraet meldet: laeuft",
      "Neuaufbau — Stumm trotz Ton",
      "Aufgegeben — Umstimmung abgeschaltet",
      "Naechster Versuch in 30 s",
  };
  EXPECT_EQ(texte(), erwartet);
  const auto stumm = zeiten("Stumm trotz Ton");
  const auto warte = zeiten("Nichts zu hoeren");
  ASSERT_EQ(warte.size(), 1u);
  EXPECT_NEAR(stumm[0] - warte[0], 2.0, 1e-6);
  EXPECT_FALSE(controller->isEnabled());
  EXPECT_EQ(controller->betrieb().errorMessage, std::optional<std::string>("beim sekündlichen Blick"));
  EXPECT_EQ(controller->betrieb().rebuilds, 0);  // reset by the stop of the give-up

  // A give-up without a working spell in between waits twice as long.
  const double aufgegeben = zeiten("Aufgegeben").at(0);
  vt.advanceTo(aufgegeben + 30.0);
  EXPECT_TRUE(controller->isEnabled());
  vt.advance(20);
  EXPECT_EQ(anzahl("Aufgegeben"), 2);
  EXPECT_EQ(texte().back(), "Naechster Versuch in 60 s");
}

TEST_F(Aufsicht, StallWhileNothingElsePlaysOnlyWaits) {
  sim->stopPlaying(4242);
  sim->setDeviceDelivers(lautsprecher, false);
  vt.advance(30);
  EXPECT_EQ(texte(), std::vector<std::string>{"Nichts zu hoeren — warte"});
  EXPECT_EQ(tap->starts, 1);
}

TEST_F(Aufsicht, LostTapIsRebuiltAndThreeLossesInARowGiveUp) {
  sim->vanishTap(tap->tap());
  sekunden(2);
  EXPECT_EQ(texte(), (std::vector<std::string>{"Tap verloren", "Neuaufbau — Tap verloren"}));
  EXPECT_EQ(controller->betrieb().rebuilds, 1);
  EXPECT_EQ(controller->betrieb().lastRebuildReason, std::optional<std::string>("Tap verloren"));
  EXPECT_EQ(tap->starts, 2);
  sekunden(2);
  EXPECT_EQ(*controller->betrieb().letzterSchritt, Wachhund::Schritt::weiter);

  // Every new chain loses its tap before the next look: the third loss gives up.
  for (int i = 0; i < 3 && controller->isEnabled(); ++i) {
    sim->vanishTap(tap->tap());
    sekunden(2);
  }
  EXPECT_EQ(anzahl("Tap verloren"), 2);  // recorded at the first loss of a spell only
  EXPECT_EQ(anzahl("Aufgegeben"), 1);
  EXPECT_FALSE(controller->isEnabled());
}

TEST_F(Aufsicht, TwoRestartReasonsWithin400msGiveOneRestart) {
  const ObjectID usb = sim->addDevice({"usb", "USB-Kopfhoerer", 44100.0, 256, 2});
  sim->setDefaultOutputDevice(usb);
  vt.advance(0.2);
  sim->setNominalSampleRate(lautsprecher, 96000.0);  // the running chain's device
  vt.advance(0.0);
  EXPECT_TRUE(controller->betrieb().restartPending);
  sekunden(3);
  EXPECT_FALSE(controller->betrieb().restartPending);
  EXPECT_EQ(tap->starts, 2);
  EXPECT_EQ(controller->betrieb().rebuilds, 1);
  EXPECT_EQ(texte(), std::vector<std::string>{"Neuaufbau — Samplerate geändert"});
  EXPECT_EQ(controller->messwerte().outputDeviceName, "USB-Kopfhoerer");
  EXPECT_EQ(controller->messwerte().sampleRate, 44100.0);
}

TEST_F(Aufsicht, CountersSurviveARebuild) {
  tap->roh.lateBlocks = 10;
  sekunden(1);
  EXPECT_EQ(controller->messwerte().lateBlocks, 10u);
  tap->roh.lateBlocks = 15;
  tap->roh.peakLoadPermille = 1234;
  tap->roh.inLevelPermille = 555;
  tap->underrunCount = 4;
  sekunden(1);
  EXPECT_EQ(controller->messwerte().lateBlocks, 15u);
  EXPECT_EQ(controller->messwerte().peakLoadPercent, 123.4);
  EXPECT_EQ(controller->messwerte().inputLevel, 0.56);
  EXPECT_EQ(controller->messwerte().underruns, 4u);

  controller->systemAufgewacht();  // any restart reason
  vt.advance(1.0);
  ASSERT_EQ(tap->starts, 2);
  tap->roh.lateBlocks = 3;  // the new chain counts from 0
  sekunden(1);
  EXPECT_EQ(controller->messwerte().lateBlocks, 18u);
  EXPECT_EQ(controller->messwerte().peakLoadPercent, 123.4);  // running maximum
  EXPECT_EQ(controller->messwerte().underruns, 0u);           // the current chain's own count

  tap->roh.sourceGaps = 2;
  tap->roh.lateWakeups = 5;
  tap->roh.worstGapMicros = 2500;
  tap->roh.outLevelPermille = 300;
  sekunden(1);
  EXPECT_EQ(controller->messwerte().sourceGaps, 2u);
  EXPECT_EQ(controller->messwerte().lateWakeups, 5u);
  EXPECT_EQ(controller->messwerte().worstGapMillis, 2.5);
  EXPECT_EQ(controller->messwerte().outputLevel, 0.3);

  // A stop clears every readout but the own load; the device label and rate
  // are read again from the output device.
  const PelmarController::Messwerte vorher = controller->messwerte();
  controller->setEnabled(false);
  PelmarController::Messwerte leer;
  leer.outputDeviceName = "Lautsprecher";
  leer.sampleRate = 48000.0;
  leer.eigenlast = vorher.eigenlast;
  EXPECT_EQ(controller->messwerte(), leer);
  EXPECT_EQ(controller->betrieb().rebuilds, 0);
  EXPECT_EQ(controller->betrieb().lastRebuildReason, std::nullopt);
}

TEST_F(Aufsicht, SustainedSelfLoadIsNotedOncePerSpell) {
  sekunden(20, 0.6);
  EXPECT_EQ(anzahl("Eigenlast 60 % seit 15 s"), 1);
  EXPECT_NEAR(controller->messwerte().eigenlast, 0.6, 1e-9);
  sekunden(1, 0.4);
  sekunden(14, 0.6);
  EXPECT_EQ(anzahl("Eigenlast"), 1);
  sekunden(1, 0.6);
  EXPECT_EQ(anzahl("Eigenlast"), 2);
  ASSERT_EQ(logZeilen.size(), 2u);
  EXPECT_EQ(logZeilen[0], "KORVANI Dedid: Eigenlast 60 % — anhaltend.");
}

TEST_F(Aufsicht, DiagnoseValuesAreHandedOverEverySecondAndAtStop) {
  int n = 0;
  nlohmann::json zuletzt;
  controller->onDiagnose = [&](const nlohmann::json& w) {
    ++n;
    zuletzt = w;
  };
  sekunden(3);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(zuletzt.size(), 18u);
  EXPECT_EQ(zuletzt["ausgabegeraet"], "Lautsprecher");
  controller->setEnabled(false);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(zuletzt["aktiv"], false);
}

// The sound server comes after the program (a login where the service starts
// first), or goes away and returns: the launch's start retries and backs off
// like a rebuild, keeps the stored wish, and an output device that appears
// ends any wait at once.
class OhneTonserver : public ControllerTest {};

TEST_F(OhneTonserver, LaunchStartRetriesKeepsTheWishAndStartsAsSoonAsADeviceAppears) {
  sim->setDefaultOutputDevice(kNoObject);
  baue();
  controller->schalteBeimStartEin();
  EXPECT_FALSE(tap->laeuft());
  vt.advance(10.0);  // 0.5 + 1 + 2 + 4 s of retries: given up, next try in 30 s
  EXPECT_EQ(anzahl("Neuaufbau misslungen"), 4);
  EXPECT_EQ(anzahl("Aufgegeben"), 1);
  EXPECT_EQ(store->boolValue("enabled"), true) << "the wish survives";
  ASSERT_TRUE(controller->betrieb().errorMessage);

  const double back = vt.now();
  sim->setDefaultOutputDevice(lautsprecher);
  vt.advance(0.0);
  EXPECT_TRUE(tap->laeuft()) << "no wait for the back-off";
  EXPECT_EQ(zeiten("Erneuter Versuch nach dem Aufgeben"), std::vector<double>{back});
  EXPECT_TRUE(controller->isEnabled());
  EXPECT_FALSE(controller->betrieb().errorMessage);
  // The back-off's own task later finds nothing to do.
  vt.advance(40.0);
  EXPECT_EQ(tap->starts, 6);
  EXPECT_EQ(anzahl("Erneuter Versuch nach dem Aufgeben"), 1);
}

TEST_F(OhneTonserver, ADeviceThatReturnsDuringTheRetriesRestartsWithinARebuildsSteps) {
  baue();
  controller->schalteBeimStartEin();
  ASSERT_TRUE(tap->laeuft());
  sim->setDefaultOutputDevice(kNoObject);  // the server went away
  vt.advance(2.0);
  EXPECT_FALSE(tap->laeuft());
  EXPECT_GE(anzahl("Neuaufbau misslungen"), 1);
  sim->setDefaultOutputDevice(lautsprecher);
  const double back = vt.now();
  vt.advance(1.0);
  EXPECT_TRUE(tap->laeuft()) << "the new device's rebuild replaces the pending retry";
  EXPECT_LE(zeiten("Neuaufbau — Ausgabegerät gewechselt").back() - back, 0.9 + 1e-6);
}

TEST_F(OhneTonserver, ADeviceChangeAfterTheUserSwitchedOffStartsNothing) {
  baue();
  controller->setEnabled(true);
  controller->setEnabled(false);
  sim->setDefaultOutputDevice(sim->addDevice({"usb", "USB", 48000.0, 512, 2}));
  vt.advance(5.0);
  EXPECT_FALSE(tap->laeuft());
  EXPECT_FALSE(controller->isEnabled());
}

}  // namespace
}  // namespace korvani::testing
