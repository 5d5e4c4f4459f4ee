// The render block path: the body of the IO procedure that retunes one block of
// captured system audio. Runs on the platform's real-time IO thread; allocates,
// locks, logs and blocks nothing.
#pragma once
#include <cstdint>

#include "KorvaniTuner/Audio/BufferList.h"
#include "PelmarDSP/PelmarDSP.h"
#include "PelmarStretch/PelmarStretch.h"

namespace korvani::audio {

// Host clock in ticks; here CLOCK_MONOTONIC in nanoseconds (timebase 1/1).
using HostClock = std::uint64_t (*)() noexcept;
[[nodiscard]] std::uint64_t hostClockTicks() noexcept;

struct Timebase {
  std::uint32_t numerator;
  std::uint32_t denominator;
};
// Ticks to nanoseconds: ns = ticks × numerator ÷ denominator. Never 0 in the denominator.
[[nodiscard]] Timebase hostTimebase() noexcept;

inline constexpr std::uint32_t kMaxRenderChannels = 8;

// Captured when the chain is built; the objects it points at are owned by the tap
// engine and stay valid until the IO procedure has been stopped and destroyed.
// The callback writes only `lastCallbackStart`.
struct RenderContext {
  rt_fifo* analysisFifo = nullptr;   // input channel 0, before retuning
  rt_switch* switcher = nullptr;
  std::uint32_t channelCount = 0;    // channels processed, 1 to 8
  rt_engine* lowLatency = nullptr;   // engine 0; also carries the under-run count
  rt_stretch* balanced = nullptr;    // engine 2
  rt_stretch* highQuality = nullptr; // engine 1
  rt_splice* splice = nullptr;       // when set, renders in engine 0's place (command-line live mode)
  rt_gapfill* gapfill = nullptr;     // when set, fills what a late player left silent, before any engine
  std::uint32_t timebaseNumerator = 1;
  std::uint32_t timebaseDenominator = 1;
  double sampleRate = 0.0;
  std::uint64_t lastCallbackStart = 0;  // host ticks; 0 until the first completed block
  HostClock hostClock = hostClockTicks; // tests substitute virtual time
};

// Renders one block from `input` into `output` (both borrowed for the call; null
// counts as a list without buffers). Real-time safe. Null context: nothing.
void renderBlock(RenderContext* context, const AudioBufferList* input, AudioBufferList* output) noexcept;

}  // namespace korvani::audio
