/*
 * Checks the text-level JSON helpers: string quoting, number formatting, and base64 in both
 * directions. Fixed tables pin the exact output bytes, while two seeded random loops compare the
 * number text with what std::to_chars and strtod make of the same value. The number cases start
 * from a non-empty buffer, so a helper that overwrote its output instead of appending would fail.
 * Failure cases check the error text and also that the caller's string stayed as it was.
 */
#include "sdk/utils/json/json_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace tcd {
namespace {

// Starts from an empty string, so the result is exactly what AppendJsonString adds, both quotes
// included.
std::string Quote(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonTextTest, EscapesStrings) {
  struct Case {
    // Held as std::string because one input has a NUL in the middle; a plain C string would end
    // there.
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x08\x0c\x1f", R"("\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"é中😀", "\"é中😀\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      // Each byte that is not part of well-formed UTF-8 becomes one replacement character.
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xC3", R"("\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80\xC3\xA9", R"("\ufffdé")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Negative zero keeps its sign here. Exponents carry an explicit plus but no zero padding, so 1e-7
// is expected where printf would give 1e-07. The widened 0.1f prints the digits of the double it
// became, not "0.1".
TEST(JsonTextTest, FormatsNumbersLikeJavaScript) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {-1.5, "-1.5"},
      {30.9, "30.9"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.2345e25, "1.2345e+25"},
      {1e-6, "0.000001"},
      {2.5e-5, "0.000025"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    EXPECT_TRUE(AppendJsonNumber(out, c.in).ok());
    EXPECT_EQ(out, std::string("x") + c.want);
    EXPECT_EQ(FormatJsonNumber(c.in), c.want);
  }
}

// Random bit patterns over the whole range: the text reads back as the same double, has no more
// significant digits than the shortest form, and uses the exponent form exactly outside
// [1e-6, 1e21).
TEST(JsonTextTest, NumbersRoundTripInShortestForm) {
  // The standard fixes the output of this engine for a given seed, so a failing value comes up
  // again on each run.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN and the infinities have no JSON form to read back; another test covers them.
    if (!std::isfinite(v)) continue;
    // Raw bit patterns mostly have extreme exponents, so every fourth round uses a moderate value
    // instead. Dropping 11 bits leaves a 53-bit integer, which a double holds exactly, and ldexp
    // scales it by 2^0 down to 2^-139. This crosses the 1e-6 border between the two notations.
    if (i % 4 == 0) v = std::ldexp(static_cast<double>(bits >> 11), -static_cast<int>(bits % 140));
    std::string text = FormatJsonNumber(v);
    double back = std::strtod(text.c_str(), nullptr);
    // Compares bytes because == would accept 0 for -0.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    const double a = std::fabs(v);
    // Zero is below 1e-6 but is still written without an exponent.
    const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    ASSERT_EQ(text.find('e') != std::string::npos, exponent) << text;
    char shortest[64];
    auto r = std::to_chars(shortest, shortest + sizeof shortest, v, std::chars_format::scientific);
    std::string_view sci(shortest, r.ptr - shortest);
    // Reduces a number to its significant digits so that the two notations can be compared:
    // "0.000025" and "2.5e-05" both become "25". The exponent goes first, since its digits would
    // otherwise be counted.
    auto significant = [](std::string_view t) {
      t = t.substr(0, t.find('e'));
      std::string d;
      for (char c : t) {
        if (c >= '0' && c <= '9') d.push_back(c);
      }
      // When there are only zeros the search returns npos, and the min turns that into the full
      // length, leaving an empty string.
      d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
      while (!d.empty() && d.back() == '0') d.pop_back();
      return d;
    };
    ASSERT_EQ(significant(text), significant(sci)) << text << " vs " << sci;
  }
}

// Values with few digits, as measured and scaled values mostly are, written through the fast
// path: the same text as the shortest fixed form.
TEST(JsonTextTest, ShortDecimalsMatchTheFixedForm) {
  std::mt19937_64 rng(20261216);
  // Powers of ten up to 1e22 are exact in a double, so the table adds no error of its own. Its 18
  // entries match the largest index used below, 17.
  const double kPow10[] = {1,   10,   100,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                           1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
  for (int i = 0; i < 300000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 17);
    // Picking the digit count first makes short numbers as frequent as long ones; a plain random
    // integer would nearly always be long.
    const auto n = static_cast<int64_t>(rng() % static_cast<uint64_t>(kPow10[digits]));
    const int places = static_cast<int>(rng() % 18);
    double v = static_cast<double>(n) / kPow10[places];
    if (i % 2 == 1) v = -v;
    const double a = std::fabs(v);
    // Also drops zero, which fails the lower bound. The upper bound lies just under 2^53, about
    // 9.007e15.
    if (!(a >= 1e-6 && a < 9e15)) continue;
    char fixed[64];
    auto r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
    ASSERT_EQ(FormatJsonNumber(v), std::string(fixed, r.ptr)) << n << " / 10^" << places;
  }
  // 4503599627370496 is 2^52, from which doubles have no fraction bits left; the value before it
  // is the last that ends in .5.
  for (double v : {0.05, -0.05, 1e-6, 0.000123, 46.29, 4503599627370495.5, 4503599627370496.0,
                   8999999999999999.0, 0.1 + 0.2, 1.0 / 3}) {
    char fixed[64];
    auto r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
    EXPECT_EQ(FormatJsonNumber(v), std::string(fixed, r.ptr));
  }
}

// The two entry points differ on purpose in these cases: AppendJsonNumber returns an error and
// adds nothing, while FormatJsonNumber still gives a readable name, which is not valid JSON.
TEST(JsonTextTest, RefusesNumbersJsonCannotHold) {
  struct Case {
    double in;
    const char* text;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    Error err = AppendJsonNumber(out, c.in);
    EXPECT_EQ(err.Text(), std::string("json: unsupported value: ") + c.text);
    EXPECT_EQ(out, "x");
    EXPECT_EQ(FormatJsonNumber(c.in), c.text);
  }
}

TEST(JsonTextTest, Base64RoundTrips) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xFB\xFF", 3), "APv/"},
  };
  for (const auto& c : cases) {
    std::string text;
    AppendBase64(text, c.bytes);
    EXPECT_EQ(text, c.text);
    // Decoding replaces the old content, unlike the append on the encoding side.
    std::string bytes = "junk";
    EXPECT_TRUE(DecodeBase64(c.text, &bytes).ok()) << c.text;
    EXPECT_EQ(bytes, c.bytes);
  }
  std::string bytes;
  // Line breaks inside or after the text are skipped.
  EXPECT_TRUE(DecodeBase64("Zm9v\r\nYmFy\n", &bytes).ok());
  EXPECT_EQ(bytes, "foobar");
}

// Covers missing padding, a lone leading character, a character outside the alphabet, data after
// padding and padding in front. In each case the output string must keep its old content.
TEST(JsonTextTest, Base64RefusesMalformedText) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "=Zg="}) {
    std::string bytes = "keep";
    Error err = DecodeBase64(bad, &bytes);
    EXPECT_NE(err.Text().find("illegal base64 data at input byte"), std::string::npos) << bad;
    EXPECT_EQ(bytes, "keep");
  }
}

}  // namespace
}  // namespace tcd
