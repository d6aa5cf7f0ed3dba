#include "sdk/driver/convert/value.h"

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>

#include "sdk/driver/convert/decimal_of.h"

namespace tcd::convert {

using numberx::Decimal;

namespace {

// The configured numbers of a tag's scaling as decimals, kept per thread for the last few
// scalings seen: every value of a data point needs them, and a table's data points mostly share
// a handful.
struct Scaling {
  // What they were made from: the bits of tagValue's four bounds and of mod, and which are set.
  struct Key {
    std::array<uint64_t, 5> bits{};
    uint8_t present = 0;
    bool operator==(const Key&) const = default;
  };

  static Key KeyOf(const entity::Tag& tag) {
    Key k;
    auto put = [&k](int i, const std::optional<double>& v) {
      if (!v) return;
      k.present |= static_cast<uint8_t>(1u << i);
      k.bits[static_cast<size_t>(i)] = std::bit_cast<uint64_t>(*v);
    };
    if (tag.tag_value) {
      k.present |= 1u << 5;
      put(0, tag.tag_value->min_raw);
      put(1, tag.tag_value->max_raw);
      put(2, tag.tag_value->min_value);
      put(3, tag.tag_value->max_value);
    }
    put(4, tag.mod);
    return k;
  }

  void Fill(const Key& k, const entity::Tag& tag) {
    key = k;
    filled = true;
    linear = false;
    min_raw = max_raw = min_value = std::nullopt;
    if (tag.tag_value) {
      min_raw = DecimalOf(tag.tag_value->min_raw);
      max_raw = DecimalOf(tag.tag_value->max_raw);
      min_value = DecimalOf(tag.tag_value->min_value);
      const std::optional<Decimal> max_value = DecimalOf(tag.tag_value->max_value);
      if (min_raw && max_raw && min_value && max_value && *max_raw != *min_raw) {
        linear = true;
        raw_span = *max_raw - *min_raw;
        value_span = *max_value - *min_value;
      }
    }
    mod = DecimalOf(tag.mod);
  }

  Key key;
  bool filled = false;
  bool linear = false;  // all four bounds set and the raw range not empty
  std::optional<Decimal> min_raw, max_raw, min_value;
  Decimal raw_span, value_span;  // when linear
  std::optional<Decimal> mod;
};

const Scaling& ScalingOf(const entity::Tag& tag) {
  constexpr size_t kKept = 8;
  thread_local std::unique_ptr<std::array<Scaling, kKept>> kept;
  if (!kept) kept = std::make_unique<std::array<Scaling, kKept>>();
  const Scaling::Key key = Scaling::KeyOf(tag);
  uint64_t h = key.present;
  for (uint64_t b : key.bits) h = (h ^ b) * 0x9E3779B97F4A7C15ull;
  Scaling& s = (*kept)[(h >> 32) % kKept];
  if (!s.filled || !(s.key == key)) s.Fill(key, tag);
  return s;
}

}  // namespace

Decimal Value(const entity::Tag& tag, const Decimal& raw) {
  const Scaling& s = ScalingOf(tag);
  std::optional<Decimal> scaled;
  if (s.linear) {
    // From the raw value itself, not clamped to the raw range: a reading outside it extrapolates
    // so that the range check can see it.
    std::optional<Decimal> share = (raw - *s.min_raw).Div(s.raw_span);
    scaled = *share * s.value_span + *s.min_value;
  } else if (tag.tag_value) {
    // Clamped to the raw range, the upper bound last.
    const Decimal* clamped = &raw;
    if (s.min_raw && raw < *s.min_raw) clamped = &*s.min_raw;
    if (s.max_raw && *clamped > *s.max_raw) clamped = &*s.max_raw;
    if (clamped != &raw) scaled = *clamped;
  }
  const Decimal& result = scaled ? *scaled : raw;
  if (tag.fixed) {
    Decimal rounded = result.Round(*tag.fixed);
    return s.mod ? rounded * *s.mod : rounded;
  }
  return s.mod ? result * *s.mod : result;
}

}  // namespace tcd::convert
