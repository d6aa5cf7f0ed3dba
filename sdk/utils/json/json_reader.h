#pragma once
// Reading the JSON documents the program receives (instance configuration, requests, answers)
// into records, with the rules every such document follows: unknown keys are ignored, keys match
// without regard to ASCII case (an exact match wins), an absent member or a null leaves the field
// as it is, a number for an integer field must be written as an integer that fits, and the first
// mismatch fails the whole document with the key path in its text, e.g.
//   json: cannot unmarshal number 1.5 into field device.port of type int32
//
// A record decoder reads naturally:
//
//   Error DecodeDevice(std::string_view text, Device* d) {
//     return DecodeJson(text, [d](ValueReader root) {
//       ObjectView o = root.Object();
//       o.Text("id", &d->id);
//       o.Integer("port", &d->port);
//       o.List("tags", &d->tags, [](ValueReader v, Tag* t) { DecodeTag(v.Object(), t); });
//     });
//   }
//
// Once a document has failed every later read does nothing, so a decoder needs no checks between
// fields.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sdk/utils/errors.h"

namespace tcd {

// Nesting deeper than this fails a document on reading. nlohmann copies and compares values
// recursively, and so do the converters into script values, so the limit keeps every later walk of
// a parsed document well inside a thread's stack (sanitizer builds included); documents of this
// system nest a handful of levels.
inline constexpr int kMaxJsonDepth = 1000;

// Parses one JSON document. Each byte of invalid UTF-8 reads as U+FFFD, and so does an escaped
// surrogate without its pair. Errors: "unexpected end of JSON input" for missing input, "exceeded
// max depth" past kMaxJsonDepth nested arrays and objects, otherwise "json: " and the parser's
// description with its line and column.
Error ParseJson(std::string_view text, nlohmann::json* out);

// The member of `object` whose key equals `key`; failing that, the first member (in byte order of
// the keys) whose key equals it without regard to ASCII case; else nullptr, also when `object` is
// not an object.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key);

// Turns every integer in `value` into a float, the way a decoder into dynamic values sees numbers.
void NumbersToDouble(nlohmann::json* value);

class JsonDecoder;
class ObjectView;

// One value of a document (possibly absent) with its key path.
class ValueReader {
 public:
  ValueReader() = default;
  ValueReader(JsonDecoder* dec, const nlohmann::json* value, std::string path)
      : dec_(dec), value_(value), path_(std::move(path)) {}

  bool absent() const { return value_ == nullptr; }
  bool is_null() const;
  // Neither absent nor null.
  bool present() const { return value_ != nullptr && !is_null(); }
  const nlohmann::json* value() const { return value_; }
  // The key path, "" for the document itself.
  const std::string& path() const { return path_; }
  JsonDecoder* decoder() const { return dec_; }

  // Each reader below leaves `out` as it is when the value is absent or null (an optional is
  // reset by a null), and fails the document when the value has another type.
  void Text(std::string* out) const;
  void Text(std::optional<std::string>* out) const;
  void Bool(bool* out) const;
  void Bool(std::optional<bool>* out) const;
  // Accepts only integer literals within the range of T: "1.0", "1e3" and "\"1\"" all fail.
  template <class T>
  void Integer(T* out) const;
  template <class T>
  void Integer(std::optional<T>* out) const;
  void Double(double* out) const;
  void Double(std::optional<double>* out) const;
  void Float(float* out) const;
  // A byte array written as a base64 string.
  void Bytes(std::string* out) const;
  // Any JSON value, copied as it is (a null copies as null).
  void Any(nlohmann::json* out) const;

  // This value as an object; absent or null gives a view in which every member is absent.
  ObjectView Object() const;
  // Replaces `out` with the items of an array, each read by `read_item(ValueReader, T*)` into a
  // value-initialised T; null clears `out`.
  template <class T, class ReadItem>
  void List(std::vector<T>* out, ReadItem&& read_item) const;
  // Replaces `out` with the members of an object, each read by `read_item(ValueReader, T*)`;
  // null clears `out`.
  template <class T, class Cmp, class ReadItem>
  void Map(std::map<std::string, T, Cmp>* out, ReadItem&& read_item) const;
  // Calls `fn(ValueReader)` for each item of an array.
  void ForEachItem(const std::function<void(ValueReader)>& fn) const;
  // Calls `fn(const std::string& key, ValueReader)` for each member of an object, keys in byte
  // order.
  void ForEachMember(const std::function<void(const std::string&, ValueReader)>& fn) const;

 private:
  // There is a value (null included) and the document has not failed yet.
  bool Live() const;
  // Live and not null.
  bool Readable() const;
  bool ReadSigned(int64_t min, int64_t max, const char* type, int64_t* out) const;
  bool ReadUnsigned(uint64_t max, const char* type, uint64_t* out) const;
  template <class T>
  static const char* IntegerTypeName();

  JsonDecoder* dec_ = nullptr;
  const nlohmann::json* value_ = nullptr;
  std::string path_;
};

// The members of one object, found by key as described at the top of this file. Every reader of
// ValueReader has a keyed form here.
class ObjectView {
 public:
  ObjectView() = default;
  ObjectView(JsonDecoder* dec, const nlohmann::json* object, std::string path)
      : dec_(dec), object_(object), path_(std::move(path)) {}

  // An object was there (not absent, not null).
  bool present() const { return object_ != nullptr; }
  const std::string& path() const { return path_; }
  bool Has(std::string_view key) const { return !Field(key).absent(); }
  ValueReader Field(std::string_view key) const;

  void Text(std::string_view key, std::string* out) const { Field(key).Text(out); }
  void Text(std::string_view key, std::optional<std::string>* out) const { Field(key).Text(out); }
  void Bool(std::string_view key, bool* out) const { Field(key).Bool(out); }
  void Bool(std::string_view key, std::optional<bool>* out) const { Field(key).Bool(out); }
  template <class T>
  void Integer(std::string_view key, T* out) const {
    Field(key).Integer(out);
  }
  void Double(std::string_view key, double* out) const { Field(key).Double(out); }
  void Double(std::string_view key, std::optional<double>* out) const { Field(key).Double(out); }
  void Float(std::string_view key, float* out) const { Field(key).Float(out); }
  void Bytes(std::string_view key, std::string* out) const { Field(key).Bytes(out); }
  void Any(std::string_view key, nlohmann::json* out) const { Field(key).Any(out); }
  ObjectView Object(std::string_view key) const { return Field(key).Object(); }
  template <class T, class ReadItem>
  void List(std::string_view key, std::vector<T>* out, ReadItem&& read_item) const {
    Field(key).List(out, std::forward<ReadItem>(read_item));
  }
  template <class T, class Cmp, class ReadItem>
  void Map(std::string_view key, std::map<std::string, T, Cmp>* out, ReadItem&& read_item) const {
    Field(key).Map(out, std::forward<ReadItem>(read_item));
  }
  // Calls `fn(const std::string& key, ValueReader)` for each member, keys in byte order.
  void ForEachMember(const std::function<void(const std::string&, ValueReader)>& fn) const;

 private:
  JsonDecoder* dec_ = nullptr;
  const nlohmann::json* object_ = nullptr;
  std::string path_;
};

// Holds the document being read and its first failure. Readers point to it, so it stays where it
// was made.
class JsonDecoder {
 public:
  explicit JsonDecoder(const nlohmann::json& root) : root_(&root) {}
  JsonDecoder(const JsonDecoder&) = delete;
  JsonDecoder& operator=(const JsonDecoder&) = delete;

  ValueReader Root() { return ValueReader(this, root_, ""); }
  ObjectView Object() { return Root().Object(); }

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }
  // Fails the document with `err` unless it already failed (for a record's own rules).
  void Fail(Error err);

 private:
  const nlohmann::json* root_;
  Error error_;
};

// Parses `text` and hands its root to `read`; returns the parse error or the first failure.
Error DecodeJson(std::string_view text, const std::function<void(ValueReader)>& read);

template <class T>
const char* ValueReader::IntegerTypeName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int32";
    return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    return "uint64";
  }
}

template <class T>
void ValueReader::Integer(T* out) const {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8,
                "Integer reads integer fields");
  if constexpr (std::is_signed_v<T>) {
    int64_t v;
    if (ReadSigned(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                   IntegerTypeName<T>(), &v)) {
      *out = static_cast<T>(v);
    }
  } else {
    uint64_t v;
    if (ReadUnsigned(std::numeric_limits<T>::max(), IntegerTypeName<T>(), &v)) {
      *out = static_cast<T>(v);
    }
  }
}

template <class T>
void ValueReader::Integer(std::optional<T>* out) const {
  if (!Live()) return;
  if (is_null()) {
    out->reset();
    return;
  }
  T v{};
  Integer(&v);
  if (Live()) *out = v;
}

template <class T, class ReadItem>
void ValueReader::List(std::vector<T>* out, ReadItem&& read_item) const {
  if (!Live()) return;
  if (is_null()) {
    out->clear();
    return;
  }
  std::vector<T> items;
  ForEachItem([&](ValueReader item) {
    items.emplace_back();
    read_item(item, &items.back());
  });
  if (Live()) *out = std::move(items);
}

template <class T, class Cmp, class ReadItem>
void ValueReader::Map(std::map<std::string, T, Cmp>* out, ReadItem&& read_item) const {
  if (!Live()) return;
  if (is_null()) {
    out->clear();
    return;
  }
  std::map<std::string, T, Cmp> members;
  ForEachMember([&](const std::string& key, ValueReader item) { read_item(item, &members[key]); });
  if (Live()) *out = std::move(members);
}

}  // namespace tcd
