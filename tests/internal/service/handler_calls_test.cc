// The handler calls of a connection read into plain values: what the split, parse and command
// handlers' results become.
#include "internal/service/handler_calls.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/service/script/script_vm.h"
#include "tests/internal/service/script/script_test_support.h"

namespace tcd {
namespace {

using script::ScriptVM;

std::unique_ptr<ScriptVM> Handler(const std::string& body) {
  std::unique_ptr<ScriptVM> vm;
  Error err = script::testing::NewVM("function handler(client, a, b, c, d) {" + body + "}", &vm);
  EXPECT_FALSE(err) << err.Text();
  return vm;
}

const std::vector<uint8_t> kBytes = {1, 2, 3, 4, 5, 6};

TEST(HandlerCallsTest, SplitResultsBecomeTheirAnswers) {
  struct Case {
    const char* body;
    SplitAnswer::Kind kind;
    int64_t drop, start, length, next;
  };
  const Case cases[] = {
      {"return {drop: 3}", SplitAnswer::kDrop, 3, 0, 0, 0},
      {"return {drop: 0, package: {start: 1, length: 2, next: 3}}", SplitAnswer::kPacket, 0, 1, 2,
       3},
      // Members are read as integers, as numbers or from text.
      {"return {package: {start: '1', length: 2.7, next: 4}}", SplitAnswer::kPacket, 0, 1, 2, 4},
      // Range checks are the connection's: the answer carries what the handler said.
      {"return {package: {start: -1, length: 99, next: 0}}", SplitAnswer::kPacket, 0, -1, 99, 0},
      {"return {package: {start: 0, length: 2}}", SplitAnswer::kNone, 0, 0, 0, 0},
      {"return {drop: NaN}", SplitAnswer::kNone, 0, 0, 0, 0},
      {"return {drop: -2}", SplitAnswer::kNone, 0, 0, 0, 0},
      {"return undefined", SplitAnswer::kNone, 0, 0, 0, 0},
      {"return null", SplitAnswer::kNone, 0, 0, 0, 0},
      {"return 'text'", SplitAnswer::kNone, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto vm = Handler(c.body);
    SplitAnswer a = CallSplitHandler(*vm, kBytes, false);
    EXPECT_FALSE(a.error);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.drop, c.drop);
    if (c.kind == SplitAnswer::kPacket) {
      EXPECT_EQ(a.start, c.start);
      EXPECT_EQ(a.length, c.length);
      EXPECT_EQ(a.next, c.next);
    }
  }
}

TEST(HandlerCallsTest, SplitHandlerSeesTheBytesAndItsFailureIsTheAnswer) {
  auto vm = Handler(
      "if (a.length !== 6 || a[5] !== 6) throw new Error('bad ' + a.length);"
      "return {drop: 1}");
  SplitAnswer a = CallSplitHandler(*vm, kBytes, true);
  EXPECT_EQ(a.kind, SplitAnswer::kDrop);
  EXPECT_EQ(a.shown, R"({"drop":1})");

  auto failing = Handler("throw new Error('no frame')");
  a = CallSplitHandler(*failing, kBytes, false);
  EXPECT_EQ(a.kind, SplitAnswer::kFailed);
  EXPECT_NE(a.error.Text().find("no frame"), std::string::npos) << a.error.Text();
}

// The bytes come as a Buffer made by Buffer.from over an ArrayBuffer of their own; a program that
// replaced Buffer.from gets its own from.
TEST(HandlerCallsTest, BytesComeAsTheBufferThatBufferFromMakes) {
  const char* kCheck =
      "function handler(client, a) {"
      "  if (!Buffer.isBuffer(a) || !(a instanceof Buffer) ||"
      "      Object.getPrototypeOf(a) !== Buffer.prototype || a.byteOffset !== 0 ||"
      "      a.buffer.byteLength !== 6 || a.readUInt16BE(4) !== 0x0506 || a.mark !== MARK)"
      "    throw new Error('unexpected buffer ' + a.mark);"
      "  a[0] = 99;"  // a Buffer of its own: the next call sees the bytes unchanged
      "  return {drop: a.length};"
      "}";
  const std::string cases[] = {
      "var MARK = undefined;",
      // Replaced before the first call, on the library's class.
      "var MARK = 7; var from = Buffer.from;"
      "Buffer.from = function (x) { var b = from.call(Buffer, x); b.mark = 7; return b; };",
      // A class of the program's own that reuses the library's from.
      "var MARK = 8; var Lib = Buffer; var Buffer = function () {};"
      "Buffer.from = function (x) { var b = Lib.from(x); b.mark = 8; return b; };"
      "Buffer.isBuffer = Lib.isBuffer; Buffer.prototype = Lib.prototype;",
  };
  for (const std::string& program : cases) {
    SCOPED_TRACE(program);
    std::unique_ptr<ScriptVM> vm;
    ASSERT_FALSE(script::testing::NewVM(program + kCheck, &vm));
    for (int call = 0; call < 2; ++call) {
      SplitAnswer a = CallSplitHandler(*vm, kBytes, false);
      EXPECT_EQ(a.kind, SplitAnswer::kDrop) << a.error.Text();
      EXPECT_EQ(a.drop, 6);
    }
  }
}

// Results are read from their JSON text: a toJSON, a getter or an undefined member give what JSON
// gives, and each getter runs once.
TEST(HandlerCallsTest, ParseResultsAreReadFromTheirJsonText) {
  struct Case {
    const char* body;
    ParseAnswer::Kind kind;
    std::string records;  // ShowRecord of each, joined by ';'
    std::string shown;
  };
  const Case cases[] = {
      {"return [{id: 'd1', time: 5, values: {t: 1.5, s: 'x', b: true, n: null, u: undefined}}]",
       ParseAnswer::kRecords, "",
       R"([{"id":"d1","time":5,"values":{"t":1.5,"s":"x","b":true,"n":null}}])"},
      {"var calls = 0; return [{get id() { return 'd' + (++calls) }, time: 5, values: "
       "{t: {toJSON() { return 1.5 }}, s: 'x', b: true, n: null}}]",
       ParseAnswer::kRecords, "",
       R"([{"id":"d1","time":5,"values":{"t":1.5,"s":"x","b":true,"n":null}}])"},
      // Read by the JSON reader's own rules: a name that matches without regard to case.
      {"return [{ID: 'd1', time: 5, values: {t: 1.5, s: 'x', b: true, n: null}}]",
       ParseAnswer::kRecords, "",
       R"([{"ID":"d1","time":5,"values":{"t":1.5,"s":"x","b":true,"n":null}}])"},
      {"return []", ParseAnswer::kRecords, "", "[]"},
      {"return undefined", ParseAnswer::kNothing, "", ""},
      {"return null", ParseAnswer::kNothing, "", ""},
      {"return [{id: 'd1', values: {t: 10n}}]", ParseAnswer::kBadValue, "", "[object Object]"},
      {"return 5", ParseAnswer::kBadValue, "", "5"},
  };
  std::string first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto vm = Handler(c.body);
    ParseAnswer a = CallParseHandler(*vm, kBytes, false);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.shown, c.shown);
    EXPECT_EQ(!a.error, c.kind != ParseAnswer::kBadValue) << a.error.Text();
    std::string shown;
    for (const records::ParsedRecord& r : a.records) shown += ShowRecord(r) + ";";
    // Every form of the record gives the same record.
    if (first.empty() && !shown.empty()) first = shown;
    if (!shown.empty()) {
      EXPECT_EQ(shown, first);
    }
  }
  EXPECT_EQ(first, R"({ID:d1 Time:5 Values:map[b:true n:null s:"x" t:1.5]};)");
}

TEST(HandlerCallsTest, CommandHandlerGivesBytesOrTheRunsFailureTexts) {
  const std::string command = R"({"name":"set","params":{"v":1}})";
  auto vm = Handler("return Buffer.from([a.length, b.length, c.length, d.params.v])");
  std::vector<uint8_t> bytes;
  std::optional<std::string> shown;
  EXPECT_FALSE(CallCommandHandler(*vm, "sn1", "tbl", "dev-1", command, &bytes, &shown));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{3, 3, 5, 1}));
  EXPECT_TRUE(shown.has_value());

  struct Case {
    const char* body;
    std::string command;
    std::string prefix;
  };
  const Case cases[] = {
      {"throw new Error('boom')", command, "执行指令脚本失败, "},
      {"return 'not bytes'", command, "指令脚本返回结果不是有效的 Buffer 对象"},
      {"return Buffer.from([1])", "{not json", "解析指令参数失败, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto failing = Handler(c.body);
    bytes.clear();
    Error err = CallCommandHandler(*failing, "sn1", "tbl", "dev-1", c.command, &bytes, nullptr);
    EXPECT_EQ(err.Text().rfind(c.prefix, 0), 0u) << err.Text();
    EXPECT_TRUE(bytes.empty());
  }
}

}  // namespace
}  // namespace tcd
