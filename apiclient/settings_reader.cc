/*
 * Looks up settings by key in a JSON subtree and converts each value to the C++ type the caller
 * asks for. The typed reads share one path: FindKey locates the value, an absent or null value or
 * an earlier failure ends the read, and otherwise the value's JSON kind picks the conversion. They
 * also share one error slot, which Fail fills only once, so a caller can read many keys in a row
 * and check error() at the end.
 */
#include "apiclient/settings_reader.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "sdk/utils/duration.h"
#include "sdk/utils/format.h"
#include "sdk/utils/strings.h"

namespace tcd::apiclient {

namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

template <class T>
bool ParseInteger(const std::string& text, T* out) {
  std::string s = Trim(text);
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars takes a minus sign for signed types but no plus sign, so a leading plus is skipped
  // here: "+7" reads as 7. A lone "+" leaves nothing and fails below.
  if (b != e && *b == '+') ++b;
  if (b == e) return false;
  auto r = std::from_chars(b, e, *out);
  // Requiring r.ptr == e rejects trailing characters: for "12x" from_chars succeeds with 12 but
  // stops at the x. A number too large for T fails through r.ec.
  return r.ec == std::errc() && r.ptr == e;
}

}  // namespace

const nlohmann::json* FindKey(const nlohmann::json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  // An exact match wins over one that differs in case. Without one, the first match in the
  // object's key order is taken, so looking up "port" among "PORT" and "Port" gives "PORT". The
  // pointer returned leads into the caller's tree and lives no longer than that tree.
  auto exact = object->find(std::string(key));
  if (exact != object->end()) return &*exact;
  for (auto it = object->begin(); it != object->end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) return &*it;
  }
  return nullptr;
}

bool ScalarText(const nlohmann::json& v, std::string* out) {
  if (v.is_string()) {
    *out = v.get<std::string>();
  } else if (v.is_boolean()) {
    *out = v.get<bool>() ? "true" : "false";
  } else if (v.is_number_integer()) {
    *out = v.dump();
  } else if (v.is_number_float()) {
    *out = Sprintf("%v", v.get<double>());
  } else {
    // Null, arrays and objects have no scalar text; out is left untouched for them.
    return false;
  }
  return true;
}

void SettingsReader::Fail(Error err) {
  // The first error is kept and later ones are dropped, so the message names the key that failed
  // first.
  if (error_.ok()) error_ = std::move(err);
}

void SettingsReader::Expected(std::string_view key, const char* type, const nlohmann::json& got) {
  Fail(Error::New(
      Sprintf("'%s' expected type '%s', got unconvertible value %s", key, type, got.dump())));
}

void SettingsReader::Text(std::string_view key, std::string* out) {
  const nlohmann::json* v = FindKey(section_, key);
  if (!error_.ok() || v == nullptr || v->is_null()) return;
  if (!ScalarText(*v, out)) Expected(key, "string", *v);
}

void SettingsReader::Int(std::string_view key, int64_t* out) {
  const nlohmann::json* v = FindKey(section_, key);
  if (!error_.ok() || v == nullptr || v->is_null()) return;
  if (v->is_number_integer()) {
    // The library stores large positive integers as unsigned. One above the int64 maximum, such as
    // 9223372036854775808, would turn negative in the conversion below, so it is refused first.
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Expected(key, "int", *v);
    *out = v->get<int64_t>();
  } else if (v->is_number_float()) {
    double d = v->get<double>();
    // The round trip through int64_t drops the fraction: 3.0 comes back equal and is taken as 3,
    // while 3.5 comes back as 3 and is refused.
    if (d != static_cast<double>(static_cast<int64_t>(d))) return Expected(key, "int", *v);
    *out = static_cast<int64_t>(d);
  } else if (v->is_boolean()) {
    *out = v->get<bool>() ? 1 : 0;
  } else if (!v->is_string() || !ParseInteger(v->get<std::string>(), out)) {
    // A blank text counts as zero, not as an error, and overwrites whatever default out held.
    // Other texts that are not whole numbers, "1.5" among them, fail.
    if (v->is_string() && Trim(v->get<std::string>()).empty()) {
      *out = 0;
      return;
    }
    Expected(key, "int", *v);
  }
}

void SettingsReader::Uint(std::string_view key, uint64_t* out) {
  const nlohmann::json* v = FindKey(section_, key);
  if (!error_.ok() || v == nullptr || v->is_null()) return;
  if (v->is_number_unsigned()) {
    *out = v->get<uint64_t>();
  } else if (v->is_number_integer() || v->is_number_float()) {
    // Signed integers arrive here as well as floats. -1 is stopped by the sign test and 2.5 by the
    // round trip, which gives 2.
    double d = v->get<double>();
    if (d < 0 || d != static_cast<double>(static_cast<uint64_t>(d))) {
      return Expected(key, "uint", *v);
    }
    *out = static_cast<uint64_t>(d);
  } else if (v->is_boolean()) {
    *out = v->get<bool>() ? 1 : 0;
  } else if (!v->is_string() || !ParseInteger(v->get<std::string>(), out)) {
    if (v->is_string() && Trim(v->get<std::string>()).empty()) {
      *out = 0;
      return;
    }
    Expected(key, "uint", *v);
  }
}

void SettingsReader::Bool(std::string_view key, bool* out) {
  const nlohmann::json* v = FindKey(section_, key);
  if (!error_.ok() || v == nullptr || v->is_null()) return;
  if (v->is_boolean()) {
    *out = v->get<bool>();
  } else if (v->is_number()) {
    *out = v->get<double>() != 0;
  } else if (v->is_string()) {
    std::string s = Trim(v->get<std::string>());
    // The cast to unsigned char is needed because tolower is undefined for negative char values,
    // which bytes of non-ASCII text can be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "1" || s == "t" || s == "true") {
      *out = true;
    } else if (s == "0" || s == "f" || s == "false" || s.empty()) {
      *out = false;
    } else {
      Expected(key, "bool", *v);
    }
  } else {
    Expected(key, "bool", *v);
  }
}

void SettingsReader::Duration(std::string_view key, std::chrono::nanoseconds* out) {
  const nlohmann::json* v = FindKey(section_, key);
  if (!error_.ok() || v == nullptr || v->is_null()) return;
  if (v->is_number_integer()) {
    *out = std::chrono::nanoseconds(v->get<int64_t>());
    return;
  }
  if (v->is_string()) {
    std::string s = Trim(v->get<std::string>());
    int64_t ns = 0;
    // A whole number without a unit is tried first and means nanoseconds, as a JSON integer does:
    // "5" is 5 ns. "5s" fails this test at the s and goes on to ParseDuration. The local ns keeps
    // the partly read 5 out of the caller's value.
    if (ParseInteger(s, &ns)) {
      *out = std::chrono::nanoseconds(ns);
      return;
    }
    // The parser's own texts name the unit at fault; this reader's callers have always seen
    // the one text for every malformed duration.
    if (Error e = ParseDuration(s, out); !e.ok()) {
      Fail(Error::New(Sprintf("time: invalid duration %s", QuoteText(s))));
    }
    return;
  }
  Expected(key, "time.Duration", *v);
}

void SettingsReader::TextList(std::string_view key, std::vector<std::string>* out) {
  const nlohmann::json* v = FindKey(section_, key);
  if (!error_.ok() || v == nullptr || v->is_null()) return;
  // Items gather in a local list that replaces out only at the end, so a bad item leaves the
  // caller's list as it was.
  std::vector<std::string> items;
  if (v->is_array()) {
    for (const auto& item : *v) {
      std::string text;
      if (!ScalarText(item, &text)) return Expected(key, "[]string", *v);
      items.push_back(text);
    }
  } else if (v->is_string()) {
    std::string s = v->get<std::string>();
    size_t start = 0;
    // Setting start past the last comma ends the loop at size + 1. "a, b,,c" gives a, b and c,
    // since parts are trimmed and blank ones skipped; an empty text gives an empty list. Array
    // items, by contrast, are kept untrimmed, even when empty.
    while (start <= s.size()) {
      size_t comma = s.find(',', start);
      if (comma == std::string::npos) comma = s.size();
      std::string part = Trim(std::string_view(s).substr(start, comma - start));
      if (!part.empty()) items.push_back(part);
      start = comma + 1;
    }
  } else {
    return Expected(key, "[]string", *v);
  }
  *out = std::move(items);
}

void SettingsReader::TextMap(std::string_view key, std::map<std::string, std::string>* out) {
  const nlohmann::json* v = FindKey(section_, key);
  if (!error_.ok() || v == nullptr || v->is_null()) return;
  if (!v->is_object()) return Expected(key, "map[string]string", *v);
  for (auto it = v->begin(); it != v->end(); ++it) {
    std::string text;
    if (it->is_null()) {
      text.clear();
    } else if (!ScalarText(*it, &text)) {
      // The error names the entry as well as the key, in the form key[entry].
      return Expected(Sprintf("%s[%s]", key, it.key()), "string", *it);
    }
    (*out)[it.key()] = text;
  }
}

}  // namespace tcd::apiclient

namespace tcd::apiclient {

// Keys and values go in unescaped, so a value holding a space or colon makes the text ambiguous:
// it is for display, not for parsing back. An empty map gives "map[]".
std::string FormatTextMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += value;
  }
  out += ']';
  return out;
}

}  // namespace tcd::apiclient
