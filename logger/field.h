#pragma once
// A key/value pair carried by a record: the log fields of a context and the pairs added with
// WithField or NewData.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "sdk/utils/errors.h"

namespace tcd::logger {

class FieldValue {
 public:
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kJson };

  FieldValue() = default;
  FieldValue(std::string s) : text_(std::move(s)) {}
  FieldValue(std::string_view s) : text_(s) {}
  FieldValue(const char* s) : text_(s ? s : "") {}
  // An error is written as its text (empty for no error).
  FieldValue(const Error& e) : text_(e.Text()) {}
  FieldValue(bool b) : kind_(Kind::kBool), int_(b) {}
  template <class T,
            std::enable_if_t<
                std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  FieldValue(T v) : kind_(Kind::kInt), int_(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_unsigned_v<T>,
                                      int> = 0>
  FieldValue(T v) : kind_(Kind::kUint), uint_(v) {}
  FieldValue(double v) : kind_(Kind::kFloat), float_(v) {}
  FieldValue(float v) : kind_(Kind::kFloat), float_(v) {}

  // An already encoded JSON value, embedded as is in JSON records and as text in text records.
  static FieldValue Json(std::string encoded) {
    FieldValue v(std::move(encoded));
    v.kind_ = Kind::kJson;
    return v;
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  bool bool_value() const { return int_ != 0; }

 private:
  Kind kind_ = Kind::kText;
  std::string text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
};

struct LogField {
  std::string key;
  FieldValue value;
};

}  // namespace tcd::logger
