#pragma once
// Fixed-width unsigned integers in both byte orders: the byte routines, and the functions of the
// script globals `bigEndian` and `littleEndian` (timer runtimes only) built on them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/service/script/builtin/script_arg.h"
#include "sdk/utils/errors.h"

namespace tcd::script::builtin {

enum class ByteOrder { kBig, kLittle };

// Width of an encoded integer in bytes.
enum class UintWidth { k16 = 2, k32 = 4, k64 = 8 };

// Decoders read the first 2, 4 or 8 bytes and ignore the rest; nullopt when there are fewer.
std::optional<uint16_t> BeDecodeUint16(std::span<const uint8_t> data);
std::optional<uint32_t> BeDecodeUint32(std::span<const uint8_t> data);
std::optional<uint64_t> BeDecodeUint64(std::span<const uint8_t> data);
std::optional<uint16_t> LeDecodeUint16(std::span<const uint8_t> data);
std::optional<uint32_t> LeDecodeUint32(std::span<const uint8_t> data);
std::optional<uint64_t> LeDecodeUint64(std::span<const uint8_t> data);

std::array<uint8_t, 2> BeEncodeUint16(uint16_t v);
std::array<uint8_t, 4> BeEncodeUint32(uint32_t v);
std::array<uint8_t, 8> BeEncodeUint64(uint64_t v);
std::array<uint8_t, 2> LeEncodeUint16(uint16_t v);
std::array<uint8_t, 4> LeEncodeUint32(uint32_t v);
std::array<uint8_t, 8> LeEncodeUint64(uint64_t v);

// decodeUint16 / decodeUint32 / decodeUint64 (data) of `bigEndian` or `littleEndian`. The
// binding returns *out as a number (values above 2^53 do not fit a double exactly; returning a
// BigInt for them is the binding's choice). A data argument with fewer bytes than the width is
// refused with an interrupt rather than read past its end.
[[nodiscard]] Error CallDecodeUint(ByteOrder order, UintWidth width, const ScriptArg& data,
                                   uint64_t* out);

// encodeUint16 / encodeUint32 / encodeUint64 (value): never fails. The value is taken by
// ToInteger (missing, undefined, null and NaN give 0), reduced to its low bits and encoded; the
// binding turns the bytes into a new Buffer with the runtime's Buffer.from.
std::vector<uint8_t> CallEncodeUint(ByteOrder order, UintWidth width, const ScriptArg& value);

// The functions of the byte-codec option in the order they are put: the six of `bigEndian`, then
// the six of `littleEndian`.
extern const std::array<BuiltinFunction, 12> kByteCodecFunctions;

}  // namespace tcd::script::builtin
