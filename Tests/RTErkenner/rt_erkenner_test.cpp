// The A4 detector: worked numbers for steady tones, the folding, the band
// limits, reset and framing rules, and allocation-free feeding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "RTErkenner/RTErkenner.h"
#include "rt_erkenner_intern.h"

namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kN = 16384;
constexpr uint32_t kHop = kN / 2;

struct Result {
  double a4 = -1.0, cents = -1.0, confidence = -1.0;
};

Result read(rt_erkenner* e) {
  Result r;
  rt_erkenner_estimate(e, &r.a4, &r.cents, &r.confidence);
  return r;
}

void expectInitial(const Result& r) {
  EXPECT_EQ(r.a4, 440.0);
  EXPECT_EQ(r.cents, 0.0);
  EXPECT_EQ(r.confidence, 0.0);
}

// A sine that continues across calls (phase kept in double).
struct Tone {
  double hz;
  double amplitude = 0.5;
  uint64_t t = 0;
  std::vector<float> next(size_t count) {
    std::vector<float> x(count);
    for (float& v : x) v = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(t++) / kRate));
    return x;
  }
};

struct Detector {
  rt_erkenner* e = rt_erkenner_create(kN, kRate);
  ~Detector() { rt_erkenner_destroy(e); }
  void feed(const std::vector<float>& x) { rt_erkenner_append(e, x.data(), x.size()); }
  void feed(Tone& tone, size_t count) { feed(tone.next(count)); }
  // Samples until frame k (1-based) completes, counted from an empty buffer.
  static size_t untilFrame(int k) { return kN + static_cast<size_t>(k - 1) * kHop; }
};

double centsOf(double hz) { return 1200.0 * std::log2(hz / 440.0); }

// The evidence factor of a steady tone after k frames, which is the whole
// confidence when concentration and agreement are 1.
double evidenceAfter(int k) {
  const double decay = std::exp(-static_cast<double>(kHop) / (7.0 * kRate));
  const double count = (1.0 - std::pow(decay, k)) / (1.0 - decay);
  return std::min(1.0, count / (3.0 * kRate / kHop));
}

}  // namespace

TEST(RTErkenner, CreationChecksSizeAndRate) {
  struct Row {
    uint32_t size;
    double rate;
    bool ok;
  };
  const Row rows[] = {
      {512, kRate, false}, {1000, kRate, false}, {0, kRate, false},    {1024, 0.0, false},
      {1024, -48000.0, false}, {1024, std::numeric_limits<double>::quiet_NaN(), false},
      {3072, kRate, false}, {1024, kRate, true},  {16384, 44100.0, true}, {65536, 192000.0, true},
  };
  for (const Row& row : rows) {
    rt_erkenner* e = rt_erkenner_create(row.size, row.rate);
    EXPECT_EQ(e != nullptr, row.ok) << row.size << " @ " << row.rate;
    if (e != nullptr) expectInitial(read(e));
    rt_erkenner_destroy(e);
  }
}

TEST(RTErkenner, NullHandlesAndPointersDoNothing) {
  rt_erkenner_destroy(nullptr);
  rt_erkenner_reset(nullptr);
  rt_erkenner_append(nullptr, nullptr, 5);
  double a = 7.0;
  rt_erkenner_estimate(nullptr, &a, &a, &a);
  EXPECT_EQ(a, 7.0);
  Detector d;
  rt_erkenner_append(d.e, nullptr, 1u << 20);
  rt_erkenner_estimate(d.e, nullptr, nullptr, nullptr);
  expectInitial(read(d.e));
}

TEST(RTErkenner, SteadyToneAt432FollowsTheEvidenceCurve) {
  Detector d;
  Tone tone{432.0};
  d.feed(tone, kN - 1);
  expectInitial(read(d.e));  // one sample short of the first frame

  int framesDone = 0;
  Result after[24];
  int firstConfident = 0;
  for (int k = 1; k <= 23; ++k) {
    d.feed(tone, Detector::untilFrame(k) - tone.t);
    framesDone = k;
    after[k] = read(d.e);
    if (firstConfident == 0 && after[k].confidence >= 0.35) firstConfident = k;
  }
  ASSERT_EQ(framesDone, 23);
  EXPECT_NEAR(after[1].confidence, 0.057, 0.001);
  EXPECT_NEAR(after[6].confidence, 0.32, 0.005);
  EXPECT_NEAR(after[7].confidence, 0.37, 0.005);
  EXPECT_EQ(firstConfident, 7);
  EXPECT_EQ(Detector::untilFrame(7), 65536u);  // about 1.37 s at 48 kHz
  EXPECT_LT(after[22].confidence, 0.999);
  EXPECT_NEAR(after[23].confidence, 1.0, 1e-6);  // agreement is 1 up to rounding
  for (int k = 1; k <= 23; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(after[k].confidence, evidenceAfter(k), 1e-3);
    EXPECT_NEAR(after[k].cents, centsOf(432.0), 0.1);  // -31.77
    EXPECT_NEAR(after[k].a4, 432.0, 0.05);
  }
}

TEST(RTErkenner, FoldsOctavesAndSemitonesOntoTheSameOffset) {
  struct Row {
    double hz;
    double expectedCents;
  };
  const Row rows[] = {
      {864.0, centsOf(432.0)},                        // the octave of 432
      {440.0 * std::pow(2.0, -100.0 / 1200.0), 0.0},  // 415.30 Hz: one semitone down reads as 440
      {261.6256, 0.0},                                // C4 of 440 Hz equal temperament
      {440.0 * std::pow(2.0, 49.0 / 1200.0), 49.0},
      {440.0 * std::pow(2.0, -49.0 / 1200.0), -49.0},
      {110.0 * std::pow(2.0, 17.0 / 1200.0), 17.0},
      {1760.0 * std::pow(2.0, -8.0 / 1200.0), -8.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hz);
    Detector d;
    Tone tone{row.hz};
    d.feed(tone, Detector::untilFrame(10));
    const Result r = read(d.e);
    // The log-parabola's bias is a small share of a bin, so a few tenths of a
    // cent at low frequencies (a bin is 2.93 Hz, 46 cents at 110 Hz).
    EXPECT_NEAR(r.cents, row.expectedCents, 0.4);
    EXPECT_NEAR(r.a4, 440.0 * std::pow(2.0, row.expectedCents / 1200.0), 0.1);
  }
}

TEST(RTErkenner, HalfASemitoneSharpReadsWithinMinus50To50) {
  // Right at +50 cents the mean angle sits on the wrap point: the offset is
  // reported as -50 there, never as +50.
  for (double c : {49.95, 50.0, 50.05}) {
    SCOPED_TRACE(c);
    Detector d;
    Tone tone{440.0 * std::pow(2.0, c / 1200.0)};
    d.feed(tone, Detector::untilFrame(8));
    const Result r = read(d.e);
    EXPECT_GE(r.cents, -50.0);
    EXPECT_LT(r.cents, 50.0);
    const double circular = std::fabs(std::remainder(r.cents - c, 100.0));
    EXPECT_LT(circular, 0.2);
  }
}

TEST(RTErkenner, MeanAngleWrapsOntoMinus50To50) {
  // atan2 yields [-pi, pi], that is [-50, 50] cents: +50 must read as -50.
  struct Row {
    double in, out;
  };
  const Row rows[] = {{50.0, -50.0},     {-50.0, -50.0},    {49.999, 49.999}, {-49.999, -49.999},
                      {0.0, 0.0},        {50.25, -49.75},   {-50.25, 49.75},  {-31.77, -31.77}};
  for (const Row& row : rows) EXPECT_NEAR(rt_erkenner_intern_wrap_cents(row.in), row.out, 1e-12) << row.in;
  EXPECT_EQ(rt_erkenner_intern_wrap_cents(50.0), -50.0);
}

TEST(RTErkenner, DetectorsCreatedFromManyThreadsAtOnce) {
  // Each detector plans its FFT at creation; planning must be serialised.
  constexpr int kThreads = 8;
  std::vector<double> cents(kThreads, 0.0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cents, t] {
      for (int round = 0; round < 4; ++round) {
        const uint32_t size = 1024u << ((t + round) % 5);
        rt_erkenner* e = rt_erkenner_create(size, kRate);
        if (e == nullptr) return;
        std::vector<float> x(4 * static_cast<size_t>(size));
        for (size_t i = 0; i < x.size(); ++i)
          x[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 864.0 * static_cast<double>(i) / kRate));
        rt_erkenner_append(e, x.data(), x.size());
        rt_erkenner_estimate(e, nullptr, &cents[t], nullptr);
        rt_erkenner_destroy(e);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 864 Hz at every size: small frames resolve it more coarsely.
  for (int t = 0; t < kThreads; ++t) EXPECT_NEAR(cents[t], centsOf(432.0), 3.0) << t;
}

TEST(RTErkenner, TonesOutsideTheBandLeaveTheInitialResults) {
  // Tones below 60 Hz, and above 2000 Hz up to Nyquist, at levels from just
  // above the energy gate to full scale. Above the band the in-band maximum is
  // only leakage; without the band-share gate its noise peaks gave confident
  // false estimates.
  std::vector<double> freqs;
  for (double f = 50.0; f <= 59.0; f += 1.0) freqs.push_back(f);
  for (double f : {2005.0, 2010.0, 2020.0, 2050.0, 2100.0, 2200.0, 2500.0, 3000.0, 3517.0, 4000.0, 5000.0,
                   7000.0, 9999.0, 12000.0, 15000.0, 18000.0, 20000.0, 23000.0, 23990.0})
    freqs.push_back(f);
  for (double hz : freqs) {
    for (double amplitude : {0.003, 0.05, 0.5, 1.0}) {
      SCOPED_TRACE(testing::Message() << hz << " Hz at " << amplitude);
      Detector d;
      Tone tone{hz, amplitude};
      d.feed(tone, 6 * kN);
      expectInitial(read(d.e));
    }
  }
}

TEST(RTErkenner, AboveBandTonesAtOtherRatesAndSizes) {
  struct Row {
    double rate;
    uint32_t size;
    double hz;
  };
  const Row rows[] = {{44100.0, 16384, 2100.0}, {44100.0, 16384, 3000.0}, {44100.0, 16384, 22000.0},
                      {96000.0, 32768, 2200.0}, {96000.0, 32768, 5000.0}, {96000.0, 32768, 47000.0},
                      {48000.0, 1024, 2500.0},  {48000.0, 4096, 2200.0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.hz << " Hz at " << row.rate << ", N " << row.size);
    rt_erkenner* e = rt_erkenner_create(row.size, row.rate);
    std::vector<float> x(6 * static_cast<size_t>(row.size));
    for (size_t t = 0; t < x.size(); ++t)
      x[t] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * row.hz * static_cast<double>(t) / row.rate));
    rt_erkenner_append(e, x.data(), x.size());
    expectInitial(read(e));
    rt_erkenner_destroy(e);
  }
}

TEST(RTErkenner, UngatedPeakRuleReproducesTheAboveBandFault) {
  // The measured false estimates of the in-band-only rule (six blocks of N
  // samples, amplitude 0.5): kept as proof that the gate is what mends them.
  struct Row {
    double hz, a4, cents, confidence;
  };
  const Row rows[] = {
      {2100.0, 434.25, -22.78, 0.437}, {2200.0, 450.61, 41.26, 0.538}, {2500.0, 438.48, -5.97, 0.392},
      {3000.0, 444.36, 17.05, 0.556},  {5000.0, 438.74, -4.95, 0.279},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hz);
    Detector d;
    rt_erkenner_intern_set_ungated_peaks(d.e, 1);
    Tone tone{row.hz};
    d.feed(tone, 6 * kN);
    const Result r = read(d.e);
    EXPECT_NEAR(r.a4, row.a4, 0.01);
    EXPECT_NEAR(r.cents, row.cents, 0.01);
    EXPECT_NEAR(r.confidence, row.confidence, 0.001);
  }
}

TEST(RTErkenner, BandGateKeepsMusicNextToALoudHighTone) {
  // A strong tone above the band does not silence real band content 40 dB below it.
  Detector d;
  Tone high{6000.0, 0.5};
  Tone low{432.0, 0.005};
  const size_t count = Detector::untilFrame(10);
  auto x = high.next(count);
  const auto y = low.next(count);
  for (size_t i = 0; i < count; ++i) x[i] += y[i];
  d.feed(x);
  const Result r = read(d.e);
  EXPECT_NEAR(r.cents, centsOf(432.0), 0.1);
  EXPECT_GT(r.confidence, 0.4);
}

TEST(RTErkenner, SilenceKeepsTheOffsetWhileConfidenceDecays) {
  Detector d;
  Tone tone{432.0};
  d.feed(tone, Detector::untilFrame(60));  // evidence saturated
  const Result music = read(d.e);
  ASSERT_NEAR(music.confidence, 1.0, 1e-6);
  // The first frames after the change still hold music; from frame 2 on the
  // frames are silent (mean square <= 1e-6).
  std::vector<float> silence(kHop, 0.0f);
  double previous = music.confidence;
  for (int k = 1; k <= 40; ++k) {
    d.feed(silence);
    const Result r = read(d.e);
    EXPECT_NEAR(r.cents, music.cents, 0.01) << k;
    EXPECT_LE(r.confidence, previous) << k;
    previous = r.confidence;
  }
  // 40 hops at 171 ms decay the slow count by exp(-6.83 s / 7 s) = 0.377.
  const double slowDecay = std::exp(-static_cast<double>(kHop) / (7.0 * kRate));
  const double countBefore = (1.0 - std::pow(slowDecay, 61)) / (1.0 - slowDecay);
  EXPECT_NEAR(previous, countBefore * std::pow(slowDecay, 40) / (3.0 * kRate / kHop), 0.02);
}

TEST(RTErkenner, FastAndSlowDisagreementDropsConfidenceToZero) {
  Detector d;
  Tone first{432.0};
  d.feed(first, Detector::untilFrame(40));
  ASSERT_NEAR(read(d.e).confidence, 1.0, 1e-6);
  Tone second{440.0 * std::pow(2.0, 10.0 / 1200.0)};  // 42 cents away from 432
  second.t = first.t;
  int zeroFrames = 0;
  for (int k = 0; k < 200; ++k) {  // 34 s: the slow average forgets the first tone
    d.feed(second, kHop);
    if (read(d.e).confidence == 0.0) ++zeroFrames;
  }
  EXPECT_GT(zeroFrames, 0) << "the fast average must leave the slow one by 12 cents and more";
  const Result settled = read(d.e);
  EXPECT_NEAR(settled.cents, 10.0, 1.0);
  EXPECT_GT(settled.confidence, 0.5);
}

TEST(RTErkenner, ResetDropsThePartialFrameEvenWithAnEmptyAppend) {
  Detector d;
  Tone tone{432.0};
  d.feed(tone, Detector::untilFrame(10));
  ASSERT_GT(read(d.e).confidence, 0.3);
  d.feed(tone, kN - 100);  // a partial frame of music
  rt_erkenner_reset(d.e);
  expectInitial(read(d.e));
  const float dummy = 0.0f;
  rt_erkenner_append(d.e, &dummy, 0);  // consumes the reset request
  // Exactly one frame of silence: had the music been kept, this frame would
  // have been mostly music.
  d.feed(std::vector<float>(kN, 0.0f));
  expectInitial(read(d.e));
  // Music after the reset builds up from zero again: one hop completes the
  // next frame.
  d.feed(tone, kHop);
  EXPECT_NEAR(read(d.e).confidence, evidenceAfter(1), 1e-3);
}

TEST(RTErkenner, OneLargeAppendEqualsManySmallOnes) {
  Tone source{300.0};
  const auto x = source.next(Detector::untilFrame(9) + 1234);
  Detector whole, pieces;
  whole.feed(x);
  for (size_t at = 0; at < x.size(); at += 777) {
    const size_t n = std::min<size_t>(777, x.size() - at);
    rt_erkenner_append(pieces.e, x.data() + at, n);
  }
  const Result a = read(whole.e), b = read(pieces.e);
  EXPECT_EQ(a.cents, b.cents);
  EXPECT_EQ(a.confidence, b.confidence);
  EXPECT_NEAR(a.confidence, evidenceAfter(9), 1e-3);
}

TEST(RTErkenner, NonFiniteSamplesDoNotPoisonTheAverages) {
  Detector d;
  Tone tone{432.0};
  d.feed(tone, Detector::untilFrame(10));
  auto bad = tone.next(kHop);
  bad[100] = std::numeric_limits<float>::quiet_NaN();
  bad[200] = std::numeric_limits<float>::infinity();
  d.feed(bad);
  d.feed(tone, 6 * kN);  // the bad samples have left the frame by now
  const Result r = read(d.e);
  EXPECT_NEAR(r.cents, centsOf(432.0), 0.1);
  EXPECT_TRUE(std::isfinite(r.confidence));
  EXPECT_GT(r.confidence, 0.5);
}

TEST(RTErkenner, ResetAndEstimateFromAnotherThreadWhileFeeding) {
  Detector d;
  Tone tone{432.0};
  const auto x = tone.next(40 * kHop);
  std::atomic<bool> done{false};
  int outOfRange = 0;
  std::thread reader([&] {
    int i = 0;
    while (!done.load()) {
      const Result r = read(d.e);
      if (!(r.cents >= -50.0 && r.cents < 50.0 && r.confidence >= 0.0 && r.confidence <= 1.0 && r.a4 > 427.4 &&
            r.a4 < 452.9))
        ++outOfRange;
      if (++i % 64 == 0) rt_erkenner_reset(d.e);
    }
  });
  for (int round = 0; round < 20; ++round)
    for (size_t at = 0; at < x.size(); at += 3000) rt_erkenner_append(d.e, x.data() + at, std::min<size_t>(3000, x.size() - at));
  done = true;
  reader.join();
  EXPECT_EQ(outOfRange, 0);
  // After a last reset the detector starts clean.
  rt_erkenner_reset(d.e);
  d.feed(std::vector<float>(kN, 0.0f));
  expectInitial(read(d.e));
}

TEST(RTErkenner, FeedingResettingAndReadingAllocateNothing) {
  KORVANI_REQUIRE_ALLOC_COUNTING();
  Detector d;
  Tone tone{432.0};
  const auto x = tone.next(3 * kN + 4321);
  const std::vector<float> silence(kN, 0.0f);
  korvani::test::AllocScope scope;
  for (int round = 0; round < 3; ++round) {
    rt_erkenner_append(d.e, x.data(), x.size());
    rt_erkenner_append(d.e, silence.data(), silence.size());
    Result r = read(d.e);
    (void)r;
    rt_erkenner_reset(d.e);
  }
  EXPECT_EQ(scope.allocations(), 0u);
}
