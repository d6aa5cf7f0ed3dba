#pragma once
// The shortest decimal form of a double with few fraction digits (a reading such as 1234.5, a
// scaled value such as 46.29), found with a handful of float operations instead of producing and
// parsing text. Header-only and free of GMP, so that the JSON writer can use it too.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tcd::numberx {

// Fraction digits tried; 10^15 is still an exact double.
inline constexpr int kShortFractionDigits = 15;

// Finds the shortest c × 10^-k (1 <= k <= max_places <= 15) that reads back as the non-integral
// `v`, with |c| < 2^52; false when there is none, which text conversion then has to find.
//
// The decimals with k fraction digits that read back as v lie within half an ulp of v; while
// |v| × 10^k < 2^52 that half ulp is below 10^-k / 2, so at most one of them does, and it is an
// integer next to v × 10^k (whose rounding error is below 1/2). The first k for which one reads
// back is then the shortest form: a form with more fraction digits needs more significant digits
// within so narrow an interval. Reading back c ÷ 10^k is exact: c and 10^k are exact doubles and
// one IEEE division is correctly rounded, as reading the text would be.
inline bool ShortFraction(double v, int64_t* coefficient, int* places,
                          int max_places = kShortFractionDigits) {
  static constexpr std::array<double, kShortFractionDigits + 1> kPow10 = [] {
    std::array<double, kShortFractionDigits + 1> p{};
    p[0] = 1;
    for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
  }();
  constexpr double kLimit = 4503599627370496.0;  // 2^52
  for (int k = 1; k <= max_places && k <= kShortFractionDigits; ++k) {
    const double p = v * kPow10[static_cast<size_t>(k)];
    const double n = std::nearbyint(p);
    if (!(n > -kLimit && n < kLimit)) return false;
    double found = 0;
    if (n / kPow10[static_cast<size_t>(k)] == v) {
      found = n;
    } else if (p != n) {
      const double other = p > n ? n + 1 : n - 1;
      if (!(other > -kLimit && other < kLimit && other / kPow10[static_cast<size_t>(k)] == v)) {
        continue;
      }
      found = other;
    } else {
      continue;
    }
    *coefficient = static_cast<int64_t>(found);
    *places = k;
    return true;
  }
  return false;
}

}  // namespace tcd::numberx
