// Stretch engine adapter over Rubber Band 3 in real-time mode (pitch scale only,
// time ratio 1).
//
// The library returns output in bursts whose lag behind the input depends on
// the pitch scale, so N frames in, N frames out is made here: every chunk goes
// into the library, everything it has ready is moved into a per-channel output
// FIFO, and exactly as many frames as went in are taken out. After a reset the
// FIFO holds `primeFrames` zeros, measured at creation as the worst shortfall
// of the library over the factors the program produces, so the FIFO does not
// run dry there and the delay through the adapter stays constant.
//
// Factors outside that range (the engines accept 0.25 to 4) are reached by
// gliding: the library's lag then grows without running the FIFO dry, which it
// does when the library starts cold at such a factor, so a reset there starts
// at the nearest end of the range. Should the FIFO still run dry, the missing
// frames are padded with silence and counted, and the delay grows by them until
// the next reset. Priming for a cold start at 0.25 instead would cost every
// user 70 to 115 ms more latency for factors the program does not produce.
//
// The library does not spread its work: most calls of a 256-frame block cost
// a few percent of the block's time, but some carry a whole analysis frame in
// one call (about 1 to 3.5 ms here), however small the blocks it is fed; no
// splitting on our side spreads that. So a chain may move the library onto a
// worker thread of the instance (rt_stretch_run_on_worker): the audio thread
// then only copies blocks in and out and posts a semaphore, and the worker has
// a fixed slack (the latency it adds) for each block. A block larger than that
// slack (the graph's quantum went up) is processed on the caller's thread as
// without a worker, which the bursts fit at such quanta; the output ring keeps
// the same delay either way, so the latency never changes and a change of the
// quantum in either direction loses nothing.
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <rubberband/RubberBandStretcher.h>

#include "PelmarStretch/PelmarStretch.h"
#include "rt_stretch_internal.h"

namespace {

using RubberBand::RubberBandStretcher;

constexpr uint32_t kMaxChannels = 8;
constexpr uint32_t kMaxBlockLimit = 1u << 22;
constexpr double kMinRate = 8000.0;
constexpr double kMaxRate = 768000.0;
constexpr double kMinFactor = 0.25;
constexpr double kMaxFactor = 4.0;
constexpr double kGlideSeconds = 0.05;     // one-pole time constant of the factor glide
constexpr double kApplyThreshold = 1e-7;   // smaller steps are not worth a library call
// Block lengths up to this select the balanced configuration, longer ones the
// high-quality one. The library picks its own window and hop from its options,
// so the block length chooses nothing else and the interval is validated only.
constexpr double kBalancedMaxMs = 120.0;

// Both engines run R3 with the short window, pitch changes by the consistent
// method and channels together; chosen by bench/stretch_wahl (table and reasons
// in its README), at 44.1, 48 and 96 kHz on tones, chords and music:
// - The standard window costs 2.6 to 3.2 times the processor time and 35 ms more
//   delay, yet smears chords: C4+G4 as harmonic tones keep -27 to -32 dB of
//   energy off the partials against -40 to -53 dB with the short window, and
//   music is further from an exact shift. So nothing longer is cleaner, and
//   high quality takes the short window too.
// - The high-quality pitch method delays about 6 ms less (high speed does not),
//   but both click when a glide crosses factor 1 (-31 to -38 dB above 2 kHz on
//   a 440 Hz sine, against -92 dB) and their delay moves with the factor: out
//   for live glides.
// - Formant preservation adds 1 to 19 dB of off-partial energy; channels apart
//   keep each side closer to the exact shift but drift the stereo image (their
//   mono sum is 0.7 to 1.1 dB further off); R2 leaves steady tones unshifted with its
//   transient handling on, and with it off smears them and is furthest from
//   the exact shift on music.
// Balanced thus lands 2 ms above its 60 ms goal at 48 kHz: the library alone
// lags 59.6 ms over the factors the program produces.
constexpr RubberBandStretcher::Options kBalancedOptions =
    RubberBandStretcher::OptionEngineFiner | RubberBandStretcher::OptionWindowShort |
    RubberBandStretcher::OptionPitchHighConsistency | RubberBandStretcher::OptionChannelsTogether;
constexpr RubberBandStretcher::Options kHighQualityOptions = kBalancedOptions;

// The factors the program produces (presets, free A4, automatic correction)
// lie within about 0.83 to 1.2; the FIFO is primed for the worst of these.
// The library lags most at the low end and briefly right after a start at 1.
constexpr double kPrimeFactorMin = 0.83;
constexpr double kPrimeFactorMax = 1.2;
constexpr std::array<double, 4> kPrimeFactors = {kPrimeFactorMin, 432.0 / 440.0, 1.0, kPrimeFactorMax};
// Visiting these once at creation makes the library do its per-ratio and
// first-use allocations there instead of on the audio thread.
constexpr std::array<double, 10> kWarmFactors = {1.0, 0.25, 4.0, 0.5, 2.0, 0.83, 1.2, 0.7, 1.5, 1.0};
// Tiny host blocks and blocks of the maximum size each need a few frames more
// than those in between; the worst lag shows within the first few windows.
constexpr std::array<uint32_t, 2> kMeasureBlocks = {16, 4096};
constexpr double kMeasureSeconds = 0.5;
// Gliding away from the factor of a reset lags up to about 30 frames more than
// starting cold there.
constexpr uint32_t kPrimeMarginFrames = 32;

struct Slot {
  const float* input = nullptr;
  uint32_t inputStride = 1;
  float* output = nullptr;
  uint32_t outputStride = 1;
};
using Slots = std::array<Slot, kMaxChannels>;

inline float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0f; }

// The worker's slack when the caller names none: PipeWire's usual quantum.
constexpr uint32_t kDefaultWorkerFrames = 1024;
// The rings hold at least this many frames, so a block of the largest quantum
// PipeWire runs (8192) fits beside the slack.
constexpr size_t kMinRingFrames = 32768;
// Who runs the library at the moment (Worker::owner).
constexpr uint8_t kOwnerNone = 0;
constexpr uint8_t kOwnerWorker = 1;
constexpr uint8_t kOwnerCaller = 2;
// Below PipeWire's data threads (88 by default), so the graph itself always
// goes first, and above every ordinary process, so a loaded machine does not
// hold the worker back. Without the right to it the worker runs unprioritised.
constexpr int kWorkerPriority = 70;

// The library on a thread of its own. The caller's thread and the worker share
// two single-producer rings with monotonic frame counters: the input ring
// (caller writes, worker reads) and the output ring (worker writes, caller
// reads). The output ring starts with `extraFrames` zeros: the worker has that
// long to process a block before the caller needs its output. `owner` hands the
// library to one of the two without waiting: whoever does not get it leaves the
// queued input to the other.
struct Worker {
  std::thread thread;
  sem_t wake{};
  bool semaphoreReady = false;
  bool manual = false;  // tests drive the worker step themselves
  std::mutex busy;      // held by the worker while it runs; a reset waits on it, the audio thread never
  std::atomic<bool> stop{false};
  std::atomic<bool> realtime{false};

  size_t capacity = 0;  // frames per channel, a power of two
  size_t mask = 0;
  std::vector<float> inRing;   // planar, channel c at c × capacity
  std::vector<float> outRing;  // planar, channel c at c × capacity
  std::atomic<uint64_t> inWrite{0}, inRead{0}, outWrite{0}, outRead{0};
  std::atomic<uint64_t> inputDropped{0};  // frames the caller could not queue (worker stalled)

  std::atomic<uint8_t> owner{kOwnerNone};
  uint32_t extraFrames = 0;  // the latency the output ring adds, fixed at the start
  std::atomic<uint64_t> callerBlocks{0};  // blocks larger than the slack, run on the caller's thread

  std::vector<float> workIn, workOut;  // channels × maxBlock, planar: the worker's chunk
  Slots workSlots{};
};

}  // namespace

struct rt_stretch {
  std::unique_ptr<RubberBandStretcher> library;
  uint32_t channels = 0;
  uint32_t maxBlock = 0;
  double sampleRate = 0.0;
  // The block length only chooses the library's window (short up to 120 ms);
  // the library picks its own hop, so the interval is validated and kept.
  uint32_t blockSamples = 0;
  uint32_t intervalSamples = 0;
  bool balanced = false;

  std::vector<float> inputScratch;   // channels × maxBlock, planar
  std::vector<float> outputScratch;  // channels × maxBlock, planar; retrieve target for discards
  std::array<const float*, kMaxChannels> inputPointers{};
  std::array<float*, kMaxChannels> outputPointers{};
  Slots slots{};

  std::atomic<double> requested{1.0};
  double smoothed = 1.0;
  double applied = 1.0;

  // Output FIFO: planar, channel c at c × fifoCapacity; all channels share the indices.
  std::vector<float> fifo;
  size_t fifoCapacity = 0;
  size_t fifoRead = 0;
  size_t fifoLevel = 0;
  size_t discardPending = 0;  // library output still to be dropped for alignment

  RubberBandStretcher::Options libraryOptions = 0;
  uint32_t libraryNeedFrames = 0;
  uint32_t primeFrames = 0;
  uint32_t latencyFrames = 0;
  std::atomic<uint64_t> underrunFrames{0};
  std::atomic<uint64_t> applyCount{0};
  std::atomic<uint64_t> dropouts{0};
  std::atomic<uint64_t> lateFrames{0};  // frames of silence because the worker was late or the latency grew

  std::unique_ptr<Worker> worker;  // null: the library runs on the caller's thread

  ~rt_stretch();
};

rt_stretch::~rt_stretch() {
  if (!worker || !worker->semaphoreReady) return;
  worker->stop.store(true, std::memory_order_release);
  sem_post(&worker->wake);
  if (worker->thread.joinable()) worker->thread.join();
  sem_destroy(&worker->wake);
}

namespace {

void applyFactor(rt_stretch* s, double factor) {
  s->library->setPitchScale(factor);
  s->applied = factor;
  s->applyCount.fetch_add(1, std::memory_order_relaxed);
}

// Moves everything the library has ready into the FIFO (dropping pending
// alignment frames first). What does not fit stays in the library.
void drainLibrary(rt_stretch* s) {
  RubberBandStretcher& lib = *s->library;
  for (;;) {
    const int ready = lib.available();
    if (ready <= 0) return;
    const size_t want = static_cast<size_t>(ready);
    if (s->discardPending > 0) {
      const size_t k = std::min({want, s->discardPending, static_cast<size_t>(s->maxBlock)});
      const size_t got = lib.retrieve(s->outputPointers.data(), k);
      if (got == 0) return;
      s->discardPending -= got;
      continue;
    }
    const size_t space = s->fifoCapacity - s->fifoLevel;
    if (space == 0) return;
    const size_t write = (s->fifoRead + s->fifoLevel) % s->fifoCapacity;
    const size_t k = std::min({want, space, s->fifoCapacity - write});
    std::array<float*, kMaxChannels> dst{};
    for (uint32_t c = 0; c < s->channels; ++c) dst[c] = s->fifo.data() + c * s->fifoCapacity + write;
    const size_t got = lib.retrieve(dst.data(), k);
    if (got == 0) return;
    s->fifoLevel += got;
  }
}

// Feeds m frames from the input scratch to the library and moves its output on.
void feedLibrary(rt_stretch* s, uint32_t m) {
  s->library->process(s->inputPointers.data(), m, false);
  drainLibrary(s);
}

void feedSilence(rt_stretch* s, size_t frames) {
  std::fill(s->inputScratch.begin(), s->inputScratch.end(), 0.0f);
  while (frames > 0) {
    const uint32_t m = static_cast<uint32_t>(std::min<size_t>(frames, s->maxBlock));
    feedLibrary(s, m);
    frames -= m;
  }
}

void clearFifo(rt_stretch* s, size_t zeros) {
  std::fill(s->fifo.begin(), s->fifo.end(), 0.0f);
  s->fifoRead = 0;
  s->fifoLevel = std::min(zeros, s->fifoCapacity);
}

// Library back to silence at the given factor, aligned so that its output
// stream lines up with its input stream, and the FIFO primed.
void restart(rt_stretch* s, double factor, size_t primeZeros) {
  s->library->reset();
  applyFactor(s, factor);
  s->smoothed = factor;
  clearFifo(s, primeZeros);
  s->discardPending = s->library->getStartDelay();
  feedSilence(s, s->library->getPreferredStartPad());
  std::fill(s->inputScratch.begin(), s->inputScratch.end(), 0.0f);
  std::fill(s->outputScratch.begin(), s->outputScratch.end(), 0.0f);
}

// Largest lag of the library's output behind a steady stream of host blocks,
// from an aligned start at the given factor.
size_t measureShortfall(rt_stretch* s, double factor, uint32_t block) {
  restart(s, factor, 0);
  const size_t total = static_cast<size_t>(kMeasureSeconds * s->sampleRate);
  size_t needed = 0;
  size_t produced = s->fifoLevel;
  size_t worst = 0;
  std::fill(s->inputScratch.begin(), s->inputScratch.end(), 0.0f);
  while (needed < total) {
    const uint32_t m = std::min(block, s->maxBlock);
    const size_t before = s->fifoLevel;
    feedLibrary(s, m);
    produced += s->fifoLevel - before;
    needed += m;
    if (needed > produced) worst = std::max(worst, needed - produced);
    clearFifo(s, 0);
  }
  return worst;
}

// Delay of a click through the whole adapter at the given factor, in frames:
// the strongest output sample after an impulse.
uint32_t measureClickDelay(rt_stretch* s, double factor) {
  const uint32_t block = std::min<uint32_t>(512, s->maxBlock);
  const size_t lead = static_cast<size_t>(0.25 * s->sampleRate);
  const size_t total = lead + s->primeFrames + static_cast<size_t>(0.5 * s->sampleRate);
  std::vector<float> in(total, 0.0f);
  std::vector<float> out(total, 0.0f);
  in[lead] = 1.0f;
  s->requested.store(factor, std::memory_order_relaxed);
  rt_stretch_reset(s);
  for (uint32_t c = 0; c < s->channels; ++c) s->slots[c] = Slot{in.data(), 1, c == 0 ? out.data() : nullptr, 1};
  for (size_t o = 0; o < total; o += block) {
    const uint32_t m = static_cast<uint32_t>(std::min<size_t>(block, total - o));
    for (uint32_t c = 0; c < s->channels; ++c) {
      s->slots[c].input = in.data() + o;
      if (c == 0) s->slots[c].output = out.data() + o;
    }
    rt_stretch_process(s, m);
  }
  s->slots = {};
  size_t peak = lead;
  for (size_t i = lead; i < total; ++i)
    if (std::fabs(out[i]) > std::fabs(out[peak])) peak = i;
  return static_cast<uint32_t>(peak - lead);
}

// The library, buffers and a FIFO for measurements.
std::unique_ptr<rt_stretch> construct(uint32_t channels, uint32_t maxBlock, double sampleRate, uint32_t blockSamples,
                                      uint32_t intervalSamples, bool balanced, RubberBandStretcher::Options options) {
  std::unique_ptr<rt_stretch> s(new (std::nothrow) rt_stretch);
  if (!s) return nullptr;
  s->channels = channels;
  s->maxBlock = maxBlock;
  s->sampleRate = sampleRate;
  s->blockSamples = blockSamples;
  s->intervalSamples = intervalSamples;
  s->balanced = balanced;

  s->libraryOptions = options;
  s->library = std::make_unique<RubberBandStretcher>(static_cast<size_t>(sampleRate), channels, options, 1.0, 1.0);
  s->library->setMaxProcessSize(maxBlock);

  const size_t scratch = static_cast<size_t>(channels) * maxBlock;
  s->inputScratch.assign(scratch, 0.0f);
  s->outputScratch.assign(scratch, 0.0f);
  for (uint32_t c = 0; c < channels; ++c) {
    s->inputPointers[c] = s->inputScratch.data() + static_cast<size_t>(c) * maxBlock;
    s->outputPointers[c] = s->outputScratch.data() + static_cast<size_t>(c) * maxBlock;
  }
  s->fifoCapacity = static_cast<size_t>(maxBlock) * 2 + static_cast<size_t>(sampleRate);
  s->fifo.assign(s->fifoCapacity * channels, 0.0f);
  return s;
}

// Visits the whole factor range once so that the audio thread never meets the
// library's first-use and per-ratio allocations. It leaves the library lagging
// about 2.5 ms more than a fresh one, for good: the price of real-time safety.
void warmUp(rt_stretch* s) {
  const size_t warmFrames = s->library->getPreferredStartPad() + static_cast<size_t>(0.1 * s->sampleRate);
  for (double f : kWarmFactors) {
    applyFactor(s, f);
    feedSilence(s, std::max<size_t>(warmFrames, s->maxBlock));
    clearFifo(s, 0);
  }
}

// Worst lag over the primed factors and the block sizes that bound it.
size_t worstShortfall(rt_stretch* s) {
  size_t worst = 0;
  for (double f : kPrimeFactors)
    for (uint32_t block : kMeasureBlocks) worst = std::max(worst, measureShortfall(s, f, block));
  return worst;
}

rt_stretch* build(uint32_t channels, uint32_t maxBlock, double sampleRate, double blockMs, double intervalMs,
                  const int* libraryOptions) {
  if (!std::isfinite(sampleRate) || sampleRate < kMinRate || sampleRate > kMaxRate) return nullptr;
  if (channels < 1 || channels > kMaxChannels) return nullptr;
  if (maxBlock < 1 || maxBlock > kMaxBlockLimit) return nullptr;
  if (!std::isfinite(blockMs) || !std::isfinite(intervalMs)) return nullptr;
  if (blockMs <= 0.0) blockMs = 240.0;
  if (intervalMs <= 0.0) intervalMs = 30.0;
  const double blockSamples = std::trunc(sampleRate * 0.001 * blockMs);
  const double intervalSamples = std::trunc(sampleRate * 0.001 * intervalMs);
  if (blockSamples < 64.0 || intervalSamples < 1.0 || intervalSamples > blockSamples) return nullptr;
  if (blockSamples > 4294967295.0) return nullptr;  // does not fit the record

  const bool balanced = blockMs <= kBalancedMaxMs;
  // Real time on the caller's thread (the audio thread does the work).
  const RubberBandStretcher::Options options =
      RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionThreadingNever |
      (libraryOptions != nullptr ? static_cast<RubberBandStretcher::Options>(*libraryOptions)
                                 : (balanced ? kBalancedOptions : kHighQualityOptions));
  const auto make = [&](uint32_t n) {
    return construct(n, maxBlock, sampleRate, static_cast<uint32_t>(blockSamples),
                     static_cast<uint32_t>(intervalSamples), balanced, options);
  };

  // How far the library's output lags does not depend on the channel count, so
  // a mono probe measures it at a fraction of the cost of the real instance.
  // Measured fresh first: what the library itself needs, for comparison.
  std::unique_ptr<rt_stretch> probe = make(1);
  if (!probe) return nullptr;
  const size_t fresh = worstShortfall(probe.get());
  warmUp(probe.get());
  const size_t shortfall = worstShortfall(probe.get());
  std::unique_ptr<rt_stretch> s = channels == 1 ? std::move(probe) : make(channels);
  probe.reset();
  if (!s) return nullptr;
  if (channels > 1) warmUp(s.get());
  s->libraryNeedFrames = static_cast<uint32_t>(fresh);
  s->primeFrames = static_cast<uint32_t>(shortfall + kPrimeMarginFrames);
  // Room for the prime, a full chunk and the library's largest burst.
  s->fifoCapacity = s->primeFrames + static_cast<size_t>(maxBlock) * 2 + static_cast<size_t>(0.25 * sampleRate);
  s->fifo.assign(s->fifoCapacity * channels, 0.0f);

  // The delay is measured on the instance itself, after its own warm-up.
  s->latencyFrames = measureClickDelay(s.get(), 1.0);
  s->underrunFrames.store(0, std::memory_order_relaxed);
  s->requested.store(1.0, std::memory_order_relaxed);
  rt_stretch_reset(s.get());
  return s.release();
}

// N frames in, N out, on the thread that runs the library.
void processNow(rt_stretch* s, const Slots& slots, uint32_t frames) {
  const uint32_t channels = s->channels;

  bool anyInput = false;
  for (uint32_t c = 0; c < channels; ++c) anyInput = anyInput || slots[c].input != nullptr;
  if (!anyInput) {
    for (uint32_t c = 0; c < channels; ++c) {
      const Slot& slot = slots[c];
      if (slot.output == nullptr) continue;
      for (uint32_t i = 0; i < frames; ++i) slot.output[static_cast<size_t>(i) * slot.outputStride] = 0.0f;
    }
    return;
  }

  const double target = s->requested.load(std::memory_order_relaxed);
  const double glideFrames = kGlideSeconds * s->sampleRate;
  for (uint32_t o = 0; o < frames; o += s->maxBlock) {
    const uint32_t m = std::min(s->maxBlock, frames - o);

    // setPitchScale must not run concurrently with process, so the factor is
    // only ever handed over here, on the thread that runs the library.
    s->smoothed += (1.0 - std::exp(-static_cast<double>(m) / glideFrames)) * (target - s->smoothed);
    if (std::fabs(s->smoothed - s->applied) > kApplyThreshold) applyFactor(s, s->smoothed);

    for (uint32_t c = 0; c < channels; ++c) {
      const Slot& slot = slots[c];
      float* dst = s->inputScratch.data() + static_cast<size_t>(c) * s->maxBlock;
      if (slot.input == nullptr) {
        std::fill(dst, dst + m, 0.0f);
        continue;
      }
      const float* src = slot.input + static_cast<size_t>(o) * slot.inputStride;
      for (uint32_t i = 0; i < m; ++i) dst[i] = finiteOrZero(src[static_cast<size_t>(i) * slot.inputStride]);
    }

    feedLibrary(s, m);

    const size_t have = std::min<size_t>(s->fifoLevel, m);
    if (have < m) {
      s->underrunFrames.fetch_add(m - have, std::memory_order_relaxed);
      s->dropouts.fetch_add(1, std::memory_order_relaxed);
    }
    for (uint32_t c = 0; c < channels; ++c) {
      const Slot& slot = slots[c];
      if (slot.output == nullptr) continue;
      float* dst = slot.output + static_cast<size_t>(o) * slot.outputStride;
      const size_t stride = slot.outputStride;
      if (slot.input == nullptr) {
        for (uint32_t i = 0; i < m; ++i) dst[i * stride] = 0.0f;
        continue;
      }
      const float* ring = s->fifo.data() + static_cast<size_t>(c) * s->fifoCapacity;
      size_t r = s->fifoRead;
      for (size_t i = 0; i < have; ++i) {
        dst[i * stride] = finiteOrZero(ring[r]);
        if (++r == s->fifoCapacity) r = 0;
      }
      for (size_t i = have; i < m; ++i) dst[i * stride] = 0.0f;  // ran dry: silence, counted above
    }
    s->fifoRead = (s->fifoRead + have) % s->fifoCapacity;
    s->fifoLevel -= have;
  }
}


// ---- the worker ---------------------------------------------------------------------

bool anyInput(const rt_stretch* s) {
  for (uint32_t c = 0; c < s->channels; ++c)
    if (s->slots[c].input != nullptr) return true;
  return false;
}

// Output ring back to `extraFrames` zeros ahead of an empty input ring.
void clearRings(rt_stretch* s) {
  Worker& w = *s->worker;
  std::fill(w.inRing.begin(), w.inRing.end(), 0.0f);
  std::fill(w.outRing.begin(), w.outRing.end(), 0.0f);
  w.inRead.store(0, std::memory_order_relaxed);
  w.inWrite.store(0, std::memory_order_relaxed);
  w.outRead.store(0, std::memory_order_relaxed);
  w.outWrite.store(w.extraFrames, std::memory_order_relaxed);
  w.inputDropped.store(0, std::memory_order_relaxed);
}

void workerDrain(rt_stretch* s);

// Caller's thread: the block into the input ring, the worker woken, a block
// processed earlier out of the output ring. Copies and atomics only.
void handOver(rt_stretch* s, uint32_t n) {
  Worker& w = *s->worker;
  const uint32_t channels = s->channels;
  if (!anyInput(s)) {
    // Like the synchronous path: nothing fed, silence out, the stream waits.
    for (uint32_t c = 0; c < channels; ++c) {
      const Slot& slot = s->slots[c];
      if (slot.output == nullptr) continue;
      for (uint32_t i = 0; i < n; ++i) slot.output[static_cast<size_t>(i) * slot.outputStride] = 0.0f;
    }
    return;
  }

  const uint64_t iw = w.inWrite.load(std::memory_order_relaxed);
  const uint64_t ir = w.inRead.load(std::memory_order_acquire);
  if (iw - ir + n <= w.capacity) {
    for (uint32_t c = 0; c < channels; ++c) {
      const Slot& slot = s->slots[c];
      float* ring = w.inRing.data() + static_cast<size_t>(c) * w.capacity;
      size_t p = static_cast<size_t>(iw) & w.mask;
      for (uint32_t i = 0; i < n; ++i) {
        ring[p] = slot.input == nullptr ? 0.0f : finiteOrZero(slot.input[static_cast<size_t>(i) * slot.inputStride]);
        p = (p + 1) & w.mask;
      }
    }
    w.inWrite.store(iw + n, std::memory_order_release);
  } else {
    w.inputDropped.fetch_add(n, std::memory_order_relaxed);  // the worker has stalled for long
  }
  bool processed = false;
  if (n > w.extraFrames) {
    // More than the worker's slack: its output could not be ready in time, so
    // this thread runs the library itself (unless the worker is still on it).
    uint8_t none = kOwnerNone;
    if (w.owner.compare_exchange_strong(none, kOwnerCaller, std::memory_order_acquire)) {
      workerDrain(s);
      w.owner.store(kOwnerNone, std::memory_order_release);
      w.callerBlocks.fetch_add(1, std::memory_order_relaxed);
      processed = true;
    }
  }
  // async-signal-safe: an atomic add and at most a futex wake; never waits.
  if (!processed && !w.manual) sem_post(&w.wake);

  const uint64_t orr = w.outRead.load(std::memory_order_relaxed);
  const uint64_t ow = w.outWrite.load(std::memory_order_acquire);
  const size_t have = ow > orr ? static_cast<size_t>(std::min<uint64_t>(ow - orr, n)) : 0;
  if (have < n) {
    // The worker was late: silence now, and its output for these frames is
    // skipped when it comes, so the latency stays.
    s->dropouts.fetch_add(1, std::memory_order_relaxed);
    s->lateFrames.fetch_add(n - have, std::memory_order_relaxed);
  }
  for (uint32_t c = 0; c < channels; ++c) {
    const Slot& slot = s->slots[c];
    if (slot.output == nullptr) continue;
    float* dst = slot.output;
    const size_t stride = slot.outputStride;
    size_t i = 0;
    if (slot.input != nullptr) {
      const float* ring = w.outRing.data() + static_cast<size_t>(c) * w.capacity;
      size_t p = static_cast<size_t>(orr) & w.mask;
      for (; i < have; ++i) {
        dst[i * stride] = ring[p];
        p = (p + 1) & w.mask;
      }
    }
    for (; i < n; ++i) dst[i * stride] = 0.0f;
  }
  w.outRead.store(orr + n, std::memory_order_release);
}

// Whoever owns the library: everything queued through it, chunk by chunk, into the output ring.
void workerDrain(rt_stretch* s) {
  Worker& w = *s->worker;
  const uint32_t channels = s->channels;
  if (const uint64_t dropped = w.inputDropped.exchange(0, std::memory_order_relaxed); dropped > 0) {
    // Frames the caller could not queue: silence in their place keeps the stream in line.
    const uint64_t ow = w.outWrite.load(std::memory_order_relaxed);
    for (uint32_t c = 0; c < channels; ++c) {
      float* ring = w.outRing.data() + static_cast<size_t>(c) * w.capacity;
      for (uint64_t i = 0; i < std::min<uint64_t>(dropped, w.capacity); ++i) ring[(ow + i) & w.mask] = 0.0f;
    }
    w.outWrite.store(ow + dropped, std::memory_order_release);
  }
  for (;;) {
    const uint64_t ir = w.inRead.load(std::memory_order_relaxed);
    const uint64_t iw = w.inWrite.load(std::memory_order_acquire);
    if (iw == ir) return;
    const uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(iw - ir, s->maxBlock));
    for (uint32_t c = 0; c < channels; ++c) {
      const float* ring = w.inRing.data() + static_cast<size_t>(c) * w.capacity;
      float* dst = w.workIn.data() + static_cast<size_t>(c) * s->maxBlock;
      for (uint32_t i = 0; i < m; ++i) dst[i] = ring[(ir + i) & w.mask];
    }
    w.inRead.store(ir + m, std::memory_order_release);
    processNow(s, w.workSlots, m);

    const uint64_t ow = w.outWrite.load(std::memory_order_relaxed);
    const uint64_t orr = w.outRead.load(std::memory_order_acquire);
    // Frames the caller has already passed (the worker was late) need no copy;
    // the rest only where it is not still unread.
    const uint64_t firstNeeded = std::max(ow, orr);
    const uint64_t limit = orr + w.capacity;
    for (uint32_t c = 0; c < channels; ++c) {
      const float* src = w.workOut.data() + static_cast<size_t>(c) * s->maxBlock;
      float* ring = w.outRing.data() + static_cast<size_t>(c) * w.capacity;
      for (uint64_t j = firstNeeded; j < ow + m && j < limit; ++j) ring[j & w.mask] = src[j - ow];
    }
    w.outWrite.store(ow + m, std::memory_order_release);
  }
}

void workerLoop(rt_stretch* s) {
  Worker& w = *s->worker;
  for (;;) {
    while (sem_wait(&w.wake) != 0 && errno == EINTR) {
    }
    if (w.stop.load(std::memory_order_acquire)) return;
    std::lock_guard lock(w.busy);
    uint8_t none = kOwnerNone;
    // Taken: the caller runs this block itself and drains the queue with it.
    if (!w.owner.compare_exchange_strong(none, kOwnerWorker, std::memory_order_acquire)) continue;
    workerDrain(s);
    w.owner.store(kOwnerNone, std::memory_order_release);
  }
}

int32_t startWorker(rt_stretch* s, uint32_t workerFrames, bool manual) {
  if (s == nullptr || s->worker) return -1;
  auto w = std::make_unique<Worker>();
  w->manual = manual;
  size_t cap = 1;
  while (cap < std::max<size_t>(kMinRingFrames, static_cast<size_t>(s->maxBlock) * 4)) cap <<= 1;
  w->capacity = cap;
  w->mask = cap - 1;
  w->extraFrames = std::min<uint32_t>(workerFrames == 0 ? kDefaultWorkerFrames : workerFrames,
                                      static_cast<uint32_t>(cap / 2));
  w->inRing.assign(cap * s->channels, 0.0f);
  w->outRing.assign(cap * s->channels, 0.0f);
  w->workIn.assign(static_cast<size_t>(s->maxBlock) * s->channels, 0.0f);
  w->workOut.assign(static_cast<size_t>(s->maxBlock) * s->channels, 0.0f);
  for (uint32_t c = 0; c < s->channels; ++c)
    w->workSlots[c] = Slot{w->workIn.data() + static_cast<size_t>(c) * s->maxBlock, 1,
                           w->workOut.data() + static_cast<size_t>(c) * s->maxBlock, 1};
  if (!manual) {
    if (sem_init(&w->wake, 0, 0) != 0) return -1;
    w->semaphoreReady = true;
  }
  s->worker = std::move(w);
  clearRings(s);
  if (manual) return 0;
  try {
    s->worker->thread = std::thread(workerLoop, s);
  } catch (...) {
    sem_destroy(&s->worker->wake);
    s->worker.reset();
    return -1;
  }
  sched_param p{};
  p.sched_priority = kWorkerPriority;
  s->worker->realtime.store(pthread_setschedparam(s->worker->thread.native_handle(), SCHED_FIFO, &p) == 0);
  pthread_setname_np(s->worker->thread.native_handle(), "korvani-stretch");
  return 0;
}

}  // namespace

extern "C" {

rt_stretch* rt_stretch_create_custom(uint32_t channels, uint32_t max_block, double sample_rate, double block_ms,
                                     double interval_ms) {
  try {
    return build(channels, max_block, sample_rate, block_ms, interval_ms, nullptr);
  } catch (...) {
    return nullptr;  // exhausted memory or a library failure: no engine
  }
}

void rt_stretch_destroy(rt_stretch* s) { delete s; }

void rt_stretch_reset(rt_stretch* s) {
  if (s == nullptr) return;
  // Started cold below the primed range the library lags more than the FIFO
  // holds, while gliding there from inside the range it does not: so a factor
  // outside the range starts at the nearest end of it and glides on.
  const double requested = s->requested.load(std::memory_order_relaxed);
  if (!s->worker) {
    restart(s, std::clamp(requested, kPrimeFactorMin, kPrimeFactorMax), s->primeFrames);
    return;
  }
  // The worker may still be on the last block handed to it: wait for it.
  std::lock_guard lock(s->worker->busy);
  restart(s, std::clamp(requested, kPrimeFactorMin, kPrimeFactorMax), s->primeFrames);
  clearRings(s);
}

int32_t rt_stretch_set_factor(rt_stretch* s, double factor) {
  if (s == nullptr || !std::isfinite(factor) || factor <= 0.0) return -1;
  const double v = std::clamp(factor, kMinFactor, kMaxFactor);
  s->requested.store(v, std::memory_order_relaxed);  // latched once per process call
  return v != factor ? 1 : 0;
}

void rt_stretch_set_channel(rt_stretch* s, uint32_t channel, const float* input, uint32_t input_stride, float* output,
                            uint32_t output_stride) {
  if (s == nullptr || channel >= s->channels) return;
  s->slots[channel] = Slot{input, input_stride == 0 ? 1 : input_stride, output, output_stride == 0 ? 1 : output_stride};
}

void rt_stretch_process(rt_stretch* s, uint32_t frames) {
  if (s == nullptr || frames == 0 || s->channels == 0) return;
  if (s->worker) handOver(s, frames);
  else processNow(s, s->slots, frames);
}

double rt_stretch_latency_seconds(const rt_stretch* s) {
  if (s == nullptr || !(s->sampleRate > 0.0)) return 0.0;
  const uint32_t extra = s->worker ? s->worker->extraFrames : 0;  // fixed once the worker runs
  return static_cast<double>(s->latencyFrames + extra) / s->sampleRate;
}

int32_t rt_stretch_run_on_worker(rt_stretch* s, uint32_t worker_frames) {
  try {
    return startWorker(s, worker_frames, false);
  } catch (...) {
    return -1;  // exhausted memory: the instance keeps working on the caller's thread
  }
}

uint64_t rt_stretch_dropouts(const rt_stretch* s) {
  return s == nullptr ? 0 : s->dropouts.load(std::memory_order_relaxed);
}

uint32_t rt_stretch_max_block_for_buffer(uint32_t buffer_frames) {
  if (buffer_frames < 2049) return 4096;
  return static_cast<uint32_t>(std::min<uint64_t>(2ull * buffer_frames, kMaxBlockLimit));
}

}  // extern "C"

namespace pelmar_stretch {

Inspect inspect(const rt_stretch* s) noexcept {
  Inspect r;
  if (s == nullptr) return r;
  r.blockSamples = s->blockSamples;
  r.intervalSamples = s->intervalSamples;
  r.balanced = s->balanced;
  r.requested = s->requested.load(std::memory_order_relaxed);
  r.smoothed = s->smoothed;
  r.applied = s->applied;
  r.libraryOptions = static_cast<int>(s->libraryOptions);
  r.libraryNeedFrames = s->libraryNeedFrames;
  r.primeFrames = s->primeFrames;
  r.latencyFrames = s->latencyFrames;
  r.underrunFrames = s->underrunFrames.load(std::memory_order_relaxed);
  r.applyCount = s->applyCount.load(std::memory_order_relaxed);
  r.lateFrames = s->lateFrames.load(std::memory_order_relaxed);
  if (s->worker) {
    r.onWorker = true;
    r.workerRealtime = s->worker->realtime.load();
    r.extraFrames = s->worker->extraFrames;
    r.callerBlocks = s->worker->callerBlocks.load(std::memory_order_relaxed);
  }
  return r;
}

uint64_t workerOutput(const rt_stretch* s) noexcept {
  return s == nullptr || !s->worker ? 0 : s->worker->outWrite.load(std::memory_order_acquire);
}

int32_t runOnManualWorker(rt_stretch* s, uint32_t workerFrames) { return startWorker(s, workerFrames, true); }

void workerStep(rt_stretch* s) {
  if (s == nullptr || !s->worker || !s->worker->manual) return;
  std::lock_guard lock(s->worker->busy);
  uint8_t none = kOwnerNone;
  if (!s->worker->owner.compare_exchange_strong(none, kOwnerWorker, std::memory_order_acquire)) return;
  workerDrain(s);
  s->worker->owner.store(kOwnerNone, std::memory_order_release);
}

rt_stretch* createWithOptions(uint32_t channels, uint32_t maxBlock, double sampleRate, double blockMs,
                              double intervalMs, int libraryOptions) {
  try {
    return build(channels, maxBlock, sampleRate, blockMs, intervalMs, &libraryOptions);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace pelmar_stretch
