// Splice engine: one read tap per channel drifting through a delay line at the
// pitch factor's rate. When the delay nears the end of its range the taps of all
// channels jump back (pitch up) or ahead (pitch down) together and crossfade.
//
// Where and when a jump lands decides how it sounds:
// - its length is the lag with the best normalised cross-correlation (summed
//   over the channels) around the tap, so the two waveforms line up and a steady
//   note keeps its level and phase; every length is at least the crossfade, so
//   the fade-out never plays what the new tap plays again;
// - it is looked for once the delay has swung half the previous jump past its
//   start, so the delay swings around the start delay, and then waits, up to
//   the delay limit, for a moment when what it skips (pitch down) or replays
//   (pitch up) holds no transient, so a click comes out exactly once;
// - a crossfade ends early, before either tap reaches a transient that arrives
//   meanwhile, so no tap plays a transient at partial weight.
// A jump that finds no such moment before the limit is still made (and counted).
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>

#include "dsp_internal.h"

namespace {

constexpr double kDefaultRate = 48000.0;
constexpr double kMaxRate = 1'000'000.0;
constexpr double kGlideSeconds = 0.04;  // one-pole time constant of the factor glide
constexpr double kMinFactor = 0.5, kMaxFactor = 2.0;
constexpr double kStill = 1e-9;         // |1 - ratio| below this: the taps stand still
constexpr double kMinTapDelay = 2.0;    // cubic reads one frame past the tap
// Onsets: one sample 12 dB over the slow mean energy (a click), or the 0.5 ms
// mean 6 dB over the 20 ms mean (an attack); nothing below -80 dBFS counts.
constexpr double kOnsetPeak = 16.0;
constexpr double kOnsetAttack = 4.0;
constexpr double kEnergyFloor = 1e-8;
constexpr double kFastSeconds = 0.0005, kSlowSeconds = 0.02;
constexpr int64_t kFar = INT64_MAX / 4;
// How much correlation a jump length may give up for each jumpMax it lies
// nearer the length that centres the delay's swing on the start delay.
constexpr double kCentreWeight = 0.02;
// Below this correlation a jump waits for the whole range of lengths, unless the
// limit is near.
constexpr double kPoorMatch = 0.5;

uint32_t scaled(double frames48k, double rate) noexcept {
  return static_cast<uint32_t>(std::max(1.0, std::round(frames48k * rate / 48000.0)));
}

rt_splice_sizes sizesFor(double rate) noexcept {
  rt_splice_sizes z{};
  z.crossfade = std::max(2u, scaled(256, rate));
  z.minCrossfade = std::min(z.crossfade, scaled(64, rate));
  z.jumpMin = z.crossfade;
  z.jumpMax = std::max(z.jumpMin + 1, scaled(880, rate));  // 54.5 Hz
  z.window = 2 * scaled(128, rate);
  z.delayLo = std::max(z.window / 2, 3u);
  z.margin = scaled(8, rate);
  // The jump window above (below) the longest jump, within 24.8 ms at 48 kHz.
  z.delayHi = std::max(scaled(1192, rate), z.delayLo + z.jumpMax + z.crossfade / 2);
  z.urgent = scaled(1024, rate);
  z.urgentSpan = scaled(96, rate);
  z.markBefore = scaled(32, rate);
  z.markAfter = scaled(96, rate);
  return z;
}

// Whole frames, so that at factor 1 the output is the input, delayed.
double startDelay(const rt_splice_sizes& z) noexcept { return std::floor(0.5 * (z.delayLo + z.delayHi)); }

// Where a tap reads: the frame before it (masked later) and the fraction.
struct TapPoint {
  uint32_t frame;
  float fraction;
};

// The ring index is taken modulo 2^32 and then masked, which is exact because
// the ring size divides 2^32.
// Delays are positive, so floor(-delay) is minus the delay rounded up.
inline TapPoint tapPoint(int64_t now, double delay) noexcept {
  int64_t up = static_cast<int64_t>(delay);
  if (static_cast<double>(up) < delay) ++up;
  return TapPoint{static_cast<uint32_t>(now - up), static_cast<float>(static_cast<double>(up) - delay)};
}

// 4-point cubic Hermite through the frames around the tap.
inline float tapAt(const float* s, uint32_t mask, TapPoint p) noexcept {
  const uint32_t j = p.frame;
  const float x = p.fraction;
  const float ym1 = s[(j - 1) & mask], y0 = s[j & mask], y1 = s[(j + 1) & mask], y2 = s[(j + 2) & mask];
  const float c1 = 0.5f * (y1 - ym1);
  const float c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
  const float c3 = 0.5f * (y2 - ym1) + 1.5f * (y0 - y1);
  return ((c3 * x + c2) * x + c1) * x + y0;
}

// ---- transient marks: protected spans of input frames, ascending --------------

rt_splice_mark& markAt(rt_splice* e, uint32_t i) noexcept { return e->marks[(e->markFirst + i) % rt_splice::kMarks]; }
const rt_splice_mark& markAt(const rt_splice* e, uint32_t i) noexcept {
  return e->marks[(e->markFirst + i) % rt_splice::kMarks];
}

// Spans that no tap or jump search can reach any more go.
void forgetOldMarks(rt_splice* e) noexcept {
  const rt_splice_sizes& z = e->sizes;
  const int64_t horizon = e->now - static_cast<int64_t>(z.delayHi + z.jumpMax + z.window + 4 * z.margin);
  while (e->markCount > 0 && markAt(e, 0).end < horizon) {
    e->markFirst = (e->markFirst + 1) % rt_splice::kMarks;
    --e->markCount;
  }
}

void noteOnset(rt_splice* e, int64_t at) noexcept {
  const int64_t start = at - e->sizes.markBefore;
  const int64_t end = at + e->sizes.markAfter;
  if (e->markCount > 0) {
    rt_splice_mark& last = markAt(e, e->markCount - 1);
    if (start <= last.end + 1) {
      last.end = std::max(last.end, end);
      return;
    }
  }
  forgetOldMarks(e);
  if (e->markCount == rt_splice::kMarks) {
    // Full: widen the newest span over the gap, erring on the side of caution.
    markAt(e, e->markCount - 1).end = end;
    return;
  }
  markAt(e, e->markCount) = rt_splice_mark{start, end};
  ++e->markCount;
}

// No span touches [a, b].
bool clearBetween(const rt_splice* e, int64_t a, int64_t b) noexcept {
  for (uint32_t i = 0; i < e->markCount; ++i) {
    const rt_splice_mark& m = markAt(e, i);
    if (m.end >= a) return m.start > b;
  }
  return true;
}

// Start of the first span ending at or after a (at or before a if a span holds a).
int64_t firstStartReaching(const rt_splice* e, int64_t a) noexcept {
  for (uint32_t i = 0; i < e->markCount; ++i) {
    const rt_splice_mark& m = markAt(e, i);
    if (m.end >= a) return m.start;
  }
  return kFar;
}

// Start of the first span starting after a.
int64_t firstStartAfter(const rt_splice* e, int64_t a) noexcept {
  for (uint32_t i = 0; i < e->markCount; ++i) {
    const rt_splice_mark& m = markAt(e, i);
    if (m.start > a) return m.start;
  }
  return kFar;
}

// End of the last span starting at or before b.
int64_t lastEndFrom(const rt_splice* e, int64_t b) noexcept {
  for (uint32_t i = e->markCount; i-- > 0;) {
    const rt_splice_mark& m = markAt(e, i);
    if (m.start <= b) return m.end;
  }
  return -kFar;
}

void detectOnset(rt_splice* e, double peak2) noexcept {
  const double slow = e->slowEnergy + kEnergyFloor;
  e->fastEnergy += (peak2 - e->fastEnergy) * e->fastCoef;
  if (peak2 > kOnsetPeak * slow || e->fastEnergy > kOnsetAttack * slow) noteOnset(e, e->now);
  e->slowEnergy += (peak2 - e->slowEnergy) * e->slowCoef;
  // Long silence: no denormal arithmetic.
  if (e->fastEnergy < 1e-30) e->fastEnergy = 0.0;
  if (e->slowEnergy < 1e-30) e->slowEnergy = 0.0;
}

// ---- choosing the jump --------------------------------------------------------

// Sums of a·b and b·b over n samples taken every `step`-th.
inline void dot(const float* a, const float* b, uint32_t n, uint32_t step, double& ab, double& bb) noexcept {
  float sab[4] = {}, sbb[4] = {};
  uint32_t i = 0;
  for (; i + 4 * step <= n; i += 4 * step) {
    for (uint32_t l = 0; l < 4; ++l) {
      const float x = a[i + l * step], y = b[i + l * step];
      sab[l] += x * y;
      sbb[l] += y * y;
    }
  }
  for (; i < n; i += step) {
    sab[0] += a[i] * b[i];
    sbb[0] += b[i] * b[i];
  }
  ab += double(sab[0]) + double(sab[1]) + double(sab[2]) + double(sab[3]);
  bb += double(sbb[0]) + double(sbb[1]) + double(sbb[2]) + double(sbb[3]);
}

struct JumpSearch {
  const rt_splice* e;
  int direction;  // +1 ahead (pitch down), -1 back (pitch up)
  uint32_t jhi;
  uint32_t window;
  double energyA[2];  // every sample, every second sample

  const float* channel(uint32_t c) const noexcept { return e->scratch + static_cast<std::size_t>(c) * e->scratchStride; }
  uint32_t offsetA() const noexcept { return direction > 0 ? 0 : jhi; }
  uint32_t offsetB(uint32_t j) const noexcept { return direction > 0 ? j : jhi - j; }

  double rho(uint32_t j, uint32_t step) const noexcept {
    double ab = 0.0, bb = 0.0;
    for (uint32_t c = 0; c < e->channels; ++c) {
      const float* s = channel(c);
      dot(s + offsetA(), s + offsetB(j), window, step, ab, bb);
    }
    const double norm = energyA[step == 1 ? 0 : 1] * bb;
    return norm > 1e-20 ? ab / std::sqrt(norm) : 0.0;
  }
};

// The jump length in [jlo, jhi] whose waveform best matches the tap's, refined
// to a fraction of a frame; `rhoOut` gets its correlation, clamped to [0, 1].
// Among lengths that match about equally well (period multiples, silence) the
// one nearest `centre` wins, which keeps the delay swinging around its start.
double bestJump(rt_splice* e, int direction, uint32_t jlo, uint32_t jhi, double centre, double& rhoOut) noexcept {
  const rt_splice_sizes& z = e->sizes;
  const int64_t tap = e->now + static_cast<int64_t>(std::floor(-e->delay));
  const uint32_t half = z.window / 2;
  // Everything read must be written already: the window's far end at most `now`.
  if (direction > 0) {
    const int64_t room = e->now - (tap + half - 1);
    jhi = static_cast<uint32_t>(std::clamp<int64_t>(std::min<int64_t>(jhi, room), 0, jhi));
  }
  jlo = std::min(jlo, jhi);
  const int64_t first = direction > 0 ? tap - half : tap - half - jhi;
  const uint32_t length = z.window + jhi;
  for (uint32_t c = 0; c < e->channels; ++c) {
    float* dst = e->scratch + static_cast<std::size_t>(c) * e->scratchStride;
    const float* ring = e->rings[c];
    for (uint32_t i = 0; i < length; ++i) dst[i] = ring[static_cast<uint32_t>(first + i) & e->mask];
  }

  JumpSearch s{e, direction, jhi, z.window, {0.0, 0.0}};
  for (uint32_t c = 0; c < e->channels; ++c) {
    const float* a = s.channel(c) + s.offsetA();
    double unused = 0.0;
    dot(a, a, z.window, 1, unused, s.energyA[0]);
    unused = 0.0;
    dot(a, a, z.window, 2, unused, s.energyA[1]);
  }

  const double perFrame = kCentreWeight / z.jumpMax;
  auto score = [&](uint32_t j, double r) { return r - perFrame * std::fabs(j - centre); };
  // Coarse: every second lag over every second sample; then every lag nearby.
  uint32_t best = jlo;
  double bestScore = -1e9;
  for (uint32_t j = jlo; j <= jhi; j += 2) {
    const double sc = score(j, s.rho(j, 2));
    if (sc > bestScore) {
      bestScore = sc;
      best = j;
    }
  }
  const uint32_t from = best >= jlo + 2 ? best - 2 : jlo;
  const uint32_t to = std::min(jhi, best + 2);
  bestScore = -1e9;
  double bestRho = 0.0;
  for (uint32_t j = from; j <= to; ++j) {
    const double r = s.rho(j, 1);
    if (score(j, r) > bestScore) {
      bestScore = score(j, r);
      bestRho = r;
      best = j;
    }
  }
  double jump = best;
  if (best > jlo && best < jhi) {
    const double before = s.rho(best - 1, 1), after = s.rho(best + 1, 1);
    const double curve = before - 2.0 * bestRho + after;
    if (curve < 0.0) jump += std::clamp(0.5 * (before - after) / curve, -0.5, 0.5);
  }
  rhoOut = std::clamp(bestRho, 0.0, 1.0);
  return jump;
}

void startJump(rt_splice* e, double jump, double rho, int direction, bool clean) noexcept {
  e->newDelay = e->delay - direction * jump;
  e->fading = true;
  e->fadePos = 0.0;
  e->fadeStep = 1.0 / e->sizes.crossfade;
  e->rho = rho;
  e->lastJump = jump;
  e->jumps.fetch_add(1, std::memory_order_relaxed);
  if (!clean) e->forcedJumps.fetch_add(1, std::memory_order_relaxed);
}

// Once per frame while no crossfade runs: jump now, or wait for a better moment.
// A jump is looked for once the delay is half the previous jump past the start
// delay, so the delay swings around it; it waits for a stretch clear of
// transients until the limit is near, and is made at the limit regardless.
void considerJump(rt_splice* e) noexcept {
  const rt_splice_sizes& z = e->sizes;
  const double drift = 1.0 - e->ratio;  // change of the delay per frame
  const double d = e->delay;
  const double q = e->ratio;
  const double start = startDelay(z);
  const int64_t tap = e->now + static_cast<int64_t>(std::floor(-d));
  const auto m = static_cast<int64_t>(z.margin);
  const auto ahead = static_cast<int64_t>(std::ceil(q * z.minCrossfade));
  bool forced = false, urgent = false;
  int direction = 0;
  int64_t jcap = 0, jhi = 0;
  if (drift > kStill) {
    // Pitch down: the delay grows; a jump ahead skips input, which must be clear
    // of transients up to where the new tap's fade-in ends.
    const double force = z.delayHi - drift * z.crossfade;  // the fade-out ends at delayHi
    urgent = d >= force - std::min(drift * z.urgent, double(z.urgentSpan));
    if (d < start + 0.5 * e->lastJump && !urgent) return;
    forced = d >= force;
    direction = 1;
    jhi = std::min<int64_t>(z.jumpMax, static_cast<int64_t>(std::floor(d - z.delayLo)));
    const int64_t next = firstStartReaching(e, tap - m);
    jcap = next >= kFar ? kFar : next - 1 - m - ahead - tap;
  } else if (drift < -kStill) {
    // Pitch up: the delay shrinks; a jump back replays input, which must be clear
    // of transients, and so must what the fade-out still plays.
    // One frame above the window's half, so the window's far end is written.
    const double force = z.delayLo + 1.0;
    urgent = d <= force + std::min(-drift * z.urgent, double(z.urgentSpan));
    if (d > start - 0.5 * e->lastJump && !urgent) return;
    forced = d <= force;
    direction = -1;
    jhi = std::min<int64_t>(z.jumpMax, static_cast<int64_t>(std::floor(z.delayHi - d)));
    const int64_t last = lastEndFrom(e, tap - m);
    jcap = last <= -kFar ? kFar : tap - m - 1 - last;
  } else {
    return;
  }
  if (jhi < z.jumpMin) jhi = z.jumpMin;
  // The length that lands as far on the other side of the start delay.
  const double centre = 2.0 * std::fabs(d - start);
  const bool nearClear = clearBetween(e, tap - m, tap + ahead + m);
  const bool clean = nearClear && jcap >= z.jumpMin;
  if (!forced) {
    if (!clean) return;
    // Early on, wait for room for the centring length.
    if (!urgent && jcap < std::min<double>(jhi, std::max<double>(z.jumpMin, centre))) return;
  }
  const int64_t top = clean ? std::min(jhi, jcap) : jhi;
  double rho = 0.0;
  const double jump = bestJump(e, direction, z.jumpMin, static_cast<uint32_t>(top), centre, rho);
  if (!urgent && !forced && rho < kPoorMatch && top < z.jumpMax) {
    e->lastJump = z.jumpMax;  // nothing fits yet: look again with every length in reach
    return;
  }
  startJump(e, jump, rho, direction, clean);
}

// Shortens a running crossfade so that it ends before either tap reaches a
// transient (or, pitching up, before the fading tap gets too close to the input).
void limitFade(rt_splice* e) noexcept {
  const double remaining = (1.0 - e->fadePos) / e->fadeStep;
  const double q = e->ratio;
  const double m = e->sizes.margin;
  double limit = remaining;
  for (const double d : {e->delay, e->newDelay}) {
    const double pos = static_cast<double>(e->now) - d;
    const int64_t next = firstStartAfter(e, static_cast<int64_t>(std::floor(pos)));
    if (next < kFar) limit = std::min(limit, (static_cast<double>(next) - m - pos) / q);
  }
  if (q > 1.0) limit = std::min(limit, (e->delay - kMinTapDelay - 1.0) / (q - 1.0));
  if (limit < remaining) e->fadeStep = (1.0 - e->fadePos) / std::max(limit, 1.0);
}

void clearState(rt_splice* e, double ratio) noexcept {
  for (uint32_t c = 0; c < e->channels; ++c) std::memset(e->rings[c], 0, sizeof(float) * e->ringSize);
  e->now = -1;
  e->delay = startDelay(e->sizes);
  e->ratio = ratio;
  e->target = ratio;
  e->fading = false;
  e->newDelay = e->delay;
  e->fadePos = 0.0;
  e->fadeStep = 1.0;
  e->rho = 1.0;
  e->lastJump = e->sizes.jumpMin;
  e->fastEnergy = 0.0;
  e->slowEnergy = 0.0;
  e->markFirst = 0;
  e->markCount = 0;
}

}  // namespace

extern "C" {

rt_splice* rt_splice_create(uint32_t channels, double sample_rate) {
  if (channels < 1 || channels > pelmar_dsp::kChannels) return nullptr;
  const double rate = std::isfinite(sample_rate) && sample_rate > 0.0 ? sample_rate : kDefaultRate;
  if (rate > kMaxRate) return nullptr;
  auto* e = new (std::nothrow) rt_splice{};
  if (e == nullptr) return nullptr;
  e->channels = channels;
  e->sampleRate = rate;
  e->sizes = sizesFor(rate);
  e->smoothing = 1.0 - std::exp(-1.0 / (rate * kGlideSeconds));
  e->fastCoef = 1.0 - std::exp(-1.0 / (rate * kFastSeconds));
  e->slowCoef = 1.0 - std::exp(-1.0 / (rate * kSlowSeconds));
  const rt_splice_sizes& z = e->sizes;
  // Oldest frame read: the tap at delayHi, or a search window behind it.
  e->ringSize = std::bit_ceil(z.delayHi + z.window + z.margin + 8);
  e->mask = e->ringSize - 1;
  e->scratchStride = z.window + z.jumpMax + 8;
  bool ok = true;
  for (uint32_t c = 0; c < channels; ++c) {
    e->rings[c] = static_cast<float*>(std::calloc(e->ringSize, sizeof(float)));
    ok = ok && e->rings[c] != nullptr;
  }
  e->scratch = static_cast<float*>(std::calloc(static_cast<std::size_t>(channels) * e->scratchStride, sizeof(float)));
  if (!ok || e->scratch == nullptr) {
    rt_splice_destroy(e);
    return nullptr;
  }
  e->factor.store(1.0, std::memory_order_relaxed);
  clearState(e, 1.0);
  return e;
}

void rt_splice_destroy(rt_splice* splice) {
  if (splice == nullptr) return;
  for (float* ring : splice->rings) std::free(ring);
  std::free(splice->scratch);
  delete splice;
}

void rt_splice_reset(rt_splice* splice) {
  if (splice == nullptr) return;
  clearState(splice, splice->factor.load(std::memory_order_relaxed));
}

int32_t rt_splice_set_factor(rt_splice* splice, double factor) {
  if (splice == nullptr || !std::isfinite(factor) || factor <= 0.0) return -1;
  const double v = std::clamp(factor, kMinFactor, kMaxFactor);
  splice->factor.store(v, std::memory_order_relaxed);
  return v != factor ? 1 : 0;
}

void rt_splice_set_channel(rt_splice* splice, uint32_t channel, const float* input, uint32_t input_stride,
                           float* output, uint32_t output_stride) {
  if (splice == nullptr || channel >= splice->channels) return;
  splice->slots[channel] =
      rt_splice_slot{input, input_stride == 0 ? 1 : input_stride, output, output_stride == 0 ? 1 : output_stride};
}

void rt_splice_process(rt_splice* splice, uint32_t frames) {
  if (splice == nullptr || frames == 0) return;
  rt_splice* const e = splice;
  const uint32_t channels = e->channels;
  const uint32_t mask = e->mask;
  e->target = e->factor.load(std::memory_order_relaxed);
  forgetOldMarks(e);

  for (uint32_t k = 0; k < frames; ++k) {
    const int64_t t = ++e->now;
    const uint32_t w = static_cast<uint32_t>(t) & mask;
    double peak2 = 0.0;
    for (uint32_t c = 0; c < channels; ++c) {
      const rt_splice_slot& slot = e->slots[c];
      float x = slot.input != nullptr ? slot.input[static_cast<std::size_t>(k) * slot.inputStride] : 0.0f;
      if (!std::isfinite(x)) x = 0.0f;
      e->rings[c][w] = x;
      peak2 = std::max(peak2, static_cast<double>(x * x));
    }
    detectOnset(e, peak2);

    e->ratio += (e->target - e->ratio) * e->smoothing;
    if (!e->fading) considerJump(e);

    float oldGain = 1.0f, newGain = 0.0f;
    if (e->fading) {
      limitFade(e);
      // Raised-cosine fade, normalised for the correlation of the two taps: a
      // plain sum for equal waveforms, constant power for unrelated ones.
      const double v = 0.5 - 0.5 * std::cos(std::numbers::pi * e->fadePos);
      const double norm = std::sqrt((1.0 - v) * (1.0 - v) + v * v + 2.0 * e->rho * v * (1.0 - v));
      oldGain = static_cast<float>((1.0 - v) / norm);
      newGain = static_cast<float>(v / norm);
    }

    const TapPoint main = tapPoint(t, e->delay);
    const TapPoint faded = tapPoint(t, e->newDelay);
    for (uint32_t c = 0; c < channels; ++c) {
      const rt_splice_slot& slot = e->slots[c];
      if (slot.output == nullptr) continue;
      float y = tapAt(e->rings[c], mask, main);
      if (e->fading) y = oldGain * y + newGain * tapAt(e->rings[c], mask, faded);
      slot.output[static_cast<std::size_t>(k) * slot.outputStride] = y;
    }

    const double drift = 1.0 - e->ratio;
    e->delay += drift;
    if (e->fading) {
      e->newDelay += drift;
      e->fadePos += e->fadeStep;
      if (e->fadePos >= 1.0 - 1e-9) {
        e->fading = false;
        e->delay = e->newDelay;
      }
    }
    // Only a factor gliding hard within a crossfade could push a tap out of range.
    e->delay = std::clamp(e->delay, kMinTapDelay, static_cast<double>(e->sizes.delayHi));
    e->newDelay = std::clamp(e->newDelay, kMinTapDelay, static_cast<double>(e->sizes.delayHi));
  }
}

double rt_splice_latency_seconds(const rt_splice* splice) {
  if (splice == nullptr || !(splice->sampleRate > 0.0)) return 0.0;
  return splice->sizes.delayHi / splice->sampleRate;
}

double rt_splice_start_delay_seconds(const rt_splice* splice) {
  if (splice == nullptr || !(splice->sampleRate > 0.0)) return 0.0;
  return startDelay(splice->sizes) / splice->sampleRate;
}

uint64_t rt_splice_jumps(const rt_splice* splice) {
  return splice == nullptr ? 0 : splice->jumps.load(std::memory_order_relaxed);
}

uint64_t rt_splice_forced_jumps(const rt_splice* splice) {
  return splice == nullptr ? 0 : splice->forcedJumps.load(std::memory_order_relaxed);
}

}  // extern "C"
