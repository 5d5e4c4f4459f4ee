/*
 * A simulated clock that runs timers and queued tasks without waiting. The main loop and the
 * queues push events onto one shared Timeline, ordered by due time and then by arrival. Time moves
 * only while advance(), advanceTo() or runDue() runs: the clock jumps to each due event, and its
 * task runs on the calling thread. A weak owner token in the event drops the tasks of an executor
 * that no longer exists.
 */
#include "PelmarCore/VirtualTime.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace korvani {

namespace {

// Cancelling only marks the event, which stays queued until due and is then dropped. Relaxed order
// is enough, as no other data is handed over through the flag.
class Flag final : public Cancellation {
 public:
  void cancel() noexcept override { cancelled_.store(true, std::memory_order_relaxed); }
  bool isCancelled() const noexcept override { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

// The timeline counts whole nanoseconds, so sums and multiples of intervals are
// exact: a 0.1 s timer and thirty 10 ms cycles meet at exactly 0.3 s.
using Nanos = std::int64_t;

Nanos toNanos(double seconds) {
  constexpr double kLimit = 1e18;  // about 31 years; keeps the arithmetic in range
  // Caught first, because clamp passes NaN through and llround has no useful result for it.
  // Infinity is clamped to the limit.
  if (std::isnan(seconds)) return 0;
  return static_cast<Nanos>(std::llround(std::clamp(seconds * 1e9, -kLimit, kLimit)));
}
double toSeconds(Nanos n) { return static_cast<double>(n) / 1e9; }

struct Event {
  Nanos due;
  std::uint64_t seq;
  Task task;
  std::shared_ptr<Flag> flag;      // null: not cancellable
  std::weak_ptr<void> owner;       // expired: the executor is gone, drop the task
};

// priority_queue puts the largest element on top, so ordering by "later" brings up the earliest
// event. Equal times go by seq, so tasks for the same instant run first in, first out.
struct Later {
  bool operator()(const Event& a, const Event& b) const noexcept {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }
};

}  // namespace

struct VirtualTime::Timeline {
  mutable std::mutex mutex;
  Nanos now = 0;
  std::uint64_t nextSeq = 0;
  std::priority_queue<Event, std::vector<Event>, Later> events;
  bool running = false;

  void push(Nanos due, Task task, std::shared_ptr<Flag> flag, std::weak_ptr<void> owner) {
    std::lock_guard lock(mutex);
    // A due time in the past is raised to now, so an event can't lie behind the clock when it is
    // queued.
    events.push(Event{due < now ? now : due, nextSeq++, std::move(task), std::move(flag), std::move(owner)});
  }

  Nanos currentTime() const {
    std::lock_guard lock(mutex);
    return now;
  }

  // Pops the next event due by `until`; false when none is left.
  bool popDue(Nanos until, Event& out) {
    std::lock_guard lock(mutex);
    if (events.empty() || events.top().due > until) return false;
    out = events.top();
    events.pop();
    // The clock moves before the task runs, so the task sees its own due time as the current time.
    if (out.due > now) now = out.due;
    return true;
  }

  // Runs the live events due by until, including those the tasks add on the way, and returns how
  // many ran. The mutex is free while a task runs, so tasks may push or cancel, but a nested call
  // throws.
  std::size_t runUntil(Nanos until) {
    {
      std::lock_guard lock(mutex);
      if (running) throw std::logic_error("VirtualTime: advance() called from inside a task");
      running = true;
    }
    std::size_t ran = 0;
    Event e;
    try {
      while (popDue(until, e)) {
        const bool dropped = (e.flag && e.flag->isCancelled()) || e.owner.expired();
        Task task = std::move(e.task);
        e = Event{};
        if (dropped) continue;
        ++ran;
        task();
      }
    } catch (...) {
      // The failing event is already off the queue and the clock stands at its due time. Later
      // events stay queued, so a further advance can go on from there.
      std::lock_guard lock(mutex);
      running = false;
      throw;
    }
    std::lock_guard lock(mutex);
    running = false;
    // Moves on even when nothing was due; a target in the past leaves the clock as it is.
    if (until > now) now = until;
    return ran;
  }
};

namespace {

using Timeline = VirtualTime::Timeline;

TimerHandle scheduleOnce(const std::shared_ptr<Timeline>& tl, double seconds, Task task,
                         std::weak_ptr<void> owner) {
  auto flag = std::make_shared<Flag>();
  tl->push(tl->currentTime() + toNanos(seconds), std::move(task), flag, std::move(owner));
  return TimerHandle(flag);
}

// Re-arms itself after each firing; a new schedule() or cancel() bumps the
// generation so firings of the old schedule are skipped.
class VirtualRepeatingTimer final : public RepeatingTimer {
 public:
  VirtualRepeatingTimer(std::shared_ptr<Timeline> tl, Task handler, std::weak_ptr<void> owner)
      : state_(std::make_shared<State>()) {
    state_->timeline = std::move(tl);
    state_->handler = std::move(handler);
    state_->owner = std::move(owner);
  }
  ~VirtualRepeatingTimer() override { cancel(); }

  // Raising the generation ends the old chain of firings. With first 0.5 and interval 0.1 the
  // firings come 0.5, 0.6 and 0.7 s from now and so on; a zero or negative interval fires once.
  void schedule(double firstSeconds, double intervalSeconds, double /*leeway*/) override {
    std::uint64_t gen;
    {
      std::lock_guard lock(state_->mutex);
      gen = ++state_->generation;
      state_->interval = toNanos(intervalSeconds);
    }
    arm(state_, state_->timeline->currentTime() + toNanos(firstSeconds), 0, gen);
  }

  void cancel() override {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
  }

 private:
  struct State {
    std::mutex mutex;
    std::shared_ptr<Timeline> timeline;
    Task handler;
    std::weak_ptr<void> owner;
    std::uint64_t generation = 0;
    Nanos interval = 0;
  };

  // Firing n of a schedule is due at anchor + n·interval: multiplied, not
  // summed, so ten 0.1 s ticks end at exactly 1.0 s.
  static void arm(const std::shared_ptr<State>& s, Nanos anchor, Nanos n, std::uint64_t gen) {
    Nanos interval;
    {
      std::lock_guard lock(s->mutex);
      interval = s->interval;
    }
    // Weak, so that a queued firing doesn't keep the state and handler of a destroyed timer alive.
    std::weak_ptr<State> weak = s;
    s->timeline->push(
        anchor + n * interval,
        [weak, anchor, n, gen] {
          auto st = weak.lock();
          if (!st) return;
          Nanos iv;
          {
            std::lock_guard lock(st->mutex);
            // Returning before the re-arm ends this chain, so nothing has to be searched for in
            // the queue.
            if (st->generation != gen) return;
            iv = st->interval;
          }
          // A zero interval would never let the clock move on.
          if (iv > 0) arm(st, anchor, n + 1, gen);
          // Called without the lock and after re-arming, so the handler may call cancel() or
          // schedule(): the generation moves on and the firing just armed is skipped. st keeps the
          // state alive even if the handler destroys its timer.
          st->handler();
        },
        nullptr, s->owner);
  }

  std::shared_ptr<State> state_;
};

class VirtualMainLoop final : public MainLoop {
 public:
  explicit VirtualMainLoop(std::shared_ptr<Timeline> tl) : tl_(std::move(tl)) {}
  double now() const override { return toSeconds(tl_->currentTime()); }
  void post(Task task) override { tl_->push(tl_->currentTime(), std::move(task), nullptr, alive_); }
  TimerHandle after(double seconds, Task task) override {
    return scheduleOnce(tl_, seconds, std::move(task), alive_);
  }
  TimerHandle every(double seconds, double tolerance, Task task) override {
    auto timer = std::make_shared<VirtualRepeatingTimer>(tl_, std::move(task), alive_);
    timer->schedule(seconds, seconds, tolerance);
    {
      std::lock_guard lock(registry_->mutex);
      // The registry keeps the lasting strong reference; the returned handle has only weak ones.
      registry_->timers.insert(timer);
    }
    return TimerHandle(std::make_shared<EveryOwner>(registry_, timer));
  }

 private:
  // every() timers run until cancelled, also when their handle is dropped.
  struct Registry {
    std::mutex mutex;
    std::unordered_set<std::shared_ptr<VirtualRepeatingTimer>> timers;
  };

  class EveryOwner final : public Cancellation {
   public:
    EveryOwner(std::weak_ptr<Registry> r, std::weak_ptr<VirtualRepeatingTimer> t)
        : registry_(std::move(r)), timer_(std::move(t)) {}
    void cancel() noexcept override {
      cancelled_ = true;
      // This local reference outlives the lock below, so the timer isn't destroyed while the
      // registry mutex is held.
      auto timer = timer_.lock();
      auto registry = registry_.lock();
      if (!timer || !registry) return;
      timer->cancel();
      std::lock_guard lock(registry->mutex);
      registry->timers.erase(timer);
    }
    bool isCancelled() const noexcept override { return cancelled_; }

   private:
    std::weak_ptr<Registry> registry_;
    std::weak_ptr<VirtualRepeatingTimer> timer_;
    std::atomic<bool> cancelled_{false};
  };

  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  std::shared_ptr<Timeline> tl_;
  // Events carry this token as their weak owner. It expires with the loop, and whatever is still
  // queued is then dropped when due.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class VirtualQueue final : public SerialQueue {
 public:
  VirtualQueue(std::shared_ptr<Timeline> tl, std::string label)
      : tl_(std::move(tl)), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  // Runs at once on the caller's stack, ahead of tasks already queued with async().
  void sync(Task task) override { task(); }
  void async(Task task) override { tl_->push(tl_->currentTime(), std::move(task), nullptr, alive_); }
  TimerHandle after(double seconds, Task task) override {
    return scheduleOnce(tl_, seconds, std::move(task), alive_);
  }
  std::unique_ptr<RepeatingTimer> makeTimer(Task handler) override {
    return std::make_unique<VirtualRepeatingTimer>(tl_, std::move(handler), alive_);
  }

 private:
  std::shared_ptr<Timeline> tl_;
  std::string label_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace

VirtualTime::VirtualTime(double startSeconds) : timeline_(std::make_shared<Timeline>()) {
  timeline_->now = toNanos(startSeconds);
  main_ = std::make_shared<VirtualMainLoop>(timeline_);
}

VirtualTime::~VirtualTime() = default;

double VirtualTime::now() const { return toSeconds(timeline_->currentTime()); }
std::shared_ptr<MainLoop> VirtualTime::mainLoop() { return main_; }
std::shared_ptr<SerialQueue> VirtualTime::makeQueue(std::string label) {
  return std::make_shared<VirtualQueue>(timeline_, std::move(label));
}
void VirtualTime::advance(double seconds) { timeline_->runUntil(timeline_->currentTime() + toNanos(seconds)); }
void VirtualTime::advanceTo(double seconds) { timeline_->runUntil(toNanos(seconds)); }
std::size_t VirtualTime::runDue() { return timeline_->runUntil(timeline_->currentTime()); }

// Includes cancelled events and those of vanished executors until their due time takes them out.
std::size_t VirtualTime::pendingTasks() const {
  std::lock_guard lock(timeline_->mutex);
  return timeline_->events.size();
}

// A cancelled event at the top still gives its time; an empty queue gives infinity.
double VirtualTime::nextDueTime() const {
  std::lock_guard lock(timeline_->mutex);
  return timeline_->events.empty() ? std::numeric_limits<double>::infinity()
                                   : toSeconds(timeline_->events.top().due);
}

}  // namespace korvani
