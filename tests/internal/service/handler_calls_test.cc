// The handler calls of a connection read into plain values: what the split, parse and command
// handlers' results become.
#include "internal/service/handler_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "internal/service/script/script_isolate.h"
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

// The result is read in script code, unless it is to be shown, when the native reading takes it:
// both give the same answer, also for results that stretch the rules, and each member is read once.
TEST(HandlerCallsTest, SplitResultsBecomeTheirAnswers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* body;
    SplitAnswer::Kind kind;
    int64_t drop, start, length, next;
    const char* reads = "";  // what the getters and conversions logged, without showing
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
      {"return {get drop() { log('d'); return 0.5 }, package: {start: 1, length: '2', next: "
       "{valueOf() { log('v'); return 3.9 }}}}",
       SplitAnswer::kPacket, 0, 1, 2, 3, "d,v"},
      // A member whose read throws is missing; a conversion that throws gives 0.
      {"return {get drop() { log('d'); throw new Error('x') }, package: {start: 1, length: 2, "
       "next: 3}}",
       SplitAnswer::kPacket, 0, 1, 2, 3, "d"},
      {"return {drop: {valueOf() { log('v'); throw new Error('x') }}, package: {start: 1, length: "
       "{valueOf() { throw 1 }}, next: 3}}",
       SplitAnswer::kPacket, 0, 1, 0, 3, "v"},
      {"return {package: {start: 1, get length() { log('l'); throw new Error('x') }, get next() { "
       "log('n'); return 3 }}}",
       SplitAnswer::kNone, 0, 0, 0, 0, "l"},
      {"return {drop: '4', package: {get start() { log('s'); return 1 }}}", SplitAnswer::kDrop, 4,
       0, 0, 0},
      {"return {drop: Infinity}", SplitAnswer::kDrop, kMax, 0, 0, 0},
      {"return {drop: -1, package: {start: -5, length: 1e300, next: NaN}}", SplitAnswer::kPacket, 0,
       -5, kMax, 0},
      {"return [1]", SplitAnswer::kNone, 0, 0, 0, 0},
      // Primitives are read through their prototypes, as objects.
      {"Number.prototype.start = 0; Number.prototype.length = 1; Number.prototype.next = 2;"
       "return {package: 7}",
       SplitAnswer::kPacket, 0, 0, 1, 2},
      {"String.prototype.drop = 2; return 'x'", SplitAnswer::kDrop, 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto vm = Handler(
        std::string("globalThis.reads = []; var log = function (x) { reads.push(x) };") + c.body);
    SplitAnswer a = CallSplitHandler(*vm, kBytes, false);
    EXPECT_FALSE(a.error) << a.error.Text();
    EXPECT_EQ(script::testing::EvalText(*vm, "reads.join()"), c.reads);
    SplitAnswer shown = CallSplitHandler(*vm, kBytes, true);
    for (const SplitAnswer& answer : {a, shown}) {
      EXPECT_EQ(answer.kind, c.kind);
      EXPECT_EQ(answer.drop, c.drop);
      if (c.kind == SplitAnswer::kPacket) {
        EXPECT_EQ(answer.start, c.start);
        EXPECT_EQ(answer.length, c.length);
        EXPECT_EQ(answer.next, c.next);
      }
    }
  }
}

// Reading the result is part of the call: a getter that never returns meets the time limit.
TEST(HandlerCallsTest, ReadingASplitResultIsUnderTheTimeLimit) {
  const script::EngineSettings saved = script::ScriptEngineSettings();
  script::EngineSettings limited = saved;
  limited.timeout = std::chrono::milliseconds(200);
  script::ConfigureScriptEngine(limited);
  auto vm = Handler("return {get drop() { for (;;) {} }}");
  script::ConfigureScriptEngine(saved);
  SplitAnswer a = CallSplitHandler(*vm, kBytes, false);
  EXPECT_EQ(a.kind, SplitAnswer::kFailed);
  EXPECT_TRUE(a.error);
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
