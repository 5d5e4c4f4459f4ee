/*
 * Exercises the rt_switch C interface in two parts: changing engines behind a gain fade, and the
 * counters for levels, gaps and timing. In the fade tests a selection takes effect through
 * rt_switch_begin_block, which advances the gain by one block; ramp then reads that block's gains
 * without advancing them. The engine changes at a block start once the gain has reached zero. The
 * counter tests feed invented levels and nanosecond times, so their results depend on no real
 * clock or audio device.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "PelmarDSP/PelmarDSP.h"

namespace {

struct SwitchDeleter {
  void operator()(rt_switch* s) const { rt_switch_destroy(s); }
};
using Switch = std::unique_ptr<rt_switch, SwitchDeleter>;

// The gain ramp of the block just begun, read through apply_fade on ones.
std::vector<float> ramp(const rt_switch* sw, uint32_t frames) {
  // With ones as input the output is the gain itself. Call this after rt_switch_begin_block, with
  // the same frame count.
  std::vector<float> ones(frames, 1.0f);
  rt_switch_apply_fade(sw, ones.data(), 1, frames);
  return ones;
}

TEST(Switch, FadeOutSwitchFadeInAt48kHz) {
  Switch sw(rt_switch_create(48000));
  rt_switch_select(sw.get(), 2);
  struct Row { int32_t engine; int32_t switched; float endGain; };
  // The fade lasts 1200 frames at 48 kHz, so one block moves the gain by 512 / 1200 = 0.4267. It
  // reaches zero 176 frames into block 3, yet engine 2 is reported from block 4, which rises from
  // zero.
  const Row rows[] = {
      {0, 0, 0.5733f}, {0, 0, 0.1467f}, {0, 0, 0.0f}, {2, 1, 0.4267f}, {2, 0, 0.8533f}, {2, 0, 1.0f},
  };
  int block = 1;
  for (const auto& row : rows) {
    int32_t switched = -1;
    EXPECT_EQ(rt_switch_begin_block(sw.get(), 512, &switched), row.engine) << "block " << block;
    EXPECT_EQ(switched, row.switched) << "block " << block;
    EXPECT_NEAR(ramp(sw.get(), 512).back(), row.endGain, 1e-4f) << "block " << block;
    ++block;
  }
  EXPECT_EQ(rt_switch_active(sw.get()), 2);
  EXPECT_EQ(rt_switch_begin_block(sw.get(), 512, nullptr), 2);  // block 7: steady
  const auto steady = ramp(sw.get(), 512);
  EXPECT_EQ(steady, std::vector<float>(512, 1.0f));
  EXPECT_EQ(rt_switch_frames(sw.get()), 7u * 512u);
}

TEST(Switch, FadeRampIsTheSameForEveryChannelAndStride) {
  Switch sw(rt_switch_create(48000));
  rt_switch_select(sw.get(), 1);
  rt_switch_begin_block(sw.get(), 4, nullptr);
  std::vector<float> interleaved(8, 1.0f);
  // Both channels are faded from the same begun block. If apply_fade advanced the gain, the second
  // call would continue the ramp and the channels would differ.
  rt_switch_apply_fade(sw.get(), interleaved.data(), 2, 4);
  rt_switch_apply_fade(sw.get(), interleaved.data() + 1, 2, 4);
  const float step = 1.0f / 1200.0f;
  for (int f = 0; f < 4; ++f) {
    EXPECT_NEAR(interleaved[2 * f], 1.0f - step * (f + 1), 1e-7f);
    EXPECT_EQ(interleaved[2 * f], interleaved[2 * f + 1]);
  }
}

TEST(Switch, ReturningBeforeTheFadeEndsDoesNotSwitch) {
  Switch sw(rt_switch_create(48000));
  rt_switch_select(sw.get(), 2);
  rt_switch_begin_block(sw.get(), 512, nullptr);  // gain 1 → 0.5733
  rt_switch_select(sw.get(), 0);
  int32_t switched = -1;
  // Engine 0 is selected again while the gain is still 0.5733, so the fade turns round: 0.5733 +
  // 512 / 1200 = 1.0 on the block's last frame.
  EXPECT_EQ(rt_switch_begin_block(sw.get(), 512, &switched), 0);
  EXPECT_EQ(switched, 0);
  const auto r = ramp(sw.get(), 512);
  EXPECT_NEAR(r.front(), 0.5733f + 1.0f / 1200.0f, 1e-4f);  // rising from where it was
  EXPECT_NEAR(r.back(), 1.0f, 1e-6f);
  EXPECT_EQ(rt_switch_active(sw.get()), 0);
}

TEST(Switch, SelectClampsAndNullIsHarmless) {
  Switch sw(rt_switch_create(48000));
  // Selections are held to 0 through 2, so 7 is stored as 2 and -3 as 0.
  const std::pair<int32_t, int32_t> rows[] = {{7, 2}, {-3, 0}, {1, 1}, {2, 2}, {0, 0}};
  for (const auto& [in, stored] : rows) {
    rt_switch_select(sw.get(), in);
    EXPECT_EQ(rt_switch_selected(sw.get()), stored) << in;
  }
  // Starting from 5 shows that a null handle still gets the flag written as 0.
  int32_t switched = 5;
  EXPECT_EQ(rt_switch_begin_block(nullptr, 512, &switched), 0);
  EXPECT_EQ(switched, 0);
  rt_switch_select(nullptr, 1);
  rt_switch_note_levels(nullptr, 1, 1);
  rt_switch_note_block_time(nullptr, 1, 1, 1);
  rt_switch_note_callback_gap(nullptr, 1, 1, 1);
  rt_switch_apply_fade(nullptr, nullptr, 1, 1);
  rt_switch_destroy(nullptr);
  EXPECT_EQ(rt_switch_selected(nullptr), 0);
  EXPECT_EQ(rt_switch_frames(nullptr), 0u);
  EXPECT_EQ(rt_switch_peak_load_permille(nullptr), 0u);
}

TEST(Switch, RateZeroFadesOver1200Frames) {
  Switch sw(rt_switch_create(0));
  rt_switch_select(sw.get(), 2);
  rt_switch_begin_block(sw.get(), 600, nullptr);
  EXPECT_NEAR(ramp(sw.get(), 600).back(), 0.5f, 1e-6f);
  rt_switch_begin_block(sw.get(), 600, nullptr);
  // Two blocks of 600 frames end exactly at zero, hence the exact comparison; the third block then
  // reports the new engine.
  EXPECT_EQ(ramp(sw.get(), 600).back(), 0.0f);
  EXPECT_EQ(rt_switch_begin_block(sw.get(), 600, nullptr), 2);
}

TEST(Switch, SourceGapsCountShortDropoutsOnly) {
  struct Row { const char* name; uint32_t silentBlocks; uint64_t gaps; };
  // Up to 12 silent blocks between sounds count as one gap, whatever their number; 13 or more
  // count as none. An input level of 5e-6 is still silence.
  const Row rows[] = {{"five", 5, 1}, {"one", 1, 1}, {"twelve", 12, 1}, {"thirteen", 13, 0}, {"250", 250, 0}};
  for (const auto& row : rows) {
    Switch sw(rt_switch_create(48000));
    rt_switch_note_levels(sw.get(), 0.5f, 0.5f);
    for (uint32_t k = 0; k < row.silentBlocks; ++k) rt_switch_note_levels(sw.get(), 5e-6f, 0.0f);
    rt_switch_note_levels(sw.get(), 0.5f, 0.5f);
    EXPECT_EQ(rt_switch_source_gaps(sw.get()), row.gaps) << row.name;
    // Whatever happened, the sound re-armed the detector: a short gap now counts.
    rt_switch_note_levels(sw.get(), 0.0f, 0.0f);
    rt_switch_note_levels(sw.get(), 0.5f, 0.5f);
    EXPECT_EQ(rt_switch_source_gaps(sw.get()), row.gaps + 1) << row.name;
  }
  Switch quiet(rt_switch_create(48000));  // no sound yet: not armed
  rt_switch_note_levels(quiet.get(), 0.0f, 0.0f);
  rt_switch_note_levels(quiet.get(), 0.5f, 0.0f);
  EXPECT_EQ(rt_switch_source_gaps(quiet.get()), 0u);
}

TEST(Switch, LevelsInPermille) {
  Switch sw(rt_switch_create(48000));
  struct Row { float in, out; uint32_t inLevel, outLevel; };
  // Levels are clamped to 0..1 and rounded to the nearest permille: 0.4996 gives 499.6 and so 500,
  // 0.0005 gives 0.5 and so 1. NaN reads as 0.
  const Row rows[] = {{1.7f, 0.4996f, 1000, 500}, {-0.2f, -0.3f, 0, 0}, {0.0004f, 2.0f, 0, 1000},
                      {0.0005f, 0.25f, 1, 250},   {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(), 0, 0}};
  for (const auto& row : rows) {
    rt_switch_note_levels(sw.get(), row.in, row.out);
    EXPECT_EQ(rt_switch_in_level_permille(sw.get()), row.inLevel) << row.in;
    EXPECT_EQ(rt_switch_out_level_permille(sw.get()), row.outLevel) << row.out;
  }
}

TEST(Switch, LateWakeupsAt512Frames) {
  Switch sw(rt_switch_create(48000));
  struct Row { uint64_t gapNs; uint64_t late; uint32_t worst; };
  // A period is 512 / 48000 s = 10.667 ms, and a gap is late above 1.5 periods, 16 ms. The worst
  // value is the excess over one period: 16.1 - 10.667 ms = 5433 µs. One second still counts, two
  // seconds are ignored.
  const Row rows[] = {{15'900'000, 0, 0},       {16'000'000, 0, 0},    {16'100'000, 1, 5433},
                      {2'000'000'000, 1, 5433}, {1'000'000'000, 2, 989333}, {20'000'000, 3, 989333}};
  for (const auto& row : rows) {
    rt_switch_note_callback_gap(sw.get(), row.gapNs, 512, 48000);
    EXPECT_EQ(rt_switch_late_wakeups(sw.get()), row.late) << row.gapNs;
    EXPECT_EQ(rt_switch_worst_gap_micros(sw.get()), row.worst) << row.gapNs;
  }
  // With zero frames or a zero rate there is no period to compare with, so neither call may count.
  rt_switch_note_callback_gap(sw.get(), 500'000'000, 0, 48000);
  rt_switch_note_callback_gap(sw.get(), 500'000'000, 512, 0);
  EXPECT_EQ(rt_switch_late_wakeups(sw.get()), 3u);
}

TEST(Switch, BlockTimeAt480Frames) {
  Switch sw(rt_switch_create(48000));
  struct Row { uint64_t ns; uint64_t late; uint32_t peak; };
  // The budget is 480 / 48000 s = 10 ms, and using all of it is already late. 9,999,999 ns rounds
  // to 1000 permille without being late; 7 s would be 700000 and stops at 65535. The peak does not
  // fall again.
  const Row rows[] = {{4'000'000, 0, 400},      {9'999'999, 0, 1000},  {10'000'000, 1, 1000},
                      {20'000'000, 2, 2000},    {7'000'000'000, 3, 65535}, {1'000, 3, 65535}};
  for (const auto& row : rows) {
    rt_switch_note_block_time(sw.get(), row.ns, 480, 48000);
    EXPECT_EQ(rt_switch_late_blocks(sw.get()), row.late) << row.ns;
    EXPECT_EQ(rt_switch_peak_load_permille(sw.get()), row.peak) << row.ns;
  }
  Switch fresh(rt_switch_create(48000));
  rt_switch_note_block_time(fresh.get(), 4'000'000, 480, 48000);
  EXPECT_EQ(rt_switch_peak_load_permille(fresh.get()), 400u);
}

}  // namespace
