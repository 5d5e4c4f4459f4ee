// The Asio queues and main loop run real threads: these tests wait on events
// (futures), never on fixed sleeps; timer delays are a few milliseconds.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio.hpp>

#include "KorvaniTuner/Platform/AsioExecutors.h"
#include "PelmarCore/AppIdentity.h"
#include "LogCapture.h"
#include "PelmarCore/Log.h"

using korvani::platform::AsioMainLoop;
using korvani::platform::AsioSerialQueue;
using namespace std::chrono_literals;

namespace {
std::string currentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}
}  // namespace

TEST(AsioExecutors, ThreadNamesComeFromTheLabel) {
  using korvani::platform::threadNameForLabel;
  EXPECT_EQ(threadNameForLabel("de.korvani.tuner.analysis"), "analysis");
  EXPECT_EQ(threadNameForLabel("de.korvani.tuner.device-listener"), "device-listener");
  EXPECT_EQ(threadNameForLabel("de.korvani.tuner.ton-waechter"), "ton-waechter");
  EXPECT_EQ(threadNameForLabel("some.other.very-long-label"), "some.other.very");
}

TEST(AsioExecutors, AsyncRunsInOrderOnTheQueueThreadAndSyncWaits) {
  AsioSerialQueue q(korvani::appScopedName(korvani::kAnalysisQueueSuffix), korvani::platform::QueuePriority::utility);
  EXPECT_EQ(q.label(), "de.korvani.tuner.analysis");
  std::vector<int> seen;  // touched only on the queue
  std::string threadName;
  for (int i = 0; i < 1000; ++i) q.async([&seen, i] { seen.push_back(i); });
  int nice = 0;
  q.async([&] {
    threadName = currentThreadName();
    nice = getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  });
  std::size_t n = 0;
  q.sync([&] { n = seen.size(); });  // sync after async: everything before it has run
  EXPECT_EQ(n, 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(threadName, "analysis");
  EXPECT_GE(nice, 5) << "utility queues run below normal priority";
  EXPECT_FALSE(q.isCurrent());

  // sync from the queue itself runs inline; exceptions reach the caller.
  bool inner = false;
  q.sync([&] {
    EXPECT_TRUE(q.isCurrent());
    q.sync([&] { inner = true; });
  });
  EXPECT_TRUE(inner);
  EXPECT_THROW(q.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(AsioExecutors, AnEscapingExceptionIsLoggedAndTheQueueGoesOn) {
  korvani::LogCapture capture;
  AsioSerialQueue q("de.korvani.tuner.status");
  q.async([] { throw std::runtime_error("kaputt"); });
  bool after = false;
  q.sync([&] { after = true; });
  EXPECT_TRUE(after);
  // Handlers posted straight to the context run on the queue as well.
  bool direct = false;
  asio::post(q.context(), [&] { direct = q.isCurrent(); });
  q.sync([] {});
  EXPECT_TRUE(direct);
  EXPECT_TRUE(capture.contains("KORVANI Dedid: Unerwartete Ausnahme in de.korvani.tuner.status: kaputt"));
}

TEST(AsioExecutors, AfterFiresInDeadlineOrderAndCancelledTasksNeverRun) {
  AsioSerialQueue q("q");
  std::vector<std::string> order;
  std::promise<void> done;
  auto cancelled = q.after(0.030, [&] { order.push_back("cancelled"); });
  cancelled.cancel();
  // Wide gaps: registering the timers must not take longer than their difference.
  q.after(0.040, [&] { order.push_back("b"); });
  q.after(0.002, [&] { order.push_back("a"); });
  q.after(0.060, [&] { done.set_value(); });
  EXPECT_TRUE(cancelled.isCancelled());
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  q.sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

TEST(AsioExecutors, RepeatingTimerRepeatsReschedulesAndStops) {
  AsioSerialQueue q("q");
  std::atomic<int> ticks{0};
  std::promise<void> reachedFive;
  std::unique_ptr<korvani::RepeatingTimer> timer;
  timer = q.makeTimer([&] {
    const int n = ++ticks;
    if (n == 2) timer->schedule(0.001, 0.001, 0.0002);  // faster, from inside the handler
    if (n == 5) {
      timer->cancel();
      reachedFive.set_value();
    }
  });
  timer->schedule(0.002, 0.002, 0.0004);
  ASSERT_EQ(reachedFive.get_future().wait_for(5s), std::future_status::ready);
  // A firing that was already due when cancel() ran must not slip through.
  std::promise<void> settled;
  q.after(0.01, [&] { settled.set_value(); });
  settled.get_future().wait();
  EXPECT_EQ(ticks.load(), 5);

  // Re-armed after cancel, then destroyed: destruction stops it.
  std::promise<void> again;
  std::atomic<bool> signalled{false};
  timer->schedule(0.0, 0.001, 0.0);
  q.async([] {});
  auto t2 = q.makeTimer([&] {
    if (!signalled.exchange(true)) again.set_value();
  });
  t2->schedule(0.003, 0.001, 0.0);
  again.get_future().wait();
  q.sync([&] { timer.reset(); });
  const int frozen = ticks.load();
  std::promise<void> settled2;
  q.after(0.01, [&] { settled2.set_value(); });
  settled2.get_future().wait();
  EXPECT_EQ(ticks.load(), frozen);
}

TEST(AsioExecutors, DestroyingAQueueDropsPendingWorkAlsoFromItsOwnTask) {
  std::atomic<int> ran{0};
  {
    AsioSerialQueue q("q");
    q.after(30.0, [&] { ++ran; });
    auto t = q.makeTimer([&] { ++ran; });
    t->schedule(30.0, 30.0, 1.0);
  }  // joins at once although a timer waits 30 s
  EXPECT_EQ(ran.load(), 0);

  auto q = std::make_unique<AsioSerialQueue>("self");
  std::promise<void> destroyed, asyncReturned;
  q->async([&, go = asyncReturned.get_future().share()] {
    go.wait();  // no call into the queue is in progress any more
    q.reset();  // the last owner lets go from inside the queue
    destroyed.set_value();
  });
  asyncReturned.set_value();
  ASSERT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
}

TEST(AsioExecutors, MainLoopRunsOnTheCallingThreadUntilStopped) {
  AsioMainLoop loop;
  const auto self = std::this_thread::get_id();
  std::vector<std::string> order;
  int everyTicks = 0;
  bool allOnThisThread = true;
  auto check = [&] { allOnThisThread = allOnThisThread && std::this_thread::get_id() == self; };

  auto cancelled = loop.after(0.003, [&] { order.push_back("cancelled"); });
  cancelled.cancel();
  {
    // Dropping the handle does not stop an every() timer.
    auto dropped = loop.every(0.001, 0.0005, [&] {
      check();
      ++everyTicks;
    });
  }
  korvani::TimerHandle stopper = loop.every(0.002, 0.001, [&] {
    check();
    if (everyTicks >= 5 && !order.empty()) {
      order.push_back("stop");
      loop.stop();
    }
  });
  AsioSerialQueue other("other");
  other.async([&] { loop.post([&] { check(); order.push_back("posted from a queue"); }); });
  const double start = loop.now();
  loop.run();
  EXPECT_GE(loop.now(), start);
  EXPECT_TRUE(allOnThisThread);
  EXPECT_GE(everyTicks, 5);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "posted from a queue");
  EXPECT_EQ(order[1], "stop");
  stopper.cancel();
}
