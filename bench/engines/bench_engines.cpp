// Quality and cost harness for the pitch engines: the same material at 48 kHz
// stereo in 512-frame blocks through every engine, one table row per engine.
//
// Columns: reported and measured (click) latency; share of one core and the
// worst block time while processing; pitch error of single sines and of a
// harmonic tone at 432/440; energy more than 20 cents from every expected
// partial for a harmonic tone and a two-tone chord; the amplitude modulation
// depth of a steady sine at -31.8 cents; under-run frames and heap
// allocations during steady processing. A second table per engine: the pitch
// error at 55 Hz, the modulation depth of held sines at 110, 165, 220 and
// 440 Hz in dB, doubled and lost clicks of 20 pitching down (432/440) and up
// (the 528 preset's factor), and the level of synthetic music. CPU figures vary
// between runs on a shared machine: compare the rows of one run.
// BENCH_ENGINES_DUMP=1 lists on standard error every off-partial bin above
// -60 dB of the total.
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
#include "Klicks.h"
#include "measure.h"
#include "PelmarCore/EngineKind.h"
#include "PelmarStretch/PelmarStretch.h"
#if __has_include("PelmarDSP/PelmarDSP.h")
#include "PelmarDSP/PelmarDSP.h"
#define BENCH_HAS_LOW_LATENCY 1
#endif
#include "rt_stretch_internal.h"

namespace {

using namespace bench;

constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 512;
constexpr double kFactor = 432.0 / 440.0;
constexpr double kUpFactor = 1.009074;  // the 528 preset

// One engine under test: stereo interleaved in and out, n frames per call.
struct Engine {
  std::string name;
  double goalCoreShare;   // target share of one core; negative: none
  double goalPitchCents;  // largest pitch error; negative: none
  // The low-latency goals of the splice engine; negative: none.
  double goalLatencyMs = -1.0;
  double goalModulationDb = -1.0;  // at 110 to 440 Hz
  double goalMusicDb = -1.0;       // level change of music
  bool goalClicks = false;         // no doubled or lost click
  bool goalPitchFrom55 = false;    // the pitch goal holds at 55 Hz too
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

// One drifting tap per channel with correlated, transient-aware jumps.
Engine spliceEngine() {
  rt_splice* d = rt_splice_create(2, kRate);
  if (d == nullptr) {
    std::fprintf(stderr, "bench_engines: cannot create the splice engine\n");
    std::exit(1);
  }
  Engine e;
  e.name = "splice";
  e.goalCoreShare = 0.003;
  e.goalPitchCents = 1.0;
  e.goalLatencyMs = 25.0;
  e.goalModulationDb = 0.5;
  e.goalMusicDb = 0.2;
  e.goalClicks = true;
  e.goalPitchFrom55 = true;
  e.setFactorAndReset = [d](double f) {
    rt_splice_set_factor(d, f);
    rt_splice_reset(d);
  };
  e.process = [d](const float* in, float* out, uint32_t n) {
    rt_splice_set_channel(d, 0, in, 2, out, 2);
    rt_splice_set_channel(d, 1, in + 1, 2, out + 1, 2);
    rt_splice_process(d, n);
  };
  e.latencySeconds = [d] { return rt_splice_latency_seconds(d); };
  e.underrunFrames = [] { return uint64_t{0}; };
  e.destroy = [d] { rt_splice_destroy(d); };
  return e;
}
#endif

using bench::tones;
Signal tones(const std::vector<Partial>& partials, double seconds) { return tones(partials, seconds, kRate); }

// A major third of two sines, and C4 with G4 as harmonic tones (their 3rd and
// 2nd partials lie 2 cents apart, which a long analysis window cannot separate).
std::vector<Partial> twoSineChord() { return {{440.0, 0.35}, {554.37, 0.35}}; }
std::vector<Partial> twoHarmonicChord() { return chord({261.63, 392.0}, 0.25); }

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

// The strongest component within 50 cents of `expectedHz`.
using bench::frequencyNear;
double frequencyNear(const std::vector<double>& x, double expectedHz) {
  return frequencyNear(x, powerSpectrum(x), expectedHz, kRate);
}

// Energy further than 20 cents from every expected partial, in dB of the total.
using bench::offPartialDb;
double offPartialDb(const std::vector<double>& x, const std::vector<double>& expected) {
  const auto pw = powerSpectrum(x);
  const double db = offPartialDb(pw, expected, kRate, x.size());
  if (std::getenv("BENCH_ENGINES_DUMP") != nullptr) {
    double total = 0.0;
    for (size_t k = 1; k < pw.size(); ++k) total += pw[k];
    for (size_t k = 1; k < pw.size(); ++k) {
      const double hz = static_cast<double>(k) * kRate / static_cast<double>(x.size());
      if (!nearPartial(hz, expected) && pw[k] > total * 1e-6)
        std::fprintf(stderr, "    off %.2f Hz %.1f dB\n", hz, 10.0 * std::log10(pw[k] / total));
    }
  }
  return db;
}

// The same depth as the ratio of the envelope's peak to its trough, in dB.
double modulationDepthDb(const std::vector<double>& x) {
  const auto [lo, hi] = envelopeRange(x);
  return 20.0 * std::log10(hi / std::max(lo, 1e-12));
}

// Three voices of decaying harmonic notes with random pitches and lengths, and
// noise hits: material whose splices rarely line up.
Signal music(double seconds) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  std::vector<double> v(n, 0.0);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto uniform = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (int voice = 0; voice < 3; ++voice) {
    for (size_t start = 0; start < n;) {
      const double f0 = 80.0 * std::exp2(uniform() * 3.3);
      const auto length = static_cast<size_t>((0.15 + 0.4 * uniform()) * kRate);
      for (size_t i = 0; i < length && start + i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double x = 0.0;
        for (int k = 1; k <= 8 && f0 * k < 12000.0; ++k) x += std::sin(2.0 * kPi * f0 * k * t + k * voice) / k;
        v[start + i] += 0.12 * std::exp(-3.0 * t) * x;
      }
      start += length;
    }
  }
  for (size_t hit = 3000; hit + 4000 < n; hit += 11000 + static_cast<size_t>(uniform() * 9000.0)) {
    for (size_t i = 0; i < 4000; ++i) {
      v[hit + i] += 0.14 * (uniform() - 0.5) * std::exp(-static_cast<double>(i) / 600.0);
    }
  }
  Signal out(2 * n);
  for (size_t i = 0; i < n; ++i) out[2 * i] = out[2 * i + 1] = static_cast<float>(v[i]);
  return out;
}

double rmsDb(const Signal& x, size_t firstFrame, size_t frames) {
  double sum = 0.0;
  for (size_t i = firstFrame; i < firstFrame + frames; ++i) sum += static_cast<double>(x[2 * i]) * static_cast<double>(x[2 * i]);
  return 10.0 * std::log10(sum / static_cast<double>(frames));
}

using Clicks = korvani::testhilfe::Klickzahl;

// 20 short 2 kHz bursts over a quiet 220 Hz tone, spaced 0.3 to 0.45 s apart so
// they meet every phase of an engine's cycle; lost and doubled as Klicks.h judges.
Clicks countClicks(Engine& e, double factor) {
  constexpr int kCount = 20;
  constexpr double kAmp = 0.8;
  const size_t spacing = static_cast<size_t>(0.3 * kRate);
  uint64_t state = 12345;
  std::vector<size_t> at;
  size_t pos = static_cast<size_t>((e.latencySeconds() + 0.3) * kRate);
  for (int i = 0; i < kCount; ++i) {
    at.push_back(pos);
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    pos += spacing + static_cast<size_t>(state >> 33) % (spacing / 2);
  }
  Signal in = tones({{220.0, 0.1}}, static_cast<double>(pos) / kRate + e.latencySeconds() + 0.5);
  for (size_t c : at) {
    for (size_t k = 0; k < 48; ++k) {
      const double w = std::sin(kPi * static_cast<double>(k) / 48.0);
      const auto x = static_cast<float>(kAmp * w * w * std::sin(2.0 * kPi * 2000.0 * static_cast<double>(k) / kRate));
      in[2 * (c + k)] += x;
      in[2 * (c + k) + 1] += x;
    }
  }
  e.setFactorAndReset(factor);
  const Signal out = run(e, in);
  return korvani::testhilfe::zaehleKlicks(out, 2, at, spacing - static_cast<size_t>(0.02 * kRate), kAmp);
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
  double cents55 = 0;
  double modulationDb[4] = {};
  Clicks clicksDown, clicksUp;
  double musicDb = 0;
};

constexpr double kModulationHz[4] = {110.0, 165.0, 220.0, 440.0};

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
  auto offFor = [&](const std::vector<Partial>& material) {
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

  std::fprintf(stderr, "  %s: 55 Hz, held notes, clicks, music\n", e.name.c_str());
  {
    e.setFactorAndReset(kFactor);
    const Signal o = run(e, tones({{55.0, 0.5}}, seconds));
    r.cents55 = cents(frequencyNear(channel0(o, skip, span), 55.0 * kFactor), 55.0 * kFactor);
  }
  for (int i = 0; i < 4; ++i) {
    e.setFactorAndReset(kFactor);
    const Signal o = run(e, tones({{kModulationHz[i], 0.5}}, seconds));
    r.modulationDb[i] = modulationDepthDb(channel0(o, skip, span));
  }
  r.clicksDown = countClicks(e, kFactor);
  r.clicksUp = countClicks(e, kUpFactor);
  {
    const Signal in = music(seconds);
    e.setFactorAndReset(kFactor);
    const Signal o = run(e, in);
    // Output frames from `skip` on carry the input from about `skip` - latency on.
    r.musicDb = rmsDb(o, skip, span) - rmsDb(in, skip - static_cast<size_t>(e.latencySeconds() * kRate), span);
  }
  return r;
}

// Self-check of the analysis on the unprocessed material, so a broken metric
// does not pass for a good engine.
void referenceRow() {
  const size_t span = 1u << 17;
  auto off = [&](const std::vector<Partial>& material) {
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
  engines.push_back(spliceEngine());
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
  // The splice engine's goals are judged from both tables.
  auto spliceGoalsMet = [&](size_t i, std::string& why) {
    const Engine& e = engines[i];
    const Row& r = rows[i];
    if (e.goalLatencyMs >= 0.0 && r.latencyReportedMs > e.goalLatencyMs) why += " (latency)";
    if (e.goalPitchFrom55 && std::fabs(r.cents55) > e.goalPitchCents) why += " (55 Hz)";
    bool modOk = true;
    for (double db : r.modulationDb) modOk = modOk && (e.goalModulationDb < 0.0 || db <= e.goalModulationDb);
    if (!modOk) why += " (modulation)";
    if (e.goalClicks && (r.clicksDown.doubled + r.clicksDown.lost + r.clicksUp.doubled + r.clicksUp.lost) > 0) {
      why += " (clicks)";
    }
    if (e.goalMusicDb >= 0.0 && std::fabs(r.musicDb) > e.goalMusicDb) why += " (music level)";
    return why.empty();
  };
  bool allMet = true;
  for (size_t i = 0; i < engines.size(); ++i) {
    const Row& r = rows[i];
    const double pitchGoal = engines[i].goalPitchCents;
    bool pitchOk = pitchGoal < 0.0 || std::fabs(r.harmonicCents) <= pitchGoal;
    for (double c : r.sineCents) pitchOk = pitchOk && (pitchGoal < 0.0 || std::fabs(c) <= pitchGoal);
    const bool coreOk = engines[i].goalCoreShare < 0.0 || r.coreShare <= engines[i].goalCoreShare;
    std::string more;
    const bool met = pitchOk && coreOk && r.underruns == 0 && r.allocations == 0 && spliceGoalsMet(i, more);
    allMet = allMet && met;
    std::printf("%-12s %8.2f %8.2f %7.3f %8.3f %+8.4f %+8.4f %+8.4f %+8.4f %+8.4f %8.1f %8.1f %8.1f %7.3f %6llu %6llu %s%s%s%s\n",
                engines[i].name.c_str(), r.latencyReportedMs, r.latencyMeasuredMs, 100.0 * r.coreShare,
                r.worstBlockMs, r.sineCents[0], r.sineCents[1], r.sineCents[2], r.sineCents[3], r.harmonicCents,
                r.offHarmonicDb, r.offChordDb, r.offHarmonicChordDb, r.amDepthPercent, static_cast<unsigned long long>(r.underruns),
                static_cast<unsigned long long>(r.allocations), met ? "met" : "MISSED",
                coreOk ? "" : " (core share)", pitchOk ? "" : " (pitch)", more.c_str());
  }

  std::printf("\n%-12s %8s %8s %8s %8s %8s %9s %9s %8s\n", "engine", "55Hz", "mod110", "mod165", "mod220", "mod440",
              "clk.down", "clk.up", "music");
  std::printf("%-12s %8s %8s %8s %8s %8s %9s %9s %8s\n", "", "cent", "dB", "dB", "dB", "dB", "dbl/lost", "dbl/lost",
              "dB");
  for (size_t i = 0; i < engines.size(); ++i) {
    const Row& r = rows[i];
    char down[16], up[16];
    std::snprintf(down, sizeof down, "%d/%d", r.clicksDown.doubled, r.clicksDown.lost);
    std::snprintf(up, sizeof up, "%d/%d", r.clicksUp.doubled, r.clicksUp.lost);
    std::printf("%-12s %+8.3f %8.2f %8.2f %8.2f %8.2f %9s %9s %+8.2f\n", engines[i].name.c_str(), r.cents55,
                r.modulationDb[0], r.modulationDb[1], r.modulationDb[2], r.modulationDb[3], down, up, r.musicDb);
  }
  std::printf("\ngoals: balanced <= 8 %% and high quality <= 20 %% of one core, pitch within 0.5 cent,\n"
              "no under-run and no allocation in steady processing; the low-latency engine only the last two;\n"
              "splice: latency <= 25 ms, <= 0.3 %% of one core, pitch within 1 cent from 55 Hz up, modulation\n"
              "<= 0.5 dB at 110-440 Hz, no doubled or lost click of 20 either way, music level within 0.2 dB (%s)\n",
              allMet ? "all met" : "not all met");
  for (Engine& e : engines) e.destroy();
  return 0;
}
