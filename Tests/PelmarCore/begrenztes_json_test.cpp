// The depth count that guards the JSON readers of the program's own files:
// brackets inside strings and after escaped quotes do not count, and the count
// stops once past the limit.
#include <gtest/gtest.h>

#include <string>

#include "PelmarCore/BegrenztesJson.h"

namespace B = korvani::BegrenztesJson;

TEST(BegrenztesJson, DepthTable) {
  struct Fall {
    std::string text;
    int tiefe;
  };
  const Fall faelle[] = {
      {"", 0},
      {"17", 0},
      {R"("[[[")", 0},
      {"{}", 1},
      {R"({"a": [1, {"b": []}]})", 4},
      {R"({"a": "[{[{", "b": [1]})", 2},
      {R"({"a": "\"[[[", "b": 1})", 1},       // an escaped quote does not end the string
      {R"({"a": "\\", "b": [[2]]})", 3},      // an escaped backslash does not escape the quote
      {"]]]][[", 2},                          // unbalanced: the parser refuses it later
      {std::string(50, '[') + std::string(50, ']'), 17},  // stops counting past the limit
  };
  for (const Fall& f : faelle) EXPECT_EQ(B::tiefe(f.text, 16), f.tiefe) << f.text;
}

TEST(BegrenztesJson, LimitsComeBeforeTheParser) {
  const B::Grenzen g{64, 3};
  EXPECT_TRUE(B::parse(R"({"a": [[1]]})", g).wert);
  const auto zuTief = B::parse(R"({"a": [[[1]]]})", g);
  EXPECT_FALSE(zuTief.wert);
  EXPECT_EQ(zuTief.grund, "tiefer als 3 Ebenen");
  const auto zuGross = B::parse("\"" + std::string(63, 'x') + "\"", g);
  EXPECT_FALSE(zuGross.wert);
  EXPECT_EQ(zuGross.grund, "größer als 64 Bytes");
  const auto kaputt = B::parse("{\"a\": ", g);
  EXPECT_FALSE(kaputt.wert);
  EXPECT_FALSE(kaputt.grund.empty());
}
