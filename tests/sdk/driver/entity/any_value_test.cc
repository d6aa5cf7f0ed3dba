/*
 * Checks that AnyValue records which C++ type it was built from and that equality respects it,
 * then that a Tag, Range or RangeCondition tells an unset member from one set to zero.
 */
#include "sdk/driver/entity/any_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sdk/driver/entity/tag.h"

namespace tcd::entity {
namespace {

using Kind = AnyValue::Kind;

TEST(AnyValueTest, KeepsSignednessAndFloatWidth) {
  EXPECT_EQ(AnyValue().kind(), Kind::kNull);
  EXPECT_EQ(AnyValue(nullptr).kind(), Kind::kNull);
  EXPECT_EQ(AnyValue(true).kind(), Kind::kBool);
  EXPECT_EQ(AnyValue(int8_t{-1}).kind(), Kind::kInt);
  EXPECT_EQ(AnyValue(int8_t{-1}).AsInt(), -1);
  EXPECT_EQ(AnyValue(uint16_t{65535}).kind(), Kind::kUint);
  // The largest uint64_t does not fit a signed 64-bit integer, so this fails if unsigned input
  // passes through AsInt's type.
  EXPECT_EQ(AnyValue(uint64_t{18446744073709551615u}).AsUint(), 18446744073709551615u);
  EXPECT_EQ(AnyValue(0.1f).kind(), Kind::kFloat32);
  EXPECT_EQ(AnyValue(0.1).kind(), Kind::kFloat64);
  // A string literal converts to bool more readily than to std::string, so text needs its own
  // handling to avoid becoming kBool.
  EXPECT_EQ(AnyValue("t").kind(), Kind::kText);
  EXPECT_EQ(AnyValue(std::string("t")).AsText(), "t");
  EXPECT_EQ(AnyValue(AnyValue::Bytes{1}).kind(), Kind::kBytes);
}

TEST(AnyValueTest, EqualityFollowsReferencesAndKinds) {
  // Two references made separately are equal when their contents are, yet a reference differs from
  // the plain value it holds.
  EXPECT_EQ(AnyValue::Reference(AnyValue(1)), AnyValue::Reference(AnyValue(1)));
  EXPECT_NE(AnyValue::Reference(AnyValue(1)), AnyValue(1));
  EXPECT_NE(AnyValue(1), AnyValue(1u));
  EXPECT_NE(AnyValue(1.0f), AnyValue(1.0));
  EXPECT_EQ(AnyValue(AnyValue::Map{{"a", AnyValue(AnyValue::List{AnyValue("x")})}}),
            AnyValue(AnyValue::Map{{"a", AnyValue(AnyValue::List{AnyValue("x")})}}));
}

TEST(TagTest, AbsentMembersDifferFromZero) {
  const Tag absent;
  EXPECT_FALSE(absent.fixed.has_value());
  EXPECT_FALSE(absent.mod.has_value());
  EXPECT_FALSE(absent.tag_value.has_value());
  EXPECT_FALSE(absent.range.has_value());
  EXPECT_NE(absent, (Tag{.fixed = 0}));
  EXPECT_NE((Range{}), (Range{.min_value = 0}));
  EXPECT_NE((RangeCondition{}), (RangeCondition{.value = 0}));
}

}  // namespace
}  // namespace tcd::entity
