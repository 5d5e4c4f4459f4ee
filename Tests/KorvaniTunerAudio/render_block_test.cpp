/*
 * Feeds hand-built buffer lists through the render callback and checks the samples that come out,
 * the analysis FIFO and the counters kept by the switcher and the low-latency engine. Each test
 * builds its own chain, so delay lines are empty and counters start at zero. Input passes through
 * the selected engine into the output, while input channel 0 also goes unretuned to the FIFO.
 * Output buffers are mostly prefilled with 9.0, a value no engine produces here, so a frame the
 * callback leaves untouched fails the comparison. The host clock values are globals and outlive a
 * single test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "RenderFixture.h"

namespace {

using korvani::audio::test::Buffers;
using korvani::audio::test::Chain;
namespace vt = korvani::audio::test;

// 33 frames: output frame 33 carries input frame 0, and frames 0 to 32 are zero.
constexpr std::uint32_t kDelay = 64 / 2 + 1;  // the low-latency engine at factor 1 and grain 64

// Distinct, recognisable input per channel.
float sample(std::uint32_t channel, std::size_t frame) {
  // The ramp repeats after 500 frames. At the same frame the two channels are always 0.4 apart, so
  // swapped channels show at once, and a delay wrong by a single frame shifts the value by 0.001.
  return 0.001f * static_cast<float>(frame % 500) + (channel == 0 ? 0.1f : -0.3f);
}

// Takes each record as one channel and skips records without data. firstFrame continues the ramp
// across blocks; passing 0 every time would restart it and break the comparison with the delayed
// input.
void fillPlanar(Buffers& in, std::size_t firstFrame, std::uint32_t frames) {
  for (std::uint32_t c = 0; c < in.records.size(); ++c) {
    if (in.records[c].data == nullptr) continue;
    for (std::uint32_t f = 0; f < frames; ++f) in.at(c, f) = sample(c, firstFrame + f);
  }
}

TEST(RenderBlock, RetunesPlanarInputIntoInterleavedOutput) {
  Chain chain;
  Buffers in({1, 1}, 128);
  Buffers out({2}, 128, 9.0f);
  for (std::size_t block = 0; block < 4; ++block) {
    fillPlanar(in, block * 128, 128);
    chain.render(in, out);
    for (std::uint32_t f = 0; f < 128; ++f) {
      const std::size_t t = block * 128 + f;
      for (std::uint32_t c = 0; c < 2; ++c) {
        // Compared for exact equality: at factor 1 the engine has to pass samples through
        // unchanged, only 33 frames later, also across block borders. Frame 128, the first of
        // block 1, must hold input frame 95 from block 0.
        const float expect = t < kDelay ? 0.0f : sample(c, t - kDelay);
        ASSERT_EQ(out.at(0, f, c), expect) << "frame " << t << " channel " << c;
      }
    }
  }
  // The analysis stream is input channel 0, unretuned, every frame.
  const auto fifo = chain.drainFifo();
  ASSERT_EQ(fifo.size(), 512u);
  for (std::size_t t = 0; t < 512; ++t) ASSERT_EQ(fifo[t], sample(0, t));
  EXPECT_EQ(rt_switch_frames(chain.ctx.switcher), 512u);
  // The last block covers frames 384 to 511 and so contains frame 499, the top of the ramp on
  // channel 0.
  EXPECT_EQ(rt_switch_in_level_permille(chain.ctx.switcher), 599u);  // 0.1 + 0.499 in the last block
  EXPECT_EQ(rt_engine_underruns(chain.ctx.lowLatency), 0u);
}

// Runs the same sequence without and with the gap filler. The first pass proves that the missed
// block really comes out silent, so that the level in the second pass can only stem from the
// filler.
TEST(RenderBlock, ALatePlayersSilentBlockReachesTheEngineFilled) {
  for (const bool filler : {false, true}) {
    Chain chain;  // grain 64 at factor 1: a plain delay of kDelay frames
    rt_gapfill* gapfill = filler ? rt_gapfill_create(2, 48000, 128) : nullptr;
    chain.ctx.gapfill = gapfill;
    Buffers in({1, 1}, 128);
    Buffers out({2}, 128);
    for (std::size_t block = 0; block < 20; ++block) {
      fillPlanar(in, block * 128, 128);
      chain.render(in, out);
    }
    // The player misses a cycle: the tap hands over silence on every channel.
    for (std::uint32_t c = 0; c < 2; ++c)
      for (std::uint32_t f = 0; f < 128; ++f) in.at(c, f) = 0.0f;
    chain.render(in, out);
    for (std::uint32_t c = 0; c < 2; ++c) {
      double sum = 0.0;
      // The first 33 output frames still carry the tail of the previous block through the delay.
      // Only the 95 frames after them show what the engine received for the missed block.
      for (std::uint32_t f = kDelay; f < 128; ++f) sum += double(std::fabs(out.at(0, f, c)));
      const double mean = sum / (128 - kDelay);
      if (filler) EXPECT_GT(mean, 0.05) << "channel " << c;
      else EXPECT_EQ(mean, 0.0) << "channel " << c;
    }
    // The chain's context still holds this pointer, so no render may follow.
    rt_gapfill_destroy(gapfill);
  }
}

TEST(RenderBlock, ShortInputLeavesSilentTails) {
  Chain chain;
  Buffers in({2}, 256, 0.5f);
  Buffers out({1, 1}, 512, 9.0f);
  chain.render(in, out);
  for (std::size_t b = 0; b < 2; ++b) {
    for (std::size_t f = 256; f < 512; ++f) ASSERT_EQ(out.at(b, f), 0.0f) << b << " " << f;
    EXPECT_EQ(out.at(b, 255), 0.5f);  // past the delay the constant input comes through
  }
  // Frames are counted by what the input supplied, 256, not by the 512 the output asked for.
  EXPECT_EQ(rt_switch_frames(chain.ctx.switcher), 256u);
  EXPECT_EQ(chain.drainFifo().size(), 256u);
}

TEST(RenderBlock, MissingListsTouchNothingElse) {
  Chain chain;
  Buffers none({}, 0);
  Buffers in({2}, 128, 0.5f);
  Buffers out({2}, 128, 9.0f);
  // The output holds 128 frames of 2 channels, so all 256 samples must be overwritten with zero.
  chain.render(none, out);  // no input at all: silence
  EXPECT_EQ(out.storage[0], std::vector<float>(256, 0.0f));
  chain.render(in, none);   // no output: nothing
  korvani::audio::renderBlock(&chain.ctx, &in.list, nullptr);
  korvani::audio::renderBlock(nullptr, &in.list, &out.list);
  // None of the four incomplete calls may feed the analysis or move a counter, although two of
  // them carry valid input.
  EXPECT_TRUE(chain.drainFifo().empty());
  EXPECT_EQ(rt_switch_frames(chain.ctx.switcher), 0u);
  EXPECT_EQ(rt_switch_in_level_permille(chain.ctx.switcher), 0u);
  EXPECT_EQ(chain.ctx.lastCallbackStart, 0u);
}

TEST(RenderBlock, SurplusOutputChannelsAreSilenced) {
  Chain chain;
  Buffers in({2}, 64, 0.5f);
  Buffers out({6}, 64, 9.0f);
  chain.render(in, out);
  for (std::size_t f = 0; f < 64; ++f) {
    for (std::size_t c = 2; c < 6; ++c) ASSERT_EQ(out.at(0, f, c), 0.0f) << f << " " << c;
    EXPECT_EQ(out.at(0, f, 0), f < kDelay ? 0.0f : 0.5f);
  }
}

// This engine treats its channels separately: channel 0 plays on while channel 1 is silenced, and
// the block counts as one underrun.
TEST(RenderBlock, LowLatencyMissingInputChannelIsSilentAndCounted) {
  Chain chain;
  Buffers in({1}, 128, 0.5f);  // only channel 0
  Buffers out({1, 1}, 128, 9.0f);
  chain.render(in, out);
  EXPECT_EQ(out.at(0, 127), 0.5f);
  EXPECT_EQ(out.storage[1], std::vector<float>(128, 0.0f));
  EXPECT_EQ(rt_engine_underruns(chain.ctx.lowLatency), 1u);
}

TEST(RenderBlock, StretchMissingOutputChannelSilencesTheBlockAndCountsOnce) {
  Chain chain;
  rt_switch_select(chain.ctx.switcher, 2);
  Buffers in({1, 1}, 512, 0.5f);
  Buffers full({1, 1}, 512);
  // The fade takes 1200 frames, so the third block of 512 completes it and the fourth leaves a
  // margin.
  for (int block = 0; block < 4; ++block) chain.render(in, full);  // fade out, switch
  ASSERT_EQ(rt_switch_active(chain.ctx.switcher), 2);
  // Compared as a difference, so that the count does not depend on what the switch-over blocks
  // did.
  const auto before = rt_engine_underruns(chain.ctx.lowLatency);
  Buffers out({1}, 512, 9.0f);  // output channel 1 missing
  chain.render(in, out);
  EXPECT_EQ(out.storage[0], std::vector<float>(512, 0.0f));
  EXPECT_EQ(rt_engine_underruns(chain.ctx.lowLatency), before + 1);
}

TEST(RenderBlock, StretchEngineThatIsMissingGivesSilenceNotStaleOutput) {
  Chain chain;
  rt_switch_select(chain.ctx.switcher, 1);
  Buffers in({1, 1}, 512, 0.5f);
  Buffers out({1, 1}, 512, 9.0f);
  for (int block = 0; block < 5; ++block) {
    // Refilled before every block; otherwise zeros from an earlier block could pass for silence
    // written in the last one.
    std::fill(out.storage[0].begin(), out.storage[0].end(), 9.0f);
    std::fill(out.storage[1].begin(), out.storage[1].end(), 9.0f);
    chain.render(in, out);
  }
  EXPECT_EQ(out.storage[0], std::vector<float>(512, 0.0f));
  EXPECT_EQ(out.storage[1], std::vector<float>(512, 0.0f));
  EXPECT_EQ(rt_engine_underruns(chain.ctx.lowLatency), 0u);
}

TEST(RenderBlock, FadeOutIsAppliedToEveryChannel) {
  Chain chain;
  Buffers in({1, 1}, 512, 0.5f);
  Buffers out({2}, 512);
  chain.render(in, out);  // fill the delay line
  rt_switch_select(chain.ctx.switcher, 2);
  chain.render(in, out);
  const float step = 1.0f / 1200.0f;
  for (std::size_t f : {0u, 100u, 511u}) {
    // Frame f is scaled by 1 - (f + 1) / 1200: at frame 0 that is 0.99917, at frame 511 it is
    // 0.57333, giving an output of about 0.28667. Both channels need the same gain at the same
    // frame.
    const float gain = 1.0f - step * static_cast<float>(f + 1);
    EXPECT_NEAR(out.at(0, f, 0), 0.5f * gain, 1e-6f) << f;
    EXPECT_NEAR(out.at(0, f, 1), 0.5f * gain, 1e-6f) << f;
  }
  EXPECT_EQ(rt_switch_out_level_permille(chain.ctx.switcher), 500u);  // the ramp starts just below 1
}

TEST(RenderBlock, MissingInputChannelZeroFeedsNoAnalysis) {
  Chain chain;
  Buffers in({1, 1}, 128, 0.5f);
  in.records[0].data = nullptr;
  Buffers out({1, 1}, 128);
  chain.render(in, out);
  EXPECT_TRUE(chain.drainFifo().empty());
  // The missing channel counts once, and channel 1 still renders as usual.
  EXPECT_EQ(rt_engine_underruns(chain.ctx.lowLatency), 1u);
  EXPECT_EQ(out.at(1, 127), 0.5f);
}

TEST(RenderBlock, TimingFromTheHostClock) {
  Chain chain;
  chain.ctx.hostClock = vt::virtualClock;
  Buffers in({1, 1}, 512, 0.5f);
  Buffers out({1, 1}, 512);
  vt::gNow = 20'000'000;   // a gap from 0 would look late: the first block must not measure one
  // The clock returns gNow and then advances by gTick, so the reading at the end of the block is
  // 31'000'000. 11 / 10.667 gives a load of 1031 permille.
  vt::gTick = 11'000'000;  // each block takes 11 ms of a 10.667 ms budget
  chain.render(in, out);
  EXPECT_EQ(rt_switch_late_wakeups(chain.ctx.switcher), 0u);
  EXPECT_EQ(rt_switch_late_blocks(chain.ctx.switcher), 1u);
  EXPECT_EQ(rt_switch_peak_load_permille(chain.ctx.switcher), 1031u);
  EXPECT_EQ(chain.ctx.lastCallbackStart, 20'000'000u);

  // 17 ms minus the 10.667 ms period leaves 6.333 ms, reported as 6333 microseconds. The 1 ms of
  // processing adds no late block.
  vt::gNow = 37'000'000;  // 17 ms after the last start: late by 6.333 ms
  vt::gTick = 1'000'000;
  chain.render(in, out);
  EXPECT_EQ(rt_switch_late_wakeups(chain.ctx.switcher), 1u);
  EXPECT_EQ(rt_switch_worst_gap_micros(chain.ctx.switcher), 6333u);
  EXPECT_EQ(chain.ctx.lastCallbackStart, 37'000'000u);

  // Ticks are converted through the timebase; a denominator of 0 counts as 1/1.
  chain.ctx.timebaseNumerator = 3;
  chain.ctx.timebaseDenominator = 2;
  // 12 ms is 1.333 ms over the period and still passes as punctual, so a wakeup needs more than a
  // slight overrun to count. As processing time the same 12 ms is over budget: 12 / 10.667 =
  // 1.125.
  vt::gNow = 45'000'000;  // 8 ticks × 3/2 = 12 ms: not late
  vt::gTick = 8'000'000;  // 12 ms of processing: a late block
  chain.render(in, out);
  EXPECT_EQ(rt_switch_late_wakeups(chain.ctx.switcher), 1u);
  EXPECT_EQ(rt_switch_late_blocks(chain.ctx.switcher), 2u);
  EXPECT_EQ(rt_switch_peak_load_permille(chain.ctx.switcher), 1125u);
  chain.ctx.timebaseDenominator = 0;
  // The numerator is still 3. If only the denominator were replaced, 11'000'000 ticks would become
  // 33 ms and count as a late wakeup; the whole fraction has to fall back to 1/1.
  vt::gNow = 56'000'000;  // 11 ms at 1/1: not late
  chain.render(in, out);
  EXPECT_EQ(rt_switch_late_wakeups(chain.ctx.switcher), 1u);
  // Shared by all tests that use this clock, so the advance is switched off again.
  vt::gTick = 0;
}

// The splice engine in engine 0's place: every channel through it at its start
// delay (factor 1), and a missing channel silences the whole block, counted once,
// since its taps jump together.
TEST(RenderBlock, SpliceInEngineZerosPlaceRendersAllChannelsOrNone) {
  Chain chain;
  chain.ctx.splice = rt_splice_create(2, 48000);
  // The delay is asked of the engine in seconds and rounded to whole frames, so the test follows
  // the engine's own start delay instead of a fixed number.
  const auto delay = static_cast<std::size_t>(std::lround(rt_splice_start_delay_seconds(chain.ctx.splice) * 48000));
  Buffers in({1, 1}, 512);
  Buffers out({1, 1}, 512, 9.0f);
  for (std::size_t block = 0; block < 3; ++block) {
    fillPlanar(in, block * 512, 512);
    chain.render(in, out);
    for (std::uint32_t f = 0; f < 512; ++f) {
      const std::size_t t = block * 512 + f;
      for (std::uint32_t c = 0; c < 2; ++c) {
        ASSERT_EQ(out.at(c, f), t < delay ? 0.0f : sample(c, t - delay)) << "frame " << t << " channel " << c;
      }
    }
  }
  Buffers half({1}, 512, 0.5f);  // input channel 1 missing
  chain.render(half, out);
  EXPECT_EQ(out.storage[0], std::vector<float>(512, 0.0f));
  EXPECT_EQ(out.storage[1], std::vector<float>(512, 0.0f));
  // The missing channel is booked on the low-latency engine's counter even though the splice
  // engine did the rendering.
  EXPECT_EQ(rt_engine_underruns(chain.ctx.lowLatency), 1u);
  rt_splice_destroy(chain.ctx.splice);
}

}  // namespace
