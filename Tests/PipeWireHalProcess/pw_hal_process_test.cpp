// The filter's process callback as the IO procedure's caller: buffer lists of
// one channel per port, zeroed outputs, missing ports as channels without data,
// pass-through while no procedure runs, no allocation, and a stop that waits
// for a call in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "KorvaniTuner/Audio/RenderBlock.h"
#include "pipewire/PwHalProcess.h"

using namespace korvani::audio;

namespace {

constexpr uint32_t kFrames = 64;

// Filled by recordingProc on each call. The lists are copied as descriptors, not samples, so their
// data pointers can still be compared with the port buffers after the call returns.
struct Seen {
  uint32_t bufferCount = 0;
  std::vector<AudioBuffer> in, out;
  bool outputsZeroOnEntry = true;
  int calls = 0;
};

// The zero check has to come before the fill, which overwrites the same memory. The fill value
// identifies the channel: buffer 0 gets 0.25, buffer 1 gets 0.5. Buffers without data are skipped
// but keep their index.
void recordingProc(void* context, const AudioBufferList* in, AudioBufferList* out) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->calls;
  seen->bufferCount = in->bufferCount;
  seen->in.assign(in->buffers, in->buffers + in->bufferCount);
  seen->out.assign(out->buffers, out->buffers + out->bufferCount);
  for (uint32_t b = 0; b < out->bufferCount; ++b) {
    float* d = out->buffers[b].data;
    if (d == nullptr) continue;
    for (uint32_t i = 0; i < kFrames; ++i) seen->outputsZeroOnEntry = seen->outputsZeroOnEntry && d[i] == 0.0f;
    for (uint32_t i = 0; i < kFrames; ++i) d[i] = 0.25f * static_cast<float>(b + 1);
  }
}

// The pointer arrays are initialised from the vectors, so they must be declared after them, and a
// copied Ports would still point into the original. Outputs start at 9.0 so that a port left alone
// can be told from one that was zeroed or written.
struct Ports {
  std::vector<float> in0 = std::vector<float>(kFrames, 0.5f), in1 = std::vector<float>(kFrames, -0.5f);
  std::vector<float> out0 = std::vector<float>(kFrames, 9.0f), out1 = std::vector<float>(kFrames, 9.0f);
  const float* inputs[2] = {in0.data(), in1.data()};
  float* outputs[2] = {out0.data(), out1.data()};
};

TEST(PwHalProcess, WithoutAProcedureTheTapPassesThroughAndAnUnlinkedInputIsSilence) {
  AggregateRt rt;
  Ports p;
  p.inputs[1] = nullptr;  // input port 1 not linked
  korvani_pw_hal_process(&rt, p.inputs, p.outputs, 2, kFrames);
  EXPECT_EQ(p.out0, p.in0);
  EXPECT_EQ(p.out1, std::vector<float>(kFrames, 0.0f));

  p.outputs[0] = nullptr;  // an unlinked output needs no writing
  // Nothing is compared here: the call only has to return with both an input and an output pointer
  // null.
  korvani_pw_hal_process(&rt, p.inputs, p.outputs, 2, kFrames);
}

TEST(PwHalProcess, TheProcedureGetsOneChannelPerPortAndZeroedOutputs) {
  AggregateRt rt;
  Seen seen;
  rt.storage = RtSlot{recordingProc, &seen};
  // The slot points at storage inside the same object, so storage is filled in before the pointer
  // is published.
  rt.slot.store(&rt.storage);
  Ports p;
  p.inputs[1] = nullptr;
  p.outputs[0] = nullptr;
  korvani_pw_hal_process(&rt, p.inputs, p.outputs, 2, kFrames);

  ASSERT_EQ(seen.calls, 1);
  ASSERT_EQ(seen.bufferCount, 2u);
  for (const auto& b : seen.in) {
    EXPECT_EQ(b.channelCount, 1u);
    EXPECT_EQ(b.dataByteSize, kFrames * 4);
  }
  EXPECT_EQ(seen.in[0].data, p.in0.data());
  EXPECT_EQ(seen.in[1].data, nullptr) << "a missing port is a channel without data";
  EXPECT_EQ(seen.out[0].data, nullptr);
  EXPECT_EQ(seen.out[1].data, p.out1.data());
  EXPECT_TRUE(seen.outputsZeroOnEntry) << "output buffers must arrive zeroed";
  // 0.25 * (1 + 1) = 0.5: port 1 is still buffer 1 although port 0 has no data.
  EXPECT_EQ(p.out1, std::vector<float>(kFrames, 0.5f));
  EXPECT_EQ(p.out0, std::vector<float>(kFrames, 9.0f)) << "the unlinked port's memory is not ours";

  rt.quiesce();
  korvani_pw_hal_process(&rt, p.inputs, p.outputs, 2, kFrames);
  EXPECT_EQ(seen.calls, 1) << "called after the stop";
}

// The render path with a real engine behind the callback: a thousand cycles
// without a single allocation.
TEST(PwHalProcess, RenderPathThroughTheCallbackAllocatesNothing) {
  KORVANI_REQUIRE_ALLOC_COUNTING();
  rt_engine* dsp = rt_engine_create(2048, 48000.0);
  rt_switch* sw = rt_switch_create(48000.0);
  rt_fifo* fifo = rt_fifo_create(65536);
  ASSERT_NE(dsp, nullptr);
  rt_engine_set_factor(dsp, 432.0 / 440.0);
  RenderContext ctx;
  ctx.analysisFifo = fifo;
  ctx.switcher = sw;
  ctx.channelCount = 2;
  ctx.lowLatency = dsp;
  ctx.sampleRate = 48000.0;
  AggregateRt rt;
  // A lambda without captures converts to the plain procedure pointer; everything it needs comes
  // through the context, so ctx must outlive the published slot.
  rt.storage = RtSlot{[](void* c, const AudioBufferList* in, AudioBufferList* out) {
                        renderBlock(static_cast<RenderContext*>(c), in, out);
                      },
                      &ctx};
  rt.slot.store(&rt.storage);
  Ports p;
  {
    // Opened after the engine, FIFO, switch and ports exist, so only the cycles themselves are
    // counted.
    korvani::test::AllocScope scope;
    for (int i = 0; i < 1000; ++i) korvani_pw_hal_process(&rt, p.inputs, p.outputs, 2, kFrames);
    EXPECT_EQ(scope.allocations(), 0u);
  }
  EXPECT_EQ(rt_switch_frames(sw), 1000u * kFrames);
  EXPECT_EQ(rt_engine_underruns(dsp), 0u);
  // Stopped before the objects that ctx points to are destroyed.
  rt.quiesce();
  rt_fifo_destroy(fifo);
  rt_switch_destroy(sw);
  rt_engine_destroy(dsp);
}

// A ticket counter shared by both threads: whoever finishes first takes 1, the other 2.
std::atomic<int> gOrder{0};
std::atomic<bool> gInProc{false}, gRelease{false};
std::atomic<int> gProcFinished{0};

void holdingProc(void*, const AudioBufferList*, AudioBufferList*) {
  gInProc.store(true);
  while (!gRelease.load()) std::this_thread::yield();
  // The ticket is taken as the last act of the procedure, so a stop that truly waited must draw a
  // higher one.
  gProcFinished.store(++gOrder);
}

TEST(PwHalProcess, StopWaitsForTheCallInFlight) {
  AggregateRt rt;
  rt.storage = RtSlot{holdingProc, nullptr};
  rt.slot.store(&rt.storage);
  Ports p;
  std::thread data([&] { korvani_pw_hal_process(&rt, p.inputs, p.outputs, 2, kFrames); });
  while (!gInProc.load()) std::this_thread::yield();
  std::atomic<bool> stopping{false};
  std::atomic<int> stopReturned{0};
  std::thread control([&] {
    stopping.store(true);
    rt.quiesce();
    stopReturned.store(++gOrder);
  });
  while (!stopping.load()) std::this_thread::yield();
  // A stop that returned during these yields would take ticket 1 and leave the procedure 2,
  // failing the comparison below.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();  // give a wrong stop the chance to return early
  // Must precede the joins, since the procedure spins until it is released.
  gRelease.store(true);
  data.join();
  control.join();
  EXPECT_LT(gProcFinished.load(), stopReturned.load()) << "the stop returned while the procedure ran";
}

}  // namespace
