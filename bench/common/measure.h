// What the engine harnesses measure alike: test tones, windowed spectra, the
// pitch near an expected partial, energy off the expected partials and the
// modulation depth of a held tone. FFTW's planner is not thread-safe (running a
// plan is), so plans are made and destroyed under one lock: the selection
// harness measures on several threads.
#pragma once
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <numbers>
#include <utility>
#include <vector>

namespace bench {

inline constexpr double kPi = std::numbers::pi;

using Signal = std::vector<float>;  // interleaved stereo

struct Partial {
  double hz, amp;
};

inline std::mutex& fftwPlanMutex() {
  static std::mutex m;
  return m;
}

// The partials summed, the same on both channels.
inline Signal tones(const std::vector<Partial>& partials, double seconds, double rate) {
  const size_t n = static_cast<size_t>(seconds * rate);
  Signal v(n * 2);
  for (size_t i = 0; i < n; ++i) {
    double x = 0.0;
    for (auto [hz, amp] : partials) x += amp * std::sin(2.0 * kPi * hz * static_cast<double>(i) / rate);
    v[2 * i] = v[2 * i + 1] = static_cast<float>(x);
  }
  return v;
}

inline std::vector<Partial> harmonic(double f0, int count, double level) {
  std::vector<Partial> p;
  for (int k = 1; k <= count; ++k) p.push_back({f0 * k, level / k});
  return p;
}

// Harmonic tones of six partials on each root, sounding together.
inline std::vector<Partial> chord(std::initializer_list<double> roots, double level) {
  std::vector<Partial> c;
  for (double r : roots) {
    const auto h = harmonic(r, 6, level);
    c.insert(c.end(), h.begin(), h.end());
  }
  return c;
}

inline double cents(double a, double b) { return 1200.0 * std::log2(a / b); }

// Frequency near `nearHz` from the phase advance between two Hann-windowed halves.
inline double frequency(const std::vector<double>& x, double nearHz, double rate) {
  const size_t half = x.size() / 2;
  auto demod = [&](size_t start) {
    std::complex<double> z;
    for (size_t i = 0; i < half; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * (static_cast<double>(i) + 0.5) / static_cast<double>(half));
      z += w * x[start + i] * std::polar(1.0, -2.0 * kPi * nearHz * static_cast<double>(start + i) / rate);
    }
    return z;
  };
  return nearHz + std::arg(demod(half) / demod(0)) / (2.0 * kPi * static_cast<double>(half) / rate);
}

// A 4-term Blackman-Harris window (sidelobes below -92 dB).
inline std::vector<double> window4(size_t n) {
  std::vector<double> w(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(n);
    w[i] = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
  }
  return w;
}

// Power spectrum of x under window w (same length); one plan for many frames.
struct Spectrum {
  explicit Spectrum(size_t size) : n(size), in(size), out(size / 2 + 1) {
    std::lock_guard<std::mutex> lock(fftwPlanMutex());
    plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.data(), reinterpret_cast<fftw_complex*>(out.data()),
                                FFTW_ESTIMATE);
  }
  ~Spectrum() {
    std::lock_guard<std::mutex> lock(fftwPlanMutex());
    fftw_destroy_plan(plan);
  }
  Spectrum(const Spectrum&) = delete;
  Spectrum& operator=(const Spectrum&) = delete;
  std::vector<double> power(const double* x, const std::vector<double>& w) {
    for (size_t i = 0; i < n; ++i) in[i] = x[i] * w[i];
    fftw_execute(plan);
    std::vector<double> p(out.size());
    for (size_t k = 0; k < p.size(); ++k) p[k] = std::norm(out[k]);
    return p;
  }
  size_t n;
  std::vector<double> in;
  std::vector<std::complex<double>> out;
  fftw_plan plan{};
};

inline std::vector<double> powerSpectrum(const std::vector<double>& x) {
  Spectrum s(x.size());
  return s.power(x.data(), window4(x.size()));
}

// Frequency of the strongest component within 50 cents of `expectedHz`: the
// spectrum's peak bin first (the phase-advance estimate only resolves about
// ±0.8 Hz around its guess), then the phase advance around that bin.
inline double frequencyNear(const std::vector<double>& x, const std::vector<double>& pw, double expectedHz,
                            double rate) {
  const double binHz = rate / static_cast<double>(x.size());
  const auto lo = static_cast<size_t>(expectedHz * std::exp2(-50.0 / 1200.0) / binHz);
  const auto hi = static_cast<size_t>(expectedHz * std::exp2(50.0 / 1200.0) / binHz) + 1;
  size_t peak = lo;
  for (size_t k = lo; k <= hi && k < pw.size(); ++k)
    if (pw[k] > pw[peak]) peak = k;
  return frequency(x, static_cast<double>(peak) * binHz, rate);
}

// Whether `hz` lies within 20 cents of one of the expected partials.
inline bool nearPartial(double hz, const std::vector<double>& expected) {
  bool near = false;
  for (double p : expected) near = near || std::fabs(cents(hz, p)) <= 20.0;
  return near;
}

// Energy further than 20 cents from every expected partial, in dB of the total,
// from the power spectrum of n samples.
inline double offPartialDb(const std::vector<double>& pw, const std::vector<double>& expected, double rate, size_t n) {
  double total = 0.0, off = 0.0;
  for (size_t k = 1; k < pw.size(); ++k) {
    const double hz = static_cast<double>(k) * rate / static_cast<double>(n);
    total += pw[k];
    if (!nearPartial(hz, expected)) off += pw[k];
  }
  return 10.0 * std::log10(std::max(off, 1e-30) / total);
}

// Smallest and largest value of the Hilbert envelope over the middle 80 %.
inline std::pair<double, double> envelopeRange(const std::vector<double>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> a(n), spectrum(n);
  for (size_t i = 0; i < n; ++i) a[i] = x[i];
  auto* ap = reinterpret_cast<fftw_complex*>(a.data());
  auto* sp = reinterpret_cast<fftw_complex*>(spectrum.data());
  fftw_plan fwd, inv;
  {
    std::lock_guard<std::mutex> lock(fftwPlanMutex());
    fwd = fftw_plan_dft_1d(static_cast<int>(n), ap, sp, FFTW_FORWARD, FFTW_ESTIMATE);
    inv = fftw_plan_dft_1d(static_cast<int>(n), sp, ap, FFTW_BACKWARD, FFTW_ESTIMATE);
  }
  fftw_execute(fwd);
  for (size_t k = 1; k < n / 2; ++k) spectrum[k] *= 2.0;
  for (size_t k = n / 2 + 1; k < n; ++k) spectrum[k] = 0.0;
  fftw_execute(inv);
  {
    std::lock_guard<std::mutex> lock(fftwPlanMutex());
    fftw_destroy_plan(fwd);
    fftw_destroy_plan(inv);
  }
  // The ends of a circular analytic signal ring; judge the middle 80 %.
  double lo = 1e300, hi = 0.0;
  for (size_t i = n / 10; i < n - n / 10; ++i) {
    const double env = std::abs(a[i]) / static_cast<double>(n);
    lo = std::min(lo, env);
    hi = std::max(hi, env);
  }
  return {lo, hi};
}

// Peak-to-peak depth of the Hilbert envelope, (max - min) / (max + min), in percent.
inline double modulationDepthPercent(const std::vector<double>& x) {
  const auto [lo, hi] = envelopeRange(x);
  return 100.0 * (hi - lo) / (hi + lo);
}

}  // namespace bench
