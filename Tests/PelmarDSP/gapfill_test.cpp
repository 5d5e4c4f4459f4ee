#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "PelmarDSP/PelmarDSP.h"

namespace {

struct Deleter {
  void operator()(rt_gapfill* g) const { rt_gapfill_destroy(g); }
  void operator()(rt_engine* e) const { rt_engine_destroy(e); }
};
using Gapfill = std::unique_ptr<rt_gapfill, Deleter>;
using Engine = std::unique_ptr<rt_engine, Deleter>;

constexpr double kRate = 48000;
constexpr uint32_t kBlock = 256;

// A player that misses cycles and then goes on where it stopped: its tone with
// `gap` frames of silence at `where`.
std::vector<float> toneWithGap(double f, std::size_t total, std::size_t where, std::size_t gap) {
  std::vector<float> v(total, 0.0f);
  for (std::size_t k = 0, t = 0; k < total; ++k) {
    if (k >= where && k < where + gap) continue;
    v[k] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(t++) / kRate));
  }
  return v;
}

// Places where a steady tone of frequency f leaves its course (a gap, a jump):
// the residual of the two-term sine recursion above 2 % of the amplitude, at
// least 10 ms apart; the rule the dropout benchmark hears with.
std::size_t discontinuities(const std::vector<float>& x, double f) {
  const double c = 2.0 * std::cos(2.0 * std::numbers::pi * f / kRate);
  std::vector<std::size_t> at;
  for (std::size_t n = 2; n < x.size(); ++n) {
    const double r = double(x[n]) - c * double(x[n - 1]) + double(x[n - 2]);
    if (std::fabs(r) <= 0.02 * 0.5) continue;
    if (at.empty() || n - at.back() > static_cast<std::size_t>(kRate / 100)) at.push_back(n);
  }
  return at.size();
}

// Through the filler (when given) and the low-latency engine at 432/440, in blocks.
std::vector<float> retune(const std::vector<float>& in, rt_gapfill* g) {
  Engine e(rt_engine_create(2048, kRate));
  rt_engine_set_factor(e.get(), 432.0 / 440.0);
  rt_engine_reset(e.get());
  std::vector<float> out(in.size());
  for (std::size_t pos = 0; pos < in.size(); pos += kBlock) {
    uint32_t stride = 1;
    const float* block = rt_gapfill_process(g, 0, in.data() + pos, 1, kBlock, &stride);
    rt_engine_process_channel(e.get(), 0, block, stride, out.data() + pos, 1, kBlock);
  }
  return out;
}

TEST(Gapfill, ALatePlayerIsNotHeardThroughTheEngine) {
  struct Row { double hz; std::size_t gapBlocks; };
  const Row rows[] = {{440, 1}, {440, 3}, {110, 1}, {1000, 2}, {220, 4}};
  for (const Row& row : rows) {
    const std::size_t total = kBlock * 750, where = kBlock * 500;
    const auto in = toneWithGap(row.hz, total, where, kBlock * row.gapBlocks);
    Gapfill g(rt_gapfill_create(1, kRate, 4096));
    const auto plain = retune(in, nullptr);
    const auto filled = retune(in, g.get());
    // From one grain before the gap: the engine's own start is long past.
    const auto from = [&](const std::vector<float>& v) {
      return std::vector<float>(v.begin() + static_cast<long>(where - 2048), v.end());
    };
    const double heardHz = row.hz * 432.0 / 440.0;
    // Without it the hole is heard, through both of the engine's taps.
    EXPECT_GE(discontinuities(from(plain), heardHz), 1u) << row.hz << " Hz, " << row.gapBlocks << " blocks";
    EXPECT_EQ(discontinuities(from(filled), heardHz), 0u) << row.hz << " Hz, " << row.gapBlocks << " blocks";
    EXPECT_EQ(rt_gapfill_fills(g.get()), 1u);
  }
}

TEST(Gapfill, KeepsTheLevelWhereTheFillMeetsTheReturningInput) {
  // Whatever phase the repeated period has when the player comes back, the
  // crossfade neither dips nor swells: the loudest sample of every period-long
  // stretch through fill and crossfade stays near the tone's 0.5.
  for (const std::size_t gapBlocks : {1u, 2u, 3u}) {
    for (const double hz : {440.0, 330.0, 1000.0}) {
      const std::size_t where = kBlock * 40;
      const auto in = toneWithGap(hz, kBlock * 60, where, kBlock * gapBlocks);
      Gapfill g(rt_gapfill_create(1, kRate, kBlock));
      std::vector<float> out;
      for (std::size_t pos = 0; pos < in.size(); pos += kBlock) {
        uint32_t stride = 1;
        const float* b = rt_gapfill_process(g.get(), 0, in.data() + pos, 1, kBlock, &stride);
        for (uint32_t k = 0; k < kBlock; ++k) out.push_back(b[k * stride]);
      }
      const auto period = static_cast<std::size_t>(kRate / hz) + 1;
      double lowest = 1.0, highest = 0.0;
      for (std::size_t k = where - kBlock; k < where + kBlock * (gapBlocks + 1); ++k) {
        float peak = 0.0f;
        for (std::size_t j = k; j < k + period; ++j) peak = std::max(peak, std::fabs(out[j]));
        lowest = std::min(lowest, double(peak));
        highest = std::max(highest, double(peak));
      }
      EXPECT_GT(lowest, 0.45) << hz << " Hz, " << gapBlocks << " blocks";
      EXPECT_LT(highest, 0.55) << hz << " Hz, " << gapBlocks << " blocks";
    }
  }
}

TEST(Gapfill, LeavesSoundSilenceAndEndingsAlone) {
  Gapfill g(rt_gapfill_create(2, kRate, kBlock));
  std::vector<float> out;
  const auto pass = [&](const std::vector<float>& in, uint32_t channel = 0) {
    out.clear();
    for (std::size_t pos = 0; pos < in.size(); pos += kBlock) {
      uint32_t stride = 0;
      const float* b = rt_gapfill_process(g.get(), channel, in.data() + pos, 1, kBlock, &stride);
      for (uint32_t k = 0; k < kBlock; ++k) out.push_back(b[k * stride]);
    }
  };
  // Silence from the start stays silence: there is nothing to repeat.
  pass(std::vector<float>(kBlock * 40, 0.0f));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }));
  // Sound passes as it is, the very same buffer.
  const auto tone = toneWithGap(440, kBlock * 20, 0, 0);
  uint32_t stride = 0;
  EXPECT_EQ(rt_gapfill_process(g.get(), 1, tone.data(), 2, kBlock, &stride), tone.data());
  EXPECT_EQ(stride, 2u);
  // A tone that stops for good: filled for about 21 ms, fading, then silence.
  const std::size_t stop = kBlock * 100;
  pass(toneWithGap(440, kBlock * 200, stop, kBlock * 100));
  EXPECT_NE(out[stop + 500], 0.0f);
  EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(stop + 0.0214 * kRate), out.end(),
                          [](float x) { return x == 0.0f; }));
  EXPECT_EQ(rt_gapfill_fills(g.get()), 1u);
  // A click before the silence repeats no period: it is not echoed.
  for (const std::size_t at : {kBlock - 1, kBlock - 100, kBlock - 200}) {
    Gapfill fresh(rt_gapfill_create(1, kRate, kBlock));
    std::vector<float> click(kBlock * 2, 0.0f);
    click[at] = 0.8f;
    (void)rt_gapfill_process(fresh.get(), 0, click.data(), 1, kBlock, nullptr);
    // The silent block after it passes as it is, the very same buffer.
    EXPECT_EQ(rt_gapfill_process(fresh.get(), 0, click.data() + kBlock, 1, kBlock, nullptr), click.data() + kBlock)
        << "click " << kBlock - at << " frames before the silence";
    EXPECT_EQ(rt_gapfill_fills(fresh.get()), 0u);
  }
  // What it cannot look at passes untouched.
  const std::vector<float> silence(kBlock * 2, 0.0f);
  EXPECT_EQ(rt_gapfill_process(g.get(), 0, silence.data(), 1, kBlock * 2, nullptr), silence.data());
  EXPECT_EQ(rt_gapfill_process(g.get(), 2, silence.data(), 1, kBlock, nullptr), silence.data());
  EXPECT_EQ(rt_gapfill_process(nullptr, 0, silence.data(), 1, kBlock, nullptr), silence.data());
  EXPECT_EQ(rt_gapfill_create(0, kRate, kBlock), nullptr);
  EXPECT_EQ(rt_gapfill_create(9, kRate, kBlock), nullptr);
}

}  // namespace
