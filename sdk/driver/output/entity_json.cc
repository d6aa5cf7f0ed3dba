/*
 * Serialises data-point values and warning tags by driving a JsonWriter that the caller owns.
 * WriteWarnTag emits a tag's definition and then its value, passing nested objects to the
 * file-local helpers, while WriteAnyValue recurses through lists, maps and references. Each
 * function writes exactly one complete JSON value, so inside an object the key must be written
 * first. None of them returns an error: a value that JSON cannot hold shows up only when the
 * caller finishes the writer.
 */
#include "sdk/driver/output/entity_json.h"

#include <optional>
#include <string>

#include "sdk/utils/numberx/decimal.h"

namespace tcd::output {
namespace {

using entity::AnyValue;

// An unset number still writes null, because the key before it has already gone out and needs a
// value. Zero stays distinct from unset: 0.0 is written as a number.
void OptionalDouble(JsonWriter& w, const std::optional<double>& v) {
  if (v) {
    w.Double(*v);
  } else {
    w.Null();
  }
}

void WriteTagValue(JsonWriter& w, const entity::TagValue& v) {
  w.BeginObject();
  w.Key("minValue");
  OptionalDouble(w, v.min_value);
  w.Key("maxValue");
  OptionalDouble(w, v.max_value);
  w.Key("minRaw");
  OptionalDouble(w, v.min_raw);
  w.Key("maxRaw");
  OptionalDouble(w, v.max_raw);
  w.EndObject();
}

void WriteCondition(JsonWriter& w, const entity::RangeCondition& c) {
  w.BeginObject();
  w.Key("mode").String(c.mode);
  w.Key("condition").String(c.condition);
  w.Key("minValue");
  OptionalDouble(w, c.min_value);
  w.Key("maxValue");
  OptionalDouble(w, c.max_value);
  w.Key("value");
  OptionalDouble(w, c.value);
  w.Key("defaultCondition").Bool(c.default_condition);
  w.Key("invalidType").String(c.invalid_type);
  w.EndObject();
}

void WriteRange(JsonWriter& w, const entity::Range& r) {
  w.BeginObject();
  w.Key("method").String(r.method);
  w.Key("minValue");
  OptionalDouble(w, r.min_value);
  w.Key("maxValue");
  OptionalDouble(w, r.max_value);
  w.Key("conditions").BeginArray();
  // With no conditions the loop adds nothing and the member is an empty array, not null.
  for (const entity::RangeCondition& c : r.conditions) WriteCondition(w, c);
  w.EndArray();
  w.Key("active").String(r.active);
  w.Key("fixedValue");
  OptionalDouble(w, r.fixed_value);
  w.Key("invalidAction").String(r.invalid_action);
  w.EndObject();
}

}  // namespace

// The switch has no default, so a new kind needs its own case here; without one nothing would be
// written and the preceding key would be left without a value.
void WriteAnyValue(JsonWriter& w, const AnyValue& v) {
  switch (v.kind()) {
    case AnyValue::Kind::kNull:
      w.Null();
      return;
    case AnyValue::Kind::kBool:
      w.Bool(v.AsBool());
      return;
    case AnyValue::Kind::kInt:
      w.Int(v.AsInt());
      return;
    case AnyValue::Kind::kUint:
      w.Uint(v.AsUint());
      return;
    case AnyValue::Kind::kFloat32: {
      // Through its own shortest form, so that 0.1f is written as 0.1 and not as its widened
      // binary value.
      const float f = v.AsFloat32();
      // FromFloat gives nothing for NaN and infinities. The widened value is then passed on as it
      // is, so that the writer refuses it and the document fails.
      const std::optional<numberx::Decimal> d = numberx::Decimal::FromFloat(f);
      w.Double(d ? d->ToDouble() : static_cast<double>(f));
      return;
    }
    case AnyValue::Kind::kFloat64:
      w.Double(v.AsFloat64());
      return;
    case AnyValue::Kind::kText:
      w.String(v.AsText());
      return;
    case AnyValue::Kind::kBytes:
      w.Bytes(v.AsBytes());
      return;
    case AnyValue::Kind::kList:
      w.BeginArray();
      for (const AnyValue& item : v.AsList()) WriteAnyValue(w, item);
      w.EndArray();
      return;
    case AnyValue::Kind::kMap:
      w.SortedObject(v.AsMap(),
                     [](JsonWriter& w, const AnyValue& item) { WriteAnyValue(w, item); });
      return;
    // A reference leaves no trace of its own in the output: a reference to the integer 5 is
    // written as 5.
    case AnyValue::Kind::kRef:
      if (v.AsRef() == nullptr) {
        w.Null();
      } else {
        WriteAnyValue(w, *v.AsRef());
      }
      return;
  }
}

void WriteWarnTag(JsonWriter& w, const entity::WarnTag& t) {
  const entity::Tag& tag = t.tag;
  w.BeginObject();
  w.Key("id").String(tag.id);
  w.Key("name").String(tag.name);
  w.Key("tagValue");
  if (tag.tag_value) {
    WriteTagValue(w, *tag.tag_value);
  } else {
    w.Null();
  }
  w.Key("fixed");
  // Tested for presence, not for zero: a setting of 0 is written as 0, and null means that the tag
  // has none.
  if (tag.fixed) {
    w.Int(*tag.fixed);
  } else {
    w.Null();
  }
  w.Key("mod");
  OptionalDouble(w, tag.mod);
  w.Key("range");
  if (tag.range) {
    WriteRange(w, *tag.range);
  } else {
    w.Null();
  }
  w.Key("value");
  WriteAnyValue(w, t.value);
  w.EndObject();
}

}  // namespace tcd::output
