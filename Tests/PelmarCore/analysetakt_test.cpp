// The pacing decision of the analysis worker, as one table.
#include <gtest/gtest.h>

#include "PelmarCore/Analysetakt.h"

namespace takt = korvani::Analysetakt;

TEST(Analysetakt, DecisionTable) {
  struct Row {
    bool ruht, rahmenVoran, geaendert;
    int ticks;
    takt::Schritt expected;
  };
  const Row rows[] = {
      // Resting wins over everything.
      {true, true, true, 9, {false, 0.5}},
      {true, false, false, 0, {false, 0.5}},
      {true, true, false, 5, {false, 0.5}},
      // No new frames: slow, silent.
      {false, false, true, 9, {false, 0.5}},
      {false, false, false, 0, {false, 0.5}},
      // New frames: fast; deliver on change or after five quiet ticks.
      {false, true, true, 0, {true, 0.1}},
      {false, true, true, 1, {true, 0.1}},
      {false, true, false, 1, {false, 0.1}},
      {false, true, false, 4, {false, 0.1}},
      {false, true, false, 5, {true, 0.1}},
      {false, true, false, 6, {true, 0.1}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(takt::entscheide(row.ruht, row.rahmenVoran, row.geaendert, row.ticks), row.expected)
        << row.ruht << row.rahmenVoran << row.geaendert << " ticks " << row.ticks;
  }
  static_assert(takt::entscheide(false, true, false, 5) == takt::Schritt{true, takt::schnell});
  EXPECT_EQ(takt::schnell, 0.1);
  EXPECT_EQ(takt::langsam, 0.5);
  EXPECT_EQ(takt::hoechstensTicksOhneMeldung, 5);
}
