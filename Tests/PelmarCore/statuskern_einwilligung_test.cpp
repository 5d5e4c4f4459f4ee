// The origin consent store: evaluation with one question per minute, the file
// format, a bad file, and the support folder with its legacy move.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "PelmarCore/OriginConsent.h"
#include "Testordner.h"

using namespace korvani;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using O = OriginConsent::Outcome;
using D = OriginConsent::Decision;

namespace {

// A fresh folder per test and a clock the test moves.
class Einwilligung : public ::testing::Test {
 protected:
  void SetUp() override {
    ordner_ = korvani::testhilfe::testpfad("statuskern-einwilligung");
    datei_ = ordner_ / "KorvaniTuner" / "einwilligungen.json";
  }
  void TearDown() override { fs::remove_all(ordner_); }

  OriginConsent neu() {
    return OriginConsent(datei_, OriginConsent::fragepauseSekunden, [this] { return jetzt_; });
  }
  static std::string lies(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void schreibe(const std::string& text) {
    fs::create_directories(datei_.parent_path());
    std::ofstream(datei_) << text;
  }

  fs::path ordner_, datei_;
  OriginConsent::Zeitpunkt jetzt_ = OriginConsent::Zeitpunkt{} + std::chrono::seconds(1772357400);  // 2026-03-01T09:30:00Z
};

// A valid file with `n` decisions (about 100 bytes each).
std::string viele(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ",\n";
    s += R"({"origin":"https://seite-)" + std::to_string(i) +
         R"(.example","decision":"allowed","decidedAt":"2026-03-01T09:30:00Z"})";
  }
  return s + "]";
}

}  // namespace

TEST(StatuskernEinwilligungFragbar, Tabelle) {
  struct Fall {
    const char* origin;
    bool fragbar;
  };
  const Fall faelle[] = {
      {"https://example.com", true},
      {"http://localhost:8080", true},
      {"http://[::1]:3000", true},
      {"HTTPS://Example.COM", true},
      {"https://b\xC3\xBC" "cher.example", true},  // letters in the Unicode sense
      {"https://\xD9\xA3.example", true},           // an Arabic-Indic digit
      {"null", false},
      {"NULL", false},
      {"file://", false},
      {"file:///etc", false},
      {"https://example.com/", false},
      {"https://example.com/pfad", false},
      {"https://user@example.com", false},
      {"https://exa mple.com", false},
      {"chrome-extension://abcdef", false},
      {"moz-extension://abc", false},
      {"https://", false},
      {"", false},
      {"https://a_b.example", false},
      {"https://a\xE2\x80\x8B" "b.example", false},  // zero-width space
      {"https://a\xff.example", false},
  };
  for (const auto& f : faelle) EXPECT_EQ(OriginConsent::istFragbar(f.origin), f.fragbar) << f.origin;
}

TEST_F(Einwilligung, EineFrageProMinuteUeberAlleHerkuenfte) {
  OriginConsent c = neu();
  const std::string a = "https://a.example", b = "https://b.example";
  struct Schritt {
    std::chrono::seconds nach;  // since the start
    std::optional<std::string> origin;
    O erwartet;
  };
  const auto start = jetzt_;
  const Schritt schritte[] = {
      {0s, std::nullopt, O::refuse()},
      {0s, "", O::refuse()},
      {0s, "null", O::refuse()},
      {0s, a, O::refuseAndAsk(a)},
      {1s, a, O::refuse()},           // the same page polling: one question only
      {10s, b, O::refuse()},          // another page within the minute: silently refused
      {59s, b, O::refuse()},
      {60s, b, O::refuseAndAsk(b)},   // a full minute after the first question
      {61s, a, O::refuse()},
      {119s, a, O::refuse()},
      {120s, a, O::refuseAndAsk(a)},  // asked again once the minute is over
  };
  for (const auto& s : schritte) {
    jetzt_ = start + s.nach;
    EXPECT_EQ(c.evaluate(s.origin), s.erwartet) << s.nach.count() << " s, " << s.origin.value_or("(none)");
  }
}

TEST_F(Einwilligung, EntscheidungenWiderrufUndDatei) {
  OriginConsent c = neu();
  const std::string a = "https://a.example", gross = "https://A.example";
  EXPECT_EQ(c.evaluate(a), O::refuseAndAsk(a));
  c.resolve(a, D::allowed);
  EXPECT_EQ(c.evaluate(a), O::allow());
  // Resolving cleared the pending question, so another page is asked at once.
  EXPECT_EQ(c.evaluate(gross), O::refuseAndAsk(gross));  // letter case makes a separate origin
  jetzt_ += 5s;
  c.resolve(gross, D::denied);
  EXPECT_EQ(c.evaluate(gross), O::refuse());

  EXPECT_EQ(lies(datei_),
            "[\n"
            "  {\n"
            "    \"decidedAt\": \"2026-03-01T09:30:05Z\",\n"
            "    \"decision\": \"denied\",\n"
            "    \"origin\": \"https://A.example\"\n"
            "  },\n"
            "  {\n"
            "    \"decidedAt\": \"2026-03-01T09:30:00Z\",\n"
            "    \"decision\": \"allowed\",\n"
            "    \"origin\": \"https://a.example\"\n"
            "  }\n"
            "]\n");

  // A new store reads the same decisions back.
  OriginConsent wieder = neu();
  EXPECT_EQ(wieder.allEntries(), c.allEntries());
  ASSERT_EQ(wieder.allEntries().size(), 2u);
  EXPECT_EQ(wieder.allEntries()[0].origin, gross);

  c.revoke(a);
  EXPECT_EQ(c.evaluate(a), O::refuseAndAsk(a));  // askable again after revoking
  c.revoke(gross);
  EXPECT_EQ(lies(datei_), "[]\n");
  // No temporary files are left behind.
  int dateien = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(datei_.parent_path())) ++dateien;
  EXPECT_EQ(dateien, 1);
}

TEST_F(Einwilligung, SchlechteDateiLaedtLeerUndBleibtErhalten) {
  const std::string faelle[] = {
      "kein json",
      "{}",
      R"([{"origin":"https://a.example","decision":"allowed","decidedAt":"2026-03-01T09:30:00Z"},)"
      R"({"origin":"https://b.example","decision":"vielleicht","decidedAt":"2026-03-01T09:30:00Z"}])",
      R"([{"origin":"https://a.example","decision":"allowed"}])",
      R"([{"origin":"https://a.example","decision":"allowed","decidedAt":"2026-03-01T09:30:00.5Z"}])",
      R"([{"origin":"https://a.example","decision":"allowed","decidedAt":"2026-02-30T09:30:00Z"}])",
      R"([{"origin":7,"decision":"allowed","decidedAt":"2026-03-01T09:30:00Z"}])",
      // Valid JSON, but deeper or larger than any file of decisions.
      std::string(100000, '[') + std::string(100000, ']'),
      R"([{"origin":"https://a.example","decision":"allowed","decidedAt":"2026-03-01T09:30:00Z","x":)" +
          std::string(15, '[') + std::string(15, ']') + "}]",
      viele(12000),
  };
  for (const auto& inhalt : faelle) {
    SCOPED_TRACE(inhalt.substr(0, 80));
    fs::remove_all(ordner_);
    schreibe(inhalt);
    {
      OriginConsent c = neu();
      EXPECT_TRUE(c.allEntries().empty());
      EXPECT_TRUE(lies(datei_) == inhalt) << "loading must not touch the file";
      c.resolve("https://neu.example", D::allowed);
      // The bad file was moved aside, not overwritten.
      ASSERT_TRUE(c.beiseitegelegt().has_value());
      EXPECT_TRUE(lies(*c.beiseitegelegt()) == inhalt);
      EXPECT_EQ(c.beiseitegelegt()->filename(), "einwilligungen.json.defekt");
      c.resolve("https://neu2.example", D::denied);  // only the bad file is moved, once
    }
    EXPECT_EQ(neu().allEntries().size(), 2u);
    EXPECT_LT(fs::file_size(datei_), 1000u) << "the new file holds the two decisions only";
  }
  // Just within the limits: 16 levels, and a thousand origins.
  schreibe(R"([{"origin":"https://a.example","decision":"allowed","decidedAt":"2026-03-01T09:30:00Z","x":)" +
           std::string(14, '[') + std::string(14, ']') + "}]");
  EXPECT_EQ(neu().allEntries().size(), 1u);
  schreibe(viele(1000));
  EXPECT_EQ(neu().allEntries().size(), 1000u);

  // A second bad file later does not replace the first one set aside.
  schreibe("[kaputt");
  {
    OriginConsent c = neu();
    c.resolve("https://x.example", D::allowed);
    EXPECT_EQ(c.beiseitegelegt()->filename(), "einwilligungen.json.defekt-2");
  }
  // A good file: later duplicate wins, offsets are read, nothing is set aside.
  schreibe(R"([{"origin":"https://a.example","decision":"allowed","decidedAt":"2026-03-01T09:30:00Z"},)"
           R"({"origin":"https://a.example","decision":"denied","decidedAt":"2026-03-01T10:30:00+01:00","extra":1}])");
  OriginConsent c = neu();
  ASSERT_EQ(c.allEntries().size(), 1u);
  EXPECT_EQ(c.allEntries()[0].decision, D::denied);
  EXPECT_EQ(OriginConsent::isoDatum(c.allEntries()[0].decidedAt), "2026-03-01T09:30:00Z");
  c.resolve("https://b.example", D::allowed);
  EXPECT_FALSE(c.beiseitegelegt().has_value());
}

TEST_F(Einwilligung, SchreibfehlerBehaeltEntscheidungImSpeicher) {
  // The folder's place is taken by a file: saving fails silently.
  fs::create_directories(ordner_);
  std::ofstream(ordner_ / "KorvaniTuner") << "x";
  OriginConsent c = neu();
  c.resolve("https://a.example", D::allowed);
  EXPECT_EQ(c.evaluate(std::string("https://a.example")), O::allow());
}

TEST(StatuskernEinwilligungDatum, Iso8601) {
  using namespace std::chrono;
  const auto t = sys_days{2026y / March / 1} + 9h + 30min;
  EXPECT_EQ(OriginConsent::isoDatum(t + 999ms), "2026-03-01T09:30:00Z");
  EXPECT_EQ(OriginConsent::ausIsoDatum("2026-03-01T09:30:00Z"), t);
  EXPECT_EQ(OriginConsent::ausIsoDatum("2026-03-01T11:30:00+02:00"), t);
  EXPECT_EQ(OriginConsent::ausIsoDatum("2026-03-01T04:00:00-05:30"), t);
  EXPECT_EQ(OriginConsent::ausIsoDatum("2024-02-29T00:00:00Z"), sys_days{2024y / February / 29});
  EXPECT_EQ(OriginConsent::isoDatum(*OriginConsent::ausIsoDatum("2200-12-31T23:59:59Z")), "2200-12-31T23:59:59Z");
  for (const char* schlecht : {"2026-03-01T09:30:00", "2026-03-01 09:30:00Z", "2026-03-01T09:30:00.000Z",
                               "2026-13-01T09:30:00Z", "2026-03-01T24:00:00Z", "2026-03-01T09:60:00Z",
                               "2025-02-29T00:00:00Z", "26-03-01T09:30:00Z", "2026-03-01T09:30:00z", "",
                               // beyond what the clock can hold: refused, not overflowed
                               "4052-03-01T10:30:00+01:00", "1600-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_EQ(OriginConsent::ausIsoDatum(schlecht), std::nullopt) << schlecht;
  }
}

TEST_F(Einwilligung, SupportOrdnerUndAlteAblage) {
  EXPECT_EQ(Einwilligungsablage::supportOrdner("/x/daten", "/home/u"), fs::path("/x/daten/KorvaniTuner"));
  EXPECT_EQ(Einwilligungsablage::supportOrdner(nullptr, "/home/u"), fs::path("/home/u/.local/share/KorvaniTuner"));
  EXPECT_EQ(Einwilligungsablage::supportOrdner("", "/home/u"), fs::path("/home/u/.local/share/KorvaniTuner"));
  EXPECT_EQ(Einwilligungsablage::supportOrdner("relativ", "/home/u"), fs::path("/home/u/.local/share/KorvaniTuner"));
  EXPECT_EQ(Einwilligungsablage::supportOrdner(nullptr, nullptr).filename(), "KorvaniTuner");

  using U = Einwilligungsablage::Uebernahme::Art;
  const fs::path unter = ordner_ / "share";
  const fs::path nach = unter / "KorvaniTuner";
  // Nothing to move.
  EXPECT_EQ(Einwilligungsablage::uebernehmeAlteEinwilligungen(nach, unter).art, U::nichts);

  fs::create_directories(unter / "MyPelmar");
  std::ofstream(unter / "MyPelmar" / "einwilligungen.json") << "[]";
  const auto u = Einwilligungsablage::uebernehmeAlteEinwilligungen(nach, unter);
  EXPECT_EQ(u.art, U::uebernommen);
  EXPECT_EQ(u.logzeile, "KORVANI Dedid: Einwilligungen aus der alten Ablage uebernommen.");
  EXPECT_TRUE(fs::exists(nach / "einwilligungen.json"));
  EXPECT_FALSE(fs::exists(unter / "MyPelmar"));

  // Both exist: nothing moves.
  fs::create_directories(unter / "MyPelmar");
  const auto beide = Einwilligungsablage::uebernehmeAlteEinwilligungen(nach, unter);
  EXPECT_EQ(beide.art, U::nichts);
  EXPECT_TRUE(beide.logzeile.empty());
  EXPECT_TRUE(fs::exists(unter / "MyPelmar"));

  // A move that fails reports the line with the reason (the target's parent is a file).
  const fs::path blockiert = ordner_ / "datei";
  std::ofstream(blockiert) << "x";
  const auto f = Einwilligungsablage::uebernehmeAlteEinwilligungen(blockiert / "KorvaniTuner", unter);
  EXPECT_EQ(f.art, U::fehlgeschlagen);
  EXPECT_TRUE(f.logzeile.starts_with("KORVANI Dedid: Uebernahme der alten Einwilligungen fehlgeschlagen: ")) << f.logzeile;
  EXPECT_GT(f.logzeile.size(), 68u);
}
