// Engine switcher and the lock-free metrics of the audio block path. The running
// engine fades out over 25 ms, the new one takes over at the next block boundary
// and fades in; only one engine runs at a time.
#include <algorithm>
#include <cmath>
#include <new>

#include "dsp_internal.h"

namespace {

constexpr double kFadeSeconds = 0.025;
constexpr double kFallbackStep = 1.0 / 1200.0;  // a 25 ms fade at 48 kHz
constexpr int32_t kMaxEngine = 2;
constexpr float kSilence = 1e-5f;         // input peak below this is a silent block
constexpr uint32_t kShortGapMax = 12;     // blocks of silence that still count as a dropout
constexpr uint32_t kDisarmAfter = 201;    // silent blocks after which the detector waits for sound
constexpr double kLateWakeFactor = 1.5;
constexpr double kIgnoredGapNs = 1e9;     // longer gaps are rests, not late wake-ups
constexpr double kMaxLoad = 65535.0;
constexpr double kMaxMicros = 4294967295.0;

void raiseMax(std::atomic<uint32_t>& slot, uint32_t v) noexcept {
  uint32_t seen = slot.load(std::memory_order_relaxed);
  while (v > seen && !slot.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

// Levels are permille of full scale; NaN counts as silence.
uint32_t permille(float peak) noexcept {
  if (!(peak > 0.0f)) return 0;
  const double v = std::min(static_cast<double>(peak), 1.0);
  return static_cast<uint32_t>(v * 1000.0 + 0.5);
}

// A value the audio thread publishes, read from any thread; a null switch reads 0.
template <typename T>
T published(const rt_switch* sw, const std::atomic<T> rt_switch::*field) noexcept {
  return sw == nullptr ? 0 : (sw->*field).load(std::memory_order_relaxed);
}

}  // namespace

extern "C" {

rt_switch* rt_switch_create(double sample_rate) {
  auto* sw = new (std::nothrow) rt_switch{};
  if (sw == nullptr) return nullptr;
  sw->gain = 1.0;
  sw->blockStartGain = 1.0;
  sw->step = sample_rate > 0.0 ? 1.0 / (sample_rate * kFadeSeconds) : kFallbackStep;
  return sw;
}

void rt_switch_destroy(rt_switch* sw) { delete sw; }

void rt_switch_select(rt_switch* sw, int32_t engine_index) {
  if (sw == nullptr) return;
  // Release: whatever the control side did to the engine before selecting it (a
  // reset) is visible to the IO thread once it sees the new selection.
  sw->selected.store(std::clamp(engine_index, 0, kMaxEngine), std::memory_order_release);
}

int32_t rt_switch_selected(const rt_switch* sw) {
  return sw == nullptr ? 0 : sw->selected.load(std::memory_order_relaxed);
}

int32_t rt_switch_active(const rt_switch* sw) {
  return sw == nullptr ? 0 : sw->active.load(std::memory_order_relaxed);
}

int32_t rt_switch_begin_block(rt_switch* sw, uint32_t frames, int32_t* switched) {
  if (switched != nullptr) *switched = 0;
  if (sw == nullptr) return 0;
  const int32_t selected = sw->selected.load(std::memory_order_acquire);  // pairs with select
  int32_t current = sw->current.load(std::memory_order_relaxed);
  double direction = 1.0;
  if (selected == current) {
    sw->fadingOut = 0;
  } else {
    sw->fadingOut = 1;
    if (sw->gain > 0.0) {
      direction = -1.0;  // the old engine keeps rendering while it fades out
    } else {
      current = selected;
      sw->current.store(current, std::memory_order_relaxed);
      sw->active.store(current, std::memory_order_relaxed);
      sw->fadingOut = 0;
      if (switched != nullptr) *switched = 1;
    }
  }
  sw->blockStartGain = sw->gain;
  sw->gain = std::clamp(sw->blockStartGain + direction * sw->step * frames, 0.0, 1.0);
  sw->frames.fetch_add(frames, std::memory_order_relaxed);
  return current;
}

void rt_switch_apply_fade(const rt_switch* sw, float* samples, uint32_t stride, uint32_t frames) {
  if (sw == nullptr || samples == nullptr || frames == 0) return;
  if (sw->blockStartGain >= 1.0 && sw->fadingOut == 0) return;  // steady state
  const std::size_t step = stride <= 1 ? 1 : stride;
  const double delta = sw->fadingOut != 0 ? -sw->step : sw->step;
  double g = sw->blockStartGain;
  for (uint32_t k = 0; k < frames; ++k) {
    g = std::clamp(g + delta, 0.0, 1.0);
    samples[k * step] *= static_cast<float>(g);
  }
}

void rt_switch_note_levels(rt_switch* sw, float input_peak, float output_peak) {
  if (sw == nullptr) return;
  const float a = input_peak >= 0.0f ? std::min(input_peak, 1.0f) : 0.0f;  // NaN: silence
  if (a >= kSilence) {
    if (sw->armed != 0 && sw->silentRun >= 1 && sw->silentRun <= kShortGapMax) {
      sw->sourceGaps.fetch_add(1, std::memory_order_relaxed);
    }
    sw->silentRun = 0;
    sw->armed = 1;
  } else if (sw->armed != 0) {
    if (++sw->silentRun >= kDisarmAfter) {
      sw->silentRun = 0;
      sw->armed = 0;
    }
  }
  sw->inputLevel.store(permille(a), std::memory_order_relaxed);
  sw->outputLevel.store(permille(output_peak), std::memory_order_relaxed);
}

void rt_switch_note_callback_gap(rt_switch* sw, uint64_t gap_ns, uint32_t frames, double sample_rate) {
  if (sw == nullptr || frames == 0 || !(sample_rate > 0.0)) return;
  const double period = frames / sample_rate * 1e9;
  const double gap = static_cast<double>(gap_ns);
  if (!(period > 0.0) || gap > kIgnoredGapNs || !(gap > kLateWakeFactor * period)) return;
  sw->lateWakeups.fetch_add(1, std::memory_order_relaxed);
  const double lateness = (gap - period) / 1000.0;
  uint32_t micros = 0;
  if (lateness > kMaxMicros) micros = static_cast<uint32_t>(kMaxMicros);
  else if (lateness > 0.0) micros = static_cast<uint32_t>(lateness);
  raiseMax(sw->worstGap, micros);
}

void rt_switch_note_block_time(rt_switch* sw, uint64_t processing_ns, uint32_t frames, double sample_rate) {
  if (sw == nullptr || frames == 0 || !(sample_rate > 0.0)) return;
  const double period = frames / sample_rate * 1e9;
  if (!(period > 0.0)) return;
  const double t = static_cast<double>(processing_ns);
  if (period <= t) sw->lateBlocks.fetch_add(1, std::memory_order_relaxed);
  const double load = t / period * 1000.0 + 0.5;
  uint32_t permilleLoad = 0;
  if (load > kMaxLoad) permilleLoad = static_cast<uint32_t>(kMaxLoad);
  else if (load > 0.0) permilleLoad = static_cast<uint32_t>(load);
  raiseMax(sw->peakLoad, permilleLoad);
}

uint64_t rt_switch_frames(const rt_switch* sw) { return published(sw, &rt_switch::frames); }
uint64_t rt_switch_late_blocks(const rt_switch* sw) { return published(sw, &rt_switch::lateBlocks); }
uint64_t rt_switch_late_wakeups(const rt_switch* sw) { return published(sw, &rt_switch::lateWakeups); }
uint64_t rt_switch_source_gaps(const rt_switch* sw) { return published(sw, &rt_switch::sourceGaps); }
uint32_t rt_switch_peak_load_permille(const rt_switch* sw) { return published(sw, &rt_switch::peakLoad); }
uint32_t rt_switch_worst_gap_micros(const rt_switch* sw) { return published(sw, &rt_switch::worstGap); }
uint32_t rt_switch_in_level_permille(const rt_switch* sw) { return published(sw, &rt_switch::inputLevel); }
uint32_t rt_switch_out_level_permille(const rt_switch* sw) { return published(sw, &rt_switch::outputLevel); }

}  // extern "C"
