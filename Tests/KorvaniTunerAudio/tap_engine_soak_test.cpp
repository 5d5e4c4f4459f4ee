// Everything at once, on real threads: the simulated IO thread renders while a
// main loop switches engines, changes the factor, rests, wakes and rebuilds,
// the analysis queue drains the FIFO, the watcher queue wakes the chain and the
// listener queue asks for rebuilds. Run under the sanitizers it shows races and
// objects freed while still in use.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "KorvaniTuner/Audio/TonWaechter.h"
#include "KorvaniTuner/Audio/TuningAnalysisWorker.h"
#include "KorvaniTuner/Platform/AsioExecutors.h"
#include "TapEngineWelt.h"

using namespace korvani;
using namespace korvani::audio;
using namespace korvani::audio::test;
using korvani::platform::AsioMainLoop;
using korvani::platform::AsioSerialQueue;
using korvani::platform::QueuePriority;

namespace {

constexpr int32_t kOther = 5151;
constexpr int kSteps = 48;           // script steps on the main loop
constexpr double kStepSeconds = 0.05;

struct Zaehler {
  std::atomic<int> estimates{0};
  std::atomic<int> rebuildRequests{0};
  std::atomic<int> rebuilds{0};
  std::atomic<int> wakesByWatcher{0};
  std::atomic<int> rests{0};
  std::atomic<int> buildErrors{0};
};

}  // namespace

TEST(TapEngineSoak, AllQueuesAndTheIOThreadTogetherForAFewSeconds) {
  gRt.fehler = RtFehler::none;
  const int liveBefore = gRt.live.load();
  auto hal = std::make_shared<SimHal>(SimHal::Options{SimHal::Layout::planar, 1u << 14});
  const ObjectID speaker = hal->addDevice({"spk", "Lautsprecher", 48000, 512, 2});
  hal->addProcess(static_cast<int32_t>(getpid()));
  hal->play(kPlayer, SimSignal::chord({440.0, 660.0}, 0.5f));

  auto main = std::make_shared<AsioMainLoop>();
  auto listenerQueue = std::make_shared<AsioSerialQueue>(appScopedName(kDeviceListenerQueueSuffix));
  auto analysisQueue = std::make_shared<AsioSerialQueue>(appScopedName(kAnalysisQueueSuffix), QueuePriority::utility);
  auto watcherQueue = std::make_shared<AsioSerialQueue>(appScopedName(kTonWaechterQueueSuffix));

  Zaehler z;
  auto engine = TapEngine::make(hal, listenerQueue, [main] { return main->now(); }, countingOps());
  auto worker = TuningAnalysisWorker::make(analysisQueue, main);
  auto waechter = TonWaechter::make(hal, watcherQueue);
  worker->onEstimate = [&z](const TuningAnalyzer::Estimate&, double) { ++z.estimates; };

  EngineKind kind = EngineKind::lowLatency;
  double factor = 432.0 / 440.0;
  // Main thread only: what the controller does on a rebuild.
  auto rebuild = [&] {
    worker->stop();
    engine->teardownChain();
    try {
      engine->start(factor, kind, 2048);
      worker->start(engine, engine->runInfo()->sampleRate);
      ++z.rebuilds;
    } catch (const AudioError&) {
      ++z.buildErrors;
    }
  };
  engine->setOnRebuildNeeded([&z, main, &rebuild](const std::string&) {
    ++z.rebuildRequests;
    main->post([&rebuild] { rebuild(); });
  });
  std::weak_ptr<TapEngine> weakEngine = engine;
  waechter->onVielleichtTon = [weakEngine, &z, &waechter] {
    auto e = weakEngine.lock();
    if (e && waechter->andereSpielen() && e->aufwachen()) ++z.wakesByWatcher;
  };

  std::promise<void> done;
  int step = 0;
  TimerHandle script;
  main->post([&] {
    engine->installDefaultDeviceListener();
    engine->start(factor, kind, 2048);
    worker->start(engine, engine->runInfo()->sampleRate);
    waechter->start();
    hal->startClockThread(1.0);
    script = main->every(kStepSeconds, 0.0, [&] {
      const int i = step++;
      switch (i % 8) {
        case 0: {
          const EngineKind kinds[] = {EngineKind::balanced, EngineKind::highQuality, EngineKind::lowLatency};
          kind = kinds[(i / 8) % 3];
          engine->setEngine(kind);
          break;
        }
        case 2: factor = 0.95 + 0.01 * (i % 7); engine->setFactor(factor); break;
        case 3: if (engine->ruhen()) ++z.rests; break;
        case 4: hal->play(kOther, SimSignal::sine(330.0, 0.1f)); break;  // the watcher should wake us
        case 5: engine->aufwachen(); break;
        case 6: hal->stopPlaying(kOther); break;
        case 7: (void)engine->rohwerte(); break;  // what the controller's once-a-second poll reads
        default: break;
      }
      if (i == 17) hal->setNominalSampleRate(speaker, 44100);  // listener → rebuild
      if (i == 33) rebuild();                                  // a rebuild while the IO thread runs
      if (i == kSteps) {
        script.cancel();
        done.set_value();
      }
    });
  });

  std::thread mainThread([main] { main->run(); });
  const auto outcome = done.get_future().wait_for(std::chrono::minutes(5));
  main->post([main] { main->stop(); });
  mainThread.join();
  ASSERT_EQ(outcome, std::future_status::ready) << "the script did not finish";

  hal->stopClockThread();
  waechter->stop();
  worker->stop();
  engine->teardownChain();
  engine->removeDefaultDeviceListener();

  std::printf("soak: %llu cycles, %d estimates, %d rebuild requests, %d rebuilds, %d rests, %d wakes by the watcher\n",
              static_cast<unsigned long long>(hal->cyclesDelivered(speaker)), z.estimates.load(),
              z.rebuildRequests.load(), z.rebuilds.load(), z.rests.load(), z.wakesByWatcher.load());
  EXPECT_GT(hal->cyclesDelivered(speaker), 100u);
  EXPECT_GT(z.estimates.load(), 0);
  EXPECT_GE(z.rebuildRequests.load(), 1);
  EXPECT_GE(z.rebuilds.load(), 2);
  EXPECT_EQ(z.buildErrors.load(), 0);
  EXPECT_GT(z.rests.load(), 0);
  EXPECT_EQ(hal->liveTaps(), 0u);
  EXPECT_EQ(hal->liveAggregateDevices(), 0u);
  EXPECT_EQ(hal->liveIOProcs(), 0u);
  EXPECT_EQ(hal->liveListeners(), 0u);
  EXPECT_EQ(gRt.live.load(), liveBefore);
  EXPECT_FALSE(engine->laeuft());

  // Queues go last: nothing may still be scheduled on them for what is gone.
  waechter.reset();
  worker.reset();
  engine.reset();
}
