#pragma once
// Configured numbers enter the exact arithmetic as their shortest decimal form.

#include <optional>

#include "sdk/utils/numberx/decimal.h"

namespace tcd::convert {

// Empty when `v` is absent or not finite (the configuration cannot express such a bound, so it
// is treated as not configured).
inline std::optional<numberx::Decimal> DecimalOf(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return numberx::Decimal::FromDouble(*v);
}

}  // namespace tcd::convert
