/*
 * Decodes driver configurations and commands from JSON text and checks the structures that come
 * out, including what a failed decode leaves behind. DecodeDriverInstance keeps values as written;
 * trimming and defaults come later from checkModelConfig and mergeConfig, which one test runs on
 * the decoded fixture. Commands go through DecodeCommand and then EncodeCommand, whose output is
 * compared character for character, key order included. Two tests read instance.json from the
 * source tree, so that file and the values expected here have to change together.
 */
#include "internal/model/model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "internal/model/merge.h"

namespace tcd::model {
namespace {

using entity::Range;
using entity::RangeCondition;
using entity::Tag;
using entity::TagValue;

// A file that cannot be opened is not reported here: the stream yields nothing and the caller gets
// an empty string, so the trouble first shows in the caller's own assertions. TCD_SOURCE_DIR has
// to be defined outside this code.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(TCD_SOURCE_DIR) + "/tests/internal/model/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DecodeDriverInstanceTest, DecodesFullConfiguration) {
  DriverInstance inst;
  ASSERT_TRUE(DecodeDriverInstance(ReadFixture("instance.json"), &inst).ok());

  EXPECT_EQ(inst.id, "drv-tcp-01");
  EXPECT_EQ(inst.name, "车间一 TCP 采集");
  EXPECT_EQ(inst.driver_type, "tcp-client-driver");
  ASSERT_EQ(inst.models.size(), 2u);

  const Model& meter = inst.models[0];
  EXPECT_EQ(meter.id, "meter");
  EXPECT_EQ(meter.project_id, "plant-a");

  // Whole tags are compared, so a field left out below must have come out at its default.
  // "current", for example, must have no scaling record, and its range must have no conditions.
  const std::vector<Tag> tags = {
      {.id = "voltage",
       .name = "电压",
       .tag_value = TagValue{.min_value = 0, .max_value = 500, .min_raw = 0, .max_raw = 4000},
       .fixed = 2,
       .mod = 1.5,
       .range = Range{.method = "valid",
                      .conditions = {{.mode = "number",
                                      .condition = "range",
                                      .min_value = 0,
                                      .max_value = 450,
                                      .default_condition = true,
                                      .invalid_type = "超限"},
                                     {.mode = "rate", .condition = "greater", .value = 20.5}},
                      .active = "boundary",
                      .invalid_action = "save"}},
      {.id = "current",
       .name = "电流",
       .range = Range{.min_value = -10, .max_value = 10, .active = "fixed", .fixed_value = 0}},
      // An empty scaling object is still a scaling record; a null range is none.
      {.id = "state", .name = "状态", .tag_value = TagValue{}},
  };
  EXPECT_EQ(meter.config.tags, tags);

  ASSERT_EQ(meter.config.commands.size(), 1u);
  const CommandDefinition& reset = meter.config.commands[0];
  EXPECT_EQ(reset.id, "reset");
  EXPECT_EQ(reset.name, "复位");
  // ops and params are optional, and reading an empty optional is undefined, so these checks are
  // fatal and come before the first access.
  ASSERT_TRUE(reset.ops.has_value());
  ASSERT_EQ(reset.ops->size(), 1u);
  const Op& op = reset.ops->front();
  EXPECT_EQ(op.index, 3);
  EXPECT_EQ(op.offset, 7);
  EXPECT_EQ(op.area, "coil");
  EXPECT_EQ(op.data_type, "int16");
  EXPECT_TRUE(op.single);
  EXPECT_EQ(op.param, "p");
  EXPECT_EQ(op.value, "AA 01");
  ASSERT_TRUE(reset.params.has_value());
  EXPECT_EQ(reset.params->at("force"), true);
  // The number type is checked on its own because get<double>() below would turn an integer 5 into
  // 5.0 and pass as well.
  EXPECT_TRUE(reset.params->at("delay").is_number_float());
  EXPECT_EQ(reset.params->at("delay").get<double>(), 5.0);

  const TableSettings& s = meter.config.settings;
  // The blanks around the address survive decoding; mergeConfig removes them when it hands the
  // address to a device.
  EXPECT_EQ(s.address, " 10.0.0.5:502 ");
  EXPECT_EQ(s.buffer_size, 8192);
  // A negative interval is no decoding error. checkModelConfig later treats it as unset and puts
  // 30 in its place.
  EXPECT_EQ(s.reconnect_interval, -1);
  EXPECT_EQ(s.parse_script, "function handler(client, data) { return [] }");
  EXPECT_EQ(s.split_script, "function handler(client, data) { return {drop: data.length} }");
  EXPECT_EQ(s.connection_script, "function handler(client, state) {}");
  EXPECT_EQ(s.command_script, "function handler(client, s, t, d, c) { return null }");
  // The second timer names just an interval and a script, so the comparison also demands that it
  // is not enabled and has no delay or count of its own.
  const std::vector<TimerConfig> timers = {
      {.enabled = true,
       .delay_ms = 1500,
       .interval = 10,
       .times = 0,
       .script = "function handler(client, ids) { client.send(Buffer.from('ping')) }"},
      {.interval = 60, .script = "function handler() {}"},
  };
  EXPECT_EQ(s.timers, timers);

  ASSERT_EQ(meter.devices.size(), 2u);
  const Device dev1 = {
      .id = "dev-1",
      .project_id = "plant-a",
      .model_id = "meter",
      .config = {.tags = {{.id = "energy", .name = "电能"}},
                 .settings = {.custom_id = " M01 ", .address = ""}},
  };
  EXPECT_EQ(meter.devices[0], dev1);
  const Device& dev2 = meter.devices[1];
  // The device's own model id is kept here although it sits under the table "meter"; mergeConfig
  // is the step that overwrites it.
  EXPECT_EQ(dev2.model_id, "other-table");
  ASSERT_EQ(dev2.config.commands.size(), 1u);
  EXPECT_EQ(dev2.config.commands[0].id, "open");
  // A command without ops holds no list at all, which is not the same as an empty list;
  // EncodeCommand writes the two differently.
  EXPECT_FALSE(dev2.config.commands[0].ops.has_value());
  EXPECT_EQ(dev2.config.settings.address, "10.0.0.6:502");

  const Model& empty = inst.models[1];
  EXPECT_EQ(empty.id, "empty-table");
  // A script made of blanks decodes without complaint and is refused later by checkModelConfig.
  EXPECT_EQ(empty.config.settings.parse_script, "  \n\t ");
  EXPECT_TRUE(empty.devices.empty());
}

// Letter case is ignored at each level, from TABLES down to MINRAW inside a tag. This covers keys
// alone: the values, such as "t1", come through unchanged.
TEST(DecodeDriverInstanceTest, MatchesKeysWithoutRegardToCase) {
  DriverInstance inst;
  ASSERT_TRUE(DecodeDriverInstance(R"({"TABLES": [{"ID": "t1", "Project": "p",
      "DEVICE": {"Settings": {"BUFFERSIZE": 100, "parsehandler": "x", "Timers": [{"Enabled": true}]},
                 "TAGS": [{"Id": "a", "TagValue": {"MINRAW": 1}}]},
      "Devices": [{"Id": "d", "MODELID": "m", "device": {"settings": {"customId": "c"}}}]}]})",
                                   &inst)
                  .ok());
  ASSERT_EQ(inst.models.size(), 1u);
  const Model& m = inst.models[0];
  EXPECT_EQ(m.id, "t1");
  EXPECT_EQ(m.project_id, "p");
  EXPECT_EQ(m.config.settings.buffer_size, 100);
  EXPECT_EQ(m.config.settings.parse_script, "x");
  ASSERT_EQ(m.config.settings.timers.size(), 1u);
  EXPECT_TRUE(m.config.settings.timers[0].enabled);
  ASSERT_EQ(m.config.tags.size(), 1u);
  EXPECT_EQ(m.config.tags[0].tag_value, TagValue{.min_raw = 1});
  ASSERT_EQ(m.devices.size(), 1u);
  EXPECT_EQ(m.devices[0].model_id, "m");
  EXPECT_EQ(m.devices[0].config.settings.custom_id, "c");
}

// Position does not decide between spellings. The exact "id" stands between "ID" and "Id", so
// neither a first-match nor a last-match rule would give "exact".
TEST(DecodeDriverInstanceTest, ExactKeyWinsOverOtherCase) {
  DriverInstance inst;
  ASSERT_TRUE(DecodeDriverInstance(
                  R"({"tables": [{"ID": "upper", "id": "exact", "Id": "mixed",
                      "device": {"settings": {"BufferSize": 1, "bufferSize": 2}}}]})",
                  &inst)
                  .ok());
  ASSERT_EQ(inst.models.size(), 1u);
  EXPECT_EQ(inst.models[0].id, "exact");
  EXPECT_EQ(inst.models[0].config.settings.buffer_size, 2);
}

// An empty object in the devices list still counts as a device, with each field at its default,
// and an unknown key is skipped together with its nested content.
TEST(DecodeDriverInstanceTest, AbsentKeysLeaveZeroValues) {
  DriverInstance inst;
  ASSERT_TRUE(
      DecodeDriverInstance(R"({"tables": [{"devices": [{}]}], "unknown": {"x": [1.5]}})", &inst)
          .ok());
  ASSERT_EQ(inst.models.size(), 1u);
  EXPECT_EQ(inst.models[0], (Model{.devices = {Device{}}}));
}

// Any malformed value, in any table, rejects the whole document; the text names where it was.
TEST(DecodeDriverInstanceTest, RejectsWholeDocument) {
  // Placed ahead of a bad table, this good one shows that an early success is not kept when a
  // later table fails.
  const std::string ok_table = R"({"id": "good", "device": {"settings": {"bufferSize": 10}}})";
  struct Case {
    const char* name;
    std::string doc;
    const char* error_part;
  };
  // Integer fields go by how a number is written: 3e1 and 100.0 are refused although both are
  // whole. 4294967296 is 2^32, an integer but too large for the 32-bit rounding field. The
  // document that breaks off has no field to name, so its error speaks of the input's end instead.
  const Case cases[] = {
      {"fractional buffer size in second table",
       R"({"tables": [)" + ok_table + R"(, {"device": {"settings": {"bufferSize": 1.5}}}]})",
       "json: cannot unmarshal number 1.5 into field tables[1].device.settings.bufferSize"},
      {"quoted buffer size", R"({"tables": [{"device": {"settings": {"bufferSize": "4096"}}}]})",
       "json: cannot unmarshal string into field tables[0].device.settings.bufferSize"},
      {"exponent reconnect interval",
       R"({"tables": [{"device": {"settings": {"reconnectInterval": 3e1}}}]})",
       "tables[0].device.settings.reconnectInterval"},
      {"integral float timer delay",
       R"({"tables": [{"device": {"settings": {"timers": [{"delay": 100.0}]}}}]})",
       "tables[0].device.settings.timers[0].delay"},
      {"fractional tag rounding", R"({"tables": [{"device": {"tags": [{"fixed": 0.5}]}}]})",
       "tables[0].device.tags[0].fixed"},
      {"tag rounding beyond 32 bits",
       R"({"tables": [{"device": {"tags": [{"fixed": 4294967296}]}}]})", "of type int32"},
      {"fractional op index in device command",
       R"({"tables": [{"devices": [{"device": {"commands": [{"ops": [{"index": 1.5}]}]}}]}]})",
       "tables[0].devices[0].device.commands[0].ops[0].index"},
      {"text for a list", R"({"tables": "meter"})", "json: cannot unmarshal string"},
      {"number for a text", R"({"tables": [{"id": 7}]})", "tables[0].id"},
      {"number for a flag",
       R"({"tables": [{"device": {"settings": {"timers": [{"enabled": 1}]}}}]})",
       "timers[0].enabled"},
      {"not JSON", "{\"tables\": [", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The preset id makes any write visible: after a failure the instance must be neither cleared
    // nor partly filled.
    DriverInstance inst{.id = "untouched"};
    Error err = DecodeDriverInstance(c.doc, &inst);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Text().find(c.error_part), std::string::npos) << err.Text();
    EXPECT_EQ(inst, DriverInstance{.id = "untouched"});
  }
}

// What Start does with each table of a configuration: check it on a copy, then merge.
TEST(DecodeDriverInstanceTest, FixtureTablesCheckAndMerge) {
  DriverInstance inst;
  ASSERT_TRUE(DecodeDriverInstance(ReadFixture("instance.json"), &inst).ok());
  ASSERT_EQ(inst.models.size(), 2u);

  // checkModelConfig writes its defaults into the config, so working on a copy keeps inst.models
  // as it was decoded.
  Model meter = inst.models[0];
  ASSERT_TRUE(checkModelConfig(&meter.config).ok());
  EXPECT_EQ(meter.config.settings.buffer_size, 8192);
  // The fixture's -1 counts as unset and becomes 30, while its buffer size of 8192 is positive and
  // stays.
  EXPECT_EQ(meter.config.settings.reconnect_interval, 30);
  Model merged = mergeConfig(meter);
  ASSERT_EQ(merged.devices.size(), 2u);
  const Device& d1 = merged.devices[0];
  EXPECT_EQ(d1.config.settings, (DeviceSettings{.custom_id = "M01", .address = "10.0.0.5:502"}));
  std::vector<std::string> ids;
  for (const Tag& t : d1.config.tags) ids.push_back(t.id);
  // "energy" is the device's own tag and so leads; the three table tags follow in the table's
  // order.
  EXPECT_EQ(ids, (std::vector<std::string>{"energy", "voltage", "current", "state"}));
  const Device& d2 = merged.devices[1];
  EXPECT_EQ(d2.config.settings, (DeviceSettings{.custom_id = "dev-2", .address = "10.0.0.6:502"}));
  EXPECT_EQ(d2.project_id, "plant-a");
  // The "other-table" seen after decoding has given way to the id of the table that holds the
  // device.
  EXPECT_EQ(d2.model_id, "meter");
  EXPECT_EQ(d2.config.tags, meter.config.tags);

  Model empty = inst.models[1];
  EXPECT_EQ(checkModelConfig(&empty.config).Text(), "未定义数据处理脚本");
}

TEST(CommandTest, DecodesAndEncodesForTheHandler) {
  CommandDefinition c;
  // Input keys may be spelled "value" or "Value", and the unknown "extra" is dropped. The first op
  // leaves index out while the second sets it to 0, so that the output can show the difference.
  ASSERT_TRUE(DecodeCommand(R"({"id": "c1", "name": "写值", "extra": 1,
      "ops": [{"value": {"n": 1, "s": "<&>"}, "offset": -2, "Length": 9},
              {"index": 0, "Value": 12, "dataType": "float"}],
      "params": {"b": [1, 2.5], "a": null}})",
                            &c)
                  .ok());
  std::string text;
  ASSERT_TRUE(EncodeCommand(c, &text).ok());
  EXPECT_EQ(text, R"({"id":"c1","name":"写值","ops":[)"
                  R"({"index":null,"offset":-2,"area":"","dataType":"","single":false,"param":"",)"
                  R"("Value":{"n":1,"s":"\u003c\u0026\u003e"},"Length":0,"ValueBytes":null},)"
                  R"({"index":0,"offset":0,"area":"","dataType":"float","single":false,"param":"",)"
                  R"("Value":12,"Length":0,"ValueBytes":null}],)"
                  R"("params":{"a":null,"b":[1,2.5]}})");
}

TEST(CommandTest, KeepsAbsentListsApartFromEmptyOnes) {
  struct Case {
    const char* doc;
    const char* encoded;
  };
  // Absent and null both come out as null, while [] and {} stay empty containers. Storing ops or
  // params as a plain container instead of an optional would lose that difference.
  const Case cases[] = {
      {R"({"id": "x"})", R"({"id":"x","name":"","ops":null,"params":null})"},
      {R"({"id": "x", "ops": null, "params": null})",
       R"({"id":"x","name":"","ops":null,"params":null})"},
      {R"({"id": "x", "ops": [], "params": {}})", R"({"id":"x","name":"","ops":[],"params":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    CommandDefinition command;
    ASSERT_TRUE(DecodeCommand(c.doc, &command).ok());
    std::string text;
    ASSERT_TRUE(EncodeCommand(command, &text).ok());
    EXPECT_EQ(text, c.encoded);
  }
}

// Being valid JSON is not enough: a top-level array or string, an object in place of the ops list
// and a quoted offset are refused just as text that is no JSON at all.
TEST(CommandTest, RejectsMalformedCommand) {
  for (const char* doc :
       {"[1]", "\"run\"", "{\"ops\": {}}", "{\"ops\": [{\"offset\": \"1\"}]}", "not json"}) {
    SCOPED_TRACE(doc);
    CommandDefinition c;
    EXPECT_FALSE(DecodeCommand(doc, &c).ok());
  }
}

}  // namespace
}  // namespace tcd::model
