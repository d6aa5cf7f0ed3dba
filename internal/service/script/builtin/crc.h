#pragma once
// Checksums for the script global `crc` (every runtime kind): reflected table-driven CRCs whose
// tables are built per polynomial on first use and kept by the runtime, and CRC-16/MODBUS over
// its fixed table.

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <unordered_map>

#include "internal/service/script/builtin/script_arg.h"
#include "sdk/utils/errors.h"

namespace tcd::script::builtin {

// A reflected CRC over `Word`: the polynomial is given in reversed (least significant bit first)
// form, the register starts as all ones and is XORed with kXorOut at the end.
//   table[i]: v = i, eight times v = (v & 1) ? (v >> 1) ^ poly : v >> 1
//   per byte: v = table[(v ^ b) & 0xFF] ^ (v >> 8)
// Tables are never rebuilt or discarded, so references returned by computeIfAbsent stay valid for
// the cache's life. Safe for concurrent use; a concurrent first use builds a table once.
template <class Word, Word kXorOut>
class TableCrc {
 public:
  using Table = std::array<Word, 256>;

  TableCrc() = default;
  TableCrc(const TableCrc&) = delete;
  TableCrc& operator=(const TableCrc&) = delete;

  // The cached table for the polynomial, built if absent.
  const Table& computeIfAbsent(Word polynomial);
  Word Checksum(std::span<const uint8_t> data, Word polynomial);

 private:
  // A plain map cannot be read while another thread inserts, so lookups take the lock shared.
  std::shared_mutex lock_;
  std::unordered_map<Word, std::unique_ptr<const Table>> tabs_;
};

// checksum16: starts from 0xFFFF, no final XOR. With 0xA001 it is CRC-16/MODBUS, with 0x8408
// CRC-16/MCRF4XX.
using Crc16 = TableCrc<uint16_t, 0>;
// checksum32: with 0xEDB88320 CRC-32 (ISO-HDLC), with 0x82F63B78 CRC-32C.
using Crc32 = TableCrc<uint32_t, 0xFFFFFFFFu>;
// checksum64: with 0xC96C5795D7870F42 CRC-64/XZ, with 0xD800000000000000 the reflected CRC-64 of
// ISO 3309.
using Crc64 = TableCrc<uint64_t, 0xFFFFFFFFFFFFFFFFull>;

extern template class TableCrc<uint16_t, 0>;
extern template class TableCrc<uint32_t, 0xFFFFFFFFu>;
extern template class TableCrc<uint64_t, 0xFFFFFFFFFFFFFFFFull>;

// The reflected table of polynomial 0xA001.
extern const std::array<uint16_t, 256> crcModbusTab;

// CRC-16/MODBUS: from 0xFFFF, no final XOR; "123456789" gives 0x4B37. In a Modbus RTU frame the
// low byte is sent first.
class CrcModbus {
 public:
  static uint16_t Checksum(std::span<const uint8_t> data);
};

// The table caches of one runtime; the crc option creates one per runtime it is applied to.
struct CrcTables {
  Crc16 crc16;
  Crc32 crc32;
  Crc64 crc64;
};

// crc.checksum16 / checksum32 / checksum64 (data, polynomial). Checks, in order: data must be a
// Buffer, the polynomial must be valid; then the data's bytes are read and the polynomial's
// integer value is reduced to the width. For checksum64 the binding should give the polynomial
// through ScriptArg::exact_bits when the script passes a BigInt, and may return results above
// 2^53 as a BigInt.
[[nodiscard]] Error CallChecksum16(CrcTables& tables, const ScriptArg& data,
                                   const ScriptArg& polynomial, uint16_t* out);
[[nodiscard]] Error CallChecksum32(CrcTables& tables, const ScriptArg& data,
                                   const ScriptArg& polynomial, uint32_t* out);
[[nodiscard]] Error CallChecksum64(CrcTables& tables, const ScriptArg& data,
                                   const ScriptArg& polynomial, uint64_t* out);
// crc.checksumModbus (data).
[[nodiscard]] Error CallChecksumModbus(const ScriptArg& data, uint16_t* out);

// The functions of the crc option in the order they are put on the global `crc`.
extern const std::array<BuiltinFunction, 4> kCrcFunctions;

}  // namespace tcd::script::builtin
