/*
 * Keeps a single instance per PipeWire socket by means of an flock on a lock file, with the
 * holder's PID written inside. The lock, not the file's existence, decides whether an instance
 * runs: it lasts as long as the descriptor is open, so the kernel drops it after a crash too. A
 * later start finds the lock taken, reads the PID and can signal that process to show itself.
 */
#include "KorvaniTuner/Platform/Einzelinstanz.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace korvani::platform {

namespace {

std::string umgebung(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The PID written into an open lock file; 0 when it cannot be read.
pid_t liesPid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  return pid > 0 && pid < (1L << 30) ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

// With no variables but XDG_RUNTIME_DIR=/run/user/1000 the result is
// /run/user/1000/korvani-tuner.pipewire-0.lock. An absolute PIPEWIRE_REMOTE such as /run/x/pw-1
// supplies both parts: folder /run/x and name pw-1.
std::string Einzelinstanz::sperrdatei() {
  std::string socket = umgebung("PIPEWIRE_REMOTE");
  if (socket.empty()) socket = "pipewire-0";
  std::string ordner;
  if (socket.front() == '/') {
    const auto slash = socket.rfind('/');
    ordner = socket.substr(0, std::max<std::size_t>(slash, 1));
    socket = socket.substr(slash + 1);
  } else {
    ordner = umgebung("PIPEWIRE_RUNTIME_DIR");
    if (ordner.empty()) ordner = umgebung("XDG_RUNTIME_DIR");
  }
  // A relative name may contain slashes; as underscores they stay within one file name.
  for (char& ch : socket)
    if (ch == '/') ch = '_';
  if (ordner.empty()) {
    ordner = "/tmp/korvani-tuner-" + std::to_string(::getuid());
    ::mkdir(ordner.c_str(), 0700);
  }
  return ordner + "/korvani-tuner." + socket + ".lock";
}

// On failure `laufend` is the holder's PID, or 0 when the file could not be opened or holds no
// usable PID.
std::optional<Einzelinstanz> Einzelinstanz::belegen(pid_t& laufend) {
  laufend = 0;
  const std::string pfad = sperrdatei();
  const int fd = ::open(pfad.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    laufend = liesPid(fd);
    ::close(fd);
    return std::nullopt;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The file is emptied only once the lock is held, so a start that loses leaves the holder's PID
  // intact.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without the PID; a second start then reports PID 0.
  }
  return Einzelinstanz(fd);
}

// Opens without O_CREAT, so asking leaves no file behind. No value means that no holder was found;
// 0 means that the lock is held but its PID is unreadable.
std::optional<pid_t> Einzelinstanz::laufendeInstanz() {
  const int fd = ::open(sperrdatei().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> pid;
  // A lock we can take ourselves is held by nobody.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) pid = liesPid(fd);
  ::close(fd);
  return pid;
}

// PID 0 must not reach kill(), which would signal the whole process group. True says that the
// signal was sent, not that a window appeared.
bool Einzelinstanz::bitteZeigen() {
  const auto pid = laufendeInstanz();
  return pid && *pid > 0 && *pid != ::getpid() && ::kill(*pid, zeigeSignal) == 0;
}

// The source is left with -1, so just one object closes the descriptor and thereby releases the
// lock.
Einzelinstanz::Einzelinstanz(Einzelinstanz&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Einzelinstanz& Einzelinstanz::operator=(Einzelinstanz&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Einzelinstanz::~Einzelinstanz() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvani::platform
