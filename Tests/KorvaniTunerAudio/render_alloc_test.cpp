// The render path runs on the real-time IO thread: after the chain is built it must
// not allocate, whatever the control side does meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "AllocCounter.h"
#include "PelmarCore/Enginewechsel.h"
#include "RenderFixture.h"

namespace {

using korvani::audio::test::Buffers;
using korvani::audio::test::Chain;

TEST(RenderBlockAllocations, ThousandsOfBlocksWithSwitchesAndFactorChangesAllocateNothing) {
  KORVANI_REQUIRE_ALLOC_COUNTING();
  Chain chain(2, 2048);
  constexpr std::uint32_t kFrames = 512;
  Buffers in({1, 1}, kFrames);
  Buffers out({2}, kFrames);
  std::vector<float> analysis(8192);
  const double factors[] = {432.0 / 440.0, 1.0, 0.8, 1.25, 5.0, -1.0};
  const int engines[] = {0, 2, 1, 0};
  double phase = 0.0;
  std::uint32_t loudest = 0;
  rt_gapfill* gapfill = rt_gapfill_create(2, 48000, kFrames);
  chain.ctx.gapfill = gapfill;

  korvani::test::AllocScope scope;
  for (int block = 0; block < 6000; ++block) {
    // Now and then a block the player missed: the engine fills it in.
    const bool missed = block % 97 == 96;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      in.at(0, f) = missed ? 0.0f : static_cast<float>(0.5 * std::sin(phase));
      in.at(1, f) = missed ? 0.0f : static_cast<float>(0.25 * std::cos(phase));
      if (!missed) phase += 2.0 * std::numbers::pi * 440.0 / 48000.0;
    }
    chain.render(in, out);
    if (block % 10 == 9) rt_fifo_read(chain.ctx.analysisFifo, analysis.data(), 8192);
    if (block % 50 == 0) rt_engine_set_factor(chain.ctx.lowLatency, factors[(block / 50) % 6]);
    if (block % 200 == 0) {
      const int next = engines[(block / 200) % 4];
      if (pelmar::Enginewechsel::darfZuruecksetzen(next, rt_switch_selected(chain.ctx.switcher),
                                                   rt_switch_active(chain.ctx.switcher), 4.0)) {
        if (next == 0) rt_engine_reset(chain.ctx.lowLatency);
      }
      rt_switch_select(chain.ctx.switcher, next);
    }
    loudest = std::max(loudest, rt_switch_out_level_permille(chain.ctx.switcher));
    (void)rt_engine_underruns(chain.ctx.lowLatency);
  }
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_GT(rt_gapfill_fills(gapfill), 0u);  // the fill path ran
  rt_gapfill_destroy(gapfill);
  EXPECT_EQ(rt_switch_frames(chain.ctx.switcher), 6000u * kFrames);
  EXPECT_GT(loudest, 400u);  // the low-latency engine really rendered the sine
}

}  // namespace
