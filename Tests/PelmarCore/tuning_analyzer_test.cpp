// TuningAnalyzer: frame-size choice, construction checks, the estimate record
// and its hysteresis, and the pass-through to the detector.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "PelmarCore/TuningAnalyzer.h"

using korvani::TuningAnalyzer;

// The expected size is the smallest power of two lasting at least 0.34 s, capped at 65536. At
// 12000 Hz, 4096 samples last 0.341 s and suffice; at 12048 Hz they last 0.33997 s, so the size
// doubles. At 768000 Hz the cap leaves 0.085 s. Rates that are not finite and positive get 16384.
TEST(TuningAnalyzer, StandardFrameSizeTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double rate;
    std::int64_t size;
  };
  const Row rows[] = {
      {0.0, 16384},      {-48000.0, 16384}, {inf, 16384},        {std::nan(""), 16384},
      {4096.0 / 0.34, 4096}, {12000.0, 4096},  {12048.0, 8192},    {22050.0, 8192},
      {8192.0 / 0.34 + 1.0, 16384},              {44100.0, 16384},   {48000.0, 16384},
      {88200.0, 32768},  {96000.0, 32768},  {176400.0, 65536},   {192000.0, 65536}, {768000.0, 65536},
  };
  for (const Row& row : rows) EXPECT_EQ(TuningAnalyzer::standardFFTGroesse(row.rate), row.size) << row.rate;
}

// A zero rate fails even when no size is given, although standardFFTGroesse(0) returns 16384, so
// construction has to check the rate itself. 512 is refused despite being a power of two, 3072
// because it is not one.
TEST(TuningAnalyzer, ConstructionTable) {
  struct Row {
    double rate;
    std::optional<std::int64_t> size;
    std::int64_t expected;  // 0: fails
  };
  const Row rows[] = {
      {48000.0, 1000, 0},  {48000.0, 512, 0},         {48000.0, 3072, 0}, {48000.0, -2048, 0},
      {0.0, std::nullopt, 0}, {-1.0, 2048, 0},        {std::nan(""), 2048, 0},
      {48000.0, 2048, 2048}, {48000.0, std::nullopt, 16384}, {96000.0, std::nullopt, 32768},
  };
  for (const Row& row : rows) {
    auto a = TuningAnalyzer::make(row.rate, row.size);
    EXPECT_EQ(a ? a->fftSize() : 0, row.expected) << row.rate << " / " << row.size.value_or(-1);
    if (a) {
      EXPECT_EQ(a->estimate(), TuningAnalyzer::Estimate::assumedStandard);
    }
  }
}

TEST(TuningAnalyzerDeathTest, SizeBeyond32BitsStopsTheProcess) {
  // 2^33 is a power of two, so that check alone would let it through, yet its low 32 bits are all
  // zero. The shift starts from an int64_t because a 32-bit int cannot be shifted by 33.
  EXPECT_DEATH((void)TuningAnalyzer::make(48000.0, std::int64_t{1} << 33), "32 bits");
}

TEST(TuningAnalyzer, EstimateHysteresis) {
  struct Row {
    double confidence;
    bool confident, afterConfident, afterUnsure;
  };
  // Becoming confident takes 0.35, staying confident only 0.2: a value of 0.25 holds after a
  // confident estimate but not after an unsure one. Without an argument, isConfident answers as it
  // does after an unsure one.
  const Row rows[] = {
      {0.0, false, false, false},  {0.19, false, false, false}, {0.2, false, true, false},
      {0.25, false, true, false},  {0.3499, false, true, false}, {0.35, true, true, true},
      {1.0, true, true, true},
  };
  for (const Row& row : rows) {
    const TuningAnalyzer::Estimate e{440.0, 0.0, row.confidence};
    EXPECT_EQ(e.isConfident(), row.confident) << row.confidence;
    EXPECT_EQ(e.isConfident(true), row.afterConfident) << row.confidence;
    EXPECT_EQ(e.isConfident(false), row.afterUnsure) << row.confidence;
  }
  const TuningAnalyzer::Estimate a{432.0, -31.77, 0.5};
  EXPECT_EQ(a, (TuningAnalyzer::Estimate{432.0, -31.77, 0.5}));
  EXPECT_NE(a, (TuningAnalyzer::Estimate{432.0, -31.77, 0.5000001}));
  EXPECT_NE(a, (TuningAnalyzer::Estimate{432.0000001, -31.77, 0.5}));
  EXPECT_EQ(TuningAnalyzer::Estimate::assumedStandard, (TuningAnalyzer::Estimate{440.0, 0.0, 0.0}));
}

TEST(TuningAnalyzer, FeedsTheDetectorAndResets) {
  auto analyzer = TuningAnalyzer::make(48000.0);
  ASSERT_TRUE(analyzer);
  std::vector<float> tone(16384 * 4);
  for (size_t t = 0; t < tone.size(); ++t)
    tone[t] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 432.0 * static_cast<double>(t) / 48000.0));

  analyzer->append(std::span<const float>{});
  analyzer->append(tone.data(), 0);
  analyzer->append(tone.data(), -5);
  analyzer->append(nullptr, 100);
  EXPECT_EQ(analyzer->estimate(), TuningAnalyzer::Estimate::assumedStandard);

  // 20000 is not a multiple of the 16384-sample frame, so samples left over from the first call
  // must carry into the second. With frames 8192 apart, 65536 samples give 1 + 49152 / 8192 = 7
  // frames.
  analyzer->append(std::span<const float>(tone).first(20000));
  analyzer->append(tone.data() + 20000, static_cast<std::int64_t>(tone.size()) - 20000);
  const auto e = analyzer->estimate();
  EXPECT_NEAR(e.centsOffset, -31.77, 0.15);
  EXPECT_NEAR(e.a4Hz, 432.0, 0.05);
  EXPECT_GT(e.confidence, 0.35);  // 7 frames

  analyzer->reset();
  EXPECT_EQ(analyzer->estimate(), TuningAnalyzer::Estimate::assumedStandard);
}
