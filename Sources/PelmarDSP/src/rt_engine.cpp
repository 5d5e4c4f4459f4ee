// Low-latency pitch engine: a delay line per channel read by two taps half a grain
// apart whose delay drifts by (1 - ratio) per frame; a window crossfades them so
// that each tap's jump by one grain happens where its weight is zero.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>

#include "dsp_internal.h"

namespace pelmar_dsp {

void fillWindow(float* table, double shape) noexcept {
  const double c = std::clamp(shape, 0.05, 0.5);
  const double e = 0.25 - c / 2, g = e + c, f = 0.75 - c / 2, h = f + c;
  for (uint32_t i = 0; i <= kWindowSteps; ++i) {
    const double x = static_cast<double>(i) / kWindowSteps;
    double w = 0.0;
    if (x < e) w = 0.0;
    else if (x < g) w = (1.0 - std::cos(std::numbers::pi * (x - e) / c)) / 2.0;
    else if (x < f) w = 1.0;
    else if (x < h) w = (1.0 + std::cos(std::numbers::pi * (x - f) / c)) / 2.0;
    table[i] = static_cast<float>(w);
  }
}

}  // namespace pelmar_dsp

namespace {

constexpr uint32_t kMinGrain = 64;
constexpr uint32_t kMaxGrain = 65536;
constexpr double kDefaultRate = 48000.0;
constexpr double kGlideSeconds = 0.04;  // one-pole time constant of the factor glide
constexpr double kMinFactor = 0.25, kMaxFactor = 4.0;

// Linear interpolation at integer frame j plus fraction; the mask wraps negative
// j in two's complement, which is exact because the ring size divides 2^32.
inline float readTap(const float* s, uint32_t mask, uint32_t j, float fraction) noexcept {
  const float a = s[j & mask];
  const float b = s[(j + 1) & mask];
  return a + (b - a) * fraction;
}

void clearRings(rt_engine* e, double ratio) noexcept {
  for (auto& ring : e->rings) {
    std::memset(ring.samples, 0, sizeof(float) * ring.size);
    ring.writePosition = 0;
    ring.delay = 0.0;
    ring.ratio = ratio;
  }
}

}  // namespace

extern "C" {

rt_engine* rt_engine_create_custom(uint32_t grain_frames, double sample_rate, double window_shape) {
  auto* e = new (std::nothrow) rt_engine{};
  if (e == nullptr) return nullptr;
  e->grain = std::clamp(grain_frames, kMinGrain, kMaxGrain);
  e->sampleRate = sample_rate > 0.0 ? sample_rate : kDefaultRate;
  e->smoothing = 1.0 - std::exp(-1.0 / (e->sampleRate * kGlideSeconds));
  // NaN shape: take the default rather than let clamp pass it through.
  pelmar_dsp::fillWindow(e->window, std::isnan(window_shape) ? 0.5 : window_shape);
  const uint32_t size = std::bit_ceil(2 * e->grain);
  for (auto& ring : e->rings) {
    ring.samples = static_cast<float*>(std::calloc(size, sizeof(float)));
    if (ring.samples == nullptr) {
      rt_engine_destroy(e);
      return nullptr;
    }
    ring.size = size;
    ring.mask = size - 1;
    ring.ratio = 1.0;
  }
  e->blockTarget = 1.0;
  e->lastChannel = -1;
  e->factor.store(1.0, std::memory_order_relaxed);
  return e;
}

rt_engine* rt_engine_create(uint32_t grain_frames, double sample_rate) {
  return rt_engine_create_custom(grain_frames, sample_rate, 0.5);
}

void rt_engine_destroy(rt_engine* engine) {
  if (engine == nullptr) return;
  for (auto& ring : engine->rings) std::free(ring.samples);
  delete engine;
}

void rt_engine_reset(rt_engine* engine) {
  if (engine == nullptr) return;
  const double v = engine->factor.load(std::memory_order_relaxed);
  clearRings(engine, v);
  engine->blockTarget = v;
  engine->lastChannel = -1;
}

int32_t rt_engine_set_factor(rt_engine* engine, double factor) {
  if (engine == nullptr || !std::isfinite(factor) || factor <= 0.0) return -1;
  const double v = std::clamp(factor, kMinFactor, kMaxFactor);
  engine->factor.store(v, std::memory_order_relaxed);  // latched at the next block start
  return v != factor ? 1 : 0;
}

void rt_engine_process_channel(rt_engine* engine, uint32_t channel, const float* input,
                               uint32_t input_stride, float* output, uint32_t output_stride,
                               uint32_t frames) {
  if (engine == nullptr || channel >= pelmar_dsp::kChannels || input == nullptr || output == nullptr) return;
  rt_engine_ring& ring = engine->rings[channel];
  if (ring.samples == nullptr) return;

  // A channel index not above the previous one starts a new block: every channel
  // of a block then uses the same target even if the factor changes meanwhile.
  if (channel <= static_cast<uint32_t>(engine->lastChannel)) {
    engine->blockTarget = engine->factor.load(std::memory_order_relaxed);
  }
  engine->lastChannel = static_cast<int32_t>(channel);

  const std::size_t inStep = input_stride <= 1 ? 1 : input_stride;
  const std::size_t outStep = output_stride <= 1 ? 1 : output_stride;
  const double grain = engine->grain;
  const double halfGrain = grain / 2.0;
  const double tableScale = (1.0 / grain) * pelmar_dsp::kWindowSteps;
  const double target = engine->blockTarget;
  const double smoothing = engine->smoothing;
  const float* const table = engine->window;
  float* const s = ring.samples;
  const uint32_t mask = ring.mask;
  uint32_t p = ring.writePosition;
  double d = ring.delay;
  double q = ring.ratio;

  for (uint32_t k = 0; k < frames; ++k) {
    s[p & mask] = input[k * inStep];

    const double u = d * tableScale;
    const uint32_t i = u > 0.0 ? static_cast<uint32_t>(u) : 0u;
    float gain = table[pelmar_dsp::kWindowSteps];
    if (i < pelmar_dsp::kWindowSteps) {
      gain = table[i] + (table[i + 1] - table[i]) * static_cast<float>(u - i);
    }

    q += (target - q) * smoothing;

    // Taps at p - d - 1 and p - d2 - 1, taken relative to p so that the fraction
    // keeps full precision however far the write position has run.
    double d2 = d + halfGrain;
    if (d2 >= grain) d2 -= grain;
    const double off1 = -d - 1.0;
    const double off2 = -d2 - 1.0;
    const double f1 = std::floor(off1);
    const double f2 = std::floor(off2);
    const uint32_t j1 = p + static_cast<uint32_t>(static_cast<int64_t>(f1));
    const uint32_t j2 = p + static_cast<uint32_t>(static_cast<int64_t>(f2));
    const float tap1 = readTap(s, mask, j1, static_cast<float>(off1 - f1));
    const float tap2 = readTap(s, mask, j2, static_cast<float>(off2 - f2));

    output[k * outStep] = gain * tap1 + (1.0f - gain) * tap2;

    d += 1.0 - q;
    if (d >= grain) d -= grain;
    else if (d < 0.0) d += grain;
    ++p;
  }

  ring.writePosition = p;
  ring.delay = d;
  ring.ratio = q;
}

void rt_engine_note_underrun(rt_engine* engine) {
  if (engine != nullptr) engine->underruns.fetch_add(1, std::memory_order_relaxed);
}

uint64_t rt_engine_underruns(const rt_engine* engine) {
  return engine == nullptr ? 0 : engine->underruns.load(std::memory_order_relaxed);
}

double rt_engine_latency_seconds(const rt_engine* engine) {
  if (engine == nullptr || !(engine->sampleRate > 0.0)) return 0.0;
  return (engine->grain / 2.0) / engine->sampleRate;
}

}  // extern "C"
