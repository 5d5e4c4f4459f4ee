/*
 * Feeds the running chain's analysis samples to a tuning analyzer at a timer's pace and posts the
 * estimates to the main loop. start() builds analyzer and timer; each tick drains the FIFO,
 * estimates, and lets Analysetakt choose the next interval and whether to report. The working
 * state stays on queue_: start(), stop() and the queries wait for it, reset() does not. The engine
 * is held weakly, so a tick after its end does nothing.
 */
#include "KorvaniTuner/Audio/TuningAnalysisWorker.h"

#include <algorithm>

#include "PelmarCore/Analysetakt.h"
#include "PelmarCore/Log.h"

namespace korvani::audio {

TuningAnalysisWorker::TuningAnalysisWorker(std::shared_ptr<SerialQueue> queue, std::shared_ptr<MainLoop> mainLoop)
    : queue_(std::move(queue)), main_(std::move(mainLoop)) {}

std::shared_ptr<TuningAnalysisWorker> TuningAnalysisWorker::make(std::shared_ptr<SerialQueue> queue,
                                                                 std::shared_ptr<MainLoop> mainLoop) {
  return std::shared_ptr<TuningAnalysisWorker>(new TuningAnalysisWorker(std::move(queue), std::move(mainLoop)));
}

TuningAnalysisWorker::~TuningAnalysisWorker() {
  // May run on the queue itself (the last reference dropped in a tick): sync then runs inline.
  queue_->sync([this] { halteAn(); });
}

void TuningAnalysisWorker::start(const std::shared_ptr<TapEngine>& source, double sampleRate) {
  queue_->sync([this, source, sampleRate] {
    // A second start() replaces the running analysis. If no analyzer can be made below, the worker
    // therefore stays stopped.
    halteAn();
    auto analyzer = TuningAnalyzer::make(sampleRate);
    if (!analyzer) {
      logLine("KORVANI Dedid: Stimmungserkennung liess sich nicht anlegen.");
      return;
    }
    analyzer_ = std::move(analyzer);
    source_ = source;
    letzteRahmen_ = 0;
    letzteSchaetzung_.reset();
    ticksSeitMeldung_ = 0;
    zeitSeitMeldung_ = 0.0;
    if (!scratch_) scratch_ = std::make_unique<float[]>(static_cast<std::size_t>(scratchCapacity));
    timer_ = queue_->makeTimer([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->tick();
    });
    intervall_ = Analysetakt::schnell;
    plane(intervall_);
  });
}

void TuningAnalysisWorker::stop() {
  queue_->sync([this] { halteAn(); });
}

void TuningAnalysisWorker::reset() {
  // Does not block the caller; if a stop() gets in first, there is no analyzer left and the reset
  // does nothing.
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->analyzer_) self->analyzer_->reset();
  });
}

bool TuningAnalysisWorker::laeuft() {
  bool running = false;
  queue_->sync([&] { running = analyzer_ != nullptr && timer_ != nullptr; });
  return running;
}

double TuningAnalysisWorker::intervall() {
  double v = 0.0;
  queue_->sync([&] { v = intervall_; });
  return v;
}

// Must run on queue_, and may run repeatedly. scratch_ is kept for the next start, and intervall_
// keeps its last value.
void TuningAnalysisWorker::halteAn() {
  if (timer_) timer_->cancel();
  timer_.reset();
  analyzer_.reset();
  source_.reset();
}

void TuningAnalysisWorker::plane(double seconds) {
  if (timer_) timer_->schedule(seconds, seconds, seconds * 0.2);  // leeway: a fifth of the interval
}

void TuningAnalysisWorker::tick() {
  auto source = source_.lock();
  if (!analyzer_ || !source || !scratch_) return;

  const uint64_t rahmen = source->rohwerte().frames;
  const uint64_t vorher = letzteRahmen_;
  letzteRahmen_ = rahmen;

  // No new frames since the last tick, so nothing is estimated or counted and the timer slows
  // down. The counter starts at 0, so a chain that has rendered nothing yet also lands here.
  if (rahmen == vorher) {
    if (intervall_ != Analysetakt::langsam) {
      intervall_ = Analysetakt::langsam;
      plane(intervall_);
    }
    return;
  }

  // A short read means the FIFO is drained: two and a half buffers take three reads. An exact
  // multiple ends with a read of 0.
  for (;;) {
    const uint32_t gelesen = source->leseAnalyse(scratch_.get(), static_cast<uint32_t>(scratchCapacity));
    if (gelesen == 0) break;
    analyzer_->append(scratch_.get(), gelesen);
    if (gelesen < scratchCapacity) break;
  }

  const Estimate schaetzung = analyzer_->estimate();
  const bool geaendert = !letzteSchaetzung_ || !(*letzteSchaetzung_ == schaetzung);
  ticksSeitMeldung_ += 1;
  // Adds the interval this tick ran under, before the decision below may change it.
  zeitSeitMeldung_ += intervall_;

  const auto schritt = Analysetakt::entscheide(source->ruht(), true, geaendert, ticksSeitMeldung_);
  if (schritt.intervall != intervall_) {
    intervall_ = schritt.intervall;
    plane(intervall_);
  }
  if (!schritt.melden) return;

  // Only reported estimates are stored, so small changes over several unreported ticks still count
  // as a change against the last report.
  letzteSchaetzung_ = schaetzung;
  const double elapsed = std::max(zeitSeitMeldung_, Analysetakt::schnell);
  ticksSeitMeldung_ = 0;
  zeitSeitMeldung_ = 0.0;
  // The callback and values are copied, so a report already posted can still arrive after stop().
  if (onEstimate) main_->post([cb = onEstimate, schaetzung, elapsed] { cb(schaetzung, elapsed); });
}

}  // namespace korvani::audio
