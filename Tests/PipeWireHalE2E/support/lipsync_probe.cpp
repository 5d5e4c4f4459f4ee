// A native player that measures its own lip sync: it plays silence with a
// single-sample click every `period` seconds through whatever sink it is routed
// to, and records the speaker's monitor in the same process. Both streams run
// on the graph's clock, so a click's arrival is a distance in graph frames.
//
//   lipsync_probe SPEAKER SECONDS [PERIOD]
//
// Prints, one per line, as they happen:
//   delay FRAMES RATE QUANTUM      what pw_stream_get_time tells the player now
//   click MEASURED TOLD QUANTUM    a click heard MEASURED frames after it was
//                                  written (the centre of its energy); TOLD the
//                                  delay reported at that moment
// and "end" when SECONDS have passed.
#include <pipewire/pipewire.h>
#include <spa/node/io.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ProbeStreams.h"

namespace {

using probe::kChannels;
using probe::kRate;
constexpr std::size_t kRing = 64;

struct Emitted {
  std::atomic<std::int64_t> at{-1};  // graph frame the click was written for
  std::atomic<std::int64_t> told{0};
};

struct Probe {
  pw_thread_loop* loop = nullptr;
  pw_stream* player = nullptr;
  pw_stream* recorder = nullptr;
  spa_hook playerHook{}, recorderHook{};
  // The graph clock of each stream's cycle: both run under the same driver,
  // so its position is one frame count for both.
  std::atomic<spa_io_position*> playerPosition{nullptr}, recorderPosition{nullptr};
  std::uint32_t period = kRate / 2;
  std::uint64_t written = 0;  // player frames so far (player thread)

  std::atomic<std::int64_t> delay{0};
  std::atomic<std::uint32_t> quantum{0};
  std::array<Emitted, kRing> emitted{};
  std::atomic<std::size_t> emittedCount{0};

  // Heard clicks, recorder thread -> main thread.
  std::array<std::atomic<std::int64_t>, kRing> heardAt{};
  std::atomic<std::size_t> heardCount{0};
  // Recorder thread: the click being heard, from its first rise until
  // windowEnd, and no new click before quietUntil.
  std::int64_t windowStart = 0, windowEnd = -1, quietUntil = 0;
  double energy = 0.0, moment = 0.0;
};

void onPlay(void* data) {
  auto* p = static_cast<Probe*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(p->player);
  if (b == nullptr) return;
  spa_buffer* buf = b->buffer;
  auto* dst = static_cast<float*>(buf->datas[0].data);
  if (dst == nullptr) {
    pw_stream_queue_buffer(p->player, b);
    return;
  }
  const std::uint32_t stride = sizeof(float) * kChannels;
  std::uint32_t frames = buf->datas[0].maxsize / stride;
  if (b->requested != 0) frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(b->requested));
  pw_time t{};
  pw_stream_get_time_n(p->player, &t, sizeof t);
  const spa_io_position* pos = p->playerPosition.load(std::memory_order_relaxed);
  const std::int64_t cycle = pos != nullptr ? static_cast<std::int64_t>(pos->clock.position) : 0;
  p->delay.store(t.delay, std::memory_order_relaxed);
  p->quantum.store(frames, std::memory_order_relaxed);
  std::memset(dst, 0, static_cast<std::size_t>(frames) * stride);
  for (std::uint32_t i = 0; i < frames; ++i) {
    if ((p->written + i) % p->period != p->period / 2) continue;
    for (std::uint32_t c = 0; c < kChannels; ++c) dst[i * kChannels + c] = 0.8f;
    const std::size_t n = p->emittedCount.load(std::memory_order_relaxed);
    Emitted& e = p->emitted[n % kRing];
    e.at.store(cycle + i, std::memory_order_relaxed);
    e.told.store(t.delay, std::memory_order_relaxed);
    p->emittedCount.store(n + 1, std::memory_order_release);
  }
  p->written += frames;
  buf->datas[0].chunk->offset = 0;
  buf->datas[0].chunk->stride = static_cast<std::int32_t>(stride);
  buf->datas[0].chunk->size = frames * stride;
  pw_stream_queue_buffer(p->player, b);
}

// A click through a pitch shifter is smeared over some milliseconds, and
// which lobe is loudest changes from click to click; its arrival is the
// centre of its energy over 50 ms from its first rise.
void onRecord(void* data) {
  auto* p = static_cast<Probe*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(p->recorder);
  if (b == nullptr) return;
  spa_buffer* buf = b->buffer;
  const auto* src = static_cast<const float*>(buf->datas[0].data);
  const spa_io_position* pos = p->recorderPosition.load(std::memory_order_relaxed);
  const std::int64_t cycle = pos != nullptr ? static_cast<std::int64_t>(pos->clock.position) : 0;
  if (src != nullptr && pos != nullptr) {
    const std::uint32_t frames = buf->datas[0].chunk->size / (sizeof(float) * kChannels);
    const auto* s = src + buf->datas[0].chunk->offset / sizeof(float);
    for (std::uint32_t i = 0; i < frames; ++i) {
      const std::int64_t at = cycle + i;
      const float v = std::fabs(s[i * kChannels]);
      if (p->windowEnd >= 0) {
        const double e = static_cast<double>(v) * static_cast<double>(v);
        p->energy += e;
        p->moment += e * static_cast<double>(at - p->windowStart);
        if (at < p->windowEnd) continue;
        const std::size_t n = p->heardCount.load(std::memory_order_relaxed);
        p->heardAt[n % kRing].store(p->windowStart + std::llround(p->moment / p->energy), std::memory_order_relaxed);
        p->heardCount.store(n + 1, std::memory_order_release);
        p->windowEnd = -1;
        continue;
      }
      if (at < p->quietUntil || v < 0.02f) continue;
      // A window from a little before the first rise over the smear of the
      // stretchers; what came before the rise is below the threshold.
      p->windowStart = at;
      p->windowEnd = at + kRate / 20;
      p->quietUntil = at + p->period / 2;
      p->energy = static_cast<double>(v) * static_cast<double>(v);
      p->moment = 0.0;
    }
  }
  pw_stream_queue_buffer(p->recorder, b);
}

const pw_stream_events playerEvents =
    probe::streamEvents(onPlay, probe::keepPosition<Probe, &Probe::playerPosition>);
const pw_stream_events recorderEvents =
    probe::streamEvents(onRecord, probe::keepPosition<Probe, &Probe::recorderPosition>);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SPEAKER SECONDS [PERIOD]\n", argv[0]);
    return 2;
  }
  const std::string speaker = argv[1];
  const double seconds = std::atof(argv[2]);
  pw_init(&argc, &argv);
  static Probe p;
  if (argc > 3) p.period = static_cast<std::uint32_t>(std::atof(argv[3]) * kRate);
  if (!probe::open(p, "lipsync-probe", speaker, "Movie", "256/48000", &playerEvents, &recorderEvents)) return 1;

  std::size_t matched = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto nextDelay = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() >= nextDelay && p.quantum.load() != 0) {
      std::printf("delay %lld %u %u\n", static_cast<long long>(p.delay.load()), kRate, p.quantum.load());
      nextDelay += std::chrono::milliseconds(100);
    }
    // Each heard click belongs to the last click written before it.
    const std::size_t heard = p.heardCount.load(std::memory_order_acquire);
    for (; matched < heard; ++matched) {
      const std::int64_t at = p.heardAt[matched % kRing].load(std::memory_order_relaxed);
      const std::size_t emitted = p.emittedCount.load(std::memory_order_acquire);
      std::int64_t best = -1, told = 0;
      for (std::size_t k = emitted > kRing ? emitted - kRing : 0; k < emitted; ++k) {
        const std::int64_t e = p.emitted[k % kRing].at.load(std::memory_order_relaxed);
        if (e <= at && e > best) best = e, told = p.emitted[k % kRing].told.load(std::memory_order_relaxed);
      }
      if (best >= 0)
        std::printf("click %lld %lld %u\n", static_cast<long long>(at - best), static_cast<long long>(told),
                    p.quantum.load());
    }
    std::fflush(stdout);
  }
  std::printf("end\n");
  std::fflush(stdout);
  probe::close(p);
  pw_deinit();
  return 0;
}
