// A player that misses cycles under load, on a real (private) PipeWire: heard
// straight, each missed cycle is a gap at the speaker; through the chain the
// hole is filled before the engines, so it is not heard.
#include "PipeWireTest.h"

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

struct Result {
  std::size_t misses = 0, heard = 0, elsewhere = 0;
};

class LatePlayerE2E : public PipeWireTest {
 protected:
  void SetUp() override {
    PipeWireTest::SetUp();
    if (setUpStopped()) return;
    hal_ = PipeWireHal::connect();
    queue_ = std::make_shared<platform::AsioSerialQueue>(appScopedName(kDeviceListenerQueueSuffix));
    engine_ = TapEngine::make(hal_, queue_, [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    });
  }
  void TearDown() override {
    PipeWireTest::TearDown();
    if (engine_) engine_->teardownChain();
    engine_.reset();
    hal_.reset();
  }

  // Five seconds of the probe, a missed cycle every half second from 1.5 s on,
  // at 1024-frame cycles (the default quantum's size).
  Result play(const std::string& row, double heardHz) {
    const std::string out = pw_.file("late-" + row + ".txt");
    finish(start({KORVANI_LATE_PLAYER_PROBE, kSpeaker, "5", "0.5", std::to_string(heardHz)}, out), 0, 30000ms);
    Result r;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      std::printf("%-12s %s\n", row.c_str(), line.c_str());  // each miss, for a failure's reader
      std::istringstream l(line);
      std::string kind, a, b, c;
      l >> kind;
      if (kind == "summary") l >> a >> r.misses >> b >> r.heard >> c >> r.elsewhere;
    }
    std::fflush(stdout);
    return r;
  }

  std::shared_ptr<PipeWireHal> hal_;
  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<TapEngine> engine_;
};

TEST_F(LatePlayerE2E, MissedCyclesAreHeardStraightButNotThroughTheChain) {
  // The probe's missed cycles are audible at all: straight to the speaker.
  const Result straight = play("straight", 440.0);
  ASSERT_GE(straight.misses, 6u) << "the probe did not play";
  EXPECT_GE(straight.heard, straight.misses - 1) << "missed cycles should leave gaps at the speaker";

  engine_->start(kFactor, EngineKind::lowLatency, 2048);
  ASSERT_TRUE(engine_->laeuft());
  for (const EngineKind kind : {EngineKind::lowLatency, EngineKind::balanced, EngineKind::highQuality}) {
    engine_->setEngine(kind);
    const std::string row{pelmar::engineName(kind)};
    const Result chain = play(row, 440.0 * kFactor);
    ASSERT_GE(chain.misses, 6u) << row << ": the probe did not play";
    // Unfilled, every one is heard (the low-latency engine twice). The windows
    // cover a sixth of the run, so one chance dropout of a loaded machine may
    // fall into one of them.
    EXPECT_LE(chain.heard, 1u) << row << ": missed cycles were heard through the chain";
  }
}

}  // namespace
