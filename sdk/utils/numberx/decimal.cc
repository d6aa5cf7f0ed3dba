#include "sdk/utils/numberx/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include "sdk/utils/numberx/short_fraction.h"

namespace tcd::numberx {
namespace {

static_assert(sizeof(long) == 8 && sizeof(unsigned long) == 8,
              "64-bit integers are handed to GMP as long");
static_assert(sizeof(mp_limb_t) == 8, "the small coefficient is handed to GMP as two limbs");

__extension__ using Int = __int128;
__extension__ using Uint = unsigned __int128;

// The small form never holds -2^127, so that negation and magnitudes cannot overflow.
constexpr Int kSmallMax = static_cast<Int>(~Uint{0} >> 1);
constexpr Int kSmallMin = -kSmallMax - 1;  // the one value left out
// 10^38 < 2^127 <= 10^39.
constexpr int kSmallPow10Max = 38;

constexpr std::array<Uint, kSmallPow10Max + 2> MakePow10() {
  std::array<Uint, kSmallPow10Max + 2> p{};
  p[0] = 1;
  for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}
// 10^0 .. 10^39; the last one only fits unsigned.
constexpr std::array<Uint, kSmallPow10Max + 2> kPow10 = MakePow10();

Uint Magnitude(Int v) { return v < 0 ? -static_cast<Uint>(v) : static_cast<Uint>(v); }

bool Fits(Int v) { return v != kSmallMin; }

// v × 10^n in the small form; false when it does not fit.
bool MulPow10(Int v, int64_t n, Int* out) {
  if (n == 0 || v == 0) {
    *out = v;
    return true;
  }
  if (n > kSmallPow10Max) return false;
  Int r;
  if (__builtin_mul_overflow(v, static_cast<Int>(kPow10[n]), &r) || !Fits(r)) return false;
  *out = r;
  return true;
}

// num ÷ den rounded half away from zero; den is not zero, neither is -2^127.
Int DivRoundHalfAway(Int num, Int den) {
  const Uint n = Magnitude(num);
  const Uint d = Magnitude(den);
  Uint q;
  if ((n >> 64) == 0 && (d >> 64) == 0) {
    // Measured values and their scaled forms mostly fit in 64 bits, whose division is several
    // times faster than the 128-bit routine's.
    q = static_cast<uint64_t>(n) / static_cast<uint64_t>(d);
  } else {
    q = n / d;
  }
  const Uint twice_r = (n - q * d) * 2;  // r < d < 2^127: no overflow
  if (twice_r >= d) ++q;                 // q <= n < 2^127 before, and stays below 2^127 after
  return (num < 0) != (den < 0) ? -static_cast<Int>(q) : static_cast<Int>(q);
}

mpz_class ToBig(Int v) {
  const Uint m = Magnitude(v);
  const mp_limb_t limbs[2] = {static_cast<mp_limb_t>(m), static_cast<mp_limb_t>(m >> 64)};
  mpz_class out;
  mpz_import(out.get_mpz_t(), 2, -1, sizeof(mp_limb_t), 0, 0, limbs);
  if (v < 0) mpz_neg(out.get_mpz_t(), out.get_mpz_t());
  return out;
}

// The value in the small form when it fits.
bool ToSmall(const mpz_class& v, Int* out) {
  if (mpz_sizeinbase(v.get_mpz_t(), 2) > 127) return false;
  const Uint m = (static_cast<Uint>(mpz_getlimbn(v.get_mpz_t(), 1)) << 64) |
                 static_cast<Uint>(mpz_getlimbn(v.get_mpz_t(), 0));
  *out = sgn(v) < 0 ? -static_cast<Int>(m) : static_cast<Int>(m);
  return true;
}

mpz_class Pow10(uint64_t n) {
  mpz_class p;
  if (n < 20) {
    mpz_set_ui(p.get_mpz_t(), static_cast<unsigned long>(kPow10[n]));
  } else {
    mpz_ui_pow_ui(p.get_mpz_t(), 10, n);
  }
  return p;
}

// num ÷ den rounded half away from zero; den is not zero.
mpz_class DivRoundHalfAway(const mpz_class& num, const mpz_class& den) {
  mpz_class q;
  mpz_class r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  mpz_class twice_r = abs(r) * 2;
  if (cmp(twice_r, abs(den)) >= 0) {
    if ((sgn(num) < 0) != (sgn(den) < 0)) {
      q -= 1;
    } else {
      q += 1;
    }
  }
  return q;
}

// Decimal digits of |v|, possibly one too many (GMP's estimate); at least 1.
int64_t DigitCount(const mpz_class& v) {
  return static_cast<int64_t>(mpz_sizeinbase(v.get_mpz_t(), 10));
}

// The same estimate for a small coefficient, through a read-only view of its limbs (no copy).
int64_t DigitCount(Int v) {
  const Uint m = Magnitude(v);
  const mp_limb_t limbs[2] = {static_cast<mp_limb_t>(m), static_cast<mp_limb_t>(m >> 64)};
  mpz_t view;
  const mp_size_t n = limbs[1] != 0 ? 2 : (limbs[0] != 0 ? 1 : 0);
  mpz_roinit_n(view, limbs, n);
  return static_cast<int64_t>(mpz_sizeinbase(view, 10));
}

// Whether m has fewer than `digits` decimal digits (0 counts as one digit).
bool FewerDigitsThan(Uint m, int64_t digits) {
  if (digits <= 1) return false;
  // 10^(digits-1) is beyond every 128-bit value past the table's end.
  return digits - 1 > kSmallPow10Max + 1 || m < kPow10[digits - 1];
}

// Writes the digits of m, most significant first, ending at `end`; returns where they begin.
char* WriteDigits(Uint m, char* end) {
  constexpr uint64_t kChunk = 10000000000000000000ull;  // 10^19
  char* p = end;
  // At most two 19-digit chunks below the top one (2^128 < 10^39).
  while (m >= kChunk) {
    uint64_t low = static_cast<uint64_t>(m % kChunk);
    m /= kChunk;
    for (int i = 0; i < 19; ++i) {
      *--p = static_cast<char>('0' + low % 10);
      low /= 10;
    }
  }
  uint64_t top = static_cast<uint64_t>(m);
  do {
    *--p = static_cast<char>('0' + top % 10);
    top /= 10;
  } while (top != 0);
  return p;
}

// Room for the digits of any small coefficient.
constexpr size_t kDigitBuffer = 48;

}  // namespace

Decimal Decimal::Make(mpz_class coef, int64_t scale) {
  Int small;
  if (ToSmall(coef, &small)) return Decimal(small, scale);
  Decimal d(0, scale);
  d.big_ = std::move(coef);
  return d;
}

std::optional<Decimal> Decimal::FromDouble(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  // Below 2^53 every integer is a double of its own, so no shorter digit string reads back as an
  // integral v and its shortest form is the integer itself (trailing zeros, which that form would
  // put into the exponent, are moved back into the coefficient all the same). Configured bounds
  // and counters are mostly integral.
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  if (v > -kExactIntegers && v < kExactIntegers) {
    const auto i = static_cast<int64_t>(v);  // truncates; exact for these magnitudes
    if (static_cast<double>(i) == v) return FromInt(i);
  }
  // Fractions with few digits (a reading such as 1234.5, a multiplier such as 1.5) without text.
  int64_t coefficient = 0;
  int places = 0;
  if (ShortFraction(v, &coefficient, &places)) return Decimal(coefficient, places);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  if (res.ec != std::errc()) return std::nullopt;
  return FromString(std::string_view(buf, res.ptr - buf));
}

std::optional<Decimal> Decimal::FromFloat(float v) {
  if (!std::isfinite(v)) return std::nullopt;
  // As for doubles, with the 24-bit mantissa.
  constexpr float kExactIntegers = 16777216.0f;  // 2^24
  if (v > -kExactIntegers && v < kExactIntegers) {
    const auto i = static_cast<int32_t>(v);
    if (static_cast<float>(i) == v) return FromInt(i);
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  if (res.ec != std::errc()) return std::nullopt;
  return FromString(std::string_view(buf, res.ptr - buf));
}

std::optional<Decimal> Decimal::FromString(std::string_view text) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  const size_t n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The digits are located first and copied only when they do not fit in the small form.
  const size_t int_begin = i;
  while (i < n && is_digit(text[i])) ++i;
  const std::string_view int_digits = text.substr(int_begin, i - int_begin);
  std::string_view frac_digits;
  if (i < n && text[i] == '.') {
    const size_t frac_begin = ++i;
    while (i < n && is_digit(text[i])) ++i;
    frac_digits = text.substr(frac_begin, i - frac_begin);
  }
  const int64_t fraction_digits = static_cast<int64_t>(frac_digits.size());
  const size_t digit_count = int_digits.size() + frac_digits.size();
  if (digit_count == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      exponent_negative = text[i] == '-';
      ++i;
    }
    if (i >= n || !is_digit(text[i])) return std::nullopt;
    while (i < n && is_digit(text[i])) {
      exponent = exponent * 10 + (text[i++] - '0');
      if (exponent > kMaxTextExponent) return std::nullopt;
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;

  int64_t scale = fraction_digits - exponent;
  if (digit_count <= static_cast<size_t>(kSmallPow10Max)) {
    // Below 10^38: the small form, without GMP (the usual case, numbers from floats).
    // Up to 19 digits in 64 bits, which is all a float's shortest form ever has.
    uint64_t head = 0;
    size_t taken = 0;
    Int small = 0;
    auto take = [&](char c) {
      if (taken < 19) {
        head = head * 10 + static_cast<uint64_t>(c - '0');
      } else if (taken == 19) {
        small = head;
        small = small * 10 + (c - '0');
      } else {
        small = small * 10 + (c - '0');
      }
      ++taken;
    };
    for (char c : int_digits) take(c);
    for (char c : frac_digits) take(c);
    if (taken <= 19) small = head;
    if (negative) small = -small;
    if (scale >= 0) return Decimal(small, scale);
    if (Int scaled; MulPow10(small, -scale, &scaled)) return Decimal(scaled, 0);
    return Make(ToBig(small) * Pow10(static_cast<uint64_t>(-scale)), 0);
  }
  std::string digits;
  digits.reserve(digit_count);
  digits.append(int_digits).append(frac_digits);
  mpz_class coef(digits, 10);
  if (negative) coef = -coef;
  if (scale < 0) {
    coef *= Pow10(static_cast<uint64_t>(-scale));
    scale = 0;
  }
  return Make(std::move(coef), scale);
}

mpz_class Decimal::Coefficient() const { return big_ ? *big_ : ToBig(small_); }

int Decimal::Sign() const {
  if (big_) return sgn(*big_);
  return (small_ > 0) - (small_ < 0);
}

mpz_class Decimal::CoefficientAt(int64_t scale) const {
  if (scale == scale_) return Coefficient();
  return Coefficient() * Pow10(static_cast<uint64_t>(scale - scale_));
}

bool Decimal::SmallAt(int64_t scale, Int* out) const {
  return !big_ && MulPow10(small_, scale - scale_, out);
}

Decimal Decimal::operator+(const Decimal& o) const {
  const int64_t s = std::max(scale_, o.scale_);
  Int a;
  Int b;
  Int sum;
  if (SmallAt(s, &a) && o.SmallAt(s, &b) && !__builtin_add_overflow(a, b, &sum) && Fits(sum)) {
    return Decimal(sum, s);
  }
  return Make(CoefficientAt(s) + o.CoefficientAt(s), s);
}

Decimal Decimal::operator-(const Decimal& o) const {
  const int64_t s = std::max(scale_, o.scale_);
  Int a;
  Int b;
  Int diff;
  if (SmallAt(s, &a) && o.SmallAt(s, &b) && !__builtin_sub_overflow(a, b, &diff) && Fits(diff)) {
    return Decimal(diff, s);
  }
  return Make(CoefficientAt(s) - o.CoefficientAt(s), s);
}

Decimal Decimal::operator*(const Decimal& o) const {
  Int product;
  if (!big_ && !o.big_ && !__builtin_mul_overflow(small_, o.small_, &product) && Fits(product)) {
    return Decimal(product, scale_ + o.scale_);
  }
  return Make(Coefficient() * o.Coefficient(), scale_ + o.scale_);
}

Decimal Decimal::operator-() const {
  if (!big_) return Decimal(-small_, scale_);
  return Make(-*big_, scale_);
}

std::optional<Decimal> Decimal::Div(const Decimal& divisor) const {
  if (divisor.IsZero()) return std::nullopt;
  // a ÷ b = (ca ÷ cb) × 10^(sb − sa); the quotient is wanted as a coefficient at scale 16.
  const int64_t e = kDivisionPlaces + divisor.scale_ - scale_;
  if (!big_ && !divisor.big_) {
    Int num = small_;
    Int den = divisor.small_;
    if (e >= 0 ? MulPow10(num, e, &num) : MulPow10(den, -e, &den)) {
      return Decimal(DivRoundHalfAway(num, den), kDivisionPlaces);
    }
  }
  mpz_class num = Coefficient();
  mpz_class den = divisor.Coefficient();
  if (e >= 0) {
    num *= Pow10(static_cast<uint64_t>(e));
  } else {
    den *= Pow10(static_cast<uint64_t>(-e));
  }
  return Make(DivRoundHalfAway(num, den), kDivisionPlaces);
}

Decimal Decimal::Round(int32_t places) const {
  if (places >= scale_) return *this;
  const int64_t drop = scale_ - places;  // > 0
  if (!big_) {
    // Zero comes back at scale 0 exactly when the big form's digit estimate (below) says so, so
    // that the scale of the result does not depend on the form.
    if (FewerDigitsThan(Magnitude(small_), drop) && drop > DigitCount(small_)) return Decimal();
    // |coef| < 2^127 < 10^39 / 2: dropping 39 or more digits leaves 0.
    const Int q =
        drop <= kSmallPow10Max ? DivRoundHalfAway(small_, static_cast<Int>(kPow10[drop])) : 0;
    if (places >= 0) return Decimal(q, places);
    const int64_t up = -static_cast<int64_t>(places);
    if (Int r; MulPow10(q, up, &r)) return Decimal(r, 0);
    return Make(ToBig(q) * Pow10(static_cast<uint64_t>(up)), 0);
  }
  // |coef| < 10^digits <= 10^(drop-1) < 10^drop / 2: the result is 0. Checking this first keeps a
  // large negative place count from building an enormous power of ten.
  if (drop > DigitCount(*big_)) return Decimal();
  mpz_class q = DivRoundHalfAway(*big_, Pow10(static_cast<uint64_t>(drop)));
  if (places >= 0) return Make(std::move(q), places);
  return Make(q * Pow10(static_cast<uint64_t>(-static_cast<int64_t>(places))), 0);
}

std::strong_ordering Decimal::operator<=>(const Decimal& o) const {
  if (!big_ && !o.big_) {
    const int64_t s = std::max(scale_, o.scale_);
    Int a;
    Int b;
    const bool a_fits = MulPow10(small_, s - scale_, &a);
    const bool b_fits = MulPow10(o.small_, s - o.scale_, &b);
    // A coefficient that no longer fits once aligned is larger in magnitude than any that does,
    // and only one of the two is ever brought up.
    if (!a_fits) return small_ < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    if (!b_fits) return o.small_ < 0 ? std::strong_ordering::greater : std::strong_ordering::less;
    return a <=> b;
  }
  const int64_t s = std::max(scale_, o.scale_);
  int c = cmp(CoefficientAt(s), o.CoefficientAt(s));
  if (c < 0) return std::strong_ordering::less;
  if (c > 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

double Decimal::ToDouble() const {
  if (IsZero()) return 0.0;
  // A coefficient below 2^53 and a power of ten up to 10^22 are both exact doubles, and one
  // division or multiplication of exact doubles is correctly rounded: the same double as reading
  // the decimal text. Readings and scaled values mostly take this way.
  static constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr Int kExactCoefficient = Int{1} << 53;
  if (!big_ && small_ > -kExactCoefficient && small_ < kExactCoefficient && scale_ >= -22 &&
      scale_ <= 22) {
    const auto coefficient = static_cast<double>(static_cast<int64_t>(small_));
    return scale_ >= 0 ? coefficient / kExactPowers[scale_] : coefficient * kExactPowers[-scale_];
  }
  // The decimal text read by from_chars is correctly rounded, which double arithmetic on the
  // coefficient and a power of ten would not be.
  std::string big_text;
  char small_text[kDigitBuffer + 32];
  const char* begin;
  char* end;
  if (big_) {
    big_text = big_->get_str(10);
    big_text += "e-";
    big_text += std::to_string(scale_);
    begin = big_text.data();
    end = big_text.data() + big_text.size();
  } else {
    char* digits_end = small_text + kDigitBuffer;
    char* p = WriteDigits(Magnitude(small_), digits_end);
    if (small_ < 0) *--p = '-';
    begin = p;
    end = digits_end;
    *end++ = 'e';
    *end++ = '-';
    end = std::to_chars(end, small_text + sizeof(small_text), scale_).ptr;
  }
  double v = 0;
  auto res = std::from_chars(begin, end, v);
  if (res.ec == std::errc::result_out_of_range) {
    // Integer digits beyond the scale mean a magnitude of at least 1: an overflow, not an
    // underflow. A small coefficient has fewer than 40 digits and never overflows.
    bool overflow = big_ && DigitCount(abs(*big_)) > scale_;
    double magnitude = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    return Sign() < 0 ? -magnitude : magnitude;
  }
  return v;
}

std::optional<int64_t> Decimal::ToInt64() const {
  if (!big_) {
    const Int q = scale_ == 0                ? small_
                  : scale_ <= kSmallPow10Max ? small_ / static_cast<Int>(kPow10[scale_])
                                             : 0;
    if (q < std::numeric_limits<int64_t>::min() || q > std::numeric_limits<int64_t>::max()) {
      return std::nullopt;
    }
    return static_cast<int64_t>(q);
  }
  mpz_class q = scale_ == 0 ? *big_ : mpz_class(*big_ / Pow10(static_cast<uint64_t>(scale_)));
  if (!q.fits_slong_p()) return std::nullopt;
  return static_cast<int64_t>(q.get_si());
}

std::string Decimal::String() const {
  if (IsZero()) return "0";
  std::string big_digits;
  char small_digits[kDigitBuffer];
  std::string_view digits;
  if (big_) {
    big_digits = mpz_class(abs(*big_)).get_str(10);
    digits = big_digits;
  } else {
    char* end = small_digits + sizeof(small_digits);
    const char* begin = WriteDigits(Magnitude(small_), end);
    digits = std::string_view(begin, end - begin);
  }
  std::string out;
  const auto scale = static_cast<size_t>(scale_);
  // Sign, integer digits (at least one), point and fraction digits.
  out.reserve(2 + std::max(digits.size(), scale + 1) + 1);
  if (Sign() < 0) out += '-';
  if (digits.size() <= scale) {
    out += '0';
  } else {
    out.append(digits.substr(0, digits.size() - scale));
  }
  if (scale == 0) return out;
  // The fraction, left-padded with zeros to `scale` digits, without its trailing zeros.
  const size_t pad = digits.size() < scale ? scale - digits.size() : 0;
  std::string_view fraction = digits.substr(digits.size() - std::min(digits.size(), scale));
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (fraction.empty()) return out;
  out += '.';
  out.append(pad, '0');
  out.append(fraction);
  return out;
}

}  // namespace tcd::numberx
