// Platform-free wrapper around the A4 detector, with the estimate record and
// the two confidence thresholds shared by the controller and the regulator.
//
// Thread safety: append() from one thread at a time (the analysis worker's
// queue); estimate() and reset() from any thread (the detector locks).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "RTErkenner/RTErkenner.h"

struct rt_erkenner;

namespace korvani {

class TuningAnalyzer {
 public:
  struct Estimate {
    double a4Hz = 440.0;        // Hz
    double centsOffset = 0.0;   // cents from 440 Hz, in [-50, 50)
    double confidence = 0.0;    // 0 to 1

    // Music assumed at concert pitch: 440 Hz, 0 cents, confidence 0.
    static const Estimate assumedStandard;

    [[nodiscard]] bool isConfident() const noexcept;
    // Hysteresis: a confident state holds down to releaseThreshold.
    [[nodiscard]] bool isConfident(bool war) const noexcept;
    friend bool operator==(const Estimate&, const Estimate&) = default;
  };

  // The regulator's own thresholds, so that "confident" means one thing.
  static constexpr double confidenceThreshold = RT_REGLER_LOCK_ON;
  static constexpr double releaseThreshold = RT_REGLER_RELEASE;

  // Null when sampleRate is not > 0, fftSize is below 1024 or not a power of
  // two, or the detector cannot be created. No fftSize: standardFFTGroesse.
  // A size above the 32-bit range is a programming error and stops the process.
  [[nodiscard]] static std::unique_ptr<TuningAnalyzer> make(double sampleRate,
                                                            std::optional<std::int64_t> fftSize = std::nullopt);

  // The smallest power of two from 4096 to 65536 that covers 0.34 s at the
  // rate; 16384 for a rate that is not > 0 or not finite.
  [[nodiscard]] static std::int64_t standardFFTGroesse(double sampleRate) noexcept;

  ~TuningAnalyzer();
  TuningAnalyzer(const TuningAnalyzer&) = delete;
  TuningAnalyzer& operator=(const TuningAnalyzer&) = delete;

  // Allocate nothing. Empty input or count <= 0 does nothing.
  void append(std::span<const float> samples) noexcept;
  void append(const float* samples, std::int64_t count) noexcept;

  [[nodiscard]] Estimate estimate() const noexcept;
  void reset() noexcept;
  [[nodiscard]] std::int64_t fftSize() const noexcept { return fftSize_; }

 private:
  TuningAnalyzer(rt_erkenner* kern, std::int64_t fftSize) noexcept : kern_(kern), fftSize_(fftSize) {}

  rt_erkenner* kern_;
  std::int64_t fftSize_;
};

inline constexpr TuningAnalyzer::Estimate TuningAnalyzer::Estimate::assumedStandard{440.0, 0.0, 0.0};

}  // namespace korvani
