// Counters that survive rebuilds, rounded levels, the self-load note and the
// plausibility of displayed values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "PelmarCore/Kennzahlen.h"
#include "PelmarCore/Plausibel.h"

using korvani::Eigenlast;
using korvani::Kennzahlen;
using korvani::Plausibel;
using korvani::Rohwerte;

// Checks the figures shown to the user from raw reading to display text. Kennzahlen::sammle turns
// raw readings into running totals, maxima and rounded levels, Eigenlast::miss derives a load from
// clock and CPU time, and Plausibel passes a finished value or supplies the reason shown in its
// place. Kennzahlen and Eigenlast carry state between calls, so their tests depend on call order;
// the Plausibel rules are checked one value at a time.
TEST(Plausibel, RuleTable) {
  using F = Plausibel::Befund (*)(double);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Bounds are pinned from both sides: a delay of 1000 passes and 1000.01 does not, and a level
  // may overshoot to 1.0001 but not to 1.0002.
  struct Row {
    const char* name;
    F f;
    double v;
    const char* grund;  // nullptr: in order
  };
  const Row rows[] = {
      {"verspaetung", Plausibel::verspaetung, nan, "kein Wert"},
      {"verspaetung", Plausibel::verspaetung, inf, "kein Wert"},
      {"verspaetung", Plausibel::verspaetung, -0.1, "unter null"},
      {"verspaetung", Plausibel::verspaetung, 0, nullptr},
      {"verspaetung", Plausibel::verspaetung, 1000, nullptr},
      {"verspaetung", Plausibel::verspaetung, 1000.01, "länger als eine Sekunde"},
      {"verspaetung", Plausibel::verspaetung, 1500, "länger als eine Sekunde"},
      {"verspaetung", Plausibel::verspaetung, 4'294'000, "länger als eine Sekunde"},
      {"verspaetung", Plausibel::verspaetung, 4'294'967, "Zähler übergelaufen"},
      {"pegel", Plausibel::pegel, -0.001, "außerhalb 0 bis 1"},
      {"pegel", Plausibel::pegel, 0, nullptr},
      {"pegel", Plausibel::pegel, 1.0001, nullptr},
      {"pegel", Plausibel::pegel, 1.0002, "außerhalb 0 bis 1"},
      {"pegel", Plausibel::pegel, nan, "kein Wert"},
      {"lastProzent", Plausibel::lastProzent, -1, "unter null"},
      {"lastProzent", Plausibel::lastProzent, 100.5, nullptr},
      {"lastProzent", Plausibel::lastProzent, 123.4, "über 100 % eines Kerns"},
      {"lastProzent", Plausibel::lastProzent, -inf, "kein Wert"},
      {"stimmung", Plausibel::stimmung, 299.9, "kein A4-Bereich"},
      {"stimmung", Plausibel::stimmung, 300, nullptr},
      {"stimmung", Plausibel::stimmung, 600, nullptr},
      {"stimmung", Plausibel::stimmung, 600.1, "kein A4-Bereich"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.name << "(" << r.v << ")");
    const Plausibel::Befund b = r.f(r.v);
    if (r.grund == nullptr) {
      EXPECT_TRUE(b.inOrdnung());
    } else {
      // Has to be fatal, because the next line dereferences the optional.
      ASSERT_TRUE(b.unmoeglich.has_value());
      EXPECT_EQ(*b.unmoeglich, r.grund);
    }
  }
}

TEST(Plausibel, DisplayShowsTheReasonInsteadOfTheValue) {
  const auto normal = [] { return std::string("123 %"); };
  EXPECT_EQ(Plausibel::anzeige(Plausibel::lastProzent(123.4), normal), "unplausibel (über 100 % eines Kerns)");
  EXPECT_EQ(Plausibel::anzeige(Plausibel::lastProzent(50), normal), "123 %");
}

// 285 permille are 28.5 hundredths and must give 0.29; by way of 0.285 × 100 = 28.499999999999996
// the result would be 0.28.
TEST(Kennzahlen, LevelRoundingTable) {
  // Halves away from zero, also where ÷1000×100 would land just below the half.
  const std::pair<double, double> rows[] = {{0, 0},       {4, 0},       {5, 0.01},    {145, 0.15},
                                            {285, 0.29},  {555, 0.56},  {565, 0.57},  {575, 0.58},
                                            {994, 0.99},  {995, 1.0},   {1000, 1.0}};
  for (const auto& [permille, expected] : rows) {
    SCOPED_TRACE(permille);
    EXPECT_DOUBLE_EQ(Kennzahlen::pegel(permille), expected);
  }
}

// A counter adds its rise since the previous reading, or the whole raw count if that fell: late
// blocks go 10, 15, then 15 + 3 = 18, then 18 + (5 − 3) = 20. Load and gap keep their highest
// reading, with 1234 becoming 123.4 and 9000 becoming 9.0.
TEST(Kennzahlen, TotalsSurviveRebuildsAndMaximaRun) {
  Kennzahlen k;
  struct Row {
    Rohwerte roh;
    bool neueKetteDanach;
    std::uint64_t lateBlocks, sourceGaps, lateWakeups;
    double peak, gap;
  };
  const Row rows[] = {
      {{10, 1, 2, 500, 3000, 0, 0}, false, 10, 1, 2, 50.0, 3.0},
      {{15, 1, 4, 400, 1000, 0, 0}, false, 15, 1, 4, 50.0, 3.0},
      // The chain was rebuilt without a last collection: the raw count fell.
      {{3, 0, 1, 1234, 9000, 0, 0}, false, 18, 1, 5, 123.4, 9.0},
      {{5, 2, 1, 0, 0, 0, 0}, true, 20, 3, 5, 123.4, 9.0},
      // After neueKette the new chain's counts are added from zero.
      {{7, 1, 1, 0, 0, 0, 0}, false, 27, 4, 6, 123.4, 9.0},
  };
  for (const Row& r : rows) {
    k.sammle(r.roh);
    // Without this call the last row's raw 7 would count as a rise of 2 over the 5 before it and
    // give 22 instead of 27. Raw values alone cannot reveal a rebuild once the new count has
    // passed the old one.
    if (r.neueKetteDanach) k.neueKette();
    EXPECT_EQ(k.lateBlocks, r.lateBlocks);
    EXPECT_EQ(k.sourceGaps, r.sourceGaps);
    EXPECT_EQ(k.lateWakeups, r.lateWakeups);
    EXPECT_DOUBLE_EQ(k.peakLoadPercent, r.peak);
    EXPECT_DOUBLE_EQ(k.worstGapMillis, r.gap);
  }
  k.zuruecksetzen();
  EXPECT_EQ(k.lateBlocks, 0u);
  EXPECT_EQ(k.letzteRohFrist, 0u);
}

TEST(Kennzahlen, LevelsArePublishedOnlyOnARealChange) {
  Kennzahlen k;
  Rohwerte roh;
  roh.inLevelPermille = 555;
  // The output level starts at 0, so a first reading of 0 is no change and is not announced.
  roh.outLevelPermille = 0;
  auto g = k.sammle(roh);
  EXPECT_TRUE(g.inputLevel);
  EXPECT_FALSE(g.outputLevel);
  EXPECT_DOUBLE_EQ(k.inputLevel, 0.56);
  roh.inLevelPermille = 557;  // still 0.56
  g = k.sammle(roh);
  EXPECT_FALSE(g.inputLevel);
  roh.inLevelPermille = 565;
  EXPECT_TRUE(k.sammle(roh).inputLevel);
  EXPECT_DOUBLE_EQ(k.inputLevel, 0.57);
}

// The note comes with the fifteenth overloaded second in a row. The dip at 21 starts the count
// again, so the second spell begins at 22 and is noted at 36; the rest of each spell stays silent.
TEST(Eigenlast, SustainedOverloadIsNotedOncePerSpell) {
  Eigenlast e;
  double cpu = 0;
  int notes = 0;
  std::vector<int> noteAt;
  // Seconds 1–20 at 60 %, 21 at 40 %, 22–40 at 60 %.
  EXPECT_FALSE(e.miss(0, cpu).last.has_value());  // the first call only stores
  for (int t = 1; t <= 40; ++t) {
    // miss receives accumulated CPU seconds, not a load; the load is their rise divided by the
    // elapsed time.
    cpu += t == 21 ? 0.4 : 0.6;
    const auto m = e.miss(t, cpu);
    ASSERT_TRUE(m.last.has_value());
    if (m.anhaltend) {
      ++notes;
      noteAt.push_back(t);
      EXPECT_EQ(Eigenlast::eintrag(*m.last), "Eigenlast 60 % seit 15 s");
      EXPECT_EQ(Eigenlast::logZeile(*m.last), "KORVANI Dedid: Eigenlast 60 % — anhaltend.");
    }
  }
  EXPECT_EQ(notes, 2);
  EXPECT_EQ(noteAt, (std::vector<int>{15, 36}));
}

TEST(Eigenlast, CloseMeasurementsAreSkippedButMoveTheMark) {
  Eigenlast e;
  e.miss(10.0, 1.0);
  const auto m = e.miss(10.4, 1.3);  // 0.4 s apart: no value
  EXPECT_FALSE(m.last.has_value());
  ASSERT_TRUE(e.letzteEigenlast.has_value());
  EXPECT_DOUBLE_EQ(e.letzteEigenlast->first, 10.4);
  // Measured from the skipped call: (1.55 − 1.3) / (11.4 − 10.4) = 0.25. From the first mark it
  // would be 0.55 / 1.4, about 0.39.
  const auto n = e.miss(11.4, 1.55);
  ASSERT_TRUE(n.last.has_value());
  EXPECT_NEAR(*n.last, 0.25, 1e-12);
}
