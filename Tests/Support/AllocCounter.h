// Counts heap allocations made by any thread of the test program, so tests can
// prove that the audio path allocates nothing after creation.
//
//   korvani::test::AllocScope scope;
//   ... run thousands of blocks ...
//   EXPECT_EQ(scope.allocations(), 0u);
//
// The counter replaces operator new/delete and malloc/calloc/realloc/
// posix_memalign/aligned_alloc/memalign. Sanitizer builds replace the same
// functions, so there the counter is compiled out and available() is false:
// tests should GTEST_SKIP() in that case.
#pragma once
#include <cstdint>

namespace korvani::test {

bool allocCountingAvailable() noexcept;
std::uint64_t allocationsSoFar() noexcept;

class AllocScope {
 public:
  AllocScope() noexcept : start_(allocationsSoFar()) {}
  std::uint64_t allocations() const noexcept { return allocationsSoFar() - start_; }

 private:
  std::uint64_t start_;
};

}  // namespace korvani::test

#define KORVANI_REQUIRE_ALLOC_COUNTING()                                          \
  do {                                                                            \
    if (!::korvani::test::allocCountingAvailable())                               \
      GTEST_SKIP() << "allocation counting is unavailable in sanitizer builds";   \
  } while (0)
