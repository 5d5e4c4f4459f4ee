// Numeric helpers shared by the controller and the user interface: the
// standard A4, the free-A4 range, factor and cents conversions, and the cents
// display format. Pure functions, thread-safe, not real-time safe (formatCents
// allocates).
#pragma once

#include <string>

namespace korvani::TuningMath {

inline constexpr double standardA4 = 440.0;  // Hz, concert pitch: factor 1

struct A4Range {
  double lower;  // Hz, inclusive
  double upper;  // Hz, inclusive
  [[nodiscard]] constexpr bool contains(double a4Hz) const noexcept {
    return a4Hz >= lower && a4Hz <= upper;
  }
};
inline constexpr A4Range freeA4Range{400.0, 470.0};

// The retune factor for a free A4: the A4 clamped to freeA4Range, divided by
// 440. A NaN A4 counts as the standard A4 (factor 1), so no NaN factor can
// reach the engines.
[[nodiscard]] double factorForA4(double a4Hz) noexcept;

// 1200·log2(factor) for a positive finite factor, else 0.
[[nodiscard]] double centsForFactor(double factor) noexcept;

// One decimal, halves away from zero, with "+", "−" (U+2212) or "±" (U+00B1)
// for a positive, negative or zero rounded value: "−31.8 ct", "±0.0 ct".
[[nodiscard]] std::string formatCents(double cents);

}  // namespace korvani::TuningMath
