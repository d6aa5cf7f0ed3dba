/*
 * Checks a number against a configured range and decides what is published: the number itself, a
 * replacement or nothing. Range chooses the path: two usable bounds lead to LimitCheck, otherwise
 * the method leads to ValidCheck or InvalidCheck, and anything else passes the number through.
 * Both condition paths use Test, which has Quantity derive the number to compare and Matches
 * compare it. Comparisons and bound arithmetic stay in Decimal, with doubles produced only for the
 * result. The previous value comes from the caller; nothing is remembered between calls.
 */
#include "sdk/driver/convert/range.h"

#include <string_view>

#include "sdk/driver/convert/decimal_of.h"

namespace tcd::convert {
namespace {

using numberx::Decimal;

constexpr std::string_view kMethodValid = "valid";
constexpr std::string_view kMethodInvalid = "invalid";

constexpr std::string_view kModeNumber = "number";
constexpr std::string_view kModeRate = "rate";
constexpr std::string_view kModeDelta = "delta";

constexpr std::string_view kConditionRange = "range";
constexpr std::string_view kConditionGreater = "greater";
constexpr std::string_view kConditionLess = "less";

constexpr std::string_view kActiveFixed = "fixed";
constexpr std::string_view kActiveLatest = "latest";
constexpr std::string_view kActiveDiscard = "discard";
constexpr std::string_view kActiveBoundary = "boundary";

constexpr std::string_view kInvalidActionSave = "save";

// Built on first use, which C++ makes thread-safe, so it does not depend on the order of static
// initialisation.
const Decimal& Hundred() {
  static const Decimal kHundred = Decimal::FromInt(100);
  return kHundred;
}

// The value published as it is, not saved.
RangeResult Unchanged(double f) {
  RangeResult out;
  out.newValue = f;
  return out;
}

std::optional<double> ToFloat(const std::optional<Decimal>& d) {
  if (!d) return std::nullopt;
  return d->ToDouble();
}

// (v − p) ÷ p × 100; p is not zero.
Decimal Rate(const Decimal& v, const Decimal& p) { return *(v - p).Div(p) * Hundred(); }

// p × (1 + percent ÷ 100).
Decimal ApplyRate(const Decimal& p, const Decimal& percent) {
  // With p = 200 and percent = 10 this gives 200 × 1.1 = 220.
  return p * (Decimal::FromInt(1) + *percent.Div(Hundred()));
}

// The quantity a condition tests; empty when the condition is skipped for want of a usable
// previous value, or names no known mode.
std::optional<Decimal> Quantity(const entity::RangeCondition& c, const std::optional<Decimal>& pre,
                                const Decimal& v) {
  if (c.mode == kModeNumber) return v;
  if (c.mode == kModeDelta) {
    if (!pre) return std::nullopt;
    return v - *pre;
  }
  if (c.mode == kModeRate) {
    // Rate dereferences the quotient unchecked, so a zero previous value must be turned away here.
    if (!pre || pre->IsZero()) return std::nullopt;
    // From 100 to 110 is a rate of 10. The divisor keeps its sign, so from -100 to -90 is -10.
    return Rate(v, *pre);
  }
  return std::nullopt;
}

bool Matches(const entity::RangeCondition& c, const Decimal& q) {
  if (c.condition == kConditionRange) {
    const std::optional<Decimal> lo = DecimalOf(c.min_value);
    const std::optional<Decimal> hi = DecimalOf(c.max_value);
    // Both ends belong to the range: 10 and 20 each match 10 to 20. If either bound is missing,
    // nothing matches.
    return lo && hi && *lo <= q && q <= *hi;
  }
  if (c.condition == kConditionGreater) {
    const std::optional<Decimal> t = DecimalOf(c.value);
    // Strict, as is "less" below: a quantity equal to the threshold does not match.
    return t && q > *t;
  }
  if (c.condition == kConditionLess) {
    const std::optional<Decimal> t = DecimalOf(c.value);
    return t && q < *t;
  }
  return false;
}

// Tests the condition on v; false when it is skipped.
bool Test(const entity::RangeCondition& c, const std::optional<Decimal>& pre, const Decimal& v) {
  std::optional<Decimal> q = Quantity(c, pre, v);
  // A skipped condition has opposite effects in the two callers: it does not accept the value in
  // ValidCheck and does not reject it in InvalidCheck.
  return q && Matches(c, *q);
}

// The replacement of the action "boundary": the bound of the default condition d that the value
// crossed. f is v as a float, published as is when a relative bound has no usable previous value.
std::optional<double> Boundary(const entity::RangeCondition& d, const std::optional<Decimal>& pre,
                               const Decimal& v, double f) {
  const std::optional<Decimal> lo = DecimalOf(d.min_value);
  const std::optional<Decimal> hi = DecimalOf(d.max_value);
  const std::optional<Decimal> threshold = DecimalOf(d.value);
  const bool is_range = d.condition == kConditionRange && lo && hi;
  const bool is_threshold = d.condition == kConditionGreater || d.condition == kConditionLess;
  // Past this line, a condition that is not a threshold is a range with both bounds, which is what
  // allows lo and hi to be dereferenced below.
  if (!is_range && !is_threshold) return std::nullopt;

  if (d.mode == kModeNumber) {
    if (is_threshold) return ToFloat(threshold);
    if (v < *lo) return lo->ToDouble();
    if (v > *hi) return hi->ToDouble();
    return std::nullopt;
  }
  if (d.mode == kModeDelta) {
    if (!pre) return f;
    if (is_threshold) {
      if (!threshold) return std::nullopt;
      // With "greater" 5 and a previous value of 50, a value of 52 changes by only 2 and is
      // replaced by 55.
      return (*pre + *threshold).ToDouble();
    }
    const Decimal q = v - *pre;
    if (q < *lo) return (*pre + *lo).ToDouble();
    // With limits -5 to 5 and a previous value of 50, a value of 62 has q = 12 and is replaced by
    // 55.
    if (q > *hi) return (*pre + *hi).ToDouble();
    return std::nullopt;
  }
  if (d.mode == kModeRate) {
    if (!pre || pre->IsZero()) return f;
    if (is_threshold) {
      if (!threshold) return std::nullopt;
      return ApplyRate(*pre, *threshold).ToDouble();
    }
    const Decimal r = Rate(v, *pre);
    if (r < *lo) return ApplyRate(*pre, *lo).ToDouble();
    // With limits -10 to 10 and a previous value of 200, a value of 250 has r = 25 and is replaced
    // by 220.
    if (r > *hi) return ApplyRate(*pre, *hi).ToDouble();
    return std::nullopt;
  }
  return std::nullopt;
}

// Plain limits, both ends included; the method and the conditions play no part. An unknown action
// publishes the value as it is.
RangeResult LimitCheck(const entity::Range& range, const Decimal& lo, const Decimal& hi,
                       const std::optional<Decimal>& pre, const Decimal& v, double f) {
  RangeResult out;
  if (lo <= v && v <= hi) {
    out.newValue = f;
  } else if (range.active == kActiveFixed) {
    out.newValue = range.fixed_value ? *range.fixed_value : f;
  } else if (range.active == kActiveLatest) {
    // Without a previous value nothing is published, whereas the condition checks fall back to the
    // value itself.
    out.newValue = ToFloat(pre);
  } else if (range.active == kActiveDiscard) {
    // Nothing is published.
  } else if (range.active == kActiveBoundary) {
    out.newValue = v < lo ? lo.ToDouble() : hi.ToDouble();
  } else {
    out.newValue = f;
  }
  return out;
}

// The conditions describe the accepted values.
RangeResult ValidCheck(const entity::Range& range, const std::optional<Decimal>& pre,
                       const Decimal& v, double f) {
  RangeResult out;
  out.isSave = true;
  const entity::RangeCondition* default_condition = nullptr;
  for (const entity::RangeCondition& c : range.conditions) {
    // Noted before the test, so a failing default is still remembered. If several are marked, the
    // last one counts.
    if (c.default_condition) default_condition = &c;
    if (Test(c, pre, v)) {
      out.newValue = f;
      return out;
    }
  }
  // No conditions at all accept every value.
  if (range.conditions.empty()) {
    out.newValue = f;
    return out;
  }
  // Keeps the refused value beside whatever replaces it.
  if (range.invalid_action == kInvalidActionSave) out.rawValue = f;
  if (range.active == kActiveFixed) {
    out.newValue = range.fixed_value;
  } else if (range.active == kActiveLatest) {
    out.newValue = pre ? pre->ToDouble() : f;
  } else if (range.active == kActiveBoundary && default_condition != nullptr) {
    // Reached only after every condition failed, the default included. Without a default, newValue
    // stays empty, as it does for "discard".
    out.newValue = Boundary(*default_condition, pre, v, f);
  }
  return out;
}

// The conditions describe the rejected values.
RangeResult InvalidCheck(const entity::Range& range, const std::optional<Decimal>& pre,
                         const Decimal& v, double f) {
  RangeResult out;
  out.isSave = true;
  const entity::RangeCondition* matched = nullptr;
  for (const entity::RangeCondition& c : range.conditions) {
    // The first match wins, so the order of the conditions decides which invalid_type is reported.
    if (Test(c, pre, v)) {
      matched = &c;
      break;
    }
  }
  // Also the way out for an empty condition list: nothing is rejected.
  if (matched == nullptr) {
    out.newValue = f;
    return out;
  }
  if (range.invalid_action == kInvalidActionSave) out.rawValue = f;
  out.invalidType = matched->invalid_type;
  // Actions other than these two, "boundary" included, leave newValue empty.
  if (range.active == kActiveLatest) {
    out.newValue = pre ? pre->ToDouble() : f;
  } else if (range.active == kActiveFixed) {
    out.newValue = range.fixed_value;
  }
  return out;
}

}  // namespace

RangeResult Range(const std::optional<entity::Range>& range, const std::optional<Decimal>& preVal,
                  const Decimal& value) {
  const double f = value.ToDouble();
  if (!range) return Unchanged(f);
  const std::optional<Decimal> lo = DecimalOf(range->min_value);
  const std::optional<Decimal> hi = DecimalOf(range->max_value);
  // Two finite bounds take precedence over the method. A single bound is ignored, and the method
  // decides.
  if (lo && hi) return LimitCheck(*range, *lo, *hi, preVal, value, f);
  if (range->method == kMethodValid) return ValidCheck(*range, preVal, value, f);
  if (range->method == kMethodInvalid) return InvalidCheck(*range, preVal, value, f);
  return Unchanged(f);
}

}  // namespace tcd::convert
