/*
 * Checks how cancellation, deadlines, log fields and metadata pass from a CallContext to the
 * contexts derived from it. Cancellation and deadlines travel down the chain and not up, and a
 * derived context adds its own values without touching its parent. Sleeps of an hour stand for
 * "forever": a test ends quickly only if something wakes them.
 */
#include "sdk/context/call_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tcd {
namespace {

using namespace std::chrono_literals;

TEST(CallContextTest, CancellingAParentCancelsChildrenButNotTheParentsParent) {
  CallContext root;
  auto [parent, cancel_parent] = root.WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  auto [grandchild, unused] = child.WithTimeout(1h);
  std::atomic<int> fired{0};
  auto reg = grandchild.OnCancel([&] { ++fired; });

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  // Read without waiting: the callback has to have run by the time cancel_child returns.
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(child.Err().Text(), "context canceled");
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(root.Done());
  // Cancelling higher up reaches a grandchild that is already done, and its callback must not run
  // a second time.
  EXPECT_EQ(fired, 1);

  // A child of a cancelled context starts cancelled; a callback registered late runs at once.
  auto [late, c3] = parent.WithCancel();
  EXPECT_TRUE(late.Done());
  bool ran = false;
  late.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(CallContextTest, DeadlinesAreInheritedAndReported) {
  auto [outer, c1] = CallContext().WithTimeout(20ms);
  auto [inner, c2] = outer.WithTimeout(1h);
  ASSERT_TRUE(inner.Deadline().has_value());
  // The earlier deadline wins: asking for 1h under a parent with 20ms left gives the parent's.
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
  EXPECT_FALSE(inner.SleepFor(1h));  // wakes at the deadline
  EXPECT_EQ(inner.Err().Text(), "context deadline exceeded");
  // Detaching drops the deadline as well as the cancellation, even from a context that has already
  // expired.
  CallContext detached = inner.WithoutCancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
}

TEST(CallContextTest, SleepWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = CallContext().WithCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_FALSE(ctx.SleepFor(1h));
  // The context is already cancelled here, so Wait has nothing left to wait for.
  ctx.Wait();
  t.join();
}

TEST(CallContextTest, DerivingFieldsAndMetadataLeavesTheParentUnchanged) {
  CallContext base = CallContext().WithFields([](LogFields& f) { f.module = "执行指令"; });
  CallContext derived =
      base.WithFields([](LogFields& f) { f.table = "t1"; }).WithMetadata("serviceid", "s1");
  EXPECT_EQ(base.Fields().table, "");
  EXPECT_TRUE(base.OutgoingMetadata().empty());
  EXPECT_EQ(derived.Fields().module, "执行指令");
  EXPECT_EQ(derived.Fields().table, "t1");
  ASSERT_EQ(derived.OutgoingMetadata().size(), 1u);
  EXPECT_EQ(derived.OutgoingMetadata()[0].second, "s1");
}

}  // namespace
}  // namespace tcd
