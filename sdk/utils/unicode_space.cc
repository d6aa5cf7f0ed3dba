#include "sdk/utils/unicode_space.h"

#include <cstddef>
#include <cstdint>

namespace tcd {

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// Length of the white-space character that starts `s`, or 0.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x80) return IsUnicodeSpace(b(0)) ? 1 : 0;
  if ((b(0) & 0xE0) == 0xC0 && s.size() >= 2 && (b(1) & 0xC0) == 0x80) {
    uint32_t r = (b(0) & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    return r >= 0x80 && IsUnicodeSpace(r) ? 2 : 0;
  }
  if ((b(0) & 0xF0) == 0xE0 && s.size() >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    uint32_t r = (b(0) & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    return r >= 0x800 && IsUnicodeSpace(r) ? 3 : 0;
  }
  // Every white-space character is at most three bytes long.
  return 0;
}

// Length of the white-space character that ends `s`, or 0.
size_t TrailingSpace(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (LeadingSpace(tail) == len) return len;
    // Only a continuation byte can be the middle or end of a longer character.
    if ((static_cast<unsigned char>(tail[0]) & 0xC0) != 0x80) return 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace tcd
