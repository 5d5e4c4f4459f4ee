// The tray application's main loop: MainLoop over the Qt event loop of the
// thread that creates it (the GUI thread).
//
// Thread safety: every member may be called from any thread, as MainLoop
// promises. Posted tasks run in posting order as queued events; timers are
// QTimers on the GUI thread, precise when no tolerance is given.
#pragma once

#include <memory>

#include "PelmarCore/Executors.h"

class QObject;

namespace korvani::ui {

class QtMainLoop final : public MainLoop {
 public:
  QtMainLoop();
  ~QtMainLoop() override;
  QtMainLoop(const QtMainLoop&) = delete;
  QtMainLoop& operator=(const QtMainLoop&) = delete;

  double now() const override;
  void post(Task task) override;
  TimerHandle after(double seconds, Task task) override;
  TimerHandle every(double seconds, double tolerance, Task task) override;

 private:
  TimerHandle plane(double seconds, double tolerance, bool wiederholt, Task task);
  std::unique_ptr<QObject> kontext_;  // lives on the GUI thread; tasks are delivered to it
};

}  // namespace korvani::ui
