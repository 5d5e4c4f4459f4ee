/*
 * Binds the controller's port interfaces to the real audio classes. Three thin adapters forward
 * calls to the tap engine, the sound watcher and the analysis worker, and bridge the few places
 * where signatures or threads differ. echteBausteine() creates the three objects around one HAL,
 * asks the factory for a serial queue for each, and wraps them. One tap engine serves two of the
 * adapters: the controller drives it through its port, and the analysis worker reads from it as
 * its source.
 */
#include "KorvaniTuner/Controller/Echtbausteine.h"

#include "KorvaniTuner/Audio/TapEngine.h"
#include "KorvaniTuner/Audio/TonWaechter.h"
#include "KorvaniTuner/Audio/TuningAnalysisWorker.h"
#include "PelmarCore/AppIdentity.h"

namespace korvani {

namespace {

using audio::TapEngine;

// Keeps the HAL beside the engine because the orphan clean-up consists of static TapEngine
// functions that need a HAL passed in.
class TapEngineAdapter final : public TapEnginePort {
 public:
  TapEngineAdapter(std::shared_ptr<audio::AudioHal> hal, std::shared_ptr<TapEngine> tap)
      : hal_(std::move(hal)), tap_(std::move(tap)) {}

  // The port counts frames as a signed int, the engine as unsigned. A negative delay would wrap
  // (-1 becomes 4294967295), so callers must pass zero or more.
  void start(double factor, pelmar::EngineKind engine, int delayFrames) override {
    tap_->start(factor, engine, static_cast<std::uint32_t>(delayFrames));
  }
  void teardownChain() override { tap_->teardownChain(); }
  void setEngine(pelmar::EngineKind engine) override { tap_->setEngine(engine); }
  bool ruhen() override { return tap_->ruhen(); }
  bool aufwachen() override { return tap_->aufwachen(); }
  void setFactor(double factor) override { tap_->setFactor(factor); }

  bool laeuft() override { return tap_->laeuft(); }
  bool ruht() override { return tap_->ruht(); }
  bool tapLebt() override { return tap_->tapLebt(); }
  std::optional<bool> geraetLaeuft() override { return tap_->geraetLaeuft(); }
  std::uint64_t frames() override { return tap_->rohwerte().frames; }
  // Dropouts the listener hears: the engine's own and the cycles the graph skipped.
  std::uint64_t underruns() override {
    // Both counters come from one reading, so they belong to the same moment: 3 underruns and 2
    // skipped cycles are reported as 5.
    const Rohwerte r = tap_->rohwerte();
    return r.underruns + r.skippedCycles;
  }
  Rohwerte rohwerte() override { return tap_->rohwerte(); }
  std::optional<RunInfo> runInfo() override { return tap_->runInfo(); }
  std::optional<std::int32_t> wirksamAusgenommen() override { return tap_->wirksamAusgenommen(); }
  std::optional<std::int32_t> ausgenommenePID() override { return tap_->ausgenommenePID(); }
  void setAusgenommenePID(std::optional<std::int32_t> pid) override { tap_->setAusgenommenePID(pid); }
  void setOnRebuildNeeded(std::function<void(std::string)> callback) override {
    // The wrapper handed to the engine is itself never empty, so the engine cannot tell that the
    // port was given an empty callback. The check inside catches that; calling an empty
    // std::function throws.
    tap_->setOnRebuildNeeded([cb = std::move(callback)](const std::string& reason) {
      if (cb) cb(reason);
    });
  }
  void installDefaultDeviceListener() override { tap_->installDefaultDeviceListener(); }
  int removeOrphanedTaps() override { return TapEngine::removeOrphanedTaps(*hal_); }
  int removeOrphanedAggregateDevices() override { return TapEngine::removeOrphanedAggregateDevices(*hal_); }

 private:
  std::shared_ptr<audio::AudioHal> hal_;
  std::shared_ptr<TapEngine> tap_;
};

class TonWaechterAdapter final : public TonWaechterPort {
 public:
  explicit TonWaechterAdapter(std::shared_ptr<audio::TonWaechter> w) : w_(std::move(w)) {}
  std::shared_ptr<SerialQueue> queue() override { return w_->queue(); }
  // Set on the watcher's queue: its listeners read the callback there.
  void setOnVielleichtTon(std::function<void()> callback) override {
    auto w = w_;
    // sync() returns after the assignment has run, so a start() that follows already finds the new
    // callback in place.
    w_->queue()->sync([w, cb = std::move(callback)]() mutable { w->onVielleichtTon = std::move(cb); });
  }
  void start() override { w_->start(); }
  void stop() override { w_->stop(); }
  bool andereSpielen() override { return w_->andereSpielen(); }

 private:
  std::shared_ptr<audio::TonWaechter> w_;
};

class AnalysisWorkerAdapter final : public AnalysisWorkerPort {
 public:
  AnalysisWorkerAdapter(std::shared_ptr<audio::TuningAnalysisWorker> w, std::shared_ptr<TapEngine> source)
      : w_(std::move(w)), source_(std::move(source)) {}
  void setOnEstimate(OnEstimate callback) override { w_->onEstimate = std::move(callback); }
  // The port passes only the sample rate; the tap engine given at construction is supplied again
  // as the source at each start.
  void start(double sampleRate) override { w_->start(source_, sampleRate); }
  void stop() override { w_->stop(); }
  void reset() override { w_->reset(); }

 private:
  std::shared_ptr<audio::TuningAnalysisWorker> w_;
  std::shared_ptr<TapEngine> source_;
};

}  // namespace

Echtbausteine echteBausteine(std::shared_ptr<audio::AudioHal> hal, std::shared_ptr<MainLoop> mainLoop,
                             const Queuefabrik& queues, std::optional<std::int32_t> eigenePID) {
  // The tap engine keeps the clock function below. A strong pointer in it would keep the main loop
  // alive as long as the engine; with the weak one the clock reads 0.0 once the loop is gone.
  std::weak_ptr<MainLoop> loop = mainLoop;
  auto tap = TapEngine::make(hal, queues(appScopedName(kDeviceListenerQueueSuffix), false), [loop] {
    auto m = loop.lock();
    return m ? m->now() : 0.0;
  });
  auto waechter = audio::TonWaechter::make(hal, queues(appScopedName(kTonWaechterQueueSuffix), false), eigenePID);
  // The only queue requested with the flag set, which asks the factory for utility priority; the
  // tap's listener and the watcher run at normal priority.
  auto worker = audio::TuningAnalysisWorker::make(queues(appScopedName(kAnalysisQueueSuffix), true), mainLoop);
  Echtbausteine b;
  b.tapEngine = std::make_shared<TapEngineAdapter>(hal, tap);
  b.tonWaechter = std::make_shared<TonWaechterAdapter>(waechter);
  b.analysisWorker = std::make_shared<AnalysisWorkerAdapter>(worker, tap);
  return b;
}

void alleKettenAbbauen() { TapEngine::shutdownAll(); }

}  // namespace korvani
