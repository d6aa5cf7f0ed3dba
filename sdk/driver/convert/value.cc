#include "sdk/driver/convert/value.h"

#include "sdk/driver/convert/decimal_of.h"

namespace tcd::convert {

using numberx::Decimal;

Decimal Value(const entity::Tag& tag, const Decimal& raw) {
  Decimal result = raw;
  if (tag.tag_value) {
    const std::optional<Decimal> min_raw = DecimalOf(tag.tag_value->min_raw);
    const std::optional<Decimal> max_raw = DecimalOf(tag.tag_value->max_raw);
    const std::optional<Decimal> min_value = DecimalOf(tag.tag_value->min_value);
    const std::optional<Decimal> max_value = DecimalOf(tag.tag_value->max_value);
    Decimal clamped = raw;
    if (min_raw && raw < *min_raw) clamped = *min_raw;
    if (max_raw && clamped > *max_raw) clamped = *max_raw;
    if (min_raw && max_raw && min_value && max_value && *max_raw != *min_raw) {
      // From the raw value itself, not the clamped one: a reading outside the raw range
      // extrapolates so that the range check can see it.
      std::optional<Decimal> share = (raw - *min_raw).Div(*max_raw - *min_raw);
      result = *share * (*max_value - *min_value) + *min_value;
    } else {
      result = clamped;
    }
  }
  if (tag.fixed) result = result.Round(*tag.fixed);
  if (std::optional<Decimal> mod = DecimalOf(tag.mod)) result = result * *mod;
  return result;
}

}  // namespace tcd::convert
