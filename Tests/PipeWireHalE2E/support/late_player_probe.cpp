// A player that misses cycles, as one does under load: it plays a steady tone
// in 1024-frame cycles, and every PERIOD seconds (from 1.5 s on) it hands over
// nothing for one cycle and then goes on where it stopped. The speaker's
// monitor is recorded in the same process, each block at its place on the
// graph's clock, into memory allocated beforehand; a cycle the recorder itself
// missed stays a hole.
//
//   late_player_probe SPEAKER SECONDS PERIOD HEARD_HZ
//
// At the end, per missed cycle: "miss FRAME heard 0|1", whether the tone left
// its course (the residual of the two-term sine recursion at HEARD_HZ above 2 %
// of the amplitude) from a quantum before the miss to 120 ms after it (an
// engine's latency and smear); then "elsewhere FRAME" for each such place
// outside those windows (10 ms apart at least) and "summary misses N heard H
// elsewhere E".
#include <pipewire/pipewire.h>
#include <spa/node/io.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ProbeStreams.h"

namespace {

using probe::kChannels;
using probe::kRate;
constexpr double kToneHz = 440.0;
constexpr std::size_t kMaxMisses = 64;

struct Probe {
  pw_thread_loop* loop = nullptr;
  pw_stream* player = nullptr;
  pw_stream* recorder = nullptr;
  std::atomic<spa_io_position*> playerPosition{nullptr}, recorderPosition{nullptr};

  // Player thread.
  std::int64_t nextMiss = -1;
  std::int64_t period = kRate / 2;
  std::uint64_t written = 0;
  std::array<std::atomic<std::int64_t>, kMaxMisses> misses{};
  std::atomic<std::size_t> missCount{0};

  // Recorder thread: channel 0 from the first recorded frame on, NaN where nothing came.
  std::vector<float> heard;
  std::atomic<std::int64_t> origin{-1};
};

void onPlay(void* data) {
  auto* p = static_cast<Probe*>(data);
  const spa_io_position* pos = p->playerPosition.load(std::memory_order_relaxed);
  if (pos == nullptr) return;
  const auto cycle = static_cast<std::int64_t>(pos->clock.position);
  if (p->nextMiss < 0) p->nextMiss = cycle + kRate * 3 / 2;  // past being moved into the chain
  if (cycle >= p->nextMiss) {
    const std::size_t n = p->missCount.load(std::memory_order_relaxed);
    if (n < kMaxMisses) {
      p->misses[n].store(cycle, std::memory_order_relaxed);
      p->missCount.store(n + 1, std::memory_order_release);
    }
    p->nextMiss += p->period;
    return;  // nothing handed over for this cycle: the sink mixes silence
  }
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
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(p->written + i) / kRate;
    const auto v = static_cast<float>(0.3 * std::sin(2.0 * M_PI * kToneHz * t));
    for (std::uint32_t c = 0; c < kChannels; ++c) dst[i * kChannels + c] = v;
  }
  p->written += frames;
  buf->datas[0].chunk->offset = 0;
  buf->datas[0].chunk->stride = static_cast<std::int32_t>(stride);
  buf->datas[0].chunk->size = frames * stride;
  pw_stream_queue_buffer(p->player, b);
}

void onRecord(void* data) {
  auto* p = static_cast<Probe*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(p->recorder);
  if (b == nullptr) return;
  const spa_buffer* buf = b->buffer;
  const auto* src = static_cast<const float*>(buf->datas[0].data);
  const spa_io_position* pos = p->recorderPosition.load(std::memory_order_relaxed);
  if (src != nullptr && pos != nullptr) {
    const auto cycle = static_cast<std::int64_t>(pos->clock.position);
    std::int64_t origin = p->origin.load(std::memory_order_relaxed);
    if (origin < 0) {
      origin = cycle;
      p->origin.store(origin, std::memory_order_release);
    }
    const std::uint32_t frames = buf->datas[0].chunk->size / (sizeof(float) * kChannels);
    const auto* s = src + buf->datas[0].chunk->offset / sizeof(float);
    for (std::uint32_t i = 0; i < frames; ++i) {
      const std::int64_t at = cycle + i - origin;
      if (at >= 0 && at < static_cast<std::int64_t>(p->heard.size()))
        p->heard[static_cast<std::size_t>(at)] = s[i * kChannels];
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
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s SPEAKER SECONDS PERIOD HEARD_HZ\n", argv[0]);
    return 2;
  }
  const std::string speaker = argv[1];
  const double seconds = std::atof(argv[2]);
  const double heardHz = std::atof(argv[4]);
  pw_init(&argc, &argv);
  static Probe p;
  p.period = static_cast<std::int64_t>(std::atof(argv[3]) * kRate);
  p.heard.assign(static_cast<std::size_t>((seconds + 1.0) * kRate), std::numeric_limits<float>::quiet_NaN());
  if (!probe::open(p, "late-player-probe", speaker, "Music", "1024/48000", &playerEvents, &recorderEvents)) return 1;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  probe::close(p);

  // The tone's amplitude as heard, then where it left its course.
  const std::vector<float>& x = p.heard;
  double sumSq = 0.0;
  std::size_t n = 0;
  for (const float v : x)
    if (!std::isnan(v)) sumSq += static_cast<double>(v) * static_cast<double>(v), ++n;
  const double threshold = 0.02 * (n > 0 ? std::sqrt(2.0 * sumSq / static_cast<double>(n)) : 1.0);
  const double c = 2.0 * std::cos(2.0 * M_PI * heardHz / kRate);
  std::vector<std::int64_t> found;
  for (std::size_t i = 2; i < x.size(); ++i) {
    if (std::isnan(x[i]) || std::isnan(x[i - 1]) || std::isnan(x[i - 2])) continue;
    const double r = static_cast<double>(x[i]) - c * static_cast<double>(x[i - 1]) + static_cast<double>(x[i - 2]);
    if (std::fabs(r) > threshold) found.push_back(static_cast<std::int64_t>(i));
  }
  const std::int64_t origin = p.origin.load();
  const std::size_t misses = p.missCount.load();
  std::size_t heardMisses = 0;
  std::vector<bool> explained(found.size(), false);
  for (std::size_t m = 0; m < misses; ++m) {
    const std::int64_t at = p.misses[m].load() - origin;
    bool heard = false;
    for (std::size_t f = 0; f < found.size(); ++f) {
      if (found[f] >= at - 256 && found[f] <= at + kRate * 3 / 25) heard = true, explained[f] = true;
    }
    heardMisses += heard ? 1 : 0;
    std::printf("miss %lld heard %d\n", static_cast<long long>(at), heard ? 1 : 0);
  }
  // Places elsewhere, each run of them 10 ms apart counted once.
  std::size_t elsewhere = 0;
  std::int64_t last = std::numeric_limits<std::int64_t>::min() / 2;
  for (std::size_t f = 0; f < found.size(); ++f) {
    if (explained[f]) continue;
    if (found[f] - last > kRate / 100) {
      ++elsewhere;
      std::printf("elsewhere %lld\n", static_cast<long long>(found[f]));
    }
    last = found[f];
  }
  std::printf("summary misses %zu heard %zu elsewhere %zu\n", misses, heardMisses, elsewhere);
  pw_deinit();
  return 0;
}
