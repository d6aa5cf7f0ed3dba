#pragma once
// An exact decimal number: an integer coefficient and a scale, the value being
// coefficient × 10^-scale. Measured values are scaled and range-checked with it so that results do
// not depend on binary floating point (0.1 + 0.2 is 0.3, integers beyond 2^53 stay exact).
//
// +, − and × are exact; division is rounded half away from zero to kDivisionPlaces places. Floats
// enter as the shortest decimal text that reads back as the same float of their own width, and a
// decimal leaves as the nearest 64-bit float.
//
// The coefficient is held in a 128-bit integer while it fits, which is what measured values and
// configured bounds need; only a result that does not fit moves to an arbitrary-precision integer.
// The two forms are never mixed up in results: the same operands give the same coefficient and
// scale whichever form carried them.

#include <gmpxx.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tcd::numberx {

// Places kept by a division; the rest is rounded half away from zero.
inline constexpr int32_t kDivisionPlaces = 16;

class Decimal {
 public:
  // Zero.
  Decimal() = default;

  static Decimal FromInt(int64_t v) { return Decimal(v, 0); }
  static Decimal FromUint(uint64_t v) { return Decimal(v, 0); }
  // The shortest decimal that reads back as `v`; empty for NaN and infinities.
  static std::optional<Decimal> FromDouble(double v);
  // The shortest decimal that reads back as `v` as a 32-bit float (0.1f gives exactly 0.1); empty
  // for NaN and infinities.
  static std::optional<Decimal> FromFloat(float v);
  // Reads "[+-]digits[.digits][(e|E)[+-]digits]" (digits on at least one side of the point).
  // Empty for anything else, and for exponents beyond ±kMaxTextExponent, which would only make
  // the coefficient huge.
  static std::optional<Decimal> FromString(std::string_view text);
  static constexpr int64_t kMaxTextExponent = 100000;

  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  Decimal operator-() const;
  // this ÷ divisor rounded half away from zero to kDivisionPlaces places; empty when the divisor
  // is zero.
  std::optional<Decimal> Div(const Decimal& divisor) const;
  // Rounded half away from zero to `places` decimal places; a negative count rounds to tens,
  // hundreds and so on (1234 to -2 places is 1200).
  Decimal Round(int32_t places) const;

  std::strong_ordering operator<=>(const Decimal& o) const;
  bool operator==(const Decimal& o) const { return (*this <=> o) == 0; }

  // -1, 0 or 1.
  int Sign() const;
  bool IsZero() const { return Sign() == 0; }

  // The nearest 64-bit float (ties to even), ±infinity beyond the largest finite float.
  double ToDouble() const;
  // The integer part (truncated toward zero); empty when it does not fit in 64 bits.
  std::optional<int64_t> ToInt64() const;
  // Plain decimal text without exponent and without trailing fraction zeros: "-0.05", "1200", "0".
  std::string String() const;

  mpz_class Coefficient() const;
  // Number of fraction digits held in the coefficient; never negative.
  int64_t Scale() const { return scale_; }

 private:
  __extension__ using Int = __int128;

  Decimal(Int coef, int64_t scale) : small_(coef), scale_(scale) {}
  // Takes the small form when `coef` fits in it.
  static Decimal Make(mpz_class coef, int64_t scale);
  // The coefficient brought to a larger scale.
  mpz_class CoefficientAt(int64_t scale) const;
  // The same in the small form; false when either form is big or the result does not fit.
  bool SmallAt(int64_t scale, Int* out) const;

  // The coefficient while |coefficient| < 2^127 (big_ is then empty); otherwise big_ holds it.
  Int small_ = 0;
  std::optional<mpz_class> big_;
  int64_t scale_ = 0;
};

}  // namespace tcd::numberx
