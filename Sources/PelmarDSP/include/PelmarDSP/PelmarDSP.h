// PelmarDSP: the real-time core that runs inside the audio callback.
//
// Plain functions over opaque handles. Every function accepts a null handle and
// then does nothing or returns 0. Creation returns null on bad arguments or
// exhausted memory; the caller owns every handle it creates and frees it with the
// matching destroy function. After creation nothing here allocates, locks, logs or
// blocks. Counters are atomic 64-bit additions or compare-and-swap maxima that the
// control side reads with plain loads.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Sample FIFO: one producer (the audio thread) and one consumer (the analysis
 * worker). The producer never waits: when the consumer falls behind, the oldest
 * samples are overwritten and the consumer skips ahead on its next read.
 * ------------------------------------------------------------------------- */
typedef struct rt_fifo rt_fifo;

// Not real-time safe (allocates). The capacity is the smallest power of two that is
// at least max(requested, 1024); a request above 2^31 yields null.
rt_fifo* rt_fifo_create(uint32_t requested_capacity);

// Not real-time safe. Only after producer and consumer have stopped.
void rt_fifo_destroy(rt_fifo* fifo);

// Real-time safe; producer thread only. Reads `count` samples from `source`
// (borrowed for the call) taking every `stride`-th one (0 or 1: consecutive).
// More than the capacity stores only the newest capacity samples.
void rt_fifo_write(rt_fifo* fifo, const float* source, uint32_t stride, uint32_t count);

// Real-time safe; consumer thread only. Copies up to `max_count` of the oldest
// unread samples to `destination` (borrowed for the call) and returns how many.
// Returns 0 when the producer overwrote the samples during the copy; the
// destination content must then be ignored and the next read starts at the
// oldest stored sample.
uint32_t rt_fifo_read(rt_fifo* fifo, float* destination, uint32_t max_count);

// Any thread. The capacity in samples; 0 for null.
uint32_t rt_fifo_capacity(const rt_fifo* fifo);

// Real-time safe. Makes the calling thread's FPU flush denormal results (and
// treat denormal inputs) as zero: FTZ and DAZ in MXCSR on x86-64, FZ (bit 24) of
// FPCR on AArch64. Leaves every other mode bit alone; idempotent.
void rt_fpu_flush_denormals(void);

/* ---------------------------------------------------------------------------
 * Low-latency engine: a delay line per channel (up to 8) read by two taps half a
 * grain apart, crossfaded by a window. Latency: half a grain.
 * ------------------------------------------------------------------------- */
typedef struct rt_engine rt_engine;

// Not real-time safe (allocates). Grain length clamped to [64, 65536] frames; a
// sample rate not above 0 becomes 48000; window shape clamped to [0.05, 0.5]
// (0.5 is the Hann window). Factor 1 at creation.
rt_engine* rt_engine_create_custom(uint32_t grain_frames, double sample_rate, double window_shape);

// Not real-time safe. rt_engine_create_custom(grain_frames, sample_rate, 0.5).
rt_engine* rt_engine_create(uint32_t grain_frames, double sample_rate);

// Not real-time safe. Only after the audio callback is gone.
void rt_engine_destroy(rt_engine* engine);

// Real-time safe, but control side only and never while this engine is being
// processed: clears the delay lines and starts every channel at the current
// factor without a glide.
void rt_engine_reset(rt_engine* engine);

// Real-time safe, any thread. Returns -1 for a null handle or a factor that is not
// finite and above 0 (nothing changes), 1 if it was clamped to [0.25, 4], 0 if
// stored unchanged. Takes effect from the next block on, with a 40 ms glide.
int32_t rt_engine_set_factor(rt_engine* engine, double factor);

// Real-time safe; audio thread only. Processes `frames` samples of one channel
// (0 to 7) from `input` to `output` (both borrowed for the call; a stride of 0 or
// 1 means consecutive). Call once per channel per block, channels in rising order
// from 0; channel 0 (or any index not above the previous call's) starts a block
// and latches the factor for every channel of that block. A channel above 7 or a
// null pointer does nothing.
void rt_engine_process_channel(rt_engine* engine, uint32_t channel, const float* input,
                               uint32_t input_stride, float* output, uint32_t output_stride,
                               uint32_t frames);

// Real-time safe, any thread. Adds one to the under-run count.
void rt_engine_note_underrun(rt_engine* engine);

// Real-time safe, any thread. Blocks or channels that the render path left silent.
uint64_t rt_engine_underruns(const rt_engine* engine);

// Real-time safe, any thread. Half a grain in seconds; 0 for null.
double rt_engine_latency_seconds(const rt_engine* engine);

/* ---------------------------------------------------------------------------
 * Gap filler, in front of every engine: a player that misses its cycle under
 * load leaves the tap one or more blocks of exact silence and then goes on
 * where it stopped. A block of a channel that is 0 throughout, right after one
 * that was not, is filled with the last pitch period repeated (found by
 * normalised correlation between 2.5 and 20 ms; sound that repeats no period,
 * a click or noise, is left as it is), for up to about 21 ms with a
 * fade at the end; when the input comes back it crossfades in over about 3 ms,
 * scaled so the level does not dip where the two meet out of phase.
 * Heard straight, such a hole is one gap; through an engine with a delay it
 * would be heard again later (through the low-latency engine's two taps, twice).
 * ------------------------------------------------------------------------- */
typedef struct rt_gapfill rt_gapfill;

// Not real-time safe (allocates). 1 to 8 channels; blocks of up to max_frames
// are looked at, longer ones pass as they are. A sample rate not above 0 (or not
// finite) becomes 48000. Null on bad arguments or exhausted memory.
rt_gapfill* rt_gapfill_create(uint32_t channels, double sample_rate, uint32_t max_frames);

// Not real-time safe. Null allowed. Only after the audio callback is gone.
void rt_gapfill_destroy(rt_gapfill* gapfill);

// Real-time safe; audio thread only, once per channel per block. Returns the
// block to process in place of `input`: `input` itself (and its stride) while
// nothing is filled, else this channel's own copy (stride 1), valid until its
// next call. `output_stride` (may be null) receives the stride to read with. A
// null handle, a channel at or above the count, a null input or a block longer
// than max_frames: `input` as it is.
const float* rt_gapfill_process(rt_gapfill* gapfill, uint32_t channel, const float* input, uint32_t input_stride,
                                uint32_t frames, uint32_t* output_stride);

// Real-time safe, any thread. Fills begun since creation.
uint64_t rt_gapfill_fills(const rt_gapfill* gapfill);

/* ---------------------------------------------------------------------------
 * Splice engine: one read tap per channel that drifts through a delay line by
 * (1 - factor) per frame. When the delay would leave its range the taps of all
 * channels jump together by one length, chosen by cross-correlation so the
 * waveforms line up, and crossfade over about 5 ms; every jump is at least as
 * long as the crossfade. Jumps wait for a stretch free of transients, so a
 * click or drum hit is played exactly once. Notes from 55 Hz up splice cleanly
 * at factors from 0.7 to 2; the delay swings around 13.75 ms and never exceeds
 * 24.8 ms.
 * ------------------------------------------------------------------------- */
typedef struct rt_splice rt_splice;

// Not real-time safe (allocates). 1 to 8 channels; a sample rate not above 0 (or
// not finite) becomes 48000. Null on bad arguments or exhausted memory. Factor 1
// at creation, taps at the start delay.
rt_splice* rt_splice_create(uint32_t channels, double sample_rate);

// Not real-time safe. Null allowed. Only after the audio callback is gone.
void rt_splice_destroy(rt_splice* splice);

// Real-time safe, but control side only and never while this engine is being
// processed: clears the delay lines and transient marks and starts at the
// current factor without a glide, the taps at the start delay.
void rt_splice_reset(rt_splice* splice);

// Real-time safe, any thread. Returns -1 for a null handle or a factor that is
// not finite and above 0 (nothing changes), 1 if it was clamped to [0.5, 2], 0
// if stored unchanged. Latched at the next process call, then a 40 ms glide.
int32_t rt_splice_set_factor(rt_splice* splice, double factor);

// Real-time safe; audio thread only. The pointers are borrowed for the next
// process call; a stride of 0 becomes 1. A channel at or above the count does
// nothing. A slot without input is silence; a slot without output is skipped.
void rt_splice_set_channel(rt_splice* splice, uint32_t channel, const float* input, uint32_t input_stride,
                           float* output, uint32_t output_stride);

// Real-time safe; audio thread only. `frames` frames in from every channel slot
// and as many out. The output does not depend on how the stream is cut into
// blocks. Non-finite input samples count as 0.
void rt_splice_process(rt_splice* splice, uint32_t frames);

// Real-time safe, any thread. The largest delay any tap can have, in seconds
// (0 for null): the engine's latency.
double rt_splice_latency_seconds(const rt_splice* splice);

// Real-time safe, any thread. The delay the taps start at after a reset, the
// middle of their range, in seconds (0 for null); what a file is aligned by.
double rt_splice_start_delay_seconds(const rt_splice* splice);

// Real-time safe, any thread. Jumps since creation, and those among them that
// could not wait for a stretch free of transients.
uint64_t rt_splice_jumps(const rt_splice* splice);
uint64_t rt_splice_forced_jumps(const rt_splice* splice);

/* ---------------------------------------------------------------------------
 * Engine switcher and block metrics. Engine indices: 0 low latency, 1 high
 * quality, 2 balanced. A change fades the running engine out over 25 ms and the
 * new one in over 25 ms, switching at a block boundary.
 * ------------------------------------------------------------------------- */
typedef struct rt_switch rt_switch;

// Not real-time safe (allocates). A sample rate not above 0 gives a fade of 1200 frames.
rt_switch* rt_switch_create(double sample_rate);

// Not real-time safe. Only after the audio callback is gone.
void rt_switch_destroy(rt_switch* sw);

// Real-time safe, control side. The index is clamped to [0, 2].
void rt_switch_select(rt_switch* sw, int32_t engine_index);

// Real-time safe, any thread. The engine the user chose (0 for null).
int32_t rt_switch_selected(const rt_switch* sw);

// Real-time safe, any thread. The engine that became current with the last
// completed switch (0 for null).
int32_t rt_switch_active(const rt_switch* sw);

// Real-time safe; audio thread only, first in every block. Returns the engine
// index that renders this block (0 for null). `switched` is optional (borrowed
// for the call): set to 1 when the switch took effect in this block, else 0.
int32_t rt_switch_begin_block(rt_switch* sw, uint32_t frames, int32_t* switched);

// Real-time safe; audio thread only, once per output channel after the engine.
// Multiplies `frames` samples (borrowed; stride 0 or 1: consecutive) by this
// block's gain ramp. Does not change the switcher, so every channel gets the same ramp.
void rt_switch_apply_fade(const rt_switch* sw, float* samples, uint32_t stride, uint32_t frames);

// Real-time safe; audio thread only. Peaks of the block's input and output.
void rt_switch_note_levels(rt_switch* sw, float input_peak, float output_peak);

// Real-time safe; audio thread only. Time since the previous callback started.
void rt_switch_note_callback_gap(rt_switch* sw, uint64_t gap_ns, uint32_t frames, double sample_rate);

// Real-time safe; audio thread only. Time this block's processing took.
void rt_switch_note_block_time(rt_switch* sw, uint64_t processing_ns, uint32_t frames, double sample_rate);

// Real-time safe, any thread. Counters since creation; never reset.
uint64_t rt_switch_frames(const rt_switch* sw);
uint64_t rt_switch_late_blocks(const rt_switch* sw);
uint64_t rt_switch_late_wakeups(const rt_switch* sw);
uint64_t rt_switch_source_gaps(const rt_switch* sw);
uint32_t rt_switch_peak_load_permille(const rt_switch* sw);
uint32_t rt_switch_worst_gap_micros(const rt_switch* sw);
uint32_t rt_switch_in_level_permille(const rt_switch* sw);
uint32_t rt_switch_out_level_permille(const rt_switch* sw);

#ifdef __cplusplus
}
#endif
