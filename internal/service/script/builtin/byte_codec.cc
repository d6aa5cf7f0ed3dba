/*
 * Converts between unsigned integers and their bytes in either order, and wraps this for script
 * calls. One pair of templates does the byte work for 16, 32 and 64 bits. The typed functions fix
 * order and width at compile time, whereas the script entry points pick them from enum arguments.
 * Decoding can fail on a wrong or short argument; encoding reduces the value to the width instead.
 */
#include "internal/service/script/builtin/byte_codec.h"

#include <cstddef>

#include "sdk/utils/format.h"

namespace tcd::script::builtin {
namespace {

// Shifts bytes in from the most significant down, so only the index depends on the order. Bytes 12
// 34 decode to 0x1234 as big endian and to 0x3412 as little endian. The size check comes first
// because the loop indexes the span unchecked.
template <class Word>
std::optional<Word> Decode(ByteOrder order, std::span<const uint8_t> data) {
  constexpr size_t kWidth = sizeof(Word);
  if (data.size() < kWidth) return std::nullopt;
  Word v = 0;
  for (size_t i = 0; i < kWidth; ++i) {
    const size_t at = order == ByteOrder::kBig ? i : kWidth - 1 - i;
    // A 16-bit Word is promoted to int for the shift, so the cast brings it back to the width.
    v = static_cast<Word>((v << 8) | data[at]);
  }
  return v;
}

// Takes bytes from the least significant up and mirrors the position for big endian. For 0x1234
// the first byte is 0x34, stored at index 1 in big endian and at index 0 in little endian.
template <class Word>
std::array<uint8_t, sizeof(Word)> Encode(ByteOrder order, Word v) {
  constexpr size_t kWidth = sizeof(Word);
  std::array<uint8_t, kWidth> out{};
  for (size_t i = 0; i < kWidth; ++i) {
    const uint8_t byte = static_cast<uint8_t>(v >> (8 * i));
    out[order == ByteOrder::kBig ? kWidth - 1 - i : i] = byte;
  }
  return out;
}

// Gives the three array sizes one return type for CallEncodeUint.
template <size_t N>
std::vector<uint8_t> ToVector(const std::array<uint8_t, N>& a) {
  return std::vector<uint8_t>(a.begin(), a.end());
}

}  // namespace

std::optional<uint16_t> BeDecodeUint16(std::span<const uint8_t> data) {
  return Decode<uint16_t>(ByteOrder::kBig, data);
}
std::optional<uint32_t> BeDecodeUint32(std::span<const uint8_t> data) {
  return Decode<uint32_t>(ByteOrder::kBig, data);
}
std::optional<uint64_t> BeDecodeUint64(std::span<const uint8_t> data) {
  return Decode<uint64_t>(ByteOrder::kBig, data);
}
std::optional<uint16_t> LeDecodeUint16(std::span<const uint8_t> data) {
  return Decode<uint16_t>(ByteOrder::kLittle, data);
}
std::optional<uint32_t> LeDecodeUint32(std::span<const uint8_t> data) {
  return Decode<uint32_t>(ByteOrder::kLittle, data);
}
std::optional<uint64_t> LeDecodeUint64(std::span<const uint8_t> data) {
  return Decode<uint64_t>(ByteOrder::kLittle, data);
}

// Word is deduced from the parameter type, which also sets the length of the returned array.
std::array<uint8_t, 2> BeEncodeUint16(uint16_t v) { return Encode(ByteOrder::kBig, v); }
std::array<uint8_t, 4> BeEncodeUint32(uint32_t v) { return Encode(ByteOrder::kBig, v); }
std::array<uint8_t, 8> BeEncodeUint64(uint64_t v) { return Encode(ByteOrder::kBig, v); }
std::array<uint8_t, 2> LeEncodeUint16(uint16_t v) { return Encode(ByteOrder::kLittle, v); }
std::array<uint8_t, 4> LeEncodeUint32(uint32_t v) { return Encode(ByteOrder::kLittle, v); }
std::array<uint8_t, 8> LeEncodeUint64(uint64_t v) { return Encode(ByteOrder::kLittle, v); }

Error CallDecodeUint(ByteOrder order, UintWidth width, const ScriptArg& data, uint64_t* out) {
  *out = 0;
  if (!data.buffer) return DataNotBufferError(data);
  std::span<const uint8_t> bytes;
  if (Error err = ArgBytes(data, &bytes)) return err;
  // Narrower results widen into this 64-bit optional, and an empty result stays empty, so one
  // check below covers the three widths.
  std::optional<uint64_t> v;
  switch (width) {
    case UintWidth::k16:
      v = Decode<uint16_t>(order, bytes);
      break;
    case UintWidth::k32:
      v = Decode<uint32_t>(order, bytes);
      break;
    case UintWidth::k64:
      v = Decode<uint64_t>(order, bytes);
      break;
  }
  // The enumerators equal their byte counts, so width can be printed directly: three bytes passed
  // to decodeUint32 report 4 needed and 3 present. *out is still 0 here.
  if (!v) {
    return Error::New(Sprintf("data 参数至少需要 %d 个字节, 实际只有 %d 个字节",
                              static_cast<int>(width), bytes.size()));
  }
  *out = *v;
  return Error();
}

std::vector<uint8_t> CallEncodeUint(ByteOrder order, UintWidth width, const ScriptArg& value) {
  // Narrowing happens in the casts below: 65537 encodes as 00 01 in 16-bit big endian, and -1 as
  // FF FF.
  const uint64_t bits = ArgIntegerBits(value);
  switch (width) {
    case UintWidth::k16:
      return ToVector(Encode(order, static_cast<uint16_t>(bits)));
    case UintWidth::k32:
      return ToVector(Encode(order, static_cast<uint32_t>(bits)));
    case UintWidth::k64:
      return ToVector(Encode(order, bits));
  }
  // Reached only if width holds none of the three enumerators.
  return {};
}

// Each text carries one %+v, which InstallError fills with the cause. The array size is repeated
// in the header's declaration, so a new row means changing both.
const std::array<BuiltinFunction, 12> kByteCodecFunctions = {{
    {"bigEndian", "decodeUint16", "添加脚本执行器内置函数 bigEndian.decodeUint16 失败, %+v"},
    {"bigEndian", "decodeUint32", "添加脚本执行器内置函数 bigEndian.decodeUint32 失败, %+v"},
    {"bigEndian", "decodeUint64", "添加脚本执行器内置函数 bigEndian.decodeUint64 失败, %+v"},
    {"bigEndian", "encodeUint16", "添加脚本执行器内置函数 bigEndian.encodeUint16 失败, %+v"},
    {"bigEndian", "encodeUint32", "添加脚本执行器内置函数 bigEndian.encodeUint32 失败, %+v"},
    {"bigEndian", "encodeUint64", "添加脚本执行器内置函数 bigEndian.encodeUint64 失败, %+v"},
    {"littleEndian", "decodeUint16", "添加脚本执行器内置函数 littleEndian.decodeUint16 失败, %+v"},
    {"littleEndian", "decodeUint32", "添加脚本执行器内置函数 littleEndian.decodeUint32 失败, %+v"},
    {"littleEndian", "decodeUint64", "添加脚本执行器内置函数 littleEndian.decodeUint64 失败, %+v"},
    {"littleEndian", "encodeUint16", "添加脚本执行器内置函数 littleEndian.encodeUint16 失败, %+v"},
    {"littleEndian", "encodeUint32", "添加脚本执行器内置函数 littleEndian.encodeUint32 失败, %+v"},
    // The doubled "l" is the text operators already know for this failure; kept as it is.
    {"littleEndian", "encodeUint64", "添加脚本执行器内置函数 llittleEndian.encodeUint64 失败, %+v"},
}};

}  // namespace tcd::script::builtin
