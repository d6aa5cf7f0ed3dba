#pragma once
// Reads typed values out of a settings subtree. Keys match without regard to case, and values
// are converted the way a settings loader does: texts become numbers, booleans or durations when
// they read as one (the environment only ever supplies texts), numbers become texts. The first
// value that cannot be converted fails the reader, naming its key.

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/utils/errors.h"

namespace tcd::apiclient {

// The member of `object` named `key` without regard to case; nullptr when absent or when
// `object` is not an object.
const nlohmann::json* FindKey(const nlohmann::json* object, std::string_view key);

class SettingsReader {
 public:
  // `section` may be null or not an object: every key then reads as absent.
  explicit SettingsReader(const nlohmann::json* section) : section_(section) {}

  // Each reader leaves `out` as it is when the key is absent or null.
  void Text(std::string_view key, std::string* out);
  void Int(std::string_view key, int64_t* out);
  void Uint(std::string_view key, uint64_t* out);
  void Bool(std::string_view key, bool* out);
  // A text with units ("5s") or a number of nanoseconds.
  void Duration(std::string_view key, std::chrono::nanoseconds* out);
  // A list of texts; a single text counts as a list of one, and a comma-separated text (the
  // environment's form) as its parts.
  void TextList(std::string_view key, std::vector<std::string>* out);
  // An object of texts; entries are added to `out`.
  void TextMap(std::string_view key, std::map<std::string, std::string>* out);
  // The raw subtree of a key, or nullptr.
  const nlohmann::json* Sub(std::string_view key) const { return FindKey(section_, key); }

  // Marks the reader as failed unless it already is.
  void Fail(Error err);
  const Error& error() const { return error_; }

 private:
  void Expected(std::string_view key, const char* type, const nlohmann::json& got);

  const nlohmann::json* section_;
  Error error_;
};

// The text form of a scalar settings value (numbers as written, booleans as true/false).
bool ScalarText(const nlohmann::json& v, std::string* out);

}  // namespace tcd::apiclient

namespace tcd::apiclient {

// A text map in the "%+v" form: map[k1:v1 k2:v2], keys in byte order.
std::string FormatTextMap(const std::map<std::string, std::string>& m);

}  // namespace tcd::apiclient
