// The headless program's wiring: a real status server on an ephemeral
// loopback port, wired to a controller on virtual time over SimHal. Requests
// go over real sockets; whatever the server hands to the main loop runs when
// the test lets virtual time run.
#include <future>

#include "ControllerFixture.h"
#include "KorvaniTuner/Dienstverdrahtung.h"
#include "Programmlauf.h"
#include "Rohclient.h"

namespace korvani::testing {
namespace {

using namespace std::chrono_literals;
using rohclient::Antwort;

constexpr std::string_view kProgramm = "X-KORVANI: 1\r\nContent-Type: application/json\r\n";

class DienstverdrahtungTest : public ControllerTest {
 protected:
  void SetUp() override {
    consent = std::make_shared<OriginConsent>(tmp.pfad() / "KorvaniTuner" / "einwilligungen.json", 60.0,
                                              [this] { return consentUhr; });
    baue();
  }
  void TearDown() override { dienste.reset(); }

  void verdrahte() {
    Dienstverdrahtung::Optionen o;
    o.server.port = 0;  // the system picks a free port
    o.frageMelden = [this](const std::string& origin) { fragen.push_back(origin); };
    Umgebung u = umgebung();
    u.consent = consent;
    controller = PelmarController::make(std::move(u));
    dienste = Dienstverdrahtung::verdrahte(controller, consent, loop, std::move(o));
    port = dienste->server().gebundenerPort();
    ASSERT_NE(port, 0);
  }

  // One request; the main loop keeps running while the answer is awaited, so
  // commands handed over to it are executed.
  Antwort frage(const std::string& anfrage) {
    auto f = std::async(std::launch::async, [this, anfrage] { return rohclient::frage(port, anfrage); });
    while (f.wait_for(1ms) != std::future_status::ready) vt.runDue();
    auto a = f.get();
    vt.runDue();  // what the server handed over before it answered
    EXPECT_TRUE(a.has_value()) << "no answer";
    return a.value_or(Antwort{});
  }
  Antwort status(std::string_view origin, bool programm = false) {
    std::string kopf = "Origin: " + std::string(origin) + "\r\n";
    if (programm) kopf += "X-KORVANI: 1\r\n";
    return frage(rohclient::get(port, "/status", kopf));
  }
  Antwort befehl(const std::string& rumpf) { return frage(rohclient::post(port, "/stimmung", kProgramm, rumpf)); }
  static nlohmann::json json(const Antwort& a) { return nlohmann::json::parse(a.rumpf, nullptr, false); }

  Tempordner tmp;
  OriginConsent::Zeitpunkt consentUhr = OriginConsent::Zeitpunkt(std::chrono::hours(24 * 20000));
  std::shared_ptr<OriginConsent> consent;
  std::unique_ptr<Dienstverdrahtung> dienste;
  std::uint16_t port = 0;
  std::vector<std::string> fragen;
};

TEST_F(DienstverdrahtungTest, CommandsArriveAtTheControllerAndAnswerWithItsStatus) {
  verdrahte();
  // Remote control is off by default: refused by the server, nothing changes.
  Antwort a = befehl(R"({"preset":"432","an":true})");
  EXPECT_EQ(a.statuszeile, "HTTP/1.1 403 Forbidden");
  EXPECT_FALSE(controller->isEnabled());

  controller->setFernsteuerungEnabled(true);  // the switch reaches the server
  a = befehl(R"({"preset":"432","an":true})");
  ASSERT_EQ(a.statuszeile, "HTTP/1.1 200 OK") << a.roh;
  EXPECT_TRUE(controller->isEnabled());
  EXPECT_TRUE(tap->laeuft());
  auto j = json(a);
  EXPECT_EQ(j["aktiv"], true);
  EXPECT_EQ(j["preset"], "432");
  EXPECT_EQ(j["zielstimmung"], 432.0);
  EXPECT_EQ(j["verfahren"], "resampling");

  // A body the reader refuses: 400 with its text; nothing changes.
  a = befehl(R"({"freierA4":501})");
  EXPECT_EQ(a.statuszeile, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(json(a)["fehler"], "freierA4 muss zwischen 380 und 500 Hz liegen.");
  EXPECT_EQ(controller->mode(), PelmarController::Mode::preset);

  // A takeover, kept alive by marked status requests, then left to expire.
  consent->resolve("https://player.example", OriginConsent::Decision::allowed);
  a = befehl(R"({"an":false,"vertreten":"Klangor"})");
  ASSERT_EQ(a.statuszeile, "HTTP/1.1 200 OK");
  EXPECT_EQ(json(a)["vertretenVon"], "Klangor");
  for (int i = 0; i < 3; ++i) {
    vt.advance(50);
    const Antwort s = status("https://player.example", true);
    ASSERT_EQ(s.statuszeile, "HTTP/1.1 200 OK");
    EXPECT_EQ(json(s)["vertretenVon"], "Klangor");
  }
  EXPECT_EQ(controller->vertretungsstand().vertretenVon, "Klangor") << "150 s with a sign of life every 50 s";
  // A web page without the marker never sees the player's name.
  EXPECT_TRUE(json(status("https://player.example"))["vertretenVon"].is_null());
  vt.advance(70);
  EXPECT_FALSE(controller->vertretungsstand().vertretenVon);
  EXPECT_TRUE(controller->isEnabled()) << "the wish was on";
}

TEST_F(DienstverdrahtungTest, TheServedStatusFollowsTheControllerAtMostEveryTenthSecond) {
  verdrahte();
  consent->resolve("https://seite.example", OriginConsent::Decision::allowed);
  EXPECT_EQ(dienste->server().current(), controller->statusPayload()) << "set before the server started";

  vt.advance(1);
  controller->setSelectedPresetID("528");  // the first change after a quiet time goes out at once
  vt.runDue();
  EXPECT_EQ(dienste->server().current().presetID, "528");

  const double t = vt.now();
  controller->setSelectedPresetID("444");
  controller->setSelectedPresetID("432");  // several changes: the latest wins
  vt.advanceTo(t + 0.05);
  EXPECT_EQ(dienste->server().current().presetID, "528") << "within 100 ms of the last update";
  vt.advanceTo(t + 0.1);
  EXPECT_EQ(dienste->server().current().presetID, "432");
  const Antwort a = status("https://seite.example");
  ASSERT_EQ(a.statuszeile, "HTTP/1.1 200 OK");
  EXPECT_EQ(json(a)["preset"], "432");
  EXPECT_EQ(a.feld("Access-Control-Allow-Origin"), "https://seite.example");
}

TEST_F(DienstverdrahtungTest, DiagnoseAndTheServerSwitch) {
  verdrahte();
  const std::string diagnose = rohclient::get(port, "/diagnose");
  EXPECT_EQ(frage(diagnose).rumpf, "{}") << "nothing published yet";

  controller->setEnabled(true);
  sekunden(2);
  Antwort a = frage(diagnose);
  ASSERT_EQ(a.statuszeile, "HTTP/1.1 200 OK");
  const auto j = json(a);
  EXPECT_EQ(j.size(), 18u) << a.rumpf;
  EXPECT_EQ(j["aktiv"], true);
  EXPECT_EQ(j["ausgabegeraet"], "Lautsprecher");
  EXPECT_EQ(j["samplerate"], 48000.0);

  controller->setStatusServerEnabled(false);
  EXPECT_EQ(dienste->server().gebundenerPort(), 0);
  EXPECT_FALSE(rohclient::verbinde(port).gueltig());
  controller->setStatusServerEnabled(true);
  port = dienste->server().gebundenerPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(frage(rohclient::get(port, "/diagnose")).statuszeile, "HTTP/1.1 200 OK");
}

TEST_F(DienstverdrahtungTest, OneQuestionPerMinuteAnsweredByAnotherProcess) {
  verdrahte();
  const std::string a = "https://a.example";
  const std::string b = "http://localhost:5173";

  EXPECT_EQ(status(a).statuszeile, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(controller->vertretungsstand().pendingConsentOrigin, a);
  EXPECT_EQ(einwilligungsHinweis(*controller), " ? " + a);
  EXPECT_EQ(status(a).statuszeile, "HTTP/1.1 403 Forbidden");  // polling: no second question
  consentUhr += std::chrono::seconds(30);
  EXPECT_EQ(status(b).statuszeile, "HTTP/1.1 403 Forbidden");  // another page within the minute
  EXPECT_EQ(controller->vertretungsstand().pendingConsentOrigin, a);
  EXPECT_EQ(fragen, std::vector<std::string>{a});

  consentUhr += std::chrono::seconds(31);
  EXPECT_EQ(status(b).statuszeile, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(controller->vertretungsstand().pendingConsentOrigin, b) << "the newer question replaces the older";
  EXPECT_EQ(fragen, (std::vector<std::string>{a, b}));

  // The user answers from a terminal while the service runs.
  const Lauf l = starteProgramm({"--erlauben", b}, tmp.pfad());
  ASSERT_EQ(l.status, 0) << l.fehler;
  const Antwort erlaubt = status(b);
  ASSERT_EQ(erlaubt.statuszeile, "HTTP/1.1 200 OK");
  EXPECT_EQ(json(erlaubt)["app"], "korvani-tuner");
  EXPECT_TRUE(json(erlaubt)["vertretenVon"].is_null());

  // The question disappears from the status line within a second.
  vt.advance(1);
  EXPECT_FALSE(controller->vertretungsstand().pendingConsentOrigin);
  EXPECT_EQ(einwilligungsHinweis(*controller), "");
  ASSERT_EQ(controller->vertretungsstand().consentEntries.size(), 1u);
  EXPECT_EQ(controller->vertretungsstand().consentEntries[0].origin, b);
  EXPECT_EQ(controller->vertretungsstand().consentEntries[0].decision, OriginConsent::Decision::allowed);

  // A refusal from the terminal holds too, and the refused page is not asked again.
  ASSERT_EQ(starteProgramm({"--ablehnen", a}, tmp.pfad()).status, 0);
  consentUhr += std::chrono::seconds(120);
  EXPECT_EQ(status(a).statuszeile, "HTTP/1.1 403 Forbidden");
  EXPECT_FALSE(controller->vertretungsstand().pendingConsentOrigin);
  EXPECT_EQ(fragen.size(), 2u);
}

TEST_F(DienstverdrahtungTest, ACommandAfterTheControllerIsGoneIsAnsweredNotReady) {
  verdrahte();
  controller->setFernsteuerungEnabled(true);
  const std::weak_ptr<PelmarController> weg = controller;
  controller.reset();
  ASSERT_TRUE(weg.expired()) << "the wiring holds the controller weakly";
  const Antwort a = befehl(R"({"an":true})");
  EXPECT_EQ(a.statuszeile, "HTTP/1.1 409 Conflict");
  EXPECT_EQ(json(a)["fehler"], "Der Dedid ist nicht bereit.");
}

}  // namespace
}  // namespace korvani::testing
