/*
 * Parses the text from SchemaJson and compares it piece by piece with the expected form
 * definition: key order, types, titles, descriptions and default scripts. The fixture parses the
 * text anew for each of its tests, so they share no parsed state. Json is an ordered type that
 * keeps keys in document order, and Keys hands that order to the assertions. The last test needs
 * no parsed document; it looks at the raw Schema text and the script constants directly.
 */
#include "internal/model/schema.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tcd::model {
namespace {

using Json = nlohmann::ordered_json;

// The result follows the document's order because Json is ordered_json. With plain nlohmann::json
// the keys would come back sorted, and the order checks below would prove nothing.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class SchemaTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on with a document
  // that did not parse.
  void SetUp() override { ASSERT_NO_THROW(schema_ = Json::parse(SchemaJson())); }
  Json schema_;
};

TEST_F(SchemaTest, IsTheObjectWrappedForEvaluation) {
  // In JavaScript a brace at the start of a statement opens a block; the parentheses make the same
  // text an expression that yields the object.
  EXPECT_EQ(Schema(), "(" + SchemaJson() + ")");
  // Equal addresses mean that both calls return a reference to the same string, not a new one each
  // time.
  EXPECT_EQ(&Schema(), &Schema());
  EXPECT_EQ(Keys(schema_), (std::vector<std::string>{"title", "key", "driver", "model", "device"}));
  EXPECT_EQ(schema_["title"], "TCP-Client");
  EXPECT_EQ(schema_["key"], "tcp-client-driver");
  EXPECT_EQ(schema_["driver"], Json::parse(R"({"properties": {}})"));
}

TEST_F(SchemaTest, TableSettings) {
  const Json& model = schema_["model"]["properties"];
  EXPECT_EQ(Keys(model), (std::vector<std::string>{"settings", "tags", "commands"}));
  const Json& settings = model["settings"];
  EXPECT_EQ(settings["title"], "模型配置");
  EXPECT_EQ(settings["type"], "object");
  // Arrays compare by position, so the order of the names counts too. bufferSize and
  // reconnectInterval are not required, which fits checkModelConfig giving them defaults when
  // unset.
  EXPECT_EQ(settings["required"], Json::parse(R"(["address", "parseHandler", "splitHandler",
                                                   "connectionHandler", "commandHandler"])"));

  // A null description means the property must have no description key, and an empty
  // default_script means it must have no defaultScript key. Absence is checked as strictly as
  // content.
  struct Property {
    const char* key;
    const char* type;
    const char* title;
    const char* description;
    std::string_view default_script;
  };
  // The rows stand in the order the schema must list the properties, so a new property has to be
  // added at its proper place, not just at the end.
  const Property properties[] = {
      {"address", "string", "服务器地址", "目标服务器地址, 格式: IP:Port, 例如: 192.168.1.100:1002",
       ""},
      {"bufferSize", "number", "缓存冲大小(byte)",
       "每个 TCP 连接的缓冲区大小, 默认 4096. 建议设置为最大数据包长度的 3 倍", ""},
      {"reconnectInterval", "number", "重连间隔(s)",
       "与服务器连接断开后的重新连接间隔. 单位: 秒, 默认: 30s", ""},
      {"parseHandler", "string", "数据处理脚本",
       "处理客户端接收到的完整数据包. 函数名必须为 'handler'", kParseScript},
      {"splitHandler", "string", "拆包处理脚本",
       "从字节流中提取出完整的数据包, 或丢弃部分数据. 函数名必须为 'handler'", kSplitScript},
      {"connectionHandler", "string", "连接处理脚本",
       "当与服务器建立或断开连接时的回调函数. 函数名必须为 'handler'", kConnectionScript},
      {"commandHandler", "string", "指令处理脚本",
       "将指令内容转换为字节数组. 函数名必须为 'handler'", kCommandScript},
      {"timers", "array", "定时器", nullptr, ""},
      {"network", "object", "通讯监控参数", nullptr, ""},
  };
  std::vector<std::string> want_keys;
  for (const Property& p : properties) {
    SCOPED_TRACE(p.key);
    want_keys.push_back(p.key);
    const Json& prop = settings["properties"][p.key];
    EXPECT_EQ(prop["type"], p.type);
    EXPECT_EQ(prop["title"], p.title);
    EXPECT_EQ(prop.contains("description"), p.description != nullptr);
    // A null pointer cannot be compared as text, so the value is looked at only where one is
    // expected.
    if (p.description) {
      EXPECT_EQ(prop["description"], p.description);
    }
    EXPECT_EQ(prop.contains("defaultScript"), !p.default_script.empty());
    if (!p.default_script.empty()) {
      EXPECT_EQ(prop["fieldType"], "deviceScriptEdit");
      EXPECT_EQ(prop["defaultScript"].get<std::string>(), p.default_script);
    }
  }
  // Compared once the loop has gathered the keys. This catches a property the table above does not
  // know, which the loop alone would pass over, and one that is out of place.
  EXPECT_EQ(Keys(settings["properties"]), want_keys);

  const Json& network = settings["properties"]["network"]["properties"];
  // The raw string needs its own delimiter: the title ends in "(s)" followed by a quote, and that
  // pair would close a plain R"( literal early.
  EXPECT_EQ(network, Json::parse(R"json({"timeout": {"title": "通讯超时时间(s)",
      "description": "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍",
      "type": "number"}})json"));
}

TEST_F(SchemaTest, Timers) {
  const Json& items = schema_["model"]["properties"]["settings"]["properties"]["timers"]["items"];
  EXPECT_EQ(items["title"], "定时器");
  EXPECT_EQ(items["description"], "用于定期的执行一些动作, 例如: 定期发送心跳信息");
  // enabled, delay and times may be left out of a timer; just the interval and the script must be
  // given.
  EXPECT_EQ(items["required"], Json::parse(R"(["interval", "script"])"));
  const Json& p = items["properties"];
  EXPECT_EQ(Keys(p), (std::vector<std::string>{"enabled", "interval", "delay", "times", "script"}));
  struct Property {
    const char* key;
    const char* type;
    const char* title;
    const char* description;
  };
  for (const Property& want : {
           Property{"enabled", "boolean", "开启定时器", "开启定时器, 驱动会定期执行脚本"},
           Property{"interval", "number", "执行间隔(s)", "执行间隔. 单位: 秒, 默认 30s"},
           Property{"delay", "number", "延时启动(ms)", "延时启动. 单位: 毫秒, 默认 0ms, 即无延时"},
           Property{"times", "number", "执行次数", "定时器执行的次数, 如果设置为 0 表示一直执行"},
           Property{"script", "string", "脚本", "定期执行的脚本"},
       }) {
    SCOPED_TRACE(want.key);
    EXPECT_EQ(p[want.key]["type"], want.type);
    EXPECT_EQ(p[want.key]["title"], want.title);
    EXPECT_EQ(p[want.key]["description"], want.description);
  }
  EXPECT_EQ(p["script"]["fieldType"], "deviceScriptEdit");
  EXPECT_EQ(p["script"]["defaultScript"].get<std::string>(), kTimerScript);
}

TEST_F(SchemaTest, TagsAndCommandsOfTableAndDevice) {
  const Json& model = schema_["model"]["properties"];
  const Json& device = schema_["device"]["properties"];
  EXPECT_EQ(Keys(device), (std::vector<std::string>{"settings", "tags", "commands"}));

  // Both lists offer the same three fields but in a different order: id leads for a table and name
  // leads for a device. The shared checks below therefore take the expected order from the pair.
  for (const auto& [tags, order] :
       {std::pair{model["tags"], std::vector<std::string>{"id", "name", "unit"}},
        std::pair{device["tags"], std::vector<std::string>{"name", "id", "unit"}}}) {
    EXPECT_EQ(tags["title"], "数据点");
    EXPECT_EQ(tags["type"], "array");
    EXPECT_EQ(tags["items"]["type"], "object");
    EXPECT_EQ(Keys(tags["items"]["properties"]), order);
    EXPECT_EQ(tags["items"]["properties"]["id"],
              Json::parse(R"({"type":"string","title":"标识"})"));
    EXPECT_EQ(tags["items"]["properties"]["name"]["title"], "名称");
    EXPECT_EQ(tags["items"]["properties"]["unit"]["title"], "单位");
    EXPECT_EQ(tags["items"]["required"], Json::parse(R"(["id", "name"])"));
  }

  const Json& table_cmds = model["commands"];
  const Json& device_cmds = device["commands"];
  for (const Json* cmds : {&table_cmds, &device_cmds}) {
    EXPECT_EQ((*cmds)["title"], "命令");
    EXPECT_EQ((*cmds)["type"], "array");
    const Json& props = (*cmds)["items"]["properties"];
    EXPECT_EQ(Keys(props), (std::vector<std::string>{"name", "form", "ops"}));
    EXPECT_EQ(props["name"]["title"], "name");
    EXPECT_EQ(props["form"]["title"], "表单项");
    // The expected value is an empty object, which differs from the null that a
    // default-constructed Json would be.
    EXPECT_EQ(props["form"]["items"], Json::object());
    EXPECT_EQ(props["ops"]["title"], "指令");
    EXPECT_EQ(props["ops"]["items"], Json::parse(R"({"type": "object", "properties": {"value": {
        "type": "string", "title": "发送内容",
        "description": "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果"}},
        "required": ["value"]})"));
  }
  // Here the two command lists differ, so the loop above cannot cover it: the table's items have
  // no required key at all, while the device's have one holding an empty list.
  EXPECT_FALSE(table_cmds["items"].contains("required"));
  EXPECT_EQ(device_cmds["items"]["required"], Json::array());

  const Json& settings = device["settings"];
  EXPECT_EQ(settings["title"], "设备配置");
  EXPECT_EQ(settings["type"], "object");
  // The address text promises that a device without an address uses its model's, which is how
  // mergeConfig fills a blank one.
  EXPECT_EQ(settings["properties"], Json::parse(R"({
      "customID": {"type": "string", "title": "设备标识"},
      "address": {"type": "string", "title": "服务器地址",
                  "description": "目标服务器地址, 格式: IP:Port, 例如: 192.168.1.100:1002. 如果未填写则使用所属模型的配置"}})"));
}

TEST(DefaultScriptsTest, AreDocumentedHandlersEmbeddedSafely) {
  // As in every JSON text the driver writes, markup characters never appear raw.
  EXPECT_EQ(Schema().find_first_of("<>&"), std::string::npos);
  struct Script {
    std::string_view text;
    const char* signature;
  };
  // The parse and split scripts share one signature, so the trace alone cannot tell them apart;
  // the script text printed on failure does.
  for (const Script& s : {
           Script{kParseScript, "function handler(client, data) {"},
           Script{kSplitScript, "function handler(client, data) {"},
           Script{kConnectionScript, "function handler(client, state) {"},
           Script{kCommandScript, "function handler(client, serialNo, table, deviceId, command) {"},
           Script{kTimerScript, "function handler(client, deviceIds) {"},
       }) {
    SCOPED_TRACE(s.signature);
    EXPECT_TRUE(s.text.starts_with("\n/**\n * ")) << s.text;
    // The signature must follow directly on the end of the doc comment, so not even a blank line
    // may come between them.
    EXPECT_NE(s.text.find(" */\n" + std::string(s.signature)), std::string::npos) << s.text;
  }
  // The script ends on its closing brace, with no line break after it, and the inner block is
  // indented by a tab.
  EXPECT_TRUE(kConnectionScript.ends_with("\t}\n}"));
  // The blank before the line break is part of the expected text, so stripping trailing blanks
  // from the script would fail this check.
  EXPECT_NE(
      kSplitScript.find(" * 数据包拆分脚本, 从字节流中提取出完整的数据包, 或丢弃部分数据. \n"),
      std::string::npos);
}

}  // namespace
}  // namespace tcd::model
