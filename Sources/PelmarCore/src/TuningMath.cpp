#include "PelmarCore/TuningMath.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace korvani::TuningMath {

double factorForA4(double a4Hz) noexcept {
  if (std::isnan(a4Hz)) return 1.0;
  return std::clamp(a4Hz, freeA4Range.lower, freeA4Range.upper) / standardA4;
}

double centsForFactor(double factor) noexcept {
  if (!(factor > 0.0) || !std::isfinite(factor)) return 0.0;
  return 1200.0 * std::log2(factor);
}

std::string formatCents(double cents) {
  // Round the tenths as a whole number: std::round goes half away from zero,
  // where "%.1f" would round the binary value (0.25 → 0.2) or to even.
  const double gerundet = std::round(cents * 10.0) / 10.0;
  const char* vorzeichen = gerundet > 0.0 ? "+" : gerundet < 0.0 ? "\u2212" : "\u00B1";
  char puffer[64];
  std::snprintf(puffer, sizeof puffer, "%s%.1f ct", vorzeichen, std::fabs(gerundet));
  return puffer;
}

}  // namespace korvani::TuningMath
