#include "sdk/driver/convert/get_value_by_type.h"

#include <optional>

#include "sdk/utils/numberx/decimal.h"

namespace tcd::convert {

using entity::AnyValue;
using Kind = AnyValue::Kind;

Error GetValueByType(const AnyValue& v, AnyValue* out) {
  const AnyValue* target = &v;
  if (v.kind() == Kind::kRef && v.AsRef() != nullptr) target = v.AsRef().get();
  switch (target->kind()) {
    case Kind::kText:
      *out = target->AsText();
      return Error();
    case Kind::kBool:
      *out = target->AsBool() ? 1.0 : 0.0;
      return Error();
    case Kind::kInt:
      *out = static_cast<double>(target->AsInt());
      return Error();
    case Kind::kUint:
      // The conversion rounds to nearest, so 2^64 - 1 becomes 2^64, never a negative number.
      *out = static_cast<double>(target->AsUint());
      return Error();
    case Kind::kFloat32: {
      // Through the 32-bit shortest form, so that 0.1f is published as 0.1 just as it is when
      // it is scaled; NaN and infinities widen unchanged.
      const float f = target->AsFloat32();
      std::optional<numberx::Decimal> d = numberx::Decimal::FromFloat(f);
      *out = d ? d->ToDouble() : static_cast<double>(f);
      return Error();
    }
    case Kind::kFloat64:
      *out = target->AsFloat64();
      return Error();
    default:
      break;
  }
  // The text stays whole so that a search for it finds this place.
  // clang-format off
  return Error::New(
      "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool");
  // clang-format on
}

}  // namespace tcd::convert
