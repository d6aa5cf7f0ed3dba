#pragma once
// Writing a nlohmann::json value with the program's output rules: object keys in byte order,
// integers kept as integers, floats in their shortest form, binary values as base64, NaN and
// infinities refused.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "sdk/utils/errors.h"
#include "sdk/utils/json/json_writer.h"

namespace tcd {

// Writes `value` as the next value of `w`.
void WriteJsonValue(JsonWriter& w, const nlohmann::json& value);
// The same with object members in the order they were given (records written in the order of
// their fields).
void WriteJsonValue(JsonWriter& w, const nlohmann::ordered_json& value);

// Encodes `value` as one JSON document into `out`.
Error EncodeJson(const nlohmann::json& value, std::string* out);

}  // namespace tcd
