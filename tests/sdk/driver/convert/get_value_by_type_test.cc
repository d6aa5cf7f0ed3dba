/*
 * Checks that GetValueByType reduces a value to either a text or a double, and refuses what is
 * neither text, number nor boolean. One table pairs inputs with expected outputs; the other holds
 * kinds that must fail with one fixed error and leave the output alone.
 */
#include "sdk/driver/convert/get_value_by_type.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace tcd::convert {
namespace {

using entity::AnyValue;

TEST(GetValueByTypeTest, NormalisesTextsNumbersAndBooleans) {
  struct Case {
    const char* name;
    AnyValue in;
    AnyValue want;
  };
  // Integers beyond a double's 53 bits round: int64 max, 2^63 - 1, becomes 2^63. A float goes
  // through its shortest decimal form, so 0.1f gives 0.1 and not the 0.10000000149 that plain
  // widening would give. One level of reference is followed.
  const Case cases[] = {
      {"text", AnyValue("12"), AnyValue("12")},
      {"empty text", AnyValue(""), AnyValue("")},
      {"true", AnyValue(true), AnyValue(1.0)},
      {"false", AnyValue(false), AnyValue(0.0)},
      {"int8", AnyValue(int8_t{-5}), AnyValue(-5.0)},
      {"int64 max", AnyValue(std::numeric_limits<int64_t>::max()), AnyValue(9223372036854775808.0)},
      {"uint64 max is positive", AnyValue(std::numeric_limits<uint64_t>::max()),
       AnyValue(18446744073709551616.0)},
      {"uint8", AnyValue(uint8_t{200}), AnyValue(200.0)},
      {"float32 through its shortest form", AnyValue(0.1f), AnyValue(0.1)},
      {"float64", AnyValue(0.30000000000000004), AnyValue(0.30000000000000004)},
      {"reference to a number", AnyValue::Reference(AnyValue(int32_t{7})), AnyValue(7.0)},
      {"reference to a text", AnyValue::Reference(AnyValue("x")), AnyValue("x")},
  };
  for (const Case& c : cases) {
    AnyValue out;
    Error err = GetValueByType(c.in, &out);
    EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(GetValueByTypeTest, RejectsOtherKinds) {
  // A reference to a reference fails although the inner value is a number, and so does an empty
  // reference.
  const AnyValue cases[] = {
      AnyValue(),
      AnyValue(AnyValue::Bytes{0x0a, 0xff}),
      AnyValue(AnyValue::List{AnyValue(1)}),
      AnyValue(AnyValue::Map{{"a", AnyValue(1)}}),
      AnyValue::Reference(AnyValue::Reference(AnyValue(1))),
      AnyValue(AnyValue::Ref()),
  };
  for (const AnyValue& in : cases) {
    // Filled beforehand so that a write to the output on the error path would be noticed.
    AnyValue out("untouched");
    Error err = GetValueByType(in, &out);
    EXPECT_EQ(err.Text(),
              "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, "
              "float32, float64, string, bool")
        << static_cast<int>(in.kind());
    EXPECT_EQ(out, AnyValue("untouched"));
  }
}

}  // namespace
}  // namespace tcd::convert
