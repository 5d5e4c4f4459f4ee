// One audio block, top to bottom: analysis copy, engine choice, retuning per
// channel, fade, silence for what cannot be filled, levels and timing.
#include "KorvaniTuner/Audio/RenderBlock.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

namespace korvani::audio {

std::uint64_t hostClockTicks() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

Timebase hostTimebase() noexcept { return Timebase{1, 1}; }

namespace {

using pelmar::Ausgabepuffer;
using pelmar::Kanal;

struct Liste {
  const AudioBuffer* first;
  std::uint32_t count;
};

Liste liste(const AudioBufferList* l) noexcept {
  if (l == nullptr || l->buffers == nullptr) return {nullptr, 0};
  return {l->buffers, l->bufferCount};
}

// The block's channels, looked up once: sample k of channel c is data[k * stride];
// a channel the list does not hold (or holds without data) has null data.
struct Kanaele {
  std::array<Kanal, kMaxRenderChannels> k{};

  Kanaele(Liste l, std::uint32_t anzahl) noexcept {
    for (std::uint32_t c = 0; c < anzahl; ++c)
      k[c] = Ausgabepuffer::kanal(l.first, l.count, kAudioBufferStride, c).value_or(Kanal{nullptr, 0});
  }
  [[nodiscard]] const Kanal& operator[](std::uint32_t c) const noexcept { return k[c]; }
};

void verstumme(const Kanal& k, std::uint32_t n) noexcept {
  if (k.data == nullptr) return;
  for (std::uint32_t f = 0; f < n; ++f) k.data[static_cast<std::size_t>(f) * k.stride] = 0.0f;
}

// What the engines read: the tap's block, or where a player missed its cycle
// the filler's copy (only ever read, like the tap's own buffers).
void fuelleLuecken(rt_gapfill* gapfill, Kanaele& in, std::uint32_t channels, std::uint32_t n) noexcept {
  for (std::uint32_t c = 0; c < channels; ++c) {
    Kanal& k = in.k[c];
    if (k.data == nullptr) continue;
    std::uint32_t stride = k.stride;
    const float* block = rt_gapfill_process(gapfill, c, k.data, k.stride, n, &stride);
    k = Kanal{const_cast<float*>(block), stride};
  }
}

float peak(const Kanaele& kanaele, std::uint32_t channels, std::uint32_t n) noexcept {
  float p = 0.0f;
  for (std::uint32_t c = 0; c < channels; ++c) {
    const Kanal& k = kanaele[c];
    if (k.data == nullptr) continue;
    for (std::uint32_t f = 0; f < n; ++f) p = std::max(p, std::fabs(k.data[static_cast<std::size_t>(f) * k.stride]));
  }
  return p;
}

std::uint64_t toNanos(const RenderContext& ctx, std::uint64_t ticks) noexcept {
  const std::uint64_t den = ctx.timebaseDenominator == 0 ? 1 : ctx.timebaseDenominator;
  const std::uint64_t num = ctx.timebaseDenominator == 0 ? 1 : ctx.timebaseNumerator;
  return ticks * num / den;
}

// Stretch path: all channels or none, since the engine processes them together.
void renderStretch(const RenderContext& ctx, rt_stretch* engine, const Kanaele& in, const Kanaele& out,
                   std::uint32_t channels, std::uint32_t n) noexcept {
  for (std::uint32_t c = 0; c < channels; ++c) {
    if (in[c].data == nullptr || out[c].data == nullptr) {
      rt_engine_note_underrun(ctx.lowLatency);
      for (std::uint32_t s = 0; s < channels; ++s) verstumme(out[s], n);
      return;
    }
    rt_stretch_set_channel(engine, c, in[c].data, in[c].stride, out[c].data, out[c].stride);
  }
  if (engine == nullptr) {
    // No engine to write the output: stale platform memory must not be replayed.
    for (std::uint32_t s = 0; s < channels; ++s) verstumme(out[s], n);
    return;
  }
  const uint64_t before = rt_stretch_dropouts(engine);
  rt_stretch_process(engine, n);
  // Its worker late (or the library lagging past the primed output): heard as a gap.
  if (rt_stretch_dropouts(engine) != before) rt_engine_note_underrun(ctx.lowLatency);
}

// Splice path: all channels or none, since its taps jump together.
void renderSplice(const RenderContext& ctx, const Kanaele& in, const Kanaele& out, std::uint32_t channels,
                  std::uint32_t n) noexcept {
  for (std::uint32_t c = 0; c < channels; ++c) {
    if (in[c].data == nullptr || out[c].data == nullptr) {
      rt_engine_note_underrun(ctx.lowLatency);
      for (std::uint32_t s = 0; s < channels; ++s) verstumme(out[s], n);
      return;
    }
    rt_splice_set_channel(ctx.splice, c, in[c].data, in[c].stride, out[c].data, out[c].stride);
  }
  rt_splice_process(ctx.splice, n);
}

void renderLowLatency(const RenderContext& ctx, const Kanaele& in, const Kanaele& out, std::uint32_t channels,
                      std::uint32_t n) noexcept {
  for (std::uint32_t c = 0; c < channels; ++c) {
    if (in[c].data == nullptr || out[c].data == nullptr) {
      rt_engine_note_underrun(ctx.lowLatency);
      verstumme(out[c], n);
      continue;
    }
    rt_engine_process_channel(ctx.lowLatency, c, in[c].data, in[c].stride, out[c].data, out[c].stride, n);
  }
}

}  // namespace

void renderBlock(RenderContext* context, const AudioBufferList* input, AudioBufferList* output) noexcept {
  rt_fpu_flush_denormals();
  if (context == nullptr) return;
  RenderContext& ctx = *context;
  const Liste inListe = liste(input);
  const Liste outListe = liste(output);

  const std::uint32_t outFrames = Ausgabepuffer::rahmen(outListe.first, outListe.count, kAudioBufferStride);
  if (outFrames < 1) return;
  const std::uint32_t n =
      std::min(Ausgabepuffer::rahmen(inListe.first, inListe.count, kAudioBufferStride), outFrames);
  // What a shorter input cannot fill stays silent.
  if (n < outFrames) Ausgabepuffer::verstummeAb(outListe.first, outListe.count, kAudioBufferStride, n);
  if (n < 1) return;

  const std::uint32_t channels = std::min(ctx.channelCount, kMaxRenderChannels);
  // Channel 0 feeds the analysis even when nothing is processed.
  Kanaele in(inListe, std::max(channels, 1u));
  const Kanaele out(outListe, channels);

  if (in[0].data != nullptr) rt_fifo_write(ctx.analysisFifo, in[0].data, in[0].stride, n);
  if (ctx.gapfill != nullptr) fuelleLuecken(ctx.gapfill, in, channels, n);

  const std::uint64_t t0 = ctx.hostClock();

  int32_t switched = 0;  // engine resets happen on the control side
  const int32_t engine = rt_switch_begin_block(ctx.switcher, n, &switched);
  if (engine != 0) {
    renderStretch(ctx, engine == 2 ? ctx.balanced : ctx.highQuality, in, out, channels, n);
  } else if (ctx.splice != nullptr) {
    renderSplice(ctx, in, out, channels, n);
  } else {
    renderLowLatency(ctx, in, out, channels, n);
  }

  for (std::uint32_t c = 0; c < channels; ++c) {
    if (out[c].data != nullptr) rt_switch_apply_fade(ctx.switcher, out[c].data, out[c].stride, n);
  }
  // Devices with more channels than the tap get silence on the rest.
  for (std::uint32_t c = channels;
       Ausgabepuffer::verstumme(outListe.first, outListe.count, kAudioBufferStride, c, n); ++c) {
  }

  rt_switch_note_levels(ctx.switcher, peak(in, channels, n), peak(out, channels, n));

  const std::uint64_t t1 = ctx.hostClock();
  rt_switch_note_block_time(ctx.switcher, toNanos(ctx, t1 - t0), n, ctx.sampleRate);
  if (ctx.lastCallbackStart != 0) {
    rt_switch_note_callback_gap(ctx.switcher, toNanos(ctx, t0 - ctx.lastCallbackStart), n, ctx.sampleRate);
  }
  ctx.lastCallbackStart = t0;
}

}  // namespace korvani::audio
