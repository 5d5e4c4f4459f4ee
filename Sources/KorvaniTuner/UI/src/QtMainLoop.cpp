/*
 * Runs tasks on the thread that owns a hidden context QObject, either queued once or driven by
 * QTimers. Timer requests meet in one routine that creates the QTimer directly when called on that
 * thread and otherwise through a queued call. Timer and returned handle share a cancellation
 * object, whose atomic flag may be set from other threads while its timer pointer is touched on
 * the context's thread alone.
 */
#include "KorvaniTuner/UI/QtMainLoop.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cmath>

namespace korvani::ui {

namespace {

// Shared between a handle and its QTimer. Cancelling from any thread sets the
// flag (the task never starts after that, on the GUI thread) and asks the GUI
// thread to stop and delete the timer.
class QtAbbruch final : public Cancellation {
 public:
  explicit QtAbbruch(QObject* kontext) : kontext_(kontext) {}
  void cancel() noexcept override {
    // The exchange lets just the first call go on; later calls return here.
    if (abgebrochen_.exchange(true)) return;
    QPointer<QObject> k = kontext_;
    if (!k) return;
    // Holding self keeps this object alive until a queued stop has run, even if the handle is gone
    // by then.
    auto stoppe = [this, self = weak_.lock()] {
      if (timer_) {
        timer_->stop();
        timer_->deleteLater();
        timer_ = nullptr;
      }
    };
    if (QThread::currentThread() == k->thread())
      stoppe();
    else
      QMetaObject::invokeMethod(k, stoppe, Qt::QueuedConnection);
  }
  [[nodiscard]] bool isCancelled() const noexcept override { return abgebrochen_.load(); }

  std::atomic<bool> abgebrochen_{false};
  QPointer<QObject> kontext_;
  QTimer* timer_ = nullptr;  // GUI thread only
  // Set right after construction, because cancel() needs a shared owner to capture.
  std::weak_ptr<QtAbbruch> weak_;
};

int millisekunden(double sekunden) {
  if (!std::isfinite(sekunden) || sekunden <= 0) return 0;
  // Rounds up, so 0.0004 s becomes 1 ms rather than 0; the cap keeps the result within int.
  return static_cast<int>(std::min(std::ceil(sekunden * 1000.0), 2.0e9));
}

}  // namespace

QtMainLoop::QtMainLoop() : kontext_(std::make_unique<QObject>()) {}

QtMainLoop::~QtMainLoop() = default;

double QtMainLoop::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void QtMainLoop::post(Task task) {
  // Queued even on the context's own thread, so the task never runs inside post().
  QMetaObject::invokeMethod(kontext_.get(), [t = std::move(task)] { t(); }, Qt::QueuedConnection);
}

TimerHandle QtMainLoop::after(double seconds, Task task) { return plane(seconds, 0, false, std::move(task)); }

TimerHandle QtMainLoop::every(double seconds, double tolerance, Task task) {
  return plane(seconds, tolerance, true, std::move(task));
}

TimerHandle QtMainLoop::plane(double seconds, double tolerance, bool wiederholt, Task task) {
  auto abbruch = std::make_shared<QtAbbruch>(kontext_.get());
  abbruch->weak_ = abbruch;
  QObject* k = kontext_.get();
  auto stelle = [k, abbruch, seconds, tolerance, wiederholt, t = std::move(task)]() mutable {
    // A cancel may arrive before a queued setup runs; then no timer is created.
    if (abbruch->isCancelled()) return;
    auto* timer = new QTimer(k);
    timer->setSingleShot(!wiederholt);
    // A tolerance lets the system coalesce wake-ups (5 % for a coarse timer).
    timer->setTimerType(tolerance > 0 ? Qt::CoarseTimer : Qt::PreciseTimer);
    timer->setInterval(millisekunden(seconds));
    abbruch->timer_ = timer;
    QObject::connect(timer, &QTimer::timeout, k, [abbruch, timer, wiederholt, t] {
      if (abbruch->isCancelled()) return;
      if (!wiederholt) {
        // Cleared before the task runs, so a later cancel() finds no timer to stop. deleteLater()
        // keeps the timer, and with it this lambda, alive during t().
        abbruch->timer_ = nullptr;
        timer->deleteLater();
      }
      t();
    });
    timer->start();
  };
  if (QThread::currentThread() == k->thread())
    stelle();
  else
    QMetaObject::invokeMethod(k, std::move(stelle), Qt::QueuedConnection);
  return TimerHandle(abbruch);
}

}  // namespace korvani::ui
