// Single-producer, single-consumer sample ring that never blocks the producer.
#include <atomic>
#include <bit>
#include <cstdlib>
#include <new>

#include "dsp_internal.h"

namespace {
constexpr uint32_t kMinCapacity = 1024;
constexpr uint32_t kMaxCapacity = 0x8000'0000u;  // keeps (write - read) mod 2^32 unambiguous

// Slots may be overwritten by the producer while the consumer copies them; the
// copy is then discarded, but the accesses themselves must not be a data race.
// Release/acquire per sample (plain moves on x86-64): a consumer that reads a
// sample of a write in progress also sees that write's claim.
inline void storeSample(float* slot, float v) noexcept {
  std::atomic_ref<float>(*slot).store(v, std::memory_order_release);
}
inline float loadSample(float* slot) noexcept {
  return std::atomic_ref<float>(*slot).load(std::memory_order_acquire);
}
}  // namespace

extern "C" {

rt_fifo* rt_fifo_create(uint32_t requested_capacity) {
  if (requested_capacity > kMaxCapacity) return nullptr;
  const uint32_t capacity = std::bit_ceil(requested_capacity < kMinCapacity ? kMinCapacity : requested_capacity);
  auto* f = new (std::nothrow) rt_fifo{};
  if (f == nullptr) return nullptr;
  f->samples = static_cast<float*>(std::calloc(capacity, sizeof(float)));
  if (f->samples == nullptr) {
    delete f;
    return nullptr;
  }
  f->capacity = capacity;
  f->mask = capacity - 1;
  return f;
}

void rt_fifo_destroy(rt_fifo* fifo) {
  if (fifo == nullptr) return;
  std::free(fifo->samples);
  delete fifo;
}

void rt_fifo_write(rt_fifo* fifo, const float* source, uint32_t stride, uint32_t count) {
  if (fifo == nullptr || source == nullptr || count == 0) return;
  const std::size_t step = stride <= 1 ? 1 : stride;
  if (count > fifo->capacity) {
    source += static_cast<std::size_t>(count - fifo->capacity) * step;
    count = fifo->capacity;
  }
  const uint32_t w = fifo->writeIndex.load(std::memory_order_relaxed);
  fifo->claimIndex.store(w + count, std::memory_order_relaxed);
  float* const samples = fifo->samples;
  const uint32_t mask = fifo->mask;
  for (uint32_t k = 0; k < count; ++k) storeSample(&samples[(w + k) & mask], source[k * step]);
  fifo->writeIndex.store(w + count, std::memory_order_release);
}

uint32_t rt_fifo_read(rt_fifo* fifo, float* destination, uint32_t max_count) {
  if (fifo == nullptr || destination == nullptr || max_count == 0) return 0;
  const uint32_t capacity = fifo->capacity;
  const uint32_t w = fifo->writeIndex.load(std::memory_order_acquire);
  uint32_t r = fifo->readIndex;
  uint32_t available = w - r;
  if (available > capacity) {  // lapped: resume at the oldest sample still stored
    r = w - capacity;
    available = capacity;
  }
  if (available == 0) {
    fifo->readIndex = r;
    return 0;
  }
  const uint32_t n = max_count < available ? max_count : available;
  float* const samples = fifo->samples;
  const uint32_t mask = fifo->mask;
  for (uint32_t k = 0; k < n; ++k) destination[k] = loadSample(&samples[(r + k) & mask]);
  // If any slot we copied was already being overwritten, the claim that preceded
  // that overwrite is visible here (the sample loads were acquire).
  const uint32_t claimed = fifo->claimIndex.load(std::memory_order_relaxed);
  const uint32_t w2 = fifo->writeIndex.load(std::memory_order_acquire);
  const uint32_t reach = (claimed - r) > (w2 - r) ? claimed : w2;
  if (reach - r > capacity) {
    fifo->readIndex = reach - capacity;
    return 0;
  }
  fifo->readIndex = r + n;
  return n;
}

uint32_t rt_fifo_capacity(const rt_fifo* fifo) { return fifo == nullptr ? 0 : fifo->capacity; }

}  // extern "C"
