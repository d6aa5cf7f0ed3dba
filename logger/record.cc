/*
 * Encodes one log record as a JSON object, a key=value line or a plain line. EncodeRecord writes
 * the time, level and message, then the context fields and the logger's own fields, and ends with
 * a newline. JSON text goes through AppendJsonString, while the other two formats quote field
 * values only where a bare one would be ambiguous or unprintable. That decision and the escaping
 * both rest on DecodeRune and IsPrintable, so a change to either affects both. The functions keep
 * no state between calls.
 */
#include "logger/record.h"

#include <time.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "sdk/utils/format.h"
#include "sdk/utils/json/json_text.h"
#include "sdk/utils/unicode_space.h"

namespace tcd::logger {
namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length, or -1 and length 1
// for a byte that does not start a valid, shortest-form, non-surrogate sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // For example E4 B8 AD starts with r = 4, becomes 0x138 after the second byte and 0x4E2D after
  // the third, and returns {0x4E2D, 3}.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  int32_t r;
  int32_t min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII, and F5 and above
  // would exceed U+10FFFF. Bytes 80 to BF are continuation bytes and cannot start a sequence.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of the text; checking here keeps the loop below from reading
  // past it.
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes must
  // reach.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

// Spaces other than U+0020, format characters, separators, private use and non-characters are
// not printable; collectors would otherwise show invisible or misleading values.
bool IsPrintable(int32_t r) {
  // Covers the control characters below space, DEL through the no-break space, and the soft
  // hyphen. The rest below U+0300 is accepted by the next line without further tests.
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x300) return true;
  if (r == 0x061C || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  // The mask matches the last two code points of each plane, such as U+FFFE and U+1FFFF. From
  // U+F0000 on there are just the private use planes.
  if ((r & 0xFFFE) == 0xFFFE || r >= 0xF0000) return false;
  return true;
}

// A value may stand bare only if a reader can tell where it ends. An empty one is quoted so that
// it shows as "" after the equals sign. A backslash alone does not force quotes, so C:\tmp stays
// as it is; escapes have meaning only inside quotes.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F || b == ' ' || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    // The test for r < 0 must come first, since the cast would turn -1 into a huge code point.
    if (r < 0 || IsUnicodeSpace(static_cast<uint32_t>(r)) || !IsPrintable(r)) return true;
    i += n;
  }
  return false;
}

// Expects raw text and adds the surrounding quotes itself. The longest escape, a \U with eight
// digits, takes 10 characters plus the terminator, which fits in buf.
void AppendQuoted(std::string* out, std::string_view s) {
  char buf[16];
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      // An invalid byte is shown by its value, so a stray FF becomes \xff. DecodeRune returned
      // length 1, so decoding resumes at the very next byte.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out->append(buf);
    } else if (r == '"' || r == '\\') {
      // Tested before IsPrintable, which accepts both characters and would let them through
      // unescaped.
      out->push_back('\\');
      out->push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out->append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out->append("\\a");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        case '\v':
          out->append("\\v");
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out->append(buf);
      }
    }
    i += n;
  }
  out->push_back('"');
}

void AppendTextValue(std::string* out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out->append(s);
  }
}

// Numbers in JSON are written in the shortest form that reads back as the same double, in plain
// digits for 1e-6 <= |x| < 1e21 and in exponent form outside ("1e+21", "1e-7").
void AppendJsonFloat(std::string* out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    // JSON has no such numbers; a string keeps the record readable.
    AppendJsonString(*out, FormatFloatNatural(v));
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero is excluded explicitly, as it is below 1e-6 and would otherwise be written in exponent
  // form. Keeping fixed notation below 1e21 also bounds the digits, so the result fits in buf.
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp_form) {
    // to_chars writes at least two exponent digits, so one leading zero is removed: "1e-07"
    // becomes "1e-7", while "1e+21" is unchanged. e + 1 is the sign, which makes e + 2 the first
    // digit.
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  out->append(s);
}

void AppendJsonValue(std::string* out, const FieldValue& v) {
  switch (v.kind()) {
    case FieldValue::Kind::kText:
      AppendJsonString(*out, v.text());
      break;
    case FieldValue::Kind::kInt:
      out->append(std::to_string(v.int_value()));
      break;
    case FieldValue::Kind::kUint:
      out->append(std::to_string(v.uint_value()));
      break;
    case FieldValue::Kind::kFloat:
      AppendJsonFloat(out, v.float_value());
      break;
    case FieldValue::Kind::kBool:
      out->append(v.bool_value() ? "true" : "false");
      break;
    case FieldValue::Kind::kJson:
      // The text is inserted verbatim, so whoever builds a kJson value must supply valid JSON. An
      // empty one becomes null, because nothing after the colon would break the whole record.
      out->append(v.text().empty() ? "null" : v.text());
      break;
  }
}

// Each field starts with a comma, which relies on the caller having already written a member.
// Repeated keys are written as they come.
void AppendJsonFields(std::string* out, const std::vector<LogField>& fields) {
  for (const LogField& f : fields) {
    out->push_back(',');
    AppendJsonString(*out, f.key);
    out->push_back(':');
    AppendJsonValue(out, f.value);
  }
}

// JSON text is treated like other text here: {"a":1} contains quotes and so comes out as
// "{\"a\":1}". Numbers and booleans skip the quoting test.
void AppendTextFieldValue(std::string* out, const FieldValue& v) {
  switch (v.kind()) {
    case FieldValue::Kind::kText:
    case FieldValue::Kind::kJson:
      AppendTextValue(out, v.text());
      break;
    case FieldValue::Kind::kInt:
      out->append(std::to_string(v.int_value()));
      break;
    case FieldValue::Kind::kUint:
      out->append(std::to_string(v.uint_value()));
      break;
    case FieldValue::Kind::kFloat:
      out->append(FormatFloatNatural(v.float_value()));
      break;
    case FieldValue::Kind::kBool:
      out->append(v.bool_value() ? "true" : "false");
      break;
  }
}

void AppendTextFields(std::string* out, const std::vector<LogField>& fields) {
  for (const LogField& f : fields) {
    out->push_back(' ');
    AppendTextValue(out, f.key);
    out->push_back('=');
    AppendTextFieldValue(out, f.value);
  }
}

// Local calendar time plus the part of a second below it, from 0 to 999999999 nanoseconds.
struct LocalParts {
  struct tm tm;
  int64_t nanos;
};

LocalParts ToLocal(TimePoint time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // Rounds down rather than toward zero, so times before the epoch keep a positive fraction: -0.5
  // s becomes second -1 and 500000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  LocalParts p{};
  const time_t t = static_cast<time_t>(secs.count());
  // The reentrant form fills a struct of our own; localtime may share one static result between
  // threads.
  localtime_r(&t, &p.tm);
  p.nanos = (ns - secs).count();
  return p;
}

// "2006-01-02T15:04:05" followed by the fraction `frac` (may be empty) and the zone.
std::string Rfc3339(const LocalParts& p, const std::string& frac) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm.tm_year + 1900,
                p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  std::string out = buf;
  out += frac;
  // Seconds east of UTC. 19800 gives +05:30, from 19800 / 3600 = 5 and 330 % 60 = 30. The sign is
  // split off first so that the divisions work on a positive number; -12600 gives -03:30.
  const long off = p.tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out += buf;
  }
  return out;
}

}  // namespace

std::string FormatJsonTime(TimePoint time) {
  const LocalParts p = ToLocal(time);
  std::string frac;
  // Trailing zeros are trimmed, so 120000000 ns becomes ".12" and a whole second has no fraction.
  // The nonzero check also guarantees that the trimming loop stops at a digit.
  if (p.nanos != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(p.nanos));
    frac = buf;
    while (frac.back() == '0') frac.pop_back();
  }
  return Rfc3339(p, frac);
}

std::string FormatTextTime(TimePoint time) {
  const LocalParts p = ToLocal(time);
  char buf[16];
  // Cut to milliseconds, not rounded, and padded to three digits: 5999999 ns gives ".005".
  std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(p.nanos / 1000000));
  return Rfc3339(p, buf);
}

std::string FormatPlainTime(TimePoint time) {
  const LocalParts p = ToLocal(time);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", p.tm.tm_year + 1900,
                p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  return buf;
}

std::string EncodeRecord(RecordFormat format, TimePoint time, Level level, std::string_view msg,
                         const std::vector<LogField>& fields) {
  return EncodeRecord(format, time, level, msg, {}, fields);
}

std::string EncodeRecord(RecordFormat format, TimePoint time, Level level, std::string_view msg,
                         const std::vector<LogField>& context_fields,
                         const std::vector<LogField>& fields) {
  std::string out;
  // A size estimate to save reallocations; the string still grows if the fields are longer.
  out.reserve(96 + msg.size() + (context_fields.size() + fields.size()) * 24);
  switch (format) {
    case RecordFormat::kJson:
      out.append("{\"time\":\"");
      // Time and level are appended without escaping because they consist of digits, fixed
      // punctuation and plain words. The message and the fields below do need it.
      out.append(FormatJsonTime(time));
      out.append("\",\"level\":\"");
      out.append(LevelText(level));
      out.append("\",\"msg\":");
      AppendJsonString(out, msg);
      AppendJsonFields(&out, context_fields);
      AppendJsonFields(&out, fields);
      out.push_back('}');
      break;
    case RecordFormat::kText:
      out.append("time=");
      out.append(FormatTextTime(time));
      out.append(" level=");
      out.append(LevelText(level));
      out.append(" msg=");
      AppendTextValue(&out, msg);
      AppendTextFields(&out, context_fields);
      AppendTextFields(&out, fields);
      break;
    case RecordFormat::kPlain:
      out.append(FormatPlainTime(time));
      out.push_back(' ');
      out.append(LevelText(level));
      out.push_back(' ');
      // The message is written unquoted in this format; just the fields after it follow the
      // quoting rules.
      out.append(msg);
      AppendTextFields(&out, context_fields);
      AppendTextFields(&out, fields);
      break;
  }
  // The newline is part of the record, so the writer can emit everything in one piece and records
  // stay on separate lines.
  out.push_back('\n');
  return out;
}

}  // namespace tcd::logger
