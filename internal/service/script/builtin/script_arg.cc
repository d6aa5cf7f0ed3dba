/*
 * Reads script arguments through their optional callbacks and reduces numbers to integers for the
 * built-ins. An absent callback yields a neutral result: no bytes, NaN or empty text. It also
 * builds the shared error texts.
 */
#include "internal/service/script/builtin/script_arg.h"

#include <cmath>
#include <limits>

namespace tcd::script::builtin {

Error ArgBytes(const ScriptArg& arg, std::span<const uint8_t>* out) {
  *out = {};
  if (!arg.bytes) return Error();
  return arg.bytes(out);
}

double ArgNumber(const ScriptArg& arg) {
  if (!arg.number) return std::numeric_limits<double>::quiet_NaN();
  return arg.number();
}

std::string ArgText(const ScriptArg& arg) { return arg.text ? arg.text() : std::string(); }

// Exact bits come first because a double holds only 53 significant bits and would round a
// polynomial such as 0xC96C5795D7870F42.
uint64_t ArgIntegerBits(const ScriptArg& arg) {
  if (!arg.valid) return 0;
  if (arg.exact_bits) {
    if (std::optional<uint64_t> bits = arg.exact_bits()) return *bits;
  }
  return NumberToUint64Bits(ArgNumber(arg));
}

// Truncates toward zero, then wraps modulo 2^64: -1.5 becomes -1 and gives all ones.
uint64_t NumberToUint64Bits(double v) {
  if (!std::isfinite(v)) return 0;
  const double t = std::trunc(v);
  const double magnitude = std::fabs(t);
  constexpr double kTwoTo64 = 18446744073709551616.0;
  uint64_t bits = 0;
  if (magnitude < kTwoTo64) {
    bits = static_cast<uint64_t>(magnitude);
  } else {
    // magnitude = mantissa * 2^shift with a 53-bit integer mantissa; since magnitude >= 2^64 the
    // shift is at least 12, so the low bits are exactly the shifted mantissa (or nothing).
    int exponent = 0;
    const double fraction = std::frexp(magnitude, &exponent);
    const uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
    // For 2^64, frexp gives 0.5 and 65, so the mantissa is 2^52 and the shift 12, which pushes the
    // only set bit out and leaves 0. Shifting by 64 or more would be undefined.
    const int shift = exponent - 53;
    bits = shift >= 64 ? 0 : mantissa << shift;
  }
  return t < 0 ? ~bits + 1 : bits;
}

// Saturates rather than wraps, since casting an out-of-range double is undefined. -2^63 itself
// fits, hence the strict comparison.
int64_t NumberToInt64(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (t >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (t < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

Error DataNotBufferError(const ScriptArg& data) {
  return Error::New(Sprintf("data 参数不是有效的 Buffer 对象, %+v", data.shown));
}

Error InstallError(const BuiltinFunction& fn, const Error& cause) {
  return Error::Wrap(Sprintf(fn.install_error, cause), cause);
}

}  // namespace tcd::script::builtin
