// logind's PrepareForSleep(false) on the system bus, reported once per wake.
// Without a system bus (or without sd-bus in the build) it stays inactive and
// the controller's boot-time clock check alone notices a wake.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace korvani {

class Schlafwaechter {
 public:
  // `aufgewacht` is called on the watcher's own thread: hand it over.
  explicit Schlafwaechter(std::function<void()> aufgewacht);
  ~Schlafwaechter();
  Schlafwaechter(const Schlafwaechter&) = delete;
  Schlafwaechter& operator=(const Schlafwaechter&) = delete;

  [[nodiscard]] bool aktiv() const noexcept { return thread_.joinable(); }

 private:
  void lauf(void* bus);

  std::function<void()> aufgewacht_;
  std::atomic<bool> ende_{false};
  std::thread thread_;
};

}  // namespace korvani
