// Real forward FFT of power-of-two size over FFTW (single precision).
//
// Bin layout of rt_fft_forward for size n: bins k = 0 .. n/2-1 as two arrays of
// n/2 floats, re[k] + i*im[k] = X[k] = sum x[t] * exp(-2*pi*i*k*t/n), unscaled.
// The DC bin's imaginary part is always zero, so im[0] carries the real value of
// the Nyquist bin X[n/2] instead.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rt_fft rt_fft;

// Not real-time safe (allocates, plans). Safe to call from several threads at
// once: planning is serialised process-wide. Returns null when n < 2, n > 2^20,
// n is not a power of two, or memory runs out. The caller owns the handle.
rt_fft* rt_fft_create(uint32_t n);

// Not real-time safe. Null is ignored. Safe against concurrent create/destroy.
void rt_fft_destroy(rt_fft* f);

// Real-time safe (no allocation, no lock). One handle is used by one thread at
// a time. input: n floats; re, im: n/2 floats each, all borrowed for the call.
// Does nothing when any pointer is null. Input and outputs may not overlap.
void rt_fft_forward(rt_fft* f, const float* input, float* re, float* im);

// Size of the transform; 0 for null.
uint32_t rt_fft_size(const rt_fft* f);

#ifdef __cplusplus
}
#endif
