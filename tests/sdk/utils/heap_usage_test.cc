/*
 * Measures heap figures around one large malloc and free, and checks that they rise and fall by at
 * least the block's size. The test is skipped under address or thread sanitizers, which put their
 * own allocator behind malloc.
 */
#include "sdk/utils/heap_usage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace tcd {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The nested #if matters: a preprocessor without __has_feature could not parse a call to it on the
// line that tests for it.
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif
#else
constexpr bool kSanitizerAllocator = false;
#endif

// The figures come from the allocator that serves malloc, and follow what is allocated and freed.
TEST(HeapUsageTest, FollowsWhatIsAllocatedAndFreed) {
  if (kSanitizerAllocator) {
    GTEST_SKIP() << "a sanitizer's allocator serves malloc and keeps neither allocator's figures";
  }
  // 16 << 20 is 16777216 bytes, or 16 MiB.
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
  // The block is added to the smaller side, since subtracting could wrap an unsigned figure.
  EXPECT_LE(after.in_use + kBlock, during.in_use);
}

}  // namespace
}  // namespace tcd
