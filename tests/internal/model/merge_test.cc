/*
 * Covers the path a table's configuration takes before use: checkModelConfig fills in defaults or
 * reports a fault, TimerBoundError judges one timer, and mergeConfig folds the table's tags and
 * address into its devices. The check tests start from ValidSettings, change a field or two and
 * compare the outcome or the exact error text. checkModelConfig writes into the config it is
 * given, while mergeConfig leaves its argument alone and returns a new Model. Tags and Ids convert
 * between id lists and tags, so that merge order can be compared as plain strings.
 */
#include "internal/model/merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tcd::model {
namespace {

using entity::Tag;

// These four scripts are all that checkModelConfig insists on, so each gets a text that is not
// blank. Buffer size and reconnect interval stay unset, which the check answers with defaults.
TableSettings ValidSettings() {
  return TableSettings{
      .connection_script = "c", .parse_script = "p", .split_script = "s", .command_script = "m"};
}

// Zero and negative values both count as unset: a buffer of -1 becomes 4096 and an interval of -5
// becomes 30. Positive values are kept, even a buffer of 1, and 64 << 20 = 67108864 still passes
// because the upper bound is inclusive.
TEST(CheckModelConfigTest, AppliesDefaults) {
  struct Case {
    int64_t buffer_size;
    int64_t reconnect_interval;
    int64_t want_buffer_size;
    int64_t want_reconnect_interval;
  };
  const Case cases[] = {
      {0, 0, 4096, 30},
      {-1, -5, 4096, 30},
      {8192, 5, 8192, 5},
      {1, 1, 1, 1},
      {int64_t{64} << 20, 1, int64_t{64} << 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.buffer_size << ", " << c.reconnect_interval);
    TableConfig config{.settings = ValidSettings()};
    config.settings.buffer_size = c.buffer_size;
    config.settings.reconnect_interval = c.reconnect_interval;
    ASSERT_TRUE(checkModelConfig(&config).ok());
    EXPECT_EQ(config.settings.buffer_size, c.want_buffer_size);
    EXPECT_EQ(config.settings.reconnect_interval, c.want_reconnect_interval);
  }
}

TEST(CheckModelConfigTest, ReportsFirstMissingHandler) {
  struct Case {
    const char* name;
    // A lambda without captures converts to this plain function pointer, so each row can spoil the
    // settings in its own way.
    void (*blank)(TableSettings*);
    const char* error;
  };
  const Case cases[] = {
      {"parse made of blanks and line breaks",
       [](TableSettings* s) { s->parse_script = " \r\n\t \n"; }, "未定义数据处理脚本"},
      {"parse and command both blank",
       [](TableSettings* s) { s->parse_script = s->command_script = ""; }, "未定义数据处理脚本"},
      {"split", [](TableSettings* s) { s->split_script = "\u3000"; }, "未定义拆包处理脚本"},
      {"connection and command",
       [](TableSettings* s) { s->connection_script = s->command_script = " "; },
       "未定义连接处理脚本"},
      {"command", [](TableSettings* s) { s->command_script = ""; }, "未定义指令处理脚本"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableConfig config{.settings = ValidSettings()};
    c.blank(&config.settings);
    Error err = checkModelConfig(&config);
    EXPECT_EQ(err.Text(), c.error);
    // A rejected table is not given defaults.
    EXPECT_EQ(config.settings.buffer_size, 0);
  }
}

// One byte over the bound, 67108865, is refused rather than cut down to it. The larger value does
// not fit in 32 bits, so it also shows that the text repeats the number in full.
TEST(CheckModelConfigTest, RefusesABufferAboveTheMaximum) {
  for (int64_t size : {(int64_t{64} << 20) + 1, int64_t{100000000000}}) {
    TableConfig config{.settings = ValidSettings()};
    config.settings.buffer_size = size;
    EXPECT_EQ(checkModelConfig(&config).Text(),
              "缓冲区大小 bufferSize=" + std::to_string(size) + " 超出上限 67108864 字节");
  }
}

TEST(CheckModelConfigTest, RefusesAReconnectIntervalAboveTheMaximum) {
  TableConfig config{.settings = ValidSettings()};
  config.settings.reconnect_interval = 86400;
  // The bound itself is accepted; the same config is then reused with just the interval replaced.
  EXPECT_TRUE(checkModelConfig(&config).ok());
  config.settings.reconnect_interval = 18446744073;
  EXPECT_EQ(checkModelConfig(&config).Text(),
            "重连间隔 reconnectInterval=18446744073 超出上限 86400 秒");
}

TEST(TimerBoundErrorTest, NamesTheFieldItsValueAndTheBound) {
  struct Case {
    TimerConfig timer;
    std::string error;
  };
  // The first row sits on all three bounds at once and gives the empty text of a success; each
  // later row breaks a single bound by one. Delay counts milliseconds and interval seconds, yet
  // both bounds are the same span: 2592000 s = 2592000000 ms.
  const Case cases[] = {
      {{.delay_ms = 2592000000, .interval = 2592000, .times = 2147483647}, ""},
      {{.interval = 2592001}, "执行间隔 interval=2592001 超出上限 2592000 秒"},
      {{.delay_ms = 2592000001, .interval = 1}, "延迟 delay=2592000001 超出上限 2592000000 毫秒"},
      {{.interval = 1, .times = 2147483648}, "执行次数 times=2147483648 超出上限 2147483647"},
  };
  for (const Case& c : cases) EXPECT_EQ(TimerBoundError(c.timer).Text(), c.error);
}

// An enabled timer with interval 0 and no script does not stop the table, and neither does an
// empty address, so code that runs after this check cannot count on either.
TEST(CheckModelConfigTest, IgnoresAddressAndTimers) {
  TableConfig config{.settings = ValidSettings()};
  config.settings.address = "";
  config.settings.timers = {TimerConfig{.enabled = true, .interval = 0, .script = ""}};
  EXPECT_TRUE(checkModelConfig(&config).ok());
}

// Repeated ids are kept as given, which the duplicate cases below depend on.
std::vector<Tag> Tags(std::initializer_list<const char*> ids) {
  std::vector<Tag> tags;
  for (const char* id : ids) tags.push_back(Tag{.id = id, .name = std::string("n-") + id});
  return tags;
}

std::vector<std::string> Ids(const std::vector<Tag>& tags) {
  std::vector<std::string> ids;
  for (const Tag& t : tags) ids.push_back(t.id);
  return ids;
}

TEST(MergeConfigTest, MergesTags) {
  struct Case {
    std::vector<Tag> table;
    std::vector<Tag> device;
    std::vector<std::string> want;
  };
  // Device tags come first, then the table tags whose ids the device lacks: a, b merged with b, c
  // gives b, c, a. Duplicates among device tags survive, while table duplicates collapse once the
  // device has tags: a, a with c gives c, a. With no device tags the table's list is taken as it
  // is, a, a included.
  const Case cases[] = {
      {Tags({"a", "b"}), Tags({"b", "c"}), {"b", "c", "a"}},
      {Tags({"a", "a"}), {}, {"a", "a"}},
      {Tags({"a", "a"}), Tags({"c"}), {"c", "a"}},
      {Tags({"a"}), Tags({"c", "c"}), {"c", "c", "a"}},
      {{}, Tags({"c"}), {"c"}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(Ids(c.table)) + " + " +
                 testing::PrintToString(Ids(c.device)));
    Model model{.config = {.tags = c.table}, .devices = {Device{.config = {.tags = c.device}}}};
    Model merged = mergeConfig(model);
    ASSERT_EQ(merged.devices.size(), 1u);
    EXPECT_EQ(Ids(merged.devices[0].config.tags), c.want);
  }
  // The device's own definition wins over the table's one of the same id.
  Model model{.config = {.tags = {Tag{.id = "b", .fixed = 1}}},
              .devices = {Device{.config = {.tags = {Tag{.id = "b", .fixed = 3}}}}}};
  // Whole tags are compared here, because the ids would match whichever definition had won.
  EXPECT_EQ(mergeConfig(model).devices[0].config.tags, (std::vector<Tag>{{.id = "b", .fixed = 3}}));
}

TEST(MergeConfigTest, SettlesIdentifierAndAddress) {
  struct Case {
    const char* name;
    std::string table_address;
    DeviceSettings device;
    DeviceSettings want;
  };
  const Case cases[] = {
      {"own values kept", "t:1", {"M1", "d:2"}, {"M1", "d:2"}},
      {"blank custom id falls back to device id", "t:1", {" \t ", "d:2"}, {"dev", "d:2"}},
      {"blanks around custom id trimmed", "t:1", {"  M1 ", "d:2"}, {"M1", "d:2"}},
      {"empty address takes trimmed table address",
       " 10.0.0.1:80 ",
       {"", ""},
       {"dev", "10.0.0.1:80"}},
      {"blank address takes table address", "t:1", {"", "\u00a0 "}, {"dev", "t:1"}},
      {"blanks around device address trimmed", "t:1", {"", " d:2\n"}, {"dev", "d:2"}},
      {"no address anywhere", "  ", {"", ""}, {"dev", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model model{.config = {.settings = {.address = c.table_address}},
                .devices = {Device{.id = "dev", .config = {.settings = c.device}}}};
    Model merged = mergeConfig(model);
    ASSERT_EQ(merged.devices.size(), 1u);
    EXPECT_EQ(merged.devices[0].config.settings, c.want);
  }
}

// The table's id and project replace whatever a device carries, here "elsewhere" and "other".
// Table commands are not inherited: d1 keeps its own d-cmd and d2 ends with none.
TEST(MergeConfigTest, BuildsNewDeviceList) {
  const CommandDefinition table_cmd{.id = "t-cmd"};
  const CommandDefinition dev_cmd{.id = "d-cmd", .ops = std::vector<Op>{Op{.param = "x"}}};
  Model model{
      .id = "meter",
      .project_id = "plant",
      .config = {.tags = Tags({"a"}),
                 .commands = {table_cmd},
                 .settings = {.address = " h:1 ", .buffer_size = 4096}},
      .devices = {Device{.id = "d1",
                         .project_id = "elsewhere",
                         .model_id = "other",
                         .config = {.commands = {dev_cmd}}},
                  Device{.id = "d2"}},
  };
  // Copied before the call, so that a change mergeConfig made to its argument would show.
  const Model original = model;
  Model merged = mergeConfig(model);

  EXPECT_EQ(model, original);
  EXPECT_EQ(merged.id, "meter");
  EXPECT_EQ(merged.project_id, "plant");
  EXPECT_EQ(merged.config, original.config);
  const std::vector<Device> want = {
      {.id = "d1",
       .project_id = "plant",
       .model_id = "meter",
       .config = {.tags = Tags({"a"}),
                  .commands = {dev_cmd},
                  .settings = {.custom_id = "d1", .address = "h:1"}}},
      {.id = "d2",
       .project_id = "plant",
       .model_id = "meter",
       .config = {.tags = Tags({"a"}), .settings = {.custom_id = "d2", .address = "h:1"}}},
  };
  EXPECT_EQ(merged.devices, want);
}

// The padded address stays as it is: trimming happens on the way into a device, not in the table's
// own settings.
TEST(MergeConfigTest, TableWithoutDevicesIsUnchanged) {
  Model model{.id = "t", .config = {.settings = {.address = "  h:1 "}}};
  EXPECT_EQ(mergeConfig(model), model);
}

}  // namespace
}  // namespace tcd::model
