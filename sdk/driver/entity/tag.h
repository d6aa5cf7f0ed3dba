#pragma once
// The data-point definition that travels with every measured value: linear scaling, rounding,
// multiplier and range check. Numeric members are optional because an absent member behaves
// differently from 0 (no rounding versus rounding to whole numbers, no limit versus a limit of 0).
// Enumerated members are texts compared exactly; an unknown text matches no rule. Every member has
// a default so that records can be written with designated initializers naming only what is set.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tcd::entity {

// Linear scaling from the raw range to the engineering range.
struct TagValue {
  std::optional<double> min_value{};  // "minValue"
  std::optional<double> max_value{};  // "maxValue"
  std::optional<double> min_raw{};    // "minRaw"
  std::optional<double> max_raw{};    // "maxRaw"

  bool operator==(const TagValue&) const = default;
};

// One test of the method mode of a range check.
struct RangeCondition {
  std::string mode{};                 // "mode": "number", "rate" or "delta"
  std::string condition{};            // "condition": "range", "greater" or "less"
  std::optional<double> min_value{};  // "minValue": lower bound of "range"
  std::optional<double> max_value{};  // "maxValue": upper bound of "range"
  std::optional<double> value{};      // "value": threshold of "greater" and "less"
  bool default_condition = false;     // "defaultCondition": bounds used by the action "boundary"
  std::string invalid_type{};         // "invalidType": label of a value this condition rejects

  bool operator==(const RangeCondition&) const = default;
};

struct Range {
  // "method": "valid" or "invalid"; read only when min_value or max_value is absent.
  std::string method{};
  std::optional<double> min_value{};         // "minValue": lower limit of limit mode
  std::optional<double> max_value{};         // "maxValue": upper limit of limit mode
  std::vector<RangeCondition> conditions{};  // "conditions", in order
  // "active": "fixed", "latest", "discard" or "boundary"; what replaces a failing value.
  std::string active{};
  std::optional<double> fixed_value{};  // "fixedValue": replacement of the action "fixed"
  std::string invalid_action{};         // "invalidAction": "save" keeps the failing value beside

  bool operator==(const Range&) const = default;
};

struct Tag {
  std::string id{};                     // "id": member name in the published message
  std::string name{};                   // "name": display name
  std::optional<TagValue> tag_value{};  // "tagValue"
  std::optional<int32_t> fixed{};       // "fixed": decimal places; negative rounds to tens, ...
  std::optional<double> mod{};          // "mod": multiplier applied last
  std::optional<Range> range{};         // "range"

  bool operator==(const Tag&) const = default;
};

}  // namespace tcd::entity
