#pragma once
// JSON forms of the entities that go into published messages.

#include "sdk/driver/entity/any_value.h"
#include "sdk/driver/entity/warn.h"
#include "sdk/utils/json/json_writer.h"

namespace tcd::output {

// Nothing as null, numbers as numbers (a 32-bit float in its own shortest form), texts as
// strings, byte strings as base64, lists as arrays, maps as objects with sorted keys, a reference
// as what it refers to. NaN and infinities fail the document.
void WriteAnyValue(JsonWriter& w, const entity::AnyValue& v);

// The data-point definition's members ("id", "name", "tagValue", "fixed", "mod", "range") and
// "value", in one object; absent members are null.
void WriteWarnTag(JsonWriter& w, const entity::WarnTag& t);

}  // namespace tcd::output
