// The fast reading of parse results: whatever it takes, it reads exactly as the JSON reader does;
// whatever it declines is left to the JSON reader.
#include "internal/service/records/records_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tcd::records {
namespace {

// Records equal member for member, JSON values of the same type and text.
void ExpectSameRecords(const std::vector<ParsedRecord>& a, const std::vector<ParsedRecord>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].ID, b[i].ID);
    EXPECT_EQ(a[i].Time, b[i].Time);
    ASSERT_EQ(a[i].Values.size(), b[i].Values.size());
    for (auto x = a[i].Values.begin(), y = b[i].Values.begin(); x != a[i].Values.end(); ++x, ++y) {
      EXPECT_EQ(x->first, y->first);
      EXPECT_EQ(x->second.type(), y->second.type()) << x->first;
      EXPECT_EQ(x->second.dump(), y->second.dump()) << x->first;
    }
  }
}

TEST(RecordsJsonTest, FastReadingGivesWhatTheJsonReaderGivesOrDeclines) {
  struct Case {
    std::string text;
    bool fast;
  };
  const Case cases[] = {
      {"[]", true},
      {R"([{"id":"M0","time":1765880000000,"values":{"v0":1234.5,"v1":-3,"v2":0,"v3":-0,)"
       R"("v4":18446744073709551615,"v5":18446744073709551616,"v6":-9223372036854775809,)"
       R"("v7":1e+21,"v8":1.5e-7,"v9":"text","va":true,"vb":false,"vc":null,"温度":"℃"}}])",
       true},
      {R"([{"values":{}},{},{"id":"","time":-5,"extra":[1],"values":{"a":1}}])", false},
      {R"([{"id":"a","other":"x","n":null,"values":{"":1}},{"time":0}])", true},
      // Values out of order.
      {R"([{"id":"M1","values":{"z":1,"a":"x","m":null,"温":2,"b":-1}}])", true},
      // Names that match only without regard to case, escapes, nested values, duplicates,
      // integers that are not, and what is no list of records: the JSON reader's business.
      {R"([{"ID":"a"}])", false},
      {R"([{"Values":{"a":1}}])", false},
      {R"([{"id":"a\"b"}])", false},
      {R"([{"id":"\u00e9"}])", false},
      {R"([{"id":null}])", false},
      {R"([{"id":5}])", false},
      {R"([{"time":1.5}])", false},
      {R"([{"time":1e3}])", false},
      {R"([{"time":9223372036854775808}])", false},
      {R"([{"time":"5"}])", false},
      {R"([{"values":{"a":[1]}}])", false},
      {R"([{"values":{"a":{"b":1}}}])", false},
      {R"([{"values":{"a":1,"a":2}}])", false},
      {R"([{"values":{"b":1,"a":2,"c":3,"b":4}}])", false},
      {R"([{"id":"a","id":"b"}])", false},
      {R"([{"values":null}])", false},
      {R"([null])", false},
      {R"([1])", false},
      {R"({})", false},
      {R"([{}] )", false},
      {R"([{},])", false},
      {R"([{"values":{"a":01}}])", false},
      {R"([{"values":{"a":1.}}])", false},
      {R"([{"values":{"a":1e400}}])", false},
      {"[{\"id\":\"\xff\"}]", false},
      {"[{\"id\":\"a\tb\"}]", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<ParsedRecord> fast, slow;
    const bool took = ReadRecordsFast(c.text, &fast);
    EXPECT_EQ(took, c.fast);
    if (!took) continue;
    Error err = DecodeRecordsJson(c.text, &slow);
    ASSERT_FALSE(err) << err.Text();
    ExpectSameRecords(fast, slow);
  }
}

}  // namespace
}  // namespace tcd::records
