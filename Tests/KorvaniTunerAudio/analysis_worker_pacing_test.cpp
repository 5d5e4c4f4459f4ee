// The analysis worker on virtual time over a simulated chain: fast and slow
// ticks, when it delivers, the elapsed time it reports, restarts and failures.
#include <gtest/gtest.h>

#include <atomic>

#include "KorvaniTuner/Audio/TuningAnalysisWorker.h"
#include "LogCapture.h"
#include "PelmarCore/Log.h"
#include "TapEngineWelt.h"

using namespace korvani;
using namespace korvani::audio;
using namespace korvani::audio::test;

namespace {

// A serial queue that counts the repeating timers alive on it.
class ZaehlQueue final : public SerialQueue {
 public:
  // Forwards everything to the wrapped queue; only makeTimer adds something, a wrapper that counts
  // the timer for as long as it exists.
  explicit ZaehlQueue(std::shared_ptr<SerialQueue> inner) : inner_(std::move(inner)) {}
  const std::string& label() const override { return inner_->label(); }
  void sync(Task t) override { inner_->sync(std::move(t)); }
  void async(Task t) override { inner_->async(std::move(t)); }
  TimerHandle after(double s, Task t) override { return inner_->after(s, std::move(t)); }
  std::unique_ptr<RepeatingTimer> makeTimer(Task handler) override {
    return std::make_unique<Timer>(inner_->makeTimer(std::move(handler)), live);
  }
  // Shared with every timer, so one that outlives the queue can still lower the count.
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);

 private:
  class Timer final : public RepeatingTimer {
   public:
    Timer(std::unique_ptr<RepeatingTimer> t, std::shared_ptr<std::atomic<int>> n) : t_(std::move(t)), n_(std::move(n)) {
      ++*n_;
    }
    // Only destruction lowers the count. A timer that was merely cancelled still shows in live, so
    // the tests see whether the worker really lets go of it.
    ~Timer() override { --*n_; }
    void schedule(double f, double i, double l) override { t_->schedule(f, i, l); }
    void cancel() override { t_->cancel(); }

   private:
    std::unique_ptr<RepeatingTimer> t_;
    std::shared_ptr<std::atomic<int>> n_;
  };
  std::shared_ptr<SerialQueue> inner_;
};

// One delivery: the virtual time it arrived, and the elapsed time the worker claimed for it, so
// the two can be compared.
struct Meldung {
  double at;
  TuningAnalyzer::Estimate estimate;
  double elapsed;
};

// The world comes first because the queue and the worker are built on its virtual time; being
// first, it is also destroyed last.
struct Fixture {
  Welt w;
  std::shared_ptr<ZaehlQueue> queue;
  std::shared_ptr<TuningAnalysisWorker> worker;
  std::vector<Meldung> meldungen;

  Fixture() {
    queue = std::make_shared<ZaehlQueue>(w.time.makeQueue(appScopedName(kAnalysisQueueSuffix)));
    worker = TuningAnalysisWorker::make(queue, w.time.mainLoop());
    worker->onEstimate = [this](const TuningAnalyzer::Estimate& e, double elapsed) {
      meldungen.push_back({w.time.now(), e, elapsed});
    };
    // A steady 440 Hz tone, so the detector has a known result to arrive at.
    w.hal->play(kPlayer, SimSignal::sine(440.0, 0.5f));
    w.engine->start(1.0, EngineKind::lowLatency, 2048);
  }
  // Strictly later than t: a delivery at exactly t is not counted.
  std::size_t since(double t) const {
    std::size_t n = 0;
    for (const auto& m : meldungen) n += m.at > t ? 1 : 0;
    return n;
  }
};

}  // namespace

TEST(AnalysisWorkerPacing, DeliversAtOnceThenOnChangeOrEveryFifthTickWithTheTimeCovered) {
  Fixture f;
  const double t0 = f.w.time.now();
  f.worker->start(f.w.engine, kRate);
  EXPECT_EQ(*f.queue->live, 1);
  f.w.spiele(3.0);

  // The first delivery comes at 0.1 s and the others at most 0.5 s apart: 0.1, 0.6, 1.1, 1.6, 2.1
  // and 2.6 make six within 3 s even if the estimate never changes.
  ASSERT_GE(f.meldungen.size(), 6u);
  EXPECT_NEAR(f.meldungen[0].at, t0 + 0.1, 1e-9) << "the first tick with frames always delivers";
  EXPECT_EQ(f.meldungen[0].estimate, TuningAnalyzer::Estimate::assumedStandard) << "nothing analysed yet";
  EXPECT_NEAR(f.meldungen[0].elapsed, 0.1, 1e-9);
  for (std::size_t i = 1; i < f.meldungen.size(); ++i) {
    SCOPED_TRACE(i);
    const double gap = f.meldungen[i].at - f.meldungen[i - 1].at;
    EXPECT_NEAR(f.meldungen[i].elapsed, gap, 1e-9) << "every tick had frames, so elapsed is the time between deliveries";
    EXPECT_LE(f.meldungen[i].elapsed, 0.5 + 1e-9) << "at least every fifth tick";
    const bool changed = !(f.meldungen[i].estimate == f.meldungen[i - 1].estimate);
    if (!changed) {
      EXPECT_NEAR(f.meldungen[i].elapsed, 0.5, 1e-9) << "unchanged: only after five ticks";
    }
  }
  EXPECT_DOUBLE_EQ(f.worker->intervall(), 0.1);
  EXPECT_NEAR(f.meldungen.back().estimate.a4Hz, 440.0, 0.5);

  // reset() starts the detector afresh without waiting; the next tick sees the change.
  const double t1 = f.w.time.now();
  f.worker->reset();
  f.w.spiele(0.1);
  // One tick fits into 0.1 s. It delivers ahead of the fifth-tick rule because the fresh
  // detector's estimate differs from the one last delivered.
  ASSERT_EQ(f.since(t1), 1u);
  EXPECT_EQ(f.meldungen.back().estimate.confidence, 0.0);
}

TEST(AnalysisWorkerPacing, StalledOrRestingChainSlowsTheTicksAndDeliversNothing) {
  Fixture f;
  f.worker->start(f.w.engine, kRate);
  f.w.spiele(1.0);

  // The output stalls: within one tick without frames the interval is 0.5 s.
  f.w.hal->setDeviceDelivers(f.w.speaker, false);
  const double stall = f.w.time.now();
  // Advances the clock without running audio cycles. At a 0.1 s interval, 0.25 s holds two ticks:
  // the first may still drain leftover frames, the second finds none and slows down.
  f.w.time.advance(0.25);
  EXPECT_DOUBLE_EQ(f.worker->intervall(), 0.5);
  f.w.time.advance(2.0);
  // The margin of 0.1 s allows for the one tick that may still find frames from before the stall.
  EXPECT_EQ(f.since(stall + 0.1 + 1e-9), 0u);

  // Frames again: the next tick drains, speeds up and delivers (the estimate moved on).
  f.w.hal->setDeviceDelivers(f.w.speaker, true);
  const double resume = f.w.time.now();
  const double lastBefore = f.meldungen.back().at;
  f.w.spiele(0.5);
  EXPECT_DOUBLE_EQ(f.worker->intervall(), 0.1);
  ASSERT_GE(f.since(resume), 1u);
  // The first delivery after the resume, not the last one: only its elapsed time spans the stall.
  const Meldung& m = *std::find_if(f.meldungen.begin(), f.meldungen.end(), [&](const Meldung& x) { return x.at > resume; });
  EXPECT_LT(m.elapsed, m.at - lastBefore) << "ticks without frames add nothing";
  EXPECT_GE(m.elapsed, 0.5 - 1e-9) << "the tick that found frames counts its 0.5 s interval";

  // Resting: no cycles, slow ticks, no deliveries.
  ASSERT_TRUE(f.w.engine->ruhen());
  const double rest = f.w.time.now();
  // Long enough for one tick that drains the last frames and a following one that finds nothing
  // and slows down.
  f.w.spiele(0.3);
  EXPECT_DOUBLE_EQ(f.worker->intervall(), 0.5);
  f.w.spiele(3.0);
  EXPECT_LE(f.since(rest), 1u) << "at most the tick that still found the last frames";
  EXPECT_EQ(f.since(rest + 0.2), 0u);
  ASSERT_TRUE(f.w.engine->aufwachen());
  f.w.spiele(1.0);
  // The slow timer fires at most 0.5 s after waking, so within 1 s it has found frames and is fast
  // again.
  EXPECT_DOUBLE_EQ(f.worker->intervall(), 0.1);
  // 0.3 s and 3.0 s were played while resting, so rest + 3.3 is the moment of waking.
  EXPECT_GE(f.since(rest + 3.3), 1u);
}

TEST(AnalysisWorkerPacing, StartTwiceLeavesOneTimerAndAFreshAnalyzer) {
  Fixture f;
  f.worker->start(f.w.engine, kRate);
  f.worker->start(f.w.engine, kRate);
  EXPECT_EQ(*f.queue->live, 1);
  f.w.spiele(2.0);
  ASSERT_FALSE(f.meldungen.empty());
  // The analyzer has to have learned something first; otherwise the fall back to assumedStandard
  // after the next start would prove nothing.
  EXPECT_GT(f.meldungen.back().estimate.confidence, 0.35);

  const double t = f.w.time.now();
  f.worker->start(f.w.engine, kRate);
  EXPECT_EQ(*f.queue->live, 1);
  f.w.spiele(0.1);
  ASSERT_EQ(f.since(t), 1u) << "no previous estimate after a start: the first tick delivers";
  EXPECT_EQ(f.meldungen.back().estimate, TuningAnalyzer::Estimate::assumedStandard);

  f.worker->stop();
  EXPECT_EQ(*f.queue->live, 0);
  EXPECT_FALSE(f.worker->laeuft());
  const std::size_t n = f.meldungen.size();
  f.w.spiele(1.0);
  // Audio went on for another second, so an unchanged count means stop really ended the
  // deliveries.
  EXPECT_EQ(f.meldungen.size(), n);
}

TEST(AnalysisWorkerPacing, MissingAnalyzerOrSourceLeavesTheWorkerQuiet) {
  {
    SCOPED_TRACE("invalid sample rate");
    // Set up before the fixture, so it is also destroyed after it and covers the worker's whole
    // life.
    LogCapture log;
    Fixture f;
    // No analyzer can be made for a rate of 0; start then logs the failure and leaves no timer
    // behind.
    f.worker->start(f.w.engine, 0.0);
    EXPECT_TRUE(log.contains("KORVANI Dedid: Stimmungserkennung liess sich nicht anlegen."));
    EXPECT_FALSE(f.worker->laeuft());
    EXPECT_EQ(*f.queue->live, 0);
    f.w.spiele(1.0);
    EXPECT_TRUE(f.meldungen.empty());
  }
  {
    SCOPED_TRACE("chain torn down, then engine gone");
    Fixture f;
    f.worker->start(f.w.engine, kRate);
    f.w.spiele(0.5);
    f.w.engine->teardownChain();  // no switcher, no FIFO: nothing to read
    const std::size_t n = f.meldungen.size();
    f.w.spiele(1.0);
    EXPECT_EQ(f.meldungen.size(), n);
    f.w.engine.reset();
    f.w.spiele(1.0);
    EXPECT_EQ(f.meldungen.size(), n);
  }
  {
    SCOPED_TRACE("worker gone with its timer");
    Fixture f;
    f.worker->start(f.w.engine, kRate);
    // Destroyed without a stop() before it: the worker's end alone has to take the timer along,
    // although the queue lives on.
    f.worker.reset();
    EXPECT_EQ(*f.queue->live, 0);
    f.w.spiele(0.5);
    EXPECT_TRUE(f.meldungen.empty());
  }
}
