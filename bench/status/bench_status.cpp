// Load harness for the status server: client threads of ours open one
// connection per request against "/diagnose" and "/status" on loopback and
// measure requests per second and latency (connect to the peer's close). Then
// it opens more connections than the cap allows, checks that the cap holds,
// that the open count returns to zero, and that the server still answers.
//
//   bench_status [--sekunden S] [--faeden N]
//
// Prints one table; exits 1 when a check (not a speed goal) fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "KorvaniTuner/StatusServer.h"

using namespace korvani;
using Uhr = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// The /status request sends this as its Origin header, and main marks it as allowed before the
// server starts. Both uses must name the same origin, or the consent given no longer belongs to
// the request measured.
constexpr const char* kOrigin = "http://127.0.0.1:5173";

// Blocking connect on loopback. The caller owns the returned descriptor and must close it; on
// failure the socket is already closed here and -1 comes back.
int verbinde(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a fresh connection; true when a "200 OK" came and the server closed.
bool eineAnfrage(std::uint16_t port, const std::string& anfrage) {
  const int fd = verbinde(port);
  if (fd < 0) return false;
  // Without MSG_NOSIGNAL, a server that has already closed the connection would end the whole
  // bench with SIGPIPE. A short write counts as a failed request and is not continued.
  bool ok = ::send(fd, anfrage.data(), anfrage.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(anfrage.size());
  std::string antwort;
  char puffer[4096];
  // The answer is read until the server closes, with no look at its length. A server that kept the
  // connection open would therefore run into the poll timeout and fail the request.
  while (ok) {
    pollfd p{fd, POLLIN, 0};
    // The two seconds apply to each wait for data, not to the request as a whole.
    if (::poll(&p, 1, 2000) <= 0) {
      ok = false;
      break;
    }
    const ssize_t n = ::read(fd, puffer, sizeof puffer);
    if (n <= 0) break;
    antwort.append(puffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // rfind with position 0 is a prefix test: only the status line at the very start counts.
  return ok && antwort.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

// anfragen counts successful requests only, and the percentiles come from those alone. Without a
// single success the three times stay 0.
struct Ergebnis {
  std::string name;
  std::uint64_t anfragen = 0;
  std::uint64_t fehler = 0;
  double sekunden = 0;
  double p50ms = 0, p99ms = 0, maxms = 0;
};

// Closed-loop load: each of the faeden threads sends its next request only after the last one
// ended, so at most faeden requests are in flight. Each thread writes only its own slot in zeiten
// and fehler, which needs no lock, and the slots are read only after the joins.
Ergebnis last(const std::string& name, std::uint16_t port, const std::string& anfrage, int faeden, double sekunden) {
  std::vector<std::vector<double>> zeiten(static_cast<std::size_t>(faeden));
  std::vector<std::uint64_t> fehler(static_cast<std::size_t>(faeden), 0);
  std::atomic<bool> los{false};
  std::vector<std::thread> t;
  const auto dauer = std::chrono::duration_cast<Uhr::duration>(std::chrono::duration<double>(sekunden));
  Uhr::time_point start;
  for (int i = 0; i < faeden; ++i) {
    t.emplace_back([&, i] {
      auto& z = zeiten[static_cast<std::size_t>(i)];
      // Room reserved ahead keeps reallocation out of the timed loop for the first 200000 samples.
      z.reserve(200000);
      while (!los.load()) std::this_thread::yield();
      const auto ende = Uhr::now() + dauer;
      // The deadline is tested between requests only, so the last one may run past it.
      for (auto jetzt = Uhr::now(); jetzt < ende;) {
        const bool ok = eineAnfrage(port, anfrage);
        const auto danach = Uhr::now();
        if (ok) {
          z.push_back(std::chrono::duration<double, std::milli>(danach - jetzt).count());
        } else {
          ++fehler[static_cast<std::size_t>(i)];
        }
        // One clock reading ends this request and starts the next, so the small bookkeeping
        // between them falls into the next latency.
        jetzt = danach;
      }
    });
  }
  // Taken before the flag is raised, so the time spent creating threads is not part of the
  // measured span.
  start = Uhr::now();
  los = true;
  for (auto& x : t) x.join();
  Ergebnis e;
  e.name = name;
  // The measured span, not the requested one: it includes the requests that overran the deadline,
  // which are counted too.
  e.sekunden = std::chrono::duration<double>(Uhr::now() - start).count();
  std::vector<double> alle;
  for (auto& z : zeiten) alle.insert(alle.end(), z.begin(), z.end());
  for (auto f : fehler) e.fehler += f;
  e.anfragen = alle.size();
  if (!alle.empty()) {
    std::sort(alle.begin(), alle.end());
    // Index into the sorted times, rounded down: with 1000 samples p50 reads index 500 and p99
    // index 990. The clamp keeps the index inside the array even for p = 1.
    auto q = [&](double p) { return alle[std::min(alle.size() - 1, static_cast<std::size_t>(p * static_cast<double>(alle.size())))]; };
    e.p50ms = q(0.50);
    e.p99ms = q(0.99);
    e.maxms = alle.back();
  }
  return e;
}

// Polls f every 2 ms. f is tested before the clock, so a condition that already holds succeeds
// whatever the time limit.
template <class F>
bool warteBis(F&& f, std::chrono::milliseconds frist) {
  const auto ende = Uhr::now() + frist;
  while (!f()) {
    if (Uhr::now() > ende) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Fixed sample values, so the /diagnose content handed to the server is the same in every run. The
// seconds digit is i % 10, so the twenty entries run through 0 to 9 twice.
nlohmann::json diagnosewerte() {
  nlohmann::json ereignisse = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) ereignisse.push_back("12:00:0" + std::to_string(i % 10) + " Neuaufbau: Geraet gewechselt");
  return {{"aktiv", true},           {"neuaufbauten", 3},         {"letzterGrund", "Geraet gewechselt"},
          {"aussetzer", 0},          {"fristverletzungen", 1},    {"spitzenlastProzent", 12.5},
          {"weckverzug", 0},         {"groessteVerspaetungMs", 2.1}, {"quellluecken", 0},
          {"eigenlastProzent", 3.2}, {"korrekturCent", -1.4},     {"sicherheit", 0.8},
          {"quellstimmung", 438.2},  {"pegelEin", 0.3},           {"pegelAus", 0.29},
          {"samplerate", 48000},     {"ausgabegeraet", "Lautsprecher"}, {"ereignisse", ereignisse}};
}

}  // namespace

int main(int argc, char** argv) {
  double sekunden = 2.0;
  int faeden = 4;
  // Arguments are read in pairs: an unknown option is skipped with its value, and a last option
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sekunden") == 0) sekunden = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--faeden") == 0) faeden = std::atoi(argv[i + 1]);
  }
  // Written as a negation so that NaN, which atof can return, is rejected as well; text that is no
  // number gives 0 and ends here too.
  if (!(sekunden > 0) || faeden < 1) {
    std::fprintf(stderr, "usage: bench_status [--sekunden S] [--faeden N]\n");
    return 2;
  }

  // The process id keeps runs at the same time out of each other's folder.
  const fs::path ordner = fs::temp_directory_path() / ("bench-status-" + std::to_string(::getpid()));
  auto consent = std::make_shared<OriginConsent>(ordner / "einwilligungen.json", OriginConsent::fragepauseSekunden,
                                                 nullptr);
  consent->resolve(kOrigin, OriginConsent::Decision::allowed);
  StatusServer::Optionen o;
  // Port 0 lets the system pick a free one. The real number is known only after start(), so the
  // Host headers are built after that.
  o.port = 0;
  StatusServer server(consent, o);
  server.updateDiagnose(diagnosewerte());
  server.updatePayload(StatusPayload("1.0", true, 431.99992, 431.23456, 0.8, StatusPayload::Method::resampling, "432",
                                     432.0, std::nullopt, std::nullopt, std::nullopt));
  server.start();
  const std::uint16_t port = server.gebundenerPort();
  if (port == 0) {
    std::fprintf(stderr, "bench_status: the server could not bind a port\n");
    return 1;
  }
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string diagnose = "GET /diagnose HTTP/1.1\r\n" + host + "\r\n";
  const std::string status = "GET /status HTTP/1.1\r\n" + host + "Origin: " + kOrigin + "\r\n\r\n";

  std::printf("status server on 127.0.0.1:%u, %d client threads, one connection per request, %.1f s per route\n",
              port, faeden, sekunden);
  std::fflush(stdout);
  std::vector<Ergebnis> ergebnisse;
  ergebnisse.push_back(last("GET /diagnose", port, diagnose, faeden, sekunden));
  ergebnisse.push_back(last("GET /status", port, status, faeden, sekunden));

  std::printf("\n%-15s %10s %8s %10s %9s %9s %9s  %s\n", "route", "requests", "errors", "req/s", "p50 ms", "p99 ms",
              "max ms", "goal (>= 5000 req/s, p99 < 5 ms)");
  for (const auto& e : ergebnisse) {
    const double rate = static_cast<double>(e.anfragen) / e.sekunden;
    const bool ziel = rate >= 5000 && e.p99ms < 5.0;
    std::printf("%-15s %10llu %8llu %10.0f %9.3f %9.3f %9.3f  %s\n", e.name.c_str(),
                static_cast<unsigned long long>(e.anfragen), static_cast<unsigned long long>(e.fehler), rate, e.p50ms,
                e.p99ms, e.maxms, ziel ? "met" : "MISSED");
  }

  // The cap: far more silent connections than allowed at once.
  bool ok = true;
  const auto vorher = server.zaehler();
  // The cap check has to start from zero: connections left from the load would add to those pushed
  // out below.
  const bool leerVorher = warteBis([&] { return server.zaehler().offen == 0; }, std::chrono::seconds(2));
  std::vector<int> still;
  for (int i = 0; i < 48; ++i) still.push_back(verbinde(port));
  // connect can return before the server has accepted the connection, so the counters need time to
  // catch up. The result is not used, because the table row below compares the exact numbers: 48
  // opened less 16 held makes 32.
  warteBis([&] { return server.zaehler().verdraengt - vorher.verdraengt >= 32; }, std::chrono::seconds(2));
  // Read before the next request, whose own connection would otherwise enter these counts.
  const auto voll = server.zaehler();
  // With sixteen silent ones held, a complete request still gets its answer.
  const bool trotzdem = eineAnfrage(port, diagnose);
  for (int fd : still)
    if (fd >= 0) ::close(fd);
  const bool leer = warteBis([&] { return server.zaehler().offen == 0; }, std::chrono::seconds(2));
  const bool antwortet = eineAnfrage(port, diagnose) && eineAnfrage(port, status);
  const auto nachher = server.zaehler();

  std::printf("\n%-46s %s\n", "check", "result");
  // ok only ever goes from true to false, so one failed row decides the exit code whatever
  // follows.
  auto zeile = [&](const char* name, bool gut, const std::string& detail) {
    std::printf("%-46s %-4s %s\n", name, gut ? "ok" : "FAIL", detail.c_str());
    ok = ok && gut;
  };
  zeile("open connections 0 after the load", leerVorher, "");
  zeile("never more than 16 open at once", nachher.hoechstensGleichzeitig <= 16,
        "peak " + std::to_string(vorher.hoechstensGleichzeitig) + " under load, " +
            std::to_string(nachher.hoechstensGleichzeitig) + " overall");
  zeile("48 silent connections: 16 held, 32 gave way", voll.offen == 16 && voll.verdraengt - vorher.verdraengt == 32,
        "held " + std::to_string(voll.offen) + ", oldest closed for a newer one " +
            std::to_string(voll.verdraengt - vorher.verdraengt));
  zeile("answers while 16 silent ones are held", trotzdem, "");
  zeile("open connections return to 0", leer, "now " + std::to_string(nachher.offen));
  zeile("still answers /diagnose and /status", antwortet, "");
  std::printf("\nserved %llu connections, %llu answers, %llu refused by the cap, %llu gave way, %llu deadlines\n",
              static_cast<unsigned long long>(nachher.angenommen), static_cast<unsigned long long>(nachher.beantwortet),
              static_cast<unsigned long long>(nachher.abgewiesen), static_cast<unsigned long long>(nachher.verdraengt),
              static_cast<unsigned long long>(nachher.abgelaufen));
  fs::remove_all(ordner);
  return ok ? 0 : 1;
}
