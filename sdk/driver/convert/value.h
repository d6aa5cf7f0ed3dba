#pragma once
// Scaling of a raw measurement into the engineering value of its data point.

#include "sdk/driver/entity/tag.h"
#include "sdk/utils/numberx/decimal.h"

namespace tcd::convert {

// Linear scaling by the tag's TagValue (extrapolating beyond the raw range, or clamping when the
// scaling is incomplete), then rounding to Fixed places half away from zero, then the multiplier
// Mod. Every step is exact except the division of the scaling, which keeps 16 places. A
// configured number that is not finite counts as absent.
numberx::Decimal Value(const entity::Tag& tag, const numberx::Decimal& raw);

}  // namespace tcd::convert
