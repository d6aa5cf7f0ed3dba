#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sdk/driver/config.h"

namespace tcd {
namespace {

// A thread that reads several texts in turn gets each one's own value, also after one of them
// is replaced, and a copy or a new text at a reused address is no stale read.
TEST(AtomicTextTest, EachTextReadsItsOwnLatestValue) {
  AtomicText a("a1");
  AtomicText b("b1");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.Load(), "a1");
    EXPECT_EQ(b.Load(), "b1");
  }
  b.Store("b2");
  EXPECT_EQ(a.Load(), "a1");
  EXPECT_EQ(b.Load(), "b2");
  AtomicText c = b;
  c.Store("c1");
  EXPECT_EQ(b.Load(), "b2");
  EXPECT_EQ(c.Load(), "c1");
  a = c;
  EXPECT_EQ(a.Load(), "c1");
  for (int i = 0; i < 100; ++i) {
    auto* t = new AtomicText("n" + std::to_string(i));
    EXPECT_EQ(t->Load(), "n" + std::to_string(i));
    delete t;
  }
}

// Readers on other threads see only values that were stored, never go back to an older one, and
// see the last one once the writer is done.
TEST(AtomicTextTest, ReadersFollowAWriter) {
  AtomicText text("0");
  constexpr int kWrites = 20000;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done.load()) {
        const int seen = std::stoi(text.Load());
        ASSERT_GE(seen, last);
        ASSERT_LE(seen, kWrites);
        last = seen;
      }
      EXPECT_EQ(text.Load(), std::to_string(kWrites));
    });
  }
  for (int i = 1; i <= kWrites; ++i) text.Store(std::to_string(i));
  done = true;
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace tcd
