#include "internal/service/records/records_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>

#include "sdk/utils/json/json_reader.h"
#include "sdk/utils/json/json_text.h"
#include "sdk/utils/strings.h"

namespace tcd::records {

Error DecodeRecordsJson(std::string_view text, std::vector<ParsedRecord>* out) {
  out->clear();
  return DecodeJson(text, [&](ValueReader root) {
    root.List(out, [](ValueReader v, ParsedRecord* r) {
      ObjectView o = v.Object();
      o.Text("id", &r->ID);
      o.Integer("time", &r->Time);
      std::map<std::string, nlohmann::json> values;
      o.Map("values", &values, [](ValueReader item, nlohmann::json* value) { item.Any(value); });
      r->Values = ValueList(std::move(values));
    });
  });
}

namespace {

// A cursor over the text that declines (returns false) at the first thing it does not take.
class FastReader {
 public:
  explicit FastReader(std::string_view text) : s_(text) {}

  bool AtEnd() const { return i_ == s_.size(); }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }

  // A string without escapes, control characters or bytes that are not UTF-8: the text the JSON
  // reader would give for it is then its bytes as they stand.
  bool String(std::string_view* out) {
    if (!Eat('"')) return false;
    const size_t start = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        *out = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++i_;
        continue;
      }
      const size_t n = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(s_.data() + i_),
                                          s_.size() - i_);
      if (n == 0) return false;
      i_ += n;
    }
    return false;
  }

  // A number token of the JSON grammar, and whether it has a fraction or an exponent.
  bool Number(std::string_view* token, bool* integral) {
    const size_t start = i_;
    Eat('-');
    if (Eat('0')) {
    } else if (!Digits()) {
      return false;
    }
    *integral = true;
    if (Eat('.')) {
      *integral = false;
      if (!Digits()) return false;
    }
    if (Eat('e') || Eat('E')) {
      *integral = false;
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    *token = s_.substr(start, i_ - start);
    return true;
  }

  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

 private:
  bool Digits() {
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// A number token as the JSON parser types it: integers without fraction or exponent that fit
// 64 bits as unsigned (non-negative) or signed (negative) integers, everything else as a double.
bool NumberValue(std::string_view token, bool integral, nlohmann::json* out) {
  const char* first = token.data();
  const char* last = token.data() + token.size();
  if (integral) {
    if (token.front() == '-') {
      int64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) {
        *out = v;
        return true;
      }
    } else {
      uint64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) {
        *out = v;
        return true;
      }
    }
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return false;
  *out = d;
  return true;
}

// A member value that the JSON reader copies as it is: a number, a plain string, true, false or
// null.
bool PrimitiveValue(FastReader& in, nlohmann::json* out) {
  if (in.Peek('"')) {
    std::string_view s;
    if (!in.String(&s)) return false;
    *out = std::string(s);
    return true;
  }
  if (in.Literal("true")) {
    *out = true;
    return true;
  }
  if (in.Literal("false")) {
    *out = false;
    return true;
  }
  if (in.Literal("null")) {
    *out = nullptr;
    return true;
  }
  std::string_view token;
  bool integral = false;
  return in.Number(&token, &integral) && NumberValue(token, integral, out);
}

bool Values(FastReader& in, ValueList* out) {
  if (!in.Eat('{')) return false;
  if (in.Eat('}')) return true;
  do {
    std::string_view key;
    nlohmann::json value;
    if (!in.String(&key) || !in.Eat(':') || !PrimitiveValue(in, &value)) return false;
    out->Append(std::string(key), std::move(value));
  } while (in.Eat(','));
  // A name given twice is left to the JSON reader's rules.
  return in.Eat('}') && out->Seal();
}

bool Record(FastReader& in, ParsedRecord* r) {
  if (!in.Eat('{')) return false;
  if (in.Eat('}')) return true;
  bool has_id = false, has_time = false, has_values = false;
  do {
    std::string_view key;
    if (!in.String(&key) || !in.Eat(':')) return false;
    if (key == "id") {
      std::string_view id;
      if (has_id || !in.String(&id)) return false;
      r->ID = std::string(id);
      has_id = true;
    } else if (key == "time") {
      std::string_view token;
      bool integral = false;
      if (has_time || !in.Number(&token, &integral) || !integral) return false;
      auto res = std::from_chars(token.data(), token.data() + token.size(), r->Time);
      if (res.ec != std::errc() || res.ptr != token.data() + token.size()) return false;
      has_time = true;
    } else if (key == "values") {
      if (has_values || !Values(in, &r->Values)) return false;
      has_values = true;
    } else {
      // Other members are ignored by the JSON reader, unless their names match a known one
      // without regard to case.
      nlohmann::json unused;
      if (EqualFoldAscii(key, "id") || EqualFoldAscii(key, "time") ||
          EqualFoldAscii(key, "values") || !PrimitiveValue(in, &unused))
        return false;
    }
  } while (in.Eat(','));
  return in.Eat('}');
}

}  // namespace

bool ReadRecordsFast(std::string_view text, std::vector<ParsedRecord>* out) {
  out->clear();
  FastReader in(text);
  if (!in.Eat('[')) return false;
  if (!in.Eat(']')) {
    do {
      if (!Record(in, &out->emplace_back())) return false;
    } while (in.Eat(','));
    if (!in.Eat(']')) return false;
  }
  return in.AtEnd();
}

}  // namespace tcd::records
