// The analysis worker: while a chain runs, drains its analysis FIFO into the
// A4 detector and hands estimates to the main thread, pacing itself between
// fast ticks (0.1 s, while frames arrive) and slow ones (0.5 s, while nothing
// arrives or the chain rests), and reporting only on a change or after five
// unchanged ticks.
//
// Thread safety: all worker state and the analyzer live on `queue` (label:
// application identifier + ".analysis", utility priority). start() and stop()
// run there synchronously, reset() asynchronously. onEstimate is set before
// start() and always called on the main loop. The source's chain lock is held
// only around its frame count and each FIFO read, never around the detector.
// Held by std::shared_ptr; the timer holds the worker weakly.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "KorvaniTuner/Audio/TapEngine.h"
#include "PelmarCore/Executors.h"
#include "PelmarCore/TuningAnalyzer.h"

namespace korvani::audio {

class TuningAnalysisWorker : public std::enable_shared_from_this<TuningAnalysisWorker> {
 public:
  using Estimate = TuningAnalyzer::Estimate;
  using EstimateCallback = std::function<void(const Estimate&, double elapsedSeconds)>;

  static constexpr int64_t scratchCapacity = 16384;  // samples per FIFO read (64 KiB)

  [[nodiscard]] static std::shared_ptr<TuningAnalysisWorker> make(std::shared_ptr<SerialQueue> queue,
                                                                  std::shared_ptr<MainLoop> mainLoop);
  ~TuningAnalysisWorker();
  TuningAnalysisWorker(const TuningAnalysisWorker&) = delete;
  TuningAnalysisWorker& operator=(const TuningAnalysisWorker&) = delete;

  EstimateCallback onEstimate;

  // Stops any previous run, then analyses `source` at `sampleRate`. An analyzer
  // that cannot be created leaves the worker idle (and says so in the log).
  void start(const std::shared_ptr<TapEngine>& source, double sampleRate);
  void stop();
  // Resets the detector, without waiting; the pacing state stays.
  void reset();

  // For tests (any thread; waits for the queue): whether a run is active, and the tick interval.
  [[nodiscard]] bool laeuft();
  [[nodiscard]] double intervall();

 private:
  TuningAnalysisWorker(std::shared_ptr<SerialQueue> queue, std::shared_ptr<MainLoop> mainLoop);
  void tick();
  void halteAn();
  void plane(double seconds);

  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<MainLoop> main_;
  std::unique_ptr<RepeatingTimer> timer_;
  std::unique_ptr<TuningAnalyzer> analyzer_;
  std::unique_ptr<float[]> scratch_;
  std::weak_ptr<TapEngine> source_;
  double intervall_ = 0.1;
  uint64_t letzteRahmen_ = 0;
  std::optional<Estimate> letzteSchaetzung_;
  int ticksSeitMeldung_ = 0;
  double zeitSeitMeldung_ = 0.0;
};

}  // namespace korvani::audio
