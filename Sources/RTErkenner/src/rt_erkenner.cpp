// The A4 detector: frames, peaks, folding onto the semitone grid, averages.
#include "RTErkenner/RTErkenner.h"
#include "RTFFT/RTFFT.h"
#include "rt_erkenner_intern.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kEnergyGate = 1e-6;           // mean square of the windowed frame
constexpr double kBandLowHz = 60.0;
constexpr double kBandHighHz = 2000.0;
constexpr float kPeakShare = 0.02f;            // a peak must exceed this share of the band maximum
constexpr double kSlowSeconds = 7.0;
constexpr double kFastSeconds = 2.0;
constexpr double kEvidenceSeconds = 3.0;
constexpr double kAgreementCents = 12.0;
constexpr double kFullConcentration = 0.05;

// The in-band peak threshold is relative to the band's own maximum. When the
// music's energy lies above the band (a high tone, cymbals), that maximum is
// only window leakage and rounding noise, and its "peaks" fold onto random
// angles that still add up to a confident false estimate. A frame therefore
// adds peaks only when the band's maximum is at least this share of the
// largest magnitude of the whole spectrum (-60 dB): far below any musical
// band content, far above the leakage of a tone outside the band.
constexpr float kBandShare = 1e-3f;

}  // namespace

struct rt_erkenner {
  double sampleRate = 0.0;
  uint32_t n = 0;
  uint32_t hop = 0;
  uint32_t bins = 0;
  rt_fft* fft = nullptr;
  float* input = nullptr;
  uint32_t fill = 0;
  float* window = nullptr;
  float* frame = nullptr;
  float* re = nullptr;
  float* im = nullptr;
  float* magnitude = nullptr;
  double cL = 0.0, sL = 0.0, wL = 0.0, nL = 0.0;
  double cS = 0.0, sS = 0.0, wS = 0.0;
  std::mutex lock;
  double a4Hz = 440.0;
  double cents = 0.0;
  double confidence = 0.0;
  int32_t resetRequest = 0;
  // Set once at creation.
  double decaySlow = 1.0;
  double decayFast = 1.0;
  double evidenceFrames = 1.0;
  bool ungatedPeaks = false;
};

namespace {

float* allocFloats(uint32_t count) { return new (std::nothrow) float[count](); }

void freeAll(rt_erkenner* e) {
  rt_fft_destroy(e->fft);
  delete[] e->input;
  delete[] e->window;
  delete[] e->frame;
  delete[] e->re;
  delete[] e->im;
  delete[] e->magnitude;
  delete e;
}

// Wraps an angle in cents onto [-50, 50): +50 itself reads as -50.
double wrapCents(double a) {
  if (a >= 50.0) return a - 100.0;
  if (a < -50.0) return a + 100.0;
  return a;
}

struct FrameSums {
  double c = 0.0, s = 0.0, w = 0.0;
};

// Peaks of bins lo..hi folded onto the semitone grid; magnitudes already set.
FrameSums foldPeaks(const rt_erkenner* e) {
  FrameSums sums;
  const float* mag = e->magnitude;
  const double binHz = e->sampleRate / e->n;
  const uint32_t lo = std::max<uint32_t>(2, static_cast<uint32_t>(kBandLowHz / binHz));
  const uint32_t hi = std::min<uint32_t>(e->bins - 3, static_cast<uint32_t>(kBandHighHz / binHz));
  if (hi <= lo) return sums;

  float bandMax = 0.0f;
  for (uint32_t k = lo; k <= hi; ++k) bandMax = std::max(bandMax, mag[k]);
  if (!(bandMax > 0.0f)) return sums;
  if (!e->ungatedPeaks) {
    float spectrumMax = 0.0f;
    for (uint32_t k = 1; k < e->bins; ++k) spectrumMax = std::max(spectrumMax, mag[k]);
    if (bandMax < kBandShare * spectrumMax) return sums;
  }

  const float threshold = kPeakShare * bandMax;
  uint32_t k = lo;
  while (k <= hi) {
    const float m = mag[k];
    if (!(m > threshold && m > mag[k - 1] && m >= mag[k + 1])) {
      ++k;
      continue;
    }
    // Parabola through the log magnitudes: nearly exact for a Hann main lobe.
    const double alpha = std::log(static_cast<double>(std::max(mag[k - 1], 1e-20f)));
    const double beta = std::log(static_cast<double>(m));
    const double gamma = std::log(static_cast<double>(std::max(mag[k + 1], 1e-20f)));
    const double d = alpha - 2.0 * beta + gamma;
    double delta = 0.0;
    if (std::fabs(d) > 1e-12) delta = std::clamp(0.5 * (alpha - gamma) / d, -0.5, 0.5);
    const double f = binHz * (k + delta);
    if (f >= kBandLowHz && f <= kBandHighHz) {
      const double p = 1200.0 * std::log2(f / 440.0);
      const double dev = p - 100.0 * std::round(p / 100.0);
      const double theta = 2.0 * kPi * dev / 100.0;
      const double weight = std::sqrt(static_cast<double>(m));
      sums.c += weight * std::cos(theta);
      sums.s += weight * std::sin(theta);
      sums.w += weight;
    }
    k += 2;
  }
  return sums;
}

// Under the lock.
void updateEstimate(rt_erkenner* e) {
  if (e->wL <= 0.0) {
    e->a4Hz = 440.0;
    e->cents = 0.0;
    e->confidence = 0.0;
    return;
  }
  const double evidence = std::min(1.0, e->nL / e->evidenceFrames);
  const double a = wrapCents(std::atan2(e->sL, e->cL) / (2.0 * kPi) * 100.0);
  double agreement = 0.0;
  if (e->wS > 0.0) {
    const double aS = wrapCents(std::atan2(e->sS, e->cS) / (2.0 * kPi) * 100.0);
    double m = std::fabs(a - aS);
    if (m > 50.0) m = 100.0 - m;
    agreement = std::max(0.0, 1.0 - m / kAgreementCents);
  }
  const double concentration =
      std::min(1.0, (std::sqrt(e->cL * e->cL + e->sL * e->sL) / e->wL) / kFullConcentration);
  e->cents = a;
  e->a4Hz = 440.0 * std::pow(2.0, a / 1200.0);
  e->confidence = concentration * (evidence * agreement);
}

// Returns false when a reset arrived while the frame was being analysed: the
// frame came from samples older than the reset and must not count.
bool processFrame(rt_erkenner* e) {
  double energy = 0.0;
  for (uint32_t i = 0; i < e->n; ++i) {
    const float v = e->input[i] * e->window[i];
    e->frame[i] = v;
    energy += static_cast<double>(v) * static_cast<double>(v);
  }
  energy /= e->n;

  FrameSums sums;
  // A non-finite frame is gated like silence: one NaN in the sums would stick
  // there forever, as decay never removes it.
  if (energy > kEnergyGate && std::isfinite(energy)) {
    rt_fft_forward(e->fft, e->frame, e->re, e->im);
    e->re[0] = 0.0f;  // drops DC and the packed Nyquist value
    e->im[0] = 0.0f;
    for (uint32_t k = 0; k < e->bins; ++k) e->magnitude[k] = std::sqrt(e->re[k] * e->re[k] + e->im[k] * e->im[k]);
    sums = foldPeaks(e);
  }

  std::lock_guard<std::mutex> guard(e->lock);
  if (e->resetRequest != 0) return false;
  e->cL *= e->decaySlow;
  e->sL *= e->decaySlow;
  e->wL *= e->decaySlow;
  e->nL *= e->decaySlow;
  e->cS *= e->decayFast;
  e->sS *= e->decayFast;
  e->wS *= e->decayFast;
  if (sums.w > 0.0) {
    e->cL += sums.c;
    e->sL += sums.s;
    e->wL += sums.w;
    e->nL += 1.0;
    e->cS += sums.c;
    e->sS += sums.s;
    e->wS += sums.w;
  }
  updateEstimate(e);
  return true;
}

}  // namespace

extern "C" {

rt_erkenner* rt_erkenner_create(uint32_t fftSize, double sampleRate) {
  if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) return nullptr;
  if (fftSize < 1024 || (fftSize & (fftSize - 1)) != 0) return nullptr;
  auto* e = new (std::nothrow) rt_erkenner;
  if (e == nullptr) return nullptr;
  e->sampleRate = sampleRate;
  e->n = fftSize;
  e->hop = fftSize / 2;
  e->bins = fftSize / 2;
  e->fft = rt_fft_create(fftSize);
  e->input = allocFloats(e->n);
  e->window = allocFloats(e->n);
  e->frame = allocFloats(e->n);
  e->re = allocFloats(e->bins);
  e->im = allocFloats(e->bins);
  e->magnitude = allocFloats(e->bins);
  if (e->fft == nullptr || e->input == nullptr || e->window == nullptr || e->frame == nullptr ||
      e->re == nullptr || e->im == nullptr || e->magnitude == nullptr) {
    freeAll(e);
    return nullptr;
  }
  for (uint32_t i = 0; i < e->n; ++i)
    e->window[i] = static_cast<float>((1.0 - std::cos(2.0 * kPi * i / (e->n - 1))) / 2.0);
  e->decaySlow = std::exp(-static_cast<double>(e->hop) / (kSlowSeconds * sampleRate));
  e->decayFast = std::exp(-static_cast<double>(e->hop) / (kFastSeconds * sampleRate));
  e->evidenceFrames = kEvidenceSeconds * sampleRate / e->hop;
  return e;
}

void rt_erkenner_destroy(rt_erkenner* e) {
  if (e != nullptr) freeAll(e);
}

void rt_erkenner_reset(rt_erkenner* e) {
  if (e == nullptr) return;
  std::lock_guard<std::mutex> guard(e->lock);
  e->cL = e->sL = e->wL = e->nL = 0.0;
  e->cS = e->sS = e->wS = 0.0;
  e->resetRequest = 1;
  e->a4Hz = 440.0;
  e->cents = 0.0;
  e->confidence = 0.0;
}

void rt_erkenner_estimate(rt_erkenner* e, double* a4Hz, double* centsOffset, double* confidence) {
  if (e == nullptr) return;
  std::lock_guard<std::mutex> guard(e->lock);
  if (a4Hz != nullptr) *a4Hz = e->a4Hz;
  if (centsOffset != nullptr) *centsOffset = e->cents;
  if (confidence != nullptr) *confidence = e->confidence;
}

void rt_erkenner_append(rt_erkenner* e, const float* samples, uint64_t count) {
  if (e == nullptr || samples == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(e->lock);
    if (e->resetRequest != 0) {
      e->resetRequest = 0;
      e->fill = 0;
    }
  }
  while (count > 0) {
    const uint64_t piece = std::min<uint64_t>(count, e->n - e->fill);
    std::memcpy(e->input + e->fill, samples, piece * sizeof(float));
    e->fill += static_cast<uint32_t>(piece);
    samples += piece;
    count -= piece;
    if (e->fill < e->n) break;
    // A reset during this call: the rest of these samples predates it.
    if (!processFrame(e)) return;
    std::memmove(e->input, e->input + e->hop, (e->n - e->hop) * sizeof(float));
    e->fill = e->n - e->hop;
  }
}

void rt_erkenner_intern_set_ungated_peaks(rt_erkenner* e, int on) {
  if (e != nullptr) e->ungatedPeaks = on != 0;
}

double rt_erkenner_intern_wrap_cents(double cents) { return wrapCents(cents); }

}  // extern "C"
