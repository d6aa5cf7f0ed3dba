/*
 * Converts between duration texts and nanosecond counts. The parser strips the sign, then adds up
 * number and unit pairs as an unsigned total that is checked against the signed range at each
 * step, and applies the sign last. The formatter picks the unit from the size of the value.
 */
#include "sdk/utils/duration.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "sdk/utils/format.h"

namespace tcd {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Units and their length in nanoseconds.
constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
    {"ns", 1},       {"us", 1000},         {"\xC2\xB5s", 1000},   {"\xCE\xBCs", 1000},
    {"ms", 1000000}, {"s", 1000000000ULL}, {"m", 60000000000ULL}, {"h", 3600000000000ULL}};

// The largest total accepted for either sign, so the final cast and negation cannot overflow.
constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

// `out` is written only on success.
Error ParseDuration(std::string_view text, Duration* out) {
  auto invalid = [&] { return Error::New(Sprintf("time: invalid duration %s", QuoteText(text))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Checked after the sign is removed, so "-0" and "+0" are accepted too.
  if (s == "0") {
    *out = Duration(0);
    return Error();
  }
  if (s.empty()) return invalid();
  // Whole numbers and units in integers, so that "0.001s" is a millisecond and not one nanosecond
  // less; only the fraction's share goes through a float, as small as a unit.
  uint64_t total = 0;
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool whole_overflow = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying, as the product could wrap. The overflow is only noted here, so
      // a missing or unknown unit is reported first.
      if (whole > (kMax - (s[i] - '0')) / 10) whole_overflow = true;
      if (!whole_overflow) whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    const bool has_whole = i > 0;
    uint64_t frac = 0;
    double frac_scale = 1;
    bool has_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        has_frac = true;
        // Digits past what 64 bits hold cannot change the nanoseconds.
        if (frac > (kMax - (s[i] - '0')) / 10) continue;
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        frac_scale *= 10;
      }
    }
    // Digits on one side of the dot are enough: ".5s" and "5.s" pass, ".s" does not.
    if (!has_whole && !has_frac) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    // The unit reaches to the next digit or dot, so "1h30m" yields "h" and leaves "30m" for the
    // next round.
    const std::string_view unit = s.substr(i, u - i);
    if (unit.empty())
      return Error::New(Sprintf("time: missing unit in duration %s", QuoteText(text)));
    uint64_t scale = 0;
    for (const auto& [name, ns] : kUnits) {
      if (unit == name) scale = ns;
    }
    if (scale == 0) {
      return Error::New(
          Sprintf("time: unknown unit %s in duration %s", QuoteText(unit), QuoteText(text)));
    }
    if (whole_overflow || whole > kMax / scale) return invalid();
    uint64_t v = whole * scale;
    if (frac > 0) {
      // For "1.5h", frac is 5 and frac_scale 10: 5 * (3600000000000 / 10) adds 1800000000000 ns,
      // half an hour.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(scale) / frac_scale));
      if (v > kMax) return invalid();
    }
    if (v > kMax - total) return invalid();
    total += v;
    s.remove_prefix(u);
  }
  const auto ns = static_cast<int64_t>(total);
  *out = Duration(neg ? -ns : ns);
  return Error();
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string out = std::to_string(v / unit);
    if (uint64_t rest = v % unit) {
      std::string digits = std::to_string(rest);
      // Restores leading zeros: 1050 with unit 1000 leaves 50, padded to "050" and trimmed to give
      // "1.05".
      digits.insert(0, std::to_string(unit).size() - 1 - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "\xC2\xB5s";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  uint64_t secs = u / 1000000000;
  uint64_t h = secs / 3600, m = (secs / 60) % 60;
  std::string out;
  if (h) out += std::to_string(h) + "h";
  // Minutes are also printed when zero after hours, as in "1h0m0s".
  if (h || m) out += std::to_string(m) + "m";
  return sign + out + frac(u % 60000000000ULL, 1000000000) + "s";
}

}  // namespace tcd
