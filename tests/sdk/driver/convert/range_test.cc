/*
 * Checks Range, which decides from a configured range, the previous value and a new value what is
 * published, which raw value is kept, which invalid type is reported and whether to save. Small
 * builders make the configurations and expected results, and Check runs tables of them. Two finite
 * limits select limit mode; otherwise the method "valid" or "invalid" judges the value by its
 * conditions, and any other method lets it through. The action then settles what replaces a
 * rejected value.
 */
#include "sdk/driver/convert/range.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tcd::convert {

// GoogleTest finds PrintTo by argument-dependent lookup in the namespace of RangeResult, so it has
// to stay outside the unnamed namespace below. Without it a failed comparison would not show the
// fields by name.
void PrintTo(const RangeResult& r, std::ostream* os) {
  auto opt = [](const std::optional<double>& v) {
    return v ? std::to_string(*v) : std::string("none");
  };
  *os << "{newValue=" << opt(r.newValue) << " rawValue=" << opt(r.rawValue) << " invalidType=\""
      << r.invalidType << "\" isSave=" << r.isSave << "}";
}

namespace {

using entity::RangeCondition;
using numberx::Decimal;

constexpr std::optional<double> kNone = std::nullopt;

// Builds the decimal from text, so that 0.3 is exactly 0.3 and not the nearest double. A text that
// does not parse marks the test as failed and yields a default Decimal, so the remaining cases
// still run.
Decimal D(const std::string& text) {
  std::optional<Decimal> d = Decimal::FromString(text);
  if (!d) ADD_FAILURE() << "not a decimal: " << text;
  return d.value_or(Decimal());
}

// Expected result with isSave false unless told otherwise, as in limit mode and when no range or
// method applies.
RangeResult Want(std::optional<double> new_value, std::optional<double> raw_value = kNone,
                 std::string invalid_type = "", bool is_save = false) {
  return RangeResult{.newValue = new_value,
                     .rawValue = raw_value,
                     .invalidType = std::move(invalid_type),
                     .isSave = is_save};
}
// The same with isSave true, as the methods "valid" and "invalid" give, even where nothing is
// published.
RangeResult Saved(std::optional<double> new_value, std::optional<double> raw_value = kNone,
                  std::string invalid_type = "") {
  return Want(new_value, raw_value, std::move(invalid_type), true);
}

// A condition on an interval; it leaves the single threshold unset, while Compare sets that and
// leaves both bounds unset.
RangeCondition Between(std::string mode, std::optional<double> lo, std::optional<double> hi,
                       bool is_default = false, std::string invalid_type = "") {
  return RangeCondition{.mode = std::move(mode),
                        .condition = "range",
                        .min_value = lo,
                        .max_value = hi,
                        .default_condition = is_default,
                        .invalid_type = std::move(invalid_type)};
}
RangeCondition Compare(std::string mode, std::string condition, std::optional<double> threshold,
                       bool is_default = false, std::string invalid_type = "") {
  return RangeCondition{.mode = std::move(mode),
                        .condition = std::move(condition),
                        .value = threshold,
                        .default_condition = is_default,
                        .invalid_type = std::move(invalid_type)};
}

// Sets no method, so a case with a missing limit has nothing to fall back on and the value passes.
entity::Range Limit(std::optional<double> lo, std::optional<double> hi, std::string active,
                    std::optional<double> fixed_value = kNone) {
  return entity::Range{
      .min_value = lo, .max_value = hi, .active = std::move(active), .fixed_value = fixed_value};
}
// Sets no limits, which is what lets the method and its conditions decide.
entity::Range Method(std::string method, std::vector<RangeCondition> conditions, std::string active,
                     std::string invalid_action = "", std::optional<double> fixed_value = kNone) {
  return entity::Range{.method = std::move(method),
                       .conditions = std::move(conditions),
                       .active = std::move(active),
                       .fixed_value = fixed_value,
                       .invalid_action = std::move(invalid_action)};
}

// One row of a table. An empty pre means there is no previous value, which differs from a previous
// value of "0"; both numbers are texts so that they reach Range exactly as written.
struct Case {
  const char* name;
  std::optional<entity::Range> range;
  std::optional<const char*> pre;
  const char* value;
  RangeResult want;
};

// Uses EXPECT, so one failing row does not hide the others; the name tells which row it was.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::optional<Decimal> pre;
    if (c.pre) pre = D(*c.pre);
    EXPECT_EQ(Range(c.range, pre, D(c.value)), c.want) << c.name;
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(RangeTest, NoRangePublishesTheValue) {
  Check({{"no range", std::nullopt, "4", "12.5", Want(12.5)}});
}

// Both limits are inclusive: 100 passes and 100.0001 is cut to 100. A missing fixed value or an
// unknown action keeps the value, and action names are case-sensitive, as "Discard" shows.
// "latest" without a previous value publishes nothing here, unlike under a method. In the last row
// 5 fails the condition "greater than 100" but is published, since two limits make the conditions
// irrelevant.
TEST(RangeTest, LimitMode) {
  Check({
      {"inside", Limit(0, 100, "discard"), {}, "50", Want(50)},
      {"upper limit included", Limit(0, 100, "discard"), {}, "100", Want(100)},
      {"lower limit included", Limit(0, 100, "discard"), {}, "0", Want(0)},
      {"boundary above", Limit(0, 100, "boundary"), {}, "100.0001", Want(100)},
      {"boundary below", Limit(0, 100, "boundary"), {}, "-0.5", Want(0)},
      {"fixed", Limit(0, 100, "fixed", 50), {}, "101", Want(50)},
      {"fixed without value keeps the value", Limit(0, 100, "fixed"), {}, "101", Want(101)},
      {"latest", Limit(0, 100, "latest"), "42", "101", Want(42)},
      {"latest without previous value", Limit(0, 100, "latest"), {}, "101", Want(kNone)},
      {"discard", Limit(0, 100, "discard"), "42", "101", Want(kNone)},
      {"unknown action keeps the value", Limit(0, 100, "Discard"), {}, "101", Want(101)},
      {"limits of 0 are limits", Limit(0, 0, "discard"), {}, "0.1", Want(kNone)},
      {"exact comparison", Limit(0, 0.3, "discard"), {}, "0.3", Want(0.3)},
      {"conditions ignored",
       entity::Range{.method = "valid",
                     .min_value = 0,
                     .max_value = 10,
                     .conditions = {Compare("number", "greater", 100)},
                     .active = "discard"},
       {},
       "5",
       Want(5)},
  });
}

// An absent or NaN limit switches limit mode off altogether: -1 passes although the lower limit is
// 0 and the action is "discard". An unknown method, here one with a capital letter, likewise
// passes the value, with isSave false.
TEST(RangeTest, MissingLimitFallsBackToMethodMode) {
  Check({
      {"one limit and no method", Limit(0, kNone, "discard"), {}, "-1", Want(-1)},
      {"limit not finite", Limit(0, kNaN, "discard"), {}, "-1", Want(-1)},
      {"method with a capital letter",
       Method("Valid", {Compare("number", "greater", 0)}, "discard"),
       {},
       "-1",
       Want(-1)},
  });
}

TEST(RangeTest, ValidConditions) {
  // Accepts only values above 0, so the -5 in the rows below is rejected and the action decides
  // the result.
  const auto positive = [](std::string active, std::string invalid_action = "",
                           std::optional<double> fixed_value = kNone) {
    return Method("valid", {Compare("number", "greater", 0)}, std::move(active),
                  std::move(invalid_action), fixed_value);
  };
  // One matching condition is enough to accept. Delta is the new value minus the previous one: 103
  // - 100 = 3 lies within -5 to 5. Rate is that difference as a percentage of the previous value,
  // so it is skipped when the previous value is missing or 0; a skipped condition does not match.
  // The raw value is kept only for the exact text "save". "latest" without a previous value
  // publishes the rejected value itself.
  Check({
      {"no conditions", Method("valid", {}, "discard"), {}, "-5", Saved(-5)},
      {"match", positive("discard"), {}, "5", Saved(5)},
      {"discard and save", positive("discard", "save"), {}, "-5", Saved(kNone, -5)},
      {"discard without save", positive("discard", "Save"), {}, "-5", Saved(kNone)},
      {"fixed", positive("fixed", "", 7), {}, "-5", Saved(7)},
      {"fixed without value", positive("fixed"), {}, "-5", Saved(kNone)},
      {"latest", positive("latest"), "3", "-5", Saved(3)},
      {"latest without previous value", positive("latest"), {}, "-5", Saved(-5)},
      {"boundary without default condition", positive("boundary"), {}, "-5", Saved(kNone)},
      {"unknown action", positive("keep"), {}, "-5", Saved(kNone)},
      {"second condition matches",
       Method("valid", {Compare("number", "less", -10), Between("number", 0, 10)}, "discard"),
       {},
       "10",
       Saved(10)},
      {"delta match", Method("valid", {Between("delta", -5, 5)}, "discard"), "100", "103",
       Saved(103)},
      {"delta skipped without previous value",
       Method("valid", {Between("delta", -5, 5)}, "discard"),
       {},
       "103",
       Saved(kNone)},
      {"rate skipped, latest publishes the value",
       Method("valid", {Between("rate", -10, 10)}, "latest"),
       {},
       "250",
       Saved(250)},
      {"rate skipped when previous value is 0",
       Method("valid", {Between("rate", -1e9, 1e9)}, "discard"), "0", "1", Saved(kNone)},
      // (4 - 3) / 3 rounds to 0.3333333333333333 before the factor 100: exactly on the bound.
      {"rate uses the rounded division",
       Method("valid", {Between("rate", 0, 33.33333333333333)}, "discard"), "3", "4", Saved(4)},
      {"unknown mode never matches",
       Method("valid", {Between("value", 0, 10)}, "discard"),
       {},
       "5",
       Saved(kNone)},
      {"unknown condition never matches",
       Method("valid", {Compare("number", "between", 0)}, "discard"),
       {},
       "5",
       Saved(kNone)},
      {"range with a missing bound never matches",
       Method("valid", {Between("number", 0, kNone)}, "discard"),
       {},
       "5",
       Saved(kNone)},
  });
}

TEST(RangeTest, ValidConditionsBoundaryAction) {
  // The invalid action is fixed to "save", so the rows below expect the input as raw value next to
  // the replacement.
  const auto boundary = [](std::vector<RangeCondition> conditions) {
    return Method("valid", std::move(conditions), "boundary", "save");
  };
  // The replacement is the bound of the default condition that the value missed, turned back into
  // a plain value. Delta -5 to 5 from 100 allows 95 to 105, so 110 becomes 105; rate -10 to 10
  // from 200 allows 180 to 220, so 250 becomes 220. A bound can lie beyond the input: "delta
  // greater 2" from 10 turns 11 into 12. Without a usable previous value the input itself is
  // published; without a usable bound, mode or condition nothing is.
  Check({
      {"number range above", boundary({Between("number", 0, 10, true)}), {}, "12", Saved(10, 12)},
      {"number range below", boundary({Between("number", 0, 10, true)}), {}, "-3", Saved(0, -3)},
      {"number greater", boundary({Compare("number", "greater", 0, true)}), {}, "-5", Saved(0, -5)},
      {"number less without value",
       boundary({Compare("number", "less", kNone, true)}),
       {},
       "-5",
       Saved(kNone, -5)},
      {"last default wins",
       boundary({Between("number", 0, 10, true), Between("number", 20, 30, true)}),
       {},
       "40",
       Saved(30, 40)},
      {"default need not be last",
       boundary({Between("number", 0, 10, true), Between("number", 20, 30)}),
       {},
       "40",
       Saved(10, 40)},
      {"delta range above", boundary({Between("delta", -5, 5, true)}), "100", "110",
       Saved(105, 110)},
      {"delta range below", boundary({Between("delta", -5, 5, true)}), "100", "90", Saved(95, 90)},
      {"delta range without previous value",
       boundary({Between("delta", -5, 5, true)}),
       {},
       "110",
       Saved(110, 110)},
      {"delta greater", boundary({Compare("delta", "greater", 2, true)}), "10", "11",
       Saved(12, 11)},
      {"delta greater without previous value",
       boundary({Compare("delta", "greater", 2, true)}),
       {},
       "11",
       Saved(11, 11)},
      {"rate range above", boundary({Between("rate", -10, 10, true)}), "200", "250",
       Saved(220, 250)},
      {"rate range below", boundary({Between("rate", -10, 10, true)}), "200", "100",
       Saved(180, 100)},
      {"rate range exact", boundary({Between("rate", -10, 10, true)}), "0.1", "0.05",
       Saved(0.09, 0.05)},
      {"rate range with previous value 0", boundary({Between("rate", -10, 10, true)}), "0", "5",
       Saved(5, 5)},
      {"rate less", boundary({Compare("rate", "less", 5, true)}), "100", "110", Saved(105, 110)},
      {"rate less without previous value",
       boundary({Compare("rate", "less", 5, true)}),
       {},
       "110",
       Saved(110, 110)},
      {"range default with a missing bound",
       boundary({Between("number", 0, kNone, true)}),
       {},
       "5",
       Saved(kNone, 5)},
      {"unknown mode", boundary({Between("value", 0, 10, true)}), {}, "50", Saved(kNone, 50)},
      {"unknown condition",
       boundary({Compare("number", "above", 0, true)}),
       {},
       "-5",
       Saved(kNone, -5)},
  });
}

TEST(RangeTest, InvalidConditions) {
  // The conditions overlap on purpose: -1 matches both and must report "A", 5 matches only the
  // second and reports "B", and 20 matches neither.
  const std::vector<RangeCondition> two = {Compare("number", "less", 0, false, "A"),
                                           Compare("number", "less", 10, false, "B")};
  // Saves the raw value by default, the opposite of the helper in ValidConditions.
  const auto rejects = [&](std::string active, std::string invalid_action = "save",
                           std::optional<double> fixed_value = kNone) {
    return Method("invalid", two, std::move(active), std::move(invalid_action), fixed_value);
  };
  // Here a match rejects the value, so a skipped condition lets it through. "boundary" publishes
  // nothing, as no bound is taken from a condition in this mode. A previous value of 0 serves for
  // delta, 20 - 0 = 20 being above 10, and "latest" then publishes that 0; for rate the same 0
  // causes a skip and 20 passes. The invalid type is reported whether or not the raw value is
  // saved.
  Check({
      {"no conditions", Method("invalid", {}, "discard"), {}, "-5", Saved(-5)},
      {"no match", rejects("discard"), {}, "20", Saved(20)},
      {"first match wins", rejects("discard"), {}, "-1", Saved(kNone, -1, "A")},
      {"second condition", rejects("discard"), {}, "5", Saved(kNone, 5, "B")},
      {"not saved", rejects("discard", ""), {}, "5", Saved(kNone, kNone, "B")},
      {"latest", rejects("latest"), "42", "5", Saved(42, 5, "B")},
      {"latest without previous value", rejects("latest"), {}, "5", Saved(5, 5, "B")},
      {"fixed", rejects("fixed", "save", 7), {}, "5", Saved(7, 5, "B")},
      {"fixed without value", rejects("fixed"), {}, "5", Saved(kNone, 5, "B")},
      {"boundary", rejects("boundary"), {}, "5", Saved(kNone, 5, "B")},
      {"default condition plays no part",
       Method("invalid", {Between("number", 0, 10, true, "T")}, "boundary"),
       {},
       "50",
       Saved(50)},
      {"empty type",
       Method("invalid", {Compare("number", "greater", 0)}, "discard"),
       {},
       "1",
       Saved(kNone)},
      {"delta", Method("invalid", {Compare("delta", "greater", 10, false, "jump")}, "latest"), "0",
       "20", Saved(0, kNone, "jump")},
      {"rate skipped with previous value 0",
       Method("invalid", {Compare("rate", "greater", 10, false, "jump")}, "discard"), "0", "20",
       Saved(20)},
  });
}

}  // namespace
}  // namespace tcd::convert
