// The sound watcher: tells the controller when another program may have started
// or stopped playing, and answers whether one plays right now. It decides
// nothing itself; every change of the process list or of a process's running
// state fires `onVielleichtTon`, and the controller asks andereSpielen().
//
// Thread safety: all watcher state lives on `queue` (label: application
// identifier + ".ton-waechter"). start() and stop() run there synchronously;
// andereSpielen() is to be called there (the controller dispatches it); the
// platform delivers the listener callbacks there. Set onVielleichtTon before
// start(); it must not wait for the main thread while the main thread waits
// for the queue. Held by std::shared_ptr; listener callbacks hold it weakly.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "KorvaniTuner/Audio/AudioHal.h"
#include "PelmarCore/Executors.h"

namespace korvani::audio {

class TonWaechter : public std::enable_shared_from_this<TonWaechter> {
 public:
  // `eigenePID`: the tuner's own process; by default read once here (getpid()).
  [[nodiscard]] static std::shared_ptr<TonWaechter> make(std::shared_ptr<AudioHal> hal,
                                                         std::shared_ptr<SerialQueue> queue,
                                                         std::optional<int32_t> eigenePID = std::nullopt);
  // Runs stop() synchronously on the queue.
  ~TonWaechter();
  TonWaechter(const TonWaechter&) = delete;
  TonWaechter& operator=(const TonWaechter&) = delete;

  std::function<void()> onVielleichtTon;

  void start();
  void stop();
  // On the queue: true if a process other than the tuner runs audio output now.
  [[nodiscard]] bool andereSpielen();

  [[nodiscard]] const std::shared_ptr<SerialQueue>& queue() const noexcept { return queue_; }
  [[nodiscard]] int32_t eigenePID() const noexcept { return eigenePID_; }
  // For tests, on the queue: the observed process objects and whether the list listener is present.
  [[nodiscard]] std::size_t beobachtetAnzahl() const noexcept { return beobachtet_.size(); }
  [[nodiscard]] bool hatListenBlock() const noexcept { return listenBlock_.has_value(); }

 private:
  TonWaechter(std::shared_ptr<AudioHal> hal, std::shared_ptr<SerialQueue> queue, int32_t eigenePID);
  void beobachteNeue();
  void stopOnQueue();
  void vielleichtTon();

  std::shared_ptr<AudioHal> hal_;
  std::shared_ptr<SerialQueue> queue_;
  int32_t eigenePID_;
  std::map<ObjectID, ListenerID> beobachtet_;
  std::optional<ListenerID> listenBlock_;
};

}  // namespace korvani::audio
