// Gap filler: a block of silence right after sound is taken for a player that
// missed its cycle and filled with the last period repeated; the input's return
// is crossfaded in.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>

#include "dsp_internal.h"

namespace {

constexpr double kDefaultRate = 48000.0;

// Sizes in frames at the filler's rate.
struct Sizes {
  uint32_t minPeriod;
  uint32_t maxPeriod;
  uint32_t window;  // compared to the stretch one period earlier
  uint32_t fill;    // the longest fill, its fade-out included
  uint32_t fade;    // fade-out at the fill's end, and the crossfade into the input
};

Sizes sizesFor(double rate) noexcept {
  const auto frames = [rate](double seconds) {
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(seconds * rate)));
  };
  return {frames(0.0025), frames(0.020), frames(0.005), frames(0.0213), frames(0.00267)};
}

struct Channel {
  float* history = nullptr;  // what went out, the fills included
  float* copy = nullptr;     // the block handed out while filling
  uint32_t writePosition = 0;
  bool sounded = false;      // the last block held a sample other than 0
  uint32_t fillPeriod = 0;   // 0: not filling; else the repeated stretch's length
  uint32_t fillStart = 0;    // where the fill began; the stretch is just before it
  uint32_t fillDone = 0;     // frames filled so far
  uint32_t blendLeft = 0;    // frames left of the crossfade into the input
  // Measured where the crossfade starts: the fill's and the input's levels and
  // how alike they are, so the mix keeps the level however their phases meet.
  double fillLevel = 0.0, inputLevel = 0.0, alike = 1.0;
};

// Below this likeness the sound before the hole is no steady wave (a click, a
// drum hit, noise): repeating it would be heard as an echo, so the hole stays.
constexpr double kMinLikeness = 0.5;

// The period to repeat: the lag at which the newest stretch of the history
// looks most like the one before it (normalised correlation, every second
// sample); 0 when nothing looks alike enough. A tone finds a multiple of its period.
uint32_t findPeriod(const float* s, uint32_t mask, uint32_t end, const Sizes& z) noexcept {
  const uint32_t start = end - z.window;
  double ea = 0.0;
  for (uint32_t j = 0; j < z.window; j += 2) {
    const double a = s[(start + j) & mask];
    ea += a * a;
  }
  uint32_t best = z.minPeriod;
  double bestScore = -2.0;
  for (uint32_t t = z.minPeriod; t <= z.maxPeriod; ++t) {
    double ab = 0.0, eb = 0.0;
    for (uint32_t j = 0; j < z.window; j += 2) {
      const double a = s[(start + j) & mask];
      const double b = s[(start + j - t) & mask];
      ab += a * b;
      eb += b * b;
    }
    const double score = ab / std::sqrt(ea * eb + 1e-30);
    if (score > bestScore) {
      bestScore = score;
      best = t;
    }
  }
  return bestScore >= kMinLikeness ? best : 0;
}

}  // namespace

struct rt_gapfill {
  Channel channels[pelmar_dsp::kChannels];
  uint32_t channelCount;
  uint32_t maxFrames;
  uint32_t mask;
  Sizes sizes;
  std::atomic<uint64_t> fills;
};

namespace {

// The fill's i-th sample: the stretch before the fill repeated, fading at its end.
float repeated(const Sizes& z, uint32_t mask, const Channel& ch, uint32_t i) noexcept {
  if (i >= z.fill) return 0.0f;
  float rep = ch.history[(ch.fillStart - ch.fillPeriod + i % ch.fillPeriod) & mask];
  const uint32_t fadeFrom = z.fill - z.fade;
  if (i >= fadeFrom) {
    const double u = static_cast<double>(i - fadeFrom + 1) / z.fade;
    rep *= static_cast<float>(0.5 + 0.5 * std::cos(std::numbers::pi * u));
  }
  return rep;
}

// The input is back: compare it with the fill over the crossfade's first frames.
void startBlend(const rt_gapfill& g, Channel& ch, const float* input, std::size_t step, uint32_t frames) noexcept {
  const uint32_t m = std::min(frames, g.sizes.fade);
  double ff = 0.0, xx = 0.0, fx = 0.0;
  for (uint32_t j = 0; j < m; ++j) {
    const double f = repeated(g.sizes, g.mask, ch, ch.fillDone + j);
    const double x = input[j * step];
    ff += f * f;
    xx += x * x;
    fx += f * x;
  }
  ch.fillLevel = std::sqrt(ff / m);
  ch.inputLevel = std::sqrt(xx / m);
  ch.alike = ff > 0.0 && xx > 0.0 ? std::clamp(fx / std::sqrt(ff * xx), -1.0, 1.0) : 1.0;
  ch.blendLeft = g.sizes.fade;
}

// A silent block after sound starts a fill; sound during a fill starts the crossfade.
bool startsFill(rt_gapfill& g, Channel& ch, const float* input, std::size_t step, uint32_t frames) noexcept {
  bool silent = true;
  for (uint32_t k = 0; k < frames && silent; ++k) silent = input[k * step] == 0.0f;
  const bool wasSounding = ch.sounded;
  ch.sounded = !silent;
  if (!silent) {
    if (ch.fillPeriod != 0 && ch.blendLeft == 0) startBlend(g, ch, input, step, frames);
    return false;
  }
  if (ch.fillPeriod != 0 || !wasSounding) return false;
  ch.fillStart = ch.writePosition;
  ch.fillPeriod = findPeriod(ch.history, g.mask, ch.writePosition, g.sizes);
  ch.fillDone = 0;
  ch.blendLeft = 0;
  return ch.fillPeriod != 0;
}

// The sample that goes out in place of input `x` while a fill runs (`x` is 0
// until the crossfade starts). Two waves out of phase would dip in the middle of
// a plain crossfade; the mix is scaled to the level between the two instead.
float filled(const Sizes& z, uint32_t mask, Channel& ch, float x) noexcept {
  const uint32_t i = ch.fillDone++;
  const float rep = repeated(z, mask, ch, i);
  if (ch.blendLeft > 0) {
    const double u = static_cast<double>(z.fade - ch.blendLeft + 1) / z.fade;
    const double r = 0.5 - 0.5 * std::cos(std::numbers::pi * u);
    if (--ch.blendLeft == 0) ch.fillPeriod = 0;
    const double a = (1.0 - r) * ch.fillLevel, b = r * ch.inputLevel;
    const double mixed = std::sqrt(std::max(a * a + b * b + 2.0 * a * b * ch.alike, 0.0));
    const double gain = mixed > 0.0 ? std::min((a + b) / mixed, 4.0) : 1.0;
    const double mix = static_cast<double>(rep) + (static_cast<double>(x) - static_cast<double>(rep)) * r;
    return static_cast<float>(gain * mix);
  }
  // Past the fill the input is silent; a player back soon after still fades in,
  // sound that starts later starts as it comes.
  if (i >= 2 * z.fill) ch.fillPeriod = 0;
  return rep;
}

}  // namespace

extern "C" {

rt_gapfill* rt_gapfill_create(uint32_t channels, double sample_rate, uint32_t max_frames) {
  if (channels < 1 || channels > pelmar_dsp::kChannels || max_frames < 1) return nullptr;
  auto* g = new (std::nothrow) rt_gapfill{};
  if (g == nullptr) return nullptr;
  const double rate = std::isfinite(sample_rate) && sample_rate > 0.0 ? sample_rate : kDefaultRate;
  g->sizes = sizesFor(rate);
  g->channelCount = channels;
  g->maxFrames = max_frames;
  // The searched stretch stays readable through the whole fill and crossfade.
  const uint32_t size = std::bit_ceil(g->sizes.maxPeriod + g->sizes.window + 2 * g->sizes.fill + g->sizes.fade);
  g->mask = size - 1;
  for (uint32_t c = 0; c < channels; ++c) {
    g->channels[c].history = static_cast<float*>(std::calloc(size, sizeof(float)));
    g->channels[c].copy = static_cast<float*>(std::calloc(max_frames, sizeof(float)));
    if (g->channels[c].history == nullptr || g->channels[c].copy == nullptr) {
      rt_gapfill_destroy(g);
      return nullptr;
    }
  }
  return g;
}

void rt_gapfill_destroy(rt_gapfill* gapfill) {
  if (gapfill == nullptr) return;
  for (auto& ch : gapfill->channels) {
    std::free(ch.history);
    std::free(ch.copy);
  }
  delete gapfill;
}

const float* rt_gapfill_process(rt_gapfill* gapfill, uint32_t channel, const float* input, uint32_t input_stride,
                                uint32_t frames, uint32_t* output_stride) {
  if (output_stride != nullptr) *output_stride = input_stride;
  if (gapfill == nullptr || channel >= gapfill->channelCount || input == nullptr || frames == 0 ||
      frames > gapfill->maxFrames)
    return input;
  rt_gapfill& g = *gapfill;
  Channel& ch = g.channels[channel];
  const std::size_t step = input_stride <= 1 ? 1 : input_stride;
  if (startsFill(g, ch, input, step, frames)) g.fills.fetch_add(1, std::memory_order_relaxed);

  uint32_t p = ch.writePosition;
  if (ch.fillPeriod == 0) {
    for (uint32_t k = 0; k < frames; ++k) ch.history[p++ & g.mask] = input[k * step];
    ch.writePosition = p;
    return input;
  }
  for (uint32_t k = 0; k < frames; ++k) {
    const float x = input[k * step];
    const float y = ch.fillPeriod != 0 ? filled(g.sizes, g.mask, ch, x) : x;
    ch.copy[k] = y;
    ch.history[p++ & g.mask] = y;
  }
  ch.writePosition = p;
  if (output_stride != nullptr) *output_stride = 1;
  return ch.copy;
}

uint64_t rt_gapfill_fills(const rt_gapfill* gapfill) {
  return gapfill == nullptr ? 0 : gapfill->fills.load(std::memory_order_relaxed);
}

}  // extern "C"
