/*
 * Runs parsed records through RecordsToPoints against a small device registry and checks its two
 * results side by side. The outcomes have one entry for each record, in the same order, while the
 * points hold entries only for the accepted ones. A rejected record must name its reason; an
 * accepted one must carry the table, the device's id, the time and the tag values.
 */
#include "internal/service/record_points.h"

#include <gtest/gtest.h>

#include "internal/model/merge.h"

namespace tcd {
namespace {

using Kind = RecordOutcome::Kind;

// A record must name a device by custom id, M1 or M2; D1 and D2 are the ids that end up in the
// points. The tag order t, u matters, because the first case expects its fields in that order.
DeviceMgr Registry() {
  model::Model m;
  m.id = "t1";
  m.config.settings.address = "127.0.0.1:9000";
  m.config.tags = {entity::Tag{.id = "t"}, entity::Tag{.id = "u"}};
  model::Device d1;
  d1.id = "D1";
  d1.config.settings.custom_id = "M1";
  model::Device d2;
  d2.id = "D2";
  d2.config.settings.custom_id = "M2";
  m.devices = {d1, d2};
  return DeviceMgr::NewDeviceMgr(model::mergeConfig(m), "p", "g");
}

records::ParsedRecord Record(std::string id, std::map<std::string, nlohmann::json> values,
                             int64_t time = 1700000000000) {
  return records::ParsedRecord{std::move(id), time, records::ValueList(std::move(values))};
}

TEST(RecordsToPointsTest, EachRecordBecomesAPointOrSaysWhyNot) {
  const DeviceMgr mgr = Registry();
  struct Case {
    const char* name;
    records::ParsedRecord record;
    Kind kind;
    std::string id;
    std::vector<std::pair<std::string, entity::AnyValue>> fields;  // for kPoint
  };
  const std::vector<Case> cases = {
      {"fields in the order of the tags, numbers as floats",
       Record(" M1 ", {{"u", 2}, {"t", 1.5}, {"x", 9}}),
       Kind::kPoint,
       "M1",
       {{"t", entity::AnyValue(1.5)}, {"u", entity::AnyValue(2.0)}}},
      {"text, flags and lists kept",
       Record("M2", {{"t", "on"}, {"u", nlohmann::json::array({true})}}),
       Kind::kPoint,
       "M2",
       {{"t", entity::AnyValue("on")},
        {"u", entity::AnyValue(entity::AnyValue::List{entity::AnyValue(true)})}}},
      {"blank id", Record("  ", {{"t", 1}}), Kind::kEmptyId, "", {}},
      {"unknown device", Record("M9", {{"t", 1}}), Kind::kUnknownDevice, "M9", {}},
      {"device id is not a custom id", Record("D1", {{"t", 1}}), Kind::kUnknownDevice, "D1", {}},
      {"no values", Record("M1", {}), Kind::kEmptyValues, "M1", {}},
      {"no value is a data point", Record("M1", {{"x", 1}}), Kind::kNoTag, "M1", {}},
  };
  std::vector<records::ParsedRecord> records;
  for (const Case& c : cases) records.push_back(c.record);
  std::vector<RecordOutcome> outcomes;
  std::vector<entity::Point> points = RecordsToPoints("t1", mgr, records, &outcomes);
  ASSERT_EQ(outcomes.size(), cases.size());
  // Moves apart from i: the first two cases bring it to 2 and the five rejected ones leave it
  // there.
  size_t next = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(outcomes[i].kind, c.kind) << c.name;
    EXPECT_EQ(outcomes[i].id, c.id) << c.name;
    // Rejected records stop here, before device is dereferenced and a point is used up.
    if (c.kind != Kind::kPoint) continue;
    ASSERT_LT(next, points.size()) << c.name;
    const entity::Point& p = points[next++];
    EXPECT_EQ(p.table, "t1") << c.name;
    EXPECT_EQ(p.id, outcomes[i].device->id) << c.name;
    EXPECT_EQ(p.unix_time, 1700000000000) << c.name;
    ASSERT_EQ(p.fields.size(), c.fields.size()) << c.name;
    for (size_t f = 0; f < c.fields.size(); ++f) {
      EXPECT_EQ(p.fields[f].tag.id, c.fields[f].first) << c.name;
      EXPECT_EQ(p.fields[f].value, c.fields[f].second) << c.name;
    }
  }
  // Fails when a rejected record has left a surplus point.
  EXPECT_EQ(next, points.size());
  // Needs the first case to stay first. The printed id keeps its blanks and x is still listed,
  // though the point has neither.
  EXPECT_EQ(ShowRecord(records[0]), R"({ID: M1  Time:1700000000000 Values:map[t:1.5 u:2 x:9]})");
}

}  // namespace
}  // namespace tcd
