#include "sdk/utils/heap_usage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace tcd {
namespace {

// The figures come from the allocator that serves malloc, and follow what is allocated and freed.
TEST(HeapUsageTest, FollowsWhatIsAllocatedAndFreed) {
  constexpr size_t kBlock = size_t{16} << 20;
  const HeapUsage before = CurrentHeapUsage();
  EXPECT_EQ(before.allocator, TCD_WANT_ALLOCATOR);
  auto* block = static_cast<char*>(std::malloc(kBlock));
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kBlock);
  const HeapUsage during = CurrentHeapUsage();
  EXPECT_GE(during.in_use, before.in_use + kBlock);
  EXPECT_GE(during.mapped, during.in_use);
  std::free(block);
  const HeapUsage after = CurrentHeapUsage();
  EXPECT_LE(after.in_use + kBlock, during.in_use);
}

}  // namespace
}  // namespace tcd
