// The automatic correction: a value wrapper around the real-time regulator.
// Locks on at confidence 0.35, lets go below 0.2, slides at 2 cents per second.
// A plain value; the controller uses it on the main thread only.
#pragma once
#include "PelmarCore/TuningAnalyzer.h"
#include "RTErkenner/RTErkenner.h"

namespace korvani {

class AutoTuningTracker {
 public:
  static constexpr double maxCentsPerSecond = 2.0;

  AutoTuningTracker() noexcept { rt_regler_init(&kern); }

  // Applied and target set to cents clamped to [-50, 50] (not finite: 0).
  void seed(double cents) noexcept { rt_regler_seed(&kern, cents); }
  void reset() noexcept { rt_regler_init(&kern); }
  // Returns the applied correction in cents; the estimate's a4Hz is not used.
  double update(const TuningAnalyzer::Estimate& estimate, double elapsedSeconds) noexcept {
    return rt_regler_update(&kern, estimate.centsOffset, estimate.confidence, elapsedSeconds);
  }
  // staticFactor / 2^(applied/1200).
  [[nodiscard]] double factor(double fromStatic) const noexcept { return rt_regler_faktor(&kern, fromStatic); }

  [[nodiscard]] double appliedCents() const noexcept { return kern.angewandteCents; }
  [[nodiscard]] double targetCents() const noexcept { return kern.zielCents; }
  [[nodiscard]] bool usingFallback() const noexcept { return kern.aufRueckfall != 0; }
  [[nodiscard]] double appliedA4() const noexcept { return rt_regler_a4(&kern); }

  RTRegler kern{};
};

}  // namespace korvani
