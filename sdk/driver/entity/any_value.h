#pragma once
// A value as a driver reports it for a data point (from a script, from JSON, or from native code):
// nothing, a boolean, an integer, a float of either width, a text, a byte string, a list, a map,
// or a value held by reference. Signed integers of every width are kept as kInt and unsigned ones
// as kUint; the width of a float is kept because a 32-bit float converts through its own
// shortest decimal form.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tcd::entity {

class AnyValue {
 public:
  using Bytes = std::vector<uint8_t>;
  using List = std::vector<AnyValue>;
  using Map = std::map<std::string, AnyValue>;
  // A value held by reference; a null pointer refers to nothing.
  using Ref = std::shared_ptr<const AnyValue>;

  // In the order of the alternatives of the variant below.
  enum class Kind {
    kNull,
    kBool,
    kInt,
    kUint,
    kFloat32,
    kFloat64,
    kText,
    kBytes,
    kList,
    kMap,
    kRef
  };

  AnyValue() = default;
  AnyValue(std::nullptr_t) {}
  AnyValue(bool v) : v_(v) {}
  template <class T,
            std::enable_if_t<
                std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  AnyValue(T v) : v_(static_cast<int64_t>(v)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_unsigned_v<T>,
                                      int> = 0>
  AnyValue(T v) : v_(static_cast<uint64_t>(v)) {}
  AnyValue(float v) : v_(v) {}
  AnyValue(double v) : v_(v) {}
  AnyValue(const char* v) : v_(std::string(v)) {}
  AnyValue(std::string_view v) : v_(std::string(v)) {}
  AnyValue(std::string v) : v_(std::move(v)) {}
  AnyValue(Bytes v) : v_(std::move(v)) {}
  AnyValue(List v) : v_(std::move(v)) {}
  AnyValue(Map v) : v_(std::move(v)) {}
  AnyValue(Ref v) : v_(std::move(v)) {}

  // A value that refers to a copy of `target`.
  static AnyValue Reference(AnyValue target) {
    return AnyValue(std::make_shared<const AnyValue>(std::move(target)));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Accessors for the kind the value holds; asking for another kind is a programming error and
  // ends the process (std::bad_variant_access).
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  float AsFloat32() const { return std::get<float>(v_); }
  double AsFloat64() const { return std::get<double>(v_); }
  const std::string& AsText() const { return std::get<std::string>(v_); }
  const Bytes& AsBytes() const { return std::get<Bytes>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }
  const Ref& AsRef() const { return std::get<Ref>(v_); }

  // Same kind and same content; references compare by what they refer to.
  bool operator==(const AnyValue& o) const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, float, double, std::string, Bytes, List,
               Map, Ref>
      v_;
};

}  // namespace tcd::entity
