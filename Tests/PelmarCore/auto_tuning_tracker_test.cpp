// AutoTuningTracker over the regulator: its views, a lock-on and fallback run
// as a table over time, seeding, and the factor the controller applies.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "PelmarCore/AutoTuningTracker.h"

using korvani::AutoTuningTracker;
using Estimate = korvani::TuningAnalyzer::Estimate;

TEST(AutoTuningTracker, FreshTrackerAssumesConcertPitch) {
  const AutoTuningTracker t;
  EXPECT_EQ(t.appliedCents(), 0.0);
  EXPECT_EQ(t.targetCents(), 0.0);
  EXPECT_TRUE(t.usingFallback());
  EXPECT_EQ(t.appliedA4(), 440.0);
  EXPECT_EQ(t.factor(432.0 / 440.0), 432.0 / 440.0);
  EXPECT_EQ(AutoTuningTracker::maxCentsPerSecond, 2.0);
}

TEST(AutoTuningTracker, RunOfEstimates) {
  // Each row is one delivery, applied to the same tracker in order.
  struct Row {
    double cents, confidence, elapsed;
    double applied, target;
    bool fallback;
  };
  const Row rows[] = {
      {10, 0.3, 1, 0, 0, true},     // not enough to lock on
      {10, 0.4, 1, 2, 10, false},   // locked, sliding at 2 c/s
      {10, 0.4, 1, 4, 10, false},
      {10, 0.4, 1, 6, 10, false},
      {10, 0.4, 1, 8, 10, false},
      {10, 0.4, 1, 10, 10, false},
      {10, 0.4, 1, 10, 10, false},  // stays
      {12, 0.25, 0.1, 10.2, 12, false},  // held by hysteresis; 0.1 s moves 0.2 cents
      {12, 0.9, 0, 10.2, 12, false},     // no time passed: no movement
      {12, 0.19, 1, 8.2, 0, true},       // released: back towards 0
      {12, 0.34, 4, 0.2, 0, true},
      {12, 0.34, 1, 0, 0, true},
  };
  AutoTuningTracker t;
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(i++);
    // a4Hz is deliberately inconsistent: the tracker must use the cents.
    const double applied = t.update(Estimate{300.0, row.cents, row.confidence}, row.elapsed);
    EXPECT_NEAR(applied, row.applied, 1e-9);
    EXPECT_NEAR(t.appliedCents(), row.applied, 1e-9);
    EXPECT_EQ(t.targetCents(), row.target);
    EXPECT_EQ(t.usingFallback(), row.fallback);
  }
}

TEST(AutoTuningTracker, SeedResetAndFactor) {
  AutoTuningTracker t;
  t.seed(80);
  EXPECT_EQ(t.appliedCents(), 50.0);
  EXPECT_TRUE(t.usingFallback());
  EXPECT_NEAR(t.factor(1.0), 0.971532, 1e-6);
  EXPECT_NEAR(t.appliedA4(), 452.893, 1e-3);
  t.seed(-80);
  EXPECT_EQ(t.appliedCents(), -50.0);
  t.seed(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(t.appliedCents(), 0.0);
  EXPECT_EQ(t.targetCents(), 0.0);

  t.seed(10);
  EXPECT_NEAR(t.factor(432.0 / 440.0), 0.97616, 1e-5);
  EXPECT_NEAR(t.appliedA4() * t.factor(432.0 / 440.0), 432.0, 1e-9);  // 442.55 Hz -> 432 Hz

  (void)t.update(Estimate{442.55, 10, 0.9}, 1);
  ASSERT_FALSE(t.usingFallback());
  t.reset();
  EXPECT_EQ(t.appliedCents(), 0.0);
  EXPECT_EQ(t.targetCents(), 0.0);
  EXPECT_TRUE(t.usingFallback());
}
