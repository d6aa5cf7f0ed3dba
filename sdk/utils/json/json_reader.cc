/*
 * Parses JSON text into an nlohmann document and reads it into typed C++ values. DecodeJson runs
 * the whole path: ParseJson repairs and checks the text, then the caller's function walks the
 * document through ValueReader and ObjectView handles. The handles share one decoder, which keeps
 * the first failure; after it, reads leave their outputs alone, so the caller checks one error at
 * the end. Each step down extends a path that names the field in error texts.
 */
#include "sdk/utils/json/json_reader.h"

#include <cfloat>
#include <cmath>
#include <nlohmann/json.hpp>

#include "sdk/utils/format.h"
#include "sdk/utils/json/json_text.h"
#include "sdk/utils/strings.h"

namespace tcd {
namespace {

using Json = nlohmann::json;

// U+FFFD in UTF-8.
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The code unit of the four hex digits at text[at], or -1.
int Hex4(std::string_view text, size_t at) {
  // An escape cut short by the end of the text counts as malformed.
  if (at + 4 > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// Senders of these documents write strings that the parser would refuse outright: bytes that are
// not UTF-8 (from device data) and lone surrogates escaped by script engines. Both are read as
// U+FFFD instead of failing the whole document. The copy is made only when something changes.
// The same pass bounds the nesting, since parsed values are later walked recursively.
Error PrepareText(std::string_view text, std::string* fixed, bool* changed) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // `copied` is the end of the input already dealt with. Each replacement first copies the
  // untouched text since then, so replacements must come in rising order of position.
  size_t copied = 0;
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    fixed->append(text.substr(copied, at - copied));
    fixed->append(with);
    copied = at + len;
    *changed = true;
  };
  bool in_string = false;
  int depth = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    // Handled before the string state, so a bad byte is repaired inside and outside strings alike.
    // Only that one byte is skipped, and the next is judged afresh.
    if (c >= 0x80) {
      size_t len = Utf8SequenceLength(p + i, n - i);
      if (len == 0) {
        replace(i, 1, kReplacementChar);
        len = 1;
      }
      i += len;
      continue;
    }
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < n && text[i + 1] == 'u') {
        int unit = Hex4(text, i + 2);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          int low =
              (i + 7 < n && text[i + 6] == '\\' && text[i + 7] == 'u') ? Hex4(text, i + 8) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 12;
            continue;
          }
          // Only the first six bytes are used up, so an escape that follows is examined on its
          // own.
          replace(i, 6, "\\ufffd");
          i += 6;
          continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          replace(i, 6, "\\ufffd");
          i += 6;
          continue;
        }
        // For ordinary or malformed units only the backslash and the "u" are skipped; bad digits
        // are left for the parser to refuse.
        i += 2;
        continue;
      } else if (c == '\\') {
        // Skipping the escaped character too keeps an escaped quote from ending the string, and
        // the second of two backslashes from starting a new escape.
        i += 2;
        continue;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Brackets inside strings do not reach this branch, so they do not count as nesting.
      if (++depth > kMaxJsonDepth) return Error::New("exceeded max depth");
    } else if (c == ']' || c == '}') {
      --depth;
    }
    ++i;
  }
  if (*changed) fixed->append(text.substr(copied));
  return Error();
}

// True for an empty text as well, so ParseJson reports both cases as input that ended too soon.
bool OnlySpace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the tag means nothing to the
// people who read these errors.
std::string ParserText(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      return "discarded";
    default:
      return "number";
  }
}

// "a" and "b" give "a.b"; at the root the parent is empty and the key stands alone.
std::string ChildPath(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string out;
  out.reserve(parent.size() + 1 + key.size());
  out.append(parent).push_back('.');
  out.append(key);
  return out;
}

std::string ItemPath(const std::string& parent, size_t index) {
  return Sprintf("%s[%d]", parent, static_cast<uint64_t>(index));
}

// The failure for a value that does not fit its field. Numbers that are numbers but not of the
// right form name their literal, so "1.0" into an integer field is told apart from "1".
Error TypeError(const Json& v, const std::string& path, std::string_view type, bool literal) {
  // With `literal` set, 1.5 read as int64 at a.b gives "json: cannot unmarshal number 1.5 into
  // field a.b of type int64".
  std::string what = KindName(v);
  if (literal && v.is_number()) what += " " + v.dump();
  std::string where = path.empty() ? "value" : "field " + path;
  return Error::New(
      Sprintf("json: cannot unmarshal %s into %s of type %s", what, where, std::string(type)));
}

}  // namespace

Error ParseJson(std::string_view text, nlohmann::json* out) {
  if (OnlySpace(text)) return Error::New("unexpected end of JSON input");
  std::string fixed;
  bool changed = false;
  if (Error err = PrepareText(text, &fixed, &changed)) return err;
  // From here `text` may view `fixed`, which therefore has to outlive the parse.
  if (changed) text = fixed;
  try {
    *out = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    std::string detail = ParserText(e);
    if (detail.find("unexpected end of input") != std::string::npos) {
      return Error::New("unexpected end of JSON input");
    }
    return Error::New("json: " + detail);
  } catch (const std::exception& e) {
    // Catches what is not a parse_error, such as the out_of_range that nlohmann raises for a
    // number like 1e999.
    return Error::New("json: " + ParserText(e));
  }
  return Error();
}

// An exact name wins over one that differs in case. Among several inexact ones the first in key
// order is taken, since the members are a sorted map: "ID" comes before "Id" in a search for "id".
// The result points into `object`.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Json::object_t&>();
  auto exact = members.find(key);
  if (exact != members.end()) return &exact->second;
  for (const auto& [name, value] : members) {
    if (EqualFoldAscii(name, key)) return &value;
  }
  return nullptr;
}

// Uses a work list instead of recursion, so deep nesting does not use up the call stack.
// Containers are not resized here, which keeps the stored pointers valid. Integers beyond 2^53 may
// be rounded.
void NumbersToDouble(nlohmann::json* value) {
  std::vector<Json*> todo{value};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    // True for nlohmann's unsigned integers as well as its signed ones.
    if (v->is_number_integer()) {
      *v = v->get<double>();
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

// ValueReader

bool ValueReader::is_null() const { return value_ != nullptr && value_->is_null(); }

// A missing field has a null value_, so reading it changes nothing and is no error.
bool ValueReader::Live() const { return value_ != nullptr && dec_ != nullptr && dec_->ok(); }

// Plain outputs treat a JSON null like a missing field and keep their value; the optional
// overloads test Live instead, so that null can clear them.
bool ValueReader::Readable() const { return Live() && !value_->is_null(); }

void ValueReader::Text(std::string* out) const {
  if (!Readable()) return;
  if (!value_->is_string()) return dec_->Fail(TypeError(*value_, path_, "string", false));
  *out = value_->get_ref<const std::string&>();
}

void ValueReader::Text(std::optional<std::string>* out) const {
  if (!Live()) return;
  if (is_null()) return out->reset();
  std::string v;
  Text(&v);
  // Asked again because the inner read may just have failed, and then the old value has to stay.
  if (Live()) *out = std::move(v);
}

void ValueReader::Bool(bool* out) const {
  if (!Readable()) return;
  if (!value_->is_boolean()) return dec_->Fail(TypeError(*value_, path_, "bool", false));
  *out = value_->get<bool>();
}

void ValueReader::Bool(std::optional<bool>* out) const {
  if (!Live()) return;
  if (is_null()) return out->reset();
  bool v = false;
  Bool(&v);
  if (Live()) *out = v;
}

// nlohmann's parser stores non-negative integers as unsigned and negative ones as signed, hence
// two branches. `max` must not be negative, or the cast below would turn it into a huge bound.
// With a range of -128 to 127, 200 fails in the first branch and -200 in the second; 1.0 is a
// float and fits neither.
bool ValueReader::ReadSigned(int64_t min, int64_t max, const char* type, int64_t* out) const {
  if (!Readable()) return false;
  if (value_->is_number_unsigned()) {
    uint64_t u = value_->get<uint64_t>();
    if (u <= static_cast<uint64_t>(max)) {
      *out = static_cast<int64_t>(u);
      return true;
    }
  } else if (value_->is_number_integer()) {
    int64_t i = value_->get<int64_t>();
    if (i >= min && i <= max) {
      *out = i;
      return true;
    }
  }
  dec_->Fail(TypeError(*value_, path_, type, true));
  return false;
}

bool ValueReader::ReadUnsigned(uint64_t max, const char* type, uint64_t* out) const {
  if (!Readable()) return false;
  if (value_->is_number_unsigned()) {
    uint64_t u = value_->get<uint64_t>();
    if (u <= max) {
      *out = u;
      return true;
    }
  } else if (value_->is_number_integer()) {
    // The parser gives "-0" this type; it is zero all the same.
    if (value_->get<int64_t>() == 0) {
      *out = 0;
      return true;
    }
  }
  dec_->Fail(TypeError(*value_, path_, type, true));
  return false;
}

void ValueReader::Double(double* out) const {
  if (!Readable()) return;
  if (!value_->is_number()) return dec_->Fail(TypeError(*value_, path_, "float64", false));
  *out = value_->get<double>();
}

void ValueReader::Double(std::optional<double>* out) const {
  if (!Live()) return;
  if (is_null()) return out->reset();
  double v = 0;
  Double(&v);
  if (Live()) *out = v;
}

void ValueReader::Float(float* out) const {
  if (!Readable()) return;
  if (!value_->is_number()) return dec_->Fail(TypeError(*value_, path_, "float32", false));
  double v = value_->get<double>();
  // Checked before the cast, as converting a double outside float's range is undefined: 1e39
  // fails, while a tiny 1e-50 just becomes 0.
  if (std::fabs(v) > FLT_MAX) return dec_->Fail(TypeError(*value_, path_, "float32", true));
  *out = static_cast<float>(v);
}

void ValueReader::Bytes(std::string* out) const {
  if (!Readable()) return;
  if (!value_->is_string()) return dec_->Fail(TypeError(*value_, path_, "bytes", false));
  // Decoded into a local first, so a failure leaves the output as it was.
  std::string bytes;
  if (Error err = DecodeBase64(value_->get_ref<const std::string&>(), &bytes)) {
    std::string where = path_.empty() ? "value" : "field " + path_;
    return dec_->Fail(Error::Wrap(Sprintf("json: %s: %w", where, err), err));
  }
  *out = std::move(bytes);
}

void ValueReader::Any(nlohmann::json* out) const {
  // Tests Live, not Readable, so an explicit null is copied out as null.
  if (!Live()) return;
  *out = *value_;
}

ObjectView ValueReader::Object() const {
  // Null, missing and mistyped values all give a view without an object, whose fields read as
  // missing. Callers can therefore chain Object and Field without checks.
  if (!Readable()) return ObjectView(dec_, nullptr, path_);
  if (!value_->is_object()) {
    dec_->Fail(TypeError(*value_, path_, "object", false));
    return ObjectView(dec_, nullptr, path_);
  }
  return ObjectView(dec_, value_, path_);
}

void ValueReader::ForEachItem(const std::function<void(ValueReader)>& fn) const {
  if (!Readable()) return;
  if (!value_->is_array()) return dec_->Fail(TypeError(*value_, path_, "array", false));
  const auto& items = value_->get_ref<const Json::array_t&>();
  // The decoder is asked before each item, so the walk stops at the first failure and later items
  // do not reach `fn`.
  for (size_t i = 0; i < items.size() && dec_->ok(); ++i) {
    fn(ValueReader(dec_, &items[i], ItemPath(path_, i)));
  }
}

void ValueReader::ForEachMember(
    const std::function<void(const std::string&, ValueReader)>& fn) const {
  Object().ForEachMember(fn);
}

// ObjectView

ValueReader ObjectView::Field(std::string_view key) const {
  // A missing key still gives a reader, one with no value but with its path.
  const Json* v = object_ ? FindMember(*object_, key) : nullptr;
  return ValueReader(dec_, v, ChildPath(path_, key));
}

void ObjectView::ForEachMember(
    const std::function<void(const std::string&, ValueReader)>& fn) const {
  if (object_ == nullptr) return;
  // Members come in key order, not in the order of the text.
  for (const auto& [key, value] : object_->get_ref<const Json::object_t&>()) {
    if (!dec_->ok()) return;
    fn(key, ValueReader(dec_, &value, ChildPath(path_, key)));
  }
}

// JsonDecoder

void JsonDecoder::Fail(Error err) {
  // Later failures are dropped, so the error reported is the first one met; an empty error is
  // ignored.
  if (error_.ok() && err) error_ = std::move(err);
}

// `read` is not called when parsing fails. The document and the decoder last only for this call,
// so `read` must not keep the readers it gets.
Error DecodeJson(std::string_view text, const std::function<void(ValueReader)>& read) {
  Json doc;
  if (Error err = ParseJson(text, &doc)) return err;
  JsonDecoder dec(doc);
  read(dec.Root());
  return dec.error();
}

}  // namespace tcd
