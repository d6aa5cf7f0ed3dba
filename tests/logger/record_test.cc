/*
 * Pins the exact text of log records in the JSON, text and plain layouts, along with the three
 * time formats and the JSON string escaping. Expectations are whole strings compared for equality,
 * so a change of field order, spacing or quoting fails here. Times are offsets from the fixed
 * instant kBase, and a ScopedTimeZone is set before anything is formatted, because the output is
 * in local time.
 */
#include "logger/record.h"

#include <gtest/gtest.h>

#include "sdk/utils/json/json_text.h"
#include "tests/logger/test_support.h"

namespace tcd::logger {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2024-01-02T03:04:05Z
constexpr int64_t kBase = 1704164645;

// The cast cuts off whatever is finer than the clock's own tick, so the .999999999 case below
// holds only where TimePoint counts nanoseconds.
TimePoint At(int64_t secs, int64_t nanos) {
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(RecordTimeTest, FormsInLocalTime) {
  struct Case {
    const char* tz;
    int64_t nanos;
    const char* json;
    const char* text;
  };
  // POSIX zone strings count hours west of Greenwich, so "<+08>-8" is ahead of UTC and 03:04:05
  // becomes 11:04:05. JSON drops trailing zeros of the fraction, and the whole fraction when it is
  // zero. Text keeps exactly three digits and truncates: 999999999 ns gives .999, not the next
  // second.
  const Case cases[] = {
      {"<+08>-8", 123456000, "2024-01-02T11:04:05.123456+08:00", "2024-01-02T11:04:05.123+08:00"},
      {"UTC0", 0, "2024-01-02T03:04:05Z", "2024-01-02T03:04:05.000Z"},
      {"UTC0", 500000000, "2024-01-02T03:04:05.5Z", "2024-01-02T03:04:05.500Z"},
      {"<-0530>5:30", 999999999, "2024-01-01T21:34:05.999999999-05:30",
       "2024-01-01T21:34:05.999-05:30"},
  };
  for (const Case& c : cases) {
    testing::ScopedTimeZone tz(c.tz);
    SCOPED_TRACE(c.tz);
    EXPECT_EQ(FormatJsonTime(At(kBase, c.nanos)), c.json);
    EXPECT_EQ(FormatTextTime(At(kBase, c.nanos)), c.text);
  }
  testing::ScopedTimeZone tz("<+08>-8");
  EXPECT_EQ(FormatPlainTime(At(kBase, 0)), "2024/01/02 11:04:05");
}

TEST(RecordJsonTest, EscapesStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\n\nr\rt\t", R"("q\"b\\n\nr\rt\t")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},            // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xe5\x90", R"("\ufffd\ufffd")"},            // truncated
      {"启动驱动 \xf0\x9f\x98\x80", "\"启动驱动 \xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(RecordJsonTest, WritesFieldsInOrderWithTheirTypes) {
  testing::ScopedTimeZone tz("UTC0");
  // 18446744073709551615 is the largest uint64 and would not survive a signed conversion; 1e21 and
  // 1e-7 must come out with an unpadded exponent.
  const std::vector<LogField> fields = {
      {"b", "x"},
      {"a", 1},
      {"u", uint64_t{18446744073709551615u}},
      {"f", 0.5},
      {"big", 1e21},
      {"small", 1e-7},
      {"t", true},
      {"data", FieldValue::Json(R"({"k":[1,2]})")},
  };
  EXPECT_EQ(EncodeRecord(RecordFormat::kJson, At(kBase, 0), Level::kWarn, "m<", fields),
            R"({"time":"2024-01-02T03:04:05Z","level":"WARN","msg":"m\u003c","b":"x","a":1,)"
            R"("u":18446744073709551615,"f":0.5,"big":1e+21,"small":1e-7,"t":true,)"
            R"("data":{"k":[1,2]}})"
            "\n");
}

TEST(RecordTextTest, QuotesValuesThatNeedIt) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", "back\\slash"},
      {"line\nbreak", R"("line\nbreak")"},
      {"\x01", R"("\x01")"},
      {"bad\xff", R"("bad\xff")"},
      {"nbsp\xc2\xa0", R"("nbsp\u00a0")"},
      {"启动驱动", "启动驱动"},
  };
  testing::ScopedTimeZone tz("UTC0");
  for (const Case& c : cases) {
    const std::string line = EncodeRecord(RecordFormat::kText, At(kBase, 7000000), Level::kInfo,
                                          "hello world", {{"k", c.value}, {"n", 3}});
    EXPECT_EQ(line, "time=2024-01-02T03:04:05.007Z level=INFO msg=\"hello world\" k=" + c.written +
                        " n=3\n")
        << c.value;
  }
}

TEST(RecordPlainTest, DateLevelMessageThenFields) {
  testing::ScopedTimeZone tz("UTC0");
  // The message goes out bare even with spaces in it, while field values still follow the quoting
  // rule: "v w" is quoted.
  EXPECT_EQ(EncodeRecord(RecordFormat::kPlain, At(kBase, 0), Level::kError, "not quoted here",
                         {{"module", "启动驱动"}, {"k", "v w"}}),
            "2024/01/02 03:04:05 ERROR not quoted here module=启动驱动 k=\"v w\"\n");
}

}  // namespace
}  // namespace tcd::logger
