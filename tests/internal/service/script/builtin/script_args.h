#pragma once
// Script arguments as the engine binding would describe them, for driving the built-ins in tests.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/service/script/builtin/script_arg.h"

namespace tcd::script::builtin::testing {

inline std::vector<uint8_t> Bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// missing / undefined
inline ScriptArg Missing() { return ScriptArg{}; }

// null: not valid, prints as "<nil>", ToNumber gives 0, ToString "null".
inline ScriptArg Null() {
  ScriptArg a;
  a.number = [] { return 0.0; };
  a.text = [] { return std::string("null"); };
  return a;
}

inline ScriptArg Number(double v) {
  ScriptArg a;
  a.valid = !std::isnan(v);
  a.shown = FmtArg(FormatFloatNatural(v));
  a.number = [v] { return v; };
  a.text = [v] { return FormatFloatNatural(v); };
  return a;
}

// A text; `as_number` is what ToNumber gives for it.
inline ScriptArg Text(std::string s, double as_number = std::numeric_limits<double>::quiet_NaN()) {
  ScriptArg a;
  a.valid = true;
  a.shown = FmtArg(s);
  a.number = [as_number] { return as_number; };
  a.text = [s] { return s; };
  return a;
}

// A Buffer over `data` (kept alive by the argument).
inline ScriptArg Buffer(std::vector<uint8_t> data) {
  auto held = std::make_shared<std::vector<uint8_t>>(std::move(data));
  ScriptArg a;
  a.valid = true;
  a.buffer = true;
  a.shown = FmtArg::Custom([held](bool) { return std::string("Buffer"); });
  a.bytes = [held](std::span<const uint8_t>* out) {
    *out = std::span<const uint8_t>(*held);
    return Error();
  };
  a.number = [] { return std::numeric_limits<double>::quiet_NaN(); };
  return a;
}

// Passes the Buffer test but the conversion refuses it (a plain typed array has no offset).
inline ScriptArg UnconvertibleBuffer() {
  ScriptArg a;
  a.valid = true;
  a.buffer = true;
  a.shown = FmtArg("[1 2 3]");
  a.bytes = [](std::span<const uint8_t>* out) {
    return Error::New("offset[-1]或length[3]超出 buffer 大小");
  };
  return a;
}

}  // namespace tcd::script::builtin::testing
