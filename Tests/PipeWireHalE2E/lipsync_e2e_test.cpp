// Lip sync on a real (private) PipeWire: the players routed into the tap are
// told how late they are heard. For each engine, a native player's
// pw_stream_get_time delay and a PulseAudio client's reported latency grow by
// the engine's latency and drop back when the engine changes or retuning is
// switched off; a click played through the chain arrives when the reported
// delay says.
#include "PrivatePipeWire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "KorvaniTuner/Audio/PipeWireHal.h"
#include "KorvaniTuner/Audio/TapEngine.h"
#include "KorvaniTuner/Platform/AsioExecutors.h"
#include "PelmarCore/AppIdentity.h"

using namespace korvani;
using namespace korvani::audio;
using namespace korvani::e2e;

namespace {

constexpr double kFactor = 432.0 / 440.0;
constexpr double kRate = 48000.0;
constexpr std::uint32_t kProbeFrames = 256;  // the quantum the probe asks for

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What one player saw in one phase, in milliseconds.
struct Heard {
  double toldMs = 0.0;    // pw_stream_get_time delay (median of the last half of the run)
  double pulseMs = 0.0;   // a PulseAudio client's own latency (median)
  std::vector<double> clickMs;      // measured arrival of each click
  std::vector<double> clickToldMs;  // the delay told when that click was written
  double quantumMs = 0.0;
  std::size_t delays = 0, pulses = 0;
};

class LipSyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = missingPrograms(); !missing.empty())
      GTEST_SKIP() << "PipeWire programs missing (" << missing << "); run scripts/install-deps.sh";
    if (!onPath("pacat")) GTEST_SKIP() << "pacat missing; run scripts/install-deps.sh";
    const std::string error = pw_.start();
    ASSERT_TRUE(error.empty()) << "private PipeWire did not start:\n" << error;
    hal_ = PipeWireHal::connect();
    queue_ = std::make_shared<platform::AsioSerialQueue>(appScopedName(kDeviceListenerQueueSuffix));
    engine_ = TapEngine::make(hal_, queue_, [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    });
  }
  void TearDown() override {
    for (pid_t p : children_) stopChild(p, SIGKILL);
    if (engine_) engine_->teardownChain();
    engine_.reset();
    hal_.reset();
  }

  // The probe and a PulseAudio client side by side for `seconds`; their
  // outputs are read once they ended (bounded waits, no fixed sleeps).
  Heard listen(const std::string& phase, double seconds = 4.0) {
    Heard h;
    const std::string probeOut = pw_.file("probe-" + phase + ".txt");
    const std::string pulseOut = pw_.file("pulse-" + phase + ".txt");
    const pid_t probe = spawn({KORVANI_LIPSYNC_PROBE, kSpeaker, std::to_string(seconds), "0.25"}, probeOut);
    // pacat prints its latency on standard error; a shell folds it into the file.
    const pid_t pulse = spawn({"sh", "-c",
                               "timeout " + std::to_string(seconds) +
                                   " pacat -v --playback --raw --format=s16le --rate=48000 --channels=2"
                                   " --latency-msec=20 /dev/zero 2>&1 | tr '\\r' '\\n' > '" + pulseOut + "'"});
    EXPECT_GT(probe, 0);
    EXPECT_GT(pulse, 0);
    children_.push_back(probe);
    children_.push_back(pulse);
    const auto limit = std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 20000);
    EXPECT_TRUE(waitExit(probe, limit)) << phase << ": the probe did not end";
    EXPECT_TRUE(waitExit(pulse, limit)) << phase << ": pacat did not end";
    std::erase(children_, probe);
    std::erase(children_, pulse);

    std::ifstream in(probeOut);
    std::vector<double> delays;
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      std::string kind;
      l >> kind;
      if (kind == "delay") {
        double frames = 0, rate = 0, quantum = 0;
        l >> frames >> rate >> quantum;
        delays.push_back(1000.0 * frames / rate);
        h.quantumMs = 1000.0 * quantum / rate;
      } else if (kind == "click") {
        double measured = 0, told = 0;
        l >> measured >> told;
        h.clickMs.push_back(1000.0 * measured / kRate);
        h.clickToldMs.push_back(1000.0 * told / kRate);
      }
    }
    h.delays = delays.size();
    // The stream is moved into the tap within a second of its start.
    if (!delays.empty()) h.toldMs = median({delays.begin() + static_cast<long>(delays.size() / 2), delays.end()});
    std::ifstream p(pulseOut);
    std::vector<double> pulses;
    for (std::string line; std::getline(p, line);) {
      const auto at = line.find("Latency: ");
      if (at != std::string::npos) pulses.push_back(std::atof(line.c_str() + at + 9) / 1000.0);
    }
    h.pulses = pulses.size();
    if (!pulses.empty()) h.pulseMs = median({pulses.begin() + static_cast<long>(pulses.size() / 2), pulses.end()});
    std::printf("%-22s told %6.1f ms  pulse %6.1f ms  clicks", phase.c_str(), h.toldMs, h.pulseMs);
    for (std::size_t i = 0; i < h.clickMs.size(); ++i) std::printf(" %.1f/%.1f", h.clickMs[i], h.clickToldMs[i]);
    std::printf("  (measured/told, quantum %.1f ms)\n", h.quantumMs);
    std::fflush(stdout);
    return h;
  }

  double engineMs(EngineKind kind) {
    const auto info = engine_->runInfo();
    EXPECT_TRUE(info.has_value());
    return info ? 1000.0 * info->latencyFor(kind) : 0.0;
  }

  PrivatePipeWire pw_;
  std::shared_ptr<PipeWireHal> hal_;
  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<TapEngine> engine_;
  std::vector<pid_t> children_;
};

TEST_F(LipSyncE2E, PlayersAreToldTheEngineLatencyAndHearTheirClicksThen) {
  const Heard plain = listen("plain speaker");
  ASSERT_GT(plain.delays, 0u) << "the probe never played";
  ASSERT_GT(plain.pulses, 0u) << "pacat reported no latency";
  ASSERT_FALSE(plain.clickMs.empty()) << "no click reached the speaker";
  // The probe's own offset between writing and hearing on the plain path.
  const double probeOffset = median(plain.clickMs) - median(plain.clickToldMs);

  engine_->start(kFactor, EngineKind::lowLatency, 2048);
  ASSERT_TRUE(engine_->laeuft());
  // Alone, the chain runs at the graph's default block; the player asks for a
  // smaller one, which is announced so the engine's latency is read anew.
  const ObjectID aggregate = engine_->objekte().aggregate;
  std::atomic<int> blockChanges{0};
  ListenerID blockListener = 0;
  ASSERT_EQ(hal_->addPropertyListener(aggregate, Property::bufferFrameSize, queue_, [&] { ++blockChanges; },
                                      blockListener),
            status::ok);
  ASSERT_TRUE(pollUntil([&] { return hal_->lastCycleFrames(aggregate) != 0; }, 3000ms)) << "the chain never ran";
  const std::uint32_t aloneFrames = hal_->lastCycleFrames(aggregate);
  struct Phase {
    EngineKind kind;
    const char* name;
  };
  for (const Phase& phase : {Phase{EngineKind::lowLatency, "lowLatency"}, Phase{EngineKind::balanced, "balanced"},
                             Phase{EngineKind::highQuality, "highQuality"},
                             Phase{EngineKind::lowLatency, "lowLatency again"}}) {
    engine_->setEngine(phase.kind);
    const double expected = engineMs(phase.kind);
    ASSERT_GT(expected, 0.0) << phase.name;
    const Heard h = listen(phase.name);
    EXPECT_NEAR(h.toldMs - plain.toldMs, expected, 0.2 * expected) << phase.name << ": native player";
    EXPECT_NEAR(h.pulseMs - plain.pulseMs, expected, 0.2 * expected) << phase.name << ": PulseAudio client";
    ASSERT_FALSE(h.clickMs.empty()) << phase.name << ": no click reached the speaker";
    // The clicks are heard when the delay told at their writing says, within
    // one quantum (their median: a player keeps its average sync). A
    // stretcher hears a click a quantum or two late now and then, by where it
    // falls in the engine's analysis hop; the low-latency engine's delay
    // wanders with its crossfade between two read taps around the nominal
    // latency it reports.
    std::vector<double> errors;
    for (std::size_t i = 0; i < h.clickMs.size(); ++i)
      errors.push_back(h.clickMs[i] - h.clickToldMs[i] - probeOffset);
    EXPECT_NEAR(median(errors), 0.0, h.quantumMs + 0.1) << phase.name << ": median click";
  }
  std::printf("block alone %u frames, with the player %u; %d change(s) announced\n", aloneFrames, kProbeFrames,
              blockChanges.load());
  if (aloneFrames != kProbeFrames) {
    EXPECT_GT(blockChanges.load(), 0) << "the new block size was not announced";
  }
  EXPECT_EQ(hal_->removePropertyListener(blockListener), status::ok);

  // Retuning off: the streams play on the speaker again and are told so.
  engine_->teardownChain();
  const Heard off = listen("retuning off");
  EXPECT_NEAR(off.toldMs, plain.toldMs, plain.quantumMs + 0.1);
  EXPECT_NEAR(off.pulseMs, plain.pulseMs, 5.0);
}

}  // namespace
