// The whole-file answer from a run of estimates: a fade or a silent tail does
// not undo the confident part, offsets average as angles on the 100-cent
// circle, and a file without a confident stretch has no answer.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "PelmarCore/Dateischaetzung.h"

namespace korvani {
namespace {

using E = TuningAnalyzer::Estimate;

E e(double cents, double confidence) { return E{440.0 * std::pow(2.0, cents / 1200.0), cents, confidence}; }

TEST(DateischaetzungTest, EachRuleOverTheShapesOfARecording) {
  struct Fall {
    const char* name;
    std::vector<E> verlauf;
    Dateiregel regel;
    std::optional<double> cents;  // nothing: no answer
    double toleranz = 1e-9;
  };
  const std::vector<Fall> faelle = {
      {"silence", {e(0, 0), e(0, 0), e(0, 0)}, Dateiregel::gewichtetesMittel, std::nullopt},
      {"noise touching the threshold once", {e(12, 0.2), e(-30, 0.4), e(5, 0.1)}, Dateiregel::gewichtetesMittel, std::nullopt},
      {"noise, most confident second", {e(12, 0.2), e(-30, 0.4), e(5, 0.1)}, Dateiregel::sichersteStelle, std::nullopt},
      {"empty", {}, Dateiregel::gewichtetesMittel, std::nullopt},
      {"fade-out: the end is unsure", {e(-20, 0.9), e(-20, 0.95), e(-21, 0.3), e(-25, 0.05)}, Dateiregel::gewichtetesMittel, -20.0, 0.01},
      {"fade-out at the end, old rule", {e(-20, 0.9), e(-20, 0.95), e(-21, 0.3)}, Dateiregel::amEnde, std::nullopt},
      {"steady to the end, old rule", {e(-20, 0.9), e(-19, 0.95)}, Dateiregel::amEnde, -19.0},
      {"most confident second", {e(-20, 0.9), e(-18, 0.95), e(-10, 0.5)}, Dateiregel::sichersteStelle, -18.0},
      // Weighted by confidence squared: 0.9² against 0.45².
      {"weights", {e(10, 0.9), e(0, 0.45)}, Dateiregel::gewichtetesMittel, 8.0, 0.1},
      // Across the ±50 seam the mean is ±50, not 0.
      {"seam", {e(49, 0.8), e(-49, 0.8)}, Dateiregel::gewichtetesMittel, -50.0, 1e-6},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    const auto a = dateiSchaetzung(f.verlauf, f.regel);
    ASSERT_EQ(a.has_value(), f.cents.has_value());
    if (!a) continue;
    EXPECT_NEAR(a->centsOffset, *f.cents, f.toleranz);
    EXPECT_NEAR(a->a4Hz, 440.0 * std::pow(2.0, a->centsOffset / 1200.0), 1e-9);
    EXPECT_TRUE(a->isConfident());
    EXPECT_GE(a->centsOffset, -50.0);
    EXPECT_LT(a->centsOffset, 50.0);
  }
}

}  // namespace
}  // namespace korvani
