// The stretch adapter: argument rules, sanitising, the factor glide, chunking,
// pitch accuracy, latency and allocation-free processing, on the caller's
// thread and on the instance's worker.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "PelmarStretch/PelmarStretch.h"
#include "rt_stretch_internal.h"

namespace {

constexpr double kRate = 48000.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Deleter {
  void operator()(rt_stretch* s) const { rt_stretch_destroy(s); }
};
using Handle = std::unique_ptr<rt_stretch, Deleter>;

Handle make(uint32_t channels, uint32_t maxBlock, double ms) {
  return Handle(rt_stretch_create_custom(channels, maxBlock, kRate, ms, 30.0));
}

// Runs interleaved stereo through the adapter in host blocks.
std::vector<float> runStereo(rt_stretch* s, const std::vector<float>& in, uint32_t block) {
  std::vector<float> out(in.size(), 0.0f);
  const size_t frames = in.size() / 2;
  for (size_t o = 0; o < frames; o += block) {
    const uint32_t m = static_cast<uint32_t>(std::min<size_t>(block, frames - o));
    rt_stretch_set_channel(s, 0, &in[o * 2], 2, &out[o * 2], 2);
    rt_stretch_set_channel(s, 1, &in[o * 2 + 1], 2, &out[o * 2 + 1], 2);
    rt_stretch_process(s, m);
  }
  return out;
}

std::vector<float> stereoSine(double hz, double seconds, float amplitude = 0.5f) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  std::vector<float> v(n * 2);
  for (size_t i = 0; i < n; ++i)
    v[2 * i] = v[2 * i + 1] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / kRate));
  return v;
}

// Frequency of a steady tone near `nearHz` from the phase advance between two
// Hann-windowed halves of a stretch of channel 0 (exact for a pure tone).
double measureFrequency(const std::vector<float>& x, size_t first, size_t frames, double nearHz) {
  const size_t half = frames / 2;
  auto demod = [&](size_t start) {
    std::complex<double> z;
    for (size_t i = 0; i < half; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (i + 0.5) / half);
      const double t = static_cast<double>(start + i) / kRate;
      z += w * static_cast<double>(x[2 * (start + i)]) * std::polar(1.0, -2.0 * std::numbers::pi * nearHz * t);
    }
    return z;
  };
  const double dphi = std::arg(demod(first + half) / demod(first));
  return nearHz + dphi / (2.0 * std::numbers::pi * (static_cast<double>(half) / kRate));
}

// Magnitude of channel 0 at one frequency (Hann-windowed).
double level(const std::vector<float>& x, size_t first, size_t frames, double hz) {
  std::complex<double> z;
  for (size_t i = 0; i < frames; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (i + 0.5) / frames);
    z += w * static_cast<double>(x[2 * (first + i)]) * std::polar(1.0, -2.0 * std::numbers::pi * hz * i / kRate);
  }
  return std::abs(z);
}

double cents(double a, double b) { return 1200.0 * std::log2(a / b); }

TEST(RtStretchCreate, ArgumentRules) {
  struct Row {
    uint32_t channels, maxBlock;
    double rate, blockMs, intervalMs;
    bool ok;
    uint32_t blockSamples, intervalSamples;
    bool balanced;
  };
  const Row rows[] = {
      {2, 4096, 48000, 120, 30, true, 5760, 1440, true},
      {2, 4096, 44100, 240, 30, true, 10584, 1323, false},
      {1, 512, 8000, 120, 30, true, 960, 240, true},
      {8, 256, 48000, 100, 10, true, 4800, 480, true},
      {1, 512, 768000, 120, 30, true, 92160, 23040, true},
      {1, 512, 7999, 120, 30, false, 0, 0, false},
      {1, 512, 768001, 120, 30, false, 0, 0, false},
      {1, 512, kNaN, 120, 30, false, 0, 0, false},
      {0, 512, 48000, 120, 30, false, 0, 0, false},
      {9, 512, 48000, 120, 30, false, 0, 0, false},
      {1, 0, 48000, 120, 30, false, 0, 0, false},
      {1, 4194305, 48000, 120, 30, false, 0, 0, false},
      {1, 512, 48000, -1, 0, true, 11520, 1440, false},  // defaults 240 ms / 30 ms
      {1, 512, 48000, 120, 130, false, 0, 0, false},      // interval longer than the block
      {1, 512, 8000, 7, 1, false, 0, 0, false},           // 56 samples: too short a block
      {1, 512, 48000, kNaN, 30, false, 0, 0, false},
      {1, 512, 48000, 120, kInf, false, 0, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.channels << " ch, max " << r.maxBlock << ", " << r.rate << " Hz, "
                                    << r.blockMs << " ms / " << r.intervalMs << " ms");
    Handle s(rt_stretch_create_custom(r.channels, r.maxBlock, r.rate, r.blockMs, r.intervalMs));
    ASSERT_EQ(s != nullptr, r.ok);
    if (!s) continue;
    const auto in = pelmar_stretch::inspect(s.get());
    EXPECT_EQ(in.blockSamples, r.blockSamples);
    EXPECT_EQ(in.intervalSamples, r.intervalSamples);
    EXPECT_EQ(in.balanced, r.balanced);
    EXPECT_GT(rt_stretch_latency_seconds(s.get()), 0.0);
  }
}

TEST(RtStretchCreate, MaximumBlockForDeviceBuffer) {
  struct Row {
    uint32_t bufferFrames, maxBlock;
  };
  const Row rows[] = {{0, 4096},        {512, 4096},       {2048, 4096},        {2049, 4098},
                      {4096, 8192},     {2097152, 4194304}, {2097153, 4194304}, {4294967295u, 4194304}};
  for (const Row& r : rows) EXPECT_EQ(rt_stretch_max_block_for_buffer(r.bufferFrames), r.maxBlock) << r.bufferFrames;
}

TEST(RtStretchFactor, SetFactorRules) {
  Handle s = make(1, 512, 120);
  ASSERT_TRUE(s);
  struct Row {
    double factor;
    int32_t result;
    double stored;
  };
  const Row rows[] = {{0.0, -1, 1.0}, {-1.0, -1, 1.0}, {kInf, -1, 1.0}, {kNaN, -1, 1.0},
                      {8.0, 1, 4.0},  {0.1, 1, 0.25},  {1.5, 0, 1.5},   {4.0, 0, 4.0}};
  double expected = 1.0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.factor);
    EXPECT_EQ(rt_stretch_set_factor(s.get(), r.factor), r.result);
    if (r.result >= 0) expected = r.stored;
    EXPECT_EQ(pelmar_stretch::inspect(s.get()).requested, expected);
  }
  EXPECT_EQ(rt_stretch_set_factor(nullptr, 1.0), -1);
}

TEST(RtStretchFactor, NullHandleDoesNothing) {
  float x = 1.0f;
  rt_stretch_destroy(nullptr);
  rt_stretch_reset(nullptr);
  rt_stretch_set_channel(nullptr, 0, &x, 1, &x, 1);
  rt_stretch_process(nullptr, 1);
  EXPECT_EQ(rt_stretch_latency_seconds(nullptr), 0.0);
  EXPECT_EQ(x, 1.0f);
}

TEST(RtStretchFactor, GlideOnePoleOverFiftyMilliseconds) {
  Handle s = make(1, 4096, 120);
  ASSERT_TRUE(s);
  rt_stretch_reset(s.get());
  ASSERT_EQ(rt_stretch_set_factor(s.get(), 0.98), 0);
  std::vector<float> in(2400, 0.1f), out(2400);
  rt_stretch_set_channel(s.get(), 0, in.data(), 1, out.data(), 1);
  rt_stretch_process(s.get(), 2400);  // one chunk of exactly one time constant
  const double expected = 1.0 - 0.02 * (1.0 - std::exp(-1.0));
  EXPECT_NEAR(pelmar_stretch::inspect(s.get()).applied, expected, 1e-12);
  EXPECT_NEAR(expected, 0.987358, 1e-6);

  // It keeps gliding until the step is below 1e-7, then leaves the library alone.
  for (int i = 0; i < 200; ++i) rt_stretch_process(s.get(), 2400);
  const auto settled = pelmar_stretch::inspect(s.get());
  EXPECT_NEAR(settled.applied, 0.98, 1e-7);
  for (int i = 0; i < 10; ++i) rt_stretch_process(s.get(), 2400);
  EXPECT_EQ(pelmar_stretch::inspect(s.get()).applyCount, settled.applyCount);

  // A reset jumps straight to the requested factor.
  rt_stretch_set_factor(s.get(), 1.2);
  rt_stretch_reset(s.get());
  EXPECT_EQ(pelmar_stretch::inspect(s.get()).applied, 1.2);
}

TEST(RtStretchSamples, NonFiniteInputNeverReachesOutput) {
  Handle s = make(2, 512, 120);
  ASSERT_TRUE(s);
  rt_stretch_set_factor(s.get(), 432.0 / 440.0);
  rt_stretch_reset(s.get());
  auto in = stereoSine(440.0, 0.5);
  for (size_t i = 1000; i < in.size(); i += 997) in[i] = (i % 2 == 0) ? NAN : INFINITY;
  const auto out = runStereo(s.get(), in, 512);
  double energy = 0.0;
  for (float v : out) {
    ASSERT_TRUE(std::isfinite(v));
    energy += static_cast<double>(v) * static_cast<double>(v);
  }
  EXPECT_GT(energy, 1.0);  // the tone itself still passes
}

TEST(RtStretchSamples, OutputOnlySlotsGiveZerosAndHoldTheGlide) {
  Handle s = make(2, 512, 120);
  ASSERT_TRUE(s);
  rt_stretch_set_factor(s.get(), 0.9);
  std::vector<float> out(2 * 300, 7.0f);
  rt_stretch_set_channel(s.get(), 0, nullptr, 2, out.data(), 2);
  rt_stretch_set_channel(s.get(), 1, nullptr, 0, out.data() + 1, 2);
  rt_stretch_process(s.get(), 300);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(pelmar_stretch::inspect(s.get()).smoothed, 1.0);

  // A channel with only an output, beside one with input, is silent too.
  std::vector<float> in(300, 0.5f), out0(300), out1(300, 7.0f);
  for (int i = 0; i < 40; ++i) {
    rt_stretch_set_channel(s.get(), 0, in.data(), 1, out0.data(), 1);
    rt_stretch_set_channel(s.get(), 1, nullptr, 1, out1.data(), 1);
    rt_stretch_process(s.get(), 300);
    for (float v : out1) ASSERT_EQ(v, 0.0f);
  }
}

TEST(RtStretchSamples, LongCallEqualsCallsOfTheMaximumBlock) {
  // Two instances built alike: one gets interleaved calls of 1024 frames that
  // it splits into chunks of 256, the other planar calls of 256 frames. The
  // glide runs during the test, so the chunk boundaries have to line up.
  Handle a = make(2, 256, 120), b = make(2, 256, 120);
  ASSERT_TRUE(a && b);
  for (rt_stretch* s : {a.get(), b.get()}) {
    rt_stretch_set_factor(s, 0.95);
    rt_stretch_reset(s);
    rt_stretch_set_factor(s, 0.9);
  }
  auto in = stereoSine(330.0, 1.0);
  const size_t frames = in.size() / 2;
  for (size_t i = 0; i < frames; ++i) in[2 * i + 1] *= 0.5f;  // channels differ
  const auto outA = runStereo(a.get(), in, 1024);

  std::vector<float> inL(frames), inR(frames), outL(frames), outR(frames);
  for (size_t i = 0; i < frames; ++i) inL[i] = in[2 * i], inR[i] = in[2 * i + 1];
  for (size_t o = 0; o < frames; o += 256) {
    const uint32_t m = static_cast<uint32_t>(std::min<size_t>(256, frames - o));
    rt_stretch_set_channel(b.get(), 0, &inL[o], 0, &outL[o], 0);  // a stride of 0 means 1
    rt_stretch_set_channel(b.get(), 1, &inR[o], 1, &outR[o], 1);
    rt_stretch_process(b.get(), m);
  }
  double energy = 0.0;
  for (size_t i = 0; i < frames; ++i) {
    ASSERT_EQ(outA[2 * i], outL[i]) << "frame " << i;
    ASSERT_EQ(outA[2 * i + 1], outR[i]) << "frame " << i;
    energy += static_cast<double>(outL[i]) * static_cast<double>(outL[i]);
  }
  EXPECT_GT(energy, 1.0);
}

struct EngineCase {
  const char* name;
  double blockMs;
};
void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }

class RtStretchEngine : public testing::TestWithParam<EngineCase> {};

TEST_P(RtStretchEngine, ShiftsA440ToA432WithinFiveHundredthsOfACent) {
  Handle s = make(2, 4096, GetParam().blockMs);
  ASSERT_TRUE(s);
  const double factor = 432.0 / 440.0;
  rt_stretch_set_factor(s.get(), factor);
  rt_stretch_reset(s.get());
  const auto out = runStereo(s.get(), stereoSine(440.0, 2.5), 512);
  const size_t first = static_cast<size_t>(1.0 * kRate), frames = static_cast<size_t>(1.2 * kRate);
  // The phase-advance estimate only resolves ±0.8 Hz around its guess, so
  // first make sure the tone really moved there and did not stay at 440 Hz.
  EXPECT_GT(level(out, first, frames, 432.0), 100.0 * level(out, first, frames, 440.0));
  const double hz = measureFrequency(out, first, frames, 432.0);
  EXPECT_NEAR(cents(hz, 432.0), 0.0, 0.05) << hz << " Hz";
}

// The delay of a click through the adapter, in frames.
size_t clickDelay(rt_stretch* s, double factor, uint32_t block) {
  rt_stretch_set_factor(s, factor);
  rt_stretch_reset(s);
  const size_t lead = static_cast<size_t>(0.3 * kRate);
  std::vector<float> in(2 * (lead + static_cast<size_t>(0.5 * kRate)), 0.0f);
  in[2 * lead] = in[2 * lead + 1] = 1.0f;
  const auto out = runStereo(s, in, block);
  size_t peak = lead;
  for (size_t i = lead; i < out.size() / 2; ++i)
    if (std::fabs(out[2 * i]) > std::fabs(out[2 * peak])) peak = i;
  return peak - lead;
}

TEST_P(RtStretchEngine, ReportedLatencyIsTheClickDelay) {
  Handle s = make(2, 4096, GetParam().blockMs);
  ASSERT_TRUE(s);
  const double reported = rt_stretch_latency_seconds(s.get());
  // The priming adds little to what the library itself lags (started fresh,
  // over the factor range and block sizes).
  const auto figures = pelmar_stretch::inspect(s.get());
  EXPECT_GE(figures.latencyFrames, figures.libraryNeedFrames);
  EXPECT_LE(figures.latencyFrames, figures.libraryNeedFrames + 0.003 * kRate);
  for (double factor : {1.0, 432.0 / 440.0, 0.9, 1.1}) {
    for (uint32_t block : {128u, 512u, 4096u}) {
      SCOPED_TRACE(testing::Message() << "factor " << factor << ", block " << block);
      const double measured = static_cast<double>(clickDelay(s.get(), factor, block)) / kRate;
      EXPECT_NEAR(measured, reported, 0.0015);
    }
  }
}

TEST_P(RtStretchEngine, NoUnderrunAcrossTheProgramsFactorRange) {
  Handle s = make(2, 4096, GetParam().blockMs);
  ASSERT_TRUE(s);
  rt_stretch_set_factor(s.get(), 1.2);
  rt_stretch_reset(s.get());
  const auto in = stereoSine(220.0, 0.5);
  for (uint32_t block : {16u, 256u, 1000u, 4096u, 8192u}) {
    for (double factor : {1.2, 0.83, 1.2, 432.0 / 440.0, 0.83, 1.0}) {
      rt_stretch_set_factor(s.get(), factor);
      runStereo(s.get(), in, block);
    }
    rt_stretch_set_factor(s.get(), 0.83);
    rt_stretch_reset(s.get());
  }
  EXPECT_EQ(pelmar_stretch::inspect(s.get()).underrunFrames, 0u);
}

TEST_P(RtStretchEngine, NoUnderrunAnywhereInTheAcceptedRange) {
  // Reached by a glide or set before a reset, every factor the engine accepts
  // runs without the output FIFO running dry.
  Handle s = make(2, 4096, GetParam().blockMs);
  ASSERT_TRUE(s);
  const std::vector<float> quiet(2 * static_cast<size_t>(1.0 * kRate), 0.0f);
  for (double f : {0.25, 0.5, 0.7, 2.0, 4.0}) {
    SCOPED_TRACE(f);
    rt_stretch_set_factor(s.get(), 1.0);
    rt_stretch_reset(s.get());
    rt_stretch_set_factor(s.get(), f);
    runStereo(s.get(), quiet, 512);
    rt_stretch_set_factor(s.get(), 1.0);
    runStereo(s.get(), quiet, 512);
    rt_stretch_set_factor(s.get(), f);
    rt_stretch_reset(s.get());
    runStereo(s.get(), quiet, 512);
    rt_stretch_set_factor(s.get(), 432.0 / 440.0);
    runStereo(s.get(), quiet, 512);
    EXPECT_EQ(pelmar_stretch::inspect(s.get()).underrunFrames, 0u);
  }
}

TEST_P(RtStretchEngine, SteadyProcessingAndWideGlidesAllocateNothing) {
  KORVANI_REQUIRE_ALLOC_COUNTING();
  Handle s = make(2, 4096, GetParam().blockMs);
  ASSERT_TRUE(s);
  rt_stretch_set_factor(s.get(), 432.0 / 440.0);
  rt_stretch_reset(s.get());
  const auto in = stereoSine(440.0, 0.25);
  std::vector<float> out(in.size());
  const size_t frames = in.size() / 2;
  auto block = [&](size_t o, uint32_t m) {
    rt_stretch_set_channel(s.get(), 0, &in[o * 2], 2, &out[o * 2], 2);
    rt_stretch_set_channel(s.get(), 1, &in[o * 2 + 1], 2, &out[o * 2 + 1], 2);
    rt_stretch_process(s.get(), m);
  };
  korvani::test::AllocScope scope;
  for (int rep = 0; rep < 8; ++rep)
    for (size_t o = 0; o + 512 <= frames; o += 512) block(o, 512);
  EXPECT_EQ(scope.allocations(), 0u) << "steady processing";

  korvani::test::AllocScope glides;
  for (double factor : {0.25, 4.0, 0.5, 2.0, 0.25, 1.0, 4.0, 432.0 / 440.0, 3.0, 0.3}) {
    rt_stretch_set_factor(s.get(), factor);
    for (int rep = 0; rep < 2; ++rep)
      for (size_t o = 0; o + 4096 <= frames; o += 1024) block(o, 1024 + static_cast<uint32_t>(rep) * 64);
  }
  EXPECT_EQ(glides.allocations(), 0u) << "factor glides between 0.25 and 4";
}

INSTANTIATE_TEST_SUITE_P(Engines, RtStretchEngine,
                         testing::Values(EngineCase{"balanced", 120.0}, EngineCase{"highQuality", 240.0}),
                         [](const testing::TestParamInfo<EngineCase>& i) { return std::string(i.param.name); });

}  // namespace

// ---- the library on the instance's worker -------------------------------------------------

namespace {
namespace worker {

constexpr uint32_t kBlock = 256;

// Stereo in 256-frame blocks through a synchronous instance and one on a
// worker; `step` runs after each block of the worker's instance (the worker's
// turn) and returns whether it was on time.
struct Pair {
  Handle sync, onWorker;
  std::vector<float> in, outSync, outWorker;
};

Pair makePair(double factor, uint32_t workerFrames, bool manual, bool runSync = true) {
  Pair p{make(2, 4096, 120), make(2, 4096, 120), stereoSine(440.0, 1.0), {}, {}};
  if (!p.sync || !p.onWorker) return p;
  const int32_t started = manual ? pelmar_stretch::runOnManualWorker(p.onWorker.get(), workerFrames)
                                 : rt_stretch_run_on_worker(p.onWorker.get(), workerFrames);
  EXPECT_EQ(started, 0);
  for (rt_stretch* s : {p.sync.get(), p.onWorker.get()}) {
    rt_stretch_set_factor(s, factor);
    rt_stretch_reset(s);
  }
  if (runSync) p.outSync = runStereo(p.sync.get(), p.in, kBlock);
  p.outWorker.assign(p.in.size(), 0.0f);
  return p;
}

template <class Step>
void runWorker(Pair& p, Step step) {
  const size_t frames = p.in.size() / 2;
  for (size_t o = 0, k = 0; o + kBlock <= frames; o += kBlock, ++k) {
    rt_stretch_set_channel(p.onWorker.get(), 0, &p.in[o * 2], 2, &p.outWorker[o * 2], 2);
    rt_stretch_set_channel(p.onWorker.get(), 1, &p.in[o * 2 + 1], 2, &p.outWorker[o * 2 + 1], 2);
    rt_stretch_process(p.onWorker.get(), kBlock);
    step(k);
  }
}

// Frames [from, to) of the worker's output against the synchronous output
// `delay` frames earlier: the same (the same calls into the library), or within
// `tolerance` where the worker made up for a late turn with one larger call.
void expectDelayedCopy(const Pair& p, size_t delay, size_t from, size_t to, float tolerance = 0.0f) {
  for (size_t i = from; i < to; ++i) {
    for (size_t c = 0; c < 2; ++c) {
      const float want = i >= delay ? p.outSync[2 * (i - delay) + c] : 0.0f;
      ASSERT_NEAR(p.outWorker[2 * i + c], want, tolerance) << "frame " << i << ", channel " << c;
    }
  }
}

}  // namespace worker
}  // namespace

TEST(RtStretchWorker, OnTimeItIsTheSynchronousOutputItsBlockLater) {
  using namespace worker;
  Pair p = makePair(432.0 / 440.0, 512, true);
  ASSERT_TRUE(p.sync && p.onWorker);
  runWorker(p, [&](size_t) { pelmar_stretch::workerStep(p.onWorker.get()); });
  expectDelayedCopy(p, 512, 0, p.in.size() / 2 / kBlock * kBlock);
  EXPECT_EQ(rt_stretch_dropouts(p.onWorker.get()), 0u);
  EXPECT_NEAR(rt_stretch_latency_seconds(p.onWorker.get()), rt_stretch_latency_seconds(p.sync.get()) + 512 / kRate,
              1e-12);
  const auto figures = pelmar_stretch::inspect(p.onWorker.get());
  EXPECT_TRUE(figures.onWorker);
  EXPECT_EQ(figures.extraFrames, 512u);
}

TEST(RtStretchWorker, LateItGivesSilenceCountsADropoutAndKeepsTheLatency) {
  using namespace worker;
  Pair p = makePair(432.0 / 440.0, kBlock, true);
  ASSERT_TRUE(p.sync && p.onWorker);
  // The worker misses its turn after block 40 and makes up for it after block 41.
  runWorker(p, [&](size_t k) {
    if (k != 40) pelmar_stretch::workerStep(p.onWorker.get());
  });
  const size_t late = 41 * kBlock, end = p.in.size() / 2 / kBlock * kBlock;
  expectDelayedCopy(p, kBlock, 0, late);
  for (size_t i = late; i < late + kBlock; ++i) ASSERT_EQ(p.outWorker[2 * i], 0.0f) << "frame " << i;
  expectDelayedCopy(p, kBlock, late + kBlock, end, 2e-3f);  // one frame off would be 0.03
  EXPECT_EQ(rt_stretch_dropouts(p.onWorker.get()), 1u);
  EXPECT_EQ(pelmar_stretch::inspect(p.onWorker.get()).lateFrames, kBlock);
  EXPECT_EQ(pelmar_stretch::inspect(p.onWorker.get()).extraFrames, kBlock);
}

TEST(RtStretchWorker, BlocksLongerThanItsSlackRunOnTheCallersThreadAtTheSameLatency) {
  // The graph's quantum goes from 256 up to 1024 and back; the worker's slack
  // is 512 frames. Against a synchronous instance fed the same blocks, the
  // output is the same, 512 frames later, with nothing lost at either change.
  using namespace worker;
  Pair p = makePair(432.0 / 440.0, 512, true, false);
  ASSERT_TRUE(p.sync && p.onWorker);
  const size_t frames = p.in.size() / 2;
  std::vector<float> outSync(p.in.size(), 0.0f);
  size_t o = 0;
  korvani::test::AllocScope scope;
  for (const auto& [block, count] : {std::pair{256u, 30}, std::pair{1024u, 12}, std::pair{256u, 30}}) {
    for (int k = 0; k < count && o + block <= frames; ++k, o += block) {
      for (rt_stretch* s : {p.sync.get(), p.onWorker.get()}) {
        std::vector<float>& out = s == p.sync.get() ? outSync : p.outWorker;
        rt_stretch_set_channel(s, 0, &p.in[o * 2], 2, &out[o * 2], 2);
        rt_stretch_set_channel(s, 1, &p.in[o * 2 + 1], 2, &out[o * 2 + 1], 2);
      }
      rt_stretch_process(p.sync.get(), block);
      rt_stretch_process(p.onWorker.get(), block);
      pelmar_stretch::workerStep(p.onWorker.get());
    }
  }
  if (korvani::test::allocCountingAvailable()) {
    EXPECT_EQ(scope.allocations(), 0u) << "either thread's path";
  }
  p.outSync = outSync;
  expectDelayedCopy(p, 512, 0, o);
  EXPECT_EQ(rt_stretch_dropouts(p.onWorker.get()), 0u);
  EXPECT_EQ(pelmar_stretch::inspect(p.onWorker.get()).callerBlocks, 12u);
  EXPECT_NEAR(rt_stretch_latency_seconds(p.onWorker.get()), rt_stretch_latency_seconds(p.sync.get()) + 512 / kRate,
              1e-12);
}

TEST(RtStretchWorker, StartRules) {
  Handle s = make(1, 512, 120);
  ASSERT_TRUE(s);
  EXPECT_EQ(rt_stretch_run_on_worker(nullptr, 256), -1);
  EXPECT_EQ(rt_stretch_dropouts(nullptr), 0u);
  ASSERT_EQ(rt_stretch_run_on_worker(s.get(), 0), 0);
  EXPECT_EQ(pelmar_stretch::inspect(s.get()).extraFrames, 1024u);  // 0: PipeWire's usual quantum
  EXPECT_EQ(rt_stretch_run_on_worker(s.get(), 256), -1);           // already on one
}

TEST(RtStretchWorker, ItsThreadMatchesTheSynchronousOutputAndAllocatesNothing) {
  // Runs in the sanitizer builds too (the thread sanitizer watches the rings);
  // only the allocation count needs the counting build.
  using namespace worker;
  Pair p = makePair(432.0 / 440.0, kBlock, false);
  ASSERT_TRUE(p.sync && p.onWorker);
  // Each block waits (bounded) for the real worker, so it is never late here.
  bool stalled = false;
  korvani::test::AllocScope scope;
  runWorker(p, [&](size_t k) {
    const uint64_t want = kBlock * (k + 2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pelmar_stretch::workerOutput(p.onWorker.get()) < want && !stalled) {
      stalled = std::chrono::steady_clock::now() > deadline;
      std::this_thread::yield();
    }
  });
  if (korvani::test::allocCountingAvailable()) {
    EXPECT_EQ(scope.allocations(), 0u);
  }
  ASSERT_FALSE(stalled) << "the worker did not process a block within 5 s";
  expectDelayedCopy(p, kBlock, 0, p.in.size() / 2 / kBlock * kBlock);
  EXPECT_EQ(rt_stretch_dropouts(p.onWorker.get()), 0u);
}
