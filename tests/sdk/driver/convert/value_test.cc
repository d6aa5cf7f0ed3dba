/*
 * Runs Value over tags with different settings and compares the result as text. D turns the
 * decimal strings into inputs and Linear builds a complete scaling. The first test walks a table
 * of cases twice, and the second interleaves scalings that are easy to confuse, so both also check
 * that a result does not depend on which tags were converted before.
 */
#include "sdk/driver/convert/value.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace tcd::convert {
namespace {

using entity::Tag;
using entity::TagValue;
using numberx::Decimal;

// Bad text is reported with ADD_FAILURE because FAIL returns from the function without a value,
// which is not allowed here. The test then goes on with a default Decimal.
Decimal D(const std::string& text) {
  std::optional<Decimal> d = Decimal::FromString(text);
  if (!d) ADD_FAILURE() << "not a decimal: " << text;
  return d.value_or(Decimal());
}

// Takes the raw range first and the value range second, while the initializer lists them the other
// way round. All four bounds are set, even when one is 0, so the scaling counts as complete.
TagValue Linear(double min_raw, double max_raw, double min_value, double max_value) {
  return TagValue{
      .min_value = min_value, .max_value = max_value, .min_raw = min_raw, .max_raw = max_raw};
}

TEST(ValueTest, ScalesRoundsAndMultiplies) {
  struct Case {
    const char* name;
    Tag tag;
    const char* raw;
    const char* want;
  };
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  // With raw 0..4000 onto 0..100, 1234 gives 1234 / 4000 * 100 = 30.85, and one place makes it
  // 30.9. A missing bound turns scaling off but leaves the raw limits working, so 12 with max_raw
  // 10 becomes 10. Equal raw bounds would divide by zero and clamp instead. Rounding comes before
  // the multiplier: 12.345 becomes 12.3 and then 1.23, where the other order would give 1.2.
  const Case cases[] = {
      {"no settings", Tag{}, "1234", "1234"},
      {"linear", Tag{.tag_value = Linear(0, 4000, 0, 100)}, "1234", "30.85"},
      {"linear then fixed", Tag{.tag_value = Linear(0, 4000, 0, 100), .fixed = 1}, "1234", "30.9"},
      {"extrapolates above", Tag{.tag_value = Linear(0, 4000, 0, 100)}, "5000", "125"},
      {"extrapolates below", Tag{.tag_value = Linear(0, 4000, 0, 100)}, "-400", "-10"},
      {"reversed raw range", Tag{.tag_value = Linear(4000, 0, 0, 100)}, "1000", "75"},
      {"division keeps 16 places", Tag{.tag_value = Linear(0, 3, 0, 1)}, "1", "0.3333333333333333"},
      {"bounds as shortest decimals", Tag{.tag_value = Linear(0.1, 0.3, 0, 1)}, "0.2", "0.5"},
      {"only min raw clamps", Tag{.tag_value = TagValue{.min_raw = 10}}, "5", "10"},
      {"only max raw clamps", Tag{.tag_value = TagValue{.max_raw = 100}}, "150", "100"},
      {"incomplete scaling clamps",
       Tag{.tag_value = TagValue{.min_value = 0, .min_raw = 0, .max_raw = 10}}, "12", "10"},
      {"min value 0 scales", Tag{.tag_value = Linear(0, 10, 0, 100)}, "5", "50"},
      {"min value absent does not scale",
       Tag{.tag_value = TagValue{.max_value = 100, .min_raw = 0, .max_raw = 10}}, "5", "5"},
      {"equal raw bounds clamp low", Tag{.tag_value = Linear(10, 10, 0, 100)}, "5", "10"},
      {"equal raw bounds clamp high", Tag{.tag_value = Linear(10, 10, 0, 100)}, "20", "10"},
      {"fixed 0 half up", Tag{.fixed = 0}, "2.5", "3"},
      {"fixed 0 half away from zero", Tag{.fixed = 0}, "-2.5", "-3"},
      {"fixed 2", Tag{.fixed = 2}, "2.345", "2.35"},
      {"fixed 2 negative", Tag{.fixed = 2}, "-2.345", "-2.35"},
      {"fixed -2", Tag{.fixed = -2}, "1234", "1200"},
      {"fixed absent keeps places", Tag{}, "2.5", "2.5"},
      {"rounding before multiplier", Tag{.fixed = 1, .mod = 0.1}, "12.345", "1.23"},
      {"multiplier exact", Tag{.mod = 3}, "1.1", "3.3"},
      {"multiplier 0", Tag{.mod = 0}, "7", "0"},
      {"multiplier not finite is ignored", Tag{.mod = kNaN}, "7", "7"},
      {"beyond 2^64 stays exact", Tag{.mod = 1}, "18446744073709551615", "18446744073709551615"},
  };
  // Twice, so that the second round meets the scalings the first one left behind, each tag
  // among others that share its slot.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(Value(c.tag, D(c.raw)).String(), c.want) << c.name << ", round " << round;
    }
  }
}

// Tags that differ only in a bound's sign or in having a bound at all are different scalings.
TEST(ValueTest, NearlyEqualScalingsAreNotMixedUp) {
  const Tag plus{.tag_value = Linear(0, 100, 0, 10)};
  // -0.0 compares equal to 0.0, so the two lower raw bounds differ by sign bit alone.
  const Tag minus{.tag_value = Linear(-0.0, 100, 0, -10)};
  // Without min_raw there is no scaling, just the upper limit, so 150 becomes 100. Reading the
  // absent bound as 0 would scale it to 15.
  const Tag partial{.tag_value = TagValue{.min_value = 0, .max_value = 10, .max_raw = 100}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Value(plus, D("50")).String(), "5");
    EXPECT_EQ(Value(minus, D("50")).String(), "-5");
    EXPECT_EQ(Value(partial, D("150")).String(), "100");
    EXPECT_EQ(Value(Tag{}, D("150")).String(), "150");
  }
}

}  // namespace
}  // namespace tcd::convert
