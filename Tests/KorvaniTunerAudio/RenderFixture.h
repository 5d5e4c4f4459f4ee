// A chain's real-time objects and buffer lists for driving the render path by hand.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "KorvaniTuner/Audio/RenderBlock.h"

namespace korvani::audio::test {

// Virtual host clock: every read returns `now` and then advances it by `tick`.
inline std::uint64_t gNow = 0;
inline std::uint64_t gTick = 0;
inline std::uint64_t virtualClock() noexcept {
  const std::uint64_t t = gNow;
  gNow += gTick;
  return t;
}

// Owned buffers: one record per entry of `channels`, `frames` frames each.
struct Buffers {
  std::vector<std::vector<float>> storage;
  std::vector<AudioBuffer> records;
  AudioBufferList list{};

  Buffers(std::initializer_list<std::uint32_t> channels, std::uint32_t frames, float fill = 0.0f) {
    for (const std::uint32_t c : channels) storage.emplace_back(std::size_t{c} * frames, fill);
    std::size_t i = 0;
    for (const std::uint32_t c : channels) {
      auto& s = storage[i++];
      records.push_back({c, static_cast<std::uint32_t>(s.size() * sizeof(float)), s.empty() ? nullptr : s.data()});
    }
    list = {static_cast<std::uint32_t>(records.size()), records.empty() ? nullptr : records.data()};
  }
  float& at(std::size_t buffer, std::size_t frame, std::size_t channel = 0) {
    return storage[buffer][frame * records[buffer].channelCount + channel];
  }
};

struct Chain {
  RenderContext ctx;
  Chain(std::uint32_t channels = 2, std::uint32_t grain = 64, double rate = 48000) {
    ctx.analysisFifo = rt_fifo_create(65536);
    ctx.switcher = rt_switch_create(rate);
    ctx.channelCount = channels;
    ctx.lowLatency = rt_engine_create(grain, rate);
    ctx.balanced = nullptr;     // the stretch adapter is not part of these tests
    ctx.highQuality = nullptr;
    ctx.sampleRate = rate;
  }
  ~Chain() {
    rt_engine_destroy(ctx.lowLatency);
    rt_switch_destroy(ctx.switcher);
    rt_fifo_destroy(ctx.analysisFifo);
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  void render(const Buffers& in, Buffers& out) { renderBlock(&ctx, &in.list, &out.list); }
  std::vector<float> drainFifo() {
    std::vector<float> v(65536);
    v.resize(rt_fifo_read(ctx.analysisFifo, v.data(), 65536));
    return v;
  }
};

}  // namespace korvani::audio::test
