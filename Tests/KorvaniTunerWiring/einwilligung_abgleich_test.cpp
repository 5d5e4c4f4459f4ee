// Consent decisions made by another process: the running store reads them
// before it answers, its own saves keep them, and "--erlauben"/"--ablehnen"
// of the built program write them whether the program runs or not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Programmlauf.h"
#include "PelmarCore/OriginConsent.h"

namespace korvani::testing {
namespace {

namespace fs = std::filesystem;
using Art = OriginConsent::Outcome::Art;

class EinwilligungAbgleichTest : public ::testing::Test {
 protected:
  fs::path ordner() const { return tmp.pfad() / "KorvaniTuner"; }
  fs::path datei() const { return ordner() / "einwilligungen.json"; }
  std::shared_ptr<OriginConsent> laufender() {
    return std::make_shared<OriginConsent>(datei(), 60.0, [this] { return uhr; });
  }
  std::optional<OriginConsent::Decision> imDatei(const std::string& origin) const {
    const auto alle = OriginConsent::dekodiere(liesGanz(datei()));
    if (!alle) return std::nullopt;
    for (const auto& e : *alle)
      if (e.origin == origin) return e.decision;
    return std::nullopt;
  }

  Tempordner tmp;
  OriginConsent::Zeitpunkt uhr = OriginConsent::Zeitpunkt(std::chrono::hours(24 * 20000));
};

TEST_F(EinwilligungAbgleichTest, ARunningStoreReadsDecisionsWrittenElsewhere) {
  auto a = laufender();
  ASSERT_EQ(a->evaluate("https://a.example").art, Art::refuseAndAsk);

  OriginConsent b(datei(), 60.0, {});
  b.resolve("https://a.example", OriginConsent::Decision::allowed);
  // No wait, no timer: the next request of that origin is answered by the file.
  EXPECT_EQ(a->evaluate("https://a.example").art, Art::allow);

  // The running store's own save keeps the other process's decision.
  b.resolve("https://b.example", OriginConsent::Decision::denied);
  a->resolve("https://c.example", OriginConsent::Decision::allowed);
  EXPECT_EQ(imDatei("https://a.example"), OriginConsent::Decision::allowed);
  EXPECT_EQ(imDatei("https://b.example"), OriginConsent::Decision::denied);
  EXPECT_EQ(imDatei("https://c.example"), OriginConsent::Decision::allowed);
  EXPECT_FALSE(a->ladeFremdeAenderungen()) << "its own write is not foreign";

  // A revocation elsewhere makes the origin askable again.
  OriginConsent c(datei(), 60.0, {});
  c.revoke("https://a.example");
  uhr += std::chrono::seconds(61);
  EXPECT_EQ(a->evaluate("https://a.example").art, Art::refuseAndAsk);
}

TEST_F(EinwilligungAbgleichTest, AForeignDecisionAnswersThePendingQuestion) {
  auto a = laufender();
  ASSERT_EQ(a->evaluate("https://a.example").art, Art::refuseAndAsk);
  OriginConsent(datei(), 60.0, {}).resolve("https://a.example", OriginConsent::Decision::denied);
  EXPECT_EQ(a->evaluate("https://a.example").art, Art::refuse);
  // The question is answered, so another page may be asked at once.
  EXPECT_EQ(a->evaluate("https://b.example").art, Art::refuseAndAsk);
}

TEST_F(EinwilligungAbgleichTest, AMalformedForeignFileKeepsTheKnownDecisionsAndIsMovedAside) {
  auto a = laufender();
  a->resolve("https://a.example", OriginConsent::Decision::allowed);
  { std::ofstream(datei()) << "[{\"origin\": kaputt"; }
  EXPECT_EQ(a->evaluate("https://a.example").art, Art::allow);
  a->resolve("https://b.example", OriginConsent::Decision::allowed);
  EXPECT_EQ(liesGanz(ordner() / "einwilligungen.json.defekt"), "[{\"origin\": kaputt");
  EXPECT_EQ(imDatei("https://a.example"), OriginConsent::Decision::allowed);
}

TEST_F(EinwilligungAbgleichTest, TheProgramAnswersThroughTheFile) {
  setenv("LANGUAGE", "de", 1);  // the answers below are the German texts
  auto a = laufender();
  ASSERT_EQ(a->evaluate("http://localhost:8080").art, Art::refuseAndAsk);

  Lauf l = starteProgramm({"--erlauben", "http://localhost:8080"}, tmp.pfad());
  EXPECT_EQ(l.status, 0) << l.fehler;
  EXPECT_NE(l.aus.find("Erlaubt: http://localhost:8080"), std::string::npos) << l.aus;
  EXPECT_EQ(a->evaluate("http://localhost:8080").art, Art::allow);

  l = starteProgramm({"--ablehnen", "http://localhost:8080"}, tmp.pfad());
  EXPECT_EQ(l.status, 0) << l.fehler;
  EXPECT_EQ(a->evaluate("http://localhost:8080").art, Art::refuse);

  // Not an origin a page can send: refused with a reason, the file untouched.
  const std::string vorher = liesGanz(datei());
  for (const char* falsch : {"https://a.example/", "file://", "null", "chrome-extension://abc", "https://a b"}) {
    SCOPED_TRACE(falsch);
    l = starteProgramm({"--erlauben", falsch}, tmp.pfad());
    EXPECT_EQ(l.status, 2);
    EXPECT_NE(l.fehler.find("kein Web-Ursprung"), std::string::npos) << l.fehler;
  }
  l = starteProgramm({"--erlauben"}, tmp.pfad());
  EXPECT_EQ(l.status, 2);
  EXPECT_NE(l.fehler.find("korvani-tuner --erlauben: braucht genau einen Web-Ursprung"), std::string::npos) << l.fehler;
  EXPECT_EQ(liesGanz(datei()), vorher);
}

TEST_F(EinwilligungAbgleichTest, TheProgramMovesTheLegacyFolderFirst) {
  fs::create_directories(tmp.pfad() / "MyPelmar");
  OriginConsent(tmp.pfad() / "MyPelmar" / "einwilligungen.json", 60.0, {})
      .resolve("https://alt.example", OriginConsent::Decision::allowed);

  const Lauf l = starteProgramm({"--ablehnen", "https://neu.example"}, tmp.pfad());
  EXPECT_EQ(l.status, 0) << l.fehler;
  EXPECT_NE(l.fehler.find("KORVANI Dedid: Einwilligungen aus der alten Ablage uebernommen."), std::string::npos)
      << l.fehler;
  EXPECT_FALSE(fs::exists(tmp.pfad() / "MyPelmar"));
  EXPECT_EQ(imDatei("https://alt.example"), OriginConsent::Decision::allowed);
  EXPECT_EQ(imDatei("https://neu.example"), OriginConsent::Decision::denied);
}

}  // namespace
}  // namespace korvani::testing
