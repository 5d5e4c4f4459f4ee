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
