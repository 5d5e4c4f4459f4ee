// The whole headless program over SimHal: `fuehreDienstAus` with the real
// Asio main loop and status server. A program switches the tuner on and takes
// over, a page asks for consent, a second process answers, SIGTERM ends it.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "KorvaniTuner/Audio/SimHal.h"
#include "KorvaniTuner/Controller/Dienst.h"
#include "Programmlauf.h"
#include "Rohclient.h"

namespace korvani::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A port the system just handed out and took back: free unless someone races us.
std::uint16_t freierPort() {
  rohclient::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t n = sizeof a;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Switching on builds the chain before the answer; on a loaded machine that
// takes longer than a plain read, so every request here gets a generous deadline.
std::optional<rohclient::Antwort> frage(std::uint16_t port, std::string_view anfrage) {
  return rohclient::frage(port, anfrage, 30000ms);
}

nlohmann::json json(const std::optional<rohclient::Antwort>& a) {
  return a ? nlohmann::json::parse(a->rumpf, nullptr, false) : nlohmann::json();
}

TEST(DienstStatusserver, ProgramsAndPagesReachTheRunningService) {
  Tempordner tmp;
  fs::create_directories(tmp.pfad() / "config" / "korvani-tuner");
  // Remote control switched on by the user earlier.
  std::ofstream(tmp.pfad() / "config" / "korvani-tuner" / "settings.json") << R"({"fernsteuerung": true})";
  setenv("XDG_CONFIG_HOME", (tmp.pfad() / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (tmp.pfad() / "data").c_str(), 1);
  // The one-instance lock of its own: another test or a user's service elsewhere is no second instance.
  setenv("XDG_RUNTIME_DIR", tmp.pfad().c_str(), 1);
  unsetenv("PIPEWIRE_RUNTIME_DIR");
  unsetenv("PIPEWIRE_REMOTE");
  const std::uint16_t port = freierPort();
  ASSERT_GT(port, 1024);
  setenv("KORVANI_STATUS_PORT", std::to_string(port).c_str(), 1);

  auto sim = std::make_shared<audio::SimHal>();
  sim->addDevice({"speaker", "Lautsprecher", 48000.0, 512, 2});
  sim->play(4242, audio::SimSignal::sine(440));
  sim->startClockThread(1.0);
  int rc = -1;
  std::thread dienst([&] {
    rc = fuehreDienstAus(DienstOptionen{}, [&](std::shared_ptr<MainLoop> loop, std::string&) {
      return std::optional<DienstPlattform>(plattformAuf(sim, std::move(loop)));
    });
  });
  // Ends the service however the test ends.
  struct Ende {
    std::thread& t;
    ~Ende() {
      if (!t.joinable()) return;
      kill(getpid(), SIGTERM);
      t.join();
    }
  } ende{dienst};

  const std::string programm = "X-KORVANI: 1\r\nContent-Type: application/json\r\n";
  std::optional<rohclient::Antwort> a;
  ASSERT_TRUE(rohclient::warteBis([&] {
    a = frage(port, rohclient::get(port, "/diagnose"));
    return a.has_value();
  }, 20s)) << "the service did not listen on " << port;
  EXPECT_EQ(a->statuszeile, "HTTP/1.1 200 OK");

  a = frage(port, rohclient::post(port, "/stimmung", programm, R"({"preset":"432","an":true})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statuszeile, "HTTP/1.1 200 OK") << a->roh;
  EXPECT_EQ(json(a)["aktiv"], true);
  EXPECT_TRUE(rohclient::warteBis([&] { return sim->liveIOProcs() == 1 && sim->isMuted(4242); }, 20s));

  a = frage(port, rohclient::post(port, "/stimmung", programm, R"({"an":false,"vertreten":"Klangor"})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(json(a)["vertretenVon"], "Klangor");
  EXPECT_EQ(json(a)["gewuenscht"], true);
  EXPECT_TRUE(rohclient::warteBis([&] { return sim->liveIOProcs() == 0; }, 20s));

  // A page: refused and asked about; allowed from a terminal; then served.
  const std::string seite = "Origin: https://player.example\r\n";
  a = frage(port, rohclient::get(port, "/status", seite));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statuszeile, "HTTP/1.1 403 Forbidden");
  const Lauf l = starteProgramm({"--erlauben", "https://player.example"}, tmp.pfad() / "data");
  ASSERT_EQ(l.status, 0) << l.fehler;
  a = frage(port, rohclient::get(port, "/status", seite));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statuszeile, "HTTP/1.1 200 OK");
  EXPECT_EQ(json(a)["preset"], "432");
  EXPECT_TRUE(json(a)["vertretenVon"].is_null()) << "not shown to a page";
  EXPECT_EQ(a->feld("Access-Control-Allow-Origin"), "https://player.example");

  kill(getpid(), SIGTERM);
  dienst.join();
  sim->stopClockThread();
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(rohclient::verbinde(port).gueltig()) << "the listener closed with the service";
  unsetenv("KORVANI_STATUS_PORT");
}

}  // namespace
}  // namespace korvani::testing
