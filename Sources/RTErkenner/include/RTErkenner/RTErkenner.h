// A4 detector and correction regulator.
//
// rt_erkenner estimates the concert pitch of a mono stream: spectral peaks of
// half-overlapping Hann frames are folded onto the 100-cent grid around
// A4 = 440 Hz and averaged as angles, in a slow (7 s) and a fast (2 s) sum.
// Results: the A4 in Hz, the offset from 440 Hz in cents in [-50, 50), and a
// confidence in [0, 1]; 440 / 0 / 0 until the first frame with peaks.
//
// RTRegler turns those estimates into one correction in cents that locks on at
// confidence 0.35, lets go below 0.2 and slides at 2 cents per second.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rt_erkenner rt_erkenner;

// Not real-time safe (allocates, plans the FFT). Returns null when
// sampleRate <= 0 (or not finite), fftSize < 1024, fftSize is not a power of
// two, or memory runs out. The caller owns the handle.
rt_erkenner* rt_erkenner_create(uint32_t fftSize, double sampleRate);

// Not real-time safe. Null is ignored. Not while another call is running.
void rt_erkenner_destroy(rt_erkenner* e);

// Any thread; takes the detector's mutex briefly, allocates nothing. Zeroes
// the averages and the results (440 Hz, 0 cents, confidence 0); the next
// append drops the partial frame collected so far. Null is ignored.
void rt_erkenner_reset(rt_erkenner* e);

// Any thread; takes the detector's mutex briefly, allocates nothing. Copies
// the results into each pointer that is not null. Null handle: nothing written.
void rt_erkenner_estimate(rt_erkenner* e, double* a4Hz, double* centsOffset, double* confidence);

// One thread at a time (the analysis worker). Allocates nothing; takes the
// mutex only around the sums. Feeds count samples (borrowed) and processes
// every frame that completes; results change only at frame boundaries. Null
// handle or null samples: nothing happens.
void rt_erkenner_append(rt_erkenner* e, const float* samples, uint64_t count);

// The confidence at which the regulator locks on to the music, and below which
// it lets go again; also what the rest of the program calls confident.
#define RT_REGLER_LOCK_ON 0.35
#define RT_REGLER_RELEASE 0.2

// The correction regulator: a plain record owned by the caller.
typedef struct RTRegler {
  double angewandteCents;  // correction applied now, cents (positive: music sharp of 440 Hz)
  double zielCents;        // correction being approached, cents
  int32_t aufRueckfall;    // 1 while in fallback (not locked to the music), 0 while locked
} RTRegler;

// All regulator functions are real-time safe and keep no clock: elapsed time
// is an argument. None of them allocates or locks.

// Applied 0, target 0, fallback on. Returns r; null is ignored (returns null).
RTRegler* rt_regler_init(RTRegler* r);

// Sets applied and target to cents clamped to [-50, 50] (not finite: 0); the
// fallback flag stays. Null is ignored.
void rt_regler_seed(RTRegler* r, double cents);

// One estimate (offset in cents, confidence) after elapsedSeconds: updates the
// lock state and the target, moves the applied value by at most 2 cents per
// second towards it and returns the applied value. Null returns 0.
double rt_regler_update(RTRegler* r, double measuredCents, double confidence, double elapsedSeconds);

// staticFactor / 2^(applied/1200). Null returns staticFactor.
double rt_regler_faktor(const RTRegler* r, double staticFactor);

// 440 * 2^(applied/1200): the music's A4 the correction assumes. Null returns 440.
double rt_regler_a4(const RTRegler* r);

#ifdef __cplusplus
}
#endif
