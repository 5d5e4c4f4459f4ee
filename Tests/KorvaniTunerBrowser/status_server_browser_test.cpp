// A real browser against the status server: headless chromium loads a page
// from another loopback origin (a tiny page server of this test) whose script
// fetches "/status" and posts to "/stimmung", and writes what it could read
// into the DOM, which chromium dumps. Skips when chromium is not installed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

#include "KorvaniTuner/StatusServer.h"
#include "../KorvaniTunerStatus/Rohclient.h"

// Checks in a real browser what a web page from a foreign origin can get out of the status server.
// The status server starts first, because its port is written into the script of the test page; a
// small page server then offers that page on a port of its own. Chromium loads it in a separate
// process, the script writes each outcome into the DOM, and the test cuts those texts out of the
// dump. This is done for an origin that is undecided, then allowed, and for a second one that is
// denied.
extern char** environ;

using namespace korvani;
using namespace rohclient;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A non-empty KORVANI_CHROMIUM decides alone: if it names nothing executable, the result is empty
// and the test skips, without falling back to the usual paths. An empty variable counts as unset.
std::optional<std::string> chromiumPfad() {
  if (const char* p = std::getenv("KORVANI_CHROMIUM"); p && *p) {
    if (::access(p, X_OK) == 0) return std::string(p);
    return std::nullopt;
  }
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

// Serves one HTML page per path on its own loopback port: a web origin of its own.
class Seitenserver {
 public:
  explicit Seitenserver(std::map<std::string, std::string> seiten) : seiten_(std::move(seiten)) {
    horcher_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The zeroed address leaves the port at 0, so the system picks a free one; getsockname below
    // reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(horcher_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(horcher_.fd(), 16) != 0 ||
        ::getsockname(horcher_.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("page server cannot listen");
    port_ = ntohs(a.sin_port);
    // Started last, when socket and port are ready. A throw above therefore leaves no running
    // thread behind.
    faden_ = std::thread([this] { laufe(); });
  }
  // The thread sees the flag at its next pass, within about 50 ms when idle, or after the request
  // in hand. The join comes before the members are destroyed, so the thread never uses a closed
  // socket or a dead map.
  ~Seitenserver() {
    aus_ = true;
    faden_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Serves one connection at a time. The map is read only here once the thread runs, so it needs
  // no lock.
  void laufe() {
    while (!aus_) {
      pollfd p{horcher_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      Socket s(::accept4(horcher_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!s.gueltig()) continue;
      std::string anfrage;
      char puffer[4096];
      // A connection that sends nothing, or never finishes its headers, holds up the others for
      // about two seconds at most.
      const auto ende = Uhr::now() + 2s;
      while (anfrage.find("\r\n\r\n") == std::string::npos && Uhr::now() < ende) {
        pollfd q{s.fd(), POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(s.fd(), puffer, sizeof puffer, 0);
        if (n <= 0) break;
        anfrage.append(puffer, static_cast<std::size_t>(n));
      }
      const auto l1 = anfrage.find(' ');
      const auto l2 = anfrage.find(' ', l1 + 1);
      // For "GET / HTTP/1.1" the spaces are at 3 and 5, so this takes one character from 4: "/". A
      // request without a space gives an empty path and so a 404.
      const std::string pfad = l1 == std::string::npos ? "" : anfrage.substr(l1 + 1, l2 - l1 - 1);
      auto it = seiten_.find(pfad);
      const std::string rumpf = it == seiten_.end() ? "" : it->second;
      const std::string status = it == seiten_.end() ? "404 Not Found" : "200 OK";
      schreibe(s, "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(rumpf.size()) + "\r\nConnection: close\r\n\r\n" + rumpf);
    }
  }

  std::map<std::string, std::string> seiten_;
  Socket horcher_;
  std::uint16_t port_ = 0;
  std::atomic<bool> aus_{false};
  std::thread faden_;
};

// The page: reads "/status", then tries a command two ways (a JSON post, which
// needs a preflight, and a plain no-cors post), and writes what it learnt.
std::string seite(std::uint16_t statusport) {
  const std::string basis = "http://127.0.0.1:" + std::to_string(statusport);
  // Both fields start as "laeuft". A fetch that has not ended by the time of the dump leaves that
  // text, which matches none of the expected prefixes. The script cannot read the answer to the
  // no-cors post, so only the server side can show whether that one took effect.
  return R"(<!doctype html><html><body><pre id="status">laeuft</pre><pre id="befehl">laeuft</pre><script>
const setze = (id, text) => { document.getElementById(id).textContent = text; };
fetch(')" + basis + R"(/status')
  .then(r => r.text().then(t => setze('status', 'STATUS-OK ' + r.status + ' ' + t)))
  .catch(e => setze('status', 'STATUS-FEHLER ' + e));
fetch(')" + basis + R"(/stimmung', {method: 'POST', headers: {'X-KORVANI': '1', 'Content-Type': 'application/json'},
                                    body: '{"an":true}'})
  .then(r => r.text().then(t => setze('befehl', 'BEFEHL-OK ' + r.status + ' ' + t)))
  .catch(e => setze('befehl', 'BEFEHL-FEHLER ' + e));
fetch(')" + basis + R"(/stimmung', {method: 'POST', mode: 'no-cors', body: '{"an":true}'}).catch(() => {});
</script></body></html>)";
}

struct Lauf {
  bool fertig = false;  // chromium ended by itself within the time
  // Stays -1 if the browser could not be started; otherwise the raw status from waitpid.
  int status = -1;
  std::string dom;
};

// Runs chromium on `url` and returns the dumped DOM; the browser and its
// helpers get a process group of their own, ended if it overruns.
Lauf ladeSeite(const std::string& chromium, const fs::path& profil, const std::string& url) {
  int rohr[2];
  // Close-on-exec keeps the pipe's own descriptors out of the browser. Only the copy made by dup2
  // as its standard output survives the exec.
  if (::pipe2(rohr, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t akt;
  posix_spawn_file_actions_init(&akt);
  posix_spawn_file_actions_adddup2(&akt, rohr[1], 1);
  // Browser messages go to /dev/null, so they neither mix with the DOM nor clutter the test
  // output.
  posix_spawn_file_actions_addopen(&akt, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose ID is its PID. That is why kill with
  // -pid below reaches its helpers but not the test.
  posix_spawnattr_setpgroup(&attr, 0);
  const std::string profilArg = "--user-data-dir=" + profil.string();
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   profilArg,
                                   // Virtual time waits for the page's fetches before the dump.
                                   "--virtual-time-budget=3000",
                                   "--dump-dom",
                                   url};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change or go away before the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not report through errno.
  const int fehler = posix_spawn(&pid, chromium.c_str(), &akt, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&akt);
  posix_spawnattr_destroy(&attr);
  ::close(rohr[1]);
  Lauf lauf;
  if (fehler != 0) {
    ::close(rohr[0]);
    return lauf;
  }
  Socket aus(rohr[0]);
  // The end of the stream comes only when every copy of the write end is closed. The parent has
  // therefore just closed its own; otherwise this would run into the 90 s limit each time.
  auto dom = liesBisEnde(aus, 90s);
  // Without this, waitpid below could block for good on a browser that hangs.
  if (!dom) ::kill(-pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::kill(-pid, SIGKILL);  // helpers that outlived the browser
  lauf.fertig = dom.has_value();
  lauf.status = st;
  lauf.dom = dom.value_or("");
  return lauf;
}

// Returns the text between the tags, or an empty string if the element is missing. For <pre
// id="status">laeuft</pre> at position 0, the opening tag is 17 characters long and the end tag is
// at 23, so 6 characters are taken: "laeuft".
std::string element(const std::string& dom, const std::string& id) {
  const std::string auf = "<pre id=\"" + id + "\">";
  const auto a = dom.find(auf);
  if (a == std::string::npos) return "";
  const auto e = dom.find("</pre>", a);
  return dom.substr(a + auf.size(), e - a - auf.size());
}

TEST(StatusServerBrowser, ConsentDecidesWhatAPageCanReadAndCommandsAreRefused) {
  const auto chromium = chromiumPfad();
  if (!chromium) GTEST_SKIP() << "chromium not found (/usr/bin/chromium or $KORVANI_CHROMIUM; scripts/install-deps.sh installs it): browser test skipped";

  const fs::path ordner = fs::temp_directory_path() / ("statusserver-browser-" + std::to_string(::getpid()));
  // Removes what an earlier run with the same PID may have left; a stored decision would spoil the
  // undecided case.
  fs::remove_all(ordner);
  auto consent = std::make_shared<OriginConsent>(ordner / "einwilligungen.json", OriginConsent::fragepauseSekunden,
                                                 nullptr);
  StatusServer::Optionen o;
  o.port = 0;
  StatusServer server(consent, o);
  // The callbacks may run outside the test thread, so the list is guarded by this mutex and the
  // command counter is atomic.
  std::mutex m;
  std::vector<std::string> gefragt;
  std::atomic<int> befehle{0};
  server.onConsentNeeded([&](const std::string& origin) {
    std::lock_guard l(m);
    gefragt.push_back(origin);
  });
  // Stands in for the executor: it would accept and count a command that got through, so a count
  // of zero means that none arrived.
  server.onStimmungSetzen([&](const Stimmungsbefehl&, StatusServer::Vollendung f) {
    ++befehle;
    f(Befehlsantwort::gesetzt(StatusPayload{}));
  });
  // Switched on, so that the refusals below cannot be explained by remote control being off.
  server.setFernsteuerungAn(true);
  // The payload carries "Spieler" and 77, so the null fields checked below show values being
  // withheld, not values that were never set.
  server.updatePayload(StatusPayload("9.9", true, 432.0, std::nullopt, std::nullopt,
                                     StatusPayload::Method::pitchPreserving, "432", 432.0, "Spieler", std::nullopt, 77));
  server.start();
  ASSERT_NE(server.gebundenerPort(), 0);

  Seitenserver erlaubt({{"/", seite(server.gebundenerPort())}});
  // Same page, but another port and therefore another origin: a decision for one says nothing
  // about the other.
  Seitenserver verboten({{"/", seite(server.gebundenerPort())}});
  int profil = 0;
  auto lade = [&](const Seitenserver& s) {
    // A new profile for each load, so nothing cached from an earlier visit can influence the next.
    Lauf l = ladeSeite(*chromium, ordner / ("profil-" + std::to_string(++profil)), s.origin() + "/");
    EXPECT_TRUE(l.fertig) << "chromium did not finish";
    return l.dom;
  };

  // Before consent: refused, and the server raises the question for this origin.
  std::string dom = lade(erlaubt);
  // rfind with position 0 tests for a prefix, and an empty text from a missing element fails it
  // too.
  EXPECT_EQ(element(dom, "status").rfind("STATUS-FEHLER", 0), 0u) << dom;
  {
    std::lock_guard l(m);
    // The page sends several requests, yet its origin is asked about just once.
    EXPECT_EQ(gefragt, std::vector<std::string>{erlaubt.origin()});
  }

  // Allowed: the page reads the status, without the takeover and exclusion.
  consent->resolve(erlaubt.origin(), OriginConsent::Decision::allowed);
  dom = lade(erlaubt);
  const std::string status = element(dom, "status");
  EXPECT_EQ(status.rfind("STATUS-OK 200 {", 0), 0u) << dom;
  EXPECT_NE(status.find("\"app\":\"korvani-tuner\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"vertretenVon\":null"), std::string::npos) << status;
  EXPECT_NE(status.find("\"ausgenommen\":null"), std::string::npos) << status;
  // ... and cannot command, with or without a preflight.
  EXPECT_EQ(element(dom, "befehl").rfind("BEFEHL-FEHLER", 0), 0u) << dom;

  // Denied: never readable, and not asked about again.
  consent->resolve(verboten.origin(), OriginConsent::Decision::denied);
  dom = lade(verboten);
  EXPECT_EQ(element(dom, "status").rfind("STATUS-FEHLER", 0), 0u) << dom;
  EXPECT_EQ(element(dom, "befehl").rfind("BEFEHL-FEHLER", 0), 0u) << dom;

  // Covers all three loads, each of which tried both kinds of post.
  EXPECT_EQ(befehle.load(), 0) << "no command from a web page reaches the executor";
  {
    std::lock_guard l(m);
    EXPECT_EQ(gefragt.size(), 1u);
  }
  // Connections may be wound up a little after the browser has ended, so the count is waited for
  // instead of read once.
  EXPECT_TRUE(warteBis([&] { return server.zaehler().offen == 0; }));
  fs::remove_all(ordner);
}

}  // namespace
