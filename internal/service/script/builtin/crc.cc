/*
 * Computes reflected CRCs a byte at a time from 256-entry tables. A script call first has its
 * arguments checked and converted, then the cache supplies the table for the polynomial, and the
 * register is run over the bytes. The tables are shared by calls on the same cache under a
 * reader-writer lock. The Modbus variant uses a fixed table and needs no cache.
 */
#include "internal/service/script/builtin/crc.h"

#include <mutex>

namespace tcd::script::builtin {
namespace {

// Entry i is the register after eight single-bit steps starting from i. With 0xA001, entry 1 goes
// 0xA001, 0xF001, 0xD801 and so on, ending at 0xC0C1.
template <class Word>
constexpr std::array<Word, 256> ReflectedTable(Word polynomial) {
  std::array<Word, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    Word v = static_cast<Word>(i);
    for (int bit = 0; bit < 8; ++bit) {
      v = (v & 1) ? static_cast<Word>((v >> 1) ^ polynomial) : static_cast<Word>(v >> 1);
    }
    table[i] = v;
  }
  return table;
}

// Applies neither the starting value nor the final XOR; callers supply both. Empty data returns v
// unchanged.
template <class Word>
Word Update(const std::array<Word, 256>& table, Word v, std::span<const uint8_t> data) {
  for (uint8_t b : data) v = static_cast<Word>(table[(v ^ b) & 0xFF] ^ (v >> 8));
  return v;
}

// The argument handling shared by checksum16/32/64: data check, polynomial check, then the
// conversions in the order the script would see them.
Error ChecksumArgs(const ScriptArg& data, const ScriptArg& polynomial,
                   std::span<const uint8_t>* bytes, uint64_t* polynomial_bits) {
  if (!data.buffer) return DataNotBufferError(data);
  if (!polynomial.valid) return Error::New("无效的二项式");
  if (Error err = ArgBytes(data, bytes)) return err;
  *polynomial_bits = ArgIntegerBits(polynomial);
  return Error();
}

}  // namespace

template <class Word, Word kXorOut>
const typename TableCrc<Word, kXorOut>::Table& TableCrc<Word, kXorOut>::computeIfAbsent(
    Word polynomial) {
  {
    std::shared_lock read(lock_);
    auto it = tabs_.find(polynomial);
    if (it != tabs_.end()) return *it->second;
  }
  // The shared lock is released before this one is taken, so another thread may have added the
  // table in between. That is why the slot is tested again before building. Lookups wait while a
  // table is built.
  std::unique_lock write(lock_);
  auto& slot = tabs_[polynomial];
  if (!slot) slot = std::make_unique<const Table>(ReflectedTable<Word>(polynomial));
  return *slot;
}

template <class Word, Word kXorOut>
Word TableCrc<Word, kXorOut>::Checksum(std::span<const uint8_t> data, Word polynomial) {
  // No lock is held while the data is processed; this works because a stored table is const and is
  // not replaced. Empty data gives 0xFFFF for the 16-bit variant and 0 for the other two, where
  // the final XOR cancels the starting ones.
  const Table& table = computeIfAbsent(polynomial);
  return static_cast<Word>(Update<Word>(table, static_cast<Word>(~Word{0}), data) ^ kXorOut);
}

// The member definitions are visible only in this file, so another width or final XOR needs its
// own instantiation here.
template class TableCrc<uint16_t, 0>;
template class TableCrc<uint32_t, 0xFFFFFFFFu>;
template class TableCrc<uint64_t, 0xFFFFFFFFFFFFFFFFull>;

const std::array<uint16_t, 256> crcModbusTab = ReflectedTable<uint16_t>(0xA001);

// Same result as the 16-bit cache with polynomial 0xA001, without the lock and the map lookup.
uint16_t CrcModbus::Checksum(std::span<const uint8_t> data) {
  return Update<uint16_t>(crcModbusTab, 0xFFFF, data);
}

Error CallChecksum16(CrcTables& tables, const ScriptArg& data, const ScriptArg& polynomial,
                     uint16_t* out) {
  *out = 0;
  std::span<const uint8_t> bytes;
  uint64_t bits = 0;
  // On failure *out stays 0. On success the cast below keeps the low 16 bits of the polynomial, so
  // 0x1A001 acts as 0xA001.
  if (Error err = ChecksumArgs(data, polynomial, &bytes, &bits)) return err;
  *out = tables.crc16.Checksum(bytes, static_cast<uint16_t>(bits));
  return Error();
}

Error CallChecksum32(CrcTables& tables, const ScriptArg& data, const ScriptArg& polynomial,
                     uint32_t* out) {
  *out = 0;
  std::span<const uint8_t> bytes;
  uint64_t bits = 0;
  if (Error err = ChecksumArgs(data, polynomial, &bytes, &bits)) return err;
  *out = tables.crc32.Checksum(bytes, static_cast<uint32_t>(bits));
  return Error();
}

Error CallChecksum64(CrcTables& tables, const ScriptArg& data, const ScriptArg& polynomial,
                     uint64_t* out) {
  *out = 0;
  std::span<const uint8_t> bytes;
  uint64_t bits = 0;
  if (Error err = ChecksumArgs(data, polynomial, &bytes, &bits)) return err;
  *out = tables.crc64.Checksum(bytes, bits);
  return Error();
}

Error CallChecksumModbus(const ScriptArg& data, uint16_t* out) {
  *out = 0;
  if (!data.buffer) return DataNotBufferError(data);
  std::span<const uint8_t> bytes;
  if (Error err = ArgBytes(data, &bytes)) return err;
  *out = CrcModbus::Checksum(bytes);
  return Error();
}

// The text in each row is a format string for InstallError, with one placeholder for the cause.
const std::array<BuiltinFunction, 4> kCrcFunctions = {{
    {"crc", "checksum16", "添加脚本执行器内置函数 crc.checksum16 失败, %+v"},
    {"crc", "checksum32", "添加脚本执行器内置函数 crc.checksum32 失败, %+v"},
    {"crc", "checksum64", "添加脚本执行器内置函数 crc.checksum64 失败, %+v"},
    {"crc", "checksumModbus", "添加脚本执行器内置函数 crc.checksumModbus 失败, %+v"},
}};

}  // namespace tcd::script::builtin
