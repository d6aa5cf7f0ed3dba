/*
 * Checks the conversions between script values and C++ data: Buffer-like objects to bytes, bytes
 * to a Buffer, the validity and buffer tests, and strings to UTF-8. Expressions are evaluated in a
 * runtime and the resulting handle goes straight to the function under test, all under one open
 * Scope, because the handles are usable only while it lives. Both byte conversions are tried in a
 * plain and a coded variant, which differ in error code and, for range errors, in wording.
 */
#include "internal/service/script/script_value.h"

#include <gtest/gtest.h>

#include "tests/internal/service/script/script_test_support.h"

namespace tcd::script {
namespace {

using testing::Eval;
using testing::NewVM;

// Each test gets a fresh runtime, so changes to globals in one test cannot reach another.
class ScriptValueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(NewVM("function handler() {}", &vm_)); }
  std::unique_ptr<ScriptVM> vm_;
};

TEST_F(ScriptValueTest, BufferToBytesVariants) {
  // `plain` is the error text of the default variant; `coded` and `code` belong to
  // ConversionErrors::kCoded. An empty text with code 0 marks success.
  struct Case {
    const char* expression;
    const char* plain;  // "" for success
    const char* coded;
    int code;
  };
  // The rows follow the order of the checks: an object, a member `buffer`, that member an
  // ArrayBuffer, then the range. A missing offset counts as -1, so a bare Uint8Array, which has no
  // `offset` member, is refused although it has a buffer. The offset must lie inside the buffer
  // even for zero bytes: offset 3 with length 0 fails on 3 bytes, offset 1 with length 0 passes.
  const Case cases[] = {
      {"12", "参数格式非Object", "参数格式非Object", 100040007},
      {"({})", "未找到buffer", "未找到buffer", 100040008},
      {"({buffer: 1})", "参数格式非arrayBuffer", "参数格式非arrayBuffer", 100040009},
      // A member that is there with the value undefined is not a missing one: offset and length
      // then count as 0 rather than -1.
      {"({buffer: undefined})", "参数格式非arrayBuffer", "参数格式非arrayBuffer", 100040009},
      {"({__proto__: {buffer: undefined}})", "参数格式非arrayBuffer", "参数格式非arrayBuffer",
       100040009},
      {"({buffer: new ArrayBuffer(2), offset: undefined, length: 3})",
       "offset[0]或length[3]超出 buffer 大小", "offset 0 或 length 3 超出 buffer 大小", 100040010},
      {"({buffer: new ArrayBuffer(2), length: 3})", "offset[-1]或length[3]超出 buffer 大小",
       "offset -1 或 length 3 超出 buffer 大小", 100040010},
      {"Buffer.alloc(0)", "offset[0]或length[0]超出 buffer 大小",
       "offset 0 或 length 0 超出 buffer 大小", 100040010},
      {"new Uint8Array(3)", "offset[-1]或length[3]超出 buffer 大小",
       "offset -1 或 length 3 超出 buffer 大小", 100040010},
      {"Buffer.from([1, 2, 3]).subarray(3)", "offset[3]或length[0]超出 buffer 大小",
       "offset 3 或 length 0 超出 buffer 大小", 100040010},
      {"Buffer.from([1, 2, 3]).subarray(1, 1)", "", "", 0},
  };
  ScriptVM::Scope scope(*vm_);
  for (const Case& c : cases) {
    v8::Local<v8::Value> value;
    ASSERT_FALSE(Eval(*vm_, scope, c.expression, &value));
    std::span<const uint8_t> bytes;
    Error plain = BufferToBytes(scope.context(), value, &bytes);
    EXPECT_EQ(plain.Text(), c.plain) << c.expression;
    // The default variant carries no code, not even for the same failure that has one below.
    EXPECT_FALSE(plain.Code().has_value());
    Error coded = BufferToBytes(scope.context(), value, &bytes, ConversionErrors::kCoded);
    EXPECT_EQ(coded.Text(), c.coded) << c.expression;
    EXPECT_EQ(coded.Code().value_or(0), c.code) << c.expression;
  }
  v8::Local<v8::Value> view;
  // The view starts at offset 1 of its 4-byte buffer, so the leading 9 must not appear; ignoring
  // the offset would give 9, 1, 2.
  ASSERT_FALSE(Eval(*vm_, scope, "Buffer.from([9, 1, 2, 3]).subarray(1)", &view));
  std::span<const uint8_t> bytes;
  ASSERT_FALSE(BufferToBytes(scope.context(), view, &bytes));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), (std::vector<uint8_t>{1, 2, 3}));
  // The runtime's own variant gives nothing for a missing value.
  for (const char* missing : {"undefined", "null", "NaN"}) {
    v8::Local<v8::Value> value;
    ASSERT_FALSE(Eval(*vm_, scope, missing, &value));
    // On the first pass `bytes` still refers to the three bytes from above, so the check for empty
    // also shows that the call resets its output.
    EXPECT_FALSE(vm_->BufferToBytes(value, &bytes));
    EXPECT_TRUE(bytes.empty());
  }
}

TEST_F(ScriptValueTest, BytesToBufferVariants) {
  struct Case {
    const char* setup;
    const char* text;
    int code;
  };
  // The rows break the global Buffer step by step: gone, present without `from`, and with a `from`
  // that is not a function.
  const Case cases[] = {
      {"Buffer = undefined", "未加载Buffer", 100040011},
      {"Buffer = {}", "未加载Buffer from方法", 100040012},
      {"Buffer = {from: 1}", "Buffer from方法类型非FunctionCall", 100040013},
  };
  const std::vector<uint8_t> bytes = {1, 2};
  for (const Case& c : cases) {
    // Each row ruins its runtime's Buffer, hence a new runtime for each. The setup runs after
    // creation because NewScriptVM itself fails without a usable Buffer.
    std::unique_ptr<ScriptVM> vm;
    ASSERT_FALSE(NewVM("function handler() {}", &vm));
    ScriptVM::Scope scope(*vm);
    v8::Local<v8::Value> unused;
    ASSERT_FALSE(Eval(*vm, scope, c.setup, &unused));
    Error plain = BytesToBuffer(scope.context(), bytes, &unused);
    EXPECT_EQ(plain.Text(), c.text);
    EXPECT_FALSE(plain.Code().has_value());
    Error coded = BytesToBuffer(scope.context(), bytes, &unused, ConversionErrors::kCoded);
    EXPECT_EQ(coded.Text(), c.text);
    EXPECT_EQ(coded.Code().value_or(0), c.code);
  }
  ScriptVM::Scope scope(*vm_);
  v8::Local<v8::Value> buffer;
  ASSERT_FALSE(BytesToBuffer(scope.context(), bytes, &buffer));
  EXPECT_EQ(ToUtf8(scope.isolate(), buffer.As<v8::Object>()
                                        ->Get(scope.context(), V8String(scope.isolate(), "length"))
                                        .ToLocalChecked()),
            "2");
}

TEST_F(ScriptValueTest, IsValidAndIsBuffer) {
  struct Case {
    const char* expression;
    bool valid;
    bool buffer;
  };
  // Only undefined, null and NaN are invalid here; other falsy values such as 0, '' and false are
  // real values. A value counts as a buffer as soon as it has a `buffer` member, whatever that
  // holds and even if it is inherited, so `{buffer: 0}` passes here and would fail later in
  // BufferToBytes.
  const Case cases[] = {
      {"undefined", false, false},
      {"null", false, false},
      {"NaN", false, false},
      {"false", true, false},
      {"0", true, false},
      {"''", true, false},
      {"({})", true, false},
      {"({buffer: 0})", true, true},
      {"new Uint8Array(1)", true, true},
      {"Object.create({buffer: undefined})", true, true},
  };
  ScriptVM::Scope scope(*vm_);
  for (const Case& c : cases) {
    v8::Local<v8::Value> value;
    ASSERT_FALSE(Eval(*vm_, scope, c.expression, &value));
    EXPECT_EQ(IsValid(value), c.valid) << c.expression;
    EXPECT_EQ(IsBuffer(scope.context(), value), c.buffer) << c.expression;
  }
  // An empty handle, holding no value at all, is invalid as well and must not be dereferenced.
  EXPECT_FALSE(IsValid(v8::Local<v8::Value>()));
}

// Script strings as UTF-8, whichever way the engine holds them: one byte per character (ASCII,
// or Latin-1 beyond it), two bytes per character, or joined from parts.
TEST_F(ScriptValueTest, StringsBecomeUtf8) {
  struct Case {
    const char* expression;
    std::string want;
  };
  const std::string long_ascii(1000, 'x');
  // Characters from U+0080 to U+00FF take one byte in the engine but two in UTF-8: 0xE9 becomes C3
  // A9, the top two bits in the first byte and the low six in the second. The first such character
  // sits at index 8 in one row, at 7 in another and after 1000 ASCII characters in a third, so an
  // ASCII prefix of any of these lengths must not cut it off. The surrogate pair has to come out
  // as one four-byte sequence, not as two separate halves.
  const Case cases[] = {
      {"''", ""},
      {"'abc'", "abc"},
      {"'x'.repeat(1000)", long_ascii},
      {"'\\u00e9'", "\xc3\xa9"},
      {"'abcdefgh\\u00ff'", "abcdefgh\xc3\xbf"},
      {"'abcdefg\\u00a0h'", "abcdefg\xc2\xa0h"},
      {"'x'.repeat(1000) + '\\u00e9'", long_ascii + "\xc3\xa9"},
      {"'\\u6e29\\u5ea6 \\u2103'", "温度 ℃"},
      {"'a' + '\\ud83d\\ude00'", "a\xf0\x9f\x98\x80"},
      {"JSON.stringify({v: 1.5, s: '\\u00e9'})", "{\"v\":1.5,\"s\":\"\xc3\xa9\"}"},
  };
  ScriptVM::Scope scope(*vm_);
  for (const Case& c : cases) {
    v8::Local<v8::Value> value;
    ASSERT_FALSE(Eval(*vm_, scope, c.expression, &value));
    EXPECT_EQ(ToUtf8(scope.isolate(), value), c.want) << c.expression;
  }
}

}  // namespace
}  // namespace tcd::script
