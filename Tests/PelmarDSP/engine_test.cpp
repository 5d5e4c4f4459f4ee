/*
 * Drives the pitch-shifting engine through its C interface with noise and sine input, and looks
 * into its internal state where the output alone would not settle a question. Samples go into one
 * ring per channel and are read back by two windowed taps half a grain apart, whose delay drifts
 * while the pitch ratio differs from one. A separate double-precision model of that scheme
 * supplies expected output across factor changes. The final test measures the resulting pitch by
 * spectral analysis. Within a block, channel 0 is processed before channel 1, and a new factor may
 * take effect only at a block boundary.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "PelmarDSP/PelmarDSP.h"
#include "dsp_internal.h"

namespace {

struct EngineDeleter {
  void operator()(rt_engine* e) const { rt_engine_destroy(e); }
};
using Engine = std::unique_ptr<rt_engine, EngineDeleter>;

// A fixed seed gives the same generator sequence on every run, and noise makes a misplaced sample
// show up where a constant signal would hide it.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Runs `in` through one channel in blocks of `block` frames.
std::vector<float> run(rt_engine* e, const std::vector<float>& in, uint32_t block = 512) {
  std::vector<float> out(in.size());
  for (std::size_t pos = 0; pos < in.size(); pos += block) {
    // The last block is shortened when the input length is not a multiple of the block size, so
    // neither buffer is overrun.
    const auto n = static_cast<uint32_t>(std::min<std::size_t>(block, in.size() - pos));
    rt_engine_process_channel(e, 0, in.data() + pos, 1, out.data() + pos, 1, n);
  }
  return out;
}

TEST(LowLatencyEngine, CreationClampsGrainAndRate) {
  struct Row { uint32_t grain; double rate; uint32_t expectGrain; uint32_t ringSize; double latency; };
  // Latency is half the clamped grain divided by the rate. The ring holds at least two grains,
  // rounded up to a power of two: 3000 needs 6000 and gets 8192. A rate of zero or below is
  // replaced by 48000, as the last two latencies show.
  const Row rows[] = {
      {10, 44100, 64, 128, 32.0 / 44100},
      {100000, 44100, 65536, 131072, 32768.0 / 44100},
      {2048, 48000, 2048, 4096, 1024.0 / 48000},
      {3000, 48000, 3000, 8192, 1500.0 / 48000},
      {2048, 0, 2048, 4096, 1024.0 / 48000},
      {2048, -5, 2048, 4096, 1024.0 / 48000},
  };
  for (const auto& row : rows) {
    Engine e(rt_engine_create(row.grain, row.rate));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->grain, row.expectGrain) << row.grain;
    for (const auto& ring : e->rings) EXPECT_EQ(ring.size, row.ringSize) << row.grain;
    EXPECT_DOUBLE_EQ(rt_engine_latency_seconds(e.get()), row.latency) << row.grain;
  }
  EXPECT_NEAR(rt_engine_latency_seconds(Engine(rt_engine_create(2048, 48000)).get()), 0.0213333, 1e-6);
}

TEST(LowLatencyEngine, SetFactorRejectsClampsOrStores) {
  Engine e(rt_engine_create(2048, 48000));
  struct Row { double factor; int32_t result; double stored; };
  const double inf = std::numeric_limits<double>::infinity();
  // The rows share one engine and depend on their order. A result of -1 leaves the previous factor
  // standing, so the rejected rows still expect 432/440 from the first; 1 means the value was
  // clamped to 0.25 or 4, and 0 that it was stored as given.
  const Row rows[] = {
      {432.0 / 440.0, 0, 432.0 / 440.0}, {0.0, -1, 432.0 / 440.0},  {-1.0, -1, 432.0 / 440.0},
      {inf, -1, 432.0 / 440.0},          {std::nan(""), -1, 432.0 / 440.0},
      {0.1, 1, 0.25},                    {5.0, 1, 4.0},             {0.25, 0, 0.25}, {4.0, 0, 4.0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(rt_engine_set_factor(e.get(), row.factor), row.result) << row.factor;
    EXPECT_EQ(e->factor.load(), row.stored) << row.factor;
  }
  EXPECT_EQ(rt_engine_set_factor(nullptr, 1.0), -1);
}

TEST(LowLatencyEngine, NullHandleIsHarmless) {
  float buf[4] = {1, 2, 3, 4};
  rt_engine_process_channel(nullptr, 0, buf, 1, buf, 1, 4);
  rt_engine_reset(nullptr);
  rt_engine_note_underrun(nullptr);
  rt_engine_destroy(nullptr);
  EXPECT_EQ(rt_engine_underruns(nullptr), 0u);
  EXPECT_EQ(rt_engine_latency_seconds(nullptr), 0.0);
}

TEST(LowLatencyEngine, FactorOneIsADelayOfHalfAGrainPlusOne) {
  for (const uint32_t grain : {64u, 2048u}) {
    Engine e(rt_engine_create(grain, 48000));
    const auto in = noise(6 * grain, 7);
    // Blocks of 100 do not divide either input length, so the delay must also hold across block
    // boundaries and a short final block.
    const auto out = run(e.get(), in, 100);
    // At factor one the tap delay never moves from zero. The first tap then has weight zero and
    // the second, half a grain behind, has weight one, plus one frame of fixed offset: a grain of
    // 64 gives 33 frames. No interpolation is involved, so the samples must match exactly.
    const uint32_t delay = grain / 2 + 1;
    for (std::size_t k = 0; k < in.size(); ++k) {
      const float expect = k < delay ? 0.0f : in[k - delay];
      ASSERT_EQ(out[k], expect) << "grain " << grain << " frame " << k;
    }
  }
}

TEST(LowLatencyEngine, ResetClearsTheDelayLines) {
  Engine e(rt_engine_create(256, 48000));
  run(e.get(), noise(2000, 1));
  rt_engine_reset(e.get());
  const auto out = run(e.get(), noise(1000, 2));
  // For the first 129 frames the output still comes from before the reset, so any noise left in
  // the ring would appear here. Frame 129 is the first to carry new input.
  for (uint32_t k = 0; k < 256 / 2 + 1; ++k) ASSERT_EQ(out[k], 0.0f) << k;
  EXPECT_NE(out[256 / 2 + 1], 0.0f);
}

// Straight from the algorithm's words, in double: positions as p - d - 1.
struct ReferenceEngine {
  // The window is read by delay position, not by time. p counts frames written, d is the delay of
  // the first tap in 0..grain, and q is the current ratio, which glides towards the target at the
  // rate set by coef.
  uint32_t grain;
  double coef;
  std::vector<float> window;
  std::vector<double> ring;
  uint32_t p = 0;
  double d = 0.0, q = 1.0;

  // coef gives the ratio a 40 ms time constant: at 48000 Hz that is 1920 frames, so about 1/1920
  // of the remaining gap closes per frame. The window has 4097 points so that interpolating in the
  // last of its 4096 intervals still has a right-hand neighbour.
  ReferenceEngine(uint32_t l, double rate) : grain(l), coef(1.0 - std::exp(-1.0 / (rate * 0.04))), window(4097) {
    for (int i = 0; i <= 4096; ++i) {
      const double s = std::sin(std::numbers::pi * i / 4096.0);
      window[static_cast<std::size_t>(i)] = static_cast<float>(s * s);
    }
    ring.assign(std::bit_ceil(2 * l), 0.0);
  }
  // Masking works because the ring length is a power of two, and it also wraps negative positions:
  // -1 in a ring of 1024 becomes slot 1023, which still holds zero at the start.
  double at(int64_t j) const { return ring[static_cast<std::size_t>(j) & (ring.size() - 1)]; }
  double tap(double pos) const {
    // Uses floor rather than truncation so the fraction stays in 0..1 for negative positions too:
    // -1.25 gives -2 and 0.75.
    const double j = std::floor(pos);
    return at(static_cast<int64_t>(j)) + (at(static_cast<int64_t>(j) + 1) - at(static_cast<int64_t>(j))) * (pos - j);
  }
  double step(float x, double target) {
    // The write has to come before the taps: with d at zero the first tap interpolates between p -
    // 1 and p, and p is the sample just stored.
    ring[p & (ring.size() - 1)] = x;
    const double u = d / grain * 4096.0;
    // i can reach 4096 when a tiny negative d has grain added and the sum rounds to grain itself;
    // window[i + 1] would then lie past the end, so the last point is used directly.
    const auto i = static_cast<std::size_t>(u);
    const float gain = i < 4096 ? window[i] + (window[i + 1] - window[i]) * static_cast<float>(u - static_cast<double>(i))
                                 : window[4096];
    q += (target - q) * coef;
    double d2 = d + grain / 2.0;
    if (d2 >= grain) d2 -= grain;
    // The two gains add up to one, so the level holds while the taps crossfade.
    const double out = double(gain) * tap(double(p) - d - 1) + double(1.0f - gain) * tap(double(p) - d2 - 1);
    // A ratio of 1.5 shortens the delay by half a sample per frame, and 0.6 lengthens it by 0.4.
    // The wrap jumps a whole grain, but it happens where the first tap's gain is near zero, so the
    // jump is not heard as a click.
    d += 1 - q;
    if (d >= grain) d -= grain; else if (d < 0) d += grain;
    ++p;
    return out;
  }
};

TEST(LowLatencyEngine, MatchesTheReferenceThroughFactorChanges) {
  constexpr uint32_t kGrain = 512, kBlock = 256;
  Engine e(rt_engine_create(kGrain, 48000));
  ReferenceEngine ref(kGrain, 48000);
  const auto in = noise(kBlock * 188, 3);
  const double factors[] = {432.0 / 440.0, 1.5, 0.6, 1.0};
  double target = 1.0;
  float worst = 0.0f;
  std::vector<float> out(kBlock);
  for (std::size_t pos = 0, b = 0; pos < in.size(); pos += kBlock, ++b) {
    // The factor changes every 40 blocks, or 10240 frames, more than five time constants, so each
    // glide nearly settles before the next. At block 160 the list wraps round to 432/440.
    if (b % 40 == 0) rt_engine_set_factor(e.get(), factors[(b / 40) % 4]);
    // Reads the target back from the engine, so the model follows the value actually stored.
    target = e->factor.load();
    rt_engine_process_channel(e.get(), 0, in.data() + pos, 1, out.data(), 1, kBlock);
    for (uint32_t k = 0; k < kBlock; ++k) {
      worst = std::max(worst, std::fabs(out[k] - static_cast<float>(ref.step(in[pos + k], target))));
    }
  }
  EXPECT_LT(worst, 2e-5f);
}

TEST(LowLatencyEngine, FactorChangeMidBlockWaitsForTheNextBlock) {
  Engine e(rt_engine_create(256, 48000));
  Engine control(rt_engine_create(256, 48000));
  const auto in = noise(4 * 128, 5);
  std::vector<float> left(128), right(128), controlOut(128);
  // Stereo of identical input: if the factor reached channel 1 early, the channels would differ.
  for (int block = 0; block < 4; ++block) {
    const float* src = in.data() + block * 128;
    rt_engine_process_channel(e.get(), 0, src, 1, left.data(), 1, 128);
    // Falls between the two channels of block 1: channel 1 must still finish with the target
    // channel 0 started with.
    if (block == 1) rt_engine_set_factor(e.get(), 2.0);
    rt_engine_process_channel(e.get(), 1, src, 1, right.data(), 1, 128);
    rt_engine_process_channel(control.get(), 0, src, 1, controlOut.data(), 1, 128);
    EXPECT_EQ(left, right) << "block " << block;
    // Up to block 1 the output must equal that of the engine whose factor never changes, which
    // shows that the new factor did not leak in early.
    if (block <= 1) {
      EXPECT_EQ(left, controlOut) << "block " << block;
    }
  }
  EXPECT_EQ(e->blockTarget, 2.0);
  EXPECT_NE(e->rings[0].ratio, 1.0);
}

TEST(LowLatencyEngine, BadChannelOrPointerLeavesOutputUntouched) {
  Engine e(rt_engine_create(256, 48000));
  // 7.0 is a marker that input of 0.5 would not produce, so any write to the output shows.
  std::vector<float> in(64, 0.5f), out(64, 7.0f);
  rt_engine_process_channel(e.get(), 8, in.data(), 1, out.data(), 1, 64);
  rt_engine_process_channel(e.get(), 0, nullptr, 1, out.data(), 1, 64);
  rt_engine_process_channel(e.get(), 0, in.data(), 1, nullptr, 1, 64);
  for (float x : out) ASSERT_EQ(x, 7.0f);
  // A refused call must not consume input either, or channel 0 would run ahead of the others.
  EXPECT_EQ(e->rings[0].writePosition, 0u);
}

TEST(LowLatencyEngine, WindowShapes) {
  std::vector<float> t(4097);
  auto at = [&](double x) { return t[static_cast<std::size_t>(std::lround(x * 4096))]; };
  // The shape is the width of each crossfade as a share of the grain, centred on 0.25 and 0.75:
  // 0.05 rises from 0.225 to 0.275. Hence 0.224 is still zero and 0.276 already one.
  for (const double shape : {0.05, 0.01}) {  // 0.01 is built as 0.05
    pelmar_dsp::fillWindow(t.data(), shape);
    EXPECT_EQ(at(0.0), 0.0f);
    EXPECT_EQ(at(0.224), 0.0f);
    EXPECT_NEAR(at(0.25), 0.5f, 1e-3f);
    EXPECT_EQ(at(0.276), 1.0f);
    EXPECT_EQ(at(0.72), 1.0f);
    EXPECT_NEAR(at(0.75), 0.5f, 1e-3f);
    EXPECT_EQ(at(0.776), 0.0f);
    EXPECT_EQ(at(1.0), 0.0f);
  }
  for (const double shape : {0.5, 0.2, 0.05}) {
    pelmar_dsp::fillWindow(t.data(), shape);
    // Points 2048 apart are half a grain apart, the distance between the two taps, so their
    // weights must add up to one for every shape.
    for (std::size_t i = 0; i < 2048; ++i) ASSERT_NEAR(t[i] + t[i + 2048], 1.0f, 1e-6f) << shape << " " << i;
  }
  pelmar_dsp::fillWindow(t.data(), 0.5);  // Hann over the whole grain
  // sin squared of pi/8 is 0.1464466, an eighth of the way through the grain.
  EXPECT_NEAR(at(0.125), 0.1464466f, 1e-6f);
  EXPECT_EQ(at(0.5), 1.0f);
}

// DFT magnitude of an already windowed signal at frequency f (brute force; the
// phasor is rotated per sample and re-anchored every 4096 samples).
double magnitude(const std::vector<double>& x, double f, double rate) {
  const double w = 2.0 * std::numbers::pi * f / rate;
  const double cw = std::cos(w), sw = std::sin(w);
  double re = 0.0, im = 0.0, c = 1.0, s = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    // Repeated rotation accumulates rounding error over a long signal; recomputing the phasor
    // directly keeps it bounded.
    if (k % 4096 == 0) {
      c = std::cos(w * static_cast<double>(k));
      s = std::sin(w * static_cast<double>(k));
    }
    re += x[k] * c;
    im -= x[k] * s;
    // The old cosine is still needed for the sine update, so the new one is held back until after
    // it.
    const double cn = c * cw - s * sw;
    s = s * cw + c * sw;
    c = cn;
  }
  return std::hypot(re, im);
}

// Peak of the Hann-windowed spectrum between lo and hi: coarse scan, fine scan,
// then a parabola through the three best fine bins.
double peakFrequency(const std::vector<float>& signal, double lo, double hi, double rate) {
  const std::size_t n = signal.size();
  std::vector<double> x(n);
  for (std::size_t k = 0; k < n; ++k) {
    x[k] = double(signal[k]) * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n)));
  }
  double best = lo, bestMag = -1.0;
  // Three seconds of Hann-windowed signal give a main lobe about 1.3 Hz wide, so steps of 0.25 Hz
  // cannot miss it.
  for (double f = lo; f <= hi; f += 0.25) {
    const double m = magnitude(x, f, rate);
    if (m > bestMag) { bestMag = m; best = f; }
  }
  const double step = 0.01;
  double fine = best;
  bestMag = -1.0;
  // Reaches 0.3 Hz to each side, a little more than one coarse step, so a peak between two coarse
  // points is still covered.
  for (double f = best - 0.3; f <= best + 0.3; f += step) {
    const double m = magnitude(x, f, rate);
    if (m > bestMag) { bestMag = m; fine = f; }
  }
  const double a = magnitude(x, fine - step, rate), b = bestMag, c = magnitude(x, fine + step, rate);
  const double denom = a - 2 * b + c;
  // Equal neighbours mean no correction; otherwise the vertex moves towards the larger one. A zero
  // denominator means the three points lie on a line and have no vertex, so the fine result
  // stands.
  return denom == 0.0 ? fine : fine + 0.5 * step * (a - c) / denom;
}

TEST(LowLatencyEngine, Shifts440HzTo432Hz) {
  constexpr double kRate = 48000;
  Engine e(rt_engine_create(2048, kRate));
  const std::size_t total = 512 * 470;  // about 5 s in whole blocks
  std::vector<float> in(total);
  for (std::size_t k = 0; k < total; ++k) {
    in[k] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(k) / kRate));
  }
  rt_engine_set_factor(e.get(), 432.0 / 440.0);
  std::vector<float> left(total), right(total);
  for (std::size_t pos = 0; pos < total; pos += 512) {
    rt_engine_process_channel(e.get(), 0, in.data() + pos, 1, left.data() + pos, 1, 512);
    rt_engine_process_channel(e.get(), 1, in.data() + pos, 1, right.data() + pos, 1, 512);
  }
  EXPECT_EQ(left, right);
  // Past the glide and the first grain: three seconds of steady output.
  const std::vector<float> tail(left.begin() + static_cast<long>(2 * kRate), left.end());
  const double f = peakFrequency(tail, 420.0, 445.0, kRate);
  const double cents = 1200.0 * std::log2(f / 432.0);
  RecordProperty("measuredHz", std::to_string(f));
  // Two cents are about 0.5 Hz at 432 Hz, while an unshifted 440 Hz tone would be off by nearly 32
  // cents.
  EXPECT_LT(std::fabs(cents), 2.0) << f << " Hz";
  // The reference itself: the same analysis finds the input at 440 Hz.
  const std::vector<float> inTail(in.begin() + static_cast<long>(2 * kRate), in.end());
  EXPECT_NEAR(peakFrequency(inTail, 430.0, 450.0, kRate), 440.0, 0.02);
}

}  // namespace
