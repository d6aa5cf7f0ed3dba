#pragma once
// The built-ins of the script runtimes are written here against plain C++ values so that they can
// be tested without an engine. The engine binding describes every argument of a script call as a
// ScriptArg, calls the matching Call* function, turns a returned Error into a script interrupt and
// converts the result back into a script value; it decides nothing else.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sdk/utils/errors.h"
#include "sdk/utils/format.h"

namespace tcd::script::builtin {

// One argument of a script call. The two value tests are answered eagerly by the binding; the
// conversions are lazy, so that a conversion (which may run script code such as valueOf) happens
// only after every earlier check of the call passed, and at most once per call.
struct ScriptArg {
  // IsValid: false for a missing value, undefined, null and NaN; true otherwise (also for false,
  // 0 and the empty string).
  bool valid = false;
  // IsBuffer: valid, an object, and a property named "buffer" exists on it (own or inherited).
  bool buffer = false;
  // The value as "%+v" prints it in messages: its natural text (the number 12 prints "12", the
  // text BIG prints "BIG"); missing or undefined print "<nil>" (FmtArg()). Give numbers as text
  // or through a printer, since "%+v" of a floating-point FmtArg adds a sign. A FmtArg::Custom
  // printer keeps the rendering lazy: messages are only built on failure.
  FmtArg shown;
  // The Buffer-to-bytes conversion (plain variant), reading in place. Its errors are the
  // conversion's own texts. One deviation that the built-ins rely on: an empty Buffer (its
  // ArrayBuffer has size 0) gives zero bytes and no error, because every built-in counts an empty
  // Buffer as zero bytes. The span must stay valid until the Call* function returns.
  std::function<Error(std::span<const uint8_t>* out)> bytes;
  // ECMAScript ToNumber of the value (NaN for a text that is not numeric).
  std::function<double()> number;
  // Optional: the exact integer value modulo 2^64 when the engine holds it exactly (a BigInt);
  // used instead of `number` so that 64-bit values above 2^53 survive. Return nullopt to fall
  // back to `number`.
  std::function<std::optional<uint64_t>()> exact_bits;
  // ECMAScript ToString of the value, as UTF-8.
  std::function<std::string()> text;
};

// Reads the argument's bytes; an unset converter counts as zero bytes.
[[nodiscard]] Error ArgBytes(const ScriptArg& arg, std::span<const uint8_t>* out);
// ToNumber of the argument; NaN when no converter is set.
double ArgNumber(const ScriptArg& arg);
// ToString of the argument; empty when no converter is set.
std::string ArgText(const ScriptArg& arg);
// ToInteger of the argument reduced to its low 64 bits (two's complement for negative values);
// an invalid argument gives 0. Callers take the low 16 or 32 bits of it as needed.
uint64_t ArgIntegerBits(const ScriptArg& arg);

// ECMAScript ToInteger followed by reduction modulo 2^64: NaN and infinities give 0, a fraction
// is cut toward zero, negative values wrap in two's complement. Exact for every double.
uint64_t NumberToUint64Bits(double v);
// ECMAScript ToInteger saturated to the int64 range (NaN gives 0).
int64_t NumberToInt64(double v);

// The interrupt of a checksum function or decoder whose data argument is not a Buffer.
[[nodiscard]] Error DataNotBufferError(const ScriptArg& data);

// A built-in function as it is put into a runtime: the global object that holds it ("" for a
// function defined as a global itself), its name, and the format of the error that the option
// returns when putting it fails (the failure fills "%+v").
struct BuiltinFunction {
  std::string_view object;
  std::string_view name;
  std::string_view install_error;
};

// The error an option returns when putting `fn` into a runtime failed with `cause`.
[[nodiscard]] Error InstallError(const BuiltinFunction& fn, const Error& cause);

}  // namespace tcd::script::builtin
