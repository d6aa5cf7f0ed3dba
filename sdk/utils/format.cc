/*
 * Turns a printf-style format and a list of typed values into text. FormatArgs scans the format
 * once, copying literal runs and collecting flags, width and precision into a Spec, then hands the
 * verb and the next value to FormatOne. That picks a formatter by verb and value kind, and the
 * formatter's text is padded to the width last. A wrong verb, a missing value or a surplus one
 * does not raise an error: it leaves a "%!" marker in the output.
 */
#include "sdk/utils/format.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace tcd {
namespace {

// One parsed directive. A width or precision of -1 means "not given", which differs from 0: "%.0f"
// asks for no decimals, while "%f" leaves -1 and gets the default.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Widens to the width, counted in bytes, and never cuts. Minus wins over zero, and zeros go in
// after a sign: "-5" at width 5 becomes "-0005". With `numeric` false the zero flag is ignored and
// spaces are used.
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t n = sp.width - s.size();
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.insert(at, std::string(n, '0'));
  }
  return std::string(n, ' ') + s;
}

std::string SignPrefix(bool negative, const Spec& sp) {
  if (negative) return "-";
  if (sp.plus) return "+";
  if (sp.space) return " ";
  return "";
}

// Returns the digits alone and sets the power of ten of the first one: 1234.5 is written as
// 1.2345e+03, giving "12345" and 3. The cast for f32 matters, since the shortest digits of a float
// are fewer than those of the same value held as a double.
std::string ShortestDigits(double v, bool f32, int* exp10) {
  // Shortest round-trip scientific form, then split into digits and exponent.
  char buf[64];
  std::to_chars_result r =
      f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                          std::chars_format::scientific)
          : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  *exp10 = std::stoi(s.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.' && c != '-') digits += c;
  return digits;
}

// The exponent gets a sign and at least two digits: "15" with 7 gives "1.5e+07".
std::string ExpForm(const std::string& digits, int exp10) {
  std::string out(1, digits[0]);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += 'e';
  out += exp10 < 0 ? '-' : '+';
  int a = std::abs(exp10);
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

std::string FloatFixed(double v, int precision) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  return buf;
}

std::string FormatFloat(double v, bool f32, const Spec& sp) {
  if (std::isnan(v)) return Pad("NaN", sp, false);
  if (std::isinf(v)) return Pad(v < 0 ? "-Inf" : "+Inf", sp, false);
  std::string body;
  // signbit also catches negative zero, which v < 0 would miss. The body is built from the
  // absolute value, and SignPrefix then adds the sign or the flag's "+" or space.
  bool neg = std::signbit(v);
  double a = std::fabs(v);
  switch (sp.verb) {
    case 'f':
    case 'F':
      body = FloatFixed(a, sp.precision < 0 ? 6 : sp.precision);
      break;
    case 'e':
    case 'E': {
      char buf[512];
      std::snprintf(buf, sizeof buf, sp.verb == 'e' ? "%.*e" : "%.*E",
                    sp.precision < 0 ? 6 : sp.precision, a);
      body = buf;
      break;
    }
    case 'g':
    case 'G':
      if (sp.precision >= 0) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*g", sp.precision, a);
        body = buf;
        break;
      }
      // Without a precision, %g takes the same shortest form as %v.
      [[fallthrough]];
    default:
      body = FormatFloatNatural(a, f32);
  }
  return Pad(SignPrefix(neg, sp) + body, sp, true);
}

// Only one of v and u carries the value, because FmtArg keeps signed and unsigned numbers in
// separate fields; is_signed says which.
std::string FormatInt(int64_t v, uint64_t u, bool is_signed, const Spec& sp) {
  bool neg = is_signed && v < 0;
  // Negating in unsigned arithmetic keeps the lowest int64_t defined: its magnitude,
  // 9223372036854775808, does not fit the signed type.
  uint64_t mag = is_signed ? (neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v)) : u;
  std::string digits;
  int base = 10;
  bool upper = false;
  switch (sp.verb) {
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      upper = true;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    case 'c':
      return Pad(std::string(1, static_cast<char>(mag)), sp, false);
    default:
      break;
  }
  // Base 2 is the longest case, 64 digits for a full uint64_t.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  digits.assign(buf, r.ptr);
  if (upper)
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision)
    digits.insert(0, sp.precision - digits.size(), '0');
  std::string prefix = SignPrefix(neg, sp);
  if (sp.sharp && base == 16) prefix += upper ? "0X" : "0x";
  // A given precision already sets the least number of digits, so it turns zero padding off:
  // "%05.3d" of 7 gives two spaces and "007".
  return Pad(prefix + digits, sp, sp.precision < 0);
}

std::string HexText(const std::string& s, bool upper, bool spaced) {
  static const char* kLower = "0123456789abcdef";
  static const char* kUpper = "0123456789ABCDEF";
  const char* d = upper ? kUpper : kLower;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (spaced && i) out += ' ';
    // Unsigned, so that bytes from 0x80 up still index the table with 0 to 15.
    auto c = static_cast<unsigned char>(s[i]);
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string TypeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kNil:
      return "<nil>";
    case FmtArg::Kind::kBool:
      return "bool";
    case FmtArg::Kind::kInt:
      return "int";
    case FmtArg::Kind::kUint:
      return "uint";
    case FmtArg::Kind::kFloat:
      return a.f32() ? "float32" : "float64";
    case FmtArg::Kind::kText:
      return "string";
    case FmtArg::Kind::kError:
      return "error";
    case FmtArg::Kind::kCustom:
      return "value";
  }
  return "value";
}

std::string Natural(const FmtArg& a, bool plus) {
  Spec sp;
  sp.verb = 'v';
  switch (a.kind()) {
    case FmtArg::Kind::kNil:
      return "<nil>";
    case FmtArg::Kind::kBool:
      return a.b() ? "true" : "false";
    case FmtArg::Kind::kInt:
      return std::to_string(a.i());
    case FmtArg::Kind::kUint:
      return std::to_string(a.u());
    case FmtArg::Kind::kFloat:
      return FormatFloat(a.f(), a.f32(), sp);
    case FmtArg::Kind::kText:
      return a.s();
    case FmtArg::Kind::kError:
      return plus ? a.e().Detailed() : a.e().Text();
    case FmtArg::Kind::kCustom:
      return a.printer()(plus);
  }
  return "";
}

// Shows the verb, the kind and the value, so "%d" with the text "hi" gives "%!d(string=hi)".
std::string BadVerb(const Spec& sp, const FmtArg& a) {
  return std::string("%!") + sp.verb + "(" + TypeName(a) + "=" + Natural(a, false) + ")";
}

std::string FormatOne(const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  switch (sp.verb) {
    case 'v':
      if (a.kind() == K::kFloat) return FormatFloat(a.f(), a.f32(), sp);
      if (a.kind() == K::kInt || a.kind() == K::kUint) {
        Spec d = sp;
        d.verb = 'd';
        return FormatInt(a.i(), a.u(), a.kind() == K::kInt, d);
      }
      return Pad(Natural(a, sp.plus), sp, false);
    case 's':
    case 'w':
      // Numbers are refused under %s, so 5 gives "%!s(int=5)"; bools and nil go on and print in
      // their natural form.
      if (a.kind() == K::kInt || a.kind() == K::kUint || a.kind() == K::kFloat)
        return BadVerb(sp, a);
      {
        std::string s = Natural(a, false);
        // The cut comes before the padding: "%5.3s" of "abcdef" gives two spaces and "abc".
        if (sp.precision >= 0 && static_cast<int>(s.size()) > sp.precision) s.resize(sp.precision);
        return Pad(s, sp, false);
      }
    case 'q':
      if (a.kind() == K::kText || a.kind() == K::kError || a.kind() == K::kCustom)
        return Pad(QuoteText(Natural(a, false)), sp, false);
      if (a.kind() == K::kNil) return "%!q(<nil>)";
      return BadVerb(sp, a);
    case 't':
      if (a.kind() == K::kBool) return Pad(a.b() ? "true" : "false", sp, false);
      return BadVerb(sp, a);
    case 'd':
    case 'o':
    case 'b':
    case 'c':
      if (a.kind() == K::kInt || a.kind() == K::kUint)
        return FormatInt(a.i(), a.u(), a.kind() == K::kInt, sp);
      if (a.kind() == K::kNil) return std::string("%!") + sp.verb + "(<nil>)";
      return BadVerb(sp, a);
    case 'x':
    case 'X':
      if (a.kind() == K::kInt || a.kind() == K::kUint)
        return FormatInt(a.i(), a.u(), a.kind() == K::kInt, sp);
      if (a.kind() == K::kText) return Pad(HexText(a.s(), sp.verb == 'X', sp.space), sp, false);
      if (a.kind() == K::kNil) return std::string("%!") + sp.verb + "(<nil>)";
      return BadVerb(sp, a);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (a.kind() == K::kFloat) return FormatFloat(a.f(), a.f32(), sp);
      if (a.kind() == K::kNil) return std::string("%!") + sp.verb + "(<nil>)";
      return BadVerb(sp, a);
    default:
      return BadVerb(sp, a);
  }
}

}  // namespace

std::string FormatFloatNatural(double v, bool f32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  // Negative zero needs its own case, since v < 0 below is false for it and the sign would be
  // lost.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string sign = v < 0 ? "-" : "";
  int exp10 = 0;
  std::string digits = ShortestDigits(std::fabs(v), f32, &exp10);
  // 123456 has exponent 5 and stays plain; 1234567 has exponent 6 and becomes "1.234567e+06".
  if (exp10 < -4 || exp10 >= 6) return sign + ExpForm(digits, exp10);
  // Places the point by exponent. 0.00123 has digits "123" and -3, so two zeros go in after "0.";
  // 1200 has "12" and 3, so two zeros are added at the end; 12.5 has "125" and 1, so the point
  // falls after the second digit.
  std::string out;
  if (exp10 < 0) {
    out = "0." + std::string(-exp10 - 1, '0') + digits;
  } else if (static_cast<int>(digits.size()) <= exp10 + 1) {
    out = digits + std::string(exp10 + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, exp10 + 1) + "." + digits.substr(exp10 + 1);
  }
  return sign + out;
}

// Bytes from 0x80 up are copied as they are, so UTF-8 text stays readable; other control bytes
// become hex escapes, such as \x01. The unsigned loop variable keeps high bytes from comparing as
// below 0x20.
std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatArgs(std::string_view f, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      size_t next = f.find('%', i);
      if (next == std::string_view::npos) next = f.size();
      out.append(f.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags come in any order and may repeat. A leading 0 is taken here as a flag, so "%05d" means
    // zero padding at width 5, while in "%50d" the 5 ends this loop and the 0 belongs to the
    // width.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-')
        sp.minus = true;
      else if (fl == '+')
        sp.plus = true;
      else if (fl == ' ')
        sp.space = true;
      else if (fl == '0')
        sp.zero = true;
      else if (fl == '#')
        sp.sharp = true;
      else
        break;
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
      ++i;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0.
      sp.precision = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.precision = sp.precision * 10 + (f[i] - '0');
        ++i;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // A literal percent sign uses up no value.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    // The scan goes on after a missing value, so the rest of the format is still printed.
    if (argi >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    out += FormatOne(sp, args[argi++]);
  }
  // Values left over are listed with their kinds: the format "a" with 1 and "b" gives "a%!(EXTRA
  // int=1, string=b)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += TypeName(args[k]) + "=" + Natural(args[k], false);
    }
    out += ")";
  }
  return out;
}

}  // namespace tcd
