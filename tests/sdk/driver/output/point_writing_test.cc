/*
 * Exercises DataOutput::WritePoints against a fake queue, a fake table directory and a captured
 * process logger. A test builds a point, writes it, then checks the returned error, the topic and
 * JSON body in the queue, or the records logged. A field goes through conversion, scaling and its
 * range check before it joins the one message of its point; a field that fails on the way does not
 * stop the others. A DataOutput remembers values for later range checks, so tests with independent
 * cases build a fresh one for each case, while the history tests reuse the fixture's.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "sdk/driver/output/data_output.h"
#include "tests/sdk/driver/output/output_test_support.h"

namespace tcd::output {
namespace {

using entity::AnyValue;
using entity::Field;
using entity::Point;
using entity::Range;
using entity::RangeCondition;
using entity::Tag;
using entity::TagValue;
using testing::FakeMQ;
using testing::FakeTables;
using testing::kNow;
using testing::LogCapture;
using testing::Published;
using Records = std::vector<nlohmann::json>;

// BodyWithFields repeats this number as text, so the two must change together.
constexpr int64_t kTime = 1700000000000;

Config TestConfig() {
  Config c;
  c.project = "p1";
  c.group_id.Store("g1");
  c.mq.timeout = std::chrono::seconds(5);
  return c;
}

Tag Plain(std::string id) { return Tag{.id = std::move(id)}; }

Point PointOf(std::vector<Field> fields) {
  return Point{.table = "t1", .id = "d1", .fields = std::move(fields), .unix_time = kTime};
}

// `fields` is inserted as raw JSON, so a whole body can be compared byte for byte. A point without
// field types has null there; the member is not left out.
std::string BodyWithFields(const std::string& fields) {
  return R"({"id":"d1","cid":"","source":"device","fields":)" + fields +
         R"(,"time":1700000000000,"fieldTypes":null})";
}

// (level, msg) of every record, for comparing log output as a whole.
std::vector<std::pair<std::string, std::string>> Lines(const Records& records) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : records) out.emplace_back(r.at("level"), r.at("msg"));
  return out;
}

class PointWritingTest : public ::testing::Test {
 protected:
  // out_ receives the addresses of the queue and the tables, so it is declared after them and
  // destroyed before them. The clock is fixed at kNow, which makes the time filled in for a point
  // without one predictable.
  PointWritingTest() : config_(TestConfig()), out_(&mq_, config_, &tables_, [] { return kNow; }) {}

  std::vector<Published> published() { return mq_.published(); }

  Config config_;
  FakeMQ mq_;
  FakeTables tables_;
  LogCapture logs_;
  DataOutput out_;
};

TEST_F(PointWritingTest, ConvertsEachKindOfValue) {
  // Values above 0 pass. For the others "discard" drops the normal member and "save" writes the
  // value under the id plus __invalid, so -5 for "t" gives just t__invalid.
  const Range keep_positive_save_rest{
      .method = "valid",
      .conditions = {RangeCondition{.mode = "number", .condition = "greater", .value = 0}},
      .active = "discard",
      .invalid_action = "save"};
  // -1 meets both conditions, below 0 and below 10. The first one listed decides, so the type is
  // "A"; swapping the conditions would give "B".
  const Range reject_below_zero_or_ten{
      .method = "invalid",
      .conditions = {RangeCondition{
                         .mode = "number", .condition = "less", .value = 0, .invalid_type = "A"},
                     RangeCondition{
                         .mode = "number", .condition = "less", .value = 10, .invalid_type = "B"}},
      .invalid_action = "save"};
  struct Case {
    const char* name;
    Field field;
    const char* fields;
  };
  // Scaling maps 1234 from 0..4000 to 0..100: 1234 * 100 / 4000 = 30.85, rounded to one decimal as
  // 30.9. In binary floating point 0.1 * 3 is 0.30000000000000004, so the expected 0.3 calls for
  // decimal arithmetic; 0.1f must likewise enter as 0.1, not as 0.10000000149. Text, booleans,
  // bytes and references carry a multiplier or scaling here to show that these leave them alone.
  const Case cases[] = {
      {"scaled and rounded",
       {Tag{.id = "temp",
            .tag_value = TagValue{.min_value = 0, .max_value = 100, .min_raw = 0, .max_raw = 4000},
            .fixed = 1},
        1234},
       R"({"temp":30.9})"},
      {"integer stays integral", {Plain("i"), int8_t{-3}}, R"({"i":-3})"},
      {"max uint64 is the nearest float, never negative",
       {Plain("u"), std::numeric_limits<uint64_t>::max()},
       R"({"u":18446744073709552000})"},
      {"decimal multiplier has no binary error", {Tag{.id = "m", .mod = 3}, 0.1}, R"({"m":0.3})"},
      {"float32 enters as its shortest decimal", {Tag{.id = "f", .mod = 3}, 0.1f}, R"({"f":0.3})"},
      {"small float in exponent form", {Plain("e"), 1e-7}, R"({"e":1e-7})"},
      {"large float in exponent form", {Plain("e"), 1e21}, R"({"e":1e+21})"},
      {"bytes as hex, never scaled",
       {Tag{.id = "b", .tag_value = TagValue{.min_raw = 1000}, .range = keep_positive_save_rest},
        AnyValue::Bytes{0x0a, 0xff}},
       R"({"b":"hex__0aff"})"},
      {"text unscaled", {Tag{.id = "s", .mod = 10}, "12.5"}, R"({"s":"12.5"})"},
      {"boolean as number", {Tag{.id = "on", .mod = 10}, true}, R"({"on":1})"},
      {"reference followed, not scaled",
       {Tag{.id = "r", .mod = 10}, AnyValue::Reference(7)},
       R"({"r":7})"},
      {"failing value kept beside a discarded one",
       {Tag{.id = "t", .range = keep_positive_save_rest}, -5},
       R"({"t__invalid":-5})"},
      {"first matching invalid condition gives the type",
       {Tag{.id = "t", .range = reject_below_zero_or_ten}, -1},
       R"({"t__invalid":-1,"t__invalid__type":"A"})"},
      {"id used as configured, untrimmed", {Plain(" x "), 1}, R"({" x ":1})"},
  };
  for (const Case& c : cases) {
    FakeMQ mq;
    // A fresh output for each case: ids such as "t" recur, and a value saved by one case could
    // otherwise enter the range check of the next.
    DataOutput out(&mq, config_, &tables_);
    ASSERT_TRUE(out.WritePoints(CallContext(), PointOf({c.field})).ok()) << c.name;
    ASSERT_EQ(mq.published().size(), 1u) << c.name;
    EXPECT_EQ(mq.published()[0].payload, BodyWithFields(c.fields)) << c.name;
  }
  EXPECT_TRUE(logs_.Records().empty());
}

TEST_F(PointWritingTest, BodyCarriesPointMembersInOrderAndFieldsSortedByName) {
  Point p{.table = "t1",
          .id = "d1",
          .cid = "c<1>",
          .fields = {{Plain("b"), 2}, {Plain("a"), 1}, {Plain("B"), 3}, {Plain("é"), 4}},
          .unix_time = kTime,
          .field_types = std::map<std::string, std::string>{{"b", "int"}, {"a", "float"}}};
  ASSERT_TRUE(out_.WritePoints(CallContext(), p).ok());
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0].parts, (std::vector<std::string>{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(published()[0].payload, R"({"id":"d1","cid":"c\u003c1\u003e","source":"device",)"
                                    R"("fields":{"B":3,"a":1,"b":2,"é":4},"time":1700000000000,)"
                                    R"("fieldTypes":{"a":"float","b":"int"}})");
}

TEST_F(PointWritingTest, TimeZeroMeansNowAndEmptyFieldTypesIsAnObject) {
  Point p = PointOf({{Plain("a"), 1}});
  p.unix_time = 0;
  // emplace() makes a map that is present but empty, written as {}; an unset one would be written
  // as null.
  p.field_types.emplace();
  ASSERT_TRUE(out_.WritePoints(CallContext(), p).ok());
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0].payload, R"({"id":"d1","cid":"","source":"device","fields":{"a":1},)"
                                    R"("time":1714521600123,"fieldTypes":{}})");
}

TEST_F(PointWritingTest, LaterFieldWithSameIdOverwrites) {
  ASSERT_TRUE(out_.WritePoints(CallContext(), PointOf({{Plain("a"), 1}, {Plain("a"), "x"}})).ok());
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0].payload, BodyWithFields(R"({"a":"x"})"));
}

TEST_F(PointWritingTest, EntryChecks) {
  tables_.tables = {{"one", {"t9"}}, {"two", {"ta", "tb"}}};
  struct Case {
    const char* name;
    std::string table;
    std::string device;
    std::vector<Field> fields;
    const char* error;        // empty: published
    const char* topic_table;  // third topic part when published
  };
  const std::vector<Field> some = {{Plain("a"), 1}};
  // Device "one" is listed in t9 alone and can be resolved; "two" is in ta and tb, which is an
  // error unless the caller names a table. The given "zz" goes into the topic although the
  // directory does not list it. When both ids are empty the table error is returned, so the table
  // is settled before the device id is looked at.
  const Case cases[] = {
      {"table resolved from the one listing table", "", "one", some, "", "t9"},
      {"given table used without lookup", "zz", "two", some, "", "zz"},
      {"device in no table", "", "none", some, "传入表id为空且未在配置中找到", ""},
      {"device in two tables", "", "two", some, "传入表id为空且在配置中找到多个表id", ""},
      {"no table and no device", "", "", some, "传入表id为空且未在配置中找到", ""},
      {"no device", "t1", "", some, "设备id为空", ""},
      {"no fields", "t1", "d1", {}, "采集数据有空值", ""},
  };
  for (const Case& c : cases) {
    FakeMQ mq;
    DataOutput out(&mq, config_, &tables_);
    const Error err = out.WritePoints(
        CallContext(), Point{.table = c.table, .id = c.device, .fields = c.fields, .unix_time = 1});
    EXPECT_EQ(err.Text(), c.error) << c.name;
    if (*c.error != '\0') {
      EXPECT_TRUE(mq.published().empty()) << c.name;
      continue;
    }
    ASSERT_EQ(mq.published().size(), 1u) << c.name;
    EXPECT_EQ(mq.published()[0].parts,
              (std::vector<std::string>{"data", "p1", c.topic_table, c.device}))
        << c.name;
  }
  EXPECT_TRUE(logs_.Records().empty());
}

TEST(PointWritingWithoutConfiguration, DeviceIsInNoTable) {
  const Config config = TestConfig();
  FakeMQ mq;
  DataOutput out(&mq, config, nullptr);
  EXPECT_EQ(out.WritePoints(CallContext(), Point{.id = "d1", .fields = {{Plain("a"), 1}}}).Text(),
            "传入表id为空且未在配置中找到");
}

TEST_F(PointWritingTest, UnusableFieldsAreLoggedAndSkippedWhileOthersAreWritten) {
  // Five fields fail and "ok" survives. The second id is made of a space, a tab and a no-break
  // space and counts as empty; an id with other characters keeps its blanks, as " x " does in
  // ConvertsEachKindOfValue.
  const Point p = PointOf({
      {Plain("empty"), AnyValue()},
      {Plain(" \t\u00a0"), 1},
      {Plain("inf"), std::numeric_limits<double>::infinity()},
      {Plain("nan32"), std::numeric_limits<float>::quiet_NaN()},
      {Plain("list"), AnyValue::List{1, 2}},
      {Plain("ok"), 2},
  });
  ASSERT_TRUE(out_.WritePoints(CallContext(), p).ok());
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0].payload, BodyWithFields(R"({"ok":2})"));

  const Records records = logs_.Records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0]["level"], "WARN");
  EXPECT_EQ(records[0]["msg"], "存数据点: 设备表=t1,设备=d1. 设备数据点值为空");
  EXPECT_EQ(records[1]["level"], "ERROR");
  EXPECT_EQ(records[1]["msg"], "存数据点: 设备表=t1,设备=d1. 设备数据点标识为空");
  for (int i : {2, 3}) {
    const std::string msg = records[i]["msg"];
    const std::string tag = i == 2 ? "inf" : "nan32";
    EXPECT_EQ(records[i]["level"], "ERROR");
    EXPECT_EQ(msg.rfind("存数据点: 设备表=t1,设备=d1,数据点=" + tag + ",值=", 0), 0u) << msg;
    EXPECT_TRUE(msg.ends_with(". 设备数据点值不合法")) << msg;
  }
  EXPECT_NE(records[2]["msg"].get<std::string>().find("Inf."), std::string::npos);
  EXPECT_EQ(records[4]["level"], "ERROR");
  EXPECT_EQ(records[4]["msg"], "存数据点: 设备表=t1,设备=d1,数据点=list. 设备数据点转类型失败");
  EXPECT_EQ(records[4]["detail"],
            "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, "
            "float32, float64, string, bool");
  for (const auto& r : records) {
    EXPECT_EQ(r["table"], "t1");
    EXPECT_EQ(r["group"], "g1");
  }
}

TEST_F(PointWritingTest, GroupLeftOutOfTheLogContextWhenNotSet) {
  // Stored after out_ was built, and still seen: the output reads the group from the shared Config
  // when it writes.
  config_.group_id.Store("");
  ASSERT_FALSE(out_.WritePoints(CallContext(), PointOf({{Plain("a"), AnyValue()}})).ok());
  const Records records = logs_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["table"], "t1");
  EXPECT_FALSE(records[0].contains("group"));
}

TEST_F(PointWritingTest, ScaledValueBeyondFloatRangeFailsOnlyItsOwnMember) {
  const Range fixed_zero_below_zero{
      .method = "valid",
      .conditions = {RangeCondition{.mode = "number", .condition = "greater", .value = 0}},
      .active = "fixed",
      .fixed_value = 0,
      .invalid_action = "save"};
  // Multiplying by 10 takes both values past the largest double, about 1.8e308. "big" has no range
  // and loses its member. "low" becomes -Inf, which is not above 0, so the fixed 0 replaces it;
  // the failed value to be saved beside it cannot be encoded, which costs low__invalid and a log
  // record but not "low" itself.
  const Point p = PointOf({
      {Tag{.id = "big", .mod = 10}, 1e308},
      {Tag{.id = "low", .mod = 10, .range = fixed_zero_below_zero}, -1e308},
      {Plain("ok"), 1},
  });
  ASSERT_TRUE(out_.WritePoints(CallContext(), p).ok());
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0].payload, BodyWithFields(R"({"low":0,"ok":1})"));
  const Records records = logs_.Records();
  EXPECT_EQ(Lines(records),
            (std::vector<std::pair<std::string, std::string>>{
                {"ERROR", "存数据点: 设备表=t1,设备=d1,数据点=big. 设备数据点转类型失败"},
                {"ERROR", "存数据点: 设备表=t1,设备=d1,数据点=low. 设备原始数据点转类型失败"}}));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["detail"], "json: unsupported value: +Inf");
  EXPECT_EQ(records[1]["detail"], "json: unsupported value: -Inf");
}

TEST_F(PointWritingTest, NothingLeftToPublish) {
  // 101 is over the limit of 100. The range drops it by configuration, which logs nothing, whereas
  // a missing value logs one record; both leave the message without fields.
  const Range discard_over_100{
      .min_value = 0, .max_value = 100, .active = "discard", .invalid_action = "keep"};
  struct Case {
    const char* name;
    Field field;
    size_t log_records;
  };
  const Case cases[] = {
      {"only field has no value", {Plain("a"), AnyValue()}, 1},
      {"only field discarded by its range", {Tag{.id = "a", .range = discard_over_100}, 101}, 0},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    FakeMQ mq;
    DataOutput out(&mq, config_, &tables_);
    EXPECT_EQ(out.WritePoints(CallContext(), PointOf({c.field})).Text(), "数据点为空值") << c.name;
    EXPECT_TRUE(mq.published().empty()) << c.name;
    EXPECT_EQ(logs.Records().size(), c.log_records) << c.name;
  }
}

// Delta limited to ±10 per reading, clamped to the bound when exceeded.
Tag DeltaLimited(std::string id) {
  return Tag{.id = std::move(id),
             .range = Range{.method = "valid",
                            .conditions = {RangeCondition{.mode = "delta",
                                                          .condition = "range",
                                                          .min_value = -10,
                                                          .max_value = 10,
                                                          .default_condition = true}},
                            .active = "boundary"}};
}

TEST_F(PointWritingTest, SavedValueFeedsTheNextRangeCheckOfTheSameDataPoint) {
  struct Step {
    const char* device;
    int raw;
    const char* fields;
  };
  // What is saved is the clamped result, not the raw reading. Had 150 been saved in the second
  // step, 105 would be 45 below it and be clamped to 140; against the saved 110 the change is -5
  // and passes.
  const Step steps[] = {
      {"d1", 100, R"({"temp":100})"},  // nothing saved yet: delta cannot be tested
      {"d1", 150, R"({"temp":110})"},  // clamped to the saved 100 + 10
      {"d1", 105, R"({"temp":105})"},  // within 10 of the saved 110
      {"d2", 500, R"({"temp":500})"},  // another device has its own history
  };
  for (const Step& s : steps) {
    const Point p{
        .table = "t1", .id = s.device, .fields = {{DeltaLimited("temp"), s.raw}}, .unix_time = 1};
    ASSERT_TRUE(out_.WritePoints(CallContext(), p).ok());
    EXPECT_NE(published().back().payload.find(std::string(R"("fields":)") + s.fields),
              std::string::npos)
        << s.device << " " << s.raw << ": " << published().back().payload;
  }
  EXPECT_EQ(out_.value_cache().Load("t1__d1__temp"), 105.0);
  EXPECT_EQ(out_.value_cache().Load("t1__d2__temp"), 500.0);
}

TEST_F(PointWritingTest, LimitModeResultsAreNotSaved) {
  // A range without a method uses the plain limits of 0 to 100. 150 is over, and "latest" asks for
  // the last saved value, but the 50 was not saved in this mode, so temp drops out. "x" keeps the
  // message from being empty, which would be an error.
  const Tag limited{.id = "temp",
                    .range = Range{.min_value = 0, .max_value = 100, .active = "latest"}};
  ASSERT_TRUE(out_.WritePoints(CallContext(), PointOf({{limited, 50}, {Plain("x"), 1}})).ok());
  ASSERT_TRUE(out_.WritePoints(CallContext(), PointOf({{limited, 150}, {Plain("x"), 1}})).ok());
  EXPECT_EQ(published().back().payload, BodyWithFields(R"({"x":1})"));
  EXPECT_EQ(out_.value_cache().Load("t1__d1__temp"), std::nullopt);
}

TEST_F(PointWritingTest, QueueFailureIsReturnedAndTheSavedValueStays) {
  mq_.FailWith(Error::New("broker down"));
  EXPECT_EQ(out_.WritePoints(CallContext(), PointOf({{DeltaLimited("temp"), 42}})).Text(),
            "broker down");
  // The value is saved before the message is published and is not taken back when the queue
  // refuses.
  EXPECT_EQ(out_.value_cache().Load("t1__d1__temp"), 42.0);
}

TEST_F(PointWritingTest, PublishContextExpiresAfterTheQueueTimeoutWhateverTheCaller) {
  // The caller's context is cancelled before the write. The queue must still get a live one, so
  // the publish context does not inherit the caller's cancellation.
  auto [caller, cancel] = CallContext().WithCancel();
  cancel();
  const auto before = CallContext::Clock::now();
  ASSERT_TRUE(out_.WritePoints(caller, PointOf({{Plain("a"), 1}})).ok());
  const auto after = CallContext::Clock::now();
  ASSERT_EQ(published().size(), 1u);
  const Published got = published()[0];
  EXPECT_FALSE(got.done);
  ASSERT_TRUE(got.deadline.has_value());
  // The exact start of the 5 seconds is unknown, but it lies between the two clock readings, so
  // the deadline is bracketed by both.
  EXPECT_GE(*got.deadline, before + std::chrono::seconds(5));
  EXPECT_LE(*got.deadline, after + std::chrono::seconds(5));
}

TEST_F(PointWritingTest, ConcurrentWritersShareTheSavedValues) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 100;
  {
    // jthread joins in its destructor, so the inner block ends with the writes done and the checks
    // after it see the final state.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([this, t] {
        // Four threads share two devices, so each device's saved value has two writers. The values
        // depend on how the threads interleave, so the test checks the message count and that a
        // value exists.
        const std::string device = "d" + std::to_string(t % 2);
        for (int i = 1; i <= kWrites; ++i) {
          const Point p{
              .table = "t1", .id = device, .fields = {{DeltaLimited("temp"), i}}, .unix_time = 1};
          EXPECT_TRUE(out_.WritePoints(CallContext(), p).ok());
        }
      });
    }
  }
  EXPECT_EQ(published().size(), size_t{kThreads * kWrites});
  EXPECT_TRUE(out_.value_cache().Load("t1__d0__temp").has_value());
  EXPECT_TRUE(out_.value_cache().Load("t1__d1__temp").has_value());
}

TEST(PointWritingDebug, WholeMessageLoggedBeforePublishOnlyWhenDebugIsOn) {
  const Config config = TestConfig();
  for (logger::LogLevel level : {4u, 5u}) {
    LogCapture logs(level);
    FakeMQ mq;
    DataOutput out(&mq, config, nullptr);
    // The queue refuses the message, yet at level 5 the record is there with its success text,
    // which places the logging before the outcome of the publish is known.
    mq.FailWith(Error::New("refused"));
    EXPECT_FALSE(out.WritePoints(CallContext(), PointOf({{Plain("a"), 1}})).ok());
    const Records records = logs.Records();
    if (level == 4) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["level"], "DEBUG");
    EXPECT_EQ(records[0]["msg"], "存数据点: 设备表=t1,设备=d1,数据=" +
                                     BodyWithFields(R"({"a":1})") + ". 保存数据成功");
  }
}

}  // namespace
}  // namespace tcd::output
