// Virtual time for tests: a clock that moves only when the test says so.
//
// Every MainLoop and SerialQueue made here queues its tasks and timers in one
// shared timeline. advance() runs them on the calling thread, in due-time order
// (ties in submission order), moving now() to each task's due time as it runs,
// so supervision, rest and wake, rebuilds and the analysis worker are tested to
// the millisecond without sleeping. sync() on a virtual queue runs inline.
// Repeating timers fire exactly on schedule (leeway is not used), so runs are
// deterministic. The clock counts whole nanoseconds, so sums of intervals are
// exact (ten 0.1 s ticks end at exactly 1.0 s). Tasks may be posted from other threads; they run at the next
// advance(). advance() must not be called from inside a task.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "PelmarCore/Executors.h"

namespace korvani {

class VirtualTime {
 public:
  explicit VirtualTime(double startSeconds = 0.0);
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  [[nodiscard]] double now() const;
  // The main loop of this timeline (one per VirtualTime).
  [[nodiscard]] std::shared_ptr<MainLoop> mainLoop();
  [[nodiscard]] std::shared_ptr<SerialQueue> makeQueue(std::string label);

  // Runs everything due up to now() + seconds; the clock ends there.
  void advance(double seconds);
  void advanceTo(double seconds);
  // Runs what is due at the current time (posted tasks, zero timers) until none
  // is left; returns how many tasks ran.
  std::size_t runDue();

  // Tasks and timer firings waiting (cancelled ones included until skipped).
  [[nodiscard]] std::size_t pendingTasks() const;
  // Due time of the earliest waiting task, or +infinity.
  [[nodiscard]] double nextDueTime() const;

  struct Timeline;  // shared with the executors it hands out

 private:
  std::shared_ptr<Timeline> timeline_;
  std::shared_ptr<MainLoop> main_;
};

}  // namespace korvani
