/*
 * Checks duration text in both directions through two tables. Accepted text is parsed to a
 * nanosecond count and printed again in normal form, which often differs from the input; rejected
 * text must give an exact message. The two tables meet at the upper limit, where INT64_MAX
 * nanoseconds parses and one more is refused.
 */
#include "sdk/utils/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tcd {
namespace {

TEST(DurationTest, ParsesAndPrintsLikeTheSettingsWriteThem) {
  struct Case {
    const char* text;
    int64_t ns;
    const char* printed;
  };
  // Printing starts at the largest unit that is not zero and keeps the smaller ones down to
  // seconds: 1.5h is 5400 s and prints as 1h30m0s, and 4.35m is 261 s and prints as 4m21s.
  const Case cases[] = {
      {"5s", 5000000000LL, "5s"},
      {"600s", 600000000000LL, "10m0s"},
      {"1m30s", 90000000000LL, "1m30s"},
      {"1.5h", 5400000000000LL, "1h30m0s"},
      {"100ms", 100000000LL, "100ms"},
      {"2us", 2000, "2\xC2\xB5s"},
      {"3\xC2\xB5s", 3000, "3\xC2\xB5s"},
      {"3\xCE\xBCs", 3000, "3\xC2\xB5s"},
      {"7ns", 7, "7ns"},
      {"0", 0, "0s"},
      {"+0", 0, "0s"},
      {"-1.5s", -1500000000LL, "-1.5s"},
      {"+2m", 120000000000LL, "2m0s"},
      {"1h0m0.25s", 3600250000000LL, "1h0m0.25s"},
      {".5s", 500000000LL, "500ms"},
      {"5.s", 5000000000LL, "5s"},
      // Fractions are exact to the nanosecond, not one below it.
      {"0.001s", 1000000LL, "1ms"},
      {"1.005s", 1005000000LL, "1.005s"},
      {"0.7ms", 700000LL, "700\xC2\xB5s"},
      {"4.35m", 261000000000LL, "4m21s"},
      {"2562047h47m16.854775807s", INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Duration d;
    // An Error is true when it holds a failure, so this stops before d is read unset.
    ASSERT_FALSE(ParseDuration(c.text, &d));
    EXPECT_EQ(d.count(), c.ns);
    EXPECT_EQ(FormatDuration(d), c.printed);
  }
}

TEST(DurationTest, RejectsWithTheTextThatNamesTheFault) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A unit runs up to the next digit or dot: "1e3s" yields the unit "e", while "1.5.5s" meets a
  // second dot where a unit should start. 3000000h is 1.08e19 ns, above the limit of about
  // 9.22e18.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"9999999999999999999ns", R"(time: invalid duration "9999999999999999999ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Duration d;
    Error e = ParseDuration(c.text, &d);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.error);
  }
}

}  // namespace
}  // namespace tcd
