// Values at the edges of the 64- and 128-bit coefficients: results must not depend on whether a
// coefficient fits a machine integer, nor on the moment an operation leaves or re-enters that
// range.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "sdk/utils/numberx/decimal.h"

namespace tcd::numberx {
namespace {

// 2^127 - 1 and 2^127, either side of the widest machine coefficient.
const std::string kMax127 = "170141183460469231731687303715884105727";
// A signed 128-bit integer holds this value only when negative, which is why the cases below try
// both signs.
const std::string kPow127 = "170141183460469231731687303715884105728";

// Reports bad text as a test failure and carries on with zero, so a mistyped literal cannot
// dereference an empty optional. ADD_FAILURE is used because the fatal assertions need a function
// that returns void.
Decimal D(const std::string& text) {
  std::optional<Decimal> d = Decimal::FromString(text);
  if (!d) ADD_FAILURE() << "not a decimal: " << text;
  return d.value_or(Decimal());
}

TEST(DecimalLimitsTest, ArithmeticAcrossTheMachineRange) {
  struct Case {
    std::string a;
    char op;
    std::string b;
    std::string want;
  };
  // 2^63 times 2^64 is exactly 2^127, just outside the signed range when positive and just inside
  // it when negative. For division to 16 places, 1e22 scales to 1e38, which still fits, while 1e23
  // scales to 1e39, which does not. 5 / 1e17 is 0.5 units of the last place and rounds away from
  // zero to one unit; 0.15 / 1e15 is 1.5 units and becomes two.
  const Case cases[] = {
      {kMax127, '+', "1", kPow127},
      {kPow127, '-', "1", kMax127},
      {"-" + kMax127, '-', "1", "-" + kPow127},
      {"-" + kPow127, '+', "1", "-" + kMax127},
      {kMax127, '+', "-" + kMax127, "0"},
      // Aligning the scales alone overflows.
      {"1e38", '+', "0.1", "100000000000000000000000000000000000000.1"},
      {"0.1", '-', "1e38", "-99999999999999999999999999999999999999.9"},
      {"9223372036854775807", '+', "1", "9223372036854775808"},
      {"-9223372036854775808", '-', "1", "-9223372036854775809"},
      {"18446744073709551615", '*', "18446744073709551615",
       "340282366920938463426481119284349108225"},
      {"9223372036854775808", '*', "18446744073709551616", kPow127},
      {"-9223372036854775808", '*', "18446744073709551616", "-" + kPow127},
      {"1e19", '*', "1e19", "100000000000000000000000000000000000000"},
      {"0.0000000001", '*', "-0.0000000001", "-0.00000000000000000001"},
      {"1e22", '/', "3", "3333333333333333333333.3333333333333333"},
      {"1e23", '/', "3", "33333333333333333333333.3333333333333333"},
      {"-1e23", '/', "3", "-33333333333333333333333.3333333333333333"},
      {kMax127, '/', kMax127, "1"},
      {"1", '/', kMax127, "0"},
      {"5", '/', "1e17", "0.0000000000000001"},
      {"-5", '/', "1e17", "-0.0000000000000001"},
      {"0.15", '/', "1e15", "0.0000000000000002"},
      {"7", '/', "-2", "-3.5"},
  };
  for (const Case& c : cases) {
    const Decimal a = D(c.a);
    const Decimal b = D(c.b);
    Decimal got;
    switch (c.op) {
      case '+':
        got = a + b;
        break;
      case '-':
        got = a - b;
        break;
      case '*':
        got = a * b;
        break;
      // Only '/' gets here. Div returns an optional, and none of the divisors in the table is
      // zero.
      default:
        got = a.Div(b).value_or(Decimal());
        break;
    }
    EXPECT_EQ(got.String(), c.want) << c.a << ' ' << c.op << ' ' << c.b;
    // The same value reached as text compares equal, whichever way it is held.
    EXPECT_EQ(got, D(c.want)) << c.a << ' ' << c.op << ' ' << c.b;
  }
}

TEST(DecimalLimitsTest, RoundsAtTheMachineRange) {
  struct Case {
    std::string in;
    int32_t places;
    std::string want;
  };
  // At -38 places 2^127 - 1 is about 1.7 units of 1e38 and rounds to 2e38, more than the machine
  // range holds. At -39 it is about 0.17 units of 1e39 and falls to zero. Adding ".5" makes the
  // rounded result step from 2^127 - 1 to 2^127, and the 9.99... case carries through all its
  // digits to 10.
  const Case cases[] = {
      {kMax127, -1, "170141183460469231731687303715884105730"},
      {kMax127, -38, "200000000000000000000000000000000000000"},
      {"-" + kMax127, -38, "-200000000000000000000000000000000000000"},
      {kMax127, -39, "0"},
      {"-0.5", 0, "-1"},
      {"0.00000000000000000000000000000000000005", 37, "0.0000000000000000000000000000000000001"},
      {"-0.00000000000000000000000000000000000005", 37, "-0.0000000000000000000000000000000000001"},
      {"0.000000000000000000000000000000000000049999", 37, "0"},
      {"9.999999999999999999999999999999999999995", 38, "10"},
      {kMax127 + ".5", 0, kPow127},
      {"-" + kMax127 + ".5", 0, "-" + kPow127},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(D(c.in).Round(c.places).String(), c.want) << c.in << " to " << c.places;
  }
}

TEST(DecimalLimitsTest, ComparesAcrossTheMachineRange) {
  EXPECT_GT(D(kPow127), D(kMax127));
  EXPECT_LT(D("-" + kPow127), D("-" + kMax127));
  // Bringing 1e38 to the one decimal place of 0.1 needs a coefficient of 1e39, beyond 2^127. The
  // swapped and negated pairs make either operand the one that grows and check that the sign still
  // decides.
  EXPECT_GT(D("1e38"), D("0.1"));
  EXPECT_LT(D("-1e38"), D("0.1"));
  EXPECT_LT(D("0.1"), D("1e38"));
  EXPECT_GT(D("1e38"), D("99999999999999999999999999999999999999.99"));
  // The same value once with 41 coefficient digits and once with 39.
  EXPECT_EQ(D("100000000000000000000000000000000000000.000"), D("1e38"));
  // The minus sign read from text and the unary operator must lead to equal values, also at 40
  // decimal places.
  EXPECT_EQ(D("-1e-40"), -D("0.0000000000000000000000000000000000000001"));
}

TEST(DecimalLimitsTest, ConvertsAtTheMachineRange) {
  // The double nearest to 2^127 - 1 is 2^127 itself, so this line and the next expect the same
  // magnitude.
  EXPECT_EQ(D(kMax127).ToDouble(), 1.7014118346046923e38);
  EXPECT_EQ(D("-" + kPow127).ToDouble(), -1.7014118346046923e38);
  EXPECT_EQ(D("-" + kPow127).String(), "-" + kPow127);
  EXPECT_EQ(D("-1e-40").String(), "-0.0000000000000000000000000000000000000001");

  // The fraction is cut off before the range is checked, so a value up to 0.9 past either limit
  // still converts. A whole unit past the minimum gives an empty optional.
  EXPECT_EQ(D("9223372036854775807.9").ToInt64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(D("-9223372036854775808.9").ToInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(D("-9223372036854775809").ToInt64().has_value());
  EXPECT_FALSE(D(kMax127).ToInt64().has_value());
  EXPECT_EQ(D("-1e-40").ToInt64(), 0);

  // The magnitude of this minimum does not fit int64_t, so it cannot be printed by negating it in
  // that type.
  EXPECT_EQ(Decimal::FromInt(std::numeric_limits<int64_t>::min()).String(), "-9223372036854775808");
  EXPECT_EQ(Decimal::FromUint(std::numeric_limits<uint64_t>::max()).String(),
            "18446744073709551615");
  // Integral floats, from the exact-integer limit of a double up to its largest value.
  struct FloatCase {
    double in;
    std::string want;
  };
  // 9007199254740992 is 2^53; above it doubles step by two, which makes ...994 the next one. The
  // last value is not a multiple of 2^14, the spacing of doubles at that size, so the expected
  // text is the shortest digits padded with zeros and not the exact binary value.
  const FloatCase floats[] = {
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740992.0, "-9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {1e22, "10000000000000000000000"},
      {-4000.0, "-4000"},
      {123456789012345680000.0, "123456789012345680000"},
  };
  for (const FloatCase& c : floats) EXPECT_EQ(Decimal::FromDouble(c.in)->String(), c.want) << c.in;
  // The same about the exact-integer limit of a 32-bit float.
  struct Float32Case {
    float in;
    std::string want;
  };
  // 16777216 is 2^24, and the next float after it is 16777218. 1e10 is 2^10 times 9765625, so a
  // float still holds it exactly. The value -2.5 keeps a fraction among the integral cases.
  const Float32Case floats32[] = {
      {16777215.0f, "16777215"}, {-16777216.0f, "-16777216"},
      {16777218.0f, "16777218"}, {1e10f, "10000000000"},
      {-2.5f, "-2.5"},
  };
  for (const Float32Case& c : floats32) {
    EXPECT_EQ(Decimal::FromFloat(c.in)->String(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tcd::numberx
