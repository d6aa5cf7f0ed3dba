/*
 * Drives DataOutput against a fake queue and checks the topic parts, JSON bodies, deadlines and
 * errors it produces for warnings, warning recoveries and driver logs, then the text forms of
 * times. The tests share a fixture with fixed settings, a clock stopped at kNow and a fixed
 * process zone, so bodies can be compared as exact strings. A test calls a write or log method and
 * reads back what the queue recorded. Warning and recovery writes return their error, while log
 * calls return nothing and show a failure in a drop counter and the process log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sdk/driver/output/data_output.h"
#include "sdk/driver/output/time_text.h"
#include "tests/sdk/driver/output/output_test_support.h"

namespace tcd::output {
namespace {

using entity::AnyValue;
using entity::Range;
using entity::RangeCondition;
using entity::Tag;
using entity::TagValue;
using entity::Warn;
using entity::WarnRecovery;
using entity::WarnTag;
using entity::ZonedTime;
using testing::FakeMQ;
using testing::FakeTables;
using testing::kNow;
using testing::LogCapture;
using testing::Published;
using testing::ScopedTimeZone;
using Parts = std::vector<std::string>;

// 2024-05-01T10:20:30+08:00
const ZonedTime kBeijingMorning{
    .time = std::chrono::system_clock::time_point(std::chrono::seconds(1714530030)),
    .utc_offset = std::chrono::hours(8)};

// The project is the second topic part in the warning, recovery and levelled log topics, and the 3
// s timeout is what the deadline tests add to their clock readings.
Config TestConfig() {
  Config c;
  c.project = "p1";
  c.mq.timeout = std::chrono::seconds(3);
  return c;
}

class WarningAndLogTest : public ::testing::Test {
 protected:
  // In a POSIX zone string the number is what must be added to local time to reach UTC, so "CST-8"
  // means UTC+8. kNow is midnight UTC on 2024-05-01 and therefore prints as 08:00 in these tests.
  WarningAndLogTest()
      : tz_("CST-8"), config_(TestConfig()), out_(&mq_, config_, &tables_, [] { return kNow; }) {}

  // Returned by value, so a loop or an index over the call works on a temporary that lives long
  // enough for that statement.
  std::vector<Published> published() { return mq_.published(); }

  ScopedTimeZone tz_;
  Config config_;
  FakeMQ mq_;
  FakeTables tables_;
  LogCapture logs_;
  // Declared last because members are built in declaration order and destroyed in reverse: the
  // zone, settings and fakes exist before out_ receives them, and the fakes outlive the object
  // that was given their addresses.
  DataOutput out_;
};

TEST_F(WarningAndLogTest, WarningBodyAndTopic) {
  const Warn w{
      .id = "w1",
      .table_id = "t1",
      .table_data_id = "d1",
      .level = "high",
      .ruleid = "r1",
      .fields =
          std::vector<WarnTag>{
              {Tag{.id = "temp",
                   .name = "温度",
                   .tag_value =
                       TagValue{.min_value = 0, .max_value = 100, .min_raw = 0, .max_raw = 4000},
                   .fixed = 1,
                   .mod = 0.5,
                   .range = Range{.method = "valid",
                                  .conditions = {RangeCondition{
                                      .mode = "number", .condition = "greater", .value = 1.5}},
                                  .active = "fixed",
                                  .fixed_value = 0,
                                  .invalid_action = "save"}},
               30.9},
              {Tag{.id = "raw"}, AnyValue::Bytes{'h', 'i'}}},
      .warning_type = std::vector<std::string>{"over", "fast"},
      .processed = "no",
      .time = kBeijingMorning,
      .alert = true,
      .status = "open",
      .handle = false,
      .desc = "a<b"};
  ASSERT_TRUE(out_.WriteWarning(CallContext(), w).ok());
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0].parts, (Parts{"warningStorage", "p1", "t1", "d1"}));
  EXPECT_EQ(
      published()[0].payload,
      R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},)"
      R"("level":"high","ruleid":"r1","fields":[)"
      R"({"id":"temp","name":"温度","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,)"
      R"("maxRaw":4000},"fixed":1,"mod":0.5,"range":{"method":"valid","minValue":null,)"
      R"("maxValue":null,"conditions":[{"mode":"number","condition":"greater","minValue":null,)"
      R"("maxValue":null,"value":1.5,"defaultCondition":false,"invalidType":""}],)"
      R"("active":"fixed","fixedValue":0,"invalidAction":"save"},"value":30.9},)"
      R"({"id":"raw","name":"","tagValue":null,"fixed":null,"mod":null,"range":null,)"
      R"("value":"aGk="}],)"
      R"("type":["over","fast"],"processed":"no","time":"2024-05-01T10:20:30+08:00",)"
      R"("alert":true,"status":"open","handle":false,"desc":"a\u003cb"})");
}

// Lists that were not set become null, not empty arrays. A missing time is filled from the
// injected clock and written in the process zone, hence 08:00:00+08:00 for kNow.
TEST_F(WarningAndLogTest, WarningWithoutListsOrTime) {
  ASSERT_TRUE(out_.WriteWarning(CallContext(), Warn{.table_id = "t1", .table_data_id = "d1"}).ok());
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0].payload,
            R"({"id":"","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},)"
            R"("level":"","ruleid":"","fields":null,"type":null,"processed":"",)"
            R"("time":"2024-05-01T08:00:00+08:00","alert":false,"status":"","handle":false,)"
            R"("desc":""})");
}

TEST_F(WarningAndLogTest, WarningEntryChecks) {
  // The key is a device id and the value holds the ids of the tables that list it. For "blank" the
  // lookup finds exactly one table, but its id is empty, so the empty check must also hold after
  // the lookup.
  tables_.tables = {{"one", {"t9"}}, {"two", {"ta", "tb"}}, {"blank", {""}}};
  struct Case {
    const char* name;
    std::string table;
    std::string device;
    const char* error;
  };
  // An empty error text stands for success.
  const Case cases[] = {
      {"table resolved from the one listing table", "", "one", ""},
      {"device in no table", "", "none", "传入表id为空且未在配置中找到"},
      {"device in two tables", "", "two", "传入表id为空且在配置中找到多个表id"},
      {"no device", "t1", "", "设备id为空"},
      {"device listed under an empty table id", "", "blank", "表id为空"},
  };
  for (const Case& c : cases) {
    // A fresh queue per case keeps the expected count at one or zero whatever the earlier cases
    // sent.
    FakeMQ mq;
    DataOutput out(&mq, config_, &tables_);
    const Error err =
        out.WriteWarning(CallContext(), Warn{.table_id = c.table, .table_data_id = c.device});
    EXPECT_EQ(err.Text(), c.error) << c.name;
    if (*c.error != '\0') {
      EXPECT_TRUE(mq.published().empty()) << c.name;
    } else {
      ASSERT_EQ(mq.published().size(), 1u) << c.name;
      // The topic carries t9, the id that was looked up, although the warning itself named no
      // table.
      EXPECT_EQ(mq.published()[0].parts, (Parts{"warningStorage", "p1", "t9", "one"})) << c.name;
    }
  }
}

// JSON has no form for NaN. The write must report that and send nothing, instead of publishing a
// body with a substitute in place of the value.
TEST_F(WarningAndLogTest, WarningValueThatJsonCannotHoldIsAnError) {
  const Warn w{
      .table_id = "t1",
      .table_data_id = "d1",
      .fields = std::vector<WarnTag>{{Tag{.id = "x"}, std::numeric_limits<double>::quiet_NaN()}}};
  EXPECT_EQ(out_.WriteWarning(CallContext(), w).Text(), "json: unsupported value: NaN");
  EXPECT_TRUE(published().empty());
}

TEST_F(WarningAndLogTest, RecoveryBodyAndTopic) {
  // The recovery time has the same instant as kBeijingMorning but no offset set, so it prints as
  // 02:20:30Z and is not shifted into the process zone.
  const WarnRecovery r{.id = {"w1", "w2"},
                       .data = {.recovery_time = ZonedTime{.time = kBeijingMorning.time},
                                .recovery_fields = std::vector<WarnTag>{{Tag{.id = "a"}, 1}}}};
  ASSERT_TRUE(out_.WriteWarningRecovery(CallContext(), "t1", "d1", r).ok());
  // Without data the recovery time falls back to the clock in the process zone, and the unset
  // field list is written as null.
  ASSERT_TRUE(
      out_.WriteWarningRecovery(CallContext(), "t1", "d1", WarnRecovery{.id = {"w3"}}).ok());
  ASSERT_EQ(published().size(), 2u);
  EXPECT_EQ(published()[0].parts, (Parts{"warningUpdate", "p1", "t1", "d1"}));
  EXPECT_EQ(published()[0].payload,
            R"({"id":["w1","w2"],"data":{"recoveryTime":"2024-05-01T02:20:30Z",)"
            R"("recoveryFields":[{"id":"a","name":"","tagValue":null,"fixed":null,"mod":null,)"
            R"("range":null,"value":1}]}})");
  EXPECT_EQ(published()[1].payload,
            R"({"id":["w3"],"data":{"recoveryTime":"2024-05-01T08:00:00+08:00",)"
            R"("recoveryFields":null}})");
}

TEST_F(WarningAndLogTest, RecoveryEntryChecks) {
  struct Case {
    std::string table;
    std::string device;
    std::vector<std::string> ids;
    const char* error;
  };
  // d1 is listed in exactly one table, so a lookup like the one for warnings would succeed and the
  // first case would then get no error.
  tables_.tables = {{"d1", {"t1"}}};
  // The checks run in the order table, device, warning ids: the second case lacks all three and
  // reports the table.
  const Case cases[] = {
      {"", "d1", {"w1"}, "表id为空"},  // never resolved from the device
      {"", "", {}, "表id为空"},
      {"t1", "", {"w1"}, "设备id为空"},
      {"t1", "d1", {}, "报警id为空"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(out_.WriteWarningRecovery(CallContext(), c.table, c.device, WarnRecovery{.id = c.ids})
                  .Text(),
              c.error);
  }
  EXPECT_TRUE(published().empty());
}

TEST_F(WarningAndLogTest, WarningPublishesExpireAfterTheQueueTimeout) {
  // The caller is cancelled before either write. Both must still succeed, with a deadline of their
  // own that does not come from the caller.
  auto [caller, cancel] = CallContext().WithCancel();
  cancel();
  // The deadline is set somewhere between the two clock readings, so before + 3 s and after + 3 s
  // bound it without any tolerance.
  const auto before = CallContext::Clock::now();
  ASSERT_TRUE(out_.WriteWarning(caller, Warn{.table_id = "t1", .table_data_id = "d1"}).ok());
  ASSERT_TRUE(out_.WriteWarningRecovery(caller, "t1", "d1", WarnRecovery{.id = {"w"}}).ok());
  const auto after = CallContext::Clock::now();
  ASSERT_EQ(published().size(), 2u);
  for (const Published& p : published()) {
    EXPECT_FALSE(p.done);
    ASSERT_TRUE(p.deadline.has_value());
    EXPECT_GE(*p.deadline, before + std::chrono::seconds(3));
    EXPECT_LE(*p.deadline, after + std::chrono::seconds(3));
  }
}

// The queue's error text reaches the caller unchanged, with nothing put in front of it.
TEST_F(WarningAndLogTest, WarningAndRecoveryReturnTheQueueError) {
  mq_.FailWith(Error::New("broker down"));
  EXPECT_EQ(out_.WriteWarning(CallContext(), Warn{.table_id = "t1", .table_data_id = "d1"}).Text(),
            "broker down");
  EXPECT_EQ(out_.WriteWarningRecovery(CallContext(), "t1", "d1", WarnRecovery{.id = {"w"}}).Text(),
            "broker down");
}

// The level calls build logs/project/level/table/device and keep an empty table id as an empty
// part, where a warning would look it up or be refused. Log puts its topic after "logs" as one
// part, slash included, and adds no project.
TEST_F(WarningAndLogTest, DriverLogTopicsAndBodies) {
  out_.LogInfo("t1", "d1", "ok");
  out_.LogError("", "d1", "bad");
  out_.LogDebug("t1", "d1", 42);
  out_.LogWarn("t1", "d1", nlohmann::json{{"b", 1.5}, {"a", "<x>"}});
  out_.Log("x/y", nullptr);
  // A record (a command's run log) keeps the order of its fields; a map's keys are sorted.
  out_.LogInfo("t1", "d1",
               nlohmann::ordered_json{
                   {"serialNo", "s1"}, {"status", "Success"}, {"time", 7}, {"desc", "执行成功"}});
  struct Want {
    Parts parts;
    const char* message;
  };
  const Want want[] = {
      {{"logs", "p1", "info", "t1", "d1"}, R"("ok")"},
      {{"logs", "p1", "error", "", "d1"}, R"("bad")"},
      {{"logs", "p1", "debug", "t1", "d1"}, "42"},
      {{"logs", "p1", "warn", "t1", "d1"}, R"({"a":"\u003cx\u003e","b":1.5})"},
      {{"logs", "x/y"}, "null"},
      {{"logs", "p1", "info", "t1", "d1"},
       R"({"serialNo":"s1","status":"Success","time":7,"desc":"执行成功"})"},
  };
  // Taken after the last call, so after + 3 s is an upper limit for the deadlines of all the
  // entries.
  const auto after = CallContext::Clock::now();
  const std::vector<Published> got = published();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].parts, want[i].parts) << i;
    // The entry's time is local date and time without an offset, unlike the RFC 3339 form in
    // warning bodies.
    EXPECT_EQ(got[i].payload,
              std::string(R"({"message":)") + want[i].message + R"(,"time":"2024-05-01 08:00:00"})")
        << i;
    // A full queue holds a log entry up for mq.timeout at most.
    ASSERT_TRUE(got[i].deadline.has_value()) << i;
    EXPECT_LE(*got[i].deadline, after + std::chrono::seconds(3)) << i;
  }
}

// A driver-log entry that cannot be encoded or published is dropped and counted; the process log
// says so at the first and then every thousandth.
TEST_F(WarningAndLogTest, DriverLogFailuresAreDroppedAndCounted) {
  // Infinity cannot be encoded, so this entry is dropped before it reaches the queue and makes the
  // count 1.
  out_.LogInfo("t1", "d1", std::numeric_limits<double>::infinity());
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(out_.logs_dropped(), 1);
  mq_.FailWith(Error::New("broker down"));
  for (int i = 0; i < 1000; ++i) out_.LogError("t1", "d1", "lost");
  // The fake queue records a publish even when it is set to fail, so these 1000 attempts are
  // visible although all were dropped.
  EXPECT_EQ(published().size(), 1000u);
  EXPECT_EQ(out_.logs_dropped(), 1001);
  std::vector<std::string> warnings;
  for (const auto& r : logs_.Records()) warnings.push_back(r.value("msg", ""));
  // The infinity is drop 1 and the loop makes drops 2 to 1001. Lines appear at totals 1 and 1000,
  // the latter at the loop's 999th pass, and drop 1001 adds none.
  ASSERT_EQ(warnings.size(), 2u);
  // rfind with position 0 can match only at the start, so this is a prefix test; the encoder's own
  // error text follows the prefix.
  EXPECT_EQ(warnings[0].rfind("驱动日志未能发送, 已丢弃(累计 1 条): ", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1], "驱动日志未能发送, 已丢弃(累计 1000 条): broker down");
}

// With the MQTT offline buffer on, a publish only queues: a log entry that finds the queue full
// is not held up for room (its deadline is now). Without the buffer it waits for its own result
// up to mq.timeout, as a point does.
TEST_F(WarningAndLogTest, DriverLogsDoNotWaitForRoomInTheQueue) {
  for (const int64_t buffer_size : {10000, 0}) {
    Config config = TestConfig();
    config.mq.type = "MQTT";
    config.mq.mqtt.buffer_size = buffer_size;
    FakeMQ mq;
    DataOutput out(&mq, config, &tables_, [] { return kNow; });
    const auto before = CallContext::Clock::now();
    out.LogInfo("t1", "d1", "x");
    const auto after = CallContext::Clock::now();
    ASSERT_EQ(mq.published().size(), 1u);
    const auto deadline = mq.published()[0].deadline;
    ASSERT_TRUE(deadline.has_value());
    // With the buffer on, the deadline must lie between the two clock readings themselves; with
    // size 0 both bounds move 3 s later.
    const auto wait = buffer_size > 0 ? std::chrono::seconds(0) : std::chrono::seconds(3);
    EXPECT_GE(*deadline, before + wait) << buffer_size;
    EXPECT_LE(*deadline, after + wait) << buffer_size;
  }
}

TEST(TimeText, Rfc3339KeepsTheTimesOwnOffset) {
  using std::chrono::hours;
  using std::chrono::minutes;
  // The 999 ms show that the fraction is cut off and not rounded: the seconds stay at 30.
  const auto at = kBeijingMorning.time + std::chrono::milliseconds(999);  // 02:20:30.999Z
  struct Case {
    std::chrono::seconds offset;
    const char* want;
  };
  // The offset can change the date as well: 02:20:30Z minus 9:30 is 16:50:30 on the previous day.
  // The half-hour and 45-minute offsets check that minutes are handled, for negative offsets too.
  const Case cases[] = {
      {hours(0), "2024-05-01T02:20:30Z"},
      {hours(8), "2024-05-01T10:20:30+08:00"},
      {-(hours(9) + minutes(30)), "2024-04-30T16:50:30-09:30"},
      {hours(5) + minutes(45), "2024-05-01T08:05:30+05:45"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRfc3339(ZonedTime{.time = at, .utc_offset = c.offset}), c.want);
  }
}

TEST(TimeText, LocalTimesFollowTheProcessZone) {
  // This string carries its own daylight saving rule, from the second Sunday in March to the first
  // Sunday in November. kNow falls inside it, so the offset is -04:00 and midnight UTC becomes
  // 20:00 on the day before.
  ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(FormatRfc3339(LocalZonedTime(kNow)), "2024-04-30T20:00:00-04:00");
  EXPECT_EQ(FormatLocalDateTime(kNow), "2024-04-30 20:00:00");
}

}  // namespace
}  // namespace tcd::output
