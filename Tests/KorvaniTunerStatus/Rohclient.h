// A raw HTTP client over blocking loopback sockets for the status server's
// tests: every wait is bounded by poll(), nothing sleeps for a fixed time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rohclient {

using Uhr = std::chrono::steady_clock;

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      schliesse();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { schliesse(); }

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] bool gueltig() const noexcept { return fd_ >= 0; }
  void schliesse() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A connected socket, or an invalid one when the connection was refused.
inline Socket verbinde(std::uint16_t port, const char* adresse = "127.0.0.1") {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, adresse, &a.sin_addr);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Socket();
  const int eins = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &eins, sizeof eins);
  return s;
}

inline bool schreibe(const Socket& s, std::string_view daten) {
  while (!daten.empty()) {
    const ssize_t n = ::send(s.fd(), daten.data(), daten.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    daten.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the peer sends until it closes (a reset counts as closing).
// None when the peer has not closed within `frist`.
inline std::optional<std::string> liesBisEnde(const Socket& s, std::chrono::milliseconds frist) {
  std::string alles;
  const auto ende = Uhr::now() + frist;
  char puffer[8192];
  for (;;) {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(ende - Uhr::now()).count();
    if (rest <= 0) return std::nullopt;
    pollfd p{s.fd(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(rest));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    const ssize_t n = ::read(s.fd(), puffer, sizeof puffer);  // read(): also for pipes
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return alles;
    alles.append(puffer, static_cast<std::size_t>(n));
  }
}

struct Antwort {
  std::string statuszeile;  // "HTTP/1.1 200 OK"
  std::map<std::string, std::string> kopf;  // names as sent
  std::string rumpf;
  std::string roh;
  [[nodiscard]] std::optional<std::string> feld(const std::string& name) const {
    auto it = kopf.find(name);
    if (it == kopf.end()) return std::nullopt;
    return it->second;
  }
};

inline std::optional<Antwort> zerlege(const std::string& roh) {
  const auto trenner = roh.find("\r\n\r\n");
  if (trenner == std::string::npos) return std::nullopt;
  Antwort a;
  a.roh = roh;
  a.rumpf = roh.substr(trenner + 4);
  std::string_view kopf(roh.data(), trenner);
  auto zeilenende = kopf.find("\r\n");
  a.statuszeile = std::string(kopf.substr(0, zeilenende));
  while (zeilenende != std::string_view::npos) {
    kopf.remove_prefix(zeilenende + 2);
    zeilenende = kopf.find("\r\n");
    const std::string_view zeile = kopf.substr(0, zeilenende);
    const auto dp = zeile.find(": ");
    if (dp != std::string_view::npos) a.kopf[std::string(zeile.substr(0, dp))] = std::string(zeile.substr(dp + 2));
  }
  return a;
}

// One request on a fresh connection; none when no complete answer came in time.
inline std::optional<Antwort> frage(std::uint16_t port, std::string_view anfrage,
                                    std::chrono::milliseconds frist = std::chrono::milliseconds(5000)) {
  Socket s = verbinde(port);
  if (!s.gueltig() || !schreibe(s, anfrage)) return std::nullopt;
  auto roh = liesBisEnde(s, frist);
  if (!roh) return std::nullopt;
  return zerlege(*roh);
}

// "GET <pfad> HTTP/1.1" with Host 127.0.0.1:<port> and the extra header lines.
inline std::string get(std::uint16_t port, std::string_view pfad, std::string_view extra = {}) {
  std::string s = "GET " + std::string(pfad) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  s += extra;
  s += "\r\n";
  return s;
}

inline std::string post(std::uint16_t port, std::string_view pfad, std::string_view extra, std::string_view rumpf) {
  std::string s = "POST " + std::string(pfad) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  s += extra;
  s += "Content-Length: " + std::to_string(rumpf.size()) + "\r\n\r\n";
  s += rumpf;
  return s;
}

// Polls `bedingung` until it holds or `frist` passes.
template <class F>
bool warteBis(F&& bedingung, std::chrono::milliseconds frist = std::chrono::milliseconds(5000)) {
  const auto ende = Uhr::now() + frist;
  while (!bedingung()) {
    if (Uhr::now() > ende) return false;
    ::poll(nullptr, 0, 2);
  }
  return true;
}

}  // namespace rohclient
