#include "sdk/utils/numberx/decimal.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

namespace tcd::numberx {
namespace {

static_assert(sizeof(long) == 8 && sizeof(unsigned long) == 8,
              "64-bit integers are handed to GMP as long");

mpz_class Pow10(uint64_t n) {
  // The small powers, which scaling and rounding use all the time, without GMP's power routine.
  static constexpr uint64_t kSmall[] = {1ull,
                                        10ull,
                                        100ull,
                                        1000ull,
                                        10000ull,
                                        100000ull,
                                        1000000ull,
                                        10000000ull,
                                        100000000ull,
                                        1000000000ull,
                                        10000000000ull,
                                        100000000000ull,
                                        1000000000000ull,
                                        10000000000000ull,
                                        100000000000000ull,
                                        1000000000000000ull,
                                        10000000000000000ull,
                                        100000000000000000ull,
                                        1000000000000000000ull,
                                        10000000000000000000ull};
  mpz_class p;
  if (n < std::size(kSmall)) {
    mpz_set_ui(p.get_mpz_t(), kSmall[n]);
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

}  // namespace

Decimal Decimal::FromInt(int64_t v) { return Decimal(mpz_class(static_cast<long>(v)), 0); }

Decimal Decimal::FromUint(uint64_t v) {
  return Decimal(mpz_class(static_cast<unsigned long>(v)), 0);
}

std::optional<Decimal> Decimal::FromDouble(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  if (res.ec != std::errc()) return std::nullopt;
  return FromString(std::string_view(buf, res.ptr - buf));
}

std::optional<Decimal> Decimal::FromFloat(float v) {
  if (!std::isfinite(v)) return std::nullopt;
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
  // The digits are located first and copied only when they do not fit in 64 bits.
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

  mpz_class coef;
  if (digit_count <= 18) {
    // Fits in 64 bits: no text parsing by GMP (the usual case, numbers from doubles).
    int64_t small = 0;
    for (char c : int_digits) small = small * 10 + (c - '0');
    for (char c : frac_digits) small = small * 10 + (c - '0');
    mpz_set_si(coef.get_mpz_t(), negative ? -small : small);
  } else {
    std::string digits;
    digits.reserve(digit_count);
    digits.append(int_digits).append(frac_digits);
    coef = mpz_class(digits, 10);
    if (negative) coef = -coef;
  }
  int64_t scale = fraction_digits - exponent;
  if (scale < 0) {
    coef *= Pow10(static_cast<uint64_t>(-scale));
    scale = 0;
  }
  return Decimal(std::move(coef), scale);
}

mpz_class Decimal::CoefficientAt(int64_t scale) const {
  if (scale == scale_) return coef_;
  return coef_ * Pow10(static_cast<uint64_t>(scale - scale_));
}

Decimal Decimal::operator+(const Decimal& o) const {
  int64_t s = std::max(scale_, o.scale_);
  return Decimal(CoefficientAt(s) + o.CoefficientAt(s), s);
}

Decimal Decimal::operator-(const Decimal& o) const {
  int64_t s = std::max(scale_, o.scale_);
  return Decimal(CoefficientAt(s) - o.CoefficientAt(s), s);
}

Decimal Decimal::operator*(const Decimal& o) const {
  return Decimal(coef_ * o.coef_, scale_ + o.scale_);
}

Decimal Decimal::operator-() const { return Decimal(-coef_, scale_); }

std::optional<Decimal> Decimal::Div(const Decimal& divisor) const {
  if (divisor.IsZero()) return std::nullopt;
  // a ÷ b = (ca ÷ cb) × 10^(sb − sa); the quotient is wanted as a coefficient at scale 16.
  int64_t e = kDivisionPlaces + divisor.scale_ - scale_;
  mpz_class num = coef_;
  mpz_class den = divisor.coef_;
  if (e >= 0) {
    num *= Pow10(static_cast<uint64_t>(e));
  } else {
    den *= Pow10(static_cast<uint64_t>(-e));
  }
  return Decimal(DivRoundHalfAway(num, den), kDivisionPlaces);
}

Decimal Decimal::Round(int32_t places) const {
  if (places >= scale_) return *this;
  const int64_t drop = scale_ - places;  // > 0
  // |coef| < 10^digits <= 10^(drop-1) < 10^drop / 2: the result is 0. Checking this first keeps a
  // large negative place count from building an enormous power of ten.
  if (drop > DigitCount(coef_)) return Decimal();
  mpz_class q = DivRoundHalfAway(coef_, Pow10(static_cast<uint64_t>(drop)));
  if (places >= 0) return Decimal(std::move(q), places);
  return Decimal(q * Pow10(static_cast<uint64_t>(-static_cast<int64_t>(places))), 0);
}

std::strong_ordering Decimal::operator<=>(const Decimal& o) const {
  int64_t s = std::max(scale_, o.scale_);
  int c = cmp(CoefficientAt(s), o.CoefficientAt(s));
  if (c < 0) return std::strong_ordering::less;
  if (c > 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

double Decimal::ToDouble() const {
  if (IsZero()) return 0.0;
  // The decimal text read by from_chars is correctly rounded, which double arithmetic on the
  // coefficient and a power of ten would not be.
  std::string text = coef_.get_str(10);
  text += "e-";
  text += std::to_string(scale_);
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Integer digits beyond the scale mean a magnitude of at least 1: an overflow, not an
    // underflow.
    bool overflow = DigitCount(abs(coef_)) > scale_;
    double magnitude = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    return Sign() < 0 ? -magnitude : magnitude;
  }
  return v;
}

std::optional<int64_t> Decimal::ToInt64() const {
  mpz_class q = scale_ == 0 ? coef_ : mpz_class(coef_ / Pow10(static_cast<uint64_t>(scale_)));
  if (!q.fits_slong_p()) return std::nullopt;
  return static_cast<int64_t>(q.get_si());
}

std::string Decimal::String() const {
  if (IsZero()) return "0";
  std::string digits = mpz_class(abs(coef_)).get_str(10);
  std::string out = Sign() < 0 ? "-" : "";
  if (scale_ == 0) return out + digits;
  const auto scale = static_cast<size_t>(scale_);
  if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
  std::string int_part = digits.substr(0, digits.size() - scale);
  std::string fraction = digits.substr(digits.size() - scale);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  out += int_part;
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

}  // namespace tcd::numberx
