// The correction regulator: lock-on and release thresholds, the rate limit,
// seeding and the derived factor and A4.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RTErkenner/RTErkenner.h"

namespace {

// Starts from values unlike the initial state, so a field that rt_regler_init failed to set would
// show up in the tests that use this.
RTRegler fresh() {
  RTRegler r{9.0, 9.0, 0};
  rt_regler_init(&r);
  return r;
}

}  // namespace

TEST(RTRegler, InitIsFallbackAtZero) {
  RTRegler r{5.0, 7.0, 0};
  EXPECT_EQ(rt_regler_init(&r), &r);
  EXPECT_EQ(r.angewandteCents, 0.0);
  EXPECT_EQ(r.zielCents, 0.0);
  EXPECT_EQ(r.aufRueckfall, 1);
  EXPECT_EQ(rt_regler_a4(&r), 440.0);
}

// Each row runs one update from a given state with measured offset m, confidence q and elapsed
// seconds t. Lock-on needs q of at least 0.35 and holds down to 0.2 inclusive. The target is m
// while locked and 0 in fallback, and the applied value moves towards it by at most 2 cents per
// second. For example, {10, 10, 0} with m = 4, q = 0.25, t = 1 stays locked, takes target 4 and
// moves from 10 to 8.
TEST(RTRegler, UpdateTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* what;
    RTRegler before;
    double m, q, t;
    RTRegler after;  // the returned value is after.angewandteCents
  };
  const Row rows[] = {
      {"below lock-on stays in fallback", {0, 0, 1}, 10, 0.3, 1, {0, 0, 1}},
      {"lock-on at 0.4, slide 2 c/s", {0, 0, 1}, 10, 0.4, 1, {2, 10, 0}},
      {"lock-on exactly at 0.35", {0, 0, 1}, 10, 0.35, 1, {2, 10, 0}},
      {"locked, close enough to snap", {9, 10, 0}, 10, 0.4, 1, {10, 10, 0}},
      {"locked holds at 0.25, target follows", {10, 10, 0}, 4, 0.25, 1, {8, 4, 0}},
      {"locked holds exactly at 0.2", {10, 10, 0}, 12, 0.2, 0.5, {11, 12, 0}},
      {"release below 0.2, slide back", {10, 10, 0}, 12, 0.19, 1, {8, 0, 1}},
      {"fallback between thresholds keeps fallback", {3, 0, 1}, -20, 0.3, 1, {1, 0, 1}},
      {"t = 0 updates flag and target only", {0, 0, 1}, 10, 0.9, 0, {0, 10, 0}},
      {"negative t likewise", {5, 5, 0}, -7, 0.1, -1, {5, 0, 1}},
      {"t = 0.1 moves at most 0.2", {0, 0, 1}, -30, 0.5, 0.1, {-0.2, -30, 0}},
      {"NaN elapsed never jumps", {0, 0, 1}, 30, 0.9, nan, {0, 30, 0}},
      {"NaN confidence counts as none", {10, 10, 0}, 10, nan, 1, {8, 0, 1}},
      {"NaN offset counts as no evidence", {10, 10, 0}, nan, 0.9, 1, {8, 0, 1}},
      {"unclamped measured value", {0, 0, 1}, 70, 0.9, 100, {70, 70, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RTRegler r = row.before;
    const double applied = rt_regler_update(&r, row.m, row.q, row.t);
    // The applied value comes from stepping arithmetic and gets a tolerance; target and flag are
    // compared exactly.
    EXPECT_NEAR(applied, row.after.angewandteCents, 1e-12);
    EXPECT_NEAR(r.angewandteCents, row.after.angewandteCents, 1e-12);
    EXPECT_EQ(r.zielCents, row.after.zielCents);
    EXPECT_EQ(r.aufRueckfall, row.after.aufRueckfall);
  }
}

TEST(RTRegler, LockHoldAndFallbackOverTime) {
  RTRegler r = fresh();
  std::vector<double> applied;
  for (int i = 0; i < 6; ++i) applied.push_back(rt_regler_update(&r, 10, 0.4, 1));
  EXPECT_EQ(applied, (std::vector<double>{2, 4, 6, 8, 10, 10}));
  // Confidence sags but stays above the release threshold: still locked.
  EXPECT_EQ(rt_regler_update(&r, 10, 0.25, 1), 10);
  EXPECT_EQ(r.aufRueckfall, 0);
  // Below 0.2: fallback, sliding back to 0 at 2 cents per second.
  EXPECT_EQ(rt_regler_update(&r, 10, 0.19, 1), 8);
  // 2.5 s allow 5 cents, so 8 becomes 3; the next call could move 5 again but stops at the target
  // 0 instead of reaching -2.
  EXPECT_EQ(rt_regler_update(&r, 10, 0.3, 2.5), 3);  // 0.3 no longer suffices to lock on
  EXPECT_EQ(rt_regler_update(&r, 10, 0.3, 2.5), 0);
  EXPECT_EQ(r.aufRueckfall, 1);
}

TEST(RTRegler, SeedClampsAndKeepsTheState) {
  struct Row {
    double seed, expected;
  };
  // Finite seeds are limited to -50 to 50, while NaN and both infinities give 0 rather than the
  // nearest limit.
  const Row rows[] = {{80, 50}, {-80, -50}, {12.5, 12.5}, {std::numeric_limits<double>::quiet_NaN(), 0},
                      {std::numeric_limits<double>::infinity(), 0}, {-std::numeric_limits<double>::infinity(), 0}};
  for (const Row& row : rows) {
    RTRegler r = fresh();
    // Init leaves the flag at 1, so it is cleared here to show that seeding doesn't set it again.
    r.aufRueckfall = 0;
    rt_regler_seed(&r, row.seed);
    EXPECT_EQ(r.angewandteCents, row.expected) << row.seed;
    EXPECT_EQ(r.zielCents, row.expected) << row.seed;
    EXPECT_EQ(r.aufRueckfall, 0);
  }
  // A seeded regulator in fallback slides back unless estimates confirm it.
  RTRegler r = fresh();
  rt_regler_seed(&r, 10);
  EXPECT_EQ(rt_regler_update(&r, 10, 0.3, 1), 8);
}

TEST(RTRegler, FactorAndA4FollowTheAppliedCorrection) {
  RTRegler r = fresh();
  // With a correction of 0 the base factor must come back bit for bit, hence the exact comparison.
  EXPECT_EQ(rt_regler_faktor(&r, 432.0 / 440.0), 432.0 / 440.0);
  rt_regler_seed(&r, 50);
  // A correction of +50 cents lowers the factor: 2^(-50/1200) = 0.971532, while A4 rises to 440 *
  // 2^(50/1200) = 452.893.
  EXPECT_NEAR(rt_regler_faktor(&r, 1.0), 0.971532, 1e-6);
  EXPECT_NEAR(rt_regler_a4(&r), 452.893, 1e-3);
  rt_regler_seed(&r, 10);
  // Music measured at +10 cents (442.55 Hz) lands on 432 Hz.
  EXPECT_NEAR(rt_regler_faktor(&r, 432.0 / 440.0), 0.97616, 1e-5);
  // The correction cancels in the product, leaving 440 * 432/440 = 432 whatever the offset.
  EXPECT_NEAR(rt_regler_a4(&r) * rt_regler_faktor(&r, 432.0 / 440.0), 432.0, 1e-9);
}

TEST(RTRegler, NullIsIgnored) {
  // A null regulator acts like one with no correction: 0 cents, the base factor unchanged and A4
  // at 440.
  EXPECT_EQ(rt_regler_init(nullptr), nullptr);
  rt_regler_seed(nullptr, 3);
  EXPECT_EQ(rt_regler_update(nullptr, 10, 1, 1), 0.0);
  EXPECT_EQ(rt_regler_faktor(nullptr, 0.75), 0.75);
  EXPECT_EQ(rt_regler_a4(nullptr), 440.0);
}
