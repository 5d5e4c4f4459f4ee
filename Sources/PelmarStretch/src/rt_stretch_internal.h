// Internal view of an rt_stretch handle for the module's own tests and the
// engine harness: the glide state and the figures measured at creation. Not
// part of the public C API.
#pragma once
#include <cstdint>

#include "PelmarStretch/PelmarStretch.h"

namespace pelmar_stretch {

struct Inspect {
  uint32_t blockSamples = 0;     // block length in samples (validated, selects the window)
  uint32_t intervalSamples = 0;  // interval in samples (validated only)
  bool balanced = false;         // block length of 120 ms or less: the balanced configuration
  double requested = 0.0;
  double smoothed = 0.0;
  double applied = 0.0;          // the pitch scale last handed to the library
  int libraryOptions = 0;        // the library's option bits this instance runs with
  uint32_t libraryNeedFrames = 0;  // a fresh library's worst lag over the primed factors and block sizes
  uint32_t primeFrames = 0;      // zeros in the output FIFO after a reset
  uint32_t latencyFrames = 0;    // measured click delay through the adapter
  uint64_t underrunFrames = 0;   // frames padded with silence because the FIFO ran dry
  uint64_t applyCount = 0;       // pitch-scale changes handed to the library
  bool onWorker = false;         // the library runs on the instance's worker
  bool workerRealtime = false;   // the worker got its real-time priority
  uint32_t extraFrames = 0;      // latency the worker adds: its slack
  uint64_t callerBlocks = 0;     // blocks larger than the slack, run on the caller's thread
  uint64_t lateFrames = 0;       // frames of silence because the worker's output was not ready
};

// Like rt_stretch_create_custom, but with the library's option bits given
// instead of chosen from the block length (real-time processing on the
// caller's thread is always added): for harnesses comparing configurations.
rt_stretch* createWithOptions(uint32_t channels, uint32_t maxBlock, double sampleRate, double blockMs,
                              double intervalMs, int libraryOptions);

// Like rt_stretch_run_on_worker, but without a thread: the caller runs the
// worker's step itself with workerStep, so tests decide when it is late.
int32_t runOnManualWorker(rt_stretch* s, uint32_t workerFrames);
void workerStep(rt_stretch* s);
// Any thread, also while the worker runs (unlike inspect): frames the worker
// has put out, the zeros of its slack included.
uint64_t workerOutput(const rt_stretch* s) noexcept;

// Any thread; the glide fields are only consistent while the handle is not processed.
Inspect inspect(const rt_stretch* s) noexcept;

}  // namespace pelmar_stretch
