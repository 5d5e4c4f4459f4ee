// The controller's settings, start and the change signal, on SimHal.
#include "ControllerFixture.h"
#include "PelmarCore/TuningPreset.h"

namespace korvani::testing {
namespace {

// Checks how the controller's settings travel: from the store into a new controller, from a setter
// into both the store and the running chain, and out to observers. Stored values are read during
// construction, so a test fills the store before baue(); restoring writes nothing back. Starting
// is a separate step through setEnabled(), which either brings up the tap or records an error.
// Later tests cover change announcements with their throttle, login start, and pitch estimates
// that shift the factor in automatic mode.
TEST_F(ControllerTest, FirstLaunchHasTheDefaultsAndDoesNotResume) {
  baue();
  EXPECT_FALSE(controller->isEnabled());
  EXPECT_EQ(controller->mode(), PelmarController::Mode::preset);
  EXPECT_EQ(controller->selectedPresetID(), "432");
  EXPECT_EQ(controller->freeA4(), 440.0);
  EXPECT_EQ(controller->engine(), pelmar::EngineKind::lowLatency);
  EXPECT_FALSE(controller->automatic());
  EXPECT_TRUE(controller->statusServerEnabled());
  EXPECT_FALSE(controller->fernsteuerungEnabled());
  EXPECT_FALSE(controller->shouldResume());
  EXPECT_FALSE(controller->launchAtLogin());
  // The device label is read at construction; the engine is not started.
  EXPECT_EQ(controller->messwerte().outputDeviceName, "Lautsprecher");
  EXPECT_EQ(controller->messwerte().sampleRate, 48000.0);
  EXPECT_EQ(tap->starts, 0);
  EXPECT_EQ(store->changeCount(), 0u);
}

TEST_F(ControllerTest, RestoreAppliesStoredChoicesWithoutWritingAndResumes) {
  store = std::make_shared<MemorySettingsStore>(nlohmann::json{
      {"enabled", true}, {"everStarted", true}, {"mode", "freeA4"}, {"presetID", "off"}, {"freeA4", 500.0},
      {"engine", 2}, {"automatic", true}, {"statusServer", false}, {"fernsteuerung", true}});
  const nlohmann::json vorher = store->snapshot();
  autostart = LaunchAtLogin::Status::enabled;
  int umgeschaltet = 0;
  baue();
  controller->onStatusServerToggled = [&](bool) { ++umgeschaltet; };

  // The store keeps "off" and 500 as they were, although the controller shows "440" and 470: old
  // values are adjusted in memory only.
  EXPECT_EQ(store->snapshot(), vorher);
  EXPECT_EQ(store->changeCount(), 0u);
  EXPECT_TRUE(controller->shouldResume());
  EXPECT_FALSE(controller->isEnabled());  // the launch decides, not the restore
  EXPECT_EQ(controller->mode(), PelmarController::Mode::freeA4);
  EXPECT_EQ(controller->selectedPresetID(), "440");
  EXPECT_EQ(controller->freeA4(), 470.0);  // a command's 500, restored as it was applied
  EXPECT_DOUBLE_EQ(controller->staticFactor(), 470.0 / 440.0);
  EXPECT_EQ(controller->engine(), pelmar::EngineKind::balanced);
  EXPECT_TRUE(controller->automatic());
  EXPECT_FALSE(controller->statusServerEnabled());
  EXPECT_TRUE(controller->fernsteuerungEnabled());
  EXPECT_TRUE(controller->launchAtLogin());

  // Resume as the launch does it: the engine runs and "everStarted" stays.
  controller->setShouldResume(false);
  controller->setEnabled(true);
  EXPECT_TRUE(tap->laeuft());
  EXPECT_EQ(tap->engine, pelmar::EngineKind::balanced);
  EXPECT_EQ(controller->messwerte().latencySeconds, 0.12);
  EXPECT_EQ(store->integerValue("engine"), 2);
  EXPECT_EQ(umgeschaltet, 0);
}

// A stored "enabled" is not enough to resume; "everStarted" must be set as well, which a
// successful first start does.
TEST_F(ControllerTest, EnabledWithoutEverStartedDoesNotResume) {
  store = std::make_shared<MemorySettingsStore>(nlohmann::json{{"enabled", true}});
  baue();
  EXPECT_FALSE(controller->shouldResume());
}

TEST_F(ControllerTest, ChoicesAreStoredAndReachTheChain) {
  baue();
  controller->setEnabled(true);
  ASSERT_TRUE(tap->laeuft());
  EXPECT_EQ(store->boolValue("enabled"), true);
  EXPECT_EQ(store->boolValue("everStarted"), true);
  EXPECT_EQ(tap->factor, TuningPreset::preset("432")->factor);  // the stored factor

  controller->setMode(PelmarController::Mode::freeA4);
  // 480 is limited to 470, which gives a factor of 470/440, about 1.068. Store, chain and menu
  // label must all agree on the limited value.
  controller->setFreeA4(480);  // beyond the range: kept, stored and shown as it is applied
  EXPECT_EQ(controller->freeA4(), 470.0);
  EXPECT_EQ(store->doubleValue("freeA4"), 470.0);
  EXPECT_NEAR(tap->factor, 470.0 / 440.0, 1e-12);
  EXPECT_EQ(controller->menuBarLabel(), "470");

  // No virtual time passes before the checks, so the running chain takes the new engine within
  // this call. It is stored as a number, here 1, with 2 standing for balanced.
  controller->setEngine(pelmar::EngineKind::highQuality);
  EXPECT_EQ(tap->engine, pelmar::EngineKind::highQuality);
  EXPECT_EQ(store->integerValue("engine"), 1);
  EXPECT_EQ(controller->latencyText(), "240.0 ms");

  controller->setEnabled(false);
  EXPECT_FALSE(tap->laeuft());
  // Stopping has to destroy the tap and its aggregate device too, or they would be left behind as
  // orphans.
  EXPECT_EQ(sim->liveTaps(), 0u);
  EXPECT_EQ(sim->liveAggregateDevices(), 0u);
  EXPECT_EQ(controller->latencyText(), "—");
  EXPECT_EQ(store->boolValue("enabled"), false);
}

TEST_F(ControllerTest, ReadOnlyFlagWritesNothing) {
  // Set before construction so that no write can slip through; choices still reach the chain, but
  // the store sees no change.
  PelmarController::nurLesen = true;
  baue();
  controller->setFreeA4(432);
  controller->setEnabled(true);
  EXPECT_TRUE(tap->laeuft());
  EXPECT_EQ(store->changeCount(), 0u);
}

TEST_F(ControllerTest, FailedManualStartSwitchesOffWithThePermissionHint) {
  baue();
  // The four characters are packed into one integer, high byte first: 0x6E6F7065 is 1852797029,
  // the number in the message below. The failure stays injected until clearFailures().
  sim->failOperation(SimHal::Op::createProcessTap, fourCC("nope"));
  controller->setEnabled(true);
  EXPECT_FALSE(controller->isEnabled());
  // A failed start by hand also turns the stored switch off and is tried once only, unlike an
  // automatic start, which retries and keeps the wish.
  EXPECT_EQ(store->boolValue("enabled"), false);
  EXPECT_TRUE(controller->betrieb().needsPermissionHint);
  ASSERT_TRUE(controller->betrieb().errorMessage);
  EXPECT_EQ(*controller->betrieb().errorMessage, "Process-Tap erstellen fehlgeschlagen ('nope' / 1852797029)");
  EXPECT_EQ(sim->liveTaps(), 0u);
  EXPECT_FALSE(controller->betrieb().restartPending);
  // Nothing is retried on its own.
  sekunden(60);
  EXPECT_EQ(tap->starts, 1);
  EXPECT_TRUE(controller->ereignisse().empty());

  // The next start clears the hint.
  sim->clearFailures();
  controller->setEnabled(true);
  EXPECT_TRUE(tap->laeuft());
  EXPECT_FALSE(controller->betrieb().needsPermissionHint);
  EXPECT_FALSE(controller->betrieb().errorMessage);
}

TEST_F(ControllerTest, ChangesAreAnnouncedBeforeTheyLandAndThrottled) {
  baue();
  std::vector<bool> gesehen;
  // Records the switch as it stands at the moment of each announcement, which shows whether
  // observers are told before or after the change.
  auto abo = controller->beobachte([&] { gesehen.push_back(controller->isEnabled()); });
  controller->setFreeA4(440);  // same value: announced anyway
  EXPECT_EQ(gesehen.size(), 1u);
  controller->setEnabled(true);
  ASSERT_GE(gesehen.size(), 2u);
  EXPECT_FALSE(gesehen[1]);  // told before the value changed

  int geliefert = 0;
  Drossel drossel(*controller, loop, [&] { ++geliefert; });
  // All ten changes happen at the same virtual instant, so the throttle merges them into one
  // delivery.
  for (int i = 0; i < 10; ++i) controller->setFreeA4(430 + i);
  vt.advance(0.05);
  EXPECT_EQ(geliefert, 1);  // the first change is delivered at once, after it landed
  controller->setFreeA4(441);
  // The first delivery came at 0 s and this change at 0.05 s. At 0.09 s it is still held back, and
  // at 0.11 s the 100 ms have passed.
  vt.advance(0.04);
  EXPECT_EQ(geliefert, 1);
  vt.advance(0.02);
  EXPECT_EQ(geliefert, 2);  // not before 100 ms after the previous delivery

  // The subscription lasts as long as its handle; overwriting the handle ends it, so the next
  // change goes unseen.
  abo = {};
  const auto n = gesehen.size();
  controller->setFreeA4(442);
  EXPECT_EQ(gesehen.size(), n);
}

TEST_F(ControllerTest, LaunchAtLoginFollowsThePlatform) {
  baue();
  controller->setLaunchAtLogin(true);
  EXPECT_TRUE(controller->launchAtLogin());
  EXPECT_FALSE(controller->launchAtLoginNeedsApproval());
  controller->setLaunchAtLogin(true);
  // The second call asks for the state already in force and must not reach the platform again.
  EXPECT_EQ(autostartCalls, 1);
}

TEST_F(ControllerTest, EstimatesAreConsumedAndCorrectTheFactorInAutomaticMode) {
  // Must be stored before baue(). An accepted value would show up as a correction at the start, so
  // the 0.0 below proves it was dropped.
  store->setDouble("lastConfidentCents", 60.0);  // beyond ±50: ignored at start
  baue();
  controller->setAutomatic(true);
  controller->setEnabled(true);
  EXPECT_TRUE(worker->laeuft);
  EXPECT_EQ(worker->sampleRate, 48000.0);
  EXPECT_EQ(controller->erkennung().appliedCorrectionCents, 0.0);

  // A confident estimate 20 cents flat: stored, and the correction glides.
  for (int i = 0; i < 20; ++i) {
    worker->liefere({434.97, -20.0, 0.9}, 0.5);
    vt.advance(0.5);
  }
  EXPECT_EQ(controller->erkennung().detectedA4, 435.0);
  EXPECT_EQ(controller->erkennung().detectionConfidence, 0.9);
  EXPECT_TRUE(controller->erkennung().detectionIsConfident);
  EXPECT_EQ(store->doubleValue("lastConfidentCents"), -20.0);
  EXPECT_LT(controller->erkennung().appliedCorrectionCents, -5.0);
  EXPECT_NEAR(tap->factor, controller->effectiveFactor(), 1e-12);
  EXPECT_NE(controller->effectiveFactor(), controller->staticFactor());

  // 0.3 holds a confident state.
  worker->liefere({434.97, -20.0, 0.3}, 0.5);
  vt.advance(0.5);
  EXPECT_TRUE(controller->erkennung().detectionIsConfident);

  // Off: the readouts return and the factor falls back.
  controller->setAutomatic(false);
  // 440 is the resting value of the readout, not a measurement; the correction drops to 0 at once
  // instead of gliding back.
  EXPECT_EQ(controller->erkennung().detectedA4, 440.0);
  EXPECT_EQ(controller->erkennung().appliedCorrectionCents, 0.0);
  EXPECT_NEAR(tap->factor, controller->staticFactor(), 1e-12);

  // The next start seeds the tracker with the stored cents.
  controller->setEnabled(false);
  controller->setEnabled(true);
  // A seeded start takes the full -20 immediately, without the glide, and does so even though
  // automatic mode is off at this point.
  EXPECT_EQ(controller->erkennung().appliedCorrectionCents, -20.0);
}

}  // namespace
}  // namespace korvani::testing
