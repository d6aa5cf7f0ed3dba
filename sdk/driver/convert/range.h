#pragma once
// The range check of a data point: keeps, replaces, discards or flags a scaled value.

#include <optional>
#include <string>

#include "sdk/driver/entity/tag.h"
#include "sdk/utils/numberx/decimal.h"

namespace tcd::convert {

struct RangeResult {
  // Value to publish under the data point's id; empty leaves the member out.
  std::optional<double> newValue{};
  // Failing value to publish under the id plus "__invalid".
  std::optional<double> rawValue{};
  // Label to publish under the id plus "__invalid__type"; empty for none.
  std::string invalidType{};
  // Whether newValue becomes the data point's saved previous value.
  bool isSave = false;

  bool operator==(const RangeResult&) const = default;
};

// Checks `value` against `range`. `preVal` is the value last saved for the same data point, if
// any. Limit mode (both limits configured) never saves; the method modes "valid" and "invalid"
// save whatever they publish. All comparisons and derived values are computed exactly; a
// configured number that is not finite counts as absent.
RangeResult Range(const std::optional<entity::Range>& range,
                  const std::optional<numberx::Decimal>& preVal, const numberx::Decimal& value);

}  // namespace tcd::convert
