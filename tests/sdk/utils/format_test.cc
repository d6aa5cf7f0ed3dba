/*
 * Checks the printf-like formatter and the Error type it prints. Verbs are compared through a
 * table of finished strings, including the markers that replace missing, extra or mistyped
 * arguments. Errors are then built, wrapped and printed to show which properties survive wrapping.
 */
#include "sdk/utils/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "sdk/utils/errors.h"

namespace tcd {
namespace {

TEST(FormatTest, VerbsTable) {
  std::optional<std::string> none;
  struct Case {
    std::string got;
    std::string want;
  };
  // Some results look odd but are right: 2.005 is stored slightly below its decimal value and
  // rounds to 2.00, and the width in %05d counts the sign, giving -0042. Argument mistakes are
  // reported inside the output text, not by failing the call.
  const Case cases[] = {
      {Sprintf("设备表=%s,设备=%s", "t1", "d1"), "设备表=t1,设备=d1"},
      {Sprintf("%d|%5d|%-4d|%05d|%x|%X|%o", 42, 42, 7, -42, 255, 255, 8),
       "42|   42|7   |-0042|ff|FF|10"},
      {Sprintf("%f|%.2f|%8.3f", 1.5, 2.005, -3.14159), "1.500000|2.00|  -3.142"},
      {Sprintf("%v|%v|%v|%v", 0.1 + 0.2, 1e6, 123456.0, 1e-5),
       "0.30000000000000004|1e+06|123456|1e-05"},
      {Sprintf("%v|%v|%v", true, -7, 18446744073709551615ull), "true|-7|18446744073709551615"},
      {Sprintf("%v %s %v", nullptr, none, static_cast<const char*>(nullptr)), "<nil> <nil> <nil>"},
      {Sprintf("%v", 1.25f), "1.25"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%x", std::string("\x01\xab", 2)), "01ab"},
      {Sprintf("%v", std::nan("")), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, ErrorsPrintTextOrChain) {
  Error root = Error::New("dial tcp: refused");
  // Wrap takes the complete message, so the cause's text is there only because Sprintf put it in
  // with %w.
  Error wrapped = Error::Wrap(Sprintf("连接失败, %w", root), root);
  EXPECT_EQ(Sprintf("%v", wrapped), "连接失败, dial tcp: refused");
  EXPECT_EQ(Sprintf("%w", wrapped), "连接失败, dial tcp: refused");
  std::string plus = Sprintf("%+v", Error::WithStack(wrapped));
  EXPECT_EQ(plus.rfind("连接失败, dial tcp: refused", 0), 0u);
  EXPECT_NE(plus.find("dial tcp: refused\n"), std::string::npos) << plus;
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
  // The callback's flag tells whether the verb carried a plus, so one argument can have a short
  // and a detailed form.
  auto custom = FmtArg::Custom([](bool plus) { return plus ? "{A:1}" : "{1}"; });
  EXPECT_EQ(FormatArgs("%v %+v", {custom, custom}), "{1} {A:1}");
}

TEST(ErrorTest, LogErrorKeepsSuggestionAndWrapsWithStack) {
  Error cause = Error::New("connection refused");
  // The text comes from the cause, while the suggestion and focus are kept beside it.
  Error le = Error::NewLogError("检查服务器", 1, cause);
  EXPECT_TRUE(le.IsLogError());
  EXPECT_EQ(le.Text(), "connection refused");
  EXPECT_EQ(le.Suggest(), "检查服务器");
  EXPECT_EQ(le.Focus(), 1);
  EXPECT_FALSE(le.Cause().Stack().empty());
  // Wrapping hides the log-error kind, but a code is still found through the wrapper, as the 7
  // below shows.
  EXPECT_FALSE(Error::Wrap("outer", le).IsLogError());
  EXPECT_EQ(Error::NewLogError("s", 1, Error()).Text(), "");
  EXPECT_EQ(Error::New("x").WithCode(400).Code(), 400);
  EXPECT_EQ(Error::Wrap("y", Error::New("x").WithCode(7)).Code(), 7);
  EXPECT_FALSE(Error().Code().has_value());
}

}  // namespace
}  // namespace tcd
