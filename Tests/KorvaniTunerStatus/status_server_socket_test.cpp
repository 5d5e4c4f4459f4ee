// The status server over real sockets on 127.0.0.1 with a port the system
// chose: response layout, routes and CORS, the command round trip through a
// main loop, the connection cap, deadlines, bounded reads and re-binding.
// Waits are bounded; deadlines are shortened through the server's options.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "KorvaniTuner/Platform/AsioExecutors.h"
#include "KorvaniTuner/StatusServer.h"
#include "LogCapture.h"
#include "PelmarCore/Log.h"
#include "Rohclient.h"
#include "Testordner.h"

using namespace korvani;
using namespace rohclient;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr double kFrist = 1.0;  // seconds; the real 5 s deadline has a test of its own

class StatusServerSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    ordner_ = korvani::testhilfe::testpfad("statusserver");
    consent_ = std::make_shared<OriginConsent>(ordner_ / "einwilligungen.json", OriginConsent::fragepauseSekunden,
                                               nullptr);
    starteServer(kFrist);
  }
  // A fresh server; tests that hold connections for a while take a deadline
  // that cannot pass while they do, even on a loaded machine.
  void starteServer(double frist) {
    server_.reset();
    StatusServer::Optionen o;
    o.port = 0;
    o.fristSekunden = frist;
    o.neuansatzSekunden = 0.2;
    server_ = std::make_unique<StatusServer>(consent_, o);
    server_->onConsentNeeded([this](const std::string& origin) {
      std::lock_guard l(m_);
      gefragt_.push_back(origin);
    });
    server_->start();
    port_ = server_->gebundenerPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(ordner_);
  }

  std::vector<std::string> gefragt() {
    std::lock_guard l(m_);
    return gefragt_;
  }
  bool offenWird(int n) {
    return warteBis([&] { return server_->zaehler().offen == n; });
  }
  // Commands are taken and left unanswered; the test completes them through
  // befehle_ (under m_) when it chooses.
  void halteBefehleOffen() {
    server_->setFernsteuerungAn(true);
    server_->onStimmungSetzen([this](const Stimmungsbefehl&, StatusServer::Vollendung f) {
      std::lock_guard l(m_);
      befehle_.push_back(std::move(f));
    });
  }

  fs::path ordner_;
  std::shared_ptr<OriginConsent> consent_;
  std::unique_ptr<StatusServer> server_;
  std::uint16_t port_ = 0;
  std::mutex m_;
  std::vector<std::string> gefragt_;
  std::vector<StatusServer::Vollendung> befehle_;
};

StatusPayload beispielStand() {
  return StatusPayload("1.2", true, 431.99992, 431.23456, 0.8, StatusPayload::Method::resampling, "432", 432.0,
                       "Spieler", std::nullopt, 4711);
}

TEST_F(StatusServerSockets, ResponseLayoutIsExactAndTheConnectionCloses) {
  server_->updateDiagnose({{"aktiv", true}, {"groessteVerspaetungMs", std::numeric_limits<double>::infinity()}});
  auto a = frage(port_, get(port_, "/diagnose"));
  ASSERT_TRUE(a);
  const std::string rumpf = R"({"aktiv":true,"groessteVerspaetungMs":null})";
  EXPECT_EQ(a->roh, "HTTP/1.1 200 OK\r\n"
                    "Content-Type: application/json; charset=utf-8\r\n"
                    "Cache-Control: no-store\r\n"
                    "Content-Length: " + std::to_string(rumpf.size()) + "\r\n"
                    "Connection: close\r\n\r\n" + rumpf);
  EXPECT_TRUE(offenWird(0));
  EXPECT_EQ(server_->zaehler().beantwortet, 1u);
}

// Every route and CORS rule, one row per request; the origin column sets the
// consent store's decision first.
TEST_F(StatusServerSockets, RoutesAndCorsOverTheWire) {
  server_->updatePayload(beispielStand());
  consent_->resolve("http://erlaubt.test:8080", OriginConsent::Decision::allowed);
  consent_->resolve("http://verboten.test", OriginConsent::Decision::denied);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";

  struct Zeile {
    const char* name;
    std::string anfrage;
    std::string status;
    std::optional<std::string> cors;
    bool mitRumpf;
  };
  const std::vector<Zeile> zeilen = {
      {"allowed origin reads /status", get(port_, "/status?x=1", "Origin: http://erlaubt.test:8080\r\n"), "200 OK",
       "http://erlaubt.test:8080", true},
      {"allowed origin, other path", get(port_, "/nirgends", "Origin: http://erlaubt.test:8080\r\n"),
       "404 Not Found", "http://erlaubt.test:8080", false},
      {"allowed origin, POST /status", post(port_, "/status", "Origin: http://erlaubt.test:8080\r\n", ""),
       "404 Not Found", "http://erlaubt.test:8080", false},
      {"denied origin", get(port_, "/status", "Origin: http://verboten.test\r\n"), "403 Forbidden", std::nullopt,
       false},
      {"no origin", get(port_, "/status"), "403 Forbidden", std::nullopt, false},
      {"wrong host", "GET /status HTTP/1.1\r\nHost: evil.test:" + std::to_string(port_) +
                         "\r\nOrigin: http://erlaubt.test:8080\r\n\r\n",
       "403 Forbidden", std::nullopt, false},
      {"diagnose from a page", get(port_, "/diagnose", "Sec-Fetch-Site: cross-site\r\n"), "403 Forbidden",
       std::nullopt, false},
      {"diagnose with origin", get(port_, "/diagnose", "Origin: http://verboten.test\r\n"), "403 Forbidden",
       std::nullopt, false},
      {"preflight on /stimmung", "OPTIONS /stimmung HTTP/1.1\r\n" + host + "Origin: http://erlaubt.test:8080\r\n\r\n",
       "204 No Content", std::nullopt, false},
      {"GET /stimmung", get(port_, "/stimmung"), "405 Method Not Allowed", std::nullopt, true},
      {"command from a page",
       post(port_, "/stimmung",
            "Origin: http://erlaubt.test:8080\r\nX-KORVANI: 1\r\nContent-Type: application/json\r\n",
            R"({"an":true})"),
       "403 Forbidden", std::nullopt, true},
  };
  for (const Zeile& z : zeilen) {
    SCOPED_TRACE(z.name);
    auto a = frage(port_, z.anfrage);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->statuszeile, "HTTP/1.1 " + z.status);
    EXPECT_EQ(a->feld("Access-Control-Allow-Origin"), z.cors);
    EXPECT_EQ(a->feld("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(!a->rumpf.empty(), z.mitRumpf) << a->rumpf;
    EXPECT_EQ(a->feld("Content-Length"), std::to_string(a->rumpf.size()));
  }

  // The page sees the status without the takeover and the exclusion.
  auto a = frage(port_, get(port_, "/status", "Origin: http://erlaubt.test:8080\r\n"));
  ASSERT_TRUE(a);
  const auto j = nlohmann::json::parse(a->rumpf);
  EXPECT_EQ(j["app"], "korvani-tuner");
  EXPECT_EQ(j["zielstimmung"], 432.0);
  EXPECT_EQ(j["quellstimmung"], 431.235);
  EXPECT_TRUE(j["vertretenVon"].is_null());
  EXPECT_TRUE(j["ausgenommen"].is_null());
  EXPECT_TRUE(gefragt().empty()) << "decided origins are never asked about";
  EXPECT_TRUE(offenWird(0));
}

TEST_F(StatusServerSockets, UnknownOriginRaisesOneQuestionAndIsServedOnceAllowed) {
  const std::string origin = "http://127.0.0.1:9999";
  for (int i = 0; i < 3; ++i) {
    auto a = frage(port_, get(port_, "/status", "Origin: " + origin + "\r\n"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->statuszeile, "HTTP/1.1 403 Forbidden");
    EXPECT_FALSE(a->feld("Access-Control-Allow-Origin"));
  }
  EXPECT_EQ(gefragt(), std::vector<std::string>{origin}) << "one question per minute";

  // An origin that cannot be asked about is refused silently.
  auto a = frage(port_, get(port_, "/status", "Origin: null\r\n"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statuszeile, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(gefragt().size(), 1u);

  consent_->resolve(origin, OriginConsent::Decision::allowed);
  a = frage(port_, get(port_, "/status", "Origin: " + origin + "\r\n"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statuszeile, "HTTP/1.1 200 OK");
  EXPECT_EQ(a->feld("Access-Control-Allow-Origin"), origin);
}

TEST_F(StatusServerSockets, DiagnoseAnswersEmptyObjectBeforeTheFirstValues) {
  auto a = frage(port_, get(port_, "/diagnose", "Sec-Fetch-Site: None\r\n"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statuszeile, "HTTP/1.1 200 OK");
  EXPECT_EQ(a->rumpf, "{}");
  server_->updateDiagnose(nlohmann::json::array({1, 2}));  // not an object: stored as empty
  a = frage(port_, get(port_, "/diagnose"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rumpf, "{}");
}

// A command travels: server queue -> main loop (executor) -> server queue.
TEST_F(StatusServerSockets, CommandRoundTripThroughTheMainLoop) {
  auto hauptschleife = std::make_shared<platform::AsioMainLoop>();
  std::thread hauptthread([&] { hauptschleife->run(); });
  std::atomic<std::thread::id> ausgefuehrtAuf{};
  std::atomic<int> programmanfragen{0};
  std::mutex m;
  std::vector<Stimmungsbefehl> befehle;
  server_->onProgrammanfrage([&] { ++programmanfragen; });
  server_->onStimmungSetzen(StatusServer::aufHauptschleife(hauptschleife, [&](const Stimmungsbefehl& b) {
    ausgefuehrtAuf = std::this_thread::get_id();
    std::lock_guard l(m);
    befehle.push_back(b);
    if (b.preset == "528") return Befehlsantwort::unmoeglich("Geht gerade nicht.");
    if (b.preset == "440") throw std::runtime_error("kaputt");
    return Befehlsantwort::gesetzt(beispielStand());
  }));
  const std::string programm = "X-KORVANI: 1\r\nContent-Type: application/json; charset=utf-8\r\n";

  // Remote control off: refused before the executor.
  auto a = frage(port_, post(port_, "/stimmung", programm, R"({"preset":"432","an":true})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statuszeile, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(a->rumpf, R"({"fehler":"Fernsteuerung ist im Dedid ausgeschaltet."})");

  server_->setFernsteuerungAn(true);
  a = frage(port_, post(port_, "/stimmung", programm, R"({"preset":"432","an":true})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statuszeile, "HTTP/1.1 200 OK");
  EXPECT_FALSE(a->feld("Access-Control-Allow-Origin"));
  // A program gets the whole record, the takeover and exclusion included.
  EXPECT_EQ(a->rumpf, *beispielStand().jsonData());
  EXPECT_EQ(ausgefuehrtAuf.load(), hauptthread.get_id());

  a = frage(port_, post(port_, "/stimmung", programm, R"({"preset":"528"})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statuszeile, "HTTP/1.1 409 Conflict");
  EXPECT_EQ(a->rumpf, R"({"fehler":"Geht gerade nicht."})");

  // An executor that throws still answers, once.
  a = frage(port_, post(port_, "/stimmung", programm, R"({"preset":"440"})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statuszeile, "HTTP/1.1 409 Conflict");
  EXPECT_EQ(a->rumpf, R"({"fehler":"Der Dedid ist nicht bereit."})");

  a = frage(port_, post(port_, "/stimmung", programm, R"({"preset":"999"})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statuszeile, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(a->rumpf, "{\"fehler\":\"Unbekanntes Preset \u201E999\u201C.\"}");

  {
    std::lock_guard l(m);
    ASSERT_EQ(befehle.size(), 3u);
    EXPECT_EQ(befehle[0].preset, "432");
    EXPECT_EQ(befehle[0].an, true);
  }
  EXPECT_EQ(programmanfragen.load(), 5) << "every request with the marker on /stimmung is a sign of life";

  // Without an executor the command is refused as not ready.
  server_->onStimmungSetzen(nullptr);
  a = frage(port_, post(port_, "/stimmung", programm, R"({"an":false})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statuszeile, "HTTP/1.1 409 Conflict");
  EXPECT_EQ(a->rumpf, R"({"fehler":"Der Dedid ist nicht bereit."})");

  hauptschleife->stop();
  hauptthread.join();
}

// A command whose answer comes after the deadline: the connection closed
// unanswered at the deadline, the late answer is dropped without harm.
TEST_F(StatusServerSockets, LateCommandAnswerIsDropped) {
  halteBefehleOffen();
  Socket s = verbinde(port_);
  ASSERT_TRUE(schreibe(s, post(port_, "/stimmung", "X-KORVANI: 1\r\nContent-Type: application/json\r\n",
                               R"({"an":true})")));
  auto roh = liesBisEnde(s, 5000ms);
  ASSERT_TRUE(roh) << "closed by the deadline";
  EXPECT_EQ(*roh, "");
  {
    std::lock_guard l(m_);
    ASSERT_EQ(befehle_.size(), 1u);
    befehle_[0](Befehlsantwort::gesetzt(beispielStand()));
    befehle_[0](Befehlsantwort::gesetzt(beispielStand()));  // a second completion is ignored
  }
  EXPECT_TRUE(offenWird(0));
  EXPECT_EQ(server_->zaehler().abgelaufen, 1u);
}

// Sixteen connections whose commands are being executed cannot give way: a
// seventeenth is closed at once, and served again once one of them is answered.
TEST_F(StatusServerSockets, SeventeenthConnectionIsClosedAtOnceWhileAllSixteenAreBeingAnswered) {
  starteServer(30.0);
  halteBefehleOffen();
  const std::string befehl =
      post(port_, "/stimmung", "X-KORVANI: 1\r\nContent-Type: application/json\r\n", R"({"an":true})");
  std::vector<Socket> wartend;
  for (int i = 0; i < 16; ++i) {
    wartend.push_back(verbinde(port_));
    ASSERT_TRUE(wartend.back().gueltig());
    ASSERT_TRUE(schreibe(wartend.back(), befehl));
  }
  ASSERT_TRUE(warteBis([&] {
    std::lock_guard l(m_);
    return befehle_.size() == 16;
  }));

  const auto vorher = Uhr::now();
  Socket siebzehnte = verbinde(port_);
  ASSERT_TRUE(siebzehnte.gueltig());
  auto roh = liesBisEnde(siebzehnte, 500ms);
  ASSERT_TRUE(roh) << "the seventeenth connection must be closed at once";
  EXPECT_EQ(*roh, "") << "unanswered";
  EXPECT_LT(Uhr::now() - vorher, 500ms);
  EXPECT_EQ(server_->zaehler().abgewiesen, 1u);
  EXPECT_EQ(server_->zaehler().verdraengt, 0u);
  EXPECT_EQ(server_->zaehler().offen, 16);

  // One command is answered and its connection closes: a new one is served.
  {
    std::lock_guard l(m_);
    befehle_.front()(Befehlsantwort::gesetzt(beispielStand()));
  }
  auto erste = liesBisEnde(wartend.front(), 2000ms);
  ASSERT_TRUE(erste);
  EXPECT_EQ(erste->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *erste;
  ASSERT_TRUE(offenWird(15));
  auto a = frage(port_, get(port_, "/diagnose"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statuszeile, "HTTP/1.1 200 OK");
  EXPECT_EQ(server_->zaehler().hoechstensGleichzeitig, 16);
  {
    std::lock_guard l(m_);
    for (std::size_t i = 1; i < befehle_.size(); ++i) befehle_[i](Befehlsantwort::gesetzt(beispielStand()));
  }
  for (std::size_t i = 1; i < wartend.size(); ++i) {
    auto r = liesBisEnde(wartend[i], 2000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "no command being answered was closed early";
  }
  wartend.clear();
  EXPECT_TRUE(offenWird(0));
}

// A local program that holds sixteen connections without completing their
// requests (or that keeps sending after its answer) must not lock others out:
// each new connection takes the place of the oldest such one, and a complete
// request is answered at once, every time.
TEST_F(StatusServerSockets, CompleteRequestIsAnsweredWhileSixteenHalfSentAreHeld) {
  starteServer(30.0);
  const std::string halb = "GET /diagnose HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Fall {
    const char* name;
    std::string gesendet;  // what each of the sixteen sends before it waits
  };
  const Fall faelle[] = {
      {"nothing at all", ""},
      {"half a head", halb},
      // More than one read after the request: answered, then drained while held.
      {"a request and more after it", get(port_, "/diagnose") + std::string(8192, 'x')},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(offenWird(0));
    const auto z0 = server_->zaehler();
    std::vector<Socket> gehalten;
    for (int i = 0; i < 16; ++i) {
      gehalten.push_back(verbinde(port_));
      ASSERT_TRUE(gehalten.back().gueltig());
      if (!f.gesendet.empty()) {
        ASSERT_TRUE(schreibe(gehalten.back(), f.gesendet));
      }
      ASSERT_TRUE(offenWird(i + 1));
    }
    const bool komplett = f.gesendet.find("\r\n\r\n") != std::string::npos;
    // The server has read everything they sent (and answered what was complete).
    const std::string anfrage = get(port_, "/diagnose");
    std::size_t gefragt = 0;  // complete requests sent by the callers
    auto allesGelesen = [&] {
      ASSERT_TRUE(offenWird(16));
      ASSERT_TRUE(warteBis([&] {
        return server_->zaehler().empfangeneBytes - z0.empfangeneBytes ==
               gehalten.size() * f.gesendet.size() + gefragt * anfrage.size();
      }));
      if (komplett) {
        ASSERT_TRUE(warteBis([&] { return server_->zaehler().beantwortet - z0.beantwortet == gehalten.size() + gefragt; }));
      }
    };

    // Three callers in turn, each well within the deadline of the held ones;
    // the holder fills the place each time, as an attacker would.
    for (int runde = 0; runde < 3; ++runde) {
      SCOPED_TRACE(runde);
      if (runde > 0) {
        gehalten.push_back(verbinde(port_));
        if (!f.gesendet.empty()) {
          ASSERT_TRUE(schreibe(gehalten.back(), f.gesendet));
        }
      }
      ASSERT_NO_FATAL_FAILURE(allesGelesen());
      const auto vorher = Uhr::now();
      auto a = frage(port_, anfrage, 2000ms);
      ++gefragt;
      ASSERT_TRUE(a) << "a complete request must be answered";
      EXPECT_EQ(a->statuszeile, "HTTP/1.1 200 OK");
      EXPECT_LT(Uhr::now() - vorher, 1500ms) << "answered at once, not after some deadline";
      // The oldest held connection gave way, closed without a (further) answer.
      auto alt = liesBisEnde(gehalten[static_cast<std::size_t>(runde)], 1000ms);
      ASSERT_TRUE(alt) << "the oldest held connection is closed";
      if (!komplett) {
        EXPECT_EQ(*alt, "");
      }
    }
    const auto z = server_->zaehler();
    EXPECT_EQ(z.verdraengt - z0.verdraengt, 3u);
    EXPECT_EQ(z.abgewiesen - z0.abgewiesen, 0u);
    EXPECT_LE(z.hoechstensGleichzeitig, 16);
    // The younger ones were left alone.
    for (std::size_t i = 3; i < gehalten.size(); ++i) {
      pollfd p{gehalten[i].fd(), POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), komplett ? 1 : 0) << i;
    }
    gehalten.clear();
  }
}

TEST_F(StatusServerSockets, SilentConnectionAndShortBodyEndAtTheDeadlineUnanswered) {
  const auto vorher = Uhr::now();
  Socket stumm = verbinde(port_);
  Socket kurz = verbinde(port_);
  ASSERT_TRUE(schreibe(kurz, "POST /stimmung HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                 "\r\nContent-Length: 10\r\n\r\nabc"));
  for (Socket* s : {&stumm, &kurz}) {
    auto roh = liesBisEnde(*s, 5000ms);
    ASSERT_TRUE(roh);
    EXPECT_EQ(*roh, "");
  }
  const auto dauer = Uhr::now() - vorher;
  EXPECT_GE(dauer, std::chrono::milliseconds(static_cast<int>(kFrist * 1000) - 50));
  EXPECT_TRUE(offenWird(0));
  EXPECT_EQ(server_->zaehler().abgelaufen, 2u);
}

TEST_F(StatusServerSockets, PeerFinishingBeforeACompleteRequestIsClosedAtOnce) {
  Socket s = verbinde(port_);
  ASSERT_TRUE(schreibe(s, "GET /diagnose HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nContent-Length: 5\r\n\r\nab"));
  ::shutdown(s.fd(), SHUT_WR);
  auto roh = liesBisEnde(s, std::chrono::milliseconds(static_cast<int>(kFrist * 1000) / 2));
  ASSERT_TRUE(roh) << "closed before the deadline";
  EXPECT_EQ(*roh, "");
  EXPECT_TRUE(offenWird(0));
}

TEST_F(StatusServerSockets, OversizedOrMalformedRequestsGet413AndServingGoesOn) {
  const std::string kopf = "GET /diagnose HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  auto polster = [&](std::size_t gesamt) {
    // A header line that brings the request to exactly `gesamt` bytes.
    const std::size_t rest = gesamt - kopf.size() - std::string("X-Polster: \r\n\r\n").size();
    return kopf + "X-Polster: " + std::string(rest, 'a') + "\r\n\r\n";
  };
  struct Zeile {
    const char* name;
    std::string anfrage;
    std::string status;
  };
  const std::vector<Zeile> zeilen = {
      {"exactly 4096 bytes", polster(4096), "200 OK"},
      {"4097 bytes", polster(4097), "413 Content Too Large"},
      {"a 5000-byte head", polster(5000), "413 Content Too Large"},
      {"length 5000, body not sent", kopf + "Content-Length: 5000\r\n\r\n", "413 Content Too Large"},
      {"length beyond 64 bits of room", kopf + "Content-Length: 9223372036854775807\r\n\r\n",
       "413 Content Too Large"},
      {"length abc", kopf + "Content-Length: abc\r\n\r\n", "413 Content Too Large"},
      {"length -1", kopf + "Content-Length: -1\r\n\r\n", "413 Content Too Large"},
      {"head not UTF-8", kopf + "X-Bytes: \xff\xfe\r\n\r\n", "413 Content Too Large"},
  };
  for (const Zeile& z : zeilen) {
    SCOPED_TRACE(z.name);
    auto a = frage(port_, z.anfrage);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->statuszeile, "HTTP/1.1 " + z.status);
    if (z.status != "200 OK") {
      EXPECT_EQ(a->feld("Content-Length"), "0");
      EXPECT_FALSE(a->feld("Access-Control-Allow-Origin"));
    }
  }
  // A client that keeps sending after its 413 still reads the answer.
  Socket s = verbinde(port_);
  ASSERT_TRUE(schreibe(s, polster(5000)));
  ASSERT_TRUE(schreibe(s, std::string(20000, 'x')));
  auto roh = liesBisEnde(s, 5000ms);
  ASSERT_TRUE(roh);
  EXPECT_EQ(roh->rfind("HTTP/1.1 413 Content Too Large\r\n", 0), 0u) << *roh;
  s.schliesse();

  auto a = frage(port_, get(port_, "/diagnose"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statuszeile, "HTTP/1.1 200 OK");
  EXPECT_TRUE(offenWird(0));
}

TEST_F(StatusServerSockets, HeadInOneBytePiecesIsParsedWhenTheBlankLineArrives) {
  Socket s = verbinde(port_);
  for (char c : get(port_, "/diagnose")) {
    ASSERT_TRUE(schreibe(s, std::string_view(&c, 1)));
  }
  auto roh = liesBisEnde(s, 5000ms);
  ASSERT_TRUE(roh);
  EXPECT_EQ(roh->rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(StatusServerSockets, ListensOnTheLoopbackAddressOnly) {
  // All of 127/8 reaches this machine, but a listener bound to 127.0.0.1 only
  // accepts connections addressed to exactly that address.
  EXPECT_FALSE(verbinde(port_, "127.0.0.2").gueltig());
  EXPECT_TRUE(verbinde(port_, "127.0.0.1").gueltig());
}

TEST_F(StatusServerSockets, StopAndStartAgain) {
  server_->stop();
  EXPECT_EQ(server_->gebundenerPort(), 0);
  EXPECT_FALSE(verbinde(port_).gueltig());
  server_->start();
  server_->start();  // idempotent
  ASSERT_NE(server_->gebundenerPort(), 0);
  auto a = frage(server_->gebundenerPort(), get(server_->gebundenerPort(), "/diagnose"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->statuszeile, "HTTP/1.1 200 OK");
}

// A taken port: logged, retried every pause while the server should run; a
// stop cancels the pending retry, a start binds at once.
TEST(StatusServerNeuansatz, RebindsWhileItShouldRunAndNeverAfterStop) {
  Socket besetzer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  auto besetze = [&](std::uint16_t port) {
    besetzer = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    a.sin_port = htons(port);
    return ::bind(besetzer.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(besetzer.fd(), 1) == 0;
  };
  ASSERT_TRUE(besetze(0));
  socklen_t len = sizeof a;
  ::getsockname(besetzer.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);

  LogCapture log;
  StatusServer::Optionen o;
  o.port = port;
  o.neuansatzSekunden = 0.1;
  StatusServer server(nullptr, o);
  server.start();
  EXPECT_EQ(server.gebundenerPort(), 0);
  EXPECT_TRUE(log.contains("Statusdienst nicht anlegbar: "));

  besetzer.schliesse();
  ASSERT_TRUE(warteBis([&] { return server.gebundenerPort() == port; }));
  EXPECT_TRUE(log.contains("Statusdienst auf 127.0.0.1:" + std::to_string(port)));

  // Stopped while a re-bind is pending: it never binds.
  server.stop();
  ASSERT_TRUE(besetze(port));
  server.start();
  EXPECT_EQ(server.gebundenerPort(), 0);
  server.stop();
  besetzer.schliesse();
  EXPECT_FALSE(warteBis([&] { return server.gebundenerPort() != 0; }, 500ms));
  server.start();
  EXPECT_EQ(server.gebundenerPort(), port) << "a start binds at once";
}

}  // namespace
