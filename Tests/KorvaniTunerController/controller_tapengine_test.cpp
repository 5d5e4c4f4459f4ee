// The controller over the real TapEngine, TonWaechter and analysis worker on
// SimHal: the wiring of the ports, end to end, on virtual time.
#include <gtest/gtest.h>

#include <unistd.h>

#include "KorvaniTuner/Audio/SimHal.h"
#include "KorvaniTuner/Controller/Echtbausteine.h"
#include "KorvaniTuner/Controller/PelmarController.h"
#include "PelmarCore/VirtualTime.h"

namespace korvani {
namespace {

using namespace korvani::audio;

// Wires a PelmarController to the real tap engine, sound watcher and analysis worker, with SimHal
// as the audio system and VirtualTime as the clock. The constructor keeps the same components in
// bausteine that it hands to the controller, so a test can switch the controller on, change the
// simulated hardware and compare what controller, engine and HAL report. Nothing advances by
// itself: sekunden() or vt.advance() must run before work that depends on timers or queues shows
// up in messwerte(), betrieb() or ereignisse().
class MitTapEngine : public ::testing::Test {
 protected:
  MitTapEngine() {
    sim = std::make_shared<SimHal>();
    lautsprecher = sim->addDevice({"speaker", "Lautsprecher", 48000.0, 512, 2});
    sim->addProcess(getpid());
    loop = vt.mainLoop();
    // The queue factory keeps this raw pointer, which stays valid because vt is a member that
    // outlives bausteine and the controller.
    VirtualTime* v = &vt;
    bausteine = echteBausteine(sim, loop, [v](const std::string& label, bool) { return v->makeQueue(label); });
    Umgebung u;
    u.mainLoop = loop;
    u.hal = sim;
    u.tapEngine = bausteine.tapEngine;
    u.tonWaechter = bausteine.tonWaechter;
    u.analysisWorker = bausteine.analysisWorker;
    u.defaults = std::make_shared<MemorySettingsStore>();
    u.autostartStatus = [] { return LaunchAtLogin::Status::notRegistered; };
    u.logZeile = [](std::string_view) {};
    u.prozessorSekunden = [] { return std::optional<double>(0.0); };
    u.geschlafeneSekunden = [] { return 0.0; };
    // The lookup returns its key unchanged, so the tests need no translation table.
    u.text = [](std::string_view k) { return std::string(k); };
    controller = PelmarController::make(std::move(u));
  }
  ~MitTapEngine() override {
    // The controller lets go of its ports first, then the fixture drops its own references. Loop,
    // HAL and clock are still alive at this point, since members are destroyed only after this
    // body.
    controller.reset();
    bausteine = {};
  }

  void sekunden(int n) {
    for (int i = 0; i < n; ++i) {
      // Audio cycles run before the clock moves, so timers due within that second already find
      // their effects. sekunden(3) makes 30 cycles and three steps of 1.0 s.
      sim->runCycles(10);
      vt.advance(1.0);
    }
  }
  // The running chain's aggregate device, found among the HAL's devices.
  ObjectID aggregat() const {
    std::vector<ObjectID> geraete;
    sim->deviceList(geraete);
    for (ObjectID g : geraete) {
      std::string uid;
      // Status 0 means the UID was read; a device whose UID can't be read is passed over. With no
      // match the result is kNoObject.
      if (sim->deviceUID(g, uid) == 0 && uid.find(".aggregate.") != std::string::npos) return g;
    }
    return kNoObject;
  }
  bool hatEintrag(std::string_view text) const {
    for (const auto& e : controller->ereignisse())
      if (e.find(text) != std::string::npos) return true;
    return false;
  }

  // Declared first and therefore destroyed last, after everything that was built on its loop and
  // queues.
  VirtualTime vt;
  std::shared_ptr<MainLoop> loop;
  std::shared_ptr<SimHal> sim;
  ObjectID lautsprecher = 0;
  Echtbausteine bausteine;
  std::shared_ptr<PelmarController> controller;
};

TEST_F(MitTapEngine, RunsSupervisesRebuildsAndShutsDown) {
  sim->play(4242, SimSignal::sine(440));
  controller->setEnabled(true);
  ASSERT_TRUE(bausteine.tapEngine->laeuft());
  EXPECT_EQ(controller->messwerte().outputDeviceName, "Lautsprecher");
  EXPECT_EQ(controller->messwerte().sampleRate, 48000.0);
  EXPECT_GT(controller->messwerte().latencySeconds, 0.0);
  EXPECT_TRUE(sim->isMuted(4242));
  sekunden(3);
  EXPECT_EQ(controller->betrieb().letzterSchritt, Wachhund::Schritt::weiter);
  EXPECT_GT(controller->messwerte().inputLevel, 0.0);

  // A new default device: the tap engine's listener asks for the rebuild.
  const ObjectID usb = sim->addDevice({"usb", "USB-Kopfhoerer", 44100.0, 256, 2});
  sim->setDefaultOutputDevice(usb);
  sekunden(2);
  EXPECT_EQ(controller->betrieb().rebuilds, 1);
  // Comparing whole optionals makes a missing reason fail the check instead of being dereferenced.
  EXPECT_EQ(controller->betrieb().lastRebuildReason, std::optional<std::string>("Ausgabegerät gewechselt"));
  EXPECT_EQ(controller->messwerte().outputDeviceName, "USB-Kopfhoerer");
  EXPECT_EQ(controller->messwerte().sampleRate, 44100.0);
  // Exactly one of each shows that the rebuild removed the old chain's tap and aggregate device as
  // well as creating new ones.
  EXPECT_EQ(sim->liveTaps(), 1u);
  EXPECT_EQ(sim->liveAggregateDevices(), 1u);

  // The termination safety net leaves nothing behind.
  alleKettenAbbauen();
  // Checked without advancing the clock, so the teardown has to be complete when the call returns.
  EXPECT_EQ(sim->liveTaps(), 0u);
  EXPECT_EQ(sim->liveAggregateDevices(), 0u);
  EXPECT_EQ(sim->liveIOProcs(), 0u);
}

// Cycles the sound server skipped are dropouts the user hears: they join the
// engine's underruns in what the controller shows (/diagnose, the live line).
TEST_F(MitTapEngine, SkippedCyclesOfTheChainAreShownAsDropouts) {
  sim->play(4242, SimSignal::sine(440));
  controller->setEnabled(true);
  sekunden(2);
  // Taken as a baseline, so underruns from the first two seconds don't affect the check for
  // exactly four more.
  const std::uint64_t vorher = controller->messwerte().underruns;
  ASSERT_NE(aggregat(), kNoObject);
  sim->addSkippedCycles(aggregat(), 4);
  sekunden(1);
  EXPECT_EQ(controller->messwerte().underruns, vorher + 4);
  EXPECT_EQ(controller->diagnoseWerte()["aussetzer"], vorher + 4);
}

TEST_F(MitTapEngine, RestsAndTheWatcherWakesIt) {
  controller->setEnabled(true);
  sekunden(61);
  EXPECT_TRUE(controller->betrieb().ruht);
  EXPECT_TRUE(hatEintrag("Ruht — kein Programm gibt Ton aus"));
  sim->play(4242, SimSignal::sine(440));
  // Only 10 ms pass and no audio cycle is run, so the wake-up has to come from noticing the new
  // source, not from a later full-second step.
  vt.advance(0.01);
  EXPECT_FALSE(controller->betrieb().ruht);
  EXPECT_TRUE(hatEintrag("Aufgewacht — Ton erkannt"));
}

TEST_F(MitTapEngine, UnsupportedTapFormatFailsTheManualStartCleanly) {
  // Set before the start, because the format has to be wrong while the chain is being built.
  sim->setTapFormatOverride(StreamFormat::int16(48000.0, 2));
  controller->setEnabled(true);
  EXPECT_FALSE(controller->isEnabled());
  EXPECT_TRUE(controller->betrieb().needsPermissionHint);
  ASSERT_TRUE(controller->betrieb().errorMessage);
  EXPECT_NE(controller->betrieb().errorMessage->find("'!dat'"), std::string::npos);
  // A start that fails partway must also release whatever it had already created.
  EXPECT_EQ(sim->liveTaps(), 0u);
  EXPECT_EQ(sim->liveAggregateDevices(), 0u);
}

TEST_F(MitTapEngine, FactorReachesTheRunningChain) {
  controller->setEnabled(true);
  controller->setMode(PelmarController::Mode::freeA4);
  controller->setFreeA4(415.0);
  controller->setEngine(pelmar::EngineKind::balanced);
  sekunden(2);
  EXPECT_EQ(controller->betrieb().letzterSchritt, Wachhund::Schritt::weiter);
  // The controller must show the engine's own figure for the balanced kind; the tolerance only
  // allows for rounding.
  EXPECT_NEAR(controller->messwerte().latencySeconds, bausteine.tapEngine->runInfo()->balancedSeconds, 1e-12);
}

}  // namespace
}  // namespace korvani
