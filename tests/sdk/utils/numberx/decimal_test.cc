#include "sdk/utils/numberx/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tcd::numberx {
namespace {

// Lets the tables use text for their operands. Text that does not parse fails the test and yields
// zero, so the remaining cases still run.
Decimal D(const std::string& text) {
  std::optional<Decimal> d = Decimal::FromString(text);
  if (!d) ADD_FAILURE() << "not a decimal: " << text;
  return d.value_or(Decimal());
}

TEST(DecimalTextTest, ParsesAndPrintsPlainDigits) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Printing never shows an exponent in these cases, drops trailing zeros of the fraction and a
  // plus sign, and adds the zero before a bare point. Zero has no sign, so "-0" prints as "0".
  const Case cases[] = {
      {"0.1", "0.1"},
      {"-0.050", "-0.05"},
      {"1.2e3", "1200"},
      {"12e-3", "0.012"},
      {"+7", "7"},
      {".5", "0.5"},
      {"5.", "5"},
      {"-0", "0"},
      {"1E+2", "100"},
      {"000123.4500", "123.45"},
      {"123456789012345678901234567890.000000000000000000001",
       "123456789012345678901234567890.000000000000000000001"},
  };
  for (const Case& c : cases) EXPECT_EQ(D(c.in).String(), c.out) << c.in;
}

// The whole text must be a number: blanks at either end are refused, not trimmed. An exponent
// needs digits, and 100001 is too large in either direction, so a few characters cannot ask for an
// enormous power of ten.
TEST(DecimalTextTest, RejectsMalformedText) {
  for (const char* in : {"", "-", ".", "e5", "1e", "1e+", "1.2.3", " 1", "1 ", "inf", "nan", "0x10",
                         "1,5", "--1", "1e100001", "1e-100001"}) {
    EXPECT_FALSE(Decimal::FromString(in).has_value()) << '"' << in << '"';
  }
}

TEST(DecimalFloatTest, DoubleEntersAsShortestRoundTripDecimal) {
  EXPECT_EQ(Decimal::FromDouble(0.1)->String(), "0.1");
  EXPECT_EQ(Decimal::FromDouble(0.1 + 0.2)->String(), "0.30000000000000004");
  EXPECT_EQ(Decimal::FromDouble(-1.5)->String(), "-1.5");
  EXPECT_EQ(Decimal::FromDouble(1e21)->String(), "1000000000000000000000");
  EXPECT_EQ(Decimal::FromDouble(-0.0)->String(), "0");
  // The value is the coefficient times ten to the minus scale, so the smallest double is held as 5
  // with scale 324.
  const Decimal tiny = *Decimal::FromDouble(5e-324);
  EXPECT_EQ(tiny.Scale(), 324);
  EXPECT_EQ(tiny.Coefficient(), 5);
  // 17 significant digits and 292 zeros make 309 digits. The zeros show that the shortest decimal
  // is taken, not the exact binary value.
  EXPECT_EQ(Decimal::FromDouble(std::numeric_limits<double>::max())->String(),
            "17976931348623157" + std::string(292, '0'));
  EXPECT_FALSE(Decimal::FromDouble(std::numeric_limits<double>::quiet_NaN()).has_value());
  EXPECT_FALSE(Decimal::FromDouble(std::numeric_limits<double>::infinity()).has_value());
  EXPECT_FALSE(Decimal::FromDouble(-std::numeric_limits<double>::infinity()).has_value());
}

TEST(DecimalFloatTest, FloatEntersAsItsOwnShortestDecimal) {
  EXPECT_EQ(Decimal::FromFloat(0.1f)->String(), "0.1");
  EXPECT_EQ(Decimal::FromFloat(1.1f)->String(), "1.1");
  EXPECT_EQ(Decimal::FromFloat(16777216.0f)->String(), "16777216");
  // Eight digits and 31 zeros make the 39 digits of 3.4028235e38. Eight digits are enough to
  // identify this float, while going through double would bring in more.
  EXPECT_EQ(Decimal::FromFloat(std::numeric_limits<float>::max())->String(),
            "34028235" + std::string(31, '0'));
  // Widening first would carry the binary error of the 32-bit value into the decimal.
  EXPECT_EQ(Decimal::FromDouble(static_cast<double>(0.1f))->String(), "0.10000000149011612");
  EXPECT_FALSE(Decimal::FromFloat(std::numeric_limits<float>::quiet_NaN()).has_value());
  EXPECT_FALSE(Decimal::FromFloat(std::numeric_limits<float>::infinity()).has_value());
}

TEST(DecimalArithmeticTest, AddSubtractMultiplyAreExact) {
  const Decimal sum = *Decimal::FromDouble(0.1) + *Decimal::FromDouble(0.2);
  EXPECT_EQ(sum.String(), "0.3");
  EXPECT_EQ(sum.ToDouble(), 0.3);
  // Proves that plain double arithmetic misses 0.3, without which the checks above would show
  // nothing about Decimal. The 3.3 check below has the same guard.
  ASSERT_NE(0.1 + 0.2, 0.3);

  const Decimal scaled = *Decimal::FromDouble(1.1) * Decimal::FromInt(3);
  EXPECT_EQ(scaled.String(), "3.3");
  EXPECT_EQ(scaled.ToDouble(), 3.3);
  ASSERT_NE(1.1 * 3, 3.3);

  EXPECT_EQ((D("0.3") - D("0.1")).String(), "0.2");
  EXPECT_EQ((D("1.25") * D("-0.2")).String(), "-0.25");
  EXPECT_EQ((-D("4.5")).String(), "-4.5");

  // Beyond 2^53 a double can no longer tell neighbours apart.
  const Decimal big = Decimal::FromUint(uint64_t{1} << 53) + Decimal::FromInt(1);
  EXPECT_EQ(big.String(), "9007199254740993");
  const Decimal max = Decimal::FromUint(std::numeric_limits<uint64_t>::max());
  // Twice 2^64 - 1 needs 65 bits, so the sum has to leave the 64-bit range without wrapping.
  EXPECT_EQ((max + max).String(), "36893488147419103230");
  EXPECT_EQ((Decimal::FromInt(std::numeric_limits<int64_t>::min()) - Decimal::FromInt(1)).String(),
            "-9223372036854775809");
}

TEST(DecimalArithmeticTest, DivisionRoundsHalfAwayFromZeroToSixteenPlaces) {
  struct Case {
    const char* a;
    const char* b;
    std::string want;
  };
  // Only the digits after the 16th place decide. 2/3 continues with a 6, so its last digit goes up
  // to 7, while 1/3 continues with a 3 and stays. 5e-17 is exactly half a unit and moves away from
  // zero in both signs; 4.9e-17 is less and gives 0. The quotients of 1e-300 and 1e300 check that
  // a huge gap in scale gives a plain zero one way and all 601 digits the other.
  const Case cases[] = {
      {"1", "3", "0.3333333333333333"},
      {"2", "3", "0.6666666666666667"},
      {"-2", "3", "-0.6666666666666667"},
      {"2", "-3", "-0.6666666666666667"},
      {"-2", "-3", "0.6666666666666667"},
      {"1", "8", "0.125"},
      {"10", "0.3", "33.3333333333333333"},
      {"0.00000000000000005", "1", "0.0000000000000001"},
      {"-0.00000000000000005", "1", "-0.0000000000000001"},
      {"0.000000000000000049", "1", "0"},
      {"1e-300", "1e300", "0"},
      {"1e300", "1e-300", "1" + std::string(600, '0')},
      {"18446744073709551615", "1", "18446744073709551615"},
  };
  for (const Case& c : cases) {
    std::optional<Decimal> q = D(c.a).Div(D(c.b));
    ASSERT_TRUE(q.has_value()) << c.a << " / " << c.b;
    EXPECT_EQ(q->String(), c.want) << c.a << " / " << c.b;
  }
  // A quotient that does not end keeps the full number of places. Below, a divisor of "0.000"
  // counts as zero whatever its scale.
  EXPECT_EQ(D("1").Div(D("3"))->Scale(), kDivisionPlaces);
  EXPECT_FALSE(D("1").Div(D("0.000")).has_value());
}

TEST(DecimalArithmeticTest, RoundsHalfAwayFromZero) {
  struct Case {
    const char* in;
    int32_t places;
    const char* want;
  };
  // Negative places round to tens, hundreds and so on: 1250 at -2 is 12.5 hundreds and becomes
  // 1300, while 49.9 is under half a hundred and gives 0. The decision uses all dropped digits at
  // once, since 2.4999 rounded step by step would reach 2.5 and then 3. Asking for more places
  // than the value has leaves it unchanged.
  const Case cases[] = {
      {"2.345", 2, "2.35"},
      {"-2.345", 2, "-2.35"},
      {"2.5", 0, "3"},
      {"-2.5", 0, "-3"},
      {"2.4999", 0, "2"},
      {"12.3449", 2, "12.34"},
      {"1234", -2, "1200"},
      {"1250", -2, "1300"},
      {"-1250", -2, "-1300"},
      {"49.9", -2, "0"},
      {"50", -2, "100"},
      {"-50", -2, "-100"},
      {"1.5", 5, "1.5"},
      {"0", -3, "0"},
      {"999.5", -3, "1000"},
      // Huge place counts must neither change the value nor build enormous powers of ten.
      {"999", std::numeric_limits<int32_t>::min(), "0"},
      {"-1.5", std::numeric_limits<int32_t>::max(), "-1.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(D(c.in).Round(c.places).String(), c.want) << c.in << " to " << c.places;
  }
}

TEST(DecimalCompareTest, ComparesByValueNotByScale) {
  EXPECT_EQ(D("1.000"), D("1"));
  EXPECT_LT(D("-2"), D("-1.5"));
  // The two differ only in the 20th decimal place, which a comparison through double would lose.
  EXPECT_LT(D("0.1"), D("0.10000000000000000001"));
  EXPECT_GT(D("100.0001"), D("100"));
  EXPECT_EQ(D("0").Sign(), 0);
  EXPECT_EQ(D("-0.01").Sign(), -1);
  EXPECT_TRUE(D("0.000").IsZero());
}

TEST(DecimalConvertTest, ToDoubleIsCorrectlyRounded) {
  struct Case {
    const char* in;
    double want;
  };
  // 9007199254740993 is 2^53 + 1, halfway between two doubles. A further 1e-16 breaks the tie
  // upwards, so the conversion may not ignore digits far behind the point. Values too large become
  // infinity and values too small become zero, not an error.
  const Case cases[] = {
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // tie: to even
      {"9007199254740995", 9007199254740996.0},  // tie: to even
      {"9007199254740993.0000000000000001", 9007199254740994.0},
      {"18446744073709551615", 18446744073709551616.0},
      {"-2.345", -2.345},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"4.9406564584124654e-324", 5e-324},
  };
  for (const Case& c : cases) EXPECT_EQ(D(c.in).ToDouble(), c.want) << c.in;
  // The table cannot check this, because 0.0 and -0.0 compare equal.
  EXPECT_TRUE(std::signbit(D("-1e-400").ToDouble()));

  // Shortest decimal digits identify their double, so going to Decimal and back must return the
  // same value. The list includes the smallest subnormal, the smallest normal and the largest
  // double.
  for (double v : {0.1, 1.0 / 3, 123456.789, 5e-324, std::numeric_limits<double>::max(), -1e-7,
                   2.2250738585072014e-308}) {
    EXPECT_EQ(Decimal::FromDouble(v)->ToDouble(), v) << v;
  }
}

// The fraction is cut towards zero, so -12.9 gives -12 and not -13. Both limits of int64_t
// convert, and one more than the maximum gives an empty optional.
TEST(DecimalConvertTest, ToInt64TruncatesAndChecksRange) {
  EXPECT_EQ(D("12.9").ToInt64(), 12);
  EXPECT_EQ(D("-12.9").ToInt64(), -12);
  EXPECT_EQ(D("9223372036854775807").ToInt64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(D("-9223372036854775808").ToInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(D("9223372036854775808").ToInt64().has_value());
  EXPECT_EQ(D("1e3").ToInt64(), 1000);
}

}  // namespace
}  // namespace tcd::numberx
