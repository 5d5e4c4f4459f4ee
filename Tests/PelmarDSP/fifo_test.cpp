/*
 * Exercises the single-producer, single-consumer sample ring buffer through its C interface, and
 * at the end the call that makes the FPU flush denormals. Samples are written as rising ramps, so
 * each value tells its position in the stream and a lost, repeated or reordered sample shows up as
 * a wrong number. Two tests set the ring's index fields directly, to reach states that would
 * otherwise need billions of samples or exact thread timing. One test runs a real producer thread
 * against the reading test thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <cstdint>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "PelmarDSP/PelmarDSP.h"
#include "dsp_internal.h"

namespace {

struct FifoDeleter {
  void operator()(rt_fifo* f) const { rt_fifo_destroy(f); }
};
using Fifo = std::unique_ptr<rt_fifo, FifoDeleter>;

std::vector<float> ramp(uint32_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Makes a single read of at most max samples and shrinks the vector to the count returned, so an
// empty or void read gives an empty vector.
std::vector<float> readAll(rt_fifo* f, uint32_t max) {
  std::vector<float> out(max);
  out.resize(rt_fifo_read(f, out.data(), max));
  return out;
}

TEST(Fifo, CapacityIsThePowerOfTwoAtOrAboveTheRequest) {
  struct Row { uint32_t request; uint32_t capacity; };
  const Row rows[] = {{0, 1024}, {1000, 1024}, {1024, 1024}, {1025, 2048}, {65536, 65536}, {65537, 131072}};
  for (const auto& row : rows) {
    Fifo f(rt_fifo_create(row.request));
    ASSERT_NE(f, nullptr) << row.request;
    EXPECT_EQ(rt_fifo_capacity(f.get()), row.capacity) << row.request;
  }
  // The next power of two above 2^31 is 2^32, which a uint32_t cannot hold, so creation fails.
  EXPECT_EQ(rt_fifo_create(0x8000'0001u), nullptr);
  EXPECT_EQ(rt_fifo_create(UINT32_MAX), nullptr);
}

TEST(Fifo, NullHandlesAndArgumentsAreIgnored) {
  float buf[4] = {1, 2, 3, 4};
  rt_fifo_write(nullptr, buf, 1, 4);
  EXPECT_EQ(rt_fifo_read(nullptr, buf, 4), 0u);
  EXPECT_EQ(rt_fifo_capacity(nullptr), 0u);
  rt_fifo_destroy(nullptr);

  Fifo f(rt_fifo_create(1024));
  rt_fifo_write(f.get(), nullptr, 1, 4);
  rt_fifo_write(f.get(), buf, 1, 0);
  EXPECT_EQ(rt_fifo_read(f.get(), nullptr, 4), 0u);
  EXPECT_EQ(rt_fifo_read(f.get(), buf, 0), 0u);
  EXPECT_EQ(rt_fifo_read(f.get(), buf, 4), 0u);  // still empty: none of the writes counted
  EXPECT_EQ(buf[0], 1.0f);                      // and an empty read leaves the destination alone
}

TEST(Fifo, DeliversInOrderAcrossPartialReads) {
  Fifo f(rt_fifo_create(1024));
  const auto src = ramp(700);
  rt_fifo_write(f.get(), src.data(), 1, 700);
  EXPECT_EQ(readAll(f.get(), 300), ramp(300));
  // Stride 0 acts as stride 1 here. From index 700, 324 samples reach the end of the ring and 276
  // go to its start; with the 400 unread that makes 1000, still within 1024, so nothing is lost.
  rt_fifo_write(f.get(), src.data(), 0, 600);  // wraps around the end of the ring
  auto rest = readAll(f.get(), 2000);
  ASSERT_EQ(rest.size(), 1000u);
  EXPECT_EQ(std::vector<float>(rest.begin(), rest.begin() + 400), ramp(400, 300));
  EXPECT_EQ(std::vector<float>(rest.begin() + 400, rest.end()), ramp(600));
  EXPECT_TRUE(readAll(f.get(), 10).empty());
}

TEST(Fifo, OversizedWriteKeepsOnlyTheNewestCapacitySamples) {
  Fifo f(rt_fifo_create(1024));
  const auto src = ramp(3000);
  rt_fifo_write(f.get(), src.data(), 1, 3000);
  EXPECT_EQ(readAll(f.get(), 4096), ramp(1024, 1976));
}

TEST(Fifo, LappedConsumerResumesAtTheOldestStoredSample) {
  Fifo f(rt_fifo_create(1024));
  const auto src = ramp(1500);
  rt_fifo_write(f.get(), src.data(), 1, 750);
  // Neither write exceeds the capacity alone, but together they overrun the unread data: 1500 -
  // 1024 = 476 is the oldest sample left.
  rt_fifo_write(f.get(), src.data() + 750, 1, 750);
  EXPECT_EQ(readAll(f.get(), 2000), ramp(1024, 476));
}

TEST(Fifo, StrideTakesEveryNthSample) {
  Fifo f(rt_fifo_create(1024));
  const auto interleaved = ramp(200);  // 100 stereo frames
  // The count is in samples taken, not source floats: 100 with stride 2 spans all 200.
  rt_fifo_write(f.get(), interleaved.data(), 2, 100);
  const auto got = readAll(f.get(), 1000);
  ASSERT_EQ(got.size(), 100u);
  for (uint32_t k = 0; k < 100; ++k) EXPECT_EQ(got[k], static_cast<float>(2 * k));
}

TEST(Fifo, IndicesWrapPast2To32) {
  Fifo f(rt_fifo_create(1024));
  // The index reaches 0 after 301 samples, in the middle of the first write. Both indices get the
  // same value so the ring still counts as empty.
  const uint32_t start = UINT32_MAX - 300;
  f->writeIndex.store(start);
  f->readIndex = start;
  const auto src = ramp(900);
  rt_fifo_write(f.get(), src.data(), 1, 600);
  EXPECT_EQ(readAll(f.get(), 500), ramp(500));
  rt_fifo_write(f.get(), src.data() + 600, 1, 300);
  EXPECT_EQ(readAll(f.get(), 1000), ramp(400, 500));
  // Lapping across the wrap still finds the oldest stored sample.
  const auto more = ramp(1500, 900);
  rt_fifo_write(f.get(), more.data(), 1, 1500);
  // 2400 samples have been written in all, so the newest 1024 begin at value 1376.
  EXPECT_EQ(readAll(f.get(), 2000), ramp(1024, 900 + 1500 - 1024));
}

TEST(Fifo, ReadOverlappingAWriteInProgressIsVoidAndResumesAtTheOldest) {
  Fifo f(rt_fifo_create(1024));
  const auto src = ramp(1124);
  rt_fifo_write(f.get(), src.data(), 1, 1024);
  // The producer has claimed slots for 100 more samples and is overwriting the
  // oldest ones right now; whatever a copy saw of them cannot be trusted.
  f->claimIndex.store(1124);
  std::vector<float> dst(2000, -1.0f);
  // Only samples 0 to 99 are being overwritten, yet the whole read is dropped rather than
  // shortened to the 924 intact ones.
  EXPECT_EQ(rt_fifo_read(f.get(), dst.data(), 2000), 0u);
  // Takes the simulated claim back, so that the real write below starts from matching indices.
  f->claimIndex.store(1024);
  rt_fifo_write(f.get(), src.data() + 1024, 1, 100);
  EXPECT_EQ(readAll(f.get(), 2000), ramp(1024, 100));
}

// A consumer far behind a busy producer must only ever get runs of consecutive
// samples: never a copy in which some slots were already overwritten.
TEST(Fifo, ConcurrentReadsNeverDeliverTornData) {
  Fifo f(rt_fifo_create(1024));
  constexpr uint32_t kPeriod = 1u << 20;  // sample values stay exact in float
  constexpr uint32_t kTotal = 30'000'000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::vector<float> block(96);
    for (uint32_t i = 0; i < kTotal; i += 96) {
      for (uint32_t k = 0; k < 96; ++k) block[k] = static_cast<float>((i + k) % kPeriod);
      rt_fifo_write(f.get(), block.data(), 1, 96);
    }
    done.store(true);
  });
  std::vector<float> dst(512);
  uint64_t delivered = 0, torn = 0;
  while (!done.load()) {
    const uint32_t n = rt_fifo_read(f.get(), dst.data(), 512);
    delivered += n;
    for (uint32_t k = 1; k < n; ++k) {
      // Samples skipped between reads are allowed, so each read is checked only against its own
      // first value. The modulo covers the restart of the ramp: after 1048575 comes 0.
      if (dst[k] != static_cast<float>((static_cast<uint32_t>(dst[0]) + k) % kPeriod)) {
        ++torn;
        break;
      }
    }
  }
  // The thread uses this test's locals by reference, so it must end before they go out of scope.
  producer.join();
  EXPECT_EQ(torn, 0u) << "of " << delivered << " samples delivered";
  // Without any delivered samples the check for torn reads would pass without having tested
  // anything.
  EXPECT_GT(delivered, 0u);
}

TEST(DenormalGuard, FlushesDenormalsAndKeepsOtherModes) {
  std::fenv_t saved;
  ASSERT_EQ(std::fegetenv(&saved), 0);
  // A rounding mode other than the default shows whether the call leaves the other control bits as
  // they were.
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  rt_fpu_flush_denormals();
  rt_fpu_flush_denormals();  // idempotent
  // Volatile keeps the compiler from computing the product at build time, where the run-time FPU
  // mode has no effect.
  volatile float tiny = 1e-38f;
  volatile float half = 0.001f;
  const float product = tiny * half;  // 1e-41 is denormal
  const int round = std::fegetround();
  // The saved environment returns before the expectations, so a failure here cannot leave the
  // changed modes to later tests.
  std::fesetenv(&saved);
  EXPECT_EQ(product, 0.0f);
  EXPECT_EQ(round, FE_UPWARD);
}

}  // namespace
