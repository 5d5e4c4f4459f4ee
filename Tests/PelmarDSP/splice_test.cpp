#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "Klicks.h"
#include "PelmarDSP/PelmarDSP.h"

namespace {

constexpr double kRate = 48000.0;
constexpr double kPi = std::numbers::pi;
constexpr double k432 = 432.0 / 440.0;
constexpr double k528 = 1.009074;
const double kMinus50 = std::exp2(-50.0 / 1200.0);
const double kPlus50 = std::exp2(50.0 / 1200.0);

struct SpliceDeleter {
  void operator()(rt_splice* e) const { rt_splice_destroy(e); }
};
using Splice = std::unique_ptr<rt_splice, SpliceDeleter>;

Splice make(double factor, uint32_t channels = 2, double rate = kRate) {
  Splice e(rt_splice_create(channels, rate));
  EXPECT_NE(e, nullptr);
  rt_splice_set_factor(e.get(), factor);
  rt_splice_reset(e.get());
  return e;
}

// One channel's signal through every channel of `e` (stereo: the same on both),
// in blocks of `block`; returns channel 0.
std::vector<float> run(rt_splice* e, const std::vector<float>& in, uint32_t block = 512, uint32_t channels = 2) {
  std::vector<float> out(in.size()), other(in.size());
  for (std::size_t pos = 0; pos < in.size(); pos += block) {
    const auto n = static_cast<uint32_t>(std::min<std::size_t>(block, in.size() - pos));
    for (uint32_t c = 0; c < channels; ++c) {
      rt_splice_set_channel(e, c, in.data() + pos, 1, (c == 0 ? out.data() : other.data()) + pos, 1);
    }
    rt_splice_process(e, n);
  }
  return out;
}

std::vector<float> sine(double hz, double seconds, double amp = 0.5) {
  std::vector<float> v(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(amp * std::sin(2 * kPi * hz * double(i) / kRate));
  return v;
}

std::vector<float> harmonicTone(double f0, double seconds) {
  std::vector<float> v(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < v.size(); ++i) {
    double x = 0;
    for (int k = 1; k <= 6; ++k) x += 0.3 / k * std::sin(2 * kPi * f0 * k * double(i) / kRate + k);
    v[i] = static_cast<float>(x);
  }
  return v;
}

// Complex amplitude of `x` at `hz` over [from, from + n), Hann-weighted.
std::complex<double> probe(const std::vector<float>& x, std::size_t from, std::size_t n, double hz) {
  std::complex<double> z;
  double wsum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * kPi * (double(i) + 0.5) / double(n));
    z += w * double(x[from + i]) * std::polar(1.0, -2 * kPi * hz * double(from + i) / kRate);
    wsum += w;
  }
  return 2.0 * z / wsum;
}

// The frequency of the strongest component within 60 cents of `nearHz` in the
// last `seconds` of `x`: a scan of the last half second for the peak, then the
// phase advance between two halves, first of that half second, then of the
// whole stretch (each stage well inside the range the next can resolve).
double measuredHz(const std::vector<float>& x, double nearHz, double seconds = 2.0) {
  const auto advance = [&](std::size_t n, double hz) {
    const std::size_t from = x.size() - n, half = n / 2;
    const auto a = probe(x, from, half, hz), b = probe(x, from + half, half, hz);
    return hz + std::arg(b / a) / (2 * kPi * double(half) / kRate);
  };
  const auto shortSpan = static_cast<std::size_t>(0.5 * kRate);
  double best = nearHz, bestMag = -1;
  for (double c = -60; c <= 60; c += 1.0) {
    const double hz = nearHz * std::exp2(c / 1200);
    const double m = std::abs(probe(x, x.size() - shortSpan, shortSpan, hz));
    if (m > bestMag) { bestMag = m; best = hz; }
  }
  return advance(static_cast<std::size_t>(seconds * kRate), advance(shortSpan, best));
}

double cents(double a, double b) { return 1200 * std::log2(a / b); }

// Peak-to-trough of the amplitude envelope at `hz` (two-period windows every
// 32 frames) over the last `seconds` of `x`, in dB.
double modulationDb(const std::vector<float>& x, double hz, double seconds = 2.0) {
  const auto window = static_cast<std::size_t>(2 * kRate / hz);
  const std::size_t from = x.size() - static_cast<std::size_t>(seconds * kRate);
  double lo = 1e9, hi = 0;
  for (std::size_t i = from; i + window <= x.size(); i += 32) {
    const double m = std::abs(probe(x, i, window, hz));
    lo = std::min(lo, m);
    hi = std::max(hi, m);
  }
  return 20 * std::log10(hi / lo);
}

TEST(SpliceEngine, CreationRejectsBadArgumentsAndReportsItsLatency) {
  EXPECT_EQ(rt_splice_create(0, kRate), nullptr);
  EXPECT_EQ(rt_splice_create(9, kRate), nullptr);
  EXPECT_EQ(rt_splice_create(2, 5e6), nullptr);
  struct Row { double rate; double expectRate; };
  for (const Row row : {Row{48000, 48000}, Row{0, 48000}, Row{-1, 48000}, Row{std::nan(""), 48000},
                        Row{44100, 44100}, Row{96000, 96000}}) {
    Splice e(rt_splice_create(8, row.rate));
    ASSERT_NE(e, nullptr) << row.rate;
    // At most 25 ms, whatever the rate; the taps start in the middle of their range.
    EXPECT_LE(rt_splice_latency_seconds(e.get()), 0.025) << row.rate;
    EXPECT_GE(rt_splice_latency_seconds(e.get()), 0.0245) << row.rate;
    EXPECT_NEAR(rt_splice_start_delay_seconds(e.get()), 660.0 / 48000.0, 0.0001) << row.rate;
  }
  rt_splice_destroy(nullptr);
  rt_splice_reset(nullptr);
  rt_splice_process(nullptr, 10);
  rt_splice_set_channel(nullptr, 0, nullptr, 1, nullptr, 1);
  EXPECT_EQ(rt_splice_latency_seconds(nullptr), 0.0);
  EXPECT_EQ(rt_splice_start_delay_seconds(nullptr), 0.0);
  EXPECT_EQ(rt_splice_jumps(nullptr), 0u);
  EXPECT_EQ(rt_splice_forced_jumps(nullptr), 0u);
}

TEST(SpliceEngine, SetFactorRejectsClampsOrStores) {
  Splice e(rt_splice_create(2, kRate));
  const double inf = std::numeric_limits<double>::infinity();
  struct Row { double factor; int32_t result; };
  for (const Row row : {Row{k432, 0}, Row{0.0, -1}, Row{-1.0, -1}, Row{inf, -1}, Row{std::nan(""), -1},
                        Row{0.3, 1}, Row{3.0, 1}, Row{0.5, 0}, Row{2.0, 0}}) {
    EXPECT_EQ(rt_splice_set_factor(e.get(), row.factor), row.result) << row.factor;
  }
  EXPECT_EQ(rt_splice_set_factor(nullptr, 1.0), -1);
}

TEST(SpliceEngine, FactorOneIsAPlainDelayOfTheStartDelay) {
  Splice e = make(1.0);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> in(20000);
  for (auto& x : in) x = dist(rng);
  const auto out = run(e.get(), in, 100);
  const auto delay = static_cast<std::size_t>(std::lround(rt_splice_start_delay_seconds(e.get()) * kRate));
  for (std::size_t k = 0; k < in.size(); ++k) ASSERT_EQ(out[k], k < delay ? 0.0f : in[k - delay]) << k;
  EXPECT_EQ(rt_splice_jumps(e.get()), 0u);
}

TEST(SpliceEngine, OutputDoesNotDependOnTheBlockSize) {
  const auto in = harmonicTone(97.0, 2.0);
  Splice reference = make(kMinus50);
  const auto expect = run(reference.get(), in, 512);
  ASSERT_GT(rt_splice_jumps(reference.get()), 3u);
  for (const uint32_t block : {1u, 17u, 4096u}) {
    Splice e = make(kMinus50);
    EXPECT_EQ(run(e.get(), in, block), expect) << block;
  }
}

// Every tuning the program offers, from the lowest note that splices cleanly.
TEST(SpliceEngine, ShiftsThePitchWithinACent) {
  struct Row { double factor; double hz; };
  const Row rows[] = {
      {k432, 55}, {k432, 110}, {k432, 440}, {k432, 3000}, {k528, 55},   {k528, 440},
      {kMinus50, 62}, {kPlus50, 62}, {400.0 / 440, 220}, {470.0 / 440, 220}, {k432, 5000},
  };
  for (const Row& row : rows) {
    Splice e = make(row.factor);
    const auto out = run(e.get(), sine(row.hz, 4.0));
    const double want = row.hz * row.factor;
    EXPECT_LT(std::fabs(cents(measuredHz(out, want), want)), 1.0) << row.hz << " Hz x " << row.factor;
    EXPECT_GT(rt_splice_jumps(e.get()), 0u);
  }
  // A harmonic tone: every partial lands where it should.
  Splice e = make(k432);
  const auto out = run(e.get(), harmonicTone(73.4, 4.0));
  for (int k = 1; k <= 6; ++k) {
    const double want = 73.4 * k * k432;
    EXPECT_LT(std::fabs(cents(measuredHz(out, want), want)), 1.0) << "partial " << k;
  }
}

TEST(SpliceEngine, AHeldNoteKeepsItsLevel) {
  for (const double factor : {k432, k528, kMinus50, kPlus50}) {
    for (const double hz : {110.0, 165.0, 220.0, 440.0}) {
      Splice e = make(factor);
      const auto out = run(e.get(), sine(hz, 4.0));
      EXPECT_LT(modulationDb(out, hz * factor), 0.5) << hz << " Hz x " << factor;
      EXPECT_NEAR(std::abs(probe(out, out.size() - 48000, 48000, hz * factor)), 0.5, 0.5 * 0.023)
          << hz << " Hz x " << factor;  // within 0.2 dB
    }
  }
}

// Three voices of decaying harmonic notes with random pitches and lengths, and
// noise hits: material whose splices rarely line up.
std::vector<float> music(double seconds, unsigned seed) {
  std::vector<float> v(static_cast<std::size_t>(seconds * kRate));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uni(0, 1);
  for (int voice = 0; voice < 3; ++voice) {
    for (std::size_t start = 0; start < v.size();) {
      const double f0 = 80 * std::exp2(uni(rng) * 3.3);
      const auto length = static_cast<std::size_t>((0.15 + 0.4 * uni(rng)) * kRate);
      for (std::size_t i = 0; i < length && start + i < v.size(); ++i) {
        const double t = double(i) / kRate;
        double x = 0;
        for (int k = 1; k <= 8 && f0 * k < 12000; ++k) x += std::sin(2 * kPi * f0 * k * t + k * voice) / k;
        v[start + i] += static_cast<float>(0.12 * std::exp(-3 * t) * x);
      }
      start += length;
    }
  }
  std::normal_distribution<double> noise(0, 0.08);
  for (std::size_t hit = 3000; hit + 4000 < v.size(); hit += 11000 + static_cast<std::size_t>(uni(rng) * 9000)) {
    for (std::size_t i = 0; i < 4000; ++i) v[hit + i] += static_cast<float>(noise(rng) * std::exp(-double(i) / 600));
  }
  return v;
}

double rmsDb(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double(x[i]) * double(x[i]);
  return 10 * std::log10(sum / double(to - from));
}

TEST(SpliceEngine, MusicKeepsItsLevel) {
  const auto in = music(8.0, 5);
  for (const double factor : {k432, k528, kMinus50, kPlus50}) {
    Splice e = make(factor);
    const auto out = run(e.get(), in);
    EXPECT_NEAR(rmsDb(out, 48000, out.size()), rmsDb(in, 48000, in.size()), 0.2) << factor;
  }
}

// Short 2 kHz bursts over a quiet tone, spaced unevenly so they meet the jump
// cycle at every phase, judged as Klicks.h says.
using ClickCount = korvani::testhilfe::Klickzahl;

ClickCount countClicks(double factor, double toneHz, int clicks, std::size_t spacing) {
  constexpr double kAmp = 0.8;
  std::vector<float> in = sine(toneHz, 1.0 + double(clicks * spacing * 3 / 2) / kRate, 0.1);
  std::vector<std::size_t> at;
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> jitter(0, spacing / 2);
  std::size_t pos = 24000;
  for (int i = 0; i < clicks; ++i) {
    at.push_back(pos);
    for (int k = 0; k < 48; ++k) {
      const double w = std::sin(kPi * k / 48.0);
      in[pos + static_cast<std::size_t>(k)] += static_cast<float>(kAmp * w * w * std::sin(2 * kPi * 2000 * k / kRate));
    }
    pos += spacing + jitter(rng);
  }
  Splice e = make(factor);
  const auto out = run(e.get(), in);
  // Beyond any delay plus replay, short of the next click.
  const auto reach = std::min(static_cast<std::size_t>(0.06 * kRate), spacing * 9 / 10);
  return korvani::testhilfe::zaehleKlicks(out, 1, at, reach, kAmp);
}

TEST(SpliceEngine, EveryClickComesOutOnce) {
  for (const double factor : {kMinus50, 400.0 / 440, kPlus50, 470.0 / 440}) {
    for (const double tone : {220.0, 61.0}) {
      const ClickCount n = countClicks(factor, tone, 40, 4800);
      EXPECT_EQ(n.lost, 0) << factor << " over " << tone << " Hz";
      EXPECT_EQ(n.doubled, 0) << factor << " over " << tone << " Hz";
    }
  }
}

// Transients every 5 ms leave no clear stretch for a jump: the jumps are made
// at the delay limit anyway (and counted), as many as the drift needs: with
// every jump at most 18.3 ms long and the delay held within its range, fewer
// would mean the taps had stopped following the factor.
TEST(SpliceEngine, WithoutAClearStretchJumpsAreMadeAtTheLimit) {
  for (const double factor : {400.0 / 440, 470.0 / 440}) {
    std::vector<float> in = sine(220.0, 4.0, 0.1);
    for (std::size_t i = 100; i < in.size(); i += 240) in[i] += 0.9f;
    Splice e = make(factor);
    const auto out = run(e.get(), in);
    const double drift = std::fabs(1.0 - factor) * double(in.size());
    const double range = rt_splice_latency_seconds(e.get()) * kRate;
    EXPECT_GE(double(rt_splice_jumps(e.get())), (drift - range) / 880.0) << factor;
    EXPECT_EQ(rt_splice_forced_jumps(e.get()), rt_splice_jumps(e.get())) << factor;
    for (float y : out) ASSERT_LT(std::fabs(y), 2.0f);
  }
}

// A factor that glides down, up past 1 and back never makes the output jump:
// the second difference stays within what a 150 Hz tone of this level has.
TEST(SpliceEngine, FactorGlidesWithoutDiscontinuity) {
  Splice e = make(k432);
  const auto in = sine(150.0, 8.0);
  std::vector<float> out(in.size()), other(in.size());
  const double path[] = {k432, kPlus50, 400.0 / 440, 470.0 / 440, 1.0, kMinus50, k528};
  for (std::size_t pos = 0, b = 0; pos < in.size(); pos += 256, ++b) {
    if (b % 94 == 0) rt_splice_set_factor(e.get(), path[(b / 94) % 7]);
    rt_splice_set_channel(e.get(), 0, in.data() + pos, 1, out.data() + pos, 1);
    rt_splice_set_channel(e.get(), 1, in.data() + pos, 1, other.data() + pos, 1);
    rt_splice_process(e.get(), static_cast<uint32_t>(std::min<std::size_t>(256, in.size() - pos)));
  }
  EXPECT_GT(rt_splice_jumps(e.get()), 20u);
  const double w = 2 * kPi * 150.0 * 1.1 / kRate;  // the highest frequency reached
  const double bound = 0.5 * w * w;
  double worst = 0;
  for (std::size_t k = 2000; k < out.size(); ++k) {
    worst = std::max(worst, std::fabs(double(out[k]) - 2.0 * double(out[k - 1]) + double(out[k - 2])));
  }
  EXPECT_LT(worst, 1.5 * bound);
}

// Channels jump together: a channel that is the other's negative stays so.
TEST(SpliceEngine, ChannelsJumpTogether) {
  Splice e = make(kMinus50);
  const auto left = harmonicTone(130.0, 2.0);
  std::vector<float> right(left.size());
  for (std::size_t i = 0; i < left.size(); ++i) right[i] = -left[i];
  std::vector<float> outL(left.size()), outR(left.size());
  rt_splice_set_channel(e.get(), 0, left.data(), 1, outL.data(), 1);
  rt_splice_set_channel(e.get(), 1, right.data(), 1, outR.data(), 1);
  rt_splice_process(e.get(), static_cast<uint32_t>(left.size()));
  ASSERT_GT(rt_splice_jumps(e.get()), 3u);
  for (std::size_t i = 0; i < left.size(); ++i) ASSERT_EQ(outR[i], -outL[i]) << i;
}

TEST(SpliceEngine, BadInputIsSilenceAndMissingSlotsAreSkipped) {
  Splice e = make(k432, 3);
  std::vector<float> in = sine(300, 1.0);
  for (std::size_t i = 1000; i < in.size(); i += 997) {
    in[i] = i % 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  }
  std::vector<float> out0(in.size(), 7.0f), out2(in.size(), 7.0f);
  rt_splice_set_channel(e.get(), 0, in.data(), 1, out0.data(), 1);
  rt_splice_set_channel(e.get(), 1, nullptr, 1, nullptr, 1);     // no input, no output
  rt_splice_set_channel(e.get(), 2, nullptr, 0, out2.data(), 0);  // no input: silence
  rt_splice_set_channel(e.get(), 3, in.data(), 1, out2.data(), 1); // beyond the count: ignored
  rt_splice_process(e.get(), static_cast<uint32_t>(in.size()));
  for (float y : out0) ASSERT_TRUE(std::isfinite(y));
  for (float y : out2) ASSERT_EQ(y, 0.0f);
}

TEST(SpliceEngine, ProcessingAllocatesNothing) {
  KORVANI_REQUIRE_ALLOC_COUNTING();
  Splice e = make(kMinus50, 8);
  const auto in = harmonicTone(90.0, 3.0);
  std::vector<float> out(in.size());
  korvani::test::AllocScope scope;
  for (std::size_t pos = 0; pos + 512 <= in.size(); pos += 512) {
    for (uint32_t c = 0; c < 8; ++c) rt_splice_set_channel(e.get(), c, in.data() + pos, 1, out.data() + pos, 1);
    rt_splice_process(e.get(), 512);
    if (pos % 51200 == 0) rt_splice_set_factor(e.get(), pos % 102400 ? kPlus50 : kMinus50);
  }
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_GT(rt_splice_jumps(e.get()), 4u);
}

}  // namespace
