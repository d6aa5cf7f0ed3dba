/*
 * Drives JsonWriter through chained calls and compares the whole document, then sends nlohmann
 * values through the same writer. A call that breaks the grammar does not stop the chain; the
 * error is kept and comes out of Finish, which on misuse leaves the output string alone. Members
 * written by hand keep the order of the calls, while SortedObject and nlohmann objects come out in
 * byte order of their keys.
 */
#include "sdk/utils/json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "sdk/utils/json/json_value.h"

namespace tcd {
namespace {

// For documents expected to be complete. An error is reported with its text but does not end the
// test, so the caller's comparison still runs.
std::string Finish(JsonWriter& w) {
  std::string out;
  Error err = w.Finish(&out);
  EXPECT_TRUE(err.ok()) << err.Text();
  return out;
}

TEST(JsonWriterTest, WritesMembersInCallerOrder) {
  JsonWriter w;
  // Inside an object each value needs its own Key first, and inside an array none is allowed. Raw
  // text goes in as given, Bytes becomes a base64 string, and keys are escaped like any other
  // string. The value of "big" is 2^64 - 1, which Int could not carry.
  w.BeginObject()
      .Key("id")
      .String("d1")
      .Key("cid")
      .String("")
      .Key("fields")
      .BeginObject()
      .Key("temp")
      .Double(30.9)
      .EndObject()
      .Key("time")
      .Int(-1700000000000)
      .Key("big")
      .Uint(18446744073709551615u)
      .Key("list")
      .BeginArray()
      .Bool(true)
      .Null()
      .BeginArray()
      .EndArray()
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("raw")
      .Raw(R"({"x":[1,2]})")
      .Key("bytes")
      .Bytes(std::string("\x00\xFF", 2))
      .Key("<k>")
      .Bool(false)
      .EndObject();
  EXPECT_EQ(Finish(w), R"({"id":"d1","cid":"","fields":{"temp":30.9},"time":-1700000000000,)"
                       R"("big":18446744073709551615,"list":[true,null,[],{}],"raw":{"x":[1,2]},)"
                       R"("bytes":"AP8=","\u003ck\u003e":false})");
}

TEST(JsonWriterTest, TopLevelScalar) {
  JsonWriter w;
  w.String("a&b");
  EXPECT_EQ(Finish(w), R"("a\u0026b")");
}

// In the "unfinished" and "nothing" cases no single call is wrong, so only Finish can notice that
// the document is incomplete. The other cases break a rule in the middle of the chain, and later
// calls must not hide it.
TEST(JsonWriterTest, MisuseFailsTheDocument) {
  struct Case {
    const char* name;
    std::function<void(JsonWriter&)> write;
  } cases[] = {
      {"value without key", [](JsonWriter& w) { w.BeginObject().Int(1).EndObject(); }},
      {"key in array", [](JsonWriter& w) { w.BeginArray().Key("a").Int(1).EndArray(); }},
      {"key without value", [](JsonWriter& w) { w.BeginObject().Key("a").EndObject(); }},
      {"two keys", [](JsonWriter& w) { w.BeginObject().Key("a").Key("b").Int(1).EndObject(); }},
      {"mismatched end", [](JsonWriter& w) { w.BeginObject().EndArray(); }},
      {"second root", [](JsonWriter& w) { w.Int(1).Int(2); }},
      {"unfinished", [](JsonWriter& w) { w.BeginArray().Int(1); }},
      {"nothing", [](JsonWriter&) {}},
      {"empty raw", [](JsonWriter& w) { w.Raw(""); }},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    c.write(w);
    std::string out = "keep";
    Error err = w.Finish(&out);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(err.Text().rfind("json: writer misuse: ", 0), 0u) << c.name << ": " << err.Text();
    EXPECT_EQ(out, "keep") << c.name;
  }
}

TEST(JsonWriterTest, NonFiniteFloatIsStickyError) {
  JsonWriter w;
  // The comma before the infinity is already written when the number is refused, so the text stops
  // at "[1,". The following Double and EndArray add nothing, and Finish reports the number rather
  // than an unclosed array.
  w.BeginArray().Double(1).Double(std::numeric_limits<double>::infinity()).Double(2).EndArray();
  EXPECT_FALSE(w.ok());
  std::string out;
  EXPECT_EQ(w.Finish(&out).Text(), "json: unsupported value: +Inf");
  EXPECT_EQ(w.text(), "[1,");  // nothing after the failure
}

TEST(JsonWriterTest, SortedObjectOrdersKeysByBytes) {
  // Byte order puts the empty key first, 'B' (0x42) before 'a' (0x61), "a" before its extension
  // "ab", and "é", which starts with 0xC3, after all ASCII keys.
  std::unordered_map<std::string, int> m = {{"b", 2}, {"a", 1}, {"B", 3},
                                            {"é", 4}, {"", 5},  {"ab", 6}};
  JsonWriter w;
  // SortedObject writes the key; the callback supplies the value that belongs to it.
  w.SortedObject(m, [](JsonWriter& w, int v) { w.Int(v); });
  EXPECT_EQ(Finish(w), R"({"":5,"B":3,"a":1,"ab":6,"b":2,"é":4})");
  // A std::map of strings is in byte order already, bytes above 0x7f included.
  JsonWriter o;
  o.SortedObject(std::map<std::string, int>(m.begin(), m.end()),
                 [](JsonWriter& w, int v) { w.Int(v); });
  EXPECT_EQ(Finish(o), R"({"":5,"B":3,"a":1,"ab":6,"b":2,"é":4})");

  std::map<std::string, std::vector<std::string>> headers = {{"X-B", {"1", "2"}}, {"Accept", {}}};
  JsonWriter h;
  // The value may be a whole container, and an empty list still gives "[]" rather than a missing
  // member.
  h.SortedObject(headers, [](JsonWriter& w, const std::vector<std::string>& values) {
    w.BeginArray();
    for (const auto& v : values) w.String(v);
    w.EndArray();
  });
  EXPECT_EQ(Finish(h), R"({"Accept":[],"X-B":["1","2"]})");
}

// The double 1.0 loses its fraction and prints as 1, and binary data becomes a base64 string, as
// with Bytes. The keys are given out of order, but nlohmann's default object keeps them sorted.
TEST(JsonValueTest, EncodesNlohmannValues) {
  nlohmann::json v = {
      {"b", 1},
      {"a", -2},
      {"c", 1.5},
      {"d", nullptr},
      {"e", "<x>"},
      {"f", {true, false}},
      {"g", 1.0},
      {"h", 1e21},
      {"u", std::numeric_limits<uint64_t>::max()},
      {"B", nlohmann::json::object()},
      {"bin", nlohmann::json::binary({0x00, 0xFF})},
  };
  std::string out;
  ASSERT_TRUE(EncodeJson(v, &out).ok());
  EXPECT_EQ(out, R"({"B":{},"a":-2,"b":1,"bin":"AP8=","c":1.5,"d":null,"e":"\u003cx\u003e",)"
                 R"("f":[true,false],"g":1,"h":1e+21,"u":18446744073709551615})");
}

TEST(JsonValueTest, NestedInsideWriterAndFailures) {
  JsonWriter w;
  w.BeginObject().Key("code").Int(200).Key("result");
  // Writes at the writer's current position, here as the value of the pending "result" key.
  WriteJsonValue(w, nlohmann::json::array({1, "x"}));
  w.EndObject();
  EXPECT_EQ(Finish(w), R"({"code":200,"result":[1,"x"]})");

  std::string out;
  nlohmann::json bad = {{"a", {1.0, std::nan("")}}};
  EXPECT_EQ(EncodeJson(bad, &out).Text(), "json: unsupported value: NaN");

  // Depth is not limited by the stack.
  nlohmann::json deep = nlohmann::json::array();
  nlohmann::json* inner = &deep;
  // Each round nests one object and one array, giving 199999 containers in all. A parent gets no
  // further elements once inner has moved below it, so the pointer stays valid.
  for (int i = 1; i < 100000; ++i) {
    inner->push_back(nlohmann::json::object());
    inner = &(*inner)[0];
    (*inner)["k"] = nlohmann::json::array();
    inner = &(*inner)["k"];
  }
  ASSERT_TRUE(EncodeJson(deep, &out).ok());
  // The outermost array contributes one bracket at each end. Each of the 99999 rounds adds eight
  // characters: six for {"k":[ and two for ]}.
  EXPECT_EQ(out.size(), 1u + 99999u * 8u + 1u);
  EXPECT_EQ(out.substr(0, 10), R"([{"k":[{"k)");
}

}  // namespace
}  // namespace tcd
