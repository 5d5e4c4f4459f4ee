// Asio implementations of MainLoop and SerialQueue.
//
// AsioSerialQueue: one io_context on one thread of its own, named after the
// label (the part after the application identifier, at most 15 characters,
// e.g. "analysis"). AsioMainLoop: the headless program's main loop; run() serves
// it on the calling thread until stop(). Both are thread-safe as the interfaces
// state. Timers fire on absolute deadlines (a slow task does not shift later
// firings); leeway and tolerance are accepted and not used.
#pragma once
#include <memory>
#include <string>
#include <thread>

#include "PelmarCore/Executors.h"

namespace asio {
class io_context;
}

namespace korvani::platform {

class AsioCore;  // shared executor machinery (src/)

// Utility work (the analysis worker) yields to everything else: its thread runs
// at nice +5.
enum class QueuePriority { normal, utility };

class AsioSerialQueue final : public SerialQueue {
 public:
  explicit AsioSerialQueue(std::string label, QueuePriority priority = QueuePriority::normal);
  // Drops tasks that have not started and joins the thread (detaches it when
  // destroyed from a task of its own).
  ~AsioSerialQueue() override;

  const std::string& label() const override { return label_; }
  void sync(Task task) override;
  void async(Task task) override;
  TimerHandle after(double seconds, Task task) override;
  std::unique_ptr<RepeatingTimer> makeTimer(Task handler) override;

  // True on this queue's own thread.
  [[nodiscard]] bool isCurrent() const noexcept;
  // The io_context behind the queue, for sockets and signal sets whose
  // handlers must run on it (the status server's listener and connections).
  [[nodiscard]] asio::io_context& context() noexcept;

 private:
  std::string label_;
  std::shared_ptr<AsioCore> core_;
  std::thread thread_;
};

class AsioMainLoop final : public MainLoop {
 public:
  AsioMainLoop();
  ~AsioMainLoop() override;

  double now() const override;
  void post(Task task) override;
  TimerHandle after(double seconds, Task task) override;
  TimerHandle every(double seconds, double tolerance, Task task) override;

  // Serves tasks on the calling thread until stop(); returns at once if stop()
  // came first. Not re-entrant.
  void run();
  // Thread-safe, also from a signal-driven task; run() returns after the
  // current task.
  void stop();
  // For signal sets and sockets served on the main thread.
  [[nodiscard]] asio::io_context& context() noexcept;

 private:
  std::shared_ptr<AsioCore> core_;
};

// The thread name for a queue label: the label without the application
// identifier prefix, cut to the 15 characters Linux allows.
std::string threadNameForLabel(const std::string& label);

}  // namespace korvani::platform
