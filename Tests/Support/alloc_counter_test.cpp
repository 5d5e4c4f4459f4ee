// The zero-allocation proofs elsewhere are only worth something if the counter
// really sees allocations from every path the libraries use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "AllocCounter.h"

// Keeps the compiler from eliding a malloc/free pair it can see through.
static void* volatile gSink = nullptr;

TEST(AllocCounter, SeesNewMallocAndAlignedAllocations) {
  KORVANI_REQUIRE_ALLOC_COUNTING();
  korvani::test::AllocScope scope;
  auto v = std::make_unique<std::vector<int>>(100);
  void* m = std::malloc(64);
  gSink = m;
  void* a = nullptr;
  ASSERT_EQ(posix_memalign(&a, 64, 256), 0);
  std::free(m);
  std::free(a);
  EXPECT_GE(scope.allocations(), 4u);  // unique_ptr, vector storage, malloc, posix_memalign
}

TEST(AllocCounter, QuietCodeCountsZero) {
  KORVANI_REQUIRE_ALLOC_COUNTING();
  float buf[64] = {};
  korvani::test::AllocScope scope;
  for (float& x : buf) x += 1.0f;
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_EQ(buf[63], 1.0f);
}
