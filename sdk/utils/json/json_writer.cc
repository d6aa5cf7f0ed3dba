/*
 * Builds JSON text in one buffer while a stack of frames, one per open object or array, tracks
 * which call is legal next. Values, and the brackets that open a container, pass through
 * BeginValue, which checks the position and updates the frame before text is appended. Key does
 * the same job for member names, so inside an object each value must follow its own Key. Finish
 * must come last, once the stack is empty again.
 */
#include "sdk/utils/json/json_writer.h"

#include <charconv>

#include "sdk/utils/format.h"
#include "sdk/utils/json/json_text.h"

namespace tcd {

void JsonWriter::Fail(Error err) {
  // A success value is ignored, which lets Double pass on the result of AppendJsonNumber
  // unchecked.
  if (error_.ok() && err) error_ = std::move(err);
}

void JsonWriter::Misuse(const char* what) {
  Fail(Error::New(Sprintf("json: writer misuse: %s", what)));
}

bool JsonWriter::BeginValue() {
  if (!ok()) return false;
  if (stack_.empty()) {
    if (has_root_) {
      Misuse("a second top-level value");
      return false;
    }
    has_root_ = true;
    return true;
  }
  Frame& top = stack_.back();
  if (top.kind == Kind::kObject) {
    if (!top.awaiting_value) {
      Misuse("an object member without a key");
      return false;
    }
    // No comma here: Key already wrote it before the name. Setting has_items now makes the next
    // Key write one, so members a and b give {"a":1,"b":2}.
    top.awaiting_value = false;
    top.has_items = true;
    return true;
  }
  if (top.has_items) out_.push_back(',');
  top.has_items = true;
  return true;
}

JsonWriter& JsonWriter::Open(Kind kind, char bracket) {
  // The container is itself a value of its parent, so the parent's frame must be updated before
  // the new one is pushed.
  if (!BeginValue()) return *this;
  out_.push_back(bracket);
  stack_.push_back(Frame{kind});
  return *this;
}

JsonWriter& JsonWriter::Close(Kind kind, char bracket) {
  if (!ok()) return *this;
  if (stack_.empty() || stack_.back().kind != kind) {
    Misuse(kind == Kind::kObject ? "EndObject outside an object" : "EndArray outside an array");
    return *this;
  }
  if (stack_.back().awaiting_value) {
    Misuse("a key without a value");
    return *this;
  }
  stack_.pop_back();
  out_.push_back(bracket);
  return *this;
}

JsonWriter& JsonWriter::BeginObject() { return Open(Kind::kObject, '{'); }
JsonWriter& JsonWriter::EndObject() { return Close(Kind::kObject, '}'); }
JsonWriter& JsonWriter::BeginArray() { return Open(Kind::kArray, '['); }
JsonWriter& JsonWriter::EndArray() { return Close(Kind::kArray, ']'); }

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (!ok()) return *this;
  if (stack_.empty() || stack_.back().kind != Kind::kObject) {
    Misuse("a key outside an object");
    return *this;
  }
  Frame& top = stack_.back();
  if (top.awaiting_value) {
    Misuse("two keys in a row");
    return *this;
  }
  if (top.has_items) out_.push_back(',');
  AppendJsonString(out_, key);
  out_.push_back(':');
  top.awaiting_value = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  if (BeginValue()) AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  if (BeginValue()) out_.append(b ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  if (BeginValue()) out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  if (BeginValue()) {
    // The longest 64-bit values take 20 characters, sign included. to_chars adds no terminator, so
    // r.ptr marks the end.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  if (BeginValue()) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  if (BeginValue()) Fail(AppendJsonNumber(out_, v));
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  // Empty text would satisfy the frame yet leave output such as {"a":}, so it is refused before
  // BeginValue changes any state.
  if (json.empty()) {
    Misuse("an empty raw value");
    return *this;
  }
  if (BeginValue()) out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::Bytes(std::span<const uint8_t> bytes) {
  if (BeginValue()) {
    out_.push_back('"');
    AppendBase64(out_, bytes);
    out_.push_back('"');
  }
  return *this;
}

JsonWriter& JsonWriter::Bytes(std::string_view bytes) {
  return Bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Error JsonWriter::Finish(std::string* out) {
  if (ok() && (!has_root_ || !stack_.empty())) Misuse("an unfinished document");
  if (!ok()) return error_;
  *out = std::move(out_);
  // has_root_ stays set, so a finished writer refuses another value; each document needs its own
  // writer.
  out_.clear();
  return Error();
}

}  // namespace tcd
