/*
 * Counts heap allocations across the whole process by replacing the C allocation functions and the
 * global operators new and delete. The C functions add one to a shared atomic counter and forward
 * to glibc; the operators go through them, so each request is counted once. A caller reads the
 * counter before and after a stretch of code and compares. With KORVANI_SANITIZED defined, the
 * replacements are left out and counting reports itself unavailable.
 */
#include "AllocCounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
// Constant-initialised, so allocations made during static initialisation are already counted
// correctly.
std::atomic<std::uint64_t> gAllocations{0};
}

namespace korvani::test {

#if defined(KORVANI_SANITIZED)
bool allocCountingAvailable() noexcept { return false; }
#else
bool allocCountingAvailable() noexcept { return true; }
#endif

// Relaxed order is enough for a plain tally, but allocations by other threads are included too.
std::uint64_t allocationsSoFar() noexcept { return gAllocations.load(std::memory_order_relaxed); }

}  // namespace korvani::test

#if !defined(KORVANI_SANITIZED)

// glibc's own entry points, so the replacements below can forward to them
// without recursion. They are exported by every glibc we build on.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
inline void countOne() noexcept { gAllocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {
// The count goes up before forwarding, so a failed request is counted as well.
void* malloc(std::size_t n) {
  countOne();
  return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b) {
  countOne();
  return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
  countOne();
  return __libc_realloc(p, n);
}
// Releases are not counted; the counter never goes down.
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t align, std::size_t n) {
  countOne();
  return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  countOne();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  countOne();
  void* p = __libc_memalign(align, n);
  // Failure is reported through the return value, and *out keeps its old value.
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

// operator new forwards to malloc (counted there); the aligned forms to memalign.
void* operator new(std::size_t n) {
  // malloc(0) may return null, which would be mistaken for exhaustion here, so a size of 0 asks
  // for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = memalign(static_cast<std::size_t>(a), n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return memalign(static_cast<std::size_t>(a), n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return memalign(static_cast<std::size_t>(a), n == 0 ? 1 : n);
}
// Every delete form can end in free, because glibc's free also accepts memory from memalign; size
// and alignment are not needed.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#endif
