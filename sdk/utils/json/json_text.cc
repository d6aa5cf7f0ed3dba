#include "sdk/utils/json/json_text.h"

#include <charconv>
#include <cmath>

#include "sdk/utils/format.h"
#include "sdk/utils/numberx/short_fraction.h"

namespace tcd {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsSafeAscii(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string NonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

size_t Utf8SequenceLength(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (n >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0xF0) {
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return (n >= 3 && p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return (n >= 4 && p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80)
               ? 4
               : 0;
  }
  return 0;
}

void AppendJsonString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (IsSafeAscii(c)) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source, so JSON pasted into a script stays valid.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out.append(s.data() + start, i - start);
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

namespace {

// coefficient × 10^-places in plain digits: "46.29", "-0.05".
void AppendPlainFraction(std::string& out, int64_t coefficient, int places) {
  if (coefficient < 0) out.push_back('-');
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits,
                         coefficient < 0 ? 0 - static_cast<uint64_t>(coefficient)
                                         : static_cast<uint64_t>(coefficient));
  const auto n = static_cast<size_t>(r.ptr - digits);
  const auto fraction = static_cast<size_t>(places);
  if (n <= fraction) {
    out.append("0.");
    out.append(fraction - n, '0');
    out.append(digits, n);
    return;
  }
  out.append(digits, n - fraction);
  out.push_back('.');
  out.append(digits + (n - fraction), fraction);
}

}  // namespace

Error AppendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    return Error::New(Sprintf("json: unsupported value: %s", NonFiniteText(v)));
  }
  // The shortest round-trip digits come from the scientific form; the plain form is laid out from
  // them, since to_chars' own fixed form prints every exact digit of large integers
  // (123456789012345683968 where JavaScript writes 123456789012345680000).
  char buf[64];
  const double a = std::fabs(v);
  if (a >= 1e-6 && a < 9e15) {
    // Measured values mostly have few digits: whole numbers, and fractions whose shortest form
    // ShortFraction finds with a few float operations. It looks no further than 8 places, where
    // to_chars takes over (a value with more is mostly a quotient of 17 significant digits).
    if (a < 4503599627370496.0) {  // 2^52
      const auto whole = static_cast<int64_t>(v);
      if (static_cast<double>(whole) == v) {
        auto r = std::to_chars(buf, buf + sizeof buf, whole);
        out.append(buf, r.ptr);
        return Error();
      }
      int64_t coefficient = 0;
      int places = 0;
      if (numberx::ShortFraction(v, &coefficient, &places, 8)) {
        AppendPlainFraction(out, coefficient, places);
        return Error();
      }
    }
    // Below 2^53 the shortest fixed form has the same digits as the JavaScript one: an integer is
    // exact, and any other value needs more digits than its integer part to come back.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return Error();
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, r.ptr - buf);
  const size_t e_at = text.find('e');
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // to_chars pads the exponent to two digits ("1e-07"); the JavaScript form has none.
    size_t digits = e_at + 2;  // after 'e' and its sign
    while (digits + 1 < text.size() && text[digits] == '0') ++digits;
    out.append(text.substr(0, e_at + 2));
    out.append(text.substr(digits));
    return Error();
  }
  std::string_view mantissa = text.substr(0, e_at);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  int exp10 = 0;
  std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+'), text.data() + text.size(),
                  exp10);
  std::string digits;  // significant digits without the point: v = 0.digits * 10^(exp10 + 1)
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (exp10 >= 0) {
    const size_t int_len = static_cast<size_t>(exp10) + 1;
    if (digits.size() <= int_len) {
      out.append(digits);
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len);
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out.append(digits);
  }
  return Error();
}

std::string FormatJsonNumber(double v) {
  std::string out;
  if (AppendJsonNumber(out, v)) return NonFiniteText(v);
  return out;
}

void AppendBase64(std::string& out, std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  out.reserve(out.size() + (n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t w = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kBase64[(w >> 18) & 63]);
    out.push_back(kBase64[(w >> 12) & 63]);
    out.push_back(kBase64[(w >> 6) & 63]);
    out.push_back(kBase64[w & 63]);
  }
  if (n - i == 1) {
    uint32_t w = uint32_t{bytes[i]} << 16;
    out.push_back(kBase64[(w >> 18) & 63]);
    out.push_back(kBase64[(w >> 12) & 63]);
    out.append("==");
  } else if (n - i == 2) {
    uint32_t w = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out.push_back(kBase64[(w >> 18) & 63]);
    out.push_back(kBase64[(w >> 12) & 63]);
    out.push_back(kBase64[(w >> 6) & 63]);
    out.push_back('=');
  }
}

void AppendBase64(std::string& out, std::string_view bytes) {
  AppendBase64(
      out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Error DecodeBase64(std::string_view text, std::string* out) {
  std::string result;
  result.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int count = 0;    // symbols in the current quantum
  int padding = 0;  // '=' seen in the current quantum
  size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding only completes a quantum that has at least two symbols.
      if (count + padding < 2) break;
      ++padding;
    } else {
      int v = Base64Value(c);
      if (v < 0 || padding > 0) break;
      acc = (acc << 6) | static_cast<uint32_t>(v);
      ++count;
    }
    if (count + padding == 4) {
      acc <<= 6 * padding;
      result.push_back(static_cast<char>(acc >> 16));
      if (padding < 2) result.push_back(static_cast<char>(acc >> 8));
      if (padding < 1) result.push_back(static_cast<char>(acc));
      acc = 0;
      count = 0;
      if (padding > 0) {
        // Padding ends the data: nothing but line breaks may follow it.
        padding = 0;
        ++i;
        while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
        break;
      }
    }
  }
  if (i < text.size() || count + padding != 0) {
    size_t at = i < text.size() ? i : text.size();
    return Error::New(Sprintf("illegal base64 data at input byte %d", static_cast<int64_t>(at)));
  }
  *out = std::move(result);
  return Error();
}

}  // namespace tcd
