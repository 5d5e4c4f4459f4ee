// The diagnostic report's layout, the error mail and its link encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "PelmarCore/Diagnosebericht.h"
#include "PelmarCore/Fehlermeldung.h"

using korvani::Diagnosebericht;
using korvani::Messwerte;
namespace Fehlermeldung = korvani::Fehlermeldung;

namespace {

// Fills the optional parts too: a last reason, an error text and two events. FullReport prints
// this state unchanged, while the other report test takes a copy and removes or alters single
// fields, so a new value here also needs a change in the expected text below.
Diagnosebericht::Zustand beispiel() {
  Diagnosebericht::Zustand z;
  z.version = "1.2";
  z.bauzahl = "34";
  z.systemversion = "Debian GNU/Linux 12 (bookworm), Linux 6.1.0";
  z.modell = "ThinkPad X1";
  // 7500.7 s is 2 × 3600 + 300.7, which the report shows as "2 h 5 min"; the leftover fraction is
  // dropped, not rounded.
  z.laufzeitSekunden = 7500.7;
  z.aktiv = true;
  z.stimmung = "432";
  z.faktor = 432.0 / 440.0;
  z.engine = "balanced";
  z.automatik = true;
  z.messwerte.outputDeviceName = "Lautsprecher";
  z.messwerte.sampleRate = 48000;
  z.messwerte.underruns = 2;
  z.messwerte.lateBlocks = 18;
  z.messwerte.peakLoadPercent = 123.4;
  z.messwerte.lateWakeups = 3;
  // 12.25 has an exact binary form, so one decimal is a true tie. It goes to the even digit, and
  // the report reads 12.2, not 12.3.
  z.messwerte.worstGapMillis = 12.25;
  // Levels are fractions of full scale here and percentages in the report: 0.56 becomes 56 %.
  z.messwerte.inputLevel = 0.56;
  z.messwerte.outputLevel = 0.5;
  z.neuaufbauten = 2;
  z.letzterGrund = "Samplerate geändert";
  z.fehlermeldung = "Tap fehlgeschlagen ('!dev' / 560227702)";
  z.ereignisse = {"20:15:30  Tap verloren", "20:15:31  Neuaufbau — Tap verloren"};
  return z;
}

}  // namespace

TEST(Diagnosebericht, FullReport) {
  // The whole text is compared at once, so column widths, blank lines and the order of the blocks
  // are fixed along with the values.
  const std::string expected =
      "KORVANI TUNER — BERICHT\n"
      "═══════════════════════\n\n"
      "Version    1.2 (Bau 34)\n"
      "System     Debian GNU/Linux 12 (bookworm), Linux 6.1.0\n"
      "Rechner    ThinkPad X1\n"
      "Laufzeit   2 h 5 min\n\n"
      "EINSTELLUNG\n"
      "Zustand    aktiv\n"
      "Stimmung   432\n"
      "Faktor     ×0.981818\n"
      "Engine     balanced\n"
      "Automatik  an\n\n"
      "TON\n"
      "Ausgabe    Lautsprecher\n"
      "Samplerate 48000 Hz\n"
      "Pegel      56 % → 50 %\n"
      "\nZAEHLER\n"
      "Aussetzer            2\n"
      "Fristverletzungen    18 (Spitze 123 %)\n"
      "Weckverzug           3 (bis 12.2 ms)\n"
      "Neuaufbauten         2 — zuletzt: Samplerate geändert\n"
      "\nFEHLERMELDUNG\nTap fehlgeschlagen ('!dev' / 560227702)\n"
      "\nVERLAUF\n"
      "  20:15:30  Tap verloren\n"
      "  20:15:31  Neuaufbau — Tap verloren\n"
      "\n───────────────────────\n"
      "Bitte beschreibe noch kurz, was du gehoert hast\n"
      "und was du davor gemacht hast.\n";
  EXPECT_EQ(Diagnosebericht::text(beispiel()), expected);
}

// The mute warning needs both an active state and an input level below 0.005; the limit itself no
// longer warns. The second half checks that blocks without content leave no heading behind.
TEST(Diagnosebericht, OptionalBlocksAndTheMuteWarning) {
  // Eleven leading spaces put the warning under the value column, since "Pegel" and its padding
  // are eleven characters wide.
  const std::string warnung = "           ⚠ Eingang stumm — entweder spielt nichts,\n"
                              "             oder die Verbindung zum Systemton ist weg.\n";
  struct Row {
    bool aktiv;
    double pegelEin;
    bool warnt;
  };
  const Row rows[] = {{true, 0.004, true}, {true, 0.005, false}, {false, 0.004, false}, {false, 0, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.aktiv << " " << r.pegelEin);
    // A fresh copy for each row keeps one row's changes out of the next.
    auto z = beispiel();
    z.aktiv = r.aktiv;
    z.messwerte.inputLevel = r.pegelEin;
    EXPECT_EQ(Diagnosebericht::text(z).find(warnung) != std::string::npos, r.warnt);
  }

  // Two kinds of absence are covered: the reason is an optional without a value, while the error
  // text is present but empty. Both must drop out of the report.
  auto z = beispiel();
  z.letzterGrund.reset();
  z.fehlermeldung = "";
  z.ereignisse.clear();
  const std::string t = Diagnosebericht::text(z);
  // Without a reason the line ends right after the number. The footer rule follows after one blank
  // line, which also shows that nothing was printed between the two.
  EXPECT_NE(t.find("Neuaufbauten         2\n\n───"), std::string::npos);
  EXPECT_EQ(t.find("FEHLERMELDUNG"), std::string::npos);
  EXPECT_EQ(t.find("VERLAUF"), std::string::npos);
}

// Units are cut off, never rounded up: 59.9 s stays "59 s" and 3599 s stays "59 min". Hours do not
// roll over into days, so 90061 s (25 × 3600 + 61) gives "25 h 1 min". Negative, NaN and huge
// values end as "0 s"; 1e300 would not fit any integer type.
TEST(Diagnosebericht, DurationTable) {
  const std::pair<double, const char*> rows[] = {
      {-5, "0 s"},   {0, "0 s"},       {42, "42 s"},         {59.9, "59 s"},           {60, "1 min"},
      {125, "2 min"}, {3599, "59 min"}, {3600, "1 h 0 min"}, {7500, "2 h 5 min"}, {90061, "25 h 1 min"},
      {std::nan(""), "0 s"}, {1e300, "0 s"}};
  for (const auto& [s, expected] : rows) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Diagnosebericht::dauer(s), expected);
  }
}

// The exact size closes the set: the fifteen names in the loop plus letzterGrund, eigenlastProzent
// and ereignisse make eighteen, so an added key fails here until the test is updated.
TEST(Diagnosebericht, ValuesDictionaryHasTheEighteenKeys) {
  Diagnosebericht::Werte w;
  w.messwerte.eigenlast = 0.25;
  w.ereignisse = {"a"};
  const auto j = w.woerterbuch();
  EXPECT_EQ(j.size(), 18u);
  // A missing reason is written as an empty string, so a reader finds the key in either case.
  EXPECT_EQ(j.at("letzterGrund"), "");
  // The load is held as a fraction and written as a percentage: 0.25 becomes 25.
  EXPECT_DOUBLE_EQ(j.at("eigenlastProzent").get<double>(), 25.0);
  EXPECT_EQ(j.at("ereignisse"), nlohmann::json::array({"a"}));
  for (const char* k : {"aktiv", "neuaufbauten", "aussetzer", "fristverletzungen", "spitzenlastProzent", "weckverzug",
                        "groessteVerspaetungMs", "quellluecken", "korrekturCent", "sicherheit", "quellstimmung",
                        "pegelEin", "pegelAus", "samplerate", "ausgabegeraet"}) {
    EXPECT_TRUE(j.contains(k)) << k;
  }

  // Each readout under its own key.
  Messwerte& m = w.messwerte;
  // The numbers all differ, so two readouts swapped between keys cannot pass unnoticed.
  m.underruns = 1;
  m.lateBlocks = 2;
  m.peakLoadPercent = 3.5;
  m.lateWakeups = 4;
  m.worstGapMillis = 5.5;
  m.sourceGaps = 6;
  m.inputLevel = 0.7;
  m.outputLevel = 0.8;
  m.sampleRate = 44100;
  m.outputDeviceName = "USB";
  const auto k = w.woerterbuch();
  EXPECT_EQ(k.at("aussetzer"), 1);
  EXPECT_EQ(k.at("fristverletzungen"), 2);
  EXPECT_EQ(k.at("spitzenlastProzent"), 3.5);
  EXPECT_EQ(k.at("weckverzug"), 4);
  EXPECT_EQ(k.at("groessteVerspaetungMs"), 5.5);
  EXPECT_EQ(k.at("quellluecken"), 6);
  EXPECT_EQ(k.at("pegelEin"), 0.7);
  EXPECT_EQ(k.at("pegelAus"), 0.8);
  EXPECT_EQ(k.at("samplerate"), 44100.0);
  EXPECT_EQ(k.at("ausgabegeraet"), "USB");
}

TEST(Fehlermeldung, SubjectBodyAndLink) {
  EXPECT_EQ(Fehlermeldung::betreff("KORVANI Dedid", "1.2"), "KORVANI Dedid 1.2 — Fehlermeldung");
  const std::string body = Fehlermeldung::text("BERICHT");
  // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
  EXPECT_EQ(body.rfind("Was ist passiert?\n\n\nWas hattest du davor getan?\n\n\n", 0), 0u);
  EXPECT_NE(body.find("\n────────────────────────────────\nTechnische Angaben"), std::string::npos);
  const std::string ende = "Sie enthalten keine Dateinamen und nichts darüber, was du hörst.\n\nBERICHT";
  EXPECT_EQ(body.substr(body.size() - ende.size()), ende);

  const auto link = Fehlermeldung::adresse("KORVANI Dedid", "1.2", "a & b / c?d=e+f");
  ASSERT_TRUE(link.has_value());
  // The em dash of the subject is three UTF-8 bytes, hence %E2%80%94, and a space is %20, not a
  // plus sign.
  const std::string prefix = "mailto:" + std::string(Fehlermeldung::postfach) +
                             "?subject=KORVANI%20Dedid%201.2%20%E2%80%94%20Fehlermeldung&body=";
  ASSERT_EQ(link->rfind(prefix, 0), 0u) << *link;
  EXPECT_NE(link->find("a%20%26%20b%20%2F%20c%3Fd%3De%2Bf"), std::string::npos) << *link;
  EXPECT_NE(link->find("Was%20ist%20passiert%3F%0A%0A%0A"), std::string::npos);
  EXPECT_NE(link->find("h%C3%B6rst."), std::string::npos);  // UTF-8, uppercase hex
  // Exactly one '&' and one '?' remain: the link's own separators.
  EXPECT_EQ(std::count(link->begin(), link->end(), '&'), 1);
  // An unencoded '&' or '?' from the report would cut the body short or add a field in the mail
  // program.
  EXPECT_EQ(std::count(link->begin(), link->end(), '?'), 1);
}

TEST(Fehlermeldung, EncodingTable) {
  const std::pair<const char*, const char*> rows[] = {
      {"AZaz09", "AZaz09"},
      {"!$'()*,-.:;@_~", "!$'()*,-.:;@_~"},  // allowed in a query and kept
      {"&+?=/", "%26%2B%3F%3D%2F"},          // allowed in a query but not here
      {" #%\"<>[]\\^`{|}", "%20%23%25%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
      {"\n\t", "%0A%09"},
      {"ä═", "%C3%A4%E2%95%90"},
  };
  // A multi-byte character is encoded byte by byte: "ä" is C3 A4 and gives two escapes, "═" gives
  // three.
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Fehlermeldung::prozentKodiert(in), std::optional<std::string>(out));
  }
  // Bytes that are not UTF-8 cannot be encoded: no link rather than a wrong one.
  EXPECT_FALSE(Fehlermeldung::prozentKodiert("ab\xFF").has_value());
  // The failure passes through from the encoder: one byte that is not UTF-8 in the report leaves
  // the whole link empty. E4 would open a three-byte sequence, but a plain "t" follows.
  EXPECT_FALSE(Fehlermeldung::adresse("KORVANI Dedid", "1.2", "Ger\xE4t").has_value());
}
