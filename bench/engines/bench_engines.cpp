// Quality and cost harness for the pitch engines: the same material at 48 kHz
// stereo in 512-frame blocks through every engine, one table row per engine.
//
// Columns: reported and measured (click) latency; share of one core and the
// worst block time while processing; pitch error of single sines and of a
// harmonic tone at 432/440; energy more than 20 cents from every expected
// partial for a harmonic tone and a two-tone chord; the amplitude modulation
// depth of a steady sine at -31.8 cents; under-run frames and heap
// allocations during steady processing. CPU figures vary between runs on a
// shared machine: compare the rows of one run. BENCH_ENGINES_DUMP=1 lists on
// standard error every off-partial bin above -60 dB of the total.
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "PelmarCore/EngineKind.h"
#include "PelmarStretch/PelmarStretch.h"
#if __has_include("PelmarDSP/PelmarDSP.h")
#include "PelmarDSP/PelmarDSP.h"
#define BENCH_HAS_LOW_LATENCY 1
#endif
#include "rt_stretch_internal.h"

namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 512;
constexpr double kFactor = 432.0 / 440.0;
constexpr double kPi = std::numbers::pi;

// One engine under test: stereo interleaved in and out, n frames per call.
struct Engine {
  std::string name;
  double goalCoreShare;   // target share of one core; negative: none
  double goalPitchCents;  // largest pitch error; negative: none
  std::function<void(double)> setFactorAndReset;
  std::function<void(const float*, float*, uint32_t)> process;
  std::function<double()> latencySeconds;
  std::function<uint64_t()> underrunFrames;
  std::function<void()> destroy;
};

Engine stretchEngine(pelmar::EngineKind kind, double goal) {
  const std::string name(pelmar::engineName(kind));
  const double blockMs = pelmar::EngineSettings::blockMs(kind);
  rt_stretch* s = rt_stretch_create_custom(2, 4096, kRate, blockMs, pelmar::EngineSettings::intervalMs);
  if (s == nullptr) {
    std::fprintf(stderr, "bench_engines: cannot create the %s engine\n", name.c_str());
    std::exit(1);
  }
  Engine e;
  e.name = name;
  e.goalCoreShare = goal;
  e.goalPitchCents = 0.5;
  e.setFactorAndReset = [s](double f) {
    rt_stretch_set_factor(s, f);
    rt_stretch_reset(s);
  };
  e.process = [s](const float* in, float* out, uint32_t n) {
    rt_stretch_set_channel(s, 0, in, 2, out, 2);
    rt_stretch_set_channel(s, 1, in + 1, 2, out + 1, 2);
    rt_stretch_process(s, n);
  };
  e.latencySeconds = [s] { return rt_stretch_latency_seconds(s); };
  e.underrunFrames = [s] { return pelmar_stretch::inspect(s).underrunFrames; };
  e.destroy = [s] { rt_stretch_destroy(s); };
  return e;
}

#ifdef BENCH_HAS_LOW_LATENCY
// The delay-line engine as the chain builds it: 2048-frame delay, one call per channel.
Engine lowLatencyEngine() {
  rt_engine* d = rt_engine_create(pelmar::EngineSettings::grainFrames, kRate);
  if (d == nullptr) {
    std::fprintf(stderr, "bench_engines: cannot create the low-latency engine\n");
    std::exit(1);
  }
  Engine e;
  e.name = std::string(pelmar::engineName(pelmar::EngineKind::lowLatency));
  e.goalCoreShare = -1.0;
  e.goalPitchCents = -1.0;  // a crossfaded delay line is not held to the stretch engines' pitch goal
  e.setFactorAndReset = [d](double f) {
    rt_engine_set_factor(d, f);
    rt_engine_reset(d);
  };
  e.process = [d](const float* in, float* out, uint32_t n) {
    rt_engine_process_channel(d, 0, in, 2, out, 2, n);
    rt_engine_process_channel(d, 1, in + 1, 2, out + 1, 2, n);
  };
  e.latencySeconds = [d] { return rt_engine_latency_seconds(d); };
  e.underrunFrames = [d] { return rt_engine_underruns(d); };
  e.destroy = [d] { rt_engine_destroy(d); };
  return e;
}
#endif

using Signal = std::vector<float>;  // interleaved stereo

Signal tones(const std::vector<std::pair<double, double>>& partials, double seconds) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  Signal v(n * 2);
  for (size_t i = 0; i < n; ++i) {
    double x = 0.0;
    for (auto [hz, amp] : partials) x += amp * std::sin(2.0 * kPi * hz * static_cast<double>(i) / kRate);
    v[2 * i] = v[2 * i + 1] = static_cast<float>(x);
  }
  return v;
}

std::vector<std::pair<double, double>> harmonic(double f0, int count, double level) {
  std::vector<std::pair<double, double>> p;
  for (int k = 1; k <= count; ++k) p.push_back({f0 * k, level / k});
  return p;
}

// A major third of two sines, and C4 with G4 as harmonic tones (their 3rd and
// 2nd partials lie 2 cents apart, which a long analysis window cannot separate).
std::vector<std::pair<double, double>> twoSineChord() { return {{440.0, 0.35}, {554.37, 0.35}}; }
std::vector<std::pair<double, double>> twoHarmonicChord() {
  auto c = harmonic(261.63, 6, 0.25);
  const auto g = harmonic(392.0, 6, 0.25);
  c.insert(c.end(), g.begin(), g.end());
  return c;
}

struct Timing {
  double seconds = 0.0;
  double worstBlock = 0.0;
};

Signal run(Engine& e, const Signal& in, Timing* timing = nullptr) {
  Signal out(in.size(), 0.0f);
  const size_t frames = in.size() / 2;
  for (size_t o = 0; o < frames; o += kBlock) {
    const uint32_t m = static_cast<uint32_t>(std::min<size_t>(kBlock, frames - o));
    const auto t0 = std::chrono::steady_clock::now();
    e.process(&in[o * 2], &out[o * 2], m);
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (timing != nullptr) {
      timing->seconds += dt;
      timing->worstBlock = std::max(timing->worstBlock, dt);
    }
  }
  return out;
}

std::vector<double> channel0(const Signal& x, size_t first, size_t n) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = x[2 * (first + i)];
  return v;
}

// Frequency near `nearHz` from the phase advance between two Hann-windowed halves.
double frequency(const std::vector<double>& x, double nearHz) {
  const size_t half = x.size() / 2;
  auto demod = [&](size_t start) {
    std::complex<double> z;
    for (size_t i = 0; i < half; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * (static_cast<double>(i) + 0.5) / static_cast<double>(half));
      z += w * x[start + i] * std::polar(1.0, -2.0 * kPi * nearHz * static_cast<double>(start + i) / kRate);
    }
    return z;
  };
  return nearHz + std::arg(demod(half) / demod(0)) / (2.0 * kPi * static_cast<double>(half) / kRate);
}

double cents(double a, double b) { return 1200.0 * std::log2(a / b); }

// Power spectrum with a 4-term Blackman-Harris window (sidelobes below -92 dB).
std::vector<double> powerSpectrum(const std::vector<double>& x) {
  const size_t n = x.size();
  std::vector<double> in(n);
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (size_t i = 0; i < n; ++i) {
    const double t = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(n);
    in[i] = x[i] * (0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t));
  }
  fftw_plan p = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.data(), reinterpret_cast<fftw_complex*>(out.data()),
                                     FFTW_ESTIMATE);
  fftw_execute(p);
  fftw_destroy_plan(p);
  std::vector<double> pw(out.size());
  for (size_t k = 0; k < out.size(); ++k) pw[k] = std::norm(out[k]);
  return pw;
}

// Frequency of the strongest component within 50 cents of `expectedHz`: the
// spectrum's peak bin first (the phase-advance estimate only resolves about
// ±0.8 Hz around its guess), then the phase advance around that bin.
double frequencyNear(const std::vector<double>& x, double expectedHz) {
  const auto pw = powerSpectrum(x);
  const double binHz = kRate / static_cast<double>(x.size());
  const auto lo = static_cast<size_t>(expectedHz * std::exp2(-50.0 / 1200.0) / binHz);
  const auto hi = static_cast<size_t>(expectedHz * std::exp2(50.0 / 1200.0) / binHz) + 1;
  size_t peak = lo;
  for (size_t k = lo; k <= hi && k < pw.size(); ++k)
    if (pw[k] > pw[peak]) peak = k;
  return frequency(x, static_cast<double>(peak) * binHz);
}

// Energy further than 20 cents from every expected partial, in dB of the total.
double offPartialDb(const std::vector<double>& x, const std::vector<double>& expected) {
  const auto pw = powerSpectrum(x);
  double total = 0.0, off = 0.0;
  for (size_t k = 1; k < pw.size(); ++k) {
    const double hz = static_cast<double>(k) * kRate / static_cast<double>(x.size());
    bool near = false;
    for (double p : expected) near = near || std::fabs(cents(hz, p)) <= 20.0;
    total += pw[k];
    if (!near) off += pw[k];
  }
  if (std::getenv("BENCH_ENGINES_DUMP") != nullptr) {
    for (size_t k = 1; k < pw.size(); ++k) {
      const double hz = static_cast<double>(k) * kRate / static_cast<double>(x.size());
      bool near = false;
      for (double p : expected) near = near || std::fabs(cents(hz, p)) <= 20.0;
      if (!near && pw[k] > total * 1e-6) std::fprintf(stderr, "    off %.2f Hz %.1f dB\n", hz, 10.0 * std::log10(pw[k] / total));
    }
  }
  return 10.0 * std::log10(std::max(off, 1e-30) / total);
}

// Peak-to-peak depth of the Hilbert envelope, (max - min) / (max + min), in percent.
double modulationDepthPercent(const std::vector<double>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> a(n), spectrum(n);
  for (size_t i = 0; i < n; ++i) a[i] = x[i];
  auto* ap = reinterpret_cast<fftw_complex*>(a.data());
  auto* sp = reinterpret_cast<fftw_complex*>(spectrum.data());
  fftw_plan fwd = fftw_plan_dft_1d(static_cast<int>(n), ap, sp, FFTW_FORWARD, FFTW_ESTIMATE);
  fftw_plan inv = fftw_plan_dft_1d(static_cast<int>(n), sp, ap, FFTW_BACKWARD, FFTW_ESTIMATE);
  fftw_execute(fwd);
  for (size_t k = 1; k < n / 2; ++k) spectrum[k] *= 2.0;
  for (size_t k = n / 2 + 1; k < n; ++k) spectrum[k] = 0.0;
  fftw_execute(inv);
  fftw_destroy_plan(fwd);
  fftw_destroy_plan(inv);
  // The ends of a circular analytic signal ring; judge the middle 80 %.
  double lo = 1e300, hi = 0.0;
  for (size_t i = n / 10; i < n - n / 10; ++i) {
    const double env = std::abs(a[i]) / static_cast<double>(n);
    lo = std::min(lo, env);
    hi = std::max(hi, env);
  }
  return 100.0 * (hi - lo) / (hi + lo);
}

size_t clickDelayFrames(Engine& e) {
  e.setFactorAndReset(kFactor);
  const size_t lead = static_cast<size_t>(0.3 * kRate);
  Signal in(2 * (lead + static_cast<size_t>(0.5 * kRate)), 0.0f);
  in[2 * lead] = in[2 * lead + 1] = 1.0f;
  const Signal out = run(e, in);
  size_t peak = lead;
  for (size_t i = lead; i < out.size() / 2; ++i)
    if (std::fabs(out[2 * i]) > std::fabs(out[2 * peak])) peak = i;
  return peak - lead;
}

struct Row {
  double latencyReportedMs = 0, latencyMeasuredMs = 0;
  double coreShare = 0, worstBlockMs = 0;
  double sineCents[4] = {};
  double harmonicCents = 0;
  double offHarmonicDb = 0, offChordDb = 0, offHarmonicChordDb = 0;
  double amDepthPercent = 0;
  uint64_t underruns = 0, allocations = 0;
};

constexpr double kSines[4] = {110.0, 440.0, 1000.0, 3000.0};

Row measure(Engine& e) {
  Row r;
  r.latencyReportedMs = 1000.0 * e.latencySeconds();
  r.latencyMeasuredMs = 1000.0 * static_cast<double>(clickDelayFrames(e)) / kRate;
  // Analysis starts after the latency and the glide have settled.
  const size_t skip = static_cast<size_t>((e.latencySeconds() + 0.5) * kRate);
  const size_t span = 1u << 17;  // 2.7 s at 48 kHz
  const double seconds = static_cast<double>(skip + span) / kRate + 0.1;

  std::fprintf(stderr, "  %s: pitch of sines\n", e.name.c_str());
  for (int i = 0; i < 4; ++i) {
    e.setFactorAndReset(kFactor);
    const Signal out = run(e, tones({{kSines[i], 0.5}}, seconds));
    const double want = kSines[i] * kFactor;
    r.sineCents[i] = cents(frequencyNear(channel0(out, skip, span), want), want);
  }

  std::fprintf(stderr, "  %s: harmonic tone (timed, allocation-counted)\n", e.name.c_str());
  const auto partials = harmonic(220.0, 8, 0.4);
  e.setFactorAndReset(kFactor);
  const Signal tone = tones(partials, seconds);
  // Warm run for timing and allocation counting: everything after the first second.
  Signal out(tone.size());
  {
    const uint64_t under0 = e.underrunFrames();
    Timing t;
    const size_t frames = tone.size() / 2;
    const size_t steadyFrom = static_cast<size_t>(kRate);
    size_t o = 0;
    for (; o < steadyFrom; o += kBlock) e.process(&tone[o * 2], &out[o * 2], kBlock);
    korvani::test::AllocScope allocs;
    for (; o + kBlock <= frames; o += kBlock) {
      const auto t0 = std::chrono::steady_clock::now();
      e.process(&tone[o * 2], &out[o * 2], kBlock);
      const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      t.seconds += dt;
      t.worstBlock = std::max(t.worstBlock, dt);
    }
    r.allocations = allocs.allocations();
    r.underruns = e.underrunFrames() - under0;
    r.coreShare = t.seconds / (static_cast<double>(o - steadyFrom) / kRate);
    r.worstBlockMs = 1000.0 * t.worstBlock;
  }
  std::vector<double> expected;
  for (auto [hz, amp] : partials) expected.push_back(hz * kFactor);
  {
    double worst = 0.0;
    for (double hz : expected) {
      const double c = cents(frequencyNear(channel0(out, skip, span), hz), hz);
      if (std::fabs(c) > std::fabs(worst)) worst = c;
    }
    r.harmonicCents = worst;
  }
  r.offHarmonicDb = offPartialDb(channel0(out, skip, span), expected);

  std::fprintf(stderr, "  %s: chords and modulation\n", e.name.c_str());
  auto offFor = [&](const std::vector<std::pair<double, double>>& material) {
    e.setFactorAndReset(kFactor);
    const Signal o = run(e, tones(material, seconds));
    std::vector<double> want;
    for (auto [hz, amp] : material) want.push_back(hz * kFactor);
    return offPartialDb(channel0(o, skip, span), want);
  };
  r.offChordDb = offFor(twoSineChord());
  r.offHarmonicChordDb = offFor(twoHarmonicChord());

  e.setFactorAndReset(std::exp2(-31.8 / 1200.0));
  const Signal amOut = run(e, tones({{440.0, 0.5}}, seconds));
  r.amDepthPercent = modulationDepthPercent(channel0(amOut, skip, span));
  return r;
}

// Self-check of the analysis on the unprocessed material, so a broken metric
// does not pass for a good engine.
void referenceRow() {
  const size_t span = 1u << 17;
  auto off = [&](const std::vector<std::pair<double, double>>& material) {
    std::vector<double> want;
    for (auto [hz, amp] : material) want.push_back(hz);
    return offPartialDb(channel0(tones(material, 3.0), 0, span), want);
  };
  const Signal sine = tones({{440.0, 0.5}}, 3.0);
  std::printf("reference (input, unshifted): 440 Hz %+.4f cent; off-partial harmonic %.1f dB, two sines %.1f dB, "
              "two harmonic tones %.1f dB; AM depth %.3f %%\n",
              cents(frequencyNear(channel0(sine, 0, span), 440.0), 440.0), off(harmonic(220.0, 8, 0.4)),
              off(twoSineChord()), off(twoHarmonicChord()), modulationDepthPercent(channel0(sine, 0, span)));
}

}  // namespace

int main() {
  std::fprintf(stderr, "bench_engines: creating engines (pre-roll and latency measurement)\n");
  std::vector<Engine> engines;
#ifdef BENCH_HAS_LOW_LATENCY
  engines.push_back(lowLatencyEngine());
#endif
  engines.push_back(stretchEngine(pelmar::EngineKind::balanced, 0.08));
  engines.push_back(stretchEngine(pelmar::EngineKind::highQuality, 0.20));

  std::vector<Row> rows;
  for (Engine& e : engines) {
    std::fprintf(stderr, "bench_engines: measuring %s\n", e.name.c_str());
    rows.push_back(measure(e));
  }

  std::printf("48 kHz stereo, %u-frame blocks, factor 432/440 unless noted\n", kBlock);
  referenceRow();
  std::printf("\n%-12s %8s %8s %7s %8s %8s %8s %8s %8s %8s %8s %8s %8s %7s %6s %6s %s\n", "engine", "lat.rep",
              "lat.meas", "core%", "worst", "110Hz", "440Hz", "1kHz", "3kHz", "harm.", "off.harm", "off.2sin",
              "off.2hrm", "AM%", "under", "alloc", "goals");
  std::printf("%-12s %8s %8s %7s %8s %8s %8s %8s %8s %8s %8s %8s %8s %7s %6s %6s\n", "", "ms", "ms", "", "ms", "cent",
              "cent", "cent", "cent", "cent", "dB", "dB", "dB", "-31.8c", "frames", "");
  bool allMet = true;
  for (size_t i = 0; i < engines.size(); ++i) {
    const Row& r = rows[i];
    const double pitchGoal = engines[i].goalPitchCents;
    bool pitchOk = pitchGoal < 0.0 || std::fabs(r.harmonicCents) <= pitchGoal;
    for (double c : r.sineCents) pitchOk = pitchOk && (pitchGoal < 0.0 || std::fabs(c) <= pitchGoal);
    const bool coreOk = engines[i].goalCoreShare < 0.0 || r.coreShare <= engines[i].goalCoreShare;
    const bool met = pitchOk && coreOk && r.underruns == 0 && r.allocations == 0;
    allMet = allMet && met;
    std::printf("%-12s %8.2f %8.2f %7.2f %8.3f %+8.4f %+8.4f %+8.4f %+8.4f %+8.4f %8.1f %8.1f %8.1f %7.3f %6llu %6llu %s%s%s\n",
                engines[i].name.c_str(), r.latencyReportedMs, r.latencyMeasuredMs, 100.0 * r.coreShare,
                r.worstBlockMs, r.sineCents[0], r.sineCents[1], r.sineCents[2], r.sineCents[3], r.harmonicCents,
                r.offHarmonicDb, r.offChordDb, r.offHarmonicChordDb, r.amDepthPercent, static_cast<unsigned long long>(r.underruns),
                static_cast<unsigned long long>(r.allocations), met ? "met" : "MISSED",
                coreOk ? "" : " (core share)", pitchOk ? "" : " (pitch)");
  }
  std::printf("\ngoals: balanced <= 8 %% and high quality <= 20 %% of one core, pitch within 0.5 cent,\n"
              "no under-run and no allocation in steady processing; the low-latency engine only the last two (%s)\n",
              allMet ? "all met" : "not all met");
  for (Engine& e : engines) e.destroy();
  return 0;
}
