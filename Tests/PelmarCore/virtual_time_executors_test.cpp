// Virtual time must run tasks in due-time order, honour cancellation and keep
// repeating timers exact, or every supervision test built on it lies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PelmarCore/AppIdentity.h"
#include "PelmarCore/VirtualTime.h"

using korvani::VirtualTime;

TEST(VirtualTimeExecutors, RunsEverythingInDueOrderAcrossQueuesAndMainLoop) {
  VirtualTime vt(100.0);
  auto main = vt.mainLoop();
  auto a = vt.makeQueue("a");
  auto b = vt.makeQueue("b");
  std::vector<std::string> order;
  auto note = [&](std::string s) { return [&order, s, &vt] { order.push_back(s + "@" + std::to_string(int(vt.now() * 1000))); }; };

  b->after(0.3, note("b0.3"));
  main->after(0.1, note("m0.1"));
  a->after(0.1, note("a0.1"));       // same time as m0.1: submission order decides
  a->async(note("a-now"));
  main->post(note("m-now"));
  // A task that schedules more work: the nested timer still runs within the same advance.
  a->after(0.2, [&] {
    order.push_back("a0.2@" + std::to_string(int(vt.now() * 1000)));
    b->after(0.05, note("b0.25"));
    b->async(note("b-after-a0.2"));
  });

  EXPECT_TRUE(order.empty()) << "nothing runs before the clock is advanced";
  vt.advance(0.25);
  EXPECT_EQ(order, (std::vector<std::string>{"a-now@100000", "m-now@100000", "m0.1@100100", "a0.1@100100",
                                             "a0.2@100200", "b-after-a0.2@100200", "b0.25@100250"}));
  EXPECT_DOUBLE_EQ(vt.now(), 100.25);
  vt.advance(1.0);
  EXPECT_EQ(order.back(), "b0.3@100300");
  EXPECT_DOUBLE_EQ(vt.now(), 101.25);
  EXPECT_EQ(vt.pendingTasks(), 0u);
}

TEST(VirtualTimeExecutors, CancelledTasksAndTimersNeverRun) {
  VirtualTime vt;
  auto q = vt.makeQueue("q");
  int once = 0, every = 0, timer = 0;
  auto h1 = q->after(1.0, [&] { ++once; });
  auto h2 = vt.mainLoop()->every(0.5, 0.1, [&] { ++every; });
  auto t = q->makeTimer([&] { ++timer; });
  t->schedule(0.1, 0.1, 0.02);

  vt.advance(0.55);
  EXPECT_EQ(every, 1);
  EXPECT_EQ(timer, 5);
  h1.cancel();
  h2.cancel();
  t->cancel();
  EXPECT_TRUE(h1.isCancelled());
  vt.advance(5.0);
  EXPECT_EQ(once, 0);
  EXPECT_EQ(every, 1);
  EXPECT_EQ(timer, 5);

  // A cancelled timer can be re-armed; cancelling from inside its own handler stops it at once.
  t = q->makeTimer([&] {
    if (++timer == 8) t->cancel();
  });
  t->schedule(0.0, 0.25, 0.0);
  vt.advance(10.0);
  EXPECT_EQ(timer, 8);
}

TEST(VirtualTimeExecutors, RescheduleReplacesTheOldRhythmAndDestroyedOwnersDropWork) {
  VirtualTime vt;
  auto q = vt.makeQueue(korvani::appScopedName(korvani::kAnalysisQueueSuffix));
  EXPECT_EQ(q->label(), "de.korvani.tuner.analysis");
  std::vector<int> ticksMs;
  std::unique_ptr<korvani::RepeatingTimer> t;
  t = q->makeTimer([&] {
    ticksMs.push_back(int(vt.now() * 1000 + 0.5));
    if (ticksMs.size() == 2) t->schedule(0.5, 0.5, 0.1);  // slow down from inside the tick
  });
  t->schedule(0.1, 0.1, 0.02);
  vt.advance(1.3);
  EXPECT_EQ(ticksMs, (std::vector<int>{100, 200, 700, 1200}));

  // sync runs inline, even from inside a task of the same queue.
  int inner = 0;
  q->async([&] { q->sync([&] { ++inner; }); });
  vt.runDue();
  EXPECT_EQ(inner, 1);

  // Work of a queue that is gone is dropped; so is a timer that is destroyed.
  int ran = 0;
  auto gone = vt.makeQueue("gone");
  gone->async([&] { ++ran; });
  gone->after(0.1, [&] { ++ran; });
  gone.reset();
  t.reset();
  vt.advance(2.0);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(ticksMs.size(), 4u);
}

TEST(VirtualTimeExecutors, AdvanceFromInsideATaskIsRefused) {
  VirtualTime vt;
  bool threw = false;
  vt.mainLoop()->post([&] {
    try {
      vt.advance(1.0);
    } catch (const std::logic_error&) {
      threw = true;
    }
  });
  vt.runDue();
  EXPECT_TRUE(threw);
}

TEST(VirtualTimeExecutors, EveryKeepsRunningWhenItsHandleIsDropped) {
  VirtualTime vt;
  int ticks = 0;
  { auto dropped = vt.mainLoop()->every(1.0, 0.5, [&] { ++ticks; }); }
  vt.advance(3.5);
  EXPECT_EQ(ticks, 3);
}

TEST(VirtualTimeExecutors, RepeatedIntervalsAddUpExactly) {
  // In plain double arithmetic 0.1 + 0.1 + 0.1 is 0.30000000000000004 and a
  // timer would fire after a 10 ms tick planned for 0.3 s; the clock counts nanoseconds.
  VirtualTime vt;
  std::vector<double> at;
  auto h = vt.mainLoop()->every(0.1, 0.0, [&] { at.push_back(vt.now()); });
  for (int i = 0; i < 30; ++i) vt.advance(0.01);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[2], 0.3);
  EXPECT_EQ(vt.now(), 0.3);
  h.cancel();
}
