/*
 * Exercises the JSON layer from raw text to typed fields. DecodeJson parses a document and passes
 * its root to a callback; the callback opens object views and reads members by name into
 * variables, and the first mismatch comes back as the Error of the whole call. The sample Device
 * and Tag records cover nested objects, lists, maps and optional members, while the later tests
 * use small documents of their own. Expected messages are compared in full, so a change of wording
 * or field path shows up here.
 */
#include "sdk/utils/json/json_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sdk/utils/json/json_value.h"

namespace tcd {
namespace {

struct Tag {
  std::string id;
  int32_t fixed = 0;
};

// The plain members start with known values and the optional ones empty, so a test can tell a
// field that was read from one that was left alone.
struct Device {
  std::string id;
  int32_t port = 0;
  uint16_t slave = 0;
  bool enabled = false;
  double scale = 0;
  std::optional<int64_t> index;
  std::optional<std::string> note;
  std::vector<Tag> tags;
  std::map<std::string, nlohmann::json> params;
  // Starts with a recognisable text, so that a null or a failed read that overwrote it would be
  // noticed.
  std::string keep = "untouched";
};

// Reads one list element. It returns nothing because a mismatch is recorded in the decoder behind
// the reader, which also knows the element's index for the error path.
void ReadTag(ValueReader v, Tag* t) {
  ObjectView o = v.Object();
  o.Text("id", &t->id);
  o.Integer("fixed", &t->fixed);
}

// Fills d from the "device" member. The order of the reads below decides which mismatch is
// reported when a document has several, so moving a line can change an expected message.
Error DecodeDevice(std::string_view text, Device* d) {
  return DecodeJson(text, [d](ValueReader root) {
    ObjectView o = root.Object().Object("device");
    o.Text("id", &d->id);
    o.Integer("port", &d->port);
    o.Integer("slave", &d->slave);
    o.Bool("enabled", &d->enabled);
    o.Double("scale", &d->scale);
    o.Integer("index", &d->index);
    o.Text("note", &d->note);
    o.List("tags", &d->tags, ReadTag);
    // Values of the map have no fixed type, so each is taken over as a JSON value.
    o.Map("params", &d->params, [](ValueReader v, nlohmann::json* out) { v.Any(out); });
    o.Text("keep", &d->keep);
  });
}

// Keys match whatever their case, unknown members are skipped, and the integer literal 2 is
// accepted for a double.
TEST(JsonReaderTest, DecodesARecord) {
  Device d;
  Error err = DecodeDevice(R"({"device": {
      "ID": "d1", "Port": 502, "slave": 7, "ENABLED": true, "scale": 2, "index": -3,
      "note": null, "unknown": [1, {"x": 2}],
      "tags": [{"id": "t1", "fixed": 1}, {"Id": "t2"}],
      "params": {"b": 1.5, "a": "x"}, "keep": null}})",
                           &d);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(d.id, "d1");
  EXPECT_EQ(d.port, 502);
  EXPECT_EQ(d.slave, 7);
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.scale, 2.0);
  EXPECT_EQ(d.index, -3);
  EXPECT_EQ(d.note, std::nullopt);
  ASSERT_EQ(d.tags.size(), 2u);
  EXPECT_EQ(d.tags[0].id, "t1");
  EXPECT_EQ(d.tags[0].fixed, 1);
  EXPECT_EQ(d.tags[1].id, "t2");
  // The second tag has no "fixed" member, so it keeps the default of its struct.
  EXPECT_EQ(d.tags[1].fixed, 0);
  EXPECT_EQ(d.params.size(), 2u);
  EXPECT_EQ(d.params["b"], 1.5);
  EXPECT_EQ(d.keep, "untouched");  // null leaves a plain field as it was
}

TEST(JsonReaderTest, ExactKeyWinsOverCaseInsensitiveMatch) {
  // The keys differ only in case and hold different numbers, so the value returned shows which
  // member was matched. In byte order capitals come first: PORT, Port, port.
  nlohmann::json doc = nlohmann::json::parse(R"({"PORT": 3, "Port": 1, "port": 2, "value": 9})");
  for (const char* key : {"port", "Port", "PORT"}) {
    ASSERT_NE(FindMember(doc, key), nullptr);
    EXPECT_EQ(*FindMember(doc, key), doc[key]) << key;
  }
  ASSERT_NE(FindMember(doc, "Value"), nullptr);
  EXPECT_EQ(*FindMember(doc, "Value"), 9);
  // No member is spelled this way, so the fold match takes PORT, whose value is 3.
  ASSERT_NE(FindMember(doc, "pORt"), nullptr);  // several fold matches: first in byte order
  EXPECT_EQ(*FindMember(doc, "pORt"), 3);
  EXPECT_EQ(FindMember(doc, "por"), nullptr);
  // Something that is not an object has no members, and the lookup gives null instead of throwing.
  EXPECT_EQ(FindMember(nlohmann::json::array(), "port"), nullptr);
}

// Pairs values at and just beyond the limits of several widths. The message shows the parsed
// number rather than the source text: 1e3 is held as a double and appears as 1000.0, and
// 18446744073709551616, one above the uint64 maximum, also becomes a double and appears as
// 1.8446744073709552e+19.
TEST(JsonReaderTest, IntegerFieldsTakeOnlyIntegralLiteralsInRange) {
  struct Case {
    std::string value;
    const char* type;
    std::string error;  // empty: accepted
  } cases[] = {
      {"1", "int32", ""},
      {"-2147483648", "int32", ""},
      {"2147483647", "int32", ""},
      {"2147483648", "int32",
       "json: cannot unmarshal number 2147483648 into field v of type int32"},
      {"-2147483649", "int32",
       "json: cannot unmarshal number -2147483649 into field v of type int32"},
      {"1.0", "int32", "json: cannot unmarshal number 1.0 into field v of type int32"},
      {"1.5", "int32", "json: cannot unmarshal number 1.5 into field v of type int32"},
      {"1e3", "int32", "json: cannot unmarshal number 1000.0 into field v of type int32"},
      {"\"1\"", "int32", "json: cannot unmarshal string into field v of type int32"},
      {"true", "int32", "json: cannot unmarshal bool into field v of type int32"},
      {"[1]", "int32", "json: cannot unmarshal array into field v of type int32"},
      {"255", "uint8", ""},
      {"256", "uint8", "json: cannot unmarshal number 256 into field v of type uint8"},
      {"-1", "uint8", "json: cannot unmarshal number -1 into field v of type uint8"},
      {"-128", "int8", ""},
      {"-129", "int8", "json: cannot unmarshal number -129 into field v of type int8"},
      {"9223372036854775807", "int64", ""},
      {"-9223372036854775808", "int64", ""},
      {"9223372036854775808", "int64",
       "json: cannot unmarshal number 9223372036854775808 into field v of type int64"},
      {"18446744073709551615", "uint64", ""},
      {"18446744073709551616", "uint64",
       "json: cannot unmarshal number 1.8446744073709552e+19 into field v of type uint64"},
  };
  for (const auto& c : cases) {
    // The width is chosen at run time from the table, but Integer needs a variable of the real
    // type, hence one branch for each.
    std::string type = c.type;
    Error err = DecodeJson("{\"v\":" + c.value + "}", [&](ValueReader root) {
      ObjectView o = root.Object();
      if (type == "int8") {
        int8_t v;
        o.Integer("v", &v);
      } else if (type == "uint8") {
        uint8_t v;
        o.Integer("v", &v);
      } else if (type == "int32") {
        int32_t v = 0;
        o.Integer("v", &v);
        // Compares the value only after a successful read; after a mismatch v still holds its
        // initial 0, not the number in the document.
        if (root.decoder()->ok()) {
          EXPECT_EQ(std::to_string(v), c.value);
        }
      } else if (type == "int64") {
        int64_t v;
        o.Integer("v", &v);
      } else {
        uint64_t v;
        o.Integer("v", &v);
      }
    });
    // An accepted value leaves an Error without text, which equals the empty string in the table.
    EXPECT_EQ(err.Text(), c.error) << c.value << " as " << c.type;
  }
}

TEST(JsonReaderTest, OptionalMembersTellAbsentNullAndPresentApart) {
  struct Case {
    const char* doc;
    std::optional<int64_t> want;
  } cases[] = {
      {R"({})", 7},  // absent: left as it was
      {R"({"index": null})", std::nullopt},
      {R"({"index": 0})", 0},
  };
  for (const auto& c : cases) {
    // Starts at 7, a value that no document contains, so "left as it was" can be told from "set to
    // null" and from "set to 0".
    std::optional<int64_t> index = 7;
    bool has = false;
    bool is_null = false;
    Error err = DecodeJson(c.doc, [&](ValueReader root) {
      ObjectView o = root.Object();
      has = o.Has("index");
      // Asking for the field of an absent member is allowed and does not report null: for {} both
      // flags are false, while for a null member both are true.
      is_null = o.Field("index").is_null();
      o.Integer("index", &index);
    });
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(index, c.want) << c.doc;
    EXPECT_EQ(has, std::string_view(c.doc) != "{}") << c.doc;
    EXPECT_EQ(is_null, std::string_view(c.doc).find("null") != std::string_view::npos) << c.doc;
  }
}

// The document has two wrong types. "keep" comes first in the text, but DecodeDevice reads "tags"
// earlier, so the error names the second tag's id, with the index counted from zero.
TEST(JsonReaderTest, FirstMismatchFailsTheDocumentWithItsPath) {
  Device d;
  Error err =
      DecodeDevice(R"({"device": {"id": "d1", "keep": 5, "tags": [{"id": "a"}, {"id": 5}]}})", &d);
  // Members are read in the decoder's order, and the first failure is the one reported.
  EXPECT_EQ(err.Text(),
            "json: cannot unmarshal number into field device.tags[1].id of type string");
  // The first tag was valid, yet it is not kept either.
  EXPECT_TRUE(d.tags.empty());  // a list that failed is not half-filled
  EXPECT_EQ(d.keep, "untouched");

  // At the root there is no member name to report, so the message speaks of a value instead of a
  // field.
  EXPECT_EQ(DecodeDevice(R"([1])", &d).Text(),
            "json: cannot unmarshal array into value of type object");
  EXPECT_EQ(DecodeDevice(R"({"device": {"params": [1]}})", &d).Text(),
            "json: cannot unmarshal array into field device.params of type object");
  EXPECT_EQ(DecodeDevice(R"({"device": {"enabled": "true"}})", &d).Text(),
            "json: cannot unmarshal string into field device.enabled of type bool");
  EXPECT_EQ(DecodeDevice(R"({"device": {"scale": "1"}})", &d).Text(),
            "json: cannot unmarshal string into field device.scale of type float64");
  EXPECT_EQ(DecodeDevice(R"({"device": {"tags": {}}})", &d).Text(),
            "json: cannot unmarshal object into field device.tags of type array");
}

// Null acts differently by level: a null "device" or a null root changes nothing and is no error,
// while a null list or map empties the container that was there.
TEST(JsonReaderTest, NullAndAbsentContainers) {
  Device d;
  d.tags = {Tag{"old", 1}};
  d.params = {{"old", 1}};
  ASSERT_TRUE(DecodeDevice(R"({"device": null})", &d).ok());
  // The old tag is still present, because no member of a null object was read.
  EXPECT_EQ(d.tags.size(), 1u);
  ASSERT_TRUE(DecodeDevice(R"({"device": {"tags": null, "params": null}})", &d).ok());
  EXPECT_TRUE(d.tags.empty());
  EXPECT_TRUE(d.params.empty());
  ASSERT_TRUE(DecodeDevice(R"(null)", &d).ok());
}

TEST(JsonReaderTest, FloatsBytesAndDynamicValues) {
  float f = 0;
  std::string bytes;
  nlohmann::json any;
  Error err = DecodeJson(R"({"f": 1.5, "b": "AP8=", "any": {"a": 1, "b": [2, {"c": -3}]}})",
                         [&](ValueReader root) {
                           ObjectView o = root.Object();
                           o.Float("f", &f);
                           o.Bytes("b", &bytes);
                           o.Any("any", &any);
                         });
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(f, 1.5f);
  // The length is given because the text begins with a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(bytes, std::string("\x00\xFF", 2));
  // Converts numbers in place at any depth, here inside an object within an array, so that
  // integers too are held as doubles.
  NumbersToDouble(&any);
  EXPECT_TRUE(any["a"].is_number_float());
  EXPECT_TRUE(any["b"][1]["c"].is_number_float());
  EXPECT_EQ(any["b"][1]["c"], -3.0);

  // 1e300 is a valid double but far above the largest float, about 3.4e38, and is refused instead
  // of becoming infinity.
  EXPECT_EQ(DecodeJson(R"({"f": 1e300})", [&](ValueReader r) { r.Object().Float("f", &f); }).Text(),
            "json: cannot unmarshal number 1e+300 into field f of type float32");
  EXPECT_EQ(
      DecodeJson(R"({"b": "A"})", [&](ValueReader r) { r.Object().Bytes("b", &bytes); }).Text(),
      "json: field b: illegal base64 data at input byte 1");
}

// Separates text that stops too early, which has a message of its own, from text that is wrong
// where it stands, which is only required to start with "json: ".
TEST(JsonReaderTest, ParseErrors) {
  nlohmann::json v;
  EXPECT_EQ(ParseJson("", &v).Text(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJson(" \n", &v).Text(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJson(R"({"a": [1,)", &v).Text(), "unexpected end of JSON input");
  for (const char* bad : {R"({"a": })", "[1] x", "{'a': 1}", "[1,]", "01", "nul"}) {
    Error err = ParseJson(bad, &v);
    EXPECT_EQ(err.Text().rfind("json: ", 0), 0u) << bad << ": " << err.Text();
  }
  // Builds arrays nested exactly to the limit. One more pair around them, further down, must be
  // refused.
  std::string deep(kMaxJsonDepth, '[');
  deep += std::string(kMaxJsonDepth, ']');
  ASSERT_TRUE(ParseJson(deep, &v).ok());
  // A document at the limit can be copied out and written again.
  nlohmann::json copy;
  ASSERT_TRUE(DecodeJson(deep, [&](ValueReader root) { root.Any(&copy); }).ok());
  std::string text;
  ASSERT_TRUE(EncodeJson(copy, &text).ok());
  // Parsing, copying and writing give back the same brackets, so neither copy nor encoder has a
  // lower limit than the parser.
  EXPECT_EQ(text, deep);
  EXPECT_EQ(ParseJson("[" + deep + "]", &v).Text(), "exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJson("\"" + std::string(kMaxJsonDepth + 1, '[') + "\"", &v).ok());
}

// Bad text does not fail the parse. A stray byte becomes one U+FFFD, a cut-off sequence of two
// bytes becomes two, and an unpaired surrogate escape becomes one while the character after it
// survives. A high and low surrogate in the right order form one character; reversed, they give
// two replacements. An escaped backslash before "ud800" is ordinary text and stays.
TEST(JsonReaderTest, ReadsBadTextAsReplacementCharacters) {
  // One expected value is split into two literals because a hex escape takes in all hex digits
  // that follow, and the letter A would be read as one.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\"a\xFFz\"", "a\xEF\xBF\xBDz"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\\ud800")", "\\ud800"},
  };
  for (const auto& c : cases) {
    nlohmann::json v;
    Error err = ParseJson(c.in, &v);
    ASSERT_TRUE(err.ok()) << c.in << ": " << err.Text();
    EXPECT_EQ(v.get<std::string>(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tcd
