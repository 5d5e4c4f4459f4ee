// Admission decisions and the routing step of the status server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "PelmarCore/Anfragepruefung.h"
#include "PelmarCore/Statusrouten.h"

using namespace korvani;
using Opt = std::optional<std::string>;

TEST(StatuskernPruefung, HostErlaubt) {
  struct Fall {
    // nullopt means the header is absent, an empty string that it was sent without a value. Some
    // of the tables below treat the two differently.
    Opt host;
    std::uint16_t port;
    bool erlaubt;
  };
  const Fall faelle[] = {
      {"127.0.0.1:47432", 47432, true},  {"localhost:47432", 47432, true}, {"LOCALHOST:47432", 47432, true},
      {"LocalHost:1025", 1025, true},    {std::nullopt, 47432, false},     {"", 47432, false},
      {"localhost", 47432, false},       {"127.0.0.1", 47432, false},      {"127.0.0.1:80", 47432, false},
      {"127.0.0.1:47433", 47432, false}, {"[::1]:47432", 47432, false},    {"evil.example:47432", 47432, false},
      {"localhost:047432", 47432, false}, {"localhost:47432 ", 47432, false},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(Anfragepruefung::hostErlaubt(f.host, f.port), f.erlaubt) << f.host.value_or("(none)") << " " << f.port;
  }
}

// A request with neither header is accepted, which is how a program that is not a browser usually
// calls. Otherwise site must be "none" or "same-origin" in any letter case; a mode without a site
// is refused, even an empty one.
TEST(StatuskernPruefung, DiagnoseErlaubt) {
  struct Fall {
    Opt site, mode;
    bool erlaubt;
  };
  const Fall faelle[] = {
      {std::nullopt, std::nullopt, true}, {"none", std::nullopt, true},   {"None", "navigate", true},
      {"NONE", "cors", true},             {"same-origin", "cors", true},  {"Same-Origin", std::nullopt, true},
      {"same-site", std::nullopt, false}, {"cross-site", "cors", false},  {std::nullopt, "navigate", false},
      {"", std::nullopt, false},          {std::nullopt, "", false},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(Anfragepruefung::diagnoseErlaubt(f.site, f.mode), f.erlaubt)
        << f.site.value_or("(none)") << " / " << f.mode.value_or("(none)");
  }
}

// Fixes the order of the checks as well as their results. OPTIONS is answered as a preflight even
// with an origin present and remote control off, and method names must be in capitals, so
// "options" and "post" count as wrong methods.
TEST(StatuskernPruefung, Befehlspruefung) {
  using U = Befehlspruefung::Urteil;
  // The presence of an origin decides, not its content: "null" and the empty string are turned
  // away too.
  const U kFremd = U::abgewiesen("Befehle nur von Programmen auf diesem Rechner.");
  // Given only once the headers are right. With remote control off and the X-KORVANI value
  // missing, the answer is kFehlt, so the header check comes first.
  const U kAus = U::abgewiesen("Fernsteuerung ist im Dedid ausgeschaltet.");
  const U kFehlt = U::abgewiesen("Es fehlt X-KORVANI: 1 oder Content-Type: application/json.");
  const Opt json = "application/json";
  struct Fall {
    std::string verfahren;
    Opt herkunft, kennzeichen, inhaltsart;
    bool fern;
    U urteil;
  };
  // The X-KORVANI value must be exactly "1"; "true" is not enough. The content type is matched
  // without regard to letter case and may carry parameters such as a charset.
  const Fall faelle[] = {
      {"OPTIONS", "https://a.example", std::nullopt, std::nullopt, false, U::vorabflug()},
      {"options", std::nullopt, "1", json, true, U::falschesVerfahren()},
      {"post", std::nullopt, "1", json, true, U::falschesVerfahren()},
      {"GET", std::nullopt, "1", json, true, U::falschesVerfahren()},
      {"POST", "null", "1", json, true, kFremd},
      {"POST", "", "1", json, true, kFremd},
      {"POST", std::nullopt, "1", json, true, U::durchgelassen()},
      {"POST", std::nullopt, "1", "Application/JSON; charset=utf-8", true, U::durchgelassen()},
      {"POST", std::nullopt, "1", "text/plain; x=application/json", true, U::durchgelassen()},
      {"POST", std::nullopt, "1", json, false, kAus},
      {"POST", std::nullopt, "true", json, true, kFehlt},
      {"POST", std::nullopt, std::nullopt, json, false, kFehlt},
      {"POST", std::nullopt, "1", "text/plain", true, kFehlt},
      {"POST", std::nullopt, "1", std::nullopt, false, kFehlt},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(Befehlspruefung::pruefe(f.verfahren, f.herkunft, f.kennzeichen, f.inhaltsart, f.fern), f.urteil)
        << f.verfahren << " " << f.herkunft.value_or("-") << " " << f.kennzeichen.value_or("-") << " "
        << f.inhaltsart.value_or("-") << " " << f.fern;
  }
}

TEST(StatuskernPruefung, EigeneHerkunft) {
  for (auto s : EigeneHerkunft::seiten()) {
    EXPECT_TRUE(s.starts_with("https://")) << s;
    EXPECT_TRUE(EigeneHerkunft::holtNachVorn(s));
    std::string gross(s);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and char may be signed.
    for (auto& c : gross) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(EigeneHerkunft::holtNachVorn(gross)) << gross;
    // The whole origin is compared, so a trailing slash or even the spelled-out default port 443
    // makes it a different one.
    EXPECT_FALSE(EigeneHerkunft::holtNachVorn(std::string(s) + "/"));
    EXPECT_FALSE(EigeneHerkunft::holtNachVorn(std::string(s) + ":443"));
  }
  EXPECT_FALSE(EigeneHerkunft::holtNachVorn("https://example.com"));
  EXPECT_FALSE(EigeneHerkunft::holtNachVorn(""));
}

// ---- routing ----

namespace {

// Builds the surroundings for one routing call from settings a test can change. The callbacks made
// by bauen() point back into this object, so it must outlive the Routenumfeld and must not be
// moved meanwhile.
struct Umfeld {
  std::vector<Opt> gefragt;                 // what the consent store was asked
  OriginConsent::Outcome outcome = OriginConsent::Outcome::refuse();
  bool fern = true;
  bool ausfuehrer = true;
  // Has both vertretenVon and ausgenommen filled in, so a test can see whether they are withheld
  // from a web page.
  StatusPayload stand{"1.2", true, 432.0, 431.5, 0.9, StatusPayload::Method::resampling, "432", 432.0,
                      "Klangor", true, 4711};

  Routenumfeld bauen() {
    Routenumfeld u;
    u.port = 47432;
    // Notes the origin before answering and returns the preset outcome whatever the origin is, so
    // a test decides about consent through outcome alone.
    u.einwilligung = [this](const Opt& o) {
      gefragt.push_back(o);
      return outcome;
    };
    u.aktuellerStand = [this] { return stand; };
    // The NaN is there on purpose: the /diagnose row expects it as null, which shows that the
    // values are cleaned before being sent.
    u.diagnoseStand = [] { return nlohmann::json{{"aktiv", true}, {"pegelEin", std::nan("")}}; };
    u.fernsteuerungAn = [this] { return fern; };
    // Copied at this moment, unlike outcome, fern and stand, which are read at the time of the
    // call. A test must set ausfuehrer before bauen().
    u.ausfuehrerDa = ausfuehrer;
    u.presetBekannt = [](const std::string& id) { return id == "432" || id == "440"; };
    return u;
  }
};

HTTPAnfrage anfrage(std::string methode, std::string pfad, std::map<std::string, std::string> kopf,
                    std::string rumpf = "") {
  HTTPAnfrage a;
  a.methode = std::move(methode);
  a.pfad = std::move(pfad);
  a.kopfzeilen = std::move(kopf);
  // Adds the valid host only if the row brought none of its own, so a row can pass a wrong one. To
  // test a missing host, the entry has to be erased afterwards. Header names are written in lower
  // case throughout.
  a.kopfzeilen.try_emplace("host", "127.0.0.1:47432");
  a.rumpf = std::move(rumpf);
  return a;
}

const std::string kErlaubt = "https://erlaubt.example";

}  // namespace

// Runs entscheide() through its branches in order. A bad host ends the request first, even with
// consent given. /stimmung and a /diagnose without an origin then follow their own rules, and what
// remains needs consent before the path is looked at, which is why an approved page gets a 404
// that names its origin.
TEST(StatuskernRouten, Tabelle) {
  using O = OriginConsent::Outcome;
  // What a web page may see: the same status as below, but with ausgenommen and vertretenVon set
  // to null.
  const std::string web = R"({"aktiv":true,"app":"korvani-tuner","ausgenommen":null,"gewuenscht":true,"preset":"432","presetHz":432.0,"quellstimmung":431.5,"verfahren":"resampling","version":"1.2","vertrauen":0.9,"vertretenVon":null,"zielstimmung":432.0})";
  // What a caller sending X-KORVANI: 1 gets, with both of those values in place.
  const std::string voll = R"({"aktiv":true,"app":"korvani-tuner","ausgenommen":4711,"gewuenscht":true,"preset":"432","presetHz":432.0,"quellstimmung":431.5,"verfahren":"resampling","version":"1.2","vertrauen":0.9,"vertretenVon":"Klangor","zielstimmung":432.0})";
  const auto ohne = [](std::string s) { return HTTPAntwort{std::move(s), std::nullopt, std::nullopt}; };
  // The second field stays empty, so error answers on /stimmung name no permitted origin, not even
  // when a web page sent the request.
  const auto fehler = [](std::string s, std::string t) {
    return HTTPAntwort{std::move(s), std::nullopt, Statusrouten::fehlerRumpf(t)};
  };
  const std::map<std::string, std::string> befehlKopf = {{"x-korvani", "1"}, {"content-type", "application/json"}};

  struct Fall {
    const char* name;
    HTTPAnfrage a;
    O outcome;
    bool fern;
    // nullopt means there is nothing to send yet, because a valid command was read and has to be
    // carried out first.
    std::optional<HTTPAntwort> antwort;
    // True when the host was right and X-KORVANI was sent, even if the request is then refused, as
    // in "Status ohne Origin" with its 403.
    bool programm;
    // The origin the user should be asked about. The current request is still answered with 403;
    // the question can only help a later one.
    Opt fragen;
    bool befehl;
  };
  const Fall faelle[] = {
      {"falscher Host", anfrage("GET", "/status", {{"host", "localhost"}, {"origin", kErlaubt}}), O::allow(), true,
       ohne("403 Forbidden"), false, {}, false},
      {"Host fehlt, auch mit Kennzeichen", [] { auto a = anfrage("GET", "/status", {{"x-korvani", "1"}}); a.kopfzeilen.erase("host"); return a; }(),
       O::allow(), true, ohne("403 Forbidden"), false, {}, false},
      {"Diagnose", anfrage("GET", "/diagnose", {}), O::refuse(), true,
       HTTPAntwort{"200 OK", std::nullopt, R"({"aktiv":true,"pegelEin":null})"}, false, {}, false},
      {"Diagnose cross-site", anfrage("GET", "/diagnose", {{"sec-fetch-site", "cross-site"}}), O::allow(), true,
       ohne("403 Forbidden"), false, {}, false},
      {"Diagnose mit Origin geht durch die Einwilligung", anfrage("GET", "/diagnose", {{"origin", kErlaubt}}),
       O::allow(), true, HTTPAntwort{"404 Not Found", kErlaubt, std::nullopt}, false, {}, false},
      {"Status fuer Webseite", anfrage("GET", "/status", {{"origin", kErlaubt}}), O::allow(), true,
       HTTPAntwort{"200 OK", kErlaubt, web}, false, {}, false},
      {"Status mit Kennzeichen", anfrage("GET", "/status", {{"origin", kErlaubt}, {"x-korvani", "1"}}), O::allow(),
       true, HTTPAntwort{"200 OK", kErlaubt, voll}, true, {}, false},
      {"Status ohne Origin", anfrage("GET", "/status", {{"x-korvani", "1"}}), O::refuse(), true,
       ohne("403 Forbidden"), true, {}, false},
      {"POST auf Status", anfrage("POST", "/status", {{"origin", kErlaubt}}), O::allow(), true,
       HTTPAntwort{"404 Not Found", kErlaubt, std::nullopt}, false, {}, false},
      {"Vorabflug anderswo", anfrage("OPTIONS", "/status", {{"origin", kErlaubt}}), O::allow(), true,
       HTTPAntwort{"404 Not Found", kErlaubt, std::nullopt}, false, {}, false},
      {"fragen", anfrage("GET", "/status", {{"origin", "https://neu.example"}}),
       O::refuseAndAsk("https://neu.example"), true, ohne("403 Forbidden"), false, "https://neu.example", false},
      {"Vorabflug Stimmung", anfrage("OPTIONS", "/stimmung", {{"origin", kErlaubt}}), O::allow(), true,
       ohne("204 No Content"), false, {}, false},
      {"GET Stimmung", anfrage("GET", "/stimmung", {}), O::allow(), true, fehler("405 Method Not Allowed", "Nur POST."),
       false, {}, false},
      {"Stimmung von Webseite", anfrage("POST", "/stimmung", {{"origin", "null"}, {"x-korvani", "1"}, {"content-type", "application/json"}}),
       O::allow(), true, fehler("403 Forbidden", "Befehle nur von Programmen auf diesem Rechner."), true, {}, false},
      {"Fernsteuerung aus", anfrage("POST", "/stimmung", befehlKopf, R"({"an":true})"), O::allow(), false,
       fehler("403 Forbidden", "Fernsteuerung ist im Dedid ausgeschaltet."), true, {}, false},
      {"schlechter Rumpf", anfrage("POST", "/stimmung", befehlKopf, "[]"), O::allow(), true,
       fehler("400 Bad Request", "Der Rumpf ist kein JSON-Objekt."), true, {}, false},
      {"Befehl", anfrage("POST", "/stimmung", befehlKopf, R"({"preset":"432","an":true})"), O::allow(), true,
       std::nullopt, true, {}, true},
  };
  for (const auto& f : faelle) {
    // A fresh object for each row, so no setting carries over to the next.
    Umfeld u;
    u.outcome = f.outcome;
    u.fern = f.fern;
    const Routenentscheid r = Statusrouten::entscheide(f.a, u.bauen());
    EXPECT_EQ(r.antwort, f.antwort) << f.name << ": " << (r.antwort ? r.antwort->bytes() : "(keine)");
    EXPECT_EQ(r.programmanfrage, f.programm) << f.name;
    EXPECT_EQ(r.einwilligungErfragen, f.fragen) << f.name;
    EXPECT_EQ(r.befehl.has_value(), f.befehl) << f.name;
  }
}

// Consulting the store can raise a question to the user, so requests decided without it must not
// reach it, not even a /stimmung request that carries an origin.
TEST(StatuskernRouten, EinwilligungNurFuerDieAllgemeinenWege) {
  Umfeld u;
  const auto umfeld = u.bauen();
  (void)Statusrouten::entscheide(anfrage("GET", "/diagnose", {}), umfeld);
  (void)Statusrouten::entscheide(anfrage("POST", "/stimmung", {{"origin", kErlaubt}}), umfeld);
  (void)Statusrouten::entscheide(anfrage("GET", "/status", {{"host", "evil:47432"}, {"origin", kErlaubt}}), umfeld);
  // Has to stand before the next request, which is the one that does ask.
  EXPECT_TRUE(u.gefragt.empty());
  (void)Statusrouten::entscheide(anfrage("GET", "/status", {{"origin", kErlaubt}}), umfeld);
  ASSERT_EQ(u.gefragt.size(), 1u);
  EXPECT_EQ(u.gefragt[0], kErlaubt);
}

TEST(StatuskernRouten, BefehlOhneAusfuehrerUndAntworten) {
  Umfeld u;
  // Set before bauen() is called, since the value is copied there.
  u.ausfuehrer = false;
  // The command itself is valid; otherwise the answer would be a 400 about the body and the
  // missing executor would never be noticed.
  const auto r = Statusrouten::entscheide(
      anfrage("POST", "/stimmung", {{"x-korvani", "1"}, {"content-type", "application/json"}}, R"({"an":false})"),
      u.bauen());
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(r.antwort, (HTTPAntwort{"409 Conflict", std::nullopt, R"({"fehler":"Der Dedid ist nicht bereit."})"}));

  EXPECT_EQ(Statusrouten::antwortAuf(Befehlsantwort::unmoeglich("kaputt")),
            (HTTPAntwort{"409 Conflict", std::nullopt, R"({"fehler":"kaputt"})"}));
  const auto ok = Statusrouten::antwortAuf(Befehlsantwort::gesetzt(u.stand));
  EXPECT_EQ(ok.status, "200 OK");
  EXPECT_EQ(ok.herkunft, std::nullopt);
  EXPECT_NE(ok.rumpf->find(R"("vertretenVon":"Klangor")"), std::string::npos);  // a program sees everything

  StatusPayload kaputt;
  // 0xFF never occurs in UTF-8, so the status cannot be serialised. The answer falls back to an
  // empty object and its body stays valid JSON.
  kaputt.version = "\xff";
  EXPECT_EQ(Statusrouten::antwortAuf(Befehlsantwort::gesetzt(kaputt)).rumpf, "{}");
  // The diagnose body is always expected to be an object, so an array is replaced by an empty one.
  EXPECT_EQ(Statusrouten::diagnoseRumpf(nlohmann::json::array()), "{}");
  EXPECT_EQ(Statusrouten::diagnoseRumpf(nlohmann::json::object()), "{}");
  EXPECT_EQ(Statusrouten::fehlerRumpf("\xff"), "{}");
}
