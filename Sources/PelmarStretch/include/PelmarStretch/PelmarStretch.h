// Stretch engine adapter: the balanced and high-quality pitch engines.
//
// An opaque handle around a real-time pitch shifter that passes exactly as many
// frames out as it takes in, with a constant latency. Every function accepts a
// null handle and then does nothing or returns 0.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rt_stretch rt_stretch;

// Not real-time safe (allocates, runs the pre-roll). Returns null on bad
// arguments or exhausted memory. The caller owns the handle.
rt_stretch* rt_stretch_create_custom(uint32_t channels, uint32_t max_block, double sample_rate,
                                     double block_ms, double interval_ms);

// Not real-time safe. Null allowed. Only after the audio callback is gone.
void rt_stretch_destroy(rt_stretch* s);

// Control side, only while the instance is not being processed. Starts from
// silence at the requested factor; one outside 0.83 to 1.2 (beyond what the
// output buffer is primed for from a cold start) starts at the nearest end of
// that range and glides on from there.
void rt_stretch_reset(rt_stretch* s);

// Any thread. -1 rejected (nothing changes), 1 stored clamped to [0.25, 4], 0 stored unchanged.
int32_t rt_stretch_set_factor(rt_stretch* s, double factor);

// Real-time safe. The pointers are borrowed for the next process call; a stride of 0 becomes 1.
void rt_stretch_set_channel(rt_stretch* s, uint32_t channel, const float* input, uint32_t input_stride,
                            float* output, uint32_t output_stride);

// Real-time safe: n frames in from each channel slot, n frames out.
void rt_stretch_process(rt_stretch* s, uint32_t frames);

// Any thread. Input plus output latency in seconds, the worker's block (see
// rt_stretch_run_on_worker) included; 0 for null.
double rt_stretch_latency_seconds(const rt_stretch* s);

// Not real-time safe; control side, while the instance is not being processed.
// Moves the library's work onto a worker thread of the instance's own, so that
// rt_stretch_process only copies the block in, wakes the worker (a semaphore
// post: no lock, no wait) and copies out a block it processed earlier. The
// library does a whole analysis frame in some single calls; on the worker that
// burst has worker_frames of time (0: 1024) instead of what is left of the
// caller's block, and the latency grows by worker_frames for good. A block
// longer than worker_frames is processed on the caller's thread instead, at the
// same latency, so a change of the block size loses nothing. Should the worker
// be late, the missing part of that block is silence and counts as a dropout;
// the latency stays. Returns 0, or -1 (null, already on a worker, or no thread
// could be started: then the instance keeps working on the caller's thread).
int32_t rt_stretch_run_on_worker(rt_stretch* s, uint32_t worker_frames);

// Any thread. Blocks since creation whose output was not wholly ready: the
// worker late, or the library lagging more than the primed output holds. 0 for null.
uint64_t rt_stretch_dropouts(const rt_stretch* s);

// The maximum block a chain gives its stretch engines for a device buffer of
// buffer_frames (0 when the size could not be read): twice the buffer from
// 2049 frames on, else 4096, so that a device block is one chunk. Capped at
// the largest maximum block creation accepts.
uint32_t rt_stretch_max_block_for_buffer(uint32_t buffer_frames);

#ifdef __cplusplus
}
#endif
