// FFTW r2c plan made once at creation; execution copies into the plan's own
// aligned buffers so that callers may pass any float pointers.
#include "RTFFT/RTFFT.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>
#include <new>

namespace {

// FFTW's planner and plan destruction share global state (wisdom, twiddle
// caches) and are not thread-safe; execution of distinct plans is.
std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}

constexpr uint32_t kMaxSize = 1u << 20;

}  // namespace

struct rt_fft {
  uint32_t n = 0;
  float* in = nullptr;             // n floats, FFTW-aligned
  fftwf_complex* out = nullptr;    // n/2 + 1 bins
  fftwf_plan plan = nullptr;
};

namespace {

void freeParts(rt_fft* f) {
  std::lock_guard<std::mutex> lock(plannerMutex());
  if (f->plan != nullptr) fftwf_destroy_plan(f->plan);
  fftwf_free(f->in);
  fftwf_free(f->out);
}

}  // namespace

extern "C" {

rt_fft* rt_fft_create(uint32_t n) {
  if (n < 2 || n > kMaxSize || (n & (n - 1)) != 0) return nullptr;
  auto* f = new (std::nothrow) rt_fft;
  if (f == nullptr) return nullptr;
  f->n = n;
  {
    std::lock_guard<std::mutex> lock(plannerMutex());
    f->in = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
    f->out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1)));
    if (f->in != nullptr && f->out != nullptr) {
      // ESTIMATE: planning must not overwrite buffers or take seconds at 2^20;
      // the detector runs a few transforms per second, so MEASURE buys nothing.
      f->plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), f->in, f->out, FFTW_ESTIMATE);
    }
  }
  if (f->plan == nullptr) {
    freeParts(f);
    delete f;
    return nullptr;
  }
  return f;
}

void rt_fft_destroy(rt_fft* f) {
  if (f == nullptr) return;
  freeParts(f);
  delete f;
}

void rt_fft_forward(rt_fft* f, const float* input, float* re, float* im) {
  if (f == nullptr || input == nullptr || re == nullptr || im == nullptr) return;
  const uint32_t half = f->n / 2;
  std::memcpy(f->in, input, sizeof(float) * f->n);
  fftwf_execute(f->plan);
  for (uint32_t k = 0; k < half; ++k) {
    re[k] = f->out[k][0];
    im[k] = f->out[k][1];
  }
  im[0] = f->out[half][0];  // Nyquist is real; DC's imaginary part is always zero
}

uint32_t rt_fft_size(const rt_fft* f) { return f == nullptr ? 0 : f->n; }

}  // extern "C"
