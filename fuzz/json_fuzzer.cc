// Any bytes go to the JSON decoder. A document it accepts must be plain UTF-8 all through, and
// must survive our encoder: encoding it and reading that back gives the same value, and encoding
// settles on one text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "sdk/utils/json/json_reader.h"
#include "sdk/utils/json/json_value.h"

using tcd::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json value;
  if (tcd::ParseJson(text, &value)) return 0;

  // Throws (and so fails the run) on a string that is not valid UTF-8.
  (void)value.dump();

  std::string encoded;
  Require(tcd::EncodeJson(value, &encoded).ok());
  nlohmann::json again;
  Require(tcd::ParseJson(encoded, &again).ok());
  Require(again == value);
  // The text settles after one round: only a float -0, written "-0", reads back as the integer 0.
  std::string reencoded;
  Require(tcd::EncodeJson(again, &reencoded).ok());
  nlohmann::json third;
  Require(tcd::ParseJson(reencoded, &third).ok());
  std::string settled;
  Require(tcd::EncodeJson(third, &settled).ok());
  Require(settled == reencoded);

  // Reading every number as a float, as dynamic values do, keeps each number's value.
  nlohmann::json as_floats = value;
  tcd::NumbersToDouble(&as_floats);
  Require(as_floats == value);
  Require(tcd::EncodeJson(as_floats, &encoded).ok());
  return 0;
}
