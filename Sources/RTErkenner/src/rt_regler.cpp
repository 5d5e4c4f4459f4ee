// The correction regulator: hysteresis on the confidence, a rate-limited slide.
#include "RTErkenner/RTErkenner.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kLockOn = RT_REGLER_LOCK_ON;  // confidence to lock on from fallback
constexpr double kRelease = RT_REGLER_RELEASE;  // confidence below which a lock is given up
constexpr double kMaxCentsPerSecond = 2.0;
constexpr double kSeedLimitCents = 50.0;

}  // namespace

extern "C" {

RTRegler* rt_regler_init(RTRegler* r) {
  if (r == nullptr) return nullptr;
  r->angewandteCents = 0.0;
  r->zielCents = 0.0;
  r->aufRueckfall = 1;
  return r;
}

void rt_regler_seed(RTRegler* r, double cents) {
  if (r == nullptr) return;
  const double v = std::isfinite(cents) ? std::clamp(cents, -kSeedLimitCents, kSeedLimitCents) : 0.0;
  r->angewandteCents = v;
  r->zielCents = v;
}

double rt_regler_update(RTRegler* r, double measuredCents, double confidence, double elapsedSeconds) {
  if (r == nullptr) return 0.0;
  // A non-finite estimate carries no evidence: it must neither lock on nor
  // become the target, or the applied value and the factor turn NaN for good.
  const double q = std::isfinite(measuredCents) && std::isfinite(confidence) ? confidence : 0.0;
  const double threshold = r->aufRueckfall != 0 ? kLockOn : kRelease;
  const bool locked = q >= threshold;
  r->aufRueckfall = locked ? 0 : 1;
  r->zielCents = locked ? measuredCents : 0.0;
  // Also refuses NaN, which would otherwise jump straight to the target.
  if (!(elapsedSeconds > 0.0)) return r->angewandteCents;
  const double step = kMaxCentsPerSecond * elapsedSeconds;
  const double diff = r->zielCents - r->angewandteCents;
  if (std::fabs(diff) > step)
    r->angewandteCents += diff > 0.0 ? step : -step;
  else
    r->angewandteCents = r->zielCents;
  return r->angewandteCents;
}

double rt_regler_faktor(const RTRegler* r, double staticFactor) {
  if (r == nullptr) return staticFactor;
  return staticFactor / std::pow(2.0, r->angewandteCents / 1200.0);
}

double rt_regler_a4(const RTRegler* r) {
  if (r == nullptr) return 440.0;
  return 440.0 * std::pow(2.0, r->angewandteCents / 1200.0);
}

}  // extern "C"
