// The status record's exact JSON and the cleaning of diagnose values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "PelmarCore/StatusPayload.h"

using korvani::JSONBereinigung::bereinige;
using korvani::StatusPayload;
using nlohmann::json;

// Checks that gerundet() yields a number with at most three decimals, or JSON null where there is
// no usable value.
TEST(StatuskernPayload, RundungDreiStellenHalbeVonNullWeg) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Fall {
    std::optional<double> wert;
    json erwartet;
  };
  // 440.0625 times 1000 is exactly 440062.5, a true tie, which becomes 440.063. 1e306 times 1000
  // would exceed the largest double, about 1.8e308, and must give null rather than infinity.
  const Fall faelle[] = {
      {431.23456, 431.235},
      {440.0625, 440.063},  // exact half: away from zero, not to even
      {-440.0625, -440.063},
      {440 * 0.981818, 432.0},  // 431.99992
      {0.0005, 0.001},
      {-0.0005, -0.001},
      {0.0004999, 0.0},
      {432.0, 432.0},
      {std::nullopt, nullptr},
      {std::nan(""), nullptr},
      {inf, nullptr},
      {-inf, nullptr},
      {1e306, nullptr},  // finite, but scaling by 1000 overflows
  };
  for (const auto& f : faelle) {
    const json r = StatusPayload::gerundet(f.wert);
    // Null is handled apart because get<double>() throws on a JSON null.
    if (f.erwartet.is_null()) {
      EXPECT_TRUE(r.is_null()) << r.dump();
    } else {
      ASSERT_TRUE(r.is_number()) << (f.wert ? *f.wert : -1);
      EXPECT_EQ(r.get<double>(), f.erwartet.get<double>()) << *f.wert;
    }
  }
}

TEST(StatuskernPayload, JSONGenau) {
  // The NaN confidence must come out as null, and the nullopt before -7 leaves gewuenscht to be
  // derived from isActive.
  const StatusPayload p("1.0.3", true, 440 * 0.981818, 431.23456, std::nan(""), StatusPayload::Method::resampling,
                        "432", 432.0, "Klangor \xc3\xa4", std::nullopt, -7);
  EXPECT_TRUE(p.gewuenscht);  // defaults to isActive
  // The text is compared byte for byte: keys in alphabetical order, no spaces, 432.0 with its
  // decimal, and the umlaut as plain UTF-8 instead of an escape.
  EXPECT_EQ(p.jsonData(),
            R"({"aktiv":true,"app":"korvani-tuner","ausgenommen":-7,"gewuenscht":true,"preset":"432","presetHz":432.0,)"
            R"("quellstimmung":431.235,"verfahren":"resampling","version":"1.0.3","vertrauen":null,)"
            "\"vertretenVon\":\"Klangor \xc3\xa4\",\"zielstimmung\":432.0}");

  const StatusPayload anfang;
  EXPECT_EQ(anfang.jsonData(),
            R"({"aktiv":false,"app":"korvani-tuner","ausgenommen":null,"gewuenscht":false,"preset":null,)"
            R"("presetHz":null,"quellstimmung":null,"verfahren":"pitch-preserving","version":"0","vertrauen":null,)"
            R"("vertretenVon":null,"zielstimmung":null})");
  // Fields without a value are written as null, not left out, so the record has the same twelve
  // keys even when empty.
  EXPECT_EQ(anfang.jsonObject().size(), 12u);

  const StatusPayload aus("1", false, 432.0, std::nullopt, std::nullopt, StatusPayload::Method::pitchPreserving,
                          std::nullopt, std::nullopt, "X", true, std::nullopt);
  EXPECT_TRUE(aus.gewuenscht);  // given explicitly, not taken from isActive
}

TEST(StatuskernPayload, UngueltigesUtf8IstKeinJSON) {
  StatusPayload p;
  // 0xC3 opens a two-byte UTF-8 sequence that never ends, so the record cannot be serialised and
  // jsonData() returns nullopt instead of throwing.
  p.presetID = "\xc3";
  EXPECT_EQ(p.jsonData(), std::nullopt);
}

TEST(StatuskernPayload, Verfahren) {
  EXPECT_EQ(StatusPayload::methodAus("resampling"), StatusPayload::Method::resampling);
  EXPECT_EQ(StatusPayload::methodAus("pitch-preserving"), StatusPayload::Method::pitchPreserving);
  // Names are matched with their letter case.
  EXPECT_EQ(StatusPayload::methodAus("Resampling"), std::nullopt);
  EXPECT_EQ(StatusPayload::rohwert(StatusPayload::Method::pitchPreserving), "pitch-preserving");
}

TEST(StatuskernPayload, BereinigungRekursiv) {
  const double inf = std::numeric_limits<double>::infinity();
  // The inner braces become a JSON array because their elements are mixed; the last element
  // becomes an object because it consists of pairs that start with a string.
  json ein = {{"a", inf},
              {"b", {1.5, std::nan(""), "x", {{"c", -inf}, {"d", 2}}}},
              {"e", nullptr},
              {"f", static_cast<float>(inf)},
              {"g", 7u},
              {"h", "text"},
              {"i", true}};
  EXPECT_EQ(bereinige(ein).dump(),
            R"({"a":null,"b":[1.5,null,"x",{"c":null,"d":2}],"e":null,"f":null,"g":7,"h":"text","i":true})");
  // Compared as JSON values, since dump() by itself prints a non-finite number as null.
  EXPECT_EQ(bereinige(json(inf)), json(nullptr));
  EXPECT_EQ(bereinige(json(2.5)), json(2.5));
}
