// Executor machinery shared by the Asio main loop and serial queues.
#pragma once
#include <asio.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "PelmarCore/Executors.h"

namespace korvani::platform {

class AsioTimerState;

// Owns the io_context. Timers made here never outlive it: one-shot timers live
// in their pending handler (destroyed with the io_context at the latest), and
// repeating timers are held here and released by shutdown().
class AsioCore : public std::enable_shared_from_this<AsioCore> {
 public:
  explicit AsioCore(std::string name) : label(std::move(name)) {}
  ~AsioCore();

  asio::io_context io;
  const std::string label;

  // Runs task and turns an escaping exception into one log line: a task's
  // failure must not end the executor's thread.
  void runGuarded(const Task& task) const noexcept;

  void post(Task task);
  TimerHandle after(double seconds, Task task);
  std::unique_ptr<RepeatingTimer> makeTimer(Task handler);
  // A repeating timer that runs until its handle is cancelled (dropping the
  // handle leaves it running) or the executor goes away.
  TimerHandle every(double seconds, Task task);
  void forget(const std::shared_ptr<AsioTimerState>& timer);
  void shutdown();

 private:
  std::mutex timersMutex_;
  std::unordered_set<std::shared_ptr<AsioTimerState>> timers_;
};

}  // namespace korvani::platform
