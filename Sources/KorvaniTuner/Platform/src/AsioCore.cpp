/*
 * Runs tasks on one asio io_context, immediately, after a delay or repeatedly, with exceptions
 * caught and logged around each task. One-shot timers are kept alive by their own pending wait,
 * while repeating ones live in the core's set of timers and are referred to weakly by the handles
 * given out. Scheduling and cancelling may come from another thread: they change a flag or a
 * generation number at once, then send the work on the asio timer to the executor's thread. A
 * firing compares that flag or number before it runs the task, so a late expiry does nothing.
 */
#include "AsioCore.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <string>

#include "PelmarCore/Log.h"

namespace korvani::platform {

namespace {

using Clock = asio::steady_timer::clock_type;

// Negative, NaN and absurdly long delays must not overflow the clock.
Clock::duration toDuration(double seconds) {
  // The comparison is negated because NaN fails every ordering test, so NaN lands here together
  // with zero and negative values.
  if (!(seconds > 0.0)) return Clock::duration::zero();
  // Ten years is 315,360,000 s, about 3.2e17 ns, which fits a 64-bit nanosecond count (about
  // 9.2e18) with room to add it to the current time.
  constexpr double kLongest = 10.0 * 365 * 24 * 3600;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, kLongest)));
}

class OnceCancellation final : public Cancellation {
 public:
  OnceCancellation(std::shared_ptr<std::atomic<bool>> flag, std::weak_ptr<AsioCore> core,
                   std::weak_ptr<asio::steady_timer> timer)
      : flag_(std::move(flag)), core_(std::move(core)), timer_(std::move(timer)) {}

  void cancel() noexcept override {
    flag_->store(true, std::memory_order_release);
    // Release the waiting task early; the timer object is only touched on its own thread.
    if (auto core = core_.lock()) {
      // Posting can throw, for instance when allocation fails, and this method is noexcept.
      // Swallowing the exception loses just the early release, since the flag already keeps the
      // task from running.
      try {
        asio::post(core->io, [t = timer_] {
          if (auto timer = t.lock()) timer->cancel();
        });
      } catch (...) {
      }
    }
  }
  bool isCancelled() const noexcept override { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::weak_ptr<AsioCore> core_;
  std::weak_ptr<asio::steady_timer> timer_;
};

}  // namespace

// A repeating timer's state. The asio timer is touched only on the executor's
// thread; the generation (under mutex) tells a firing whether its schedule is
// still the current one.
class AsioTimerState : public std::enable_shared_from_this<AsioTimerState> {
 public:
  AsioTimerState(AsioCore& core, Task h) : core_(core), timer_(core.io), handler_(std::move(h)) {}

  void schedule(double first, double interval) {
    std::uint64_t gen;
    {
      std::lock_guard lock(mutex_);
      gen = ++generation_;
      interval_ = toDuration(interval);
    }
    // The deadline is fixed before the hop to the executor's thread, so time spent queued there
    // does not lengthen the delay.
    const auto deadline = Clock::now() + toDuration(first);
    asio::dispatch(core_.io, [w = weak_from_this(), deadline, gen] {
      if (auto s = w.lock()) s->arm(deadline, gen);
    });
  }

  void cancel() {
    {
      std::lock_guard lock(mutex_);
      // Cancelling the asio timer cannot recall a wait that has already completed and queued its
      // handler; the new generation makes that handler return without running the task.
      ++generation_;
    }
    asio::dispatch(core_.io, [w = weak_from_this()] {
      if (auto s = w.lock()) s->timer_.cancel();
    });
  }

 private:
  // Reads the interval and compares the generation under one lock, so a concurrent schedule()
  // cannot pair an old generation with a new interval.
  bool current(std::uint64_t gen, Clock::duration& interval) {
    std::lock_guard lock(mutex_);
    interval = interval_;
    return gen == generation_;
  }

  void arm(Clock::time_point deadline, std::uint64_t gen) {
    Clock::duration interval;
    if (!current(gen, interval)) return;
    // Setting a new expiry aborts a wait still pending from an earlier schedule; its handler then
    // sees an error code and returns.
    timer_.expires_at(deadline);
    timer_.async_wait([w = weak_from_this(), deadline, gen](const std::error_code& ec) {
      if (ec) return;
      auto s = w.lock();
      if (!s) return;
      Clock::duration iv;
      if (!s->current(gen, iv)) return;
      // Re-arm first, so the handler may reschedule or cancel.
      if (iv > Clock::duration::zero()) s->arm(deadline + iv, gen);
      // With first 1 s and interval 0.5 s, deadlines are 1.0, 1.5 and 2.0 s however long the
      // handler takes. A zero interval fires once. The local shared pointer keeps the handler
      // alive even if it drops its own timer.
      s->core_.runGuarded(s->handler_);
    });
  }

  AsioCore& core_;
  asio::steady_timer timer_;
  Task handler_;
  std::mutex mutex_;
  std::uint64_t generation_ = 0;
  Clock::duration interval_{};
};

namespace {

class AsioRepeatingTimer final : public RepeatingTimer {
 public:
  AsioRepeatingTimer(std::weak_ptr<AsioCore> core, std::weak_ptr<AsioTimerState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  ~AsioRepeatingTimer() override {
    auto core = core_.lock();
    auto state = state_.lock();
    if (core && state) {
      state->cancel();
      core->forget(state);
    }
  }
  void schedule(double first, double interval, double /*leeway*/) override {
    if (auto s = state_.lock()) s->schedule(first, interval);
  }
  // Unlike the destructor, this leaves the state registered with the core, so schedule() can start
  // it again.
  void cancel() override {
    if (auto s = state_.lock()) s->cancel();
  }

 private:
  std::weak_ptr<AsioCore> core_;
  std::weak_ptr<AsioTimerState> state_;
};

class EveryCancellation final : public Cancellation {
 public:
  EveryCancellation(std::weak_ptr<AsioCore> core, std::weak_ptr<AsioTimerState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  void cancel() noexcept override {
    cancelled_.store(true);
    auto core = core_.lock();
    auto state = state_.lock();
    if (!core || !state) return;
    try {
      state->cancel();
      core->forget(state);
    } catch (...) {
    }
  }
  bool isCancelled() const noexcept override { return cancelled_.load(); }

 private:
  std::weak_ptr<AsioCore> core_;
  std::weak_ptr<AsioTimerState> state_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

AsioCore::~AsioCore() = default;

TimerHandle AsioCore::every(double seconds, Task task) {
  auto state = std::make_shared<AsioTimerState>(*this, std::move(task));
  {
    std::lock_guard lock(timersMutex_);
    // This set holds the lasting strong reference; without it the state would die on return, as
    // the handle and queued handlers hold weak ones.
    timers_.insert(state);
  }
  state->schedule(seconds, seconds);
  return TimerHandle(std::make_shared<EveryCancellation>(weak_from_this(), state));
}

void AsioCore::runGuarded(const Task& task) const noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    logLine("Unerwartete Ausnahme in " + label + ": " + e.what());
  } catch (...) {
    logLine("Unerwartete Ausnahme in " + label);
  }
}

void AsioCore::post(Task task) {
  asio::post(io, [this, t = std::move(task)] { runGuarded(t); });
}

TimerHandle AsioCore::after(double seconds, Task task) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto timer = std::make_shared<asio::steady_timer>(io, toDuration(seconds));
  // The pending wait owns the timer, so it lives exactly as long as it matters.
  timer->async_wait([this, timer, flag, t = std::move(task)](const std::error_code& ec) {
    // The error code covers a wait aborted in time, the flag a cancel that arrives after expiry
    // but before this handler runs.
    if (ec || flag->load(std::memory_order_acquire)) return;
    runGuarded(t);
  });
  return TimerHandle(std::make_shared<OnceCancellation>(flag, weak_from_this(), timer));
}

std::unique_ptr<RepeatingTimer> AsioCore::makeTimer(Task handler) {
  auto state = std::make_shared<AsioTimerState>(*this, std::move(handler));
  {
    std::lock_guard lock(timersMutex_);
    timers_.insert(state);
  }
  return std::make_unique<AsioRepeatingTimer>(weak_from_this(), state);
}

void AsioCore::forget(const std::shared_ptr<AsioTimerState>& timer) {
  std::shared_ptr<AsioTimerState> last;
  {
    std::lock_guard lock(timersMutex_);
    // A repeated call, such as a second cancel() on one handle, finds nothing to erase and ends
    // here.
    if (timers_.erase(timer) == 0) return;
    last = timer;
  }
  // The final release happens on the executor's thread, where the timer lives.
  asio::post(io, [s = std::move(last)] {});
}

void AsioCore::shutdown() {
  std::unordered_set<std::shared_ptr<AsioTimerState>> timers;
  {
    std::lock_guard lock(timersMutex_);
    // Swapping into a local releases the states after the mutex is unlocked, so a handler's
    // captured objects may call forget() while being destroyed without blocking on it.
    timers.swap(timers_);
  }
}

}  // namespace korvani::platform
