#pragma once
// A streaming JSON writer for the documents the program sends. Members come out in the order the
// caller writes them; maps go through SortedObject so their keys come out in byte order. The first
// failure (a value JSON cannot hold, or a call out of place) sticks: later calls do nothing and
// Finish reports it.
//
//   JsonWriter w;
//   w.BeginObject().Key("code").Int(200).Key("error").String("").Key("result").Null().EndObject();
//   std::string text;
//   if (Error err = w.Finish(&text)) ...

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sdk/utils/errors.h"

namespace tcd {

class JsonWriter {
 public:
  // Room for the usual documents (a point, a log line) and their nesting from the start, so that
  // writing them does not grow the buffers step by step.
  JsonWriter() {
    out_.reserve(256);
    stack_.reserve(8);
  }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next member of the current object.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Bool(bool b);
  JsonWriter& Null();
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  // NaN and infinities fail the document ("json: unsupported value: NaN").
  JsonWriter& Double(double v);
  // A value that is already JSON text written by these same rules; it is inserted unchanged.
  JsonWriter& Raw(std::string_view json);
  // A byte array, as a base64 string.
  JsonWriter& Bytes(std::span<const uint8_t> bytes);
  JsonWriter& Bytes(std::string_view bytes);

  // Writes `map` as an object whose keys come out in byte order, whatever the map's own order.
  // `write_value(JsonWriter&, const V&)` writes each value.
  template <class Map, class WriteValue>
  JsonWriter& SortedObject(const Map& map, WriteValue&& write_value);

  // Marks the document as failed with `err` unless it already failed (for values whose own
  // encoding failed on the caller's side).
  void Fail(Error err);

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }
  // The text written so far.
  const std::string& text() const { return out_; }

  // Hands over the finished document: one complete value with every object and array closed.
  Error Finish(std::string* out);

 private:
  enum class Kind : uint8_t { kObject, kArray };
  struct Frame {
    Kind kind;
    bool has_items = false;
    bool awaiting_value = false;  // a key was written and its value is due
  };

  // Places a separator before a value; false when the value must not be written.
  bool BeginValue();
  JsonWriter& Open(Kind kind, char bracket);
  JsonWriter& Close(Kind kind, char bracket);
  void Misuse(const char* what);

  std::string out_;
  std::vector<Frame> stack_;
  bool has_root_ = false;
  Error error_;
};

template <class Map, class WriteValue>
JsonWriter& JsonWriter::SortedObject(const Map& map, WriteValue&& write_value) {
  if constexpr (std::is_same_v<Map, std::map<std::string, typename Map::mapped_type>>) {
    // std::string orders by char_traits<char>::compare, which compares as unsigned bytes: the
    // map is in the order already.
    BeginObject();
    for (const auto& [key, value] : map) {
      if (!ok()) break;
      Key(key);
      write_value(*this, value);
    }
    return EndObject();
  }
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  // string_view compares as unsigned bytes, which is the order readers of these documents expect.
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  BeginObject();
  for (const auto* entry : entries) {
    if (!ok()) break;
    Key(entry->first);
    write_value(*this, entry->second);
  }
  return EndObject();
}

}  // namespace tcd
