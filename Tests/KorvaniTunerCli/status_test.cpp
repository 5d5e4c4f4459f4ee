// --status reads the running service's /diagnose as a local program does:
// the values in the run's language, --json as sent, exit 3 when no service
// answers, and an unusable KORVANI_STATUS_PORT named with the port used.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "CliDateien.h"
#include "KorvaniTuner/StatusServer.h"
#include "PelmarCore/OriginConsent.h"

namespace cli_test {
namespace {

class Status : public Arbeitsordner {};

TEST_F(Status, ReadsTheRunningServiceAndSaysWhenNoneRuns) {
  auto consent = std::make_shared<korvani::OriginConsent>(ordner / "einwilligungen.json",
                                                          korvani::OriginConsent::fragepauseSekunden, nullptr);
  korvani::StatusServer::Optionen o;
  o.port = 0;
  auto server = std::make_unique<korvani::StatusServer>(consent, o);
  server->start();
  const std::uint16_t port = server->gebundenerPort();
  ASSERT_NE(port, 0);
  setenv("KORVANI_STATUS_PORT", std::to_string(port).c_str(), 1);

  Lauf l = starte({"--status"}, ordner);
  EXPECT_EQ(l.code, 0) << l.err;
  EXPECT_NE(l.out.find("nothing to report yet"), std::string::npos) << l.out;

  const nlohmann::json werte = {{"aktiv", true}, {"ausgabegeraet", "Lautsprecher"}, {"samplerate", 48000.0},
                                {"quellstimmung", 435.02}, {"sicherheit", 0.91}, {"aussetzer", 0},
                                {"ereignisse", {"12:00:01 Neuaufbau: Geraet gewechselt"}}};
  server->updateDiagnose(werte);
  l = starte({"--status"}, ordner);
  EXPECT_EQ(l.code, 0) << l.err;
  EXPECT_NE(l.out.find("korvani-tuner service on 127.0.0.1:" + std::to_string(port)), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("Lautsprecher"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("435.02"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("12:00:01 Neuaufbau"), std::string::npos) << l.out;
  l = starte({"--status"}, ordner, "de");
  EXPECT_NE(l.out.find("Ausgabegerät:"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("Umstimmen:"), std::string::npos) << l.out;
  l = starte({"--status", "--json"}, ordner);
  EXPECT_EQ(l.code, 0) << l.err;
  EXPECT_EQ(nlohmann::json::parse(l.out), werte);

  server.reset();  // nothing listens there any more
  l = starte({"--status"}, ordner);
  EXPECT_EQ(l.code, 3);
  EXPECT_EQ(l.out, "");
  EXPECT_NE(l.err.find("no service answers on 127.0.0.1:" + std::to_string(port)), std::string::npos) << l.err;
  l = starte({"--status"}, ordner, "de");
  EXPECT_NE(l.err.find("antwortet kein Dienst"), std::string::npos) << l.err;

  setenv("KORVANI_STATUS_PORT", "80", 1);
  l = starte({"--status"}, ordner);
  EXPECT_NE(l.err.find("KORVANI_STATUS_PORT='80' is not a port from 1025 to 65535; using port 47432"), std::string::npos)
      << l.err;
  unsetenv("KORVANI_STATUS_PORT");
}

}  // namespace
}  // namespace cli_test

namespace cli_test {
namespace {

// Without a sound server live retuning says what to check, not only an error
// number. (The service waits for the sound server instead.)
TEST_F(Status, AnUnreachableSoundServerSaysWhatToCheck) {
  setenv("PIPEWIRE_REMOTE", "korvani-gibt-es-nicht", 1);
  for (const char* modus : {"--umstimmen-live"}) {
    SCOPED_TRACE(modus);
    Lauf l = starte({modus}, ordner);
    EXPECT_EQ(l.code, 1) << l.err;
    EXPECT_NE(l.err.find("the sound server (PipeWire) cannot be reached"), std::string::npos) << l.err;
    EXPECT_NE(l.err.find("systemctl --user status pipewire wireplumber"), std::string::npos) << l.err;
    EXPECT_NE(l.err.find("korvani-gibt-es-nicht"), std::string::npos) << l.err;
    l = starte({modus}, ordner, "de");
    EXPECT_NE(l.err.find("der Klangserver (PipeWire) ist nicht erreichbar"), std::string::npos) << l.err;
  }
  unsetenv("PIPEWIRE_REMOTE");
}

}  // namespace
}  // namespace cli_test
