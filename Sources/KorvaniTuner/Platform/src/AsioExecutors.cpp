/*
 * Runs tasks on asio event loops. A serial queue starts one thread that drives its own AsioCore,
 * while the main loop is driven by whichever thread calls run(). Tasks and timers are handed to
 * the core, and a work guard keeps run() waiting while nothing is pending, until stop() is called.
 * A queue ends in a fixed order: stop the io_context, let the worker leave run() and call
 * shutdown() for the repeating timers, then join it.
 */
#include "KorvaniTuner/Platform/AsioExecutors.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "AsioCore.h"
#include "PelmarCore/AppIdentity.h"

namespace korvani::platform {

// Linux takes at most 15 bytes plus the terminator as a thread name and rejects longer ones, hence
// the cut. The prefix is removed only when something follows it, so a label equal to the prefix
// stays as it is.
std::string threadNameForLabel(const std::string& label) {
  std::string name = label;
  const std::string prefix = std::string(kAppIdentifier) + ".";
  if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
  if (name.size() > 15) name.resize(15);
  return name;
}

// ---- serial queue --------------------------------------------------------------

AsioSerialQueue::AsioSerialQueue(std::string label, QueuePriority priority)
    : label_(std::move(label)), core_(std::make_shared<AsioCore>(label_)) {
  std::promise<std::thread::id> started;
  auto startedId = started.get_future();
  // The thread holds its own reference to the core, but only a plain reference to the local
  // promise, so the constructor has to wait for set_value before it returns.
  thread_ = std::thread([core = core_, name = threadNameForLabel(label_), priority, &started] {
    pthread_setname_np(pthread_self(), name.c_str());
    // Per-thread on Linux; failing to lower the priority is harmless.
    if (priority == QueuePriority::utility)
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5);
    auto guard = asio::make_work_guard(core->io);
    started.set_value(std::this_thread::get_id());
    core->io.run();
    core->shutdown();
  });
  startedId.wait();
}

AsioSerialQueue::~AsioSerialQueue() {
  // Tasks still waiting in the queue are not run; a task already running finishes first. When that
  // task itself drops the last owner, this destructor runs on the queue's own thread, where a join
  // would wait for itself.
  core_->io.stop();
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();  // the thread keeps its core alive until run() returns
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

bool AsioSerialQueue::isCurrent() const noexcept { return std::this_thread::get_id() == thread_.get_id(); }

// On the queue's own thread the task runs directly, since waiting there for a posted handler would
// block the thread that has to run it. From elsewhere the caller blocks until the task is done,
// and an exception from the task is rethrown in the caller.
void AsioSerialQueue::sync(Task task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  asio::post(core_->io, [&] {
    try {
      task();
    } catch (...) {
      error = std::current_exception();
    }
    // Notifying under the lock keeps the waiter from returning and destroying m and cv, which live
    // on its stack, while they are still in use here.
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

asio::io_context& AsioSerialQueue::context() noexcept { return core_->io; }

void AsioSerialQueue::async(Task task) { core_->post(std::move(task)); }
TimerHandle AsioSerialQueue::after(double seconds, Task task) { return core_->after(seconds, std::move(task)); }
std::unique_ptr<RepeatingTimer> AsioSerialQueue::makeTimer(Task handler) {
  return core_->makeTimer(std::move(handler));
}

// ---- main loop -----------------------------------------------------------------

AsioMainLoop::AsioMainLoop() : core_(std::make_shared<AsioCore>("main")) {}
AsioMainLoop::~AsioMainLoop() { core_->shutdown(); }

double AsioMainLoop::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
void AsioMainLoop::post(Task task) { core_->post(std::move(task)); }
TimerHandle AsioMainLoop::after(double seconds, Task task) { return core_->after(seconds, std::move(task)); }
TimerHandle AsioMainLoop::every(double seconds, double tolerance, Task task) {
  (void)tolerance;
  return core_->every(seconds, std::move(task));
}

void AsioMainLoop::run() {
  auto guard = asio::make_work_guard(core_->io);
  core_->io.run();
}
void AsioMainLoop::stop() { core_->io.stop(); }
asio::io_context& AsioMainLoop::context() noexcept { return core_->io; }

}  // namespace korvani::platform
