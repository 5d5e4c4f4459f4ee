// Cost of the render block path with the low-latency engine, 48 kHz stereo as
// PipeWire delivers it (one planar buffer per channel). Goal: real-time processing
// at 48 kHz costs at most 0.3 % of one core ("core_pct").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "KorvaniTuner/Audio/RenderBlock.h"

namespace {

using namespace korvani::audio;

constexpr double kRate = 48000.0;

void BM_RenderBlockLowLatency(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  RenderContext ctx;
  ctx.analysisFifo = rt_fifo_create(65536);
  ctx.switcher = rt_switch_create(kRate);
  ctx.channelCount = 2;
  ctx.lowLatency = rt_engine_create(2048, kRate);
  ctx.sampleRate = kRate;
  rt_engine_set_factor(ctx.lowLatency, 432.0 / 440.0);
  rt_engine_reset(ctx.lowLatency);

  std::vector<float> inL(frames), inR(frames), outL(frames), outR(frames);
  for (std::uint32_t f = 0; f < frames; ++f) {
    inL[f] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * f / kRate));
    inR[f] = static_cast<float>(0.5 * std::cos(2.0 * std::numbers::pi * 440.0 * f / kRate));
  }
  AudioBuffer inBuf[2] = {{1, frames * 4, inL.data()}, {1, frames * 4, inR.data()}};
  AudioBuffer outBuf[2] = {{1, frames * 4, outL.data()}, {1, frames * 4, outR.data()}};
  const AudioBufferList in{2, inBuf};
  AudioBufferList out{2, outBuf};

  // Nobody drains the analysis FIFO here: the producer never looks at the
  // consumer, so its cost is the same either way.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    renderBlock(&ctx, &in, &out);
    benchmark::DoNotOptimize(outL.data());
    benchmark::DoNotOptimize(outR.data());
  }
  const double elapsedNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const double nsPerFrame = elapsedNs / (static_cast<double>(state.iterations()) * frames);
  state.counters["ns_per_frame"] = nsPerFrame;
  // CPU seconds per second of audio at 48 kHz, in percent of one core.
  state.counters["core_pct"] = nsPerFrame * kRate * 1e-9 * 100.0;

  rt_engine_destroy(ctx.lowLatency);
  rt_switch_destroy(ctx.switcher);
  rt_fifo_destroy(ctx.analysisFifo);
}

}  // namespace

BENCHMARK(BM_RenderBlockLowLatency)->Arg(128)->Arg(512)->Arg(1024);
BENCHMARK_MAIN();
