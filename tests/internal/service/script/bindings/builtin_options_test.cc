/*
 * Evaluates script expressions in a runtime fitted with the checksum, byte codec and splitter
 * options, and compares the text of each result with the expected text. The table-driven tests
 * share a fixture that installs all three options; the last two tests build their own runtimes to
 * check how an error runs through a handler and that an option left out adds no names. Errors
 * raised by these functions are interrupts: they end the script run, and its catch blocks do not
 * see them.
 */
#include "internal/service/script/bindings/builtin_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/internal/service/script/script_test_support.h"

namespace tcd::script::bindings {
namespace {

using testing::EvalText;
using testing::NewVM;

struct Case {
  const char* expression;
  const char* want;  // "error: <text>" for an interrupt
};

// Each test gets a fresh runtime from SetUp, and the cases within one test run in order on that
// same runtime.
class BuiltinOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(
        NewVM("function handler() {}", &vm_, {CrcOption(), ByteCodecOption(), SplitterOption()}));
  }
  void Check(std::span<const Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(EvalText(*vm_, c.expression), c.want) << c.expression;
  }
  std::unique_ptr<ScriptVM> vm_;
};

TEST_F(BuiltinOptionsTest, Checksums) {
  // With no bytes the Modbus checksum stays at its start value, 65535. A polynomial may be a
  // number, decimal text or a BigInt; the 64-bit one needs the BigInt because a Number cannot hold
  // it exactly. A plain Uint8Array has no `offset` member, which the error shows as -1.
  const Case cases[] = {
      {"Object.keys(crc).join()", "checksum16,checksum32,checksum64,checksumModbus"},
      {"crc.checksumModbus(Buffer.from([1, 3, 0, 0, 0, 1]))", "2692"},
      {"crc.checksumModbus(Buffer.alloc(0))", "65535"},
      {"crc.checksum32(Buffer.from('123456789'), 0xEDB88320)", "3421780262"},
      {"crc.checksum32(Buffer.from('123456789'), '3988292384')", "3421780262"},
      {"crc.checksum16(Buffer.from('123456789'), 0xA001)", "19255"},
      {"crc.checksum64(Buffer.from('123456789'), 0xC96C5795D7870F42n)", "11051210869376104954"},
      {"crc.checksum16(Buffer.from('a'))", "error: 无效的二项式"},
      {"crc.checksum16(12, 1)", "error: data 参数不是有效的 Buffer 对象, 12"},
      {"crc.checksum16()", "error: data 参数不是有效的 Buffer 对象, <nil>"},
      {"crc.checksumModbus(new Uint8Array(3))", "error: offset[-1]或length[3]超出 buffer 大小"},
  };
  Check(cases);
}

TEST_F(BuiltinOptionsTest, ByteCodecs) {
  // 258 is 0x0102, which makes the byte order visible. Encoding keeps the low 16 bits, so -1 gives
  // ffff and 65536 gives 0000. Decoding reads only the bytes it needs, from the start of the view:
  // subarray(2) of [9, 9, 1, 2, 3] gives 1 * 256 + 2 = 258, and the 3 is ignored.
  const Case cases[] = {
      {"bigEndian.encodeUint16(258).toString('hex')", "0102"},
      {"littleEndian.encodeUint16(258).toString('hex')", "0201"},
      {"bigEndian.encodeUint16(-1).toString('hex')", "ffff"},
      {"bigEndian.encodeUint16(65536).toString('hex')", "0000"},
      {"Buffer.isBuffer(littleEndian.encodeUint64(1))", "true"},
      {"bigEndian.decodeUint32(Buffer.from([0, 0, 1, 0, 5]))", "256"},
      {"littleEndian.decodeUint32(Buffer.from([0, 1, 0, 0]))", "256"},
      {"bigEndian.decodeUint16(Buffer.from([9, 9, 1, 2, 3]).subarray(2))", "258"},
      {"bigEndian.decodeUint64(Buffer.from('ffffffffffffffff', 'hex'))", "18446744073709551615"},
      {"bigEndian.decodeUint16('x')", "error: data 参数不是有效的 Buffer 对象, x"},
  };
  Check(cases);
}

TEST_F(BuiltinOptionsTest, Splitters) {
  // Positions count from the start of the data. In "ab\r\ncd" the package has length 2 and next is
  // 4, past the delimiter; undefined means that no package is complete yet. With a length header
  // of [0, 3] the package starts at 2 and next is 5. In "xx[abc]yy" the start skips the leading
  // bytes while drop stays 0, but "ab]cd[ef" has no end after its "[", so the 5 bytes before it
  // are dropped and the rest waits for more data.
  const Case cases[] = {
      {"JSON.stringify(createDelimiterSplitFn('\\r\\n')(null, Buffer.from('ab\\r\\ncd')))",
       R"({"drop":0,"package":{"start":0,"length":2,"next":4}})"},
      {"typeof createDelimiterSplitFn('\\r\\n')(null, Buffer.from('cd'))", "undefined"},
      {"JSON.stringify(createFixedLengthSplitFn(2, 'big')(null, Buffer.from([0, 3, 65, 66, 67, "
       "68])))",
       R"({"drop":0,"package":{"start":2,"length":3,"next":5}})"},
      {"typeof createFixedLengthSplitFn(2, 'big')(null, Buffer.from([0, 3, 65, 66]))", "undefined"},
      {"JSON.stringify(createStartEndDelimiterSplitFn('[', ']')(null, Buffer.from('xx[abc]yy')))",
       R"({"drop":0,"package":{"start":3,"length":3,"next":7}})"},
      {"JSON.stringify(createStartEndDelimiterSplitFn('[', ']')(null, Buffer.from('ab]cd[ef')))",
       R"({"drop":5})"},
      // Called with the bytes only, the split function takes them for the client object.
      {"typeof createDelimiterSplitFn(',')(Buffer.from('a,b'))", "undefined"},
      // Every call gives new objects, and each split function its own result.
      {"var s = createDelimiterSplitFn(','), t = createDelimiterSplitFn(';');"
       "var a = s(null, Buffer.from('ab,c')); a.package.start = 9; a.drop = 7;"
       "var b = t(null, Buffer.from('a;b')), c = s(null, Buffer.from('ab,c'));"
       "JSON.stringify([a === c, a.package === c.package, a, b, c])",
       R"([false,false,{"drop":7,"package":{"start":9,"length":2,"next":3}},)"
       R"({"drop":0,"package":{"start":0,"length":1,"next":2}},)"
       R"({"drop":0,"package":{"start":0,"length":2,"next":3}}])"},
      // The data is read once: a getter of it runs once per call.
      {"var n = 0, d = Buffer.from('xa,b').subarray(1);"
       "var o = {buffer: d.buffer, get offset() { n++; return d.byteOffset; }, length: 3};"
       "JSON.stringify([createDelimiterSplitFn(',')(null, o), n])",
       R"([{"drop":0,"package":{"start":0,"length":1,"next":2}},1])"},
      {"createDelimiterSplitFn(',')(null, {})", "error: 未找到buffer"},
      {"createDelimiterSplitFn(',')(null, 'a,b')", "error: 参数格式非Object"},
      // Reading goes on after a getter or valueOf throws (the member counts as missing or NaN);
      // the exception is thrown when the call returns, unless an error ends the script.
      {"var log = [], s = createDelimiterSplitFn(','), d = Buffer.from('a,b');"
       "try { s(null, {buffer: d.buffer, offset: {valueOf() { log.push('o'); throw Error('x'); }},"
       "get length() { log.push('l'); return 3; }}); } catch (e) { log.push(e.message); }"
       "log.join()",
       "o,l,x"},
      {"createDelimiterSplitFn(',')(null, {buffer: new ArrayBuffer(3), get offset() { throw "
       "Error('x'); }, length: 1})",
       "error: offset[-1]或length[1]超出 buffer 大小"},
      // An exception from reading the data names no place inside the split function.
      {"createDelimiterSplitFn(',')(null, {buffer: new ArrayBuffer(3), offset: 1n, length: 1})",
       "error: TypeError: Cannot convert a BigInt value to a number"},
      {"createFixedLengthSplitFn(2, 'BIG')", "error: 无效的字节序, 只能为 big 或 little, BIG"},
      {"createFixedLengthSplitFn(0, 'big')", "error: 长度头占用字节数必须大于 0"},
      {"createFixedLengthSplitFn()", "error: 无效的长度头, <nil>"},
      {"createDelimiterSplitFn('')", "error: 无效的分隔符"},
      {"createStartEndDelimiterSplitFn('[', null)", "error: 无效的结束分隔符"},
  };
  // Bad factory arguments are reported when the factory is called, before there is a split
  // function or any data.
  Check(cases);
}

TEST(BuiltinOptionsScriptTest, InterruptInHandlerSkipsCatchAndRuntimeGoesOn) {
  std::unique_ptr<ScriptVM> vm;
  ASSERT_FALSE(NewVM(R"(
var split = createDelimiterSplitFn('\n');
function handler(client, data, poly) {
  try { return crc.checksum16(data, poly); }
  catch (e) { _state.caught = true; }
  finally { _state.finally = true; }
})",
                     &vm, {CrcOption(), SplitterOption()}));
  Error err;
  // No polynomial is passed, so `poly` is undefined and checksum16 interrupts the handler inside
  // its try block.
  testing::Call(*vm, {entity::AnyValue::Bytes{1}}, &err);
  EXPECT_EQ(err.Text(), "无效的二项式");
  // The same runtime must still work after the interrupt; no bytes give the start value 65535.
  // `err` held the first failure's text, so the next check also shows that a successful call
  // clears it.
  EXPECT_EQ(testing::Call(*vm, {entity::AnyValue::Bytes{}, 0xA001}, &err).AsFloat64(), 65535);
  EXPECT_FALSE(err);
  // The property was never set, so the catch block did not run.
  EXPECT_EQ(EvalText(*vm, "String(_state.caught)"), "undefined");
}

TEST(BuiltinOptionsScriptTest, OnlyTheGivenOptionsAreInstalled) {
  std::unique_ptr<ScriptVM> vm;
  ASSERT_FALSE(NewVM("function handler() {}", &vm, {CrcOption()}));
  // The three typeof results are joined: crc is an object, and the names of the two options left
  // out are undefined.
  EXPECT_EQ(EvalText(*vm, "typeof crc + typeof bigEndian + typeof createDelimiterSplitFn"),
            "objectundefinedundefined");
  // A factory rejected at the top level fails the runtime's creation.
  Error err = NewVM("createDelimiterSplitFn(''); function handler() {}", &vm, {SplitterOption()});
  // The script's top level runs while the runtime is created, so the factory's own message comes
  // back behind the prefix for a failed script.
  EXPECT_EQ(err.Text(), "解析脚本失败, 无效的分隔符");
}

}  // namespace
}  // namespace tcd::script::bindings
