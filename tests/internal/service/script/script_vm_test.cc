/*
 * Exercises the script runtime from creation to closing: library globals, compile errors, argument
 * conversion, time and memory limits, and several runtimes or threads on one isolate. A typical
 * test builds a runtime with NewVM, runs its handler through Call, and looks inside afterwards
 * with EvalText. Handlers leave marks in `_state`, which lives as long as the runtime does, so a
 * test can tell which parts of a stopped call ran. After a forced stop most tests call the handler
 * again, because a runtime has to survive its own failures.
 */
#include "internal/service/script/script_vm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <v8.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "internal/service/script/script_engine.h"
#include "tests/internal/service/script/script_test_support.h"

namespace tcd::script {
namespace {

using entity::AnyValue;
using testing::Call;
using testing::EvalText;
using ::testing::HasSubstr;
using testing::NewVM;
using ::testing::StartsWith;

TEST(ScriptVMTest, LibrariesWorkInEveryRuntime) {
  std::unique_ptr<ScriptVM> vm;
  ASSERT_FALSE(NewVM("function handler() {}", &vm));
  // The expressions share one runtime, so each library is used next to the ones already loaded.
  // Sample values: bytes 1 and 2 read big-endian are 1 * 256 + 2 = 258, and the two sums give 6 +
  // 1 = 7. The last row names globals that must not exist, `client` among them as long as no
  // client has been set.
  const std::pair<const char*, const char*> cases[] = {
      {"Buffer.from([1, 2]).readUInt16BE(0)", "258"},
      {"typeof Buffer.alloc", "function"},
      {"_.sum([1, 2, 3]) + lodash.sum([1])", "7"},
      {"CryptoJS.MD5('abc').toString() === cryptoJs.MD5('abc').toString()", "true"},
      {"CryptoJS.MD5('abc').toString()", "900150983cd24fb0d6963f7d28e17f72"},
      {"CryptoJS.lib.WordArray.random(8).sigBytes", "8"},
      {"moment.utc(0).format('YYYY-MM-DD')", "1970-01-01"},
      {"xmlJs.xml2js('<a>1</a>', {compact: true}).a._text", "1"},
      {"formulajs.SUM(1, 2) + formulajsformulajs.SUM(3)", "6"},
      {"iconv.encode('中', 'gbk').toString('hex') + iconvLite.decode(Buffer.from([0xd6, "
       "0xd0]), 'gbk')",
       "d6d0中"},
      {"iconv.encode('a', 'gbk') instanceof Buffer", "true"},
      {"bcd.decode(bcd.encode(1234, 2))", "1234"},
      {"JSON.stringify(_state)", "{}"},
      {"typeof apilib.SleepMill", "function"},
      {"typeof crypto + typeof WebAssembly + typeof client", "undefinedundefinedundefined"},
  };
  for (const auto& [expression, want] : cases) {
    EXPECT_EQ(EvalText(*vm, expression), want) << expression;
  }
}

// The globals a script sees besides the ECMAScript ones, listed by the script itself.
TEST(ScriptVMTest, ExactlyTheRuntimeGlobals) {
  // `seen`, `standard` and `handler` are in the list because declarations create their global
  // properties before the first statement runs. The sort goes by character code: upper case, then
  // underscore, then lower case.
  std::unique_ptr<ScriptVM> vm;
  ASSERT_FALSE(NewVM(R"(
    var standard = ['Object', 'Function', 'Array', 'Number', 'parseFloat', 'parseInt',
      'Infinity', 'NaN', 'undefined', 'Boolean', 'String', 'Symbol', 'Date', 'Promise', 'RegExp',
      'Error', 'AggregateError', 'EvalError', 'RangeError', 'ReferenceError', 'SyntaxError',
      'TypeError', 'URIError', 'globalThis', 'JSON', 'Math', 'Intl', 'ArrayBuffer', 'Uint8Array',
      'Int8Array', 'Uint16Array', 'Int16Array', 'Uint32Array', 'Int32Array', 'Float32Array',
      'Float64Array', 'Uint8ClampedArray', 'BigUint64Array', 'BigInt64Array', 'DataView', 'Map',
      'BigInt', 'Set', 'WeakMap', 'WeakSet', 'Proxy', 'Reflect', 'FinalizationRegistry',
      'WeakRef', 'decodeURI', 'decodeURIComponent', 'encodeURI', 'encodeURIComponent', 'escape',
      'unescape', 'eval', 'isFinite', 'isNaN', 'SharedArrayBuffer', 'Atomics'];
    var seen = Object.getOwnPropertyNames(globalThis)
        .filter(function (n) { return standard.indexOf(n) < 0; }).sort().join(',');
    // Globals of this program itself: standard, seen, handler.
    function handler() { return seen; })",
                     &vm));
  EXPECT_EQ(Call(*vm, {}).AsText(),
            "Buffer,CryptoJS,_,_state,apilib,bcd,console,cryptoJs,formulajs,formulajsformulajs,"
            "handler,iconv,iconvLite,lodash,logger,moment,require,seen,standard,xmlJs");
}

// The libraries run when a script first reads them; what scripts see of them is as if they had
// run before the program.
TEST(ScriptVMTest, LibraryGlobalsBehaveAsDeclaredBeforeTheProgram) {
  // `program` is the runtime's source, run at creation; `expression` is evaluated afterwards and
  // gives `want` as text.
  struct Case {
    const char* program;
    const char* expression;
    const char* want;
  };
  const char* plain = "function handler() {}";
  // Main names such as `lodash` behave like var declarations and cannot be deleted, while aliases
  // such as `_` and `iconv` can. Descriptors must show a plain value and no getter, so late
  // loading stays invisible. A bare `var moment;` keeps the library, while `var _ = 5` replaces it
  // for the script but not for lodash. In the last row 3 + '1970' + 32 joins to "3197032".
  const Case cases[] = {
      {plain, "Object.keys(globalThis).slice(0, 12).join()",
       "bcd,Buffer,lodash,cryptoJs,moment,xmlJs,formulajsformulajs,iconvLite,_,CryptoJS,"
       "formulajs,iconv"},
      {plain,
       "[_ === lodash, CryptoJS === cryptoJs, iconv === iconvLite, "
       "formulajs === formulajsformulajs, typeof _, typeof Buffer].join()",
       "true,true,true,true,function,function"},
      {plain,
       "var d = Object.getOwnPropertyDescriptor(globalThis, 'lodash'); "
       "[d.writable, d.enumerable, d.configurable, typeof d.value].join()",
       "true,true,false,function"},
      {plain,
       "var d = Object.getOwnPropertyDescriptor(globalThis, 'iconv'); "
       "[d.writable, d.enumerable, d.configurable, 'get' in d].join()",
       "true,true,true,false"},
      {plain, "[delete _, typeof _, delete lodash, typeof lodash].join()",
       "true,undefined,false,function"},
      // The libraries found the buffer module object, not the class, under Buffer while they ran.
      {plain, "_.isBuffer(Buffer.from([1])) + ' ' + Buffer.isBuffer(Buffer.from([1]))",
       "false true"},
      {"var _ = 5; var moment; function handler() {}", "typeof _ + _ + typeof moment",
       "number5function"},
      {"function lodash() { return 'own'; } function handler() {}", "lodash() + _.sum([1, 2])",
       "own3"},
      {"iconvLite = 7; function handler() {}", "iconvLite + typeof iconv.encode('a', 'gbk')",
       "7object"},
      // Globals of the program that libraries probe for while they load change nothing.
      {"var global = {}, self = {}, window = {}, define = function () {}, module = {}, "
       "exports = {}; define.amd = true; function handler() {}",
       "_.sum([1, 2]) + moment.utc(0).format('YYYY') + CryptoJS.MD5('').toString().length",
       "3197032"},
  };
  for (const Case& c : cases) {
    // A new runtime for each row, since some expressions delete globals and the programs overwrite
    // them.
    std::unique_ptr<ScriptVM> vm;
    Error err = NewVM(c.program, &vm);
    ASSERT_FALSE(err) << c.program << ": " << err.Text();
    EXPECT_EQ(EvalText(*vm, c.expression), c.want) << c.expression;
  }
  // The runtime makes its Buffers with the global Buffer's from.
  std::unique_ptr<ScriptVM> vm;
  EXPECT_EQ(NewVM("Buffer = 7; function handler() {}", &vm).Text(), "未加载 Buffer 模块");
}

// A runtime with a time limit of its own in an isolate of its own (or `isolate`).
Error NewTimedVM(std::string_view source, std::chrono::milliseconds timeout,
                 std::unique_ptr<ScriptVM>* out, std::shared_ptr<ScriptIsolate> isolate = nullptr) {
  // Limits travel in the environment, so a test sets only what it needs. Without an isolate
  // argument `env.isolate` stays null.
  ScriptVMEnv env;
  env.timeout = timeout;
  env.isolate = std::move(isolate);
  return NewVM(source, out, {}, env);
}

TEST(ScriptTimeLimitTest, ALoopIsTerminatedWithoutItsFinallyAndTheRuntimeGoesOn) {
  std::unique_ptr<ScriptVM> vm;
  // `spin` decides whether the loop ends at once or never. The catch and finally blocks would
  // leave marks in `_state`, so they show whether script code ran after the stop.
  ASSERT_FALSE(NewTimedVM(R"(function handler(client, spin) {
  _state.calls = (_state.calls || 0) + 1;
  try { while (spin) {} } catch (e) { _state.caught = true; } finally { _state.finally = true; }
  return 'done';
})",
                          std::chrono::milliseconds(200), &vm));
  const auto t0 = std::chrono::steady_clock::now();
  Error err;
  Call(*vm, {true}, &err);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(err.Text(), "脚本执行超时: 表 'table-1' 的数据处理脚本执行超过 200ms, 脚本已被中止");
  // The lower bound shows the call was not stopped early; the upper one leaves room for a slow
  // machine but still fails if termination does not work.
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(2));
  // Only the counter set before the loop is there: the termination cannot be caught and runs no
  // finally block. The next call passes false and completes normally, so the stop does not stick
  // to the runtime.
  EXPECT_EQ(EvalText(*vm, "JSON.stringify(_state)"), R"({"calls":1})");
  EXPECT_EQ(Call(*vm, {false}, &err).AsText(), "done");
  EXPECT_FALSE(err);
}

TEST(ScriptTimeLimitTest, WaitingInANativeDoesNotCount) {
  std::unique_ptr<ScriptVM> vm;
  // The sleep is twice the time limit, yet the call must succeed because the clock is for script
  // code.
  ASSERT_FALSE(NewTimedVM("function handler() { apilib.SleepMill(400); return 'slept'; }",
                          std::chrono::milliseconds(200), &vm));
  Error err;
  EXPECT_EQ(Call(*vm, {}, &err).AsText(), "slept");
  EXPECT_FALSE(err) << err.Text();
}

TEST(ScriptTimeLimitTest, ClosingTerminatesTheRunningCallAndRefusesLaterOnes) {
  std::unique_ptr<ScriptVM> vm;
  // A timeout of 0 means no limit here: the loop runs on until Close stops it.
  ASSERT_FALSE(NewTimedVM("function handler() { for (;;) {} }", std::chrono::milliseconds(0), &vm));
  Error err;
  std::jthread caller([&] { Call(*vm, {}, &err); });
  // Gives the other thread time to get into the loop, so that Close meets a running call and not
  // one that has yet to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  vm->Close();
  EXPECT_TRUE(vm->WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  // `err` is written on the calling thread, so it is read only after the join.
  caller.join();
  EXPECT_THAT(err.Text(), HasSubstr("脚本运行环境已关闭"));
  // A call made after Close gets the same error at once instead of entering the endless loop.
  Call(*vm, {}, &err);
  EXPECT_THAT(err.Text(), HasSubstr("脚本运行环境已关闭"));
}

// Two runtimes of one isolate on two threads: while one sleeps in its handler, the other's calls
// run at once, and the sleeper's own call keeps its time limit for script code only.
TEST(ScriptIsolateTest, ASleepingRuntimeDoesNotHoldUpTheOthersOfItsIsolate) {
  std::shared_ptr<ScriptIsolate> shared;
  ASSERT_FALSE(ScriptIsolate::New({}, &shared));
  std::unique_ptr<ScriptVM> sleeper;
  std::unique_ptr<ScriptVM> other;
  // The sleep of 2000 ms is four times this runtime's own limit of 500 ms, so the call can succeed
  // only if sleeping does not count.
  ASSERT_FALSE(NewTimedVM("function handler() { apilib.SleepMill(2000); return 'woke'; }",
                          std::chrono::milliseconds(500), &sleeper, shared));
  ASSERT_FALSE(NewTimedVM("function handler(client, n) { return n + 1; }",
                          std::chrono::milliseconds(500), &other, shared));
  Error sleep_err;
  AnyValue woke;
  std::jthread sleeping([&] { woke = Call(*sleeper, {}, &sleep_err); });
  // Lets the sleeper reach its sleep before the other runtime starts. About 1900 ms of sleep are
  // then left, so if the sleeper kept the isolate, the 20 calls would miss their 500 ms bound by
  // far.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    Error err;
    EXPECT_EQ(Call(*other, {i}, &err).AsFloat64(), i + 1);
    EXPECT_FALSE(err) << err.Text();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  // The join comes first because `woke` and `sleep_err` are written by that thread.
  sleeping.join();
  EXPECT_EQ(woke.AsText(), "woke");
  EXPECT_FALSE(sleep_err) << sleep_err.Text();
}

// A pool isolate belongs to its event loop: calls made on the loop and calls from another thread
// (which takes the loop for its call) go on side by side, a runaway call on the loop is stopped
// as usual, and the calls afterwards, and a runtime made meanwhile, work.
TEST(ScriptIsolateTest, APoolIsolateIsSharedByItsLoopAndOtherThreads) {
  std::shared_ptr<ScriptIsolate> shared;
  ASSERT_FALSE(ScriptIsolate::FromPool(&shared));
  ASSERT_NE(shared->loop(), nullptr);
  std::unique_ptr<ScriptVM> mine;
  std::unique_ptr<ScriptVM> other;
  // A negative `n` spins forever, so one handler serves for both the ordinary calls and the
  // runaway one. Its limit of 200 ms applies to this runtime alone; the other one has none.
  ASSERT_FALSE(NewTimedVM("function handler(client, n) { if (n < 0) for (;;) {} return n * 2; }",
                          std::chrono::milliseconds(200), &mine, shared));
  ASSERT_FALSE(NewTimedVM("function handler(client, n) { return n + 1; }",
                          std::chrono::milliseconds(0), &other, shared));
  std::atomic<int> other_calls{0};
  std::atomic<bool> done{false};
  std::promise<void> finished;
  shared->loop()->Post([&] {
    for (int i = 0; i < 300; ++i) {
      Error err;
      EXPECT_EQ(Call(*mine, {i}, &err).AsFloat64(), i * 2);
      EXPECT_FALSE(err) << err.Text();
      // The runaway call comes in the middle, so about 200 more calls on the loop follow it and
      // show that its termination leaks neither into them nor into the calls of the other thread.
      if (i == 100) {
        Call(*mine, {-1}, &err);
        EXPECT_THAT(err.Text(), HasSubstr("执行超过")) << err.Text();
      }
    }
    std::unique_ptr<ScriptVM> late;
    // Creating a runtime compiles and runs code in the isolate while the other thread keeps
    // calling into it, so creation has to take its turn like any call.
    EXPECT_FALSE(NewTimedVM("function handler(client, n) { return -n; }",
                            std::chrono::milliseconds(0), &late, shared));
    if (late) {
      EXPECT_EQ(Call(*late, {4}).AsFloat64(), -4);
    }
    done = true;
    finished.set_value();
  });
  // Runs on the test's thread until the loop's task sets `done`, so calls from both sides compete
  // for the isolate the whole time. Each result depends on its own argument, which would expose
  // mixed-up calls.
  for (int i = 0; !done.load(); ++i) {
    Error err;
    EXPECT_EQ(Call(*other, {i}, &err).AsFloat64(), i + 1);
    EXPECT_FALSE(err) << err.Text();
    ++other_calls;
  }
  finished.get_future().wait();
  EXPECT_GT(other_calls.load(), 0);
  // The isolate still works for another thread after the loop's task has reported completion.
  EXPECT_EQ(Call(*other, {1}).AsFloat64(), 2);
}

// Builds sources with only the fields a test edits; the rest keep their defaults.
HandlerSources Sources(const std::function<void(HandlerSources&)>& edit) {
  HandlerSources sources;
  edit(sources);
  return sources;
}

TEST(CompileScriptsTest, FirstSyntaxErrorNamesHandlerAndLocation) {
  struct Case {
    HandlerSources sources;
    std::string prefix;
    std::string location;
  };
  // The stray semicolon is on the second line, which is why each location below contains ":2:".
  const std::string bad = "function handler() {\n  return 1 +;\n}";
  // Two rows break two handlers at once to fix the order of compilation: parse before split, split
  // before command. Locations use program names, which can differ from the field names, as with
  // connectionHandler and "connectedHandler". Timers count from 0, so the broken second one is
  // reported as [1] and "timer-1".
  const std::vector<Case> cases = {
      {Sources([&](HandlerSources& s) { s.parseHandler = s.splitHandler = bad; }),
       "解析数据处理脚本失败, SyntaxError", "parseHandler:2:"},
      {Sources([&](HandlerSources& s) { s.splitHandler = s.commandHandler = bad; }),
       "解析拆包处理脚本失败, SyntaxError", "splitHandler:2:"},
      {Sources([&](HandlerSources& s) { s.commandHandler = bad; }),
       "解析指令发送脚本失败, SyntaxError", "commandHandler:2:"},
      {Sources([&](HandlerSources& s) { s.connectionHandler = bad; }),
       "解析连接处理脚本失败, SyntaxError", "connectedHandler:2:"},
      {Sources([&](HandlerSources& s) {
         s.timers = {{true, "function handler() {}"}, {true, bad}};
       }),
       "解析定时器[1]脚本失败, SyntaxError", "timer-1:2:"},
  };
  for (const Case& c : cases) {
    Scripts scripts;
    Error err = CompileScripts(c.sources, &scripts);
    EXPECT_THAT(err.Text(), StartsWith(c.prefix));
    EXPECT_THAT(err.Text(), HasSubstr(c.location));
  }
}

TEST(CompileScriptsTest, DisabledTimerIsNotCompiled) {
  Scripts scripts;
  ASSERT_FALSE(CompileScripts(Sources([](HandlerSources& s) {
                                // The first text is not valid JavaScript, so compiling it despite
                                // the false flag would fail the whole call.
                                s.timers = {{false, "function ("}, {true, "function handler() {}"}};
                              }),
                              &scripts));
  // A disabled timer keeps an empty place in the vector, so positions still match the
  // configuration and the second timer is still called "timer-1".
  ASSERT_EQ(scripts.timerPrograms.size(), 2u);
  EXPECT_FALSE(scripts.timerPrograms[0].has_value());
  ASSERT_TRUE(scripts.timerPrograms[1].has_value());
  EXPECT_EQ(scripts.timerPrograms[1]->name, "timer-1");
  EXPECT_EQ(scripts.parserProgram.name, "parseHandler");
  EXPECT_EQ(scripts.connectionProgram.name, "connectedHandler");
}

TEST(NewScriptVMTest, CreationFailures) {
  const auto failing_option =
      std::make_shared<OptionFn>([](ScriptVM&) { return Error::New("option failed"); });
  struct Case {
    std::string source;
    std::vector<OptionPtr> options;
    std::string want;
  };
  // Failures from different stages of creation: a missing or non-function `handler`, errors thrown
  // by top-level code, a damaged Buffer, and an option that returns an error. `client` is not
  // defined while top-level code runs, so a script may use it only inside its handler.
  const std::vector<Case> cases = {
      {"", {}, "未找到 handler 函数"},
      {"var handler = 1;", {}, "未找到 handler 函数"},
      {"client.send(1); function handler() {}",
       {},
       "解析脚本失败, ReferenceError: client is not defined at test.js:1:1"},
      {"throw 'top'; function handler() {}", {}, "解析脚本失败, top at test.js:1:1"},
      {"Buffer = undefined; function handler() {}", {}, "未加载 Buffer 模块"},
      {"Buffer = {}; function handler() {}", {}, "未找到 Buffer.from 方法"},
      {"function handler() {}", {failing_option}, "option failed"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<ScriptVM> vm;
    Error err = NewVM(c.source, &vm, c.options);
    EXPECT_THAT(err.Text(), StartsWith(c.want)) << c.source;
    // A failed creation leaves the output pointer null instead of handing over a half-built
    // runtime.
    EXPECT_EQ(vm, nullptr);
  }
}

TEST(ScriptVMTest, HandlerThrowsAndStaysUsable) {
  std::unique_ptr<ScriptVM> vm;
  ASSERT_FALSE(NewVM(R"(function handler(client, what) {
  if (what === 1) throw new Error('boom');
  if (what === 2) throw 'plain';
  return what;
})",
                     &vm));
  Error err;
  Call(*vm, {1}, &err);
  // The position is the throw statement's line and column, both counted from 1: the text before
  // `throw` on that line is 18 characters long, so the column is 19. A thrown string has no
  // "Error: " prefix but still gets a position.
  EXPECT_EQ(err.Text(), "Error: boom at test.js:2:19");
  Call(*vm, {2}, &err);
  EXPECT_EQ(err.Text(), "plain at test.js:3:19");
  EXPECT_EQ(Call(*vm, {"ok"}, &err).AsText(), "ok");
  EXPECT_FALSE(err);
}

TEST(ScriptVMTest, StateIsPerRuntimeAndHandlerIsKept) {
  auto shared = std::shared_ptr<ScriptIsolate>();
  ASSERT_FALSE(ScriptIsolate::New({}, &shared));
  ScriptVMEnv env;
  // Both runtimes live in one isolate on purpose: `_state` has to be separate even then, so the
  // parse runtime starts at 1 after the split runtime has counted to 2.
  env.isolate = shared;
  const char* source = R"(
    function handler() { _state.n = (_state.n || 0) + 1; return _state.n; }
    var original = handler;)";
  std::unique_ptr<ScriptVM> split;
  std::unique_ptr<ScriptVM> parse;
  ASSERT_FALSE(NewVM(source, &split, {}, env));
  ASSERT_FALSE(NewVM(source, &parse, {}, env));
  EXPECT_EQ(Call(*split, {}).AsFloat64(), 1);
  EXPECT_EQ(Call(*split, {}).AsFloat64(), 2);
  EXPECT_EQ(Call(*parse, {}).AsFloat64(), 1);
  // Reassigning handler later changes nothing.
  EXPECT_EQ(EvalText(*split, "handler = function () { return -1; }; 'x'"), "x");
  // 3 and not -1: the runtime holds on to the function it found at creation, so assigning the
  // global afterwards has no effect on calls.
  EXPECT_EQ(Call(*split, {}).AsFloat64(), 3);
}

TEST(ScriptVMTest, ArgumentsAndResultConversion) {
  std::unique_ptr<ScriptVM> vm;
  // Strict mode leaves `this` undefined, where a sloppy function would see the global object.
  // Writing 0xff to `data[0]` checks that the argument is a writable copy, and `subarray(1)`
  // yields a view whose offset must be respected on the way back: bytes 2 and 3, not the entire
  // buffer.
  ASSERT_FALSE(NewVM(R"(function handler(client, data, list, map) {
  'use strict';
  var self = this;
  data[0] = 0xff;
  return {isBuffer: Buffer.isBuffer(data), self: String(self), first: data[0],
          list: list, map: map, out: Buffer.from([data.length, 2]), view: data.subarray(1)};
})",
                     &vm));
  const AnyValue::Bytes bytes = {1, 2, 3};
  Error err;
  AnyValue result = Call(*vm, {bytes, AnyValue::List{true, "s"}, AnyValue::Map{{"k", 1.5}}}, &err);
  ASSERT_FALSE(err) << err.Text();
  const AnyValue::Map& m = result.AsMap();
  EXPECT_TRUE(m.at("isBuffer").AsBool());
  EXPECT_EQ(m.at("self").AsText(), "undefined");
  EXPECT_EQ(m.at("first").AsFloat64(), 255);
  EXPECT_EQ(m.at("list"), AnyValue(AnyValue::List{true, "s"}));
  EXPECT_EQ(m.at("map"), AnyValue(AnyValue::Map{{"k", 1.5}}));
  // The first byte is `data.length`, 3, and the second is the literal 2.
  EXPECT_EQ(m.at("out").AsBytes(), (AnyValue::Bytes{3, 2}));
  EXPECT_EQ(m.at("view").AsBytes(), (AnyValue::Bytes{2, 3}));
  EXPECT_EQ(bytes, (AnyValue::Bytes{1, 2, 3}));  // the script got a copy
}

TEST(ScriptVMTest, ClientObjectIsPassedFirst) {
  std::unique_ptr<ScriptVM> vm;
  ASSERT_FALSE(NewVM("function handler(client, x) { return client.name + x; }", &vm));
  auto tcp_client = std::make_shared<int>(7);
  // The native object and the function that builds its script counterpart are handed over
  // together. The builder stores the script object in `out`, which Call then passes as the first
  // argument, ahead of the caller's "1", giving "c1".
  ASSERT_FALSE(vm->SetClient(
      tcp_client, [](ScriptVM& vm, v8::Local<v8::Context> context, v8::Local<v8::Value>* out) {
        v8::Local<v8::Object> object = v8::Object::New(vm.isolate());
        if (std::string e = SetProperty(context, object, "name", V8String(vm.isolate(), "c"));
            !e.empty()) {
          return Error::New(e);
        }
        // Also makes the object a global, so code that is not given it as an argument can reach
        // it; the EvalText check below needs this.
        if (std::string e = SetProperty(context, context->Global(), "client", object); !e.empty()) {
          return Error::New(e);
        }
        *out = object;
        return Error();
      }));
  EXPECT_EQ(vm->client(), tcp_client);
  EXPECT_EQ(Call(*vm, {"1"}).AsText(), "c1");
  EXPECT_EQ(EvalText(*vm, "client.name"), "c");
}

// A built-in that rejects its arguments: the native `reject(text)` of this option.
OptionPtr RejectOption() {
  // Options run with the new runtime's context entered, so the current context is the one whose
  // global receives `reject`.
  return std::make_shared<OptionFn>([](ScriptVM& vm) {
    v8::Local<v8::Context> context = vm.isolate()->GetCurrentContext();
    v8::Local<v8::Function> fn =
        v8::Function::New(context, [](const v8::FunctionCallbackInfo<v8::Value>& info) {
          // Ends the whole script with this error instead of throwing, so the JavaScript around
          // the native call gets no chance to handle it.
          InterruptScript(info.GetIsolate(), Error::New(ToUtf8(info.GetIsolate(), info[0])));
        }).ToLocalChecked();
    std::string e = SetProperty(context, context->Global(), "reject", fn);
    return e.empty() ? Error() : Error::New(e);
  });
}

TEST(ScriptVMTest, InterruptSkipsCatchAndFinally) {
  std::unique_ptr<ScriptVM> vm;
  // Marks in `_state` would betray code that ran after the native call, in the catch block or in
  // the finally block. A falsy reason skips the native and returns the collected marks.
  ASSERT_FALSE(NewVM(R"(function handler(client, reason) {
  _state.calls = (_state.calls || 0) + 1;
  if (reason) {
    try { reject(reason); _state.after = true; }
    catch (e) { _state.caught = true; }
    finally { _state.finally = true; }
  }
  return JSON.stringify(_state);
})",
                     &vm, {RejectOption()}));
  Error err;
  Call(*vm, {"无效的二项式"}, &err);
  EXPECT_EQ(err.Text(), "无效的二项式");
  // Only the first interrupt of a call is reported.
  EXPECT_EQ(EvalText(*vm, "reject('first'); reject('second')"), "error: first");
  // The count is 2 because the EvalText above ran `reject` directly and not the handler. None of
  // the three other marks is there, so the interrupt passed over all of them.
  EXPECT_EQ(Call(*vm, {false}, &err).AsText(), R"({"calls":2})");
  EXPECT_FALSE(err);
}

TEST(ScriptVMTest, InterruptAtTopLevelFailsCreation) {
  std::unique_ptr<ScriptVM> vm;
  // Options are applied before the program's top-level code; otherwise `reject` would not exist
  // yet and the error would be a ReferenceError.
  Error err = NewVM("reject('bad'); function handler() {}", &vm, {RejectOption()});
  EXPECT_EQ(err.Text(), "解析脚本失败, bad");
}

// Stopped at the engine's own limit, or at the bound a full collection checks (the pool's way:
// the engine's limit lies far above it); either way the heap shrinks back at once.
TEST(ScriptVMTest, RunawayHeapIsStoppedAndRuntimeStaysUsable) {
  // The first setting makes the engine's own limit 32 MiB. The second puts that limit at 1 GiB and
  // the bound at 32 MiB, so only the bound can be what stops the script there.
  ScriptLimits engine_limit;
  engine_limit.heap_bytes = size_t{32} << 20;
  ScriptLimits bound;
  bound.heap_bytes = size_t{1} << 30;
  bound.heap_bound_bytes = size_t{32} << 20;
  for (const ScriptLimits& limits : {engine_limit, bound}) {
    SCOPED_TRACE(limits.heap_bound_bytes);
    ScriptVMEnv env;
    env.limits = limits;
    std::unique_ptr<ScriptVM> vm;
    ASSERT_FALSE(NewVM(R"(function handler(client, grow) {
  var keep = [];
  try {
    while (grow) keep.push({n: keep.length, s: 'item-' + keep.length});
  } finally { _state.finally = true; }
  return 'done';
})",
                       &vm, {}, env));
    // Opens its own Scope for each measurement and closes it on return, so the measuring does not
    // hold the runtime during the calls in between.
    auto heap_bytes = [&] {
      ScriptVM::Scope scope(*vm);
      v8::HeapStatistics heap;
      scope.isolate()->GetHeapStatistics(&heap);
      return heap.total_physical_size();
    };
    const size_t before = heap_bytes();
    Error err;
    Call(*vm, {true}, &err);
    EXPECT_THAT(err.Text(), HasSubstr("脚本内存超出上限"));
    // The stopped call's garbage is collected at once and the heap shrinks back.
    EXPECT_LT(heap_bytes(), before + (size_t{8} << 20)) << "before: " << before;
    // The same handler with `grow` false: it skips the loop, runs its finally block and returns,
    // so the memory stop leaves the runtime usable.
    EXPECT_EQ(Call(*vm, {false}, &err).AsText(), "done");
    EXPECT_FALSE(err);
    EXPECT_EQ(EvalText(*vm, "_state.finally"), "true");  // set by the second call only
  }
}

// What a stopped script keeps reachable (here in _state) survives the collection after the stop.
// While that holds the isolate over its bound the runtime is made anew, with an empty state, and
// the memory goes back; a runtime whose growth was garbage keeps its state.
TEST(ScriptVMTest, ARuntimeThatKeepsTooMuchIsMadeAnew) {
  // The same endless growth runs twice. With `keeps` true the array hangs on `_state` and stays
  // reachable after the stop; with false it is a local variable and becomes garbage.
  for (const bool keeps : {true, false}) {
    SCOPED_TRACE(keeps);
    ScriptVMEnv env;
    env.limits.heap_bytes = size_t{1} << 30;
    env.limits.heap_bound_bytes = size_t{32} << 20;
    std::unique_ptr<ScriptVM> vm;
    ASSERT_FALSE(NewVM(R"(function handler(client, keeps) {
  var keep = keeps ? (_state.keep = _state.keep || []) : [];
  for (;;) keep.push({n: keep.length, s: 'item-' + keep.length});
})",
                       &vm, {}, env));
    auto used = [&] {
      ScriptVM::Scope scope(*vm);
      v8::HeapStatistics heap;
      scope.isolate()->GetHeapStatistics(&heap);
      return heap.used_heap_size();
    };
    // A mark from before the stop tells later whether the runtime kept its state or was made anew.
    EXPECT_EQ(EvalText(*vm, "_state.mark = 'kept'"), "kept");
    const size_t before = used();
    Error err;
    Call(*vm, {keeps}, &err);
    EXPECT_THAT(err.Text(), HasSubstr("脚本内存超出上限"));
    // After the stop, usage lies over the 32 MiB bound exactly when the script still holds its
    // array. This is the condition the next step acts on.
    EXPECT_EQ(used() > (size_t{32} << 20), keeps);
    // Replaces the runtime's state only if it is still over its bound, and otherwise leaves it
    // alone, so the call can be made after any stop. Afterwards the mark reads "undefined" in the
    // first round and "kept" in the second, and memory is near its starting level in both.
    vm->RenewIfOverBound();
    EXPECT_FALSE(vm->closed());
    EXPECT_EQ(EvalText(*vm, "String(_state.mark)"), keeps ? "undefined" : "kept");
    EXPECT_LT(used(), before + (size_t{8} << 20)) << "before: " << before;
    // The runtime (made anew or not) goes on running its handler.
    EXPECT_EQ(EvalText(*vm, "typeof handler"), "function");
  }
}

// Here the growth comes from one large backing store and long strings instead of many small
// objects. The fractions are held as 8-byte doubles, so 32 MiB has room for about 4 million of
// them, far fewer than the 1e9 requested.
TEST(ScriptVMTest, RunawayArrayGrowthIsStopped) {
  ScriptVMEnv env;
  env.limits.heap_bytes = size_t{32} << 20;
  std::unique_ptr<ScriptVM> vm;
  ASSERT_FALSE(NewVM(R"(function handler(client, n) {
  var a = [];
  for (var i = 0; i < n; i++) a.push(i + 0.5);
  var s = ''; for (;;) s += a.join(',');
})",
                     &vm, {}, env));
  Error err;
  Call(*vm, {1e9}, &err);
  EXPECT_THAT(err.Text(), HasSubstr("脚本内存超出上限"));
}

TEST(ScriptVMTest, ArrayBufferBudgetGivesScriptError) {
  ScriptVMEnv env;
  // Buffer contents are counted apart from the script heap and have a budget of their own, 8 MiB
  // here.
  env.limits.array_buffer_bytes = size_t{8} << 20;
  std::unique_ptr<ScriptVM> vm;
  ASSERT_FALSE(
      NewVM(R"(function handler(client, n) { return Buffer.alloc(n).length; })", &vm, {}, env));
  Error err;
  // 16 MiB is twice the budget, so the allocation fails with a RangeError, an ordinary script
  // exception, and the runtime goes on. The 1 MiB request that follows fits.
  Call(*vm, {16 << 20}, &err);
  EXPECT_THAT(err.Text(), HasSubstr("RangeError"));
  EXPECT_EQ(Call(*vm, {1 << 20}, &err).AsFloat64(), 1 << 20);
}

TEST(ScriptVMTest, CallsIntoOneRuntimeNeverOverlap) {
  std::unique_ptr<ScriptVM> vm;
  // `inside` goes up before the sleep and down after it. If the wait in the native let the second
  // thread into the same runtime, it would count 2 and set `overlap`, which nothing clears again.
  ASSERT_FALSE(NewVM(R"(function handler() {
  _state.inside = (_state.inside || 0) + 1;
  if (_state.inside > 1) _state.overlap = true;
  apilib.SleepMill(5);
  _state.inside--;
  _state.calls = (_state.calls || 0) + 1;
})",
                     &vm));
  {
    // The jthreads join at the end of the block, so both threads are done before the result is
    // read: 2 threads times 10 calls make 20, with `overlap` never set.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) EXPECT_FALSE(vm->CallWithClient({}, nullptr));
      });
    }
  }
  EXPECT_EQ(EvalText(*vm, "_state.calls + ' ' + _state.overlap"), "20 undefined");
}

}  // namespace
}  // namespace tcd::script

namespace tcd::script {
namespace {

// Connections come and go on threads of their own, the isolates stay: what V8 keeps for a thread
// that entered an isolate must go with the thread, or every reconnection leaves some behind.
TEST(ScriptVMTest, ThreadsThatEndLeaveNothingBehindInTheIsolate) {
  std::unique_ptr<ScriptVM> vm;
  ASSERT_FALSE(testing::NewVM("function handler() { return 1; }", &vm));
  // Each call gets a thread of its own, joined before the next starts, so at most one of them
  // exists at a time and the growth measured is what ended threads leave behind.
  auto calls_on_new_threads = [&](int n) {
    for (int i = 0; i < n; ++i) std::thread([&] { testing::Call(*vm, {}); }).join();
  };
  // Warms up caches and one-time allocations, so they count as part of the baseline and not as
  // growth.
  calls_on_new_threads(200);  // warm
  const size_t before = mallinfo2().uordblks;
  calls_on_new_threads(3000);
  // `uordblks` is the number of bytes glibc's malloc has handed out and not got back. At 100 bytes
  // a thread, 3000 threads would leave about 300,000 bytes, well above the 102,400 allowed below.
  const size_t after = mallinfo2().uordblks;
  // About 100 bytes a thread were kept before; noise stays far below that.
  EXPECT_LT(after, before + 100 * 1024) << "grew by " << (after - before) << " bytes";
}

}  // namespace
}  // namespace tcd::script
