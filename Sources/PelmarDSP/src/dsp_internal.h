// The records behind the opaque handles. Only this module's sources and its white-box
// tests include this header.
#pragma once
#include <atomic>
#include <cstdint>

#include "PelmarDSP/PelmarDSP.h"

struct rt_fifo {
  float* samples;
  uint32_t capacity;
  uint32_t mask;
  // Total samples published, modulo 2^32; producer writes with release.
  std::atomic<uint32_t> writeIndex;
  // Where the producer's current write ends: stored before it touches any slot, so
  // a reader that saw a slot being overwritten also sees that its copy is void.
  std::atomic<uint32_t> claimIndex;
  // Consumer's own.
  uint32_t readIndex;
};

namespace pelmar_dsp {
constexpr uint32_t kChannels = 8;
constexpr uint32_t kWindowSteps = 4096;

// Raised-cosine edges of width `shape` centred on 0.25 and 0.75 of the grain, flat
// in between; w(x) + w(x + 0.5) = 1. `table` has kWindowSteps + 1 entries.
void fillWindow(float* table, double shape) noexcept;
}  // namespace pelmar_dsp

struct rt_engine_ring {
  float* samples;
  uint32_t size;
  uint32_t mask;
  uint32_t writePosition;
  double delay;  // frames, [0, L)
  double ratio;  // smoothed factor
};

struct rt_engine {
  rt_engine_ring rings[pelmar_dsp::kChannels];
  float window[pelmar_dsp::kWindowSteps + 1];
  uint32_t grain;
  double sampleRate;
  double smoothing;
  double blockTarget;
  int32_t lastChannel;
  std::atomic<double> factor;
  std::atomic<uint64_t> underruns;
};

// The splice engine's sizes in frames at its sample rate (the 48 kHz values
// scaled), and its state. Positions are input frame indices: the newest
// written sample has index `now`, a tap with delay D reads at now - D.
struct rt_splice_sizes {
  uint32_t crossfade;     // nominal crossfade
  uint32_t minCrossfade;  // clear input a tap needs ahead before a jump starts
  uint32_t jumpMin;       // = crossfade: a jump never replays what the fade-out plays
  uint32_t jumpMax;       // the longest period that splices cleanly
  uint32_t window;        // cross-correlation window, centred on the tap
  uint32_t delayLo;       // = window / 2: the window's far end is already written
  uint32_t delayHi;       // no tap is ever further behind: the latency
  uint32_t margin;        // guard around transients and window ends
  uint32_t urgent;        // the last stretch before a forced jump, in frames of time ...
  uint32_t urgentSpan;    // ... and at most this much delay (large factors drift fast)
  uint32_t markBefore;    // a transient's protected span before its onset ...
  uint32_t markAfter;     // ... and after its last loud sample
};

struct rt_splice_mark {
  int64_t start;  // first protected input frame
  int64_t end;    // last protected input frame
};

struct rt_splice_slot {
  const float* input;
  uint32_t inputStride;
  float* output;
  uint32_t outputStride;
};

struct rt_splice {
  static constexpr uint32_t kMarks = 64;

  uint32_t channels;
  double sampleRate;
  rt_splice_sizes sizes;
  double smoothing;  // per-frame one-pole glide coefficient of the factor
  double fastCoef;   // transient detector: 0.5 ms and 20 ms energy followers
  double slowCoef;

  float* rings[pelmar_dsp::kChannels];
  uint32_t ringSize;
  uint32_t mask;
  float* scratch;  // per channel: the stretch of input a jump search reads
  uint32_t scratchStride;
  rt_splice_slot slots[pelmar_dsp::kChannels];

  int64_t now;       // index of the newest written frame; -1 before the first
  double delay;      // the tap's delay, frames
  double ratio;      // smoothed factor
  double target;     // factor latched for the current process call
  bool fading;
  double newDelay;   // the tap being faded in
  double fadePos;    // 0 .. 1
  double fadeStep;   // per frame
  double rho;        // normalised correlation at the chosen jump, [0, 1]
  double lastJump;   // the previous jump's length: the next is looked for half of it past the start delay

  double fastEnergy;
  double slowEnergy;
  rt_splice_mark marks[kMarks];  // ascending, non-overlapping
  uint32_t markFirst;
  uint32_t markCount;

  std::atomic<double> factor;
  std::atomic<uint64_t> jumps;
  std::atomic<uint64_t> forcedJumps;
};

struct rt_switch {
  std::atomic<int32_t> selected;
  std::atomic<int32_t> current;
  double gain;
  double blockStartGain;
  double step;
  int32_t fadingOut;
  std::atomic<int32_t> active;
  std::atomic<uint64_t> frames;
  std::atomic<uint64_t> lateBlocks;
  std::atomic<uint32_t> peakLoad;
  std::atomic<uint64_t> lateWakeups;
  std::atomic<uint32_t> worstGap;
  std::atomic<uint32_t> inputLevel;
  std::atomic<uint32_t> outputLevel;
  std::atomic<uint64_t> sourceGaps;
  uint32_t silentRun;
  int32_t armed;
};

static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);
