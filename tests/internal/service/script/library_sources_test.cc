/*
 * Turns the bundled library texts into V8 strings and checks how each is held. Pure ASCII bundles
 * must be external strings that refer to the text in place, while the rest, and texts that are not
 * the binary's own, must be copied. Either way the string has to read back as the same UTF-8.
 */
#include "internal/service/script/library_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "jsruntime/library_bundles.h"
#include "tests/internal/service/script/script_test_support.h"

namespace tcd::script {
namespace {

// The cast matters where char is signed: a byte such as 0xC3 would be negative and pass the
// comparison.
bool Ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

TEST(LibrarySourcesTest, AsciiLibraryTextsStayInTheBinary) {
  std::unique_ptr<ScriptVM> vm;
  ASSERT_FALSE(testing::NewVM("function handler() {}", &vm));
  ScriptVM::Scope scope(*vm);
  const internal::LibrarySources& sources = internal::LibrarySources::Get();
  EXPECT_FALSE(sources.references().empty());
  for (const jsruntime::LibraryBundle& bundle : jsruntime::LibraryBundles()) {
    v8::Local<v8::String> source = sources.Source(scope.isolate(), bundle.source);
    // An external one-byte string is read as Latin-1, so a UTF-8 text with multi-byte characters
    // would come out garbled that way.
    EXPECT_EQ(source->IsExternalOneByte(), Ascii(bundle.source)) << bundle.name;
    EXPECT_EQ(ToUtf8(scope.isolate(), source), bundle.source) << bundle.name;
  }
}

TEST(LibrarySourcesTest, OtherTextsAreCopied) {
  std::unique_ptr<ScriptVM> vm;
  ASSERT_FALSE(testing::NewVM("function handler() {}", &vm));
  ScriptVM::Scope scope(*vm);
  // The same text at another address is not one of the binary's own.
  const std::string text(jsruntime::LibraryBundles()[0].source);
  v8::Local<v8::String> source = internal::LibrarySources::Get().Source(scope.isolate(), text);
  EXPECT_FALSE(source->IsExternal());
  EXPECT_EQ(ToUtf8(scope.isolate(), source), text);
}

}  // namespace
}  // namespace tcd::script
