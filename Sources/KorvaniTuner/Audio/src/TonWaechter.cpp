/*
 * Watches the audio system's process objects and signals through onVielleichtTon when another
 * program may have begun to play. start() listens to the process list and to the running state of
 * each foreign process; a list change first brings those listeners up to date, then signals. The
 * callbacks do not look at the new state, so the signal is only a hint, and andereSpielen() gives
 * the answer. The listener bookkeeping is touched only on queue_, which takes the place of a lock.
 */
#include "KorvaniTuner/Audio/TonWaechter.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace korvani::audio {

TonWaechter::TonWaechter(std::shared_ptr<AudioHal> hal, std::shared_ptr<SerialQueue> queue, int32_t eigenePID)
    : hal_(std::move(hal)), queue_(std::move(queue)), eigenePID_(eigenePID) {}

// The callbacks rely on weak_from_this(), which needs a shared_ptr owner and is still empty in the
// constructor; hence this factory and a separate start().
std::shared_ptr<TonWaechter> TonWaechter::make(std::shared_ptr<AudioHal> hal, std::shared_ptr<SerialQueue> queue,
                                               std::optional<int32_t> eigenePID) {
  const int32_t pid = eigenePID.value_or(static_cast<int32_t>(getpid()));
  return std::shared_ptr<TonWaechter>(new TonWaechter(std::move(hal), std::move(queue), pid));
}

TonWaechter::~TonWaechter() {
  // The last reference may go inside one of our own callbacks; sync then runs inline.
  queue_->sync([this] { stopOnQueue(); });
}

void TonWaechter::vielleichtTon() {
  if (onVielleichtTon) onVielleichtTon();
}

void TonWaechter::start() {
  queue_->sync([this] {
    if (listenBlock_) return;
    ListenerID id = 0;
    const Status st = hal_->addPropertyListener(kSystemObject, Property::processObjectList, queue_,
                                                [weak = weak_from_this()] {
                                                  auto self = weak.lock();
                                                  if (!self) return;
                                                  self->beobachteNeue();
                                                  self->vielleichtTon();
                                                },
                                                id);
    if (st == status::ok) listenBlock_ = id;
    // Processes that already exist cause no list change, so they are taken in here, even if the
    // list listener could not be registered.
    beobachteNeue();
  });
}

void TonWaechter::stop() {
  queue_->sync([this] { stopOnQueue(); });
}

void TonWaechter::stopOnQueue() {
  if (listenBlock_) {
    hal_->removePropertyListener(*listenBlock_);
    listenBlock_.reset();
  }
  for (const auto& [process, listener] : beobachtet_) hal_->removePropertyListener(listener);
  beobachtet_.clear();
}

void TonWaechter::beobachteNeue() {
  std::vector<ObjectID> list;
  if (hal_->processObjectList(list) != status::ok) list.clear();  // "Prozessliste lesen"

  // With 5 and 7 watched and a new list of 7 and 9, this loop drops 5 and the next adds 9. An
  // unreadable list was emptied above, so every listener goes until a later call reads it again.
  for (auto it = beobachtet_.begin(); it != beobachtet_.end();) {
    if (std::find(list.begin(), list.end(), it->first) == list.end()) {
      hal_->removePropertyListener(it->second);
      it = beobachtet_.erase(it);
    } else {
      ++it;
    }
  }

  for (ObjectID process : list) {
    if (beobachtet_.count(process) != 0) continue;
    int32_t pid = 0;
    // An unreadable PID becomes 0, which never equals a PID from getpid(), so the process is
    // watched rather than taken for ourselves.
    if (hal_->processPID(process, pid) != status::ok) pid = 0;
    if (pid == eigenePID_) continue;
    ListenerID id = 0;
    const Status st = hal_->addPropertyListener(process, Property::processIsRunning, queue_,
                                                [weak = weak_from_this()] {
                                                  if (auto self = weak.lock()) self->vielleichtTon();
                                                },
                                                id);
    // Not stored on failure: the next list change tries again.
    if (st == status::ok) beobachtet_.emplace(process, id);
  }
}

bool TonWaechter::andereSpielen() {
  std::vector<ObjectID> list;
  // An unreadable list counts as silence, as does a process whose output state cannot be read.
  if (hal_->processObjectList(list) != status::ok) return false;
  for (ObjectID process : list) {
    int32_t pid = 0;
    if (hal_->processPID(process, pid) != status::ok) pid = 0;
    if (pid == eigenePID_) continue;
    uint32_t running = 0;
    if (hal_->processIsRunningOutput(process, running) == status::ok && running != 0) return true;
  }
  return false;
}

}  // namespace korvani::audio
