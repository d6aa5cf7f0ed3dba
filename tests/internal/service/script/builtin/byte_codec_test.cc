/*
 * Checks the conversion between unsigned integers and their big- and little-endian bytes at three
 * levels: the plain encode and decode routines, the calls that take script arguments, and the
 * conversions from double to 64-bit integers. The routines are tried on literal bytes and by round
 * trip, while the script calls run through case tables that pair an argument with a value, a byte
 * list or an error text. Error texts are compared in full, so a change of wording fails here. The
 * last test fixes the order in which the functions are registered.
 */
#include "internal/service/script/builtin/byte_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/internal/service/script/builtin/script_args.h"

namespace tcd::script::builtin {
namespace {

using testing::Buffer;
using testing::Missing;
using testing::Null;
using testing::Number;
using testing::Text;
using testing::UnconvertibleBuffer;
using Bytes = std::vector<uint8_t>;

// Copies the fixed-size array into a vector, so results of different widths can be compared with
// plain byte lists.
template <size_t N>
Bytes V(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

TEST(ByteCodecTest, RoutinesLayOutBytesAndRoundTripAtTheBoundaries) {
  // Neighbouring bytes differ in these values, so a swapped or repeated byte shows up at once.
  EXPECT_EQ(V(BeEncodeUint16(0x0102)), (Bytes{1, 2}));
  EXPECT_EQ(V(LeEncodeUint16(0x0102)), (Bytes{2, 1}));
  EXPECT_EQ(V(BeEncodeUint32(0x01020304)), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(V(LeEncodeUint32(0x01020304)), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(V(BeEncodeUint64(0x0102030405060708)), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(V(LeEncodeUint64(0x0102030405060708)), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));

  // The values sit on both sides of the points where a byte, a 16-bit or a 32-bit value fills up
  // or its top bit turns on, such as 0x7F/0x80 and 0xFF/0x100, plus the 64-bit extremes.
  const uint64_t values[] = {0,
                             1,
                             0x7F,
                             0x80,
                             0xFF,
                             0x100,
                             0x7FFF,
                             0x8000,
                             0xFFFE,
                             0xFFFF,
                             0x80000000,
                             0xFFFFFFFF,
                             0x8000000000000000ull,
                             0xFFFFFFFFFFFFFFFFull};
  for (uint64_t v : values) {
    // The casts keep the low bits, so wide values still exercise the narrow codecs: 0x80000000
    // becomes 0 in 16 bits and 0xFFFFFFFF becomes 0xFFFF.
    const auto v16 = static_cast<uint16_t>(v);
    const auto v32 = static_cast<uint32_t>(v);
    EXPECT_EQ(BeDecodeUint16(BeEncodeUint16(v16)), v16) << v;
    EXPECT_EQ(LeDecodeUint16(LeEncodeUint16(v16)), v16) << v;
    EXPECT_EQ(BeDecodeUint32(BeEncodeUint32(v32)), v32) << v;
    EXPECT_EQ(LeDecodeUint32(LeEncodeUint32(v32)), v32) << v;
    EXPECT_EQ(BeDecodeUint64(BeEncodeUint64(v)), v) << v;
    EXPECT_EQ(LeDecodeUint64(LeEncodeUint64(v)), v) << v;
  }
}

TEST(ByteCodecTest, DecodersReadOnlyTheirWidthAndRefuseShortInput) {
  const Bytes five = {0x00, 0x00, 0x01, 0x00, 0x05};
  // Both decoders take the first four bytes, 00 00 01 00. Big-endian reads them as 256,
  // little-endian as 0x10000, and the trailing 05 has no influence.
  EXPECT_EQ(BeDecodeUint32(five), 256u);
  EXPECT_EQ(LeDecodeUint32(five), 0x00010000u);
  // A view into the middle of a larger buffer reads from the view's start.
  const Bytes larger = {0xAA, 0xBB, 0x01, 0x02, 0x03};
  EXPECT_EQ(BeDecodeUint16(std::span<const uint8_t>(larger).subspan(2, 3)), 0x0102);

  // Input shorter than the width gives no value instead of a partly filled one. The rows offer 1
  // of 2 bytes, 3 of 4, none of 8 and 7 of 8.
  EXPECT_EQ(BeDecodeUint16(Bytes{1}), std::nullopt);
  EXPECT_EQ(LeDecodeUint32(Bytes{1, 2, 3}), std::nullopt);
  EXPECT_EQ(BeDecodeUint64(Bytes{}), std::nullopt);
  EXPECT_EQ(LeDecodeUint64(Bytes(7, 0xFF)), std::nullopt);
}

// One decode call and its outcome. `value` is compared only in rows whose `error` is empty.
struct DecodeCase {
  const char* name;
  ByteOrder order;
  UintWidth width;
  ScriptArg data;
  std::string error;  // empty: expect `value`
  uint64_t value = 0;
};

TEST(ByteCodecTest, DecodeCalls) {
  // Missing and null data both print as <nil>, and an error raised by the Buffer conversion
  // arrives with its text unchanged. Eight 0xFF bytes give 2^64-1, which a double cannot hold, so
  // the result has to stay an integer.
  const DecodeCase cases[] = {
      {"big 32 ignores the fifth byte", ByteOrder::kBig, UintWidth::k32,
       Buffer({0x00, 0x00, 0x01, 0x00, 0x05}), "", 256},
      {"little 16", ByteOrder::kLittle, UintWidth::k16, Buffer({0x02, 0x01}), "", 258},
      {"big 64 above 2^53", ByteOrder::kBig, UintWidth::k64, Buffer(Bytes(8, 0xFF)), "",
       0xFFFFFFFFFFFFFFFFull},
      {"missing data", ByteOrder::kBig, UintWidth::k16, Missing(),
       "data 参数不是有效的 Buffer 对象, <nil>"},
      {"null data", ByteOrder::kLittle, UintWidth::k16, Null(),
       "data 参数不是有效的 Buffer 对象, <nil>"},
      {"number as data", ByteOrder::kBig, UintWidth::k32, Number(12),
       "data 参数不是有效的 Buffer 对象, 12"},
      {"refused conversion", ByteOrder::kBig, UintWidth::k16, UnconvertibleBuffer(),
       "offset[-1]或length[3]超出 buffer 大小"},
      {"empty Buffer", ByteOrder::kBig, UintWidth::k16, Buffer({}),
       "data 参数至少需要 2 个字节, 实际只有 0 个字节"},
      {"odd length below the width", ByteOrder::kLittle, UintWidth::k64, Buffer({1, 2, 3}),
       "data 参数至少需要 8 个字节, 实际只有 3 个字节"},
  };
  for (const auto& c : cases) {
    // Starts at 1, which no successful row expects, so a call that reports success without writing
    // its result fails.
    uint64_t got = 1;
    Error err = CallDecodeUint(c.order, c.width, c.data, &got);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
      EXPECT_EQ(got, c.value) << c.name;
    } else {
      EXPECT_EQ(err.Text(), c.error) << c.name;
    }
  }
}

// Has no error column: the encode call returns bytes whatever the argument is, and missing, null,
// NaN and infinity count as 0.
struct EncodeCase {
  const char* name;
  ByteOrder order;
  UintWidth width;
  ScriptArg value;
  Bytes expect;
};

TEST(ByteCodecTest, EncodeCallsTakeTheLowBitsOfToInteger) {
  // The fraction is cut first, then the value is reduced modulo 2^width. So -1.5 becomes -1 and
  // then FF FF, where rounding down would give FF FE. 1e20 is 0x56BC75E2D63100000, and dropping
  // the leading 5 leaves the eight bytes expected in the last row.
  const EncodeCase cases[] = {
      {"258 big", ByteOrder::kBig, UintWidth::k16, Number(258), {0x01, 0x02}},
      {"258 little", ByteOrder::kLittle, UintWidth::k16, Number(258), {0x02, 0x01}},
      {"-1 wraps", ByteOrder::kBig, UintWidth::k16, Number(-1), {0xFF, 0xFF}},
      {"65536 keeps the low bits", ByteOrder::kBig, UintWidth::k16, Number(65536), {0, 0}},
      {"fraction cut toward zero", ByteOrder::kBig, UintWidth::k16, Number(258.9), {1, 2}},
      {"negative fraction cut toward zero",
       ByteOrder::kBig,
       UintWidth::k16,
       Number(-1.5),
       {0xFF, 0xFF}},
      {"numeric text", ByteOrder::kBig, UintWidth::k16, Text("258", 258), {1, 2}},
      {"missing gives 0", ByteOrder::kLittle, UintWidth::k16, Missing(), {0, 0}},
      {"null gives 0", ByteOrder::kLittle, UintWidth::k32, Null(), {0, 0, 0, 0}},
      {"NaN gives 0", ByteOrder::kBig, UintWidth::k32, Number(NAN), {0, 0, 0, 0}},
      {"infinity gives 0",
       ByteOrder::kBig,
       UintWidth::k32,
       Number(std::numeric_limits<double>::infinity()),
       {0, 0, 0, 0}},
      {"2^32 + 5 in 32 bits", ByteOrder::kBig, UintWidth::k32, Number(4294967301.0), {0, 0, 0, 5}},
      {"-1 in 64 bits", ByteOrder::kLittle, UintWidth::k64, Number(-1), Bytes(8, 0xFF)},
      {"2^53 in 64 bits",
       ByteOrder::kBig,
       UintWidth::k64,
       Number(9007199254740992.0),
       {0, 0x20, 0, 0, 0, 0, 0, 0}},
      {"1e20 modulo 2^64",
       ByteOrder::kBig,
       UintWidth::k64,
       Number(1e20),
       {0x6B, 0xC7, 0x5E, 0x2D, 0x63, 0x10, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallEncodeUint(c.order, c.width, c.value), c.expect) << c.name;
  }
  // `number` would yield 0 here, so these bytes can appear only if `exact_bits` takes precedence.
  // The value needs 63 significant bits, more than the 53 of a double.
  ScriptArg exact = Number(0);
  exact.exact_bits = [] { return std::optional<uint64_t>(0xC96C5795D7870F42ull); };
  EXPECT_EQ(CallEncodeUint(ByteOrder::kBig, UintWidth::k64, exact),
            (Bytes{0xC9, 0x6C, 0x57, 0x95, 0xD7, 0x87, 0x0F, 0x42}));
}

TEST(ByteCodecTest, NumberConversionsAreExactForEveryDouble) {
  EXPECT_EQ(NumberToUint64Bits(-9223372036854775808.0), 0x8000000000000000ull);
  EXPECT_EQ(NumberToUint64Bits(18446744073709551616.0), 0u);   // 2^64
  EXPECT_EQ(NumberToUint64Bits(-18446744073709551616.0), 0u);  // -2^64
  // 2^65 + 2^13 spans exactly 53 bits, so the double holds it without rounding. Modulo 2^64 the
  // large term vanishes and 8192 remains; the negated input gives the two's complement of 8192.
  EXPECT_EQ(NumberToUint64Bits(std::ldexp(1.0, 65) + std::ldexp(1.0, 13)), 1u << 13);
  EXPECT_EQ(NumberToUint64Bits(-std::ldexp(1.0, 65) - std::ldexp(1.0, 13)),
            ~(uint64_t{1} << 13) + 1);
  // A double this large is a whole multiple of 2^64, so its low 64 bits are zero.
  EXPECT_EQ(NumberToUint64Bits(1e300), 0u);
  EXPECT_EQ(NumberToUint64Bits(-0.5), 0u);

  // Unlike the conversion above, this one saturates: values beyond the int64 range stop at its
  // nearest end instead of wrapping, and NaN becomes 0.
  EXPECT_EQ(NumberToInt64(NAN), 0);
  EXPECT_EQ(NumberToInt64(-2.9), -2);
  EXPECT_EQ(NumberToInt64(1e30), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(NumberToInt64(-1e30), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(NumberToInt64(-std::numeric_limits<double>::infinity()),
            std::numeric_limits<int64_t>::min());
}

TEST(ByteCodecTest, InstallationMessagesInOrder) {
  // Asserted, not just expected, because index 11 is read below.
  ASSERT_EQ(kByteCodecFunctions.size(), 12u);
  const char* names[] = {"decodeUint16", "decodeUint32", "decodeUint64",
                         "encodeUint16", "encodeUint32", "encodeUint64"};
  // Six big-endian entries come first, then six little-endian ones with the same names in the same
  // order. Index 7, for example, is littleEndian with names[1], decodeUint32.
  for (size_t i = 0; i < kByteCodecFunctions.size(); ++i) {
    EXPECT_EQ(kByteCodecFunctions[i].object, i < 6 ? "bigEndian" : "littleEndian");
    EXPECT_EQ(kByteCodecFunctions[i].name, names[i % 6]);
  }
  EXPECT_EQ(InstallError(kByteCodecFunctions[0], Error::New("e")).Text(),
            "添加脚本执行器内置函数 bigEndian.decodeUint16 失败, e");
  EXPECT_EQ(InstallError(kByteCodecFunctions[11], Error::New("e")).Text(),
            "添加脚本执行器内置函数 llittleEndian.encodeUint64 失败, e");
}

}  // namespace
}  // namespace tcd::script::builtin
