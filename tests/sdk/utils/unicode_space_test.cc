#include "sdk/utils/unicode_space.h"

#include <gtest/gtest.h>

#include <string>

namespace tcd {
namespace {

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\u00a0\u3000a b\u2003\u0085", "a b"},
      {"\u200ba\u200b", "\u200ba\u200b"},  // zero-width space is not white space
      {"中文 ", "中文"},
      {"\xff ", "\xff"},
      {" \xe3\x80", "\xe3\x80"},  // a cut sequence is not white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace tcd
