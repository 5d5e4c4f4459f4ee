// Executors: the main loop and labelled serial queues.
//
// Design. Everything above the real-time layer runs as tasks on one of a few
// executors: the main thread (MainLoop) and serial queues (SerialQueue), one per
// concern (analysis, sound watcher, device listener, status server). Code that
// schedules work depends only on these two interfaces, never on the mechanism
// behind them, so the same code runs
//   - on Asio io_contexts (one thread per serial queue, the headless main loop),
//   - on the Qt event loop (the tray application's main thread),
//   - on VirtualTime in tests, where the test advances a virtual clock and every
//     task and timer runs on the test's own thread, in time order.
// Time is given in seconds as double, the unit the program's decisions use.
// Timers run on the executor that created them; cancellation is by handle.
// Tasks that may outlive what they touch capture it weakly (std::weak_ptr).
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace korvani {

using Task = std::function<void()>;

// What a cancellable handle points at; implemented by each executor.
class Cancellation {
 public:
  virtual ~Cancellation() = default;
  virtual void cancel() noexcept = 0;
  [[nodiscard]] virtual bool isCancelled() const noexcept = 0;
};

// Handle of a scheduled task or timer. Copies share the same task. Cancelling is
// idempotent and safe from any thread; once cancel() has returned on the
// executor's own thread the task never starts (from another thread, a run that
// has already begun finishes). Dropping a handle does NOT cancel.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<Cancellation> c) : state_(std::move(c)) {}
  void cancel() noexcept {
    if (state_) state_->cancel();
  }
  [[nodiscard]] bool isCancelled() const noexcept { return state_ && state_->isCancelled(); }
  [[nodiscard]] bool valid() const noexcept { return state_ != nullptr; }

 private:
  std::shared_ptr<Cancellation> state_;
};

// A repeating timer whose schedule can be changed while it runs (the analysis
// worker switches between fast and slow ticks). The handler runs on the owning
// executor. Destroying the timer cancels it. Thread safety: schedule and cancel
// may be called from any thread, including from inside the handler.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
  // First firing after firstSeconds, then every intervalSeconds. Leeway is how
  // late a firing may be so the system can coalesce wake-ups; implementations
  // may fire exactly on time. Replaces any earlier schedule.
  virtual void schedule(double firstSeconds, double intervalSeconds, double leewaySeconds) = 0;
  // Stops firings until the next schedule().
  virtual void cancel() = 0;
};

// The main thread's executor. Thread safety: every member may be called from any
// thread; tasks run on the main thread in the order they became due.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Monotonic seconds; the origin is the implementation's (virtual in tests).
  [[nodiscard]] virtual double now() const = 0;
  virtual void post(Task task) = 0;
  virtual TimerHandle after(double seconds, Task task) = 0;
  // Repeats every `seconds` until cancelled; tolerance as RepeatingTimer's leeway.
  virtual TimerHandle every(double seconds, double tolerance, Task task) = 0;
};

// A labelled serial executor: tasks run one at a time in submission order.
// Thread safety: every member may be called from any thread. Destroying a queue
// drops tasks that have not started; it waits for a running task to finish
// unless it is destroyed from that task.
class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  [[nodiscard]] virtual const std::string& label() const = 0;
  // Runs task on the queue and waits for it. Called from the queue itself it
  // runs inline instead of deadlocking. An exception from task reaches the caller.
  virtual void sync(Task task) = 0;
  virtual void async(Task task) = 0;
  virtual TimerHandle after(double seconds, Task task) = 0;
  // A repeating timer whose handler runs on this queue; armed by schedule().
  virtual std::unique_ptr<RepeatingTimer> makeTimer(Task handler) = 0;
};

}  // namespace korvani
