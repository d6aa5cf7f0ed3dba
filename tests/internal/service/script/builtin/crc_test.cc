/*
 * Checks the 16-, 32- and 64-bit CRCs, which take a polynomial, and the Modbus CRC, whose
 * polynomial is fixed. The first tests compute checksums directly and look at the lookup tables,
 * which are built on first use and then kept per polynomial. The later ones go through the script
 * calls, where the data argument is checked before the polynomial and a polynomial is cut down to
 * the CRC's width. A CrcTables object holds the cached tables, so a test that needs a cold start
 * creates its own.
 */
#include "internal/service/script/builtin/crc.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/internal/service/script/builtin/script_args.h"

namespace tcd::script::builtin {
namespace {

using testing::Buffer;
using testing::Bytes;
using testing::Missing;
using testing::Null;
using testing::Number;
using testing::Text;
using testing::UnconvertibleBuffer;

// `checksum` is a callable so that the Modbus row, which ignores the tables, fits beside the rows
// that pick a CRC and a polynomial.
struct CheckValueCase {
  const char* name;
  std::function<uint64_t(CrcTables&, std::span<const uint8_t>)> checksum;
  uint64_t check;  // over "123456789"
  uint64_t empty;  // over zero bytes
};

TEST(CrcTest, PublishedCheckValuesAndEmptyInput) {
  // The 16-bit variants return their start value 0xFFFF for empty input because nothing is
  // inverted at the end. The 32- and 64-bit ones start with all ones and invert the result, which
  // gives 0.
  const CheckValueCase cases[] = {
      {"checksum16 0xA001 (MODBUS)",
       [](CrcTables& t, auto d) { return t.crc16.Checksum(d, 0xA001); }, 0x4B37, 0xFFFF},
      {"checksum16 0x8408 (MCRF4XX)",
       [](CrcTables& t, auto d) { return t.crc16.Checksum(d, 0x8408); }, 0x6F91, 0xFFFF},
      {"checksum32 CRC-32", [](CrcTables& t, auto d) { return t.crc32.Checksum(d, 0xEDB88320); },
       0xCBF43926, 0},
      {"checksum32 CRC-32C", [](CrcTables& t, auto d) { return t.crc32.Checksum(d, 0x82F63B78); },
       0xE3069283, 0},
      {"checksum64 CRC-64/XZ",
       [](CrcTables& t, auto d) { return t.crc64.Checksum(d, 0xC96C5795D7870F42ull); },
       0x995DC9BBDF1939FAull, 0},
      {"checksum64 ISO 3309",
       [](CrcTables& t, auto d) { return t.crc64.Checksum(d, 0xD800000000000000ull); },
       0xB90956C775A41001ull, 0},
      {"checksumModbus", [](CrcTables&, auto d) { return CrcModbus::Checksum(d); }, 0x4B37, 0xFFFF},
  };
  const std::vector<uint8_t> text = Bytes("123456789");
  for (const auto& c : cases) {
    // New tables for each row, so no row can lean on a table built by an earlier one.
    CrcTables tables;
    EXPECT_EQ(c.checksum(tables, text), c.check) << c.name;
    EXPECT_EQ(c.checksum(tables, {}), c.empty) << c.name;
  }
}

TEST(CrcTest, ModbusRtuFrames) {
  // Read holding registers of unit 1; the CRC goes on the wire low byte first.
  const std::vector<uint8_t> one = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  const std::vector<uint8_t> ten = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  EXPECT_EQ(CrcModbus::Checksum(one), 0x0A84);  // 84 0A
  EXPECT_EQ(CrcModbus::Checksum(ten), 0xCDC5);  // C5 CD
  // A frame followed by its own CRC checks to zero.
  std::vector<uint8_t> framed = ten;
  // The low byte has to come first for the remainder to cancel. The register holds 0xCDC5 after
  // the data; C5 clears its low byte and shifts it to 0x00CD, then CD clears that to 0.
  framed.insert(framed.end(), {0xC5, 0xCD});
  EXPECT_EQ(CrcModbus::Checksum(framed), 0);
}

TEST(CrcTest, TablesAreBuiltOncePerPolynomialAndMatchTheModbusTable) {
  // An entry is its index after eight shift steps, XORed with 0xA001 whenever a 1 bit drops out.
  // Starting from 1 this runs A001, F001, D801 and so on to C0C1. Entry 3 is entry 1 XOR entry 2:
  // C0C1 ^ C181 = 0140.
  EXPECT_EQ(crcModbusTab[0], 0x0000);
  EXPECT_EQ(crcModbusTab[1], 0xC0C1);
  EXPECT_EQ(crcModbusTab[2], 0xC181);
  EXPECT_EQ(crcModbusTab[3], 0x0140);

  Crc16 crc16;
  // Held as a reference on purpose: the address checks below require that adding a table for
  // 0x8408 does not move the one already handed out.
  const auto& table = crc16.computeIfAbsent(0xA001);
  EXPECT_EQ(table, crcModbusTab);
  EXPECT_EQ(&crc16.computeIfAbsent(0xA001), &table);
  EXPECT_NE(&crc16.computeIfAbsent(0x8408), &table);
  EXPECT_EQ(&crc16.computeIfAbsent(0xA001), &table);
}

TEST(CrcTest, ConcurrentFirstUseSharesOneTable) {
  Crc32 crc32;
  // One slot per thread, so the writes need no lock.
  std::vector<const Crc32::Table*> seen(8);
  {
    // The inner scope makes the jthread destructors join before `seen` is read. `crc32` and `seen`
    // are declared outside it because the threads refer to them.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = &crc32.computeIfAbsent(0xEDB88320); });
    }
  }
  // A single distinct address means that the racing threads ended up with the same table.
  EXPECT_EQ(std::set<const Crc32::Table*>(seen.begin(), seen.end()).size(), 1u);
}

// One checksum call with its two arguments; `value` counts only when `error` is empty.
struct CallCase {
  const char* name;
  ScriptArg data;
  ScriptArg polynomial;
  std::string error;  // empty: expect `value`
  uint32_t value = 0;
};

TEST(CrcTest, Checksum32ArgumentHandling) {
  constexpr uint32_t kCheck = 0xCBF43926;
  const auto text = [] { return Buffer(Bytes("123456789")); };
  // The polynomial is reduced modulo 2^32 after its fraction is cut, so several spellings reach
  // 3988292384, which is 0xEDB88320. For instance, -306674912 + 4294967296 gives it, and adding
  // five times 2^32 changes nothing. An empty Buffer is valid data, unlike a missing one.
  const CallCase cases[] = {
      {"data missing", Missing(), Number(0xEDB88320), "data 参数不是有效的 Buffer 对象, <nil>"},
      {"data a number", Number(12), Number(0xEDB88320), "data 参数不是有效的 Buffer 对象, 12"},
      {"data a text", Text("abc"), Number(0xEDB88320), "data 参数不是有效的 Buffer 对象, abc"},
      {"both bad: the data check comes first", Missing(), Missing(),
       "data 参数不是有效的 Buffer 对象, <nil>"},
      {"polynomial missing", text(), Missing(), "无效的二项式"},
      {"polynomial null", text(), Null(), "无效的二项式"},
      {"polynomial NaN", text(), Number(NAN), "无效的二项式"},
      {"conversion refuses the data", UnconvertibleBuffer(), Number(0xEDB88320),
       "offset[-1]或length[3]超出 buffer 大小"},
      {"polynomial as a number", text(), Number(0xEDB88320), "", kCheck},
      {"polynomial as a decimal text", text(), Text("3988292384", 3988292384.0), "", kCheck},
      {"fraction cut toward zero", text(), Number(3988292384.75), "", kCheck},
      {"negative wraps", text(), Number(-306674912), "", kCheck},
      {"only the low 32 bits count", text(), Number(3988292384.0 + 4294967296.0 * 5), "", kCheck},
      {"empty Buffer is zero bytes", Buffer({}), Number(0xEDB88320), "", 0},
  };
  for (const auto& c : cases) {
    CrcTables tables;
    // Starts at 1 so that the expected 0 for the empty Buffer must really be written.
    uint32_t got = 1;
    Error err = CallChecksum32(tables, c.data, c.polynomial, &got);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
      EXPECT_EQ(got, c.value) << c.name;
    } else {
      EXPECT_EQ(err.Text(), c.error) << c.name;
    }
  }
}

TEST(CrcTest, ChecksumFunctionsShareTheChecksAndWidths) {
  CrcTables tables;
  const auto data = Buffer(Bytes("123456789"));

  uint16_t v16 = 0;
  EXPECT_EQ(CallChecksum16(tables, data, Missing(), &v16).Text(), "无效的二项式");
  // Both arguments are bad here, and the data error is the one reported.
  EXPECT_EQ(CallChecksum16(tables, Number(12), Missing(), &v16).Text(),
            "data 参数不是有效的 Buffer 对象, 12");
  // The polynomial's low 16 bits key the table: 0x1A001 is 0xA001.
  ASSERT_TRUE(CallChecksum16(tables, data, Number(0x1A001), &v16).ok());
  EXPECT_EQ(v16, 0x4B37);

  uint64_t v64 = 0;
  EXPECT_EQ(CallChecksum64(tables, Missing(), Number(1), &v64).Text(),
            "data 参数不是有效的 Buffer 对象, <nil>");
  // A 64-bit polynomial cannot travel exactly as a double; the exact form wins when given.
  ScriptArg polynomial = Number(1.4514072000185962e19);
  polynomial.exact_bits = [] { return std::optional<uint64_t>(0xC96C5795D7870F42ull); };
  ASSERT_TRUE(CallChecksum64(tables, data, polynomial, &v64).ok());
  EXPECT_EQ(v64, 0x995DC9BBDF1939FAull);

  // The Modbus call takes neither tables nor a polynomial, so a bad Buffer is the argument error
  // tested here. Empty data gives 65535, the 0xFFFF start value, and 2692 is the 0x0A84 of the
  // one-register frame above.
  uint16_t modbus = 0;
  EXPECT_EQ(CallChecksumModbus(Missing(), &modbus).Text(),
            "data 参数不是有效的 Buffer 对象, <nil>");
  ASSERT_TRUE(CallChecksumModbus(Buffer({}), &modbus).ok());
  EXPECT_EQ(modbus, 65535);
  ASSERT_TRUE(CallChecksumModbus(Buffer({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}), &modbus).ok());
  EXPECT_EQ(modbus, 2692);
}

TEST(CrcTest, ConversionsRunOnlyAfterEarlierChecksPassed) {
  int conversions = 0;
  ScriptArg polynomial = Number(0xEDB88320);
  // Counts how often the polynomial is converted, since a conversion can have effects of its own.
  polynomial.number = [&conversions] {
    ++conversions;
    return 3988292384.0;
  };
  ScriptArg data = Buffer(Bytes("1"));
  // Fails the Buffer test although the bytes are still attached, so the call has to stop before it
  // touches the polynomial.
  data.buffer = false;
  data.shown = FmtArg("x");
  CrcTables tables;
  uint32_t v = 0;
  EXPECT_FALSE(CallChecksum32(tables, data, polynomial, &v).ok());
  EXPECT_EQ(conversions, 0);
}

TEST(CrcTest, InstallationMessagesInOrder) {
  // Asserted because the loop indexes `names` by position and entry 3 is read below.
  ASSERT_EQ(kCrcFunctions.size(), 4u);
  const char* names[] = {"checksum16", "checksum32", "checksum64", "checksumModbus"};
  for (size_t i = 0; i < kCrcFunctions.size(); ++i) {
    EXPECT_EQ(kCrcFunctions[i].object, "crc");
    EXPECT_EQ(kCrcFunctions[i].name, names[i]);
  }
  // The wrapped error puts the function's full name before the original text, and the original
  // stays reachable through Cause().
  Error err = InstallError(kCrcFunctions[3], Error::New("boom"));
  EXPECT_EQ(err.Text(), "添加脚本执行器内置函数 crc.checksumModbus 失败, boom");
  EXPECT_EQ(err.Cause().Text(), "boom");
}

}  // namespace
}  // namespace tcd::script::builtin
