/*
 * Estimates the tuning of incoming samples by wrapping the rt_erkenner C interface in an owning
 * C++ class. make() checks the settings and creates the handle, append() feeds it, estimate()
 * reads the current result and the destructor releases the handle.
 */
#include "PelmarCore/TuningAnalyzer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "RTErkenner/RTErkenner.h"

namespace korvani {

bool TuningAnalyzer::Estimate::isConfident() const noexcept { return confidence >= confidenceThreshold; }

bool TuningAnalyzer::Estimate::isConfident(bool war) const noexcept {
  return confidence >= (war ? releaseThreshold : confidenceThreshold);
}

// Smallest power of two from 4096 up that holds 0.34 s of samples, capped at 65536: 48000 Hz needs
// 16320 and gets 16384. A zero, negative, NaN or infinite rate gets 16384.
std::int64_t TuningAnalyzer::standardFFTGroesse(double sampleRate) noexcept {
  if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) return 16384;
  const double x = 0.34 * sampleRate;
  if (x <= 4096.0) return 4096;
  if (x <= 8192.0) return 8192;
  if (x <= 16384.0) return 16384;
  if (x <= 32768.0) return 32768;
  return 65536;
}

std::unique_ptr<TuningAnalyzer> TuningAnalyzer::make(double sampleRate, std::optional<std::int64_t> fftSize) {
  const std::int64_t size = fftSize.value_or(standardFFTGroesse(sampleRate));
  if (size > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    std::fprintf(stderr, "TuningAnalyzer: frame size %lld exceeds 32 bits\n", static_cast<long long>(size));
    std::abort();
  }
  // A power of two shares no bit with its predecessor; 1536 & 1535 leaves 1024, so 1536 is
  // refused.
  if (!(sampleRate > 0.0) || size < 1024 || (size & (size - 1)) != 0) return nullptr;
  rt_erkenner* kern = rt_erkenner_create(static_cast<std::uint32_t>(size), sampleRate);
  if (kern == nullptr) return nullptr;
  return std::unique_ptr<TuningAnalyzer>(new TuningAnalyzer(kern, size));
}

TuningAnalyzer::~TuningAnalyzer() { rt_erkenner_destroy(kern_); }

void TuningAnalyzer::append(std::span<const float> samples) noexcept {
  if (samples.empty()) return;
  rt_erkenner_append(kern_, samples.data(), samples.size());
}

void TuningAnalyzer::append(const float* samples, std::int64_t count) noexcept {
  // Checked while still signed: a negative count would turn into a huge length in the cast.
  if (count <= 0) return;
  rt_erkenner_append(kern_, samples, static_cast<std::uint64_t>(count));
}

TuningAnalyzer::Estimate TuningAnalyzer::estimate() const noexcept {
  // Starts from the assumed standard, so a field the call leaves untouched keeps that value.
  Estimate e = Estimate::assumedStandard;
  rt_erkenner_estimate(kern_, &e.a4Hz, &e.centsOffset, &e.confidence);
  return e;
}

void TuningAnalyzer::reset() noexcept { rt_erkenner_reset(kern_); }

}  // namespace korvani
