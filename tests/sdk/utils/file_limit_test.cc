/*
 * Lowers the process's own open-file soft limit to 64, raises it through RaiseFileLimit, compares
 * the reported figures with CurrentFileLimit, and puts the saved limit back.
 */
#include "sdk/utils/file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace tcd::utils {
namespace {

TEST(FileLimitTest, TheSoftLimitIsRaisedToTheHardOneAndBothAreReported) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 64) GTEST_SKIP() << "hard limit too low";
  // Only the soft value changes; an unprivileged process could not raise a lowered hard limit
  // again.
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  FileLimit before, after;
  EXPECT_FALSE(RaiseFileLimit(&before, &after));
  EXPECT_EQ(before.soft, 64u);
  EXPECT_EQ(before.hard, after.hard);
  EXPECT_EQ(after.soft, after.hard);
  FileLimit now = CurrentFileLimit();
  EXPECT_EQ(now.soft, after.soft);
  EXPECT_EQ(now.hard, after.hard);
  // Already at the hard limit: nothing to do, and no error.
  EXPECT_FALSE(RaiseFileLimit(&before, &after));
  EXPECT_EQ(before.soft, after.soft);

  // The limit belongs to the whole process, so later tests would inherit it.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace tcd::utils
