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

// Any thread. Input plus output latency in seconds; 0 for null.
double rt_stretch_latency_seconds(const rt_stretch* s);

// The maximum block a chain gives its stretch engines for a device buffer of
// buffer_frames (0 when the size could not be read): twice the buffer from
// 2049 frames on, else 4096, so that a device block is one chunk. Capped at
// the largest maximum block creation accepts.
uint32_t rt_stretch_max_block_for_buffer(uint32_t buffer_frames);

#ifdef __cplusplus
}
#endif
