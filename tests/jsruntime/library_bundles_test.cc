/*
 * Runs the bundled JavaScript libraries in a real V8 isolate and checks both what each script adds
 * to the global object and how the libraries behave together. One process-wide environment starts
 * V8; the fixture then gives each test its own isolate and context. Run evaluates code in that
 * context and reports the outcome as text, so globals set by one call are visible to the next.
 * Order matters: the native crypto object comes first, then the bundles in their listed order,
 * then the alias script that the short names and the Buffer class depend on.
 */
#include "jsruntime/library_bundles.h"

#include <gtest/gtest.h>
#include <libplatform/libplatform.h>
#include <v8.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tcd::jsruntime {
namespace {

// V8 may be initialised once per process only.
class V8Environment : public ::testing::Environment {
 public:
  // The platform has to be registered before V8 is initialised.
  void SetUp() override {
    platform_ = v8::platform::NewDefaultPlatform();
    v8::V8::InitializePlatform(platform_.get());
    v8::V8::Initialize();
  }
  // Undoes SetUp in reverse. The platform object itself is freed later, with this environment, so
  // V8 never outlives it.
  void TearDown() override {
    v8::V8::Dispose();
    v8::V8::DisposePlatform();
  }

 private:
  std::unique_ptr<v8::Platform> platform_;
};

// Initialising this variable registers the environment before main runs. GoogleTest takes
// ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kV8Environment =
    ::testing::AddGlobalTestEnvironment(new V8Environment);

// What the runtime provides natively for crypto-js: fills a typed array with random bytes.
void GetRandomValues(const v8::FunctionCallbackInfo<v8::Value>& info) {
  // ThrowException only schedules the exception; C++ carries on, so the explicit return is what
  // stops the function from touching a missing argument.
  if (info.Length() < 1 || !info[0]->IsArrayBufferView()) {
    info.GetIsolate()->ThrowException(v8::Exception::TypeError(
        v8::String::NewFromUtf8Literal(info.GetIsolate(), "expected a typed array")));
    return;
  }
  auto view = info[0].As<v8::ArrayBufferView>();
  // A view can start in the middle of its buffer. For one with offset 4 and 8 bytes of length,
  // only bytes 4 to 11 are filled.
  auto* bytes = static_cast<unsigned char*>(view->Buffer()->Data()) + view->ByteOffset();
  static thread_local std::random_device device;
  // Counts bytes, not elements, so a Uint32Array of 2 gets 8 bytes. Each draw supplies one byte,
  // its low 8 bits.
  for (size_t i = 0; i < view->ByteLength(); ++i) bytes[i] = static_cast<unsigned char>(device());
  info.GetReturnValue().Set(view);
}

class LibraryRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The isolate uses this allocator through a raw pointer, so it lives in a member and is still
    // there when TearDown disposes the isolate.
    allocator_.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = allocator_.get();
    isolate_ = v8::Isolate::New(params);
    // The isolate stays entered for the whole test, so the helpers need only handle and context
    // scopes.
    isolate_->Enter();
    v8::HandleScope scope(isolate_);
    // A Local would die with the scope above; the Global keeps the context alive between helper
    // calls.
    context_.Reset(isolate_, v8::Context::New(isolate_));
  }

  void TearDown() override {
    // The Global must let go of the context while its isolate still exists, and an isolate must be
    // exited before it is disposed.
    context_.Reset();
    isolate_->Exit();
    isolate_->Dispose();
  }

  // Creates a Local, so the caller needs an open HandleScope.
  v8::Local<v8::Context> Context() { return context_.Get(isolate_); }

  // Runs `source` as global code named `name`; the result as text, or "throws: <message>".
  std::string Run(std::string_view source, std::string_view name = "test") {
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Context> context = Context();
    v8::Context::Scope context_scope(context);
    // Covers compiling as well as running, so a syntax error is also returned as text, for example
    // "throws: TypeError: expected a typed array" for a bad call to the native function.
    v8::TryCatch try_catch(isolate_);
    auto text = v8::String::NewFromUtf8(isolate_, source.data(), v8::NewStringType::kNormal,
                                        static_cast<int>(source.size()))
                    .ToLocalChecked();
    auto origin_name = v8::String::NewFromUtf8(isolate_, name.data(), v8::NewStringType::kNormal,
                                               static_cast<int>(name.size()))
                           .ToLocalChecked();
    v8::ScriptOrigin origin(isolate_, origin_name);
    v8::Local<v8::Script> script;
    v8::Local<v8::Value> result;
    if (!v8::Script::Compile(context, text, &origin).ToLocal(&script) ||
        !script->Run(context).ToLocal(&result)) {
      v8::String::Utf8Value message(isolate_, try_catch.Exception());
      return std::string("throws: ") + (*message ? *message : "?");
    }
    // Converts as JavaScript's String() would for ordinary values, so undefined becomes
    // "undefined" and numbers come back as digits. The text is copied out before the handles die.
    v8::String::Utf8Value value(isolate_, result);
    return *value ? *value : "?";
  }

  void DefineNativeCrypto() {
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Context> context = Context();
    v8::Context::Scope context_scope(context);
    v8::Local<v8::Object> crypto = v8::Object::New(isolate_);
    auto fn = v8::Function::New(context, GetRandomValues).ToLocalChecked();
    ASSERT_TRUE(
        crypto->Set(context, v8::String::NewFromUtf8Literal(isolate_, "getRandomValues"), fn)
            .FromJust());
    ASSERT_TRUE(context->Global()
                    ->Set(context, v8::String::NewFromUtf8Literal(isolate_, "crypto"), crypto)
                    .FromJust());
  }

  // The assertions in here end only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  void RunLibraries() {
    DefineNativeCrypto();
    for (const LibraryBundle& bundle : LibraryBundles()) {
      // A script made up of var declarations has no completion value, hence "undefined"; a failure
      // would give "throws: ..." instead.
      ASSERT_EQ(Run(bundle.source, bundle.name), "undefined") << bundle.name;
    }
    ASSERT_EQ(Run(LibraryAliasesScript(), "aliases").rfind("throws", 0), std::string::npos);
  }

  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator_;
  v8::Isolate* isolate_ = nullptr;
  v8::Global<v8::Context> context_;
};

TEST_F(LibraryRuntimeTest, EightScriptsInRunOrderEachDefiningExactlyItsGlobal) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"packages/bcd.js", "bcd"},
      {"packages/buffer.js", "Buffer"},
      {"packages/lodash.js", "lodash"},
      {"packages/crypto-js.js", "cryptoJs"},
      {"packages/moment.js", "moment"},
      {"packages/xml-js.js", "xmlJs"},
      {"packages/formulajs.js", "formulajsformulajs"},
      {"packages/iconv-lite.js", "iconvLite"},
  };
  auto bundles = LibraryBundles();
  ASSERT_EQ(bundles.size(), expected.size());
  // Defined before the first snapshot of the globals, so "crypto" is not counted as something a
  // bundle added.
  DefineNativeCrypto();
  for (size_t i = 0; i < bundles.size(); ++i) {
    SCOPED_TRACE(bundles[i].name);
    EXPECT_EQ(bundles[i].name, expected[i].first);
    EXPECT_EQ(bundles[i].global, expected[i].second);
    // A plain declaration first: no directive prologue, so the script is non-strict code.
    EXPECT_TRUE(bundles[i].source.starts_with("var " + expected[i].second + " = ("));
    const std::string before = Run("Object.getOwnPropertyNames(globalThis).join(',')");
    EXPECT_EQ(Run(bundles[i].source, bundles[i].name), "undefined");
    // Splices the earlier names into a quoted JavaScript string, splits them again and keeps the
    // names that are new. Comparing with the single expected name catches both a missing global
    // and a stray one.
    const std::string added = Run("Object.getOwnPropertyNames(globalThis).filter(n => !('" +
                                  before + "'.split(',').includes(n))).join(',')");
    EXPECT_EQ(added, expected[i].second);
  }
  // buffer.js leaves the module object; the runtime swaps in the class.
  EXPECT_EQ(Run("typeof Buffer + ' ' + typeof Buffer.Buffer"), "object function");
  Run(LibraryAliasesScript(), "aliases");
  EXPECT_EQ(Run("typeof Buffer + ' ' + typeof Buffer.from + ' ' + Buffer.name"),
            "function function Buffer");
  // Strict equality shows that the short names refer to the same objects and are not second
  // copies.
  EXPECT_EQ(Run("[_ === lodash, CryptoJS === cryptoJs, formulajs === formulajsformulajs, "
                "iconv === iconvLite].join()"),
            "true,true,true,true");
}

TEST_F(LibraryRuntimeTest, LibrariesWorkTogether) {
  ASSERT_NO_FATAL_FAILURE(RunLibraries());
  // Buffer: the Node interface, including the `offset` the Buffer-to-bytes conversion reads.
  EXPECT_EQ(Run("Buffer.from('abc').toString('hex')"), "616263");
  // A subarray shares memory with its parent, so the offset is the 2 bytes skipped.
  EXPECT_EQ(Run("Buffer.from('abcdef').subarray(2).offset"), "2");
  // 0x1234 is 4660 in decimal; writing and reading use the same byte order.
  EXPECT_EQ(Run("var b = Buffer.alloc(2); b.writeUInt16BE(0x1234); b.readUInt16BE(0)"), "4660");
  EXPECT_EQ(Run("Buffer.concat([Buffer.from([1]), Buffer.from([2])]).toString('hex')"), "0102");
  // lodash
  EXPECT_EQ(Run("JSON.stringify(_.chunk([1, 2, 3], 2))"), "[[1,2],[3]]");
  // crypto-js, with the native random source
  EXPECT_EQ(Run("CryptoJS.MD5('a').toString()"), "0cc175b9c0f1b6a831c399e269772661");
  // SHA-256 yields 32 bytes, which is 64 hex digits. Only the length is checked here.
  EXPECT_EQ(Run("CryptoJS.HmacSHA256('m', 'k').toString(CryptoJS.enc.Hex).length"), "64");
  // 8 random bytes print as 16 hex digits.
  EXPECT_EQ(Run("var r = CryptoJS.lib.WordArray.random(8); r.sigBytes + ':' + r.toString().length"),
            "8:16");
  // Two draws of 128 bits are practically certain to differ, so equality would point at a source
  // that repeats itself.
  EXPECT_EQ(Run("CryptoJS.lib.WordArray.random(16).toString() !== "
                "CryptoJS.lib.WordArray.random(16).toString()"),
            "true");
  // moment
  EXPECT_EQ(Run("moment(0).utc().format('YYYY')"), "1970");
  // 2025 has no 29 February, so adding a year settles on the 28th and keeps the time of day.
  EXPECT_EQ(Run("moment.utc('2024-02-29T10:20:30Z').add(1, 'year').format('YYYY-MM-DD HH:mm')"),
            "2025-02-28 10:20");
  // xml-js
  EXPECT_EQ(Run("xmlJs.xml2json('<a x=\"1\">t</a>', {compact: true})"),
            R"({"a":{"_attributes":{"x":"1"},"_text":"t"}})");
  EXPECT_EQ(Run("xmlJs.js2xml({a: {_text: 'v'}}, {compact: true})"), "<a>v</a>");
  // formulajs
  EXPECT_EQ(Run("formulajs.SUM(1, 2, 3)"), "6");
  EXPECT_EQ(Run("formulajs.ROUND(2.345, 2)"), "2.35");
  // iconv-lite: its buffers are instances of the global class.
  EXPECT_EQ(
      Run("var g = iconv.encode('中', 'GBK'); (g instanceof Buffer) + ' ' + g.toString('hex')"),
      "true d6d0");
  EXPECT_EQ(Run("iconv.decode(Buffer.from('d6d0', 'hex'), 'GBK')"), "中");
  // Goes through the second global name as well, and é must survive one round trip through a
  // single-byte encoding.
  EXPECT_EQ(Run("iconvLite.encodingExists('gb2312') && iconv.decode(iconv.encode('é', 'latin1'), "
                "'latin1')"),
            "é");
  // bcd: packed decimal digits, most significant byte first.
  EXPECT_EQ(Run("var d = bcd.encode(1234, 3); (d instanceof Buffer) + ' ' + d.toString('hex')"),
            "true 001234");
  EXPECT_EQ(Run("bcd.decode(Buffer.from([0x12, 0x34]))"), "1234");
}

}  // namespace
}  // namespace tcd::jsruntime
