/*
 * Tables check when an engine may be reset before a switch and how engine kinds map to plain
 * integers. The reset rule works on those same integers, so the second test fixes the numbering
 * the first relies on, with 2 for balanced.
 */
#include <gtest/gtest.h>

#include <limits>

#include "PelmarCore/EngineKind.h"
#include "PelmarCore/Enginewechsel.h"

namespace {

using pelmar::EngineKind;
using pelmar::Enginewechsel;

TEST(Enginewechsel, ResetsOnlyAnEngineThatIsNeitherAudibleNorRecent) {
  // Infinity stands for an engine that has not been heard yet, which is longer ago than the
  // lock-out.
  const double never = std::numeric_limits<double>::infinity();
  struct Row { int neu, gewaehlt, aktiv; double seit; bool reset; };
  const Row rows[] = {
      {2, 0, 0, never, true},   // first selection of the balanced engine
      {2, 0, 0, 5.0, true},
      {2, 0, 0, 0.21, true},
      {2, 0, 0, 0.2, false},    // exactly the lock-out: not yet
      {2, 0, 0, 0.05, false},
      {2, 2, 0, never, false},  // already selected
      {2, 0, 2, never, false},  // still active (fading out towards 0)
      {0, 1, 2, 1.0, true},
      {1, 1, 1, 1.0, false},
      {0, 0, 0, never, false},
      {1, 0, 2, std::numeric_limits<double>::quiet_NaN(), false},
  };
  for (const auto& r : rows) {
    // In the last row only the NaN time forbids the reset, as engine 1 is neither selected nor
    // active. An unknown time must count as too recent.
    EXPECT_EQ(Enginewechsel::darfZuruecksetzen(r.neu, r.gewaehlt, r.aktiv, r.seit), r.reset)
        << r.neu << " " << r.gewaehlt << " " << r.aktiv << " " << r.seit;
  }
  EXPECT_EQ(Enginewechsel::sperrfrist, 0.2);
}

TEST(EngineKind, RawValuesAreTheSwitcherIndices) {
  EXPECT_EQ(pelmar::rawValue(EngineKind::lowLatency), 0);
  EXPECT_EQ(pelmar::rawValue(EngineKind::highQuality), 1);
  EXPECT_EQ(pelmar::rawValue(EngineKind::balanced), 2);
  EXPECT_EQ(pelmar::engineKindFromRaw(2), EngineKind::balanced);
  EXPECT_EQ(pelmar::engineKindFromRaw(1), EngineKind::highQuality);
  // Numbers outside 0 to 2 give no kind instead of a default.
  EXPECT_EQ(pelmar::engineKindFromRaw(3), std::nullopt);
  EXPECT_EQ(pelmar::engineKindFromRaw(-1), std::nullopt);
}

}  // namespace
