// One running instance per user and sound server.
//
// The running instance holds an exclusive lock (flock) on a file in the sound
// server's runtime folder, named after the server's socket, and keeps its PID
// in it. The lock ends with the process, however it ends, so a killed
// instance never blocks the next start.
//
// Another program start asks laufendeInstanz() for the PID and, to bring the
// running instance forward (the tray application opens its panel), sends it
// zeigeSignal with bitteZeigen(). An instance that has a panel handles that
// signal; the headless service ignores it.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <optional>
#include <string>

namespace korvani::platform {

class Einzelinstanz {
 public:
  // Asks a running instance to show itself.
  static constexpr int zeigeSignal = SIGUSR1;

  // Takes the lock of the sound server the environment names. None when
  // another instance holds it; then `laufend` is its PID (0 if unreadable).
  [[nodiscard]] static std::optional<Einzelinstanz> belegen(pid_t& laufend);
  // The PID of the instance that holds the lock, if one does.
  [[nodiscard]] static std::optional<pid_t> laufendeInstanz();
  // Sends zeigeSignal to the running instance; false when none runs or the
  // signal could not be sent.
  static bool bitteZeigen();

  // The lock file: <PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR>/korvani-tuner.<socket>.lock
  // (<socket> from PIPEWIRE_REMOTE, else "pipewire-0"); without either folder
  // /tmp/korvani-tuner-<uid>/.
  [[nodiscard]] static std::string sperrdatei();

  Einzelinstanz(Einzelinstanz&& other) noexcept;
  Einzelinstanz& operator=(Einzelinstanz&& other) noexcept;
  Einzelinstanz(const Einzelinstanz&) = delete;
  Einzelinstanz& operator=(const Einzelinstanz&) = delete;
  ~Einzelinstanz();  // releases the lock

 private:
  explicit Einzelinstanz(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace korvani::platform
