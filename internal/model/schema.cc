/*
 * Assembles the configuration form as one JSON document by putting the default handler scripts
 * into a template. The scripts stay readable as plain string constants and become JSON string
 * literals when BuildSchemaJson swaps them for their marks. SchemaJson builds the document on
 * first use and keeps it, and Schema wraps that same text in parentheses and keeps the result too.
 * The property keys in the template have to agree with the names that the decoders of the model
 * read, because a key they do not know is ignored without an error.
 */
#include "internal/model/schema.h"

#include <string>
#include <utility>

#include "sdk/utils/json/json_text.h"

namespace tcd::model {

// The extern declaration in the header gives this constant, and the four after it, external
// linkage; a const at namespace scope would otherwise be private to this source file. The view
// refers to a string literal, so its text lives as long as the process. The script shows the
// expected result shape: an array of records with "id", "time" in milliseconds and "values". Its
// "deviceId" is literal sample text, and "values" is empty, so a table has to replace both to
// deliver data.
const std::string_view kParseScript =
    "\n"
    "/**\n"
    " * 数据处理脚本, 解析从服务端接收到的数据, 并转换为平台的数据格式\n"
    " *\n"
    " * @param {Object} client 客户端对象\n"
    " * @param {Buffer} data 由 '数据包拆分脚本' 拆分得到的完整数据包\n"
    " * @return {Array} 解析出的采集数据信息\n"
    " */\n"
    "function handler(client, data) {\n"
    "\treturn [\n"
    "\t\t{\n"
    "\t\t\t\"id\": \"deviceId\",\n"
    "\t\t\t\"time\": new Date().getTime(),\n"
    "\t\t\t\"values\": {}\n"
    "\t\t}\n"
    "\t]\n"
    "}\n";

// The sample returns the same numbers whatever `data` holds, so it shows the shape of the result
// and does no real framing. A protocol needs its own computation of "start", "length", "next" and
// "drop" from the bytes received.
const std::string_view kSplitScript =
    "\n"
    "/**\n"
    " * 数据包拆分脚本, 从字节流中提取出完整的数据包, 或丢弃部分数据. \n"
    " *\n"
    " * @param {Object} client 客户端对象\n"
    " * @param {Buffer} data 已接收但未处理的数据\n"
    " * @return {Object}\n"
    " */\n"
    "function handler(client, data) {\n"
    "    return {\n"
    "        \"package\": {\n"
    "            \"start\": 0,\n"
    "            \"length\": 128,\n"
    "            \"next\": 130\n"
    "        },\n"
    "        \"drop\": 0\n"
    "    }\n"
    "}\n";

// One handler serves both events and tells them apart by `state`. Both branches hold only a
// comment, so the default does nothing when a connection opens or closes.
const std::string_view kConnectionScript =
    "\n"
    "/**\n"
    " * 连接处理脚本, 当与服务端连接建立或断开时执行的操作\n"
    " *\n"
    " * @param {Object} client 客户端对象\n"
    " * @param {boolean} state 连接状态, true: 已连接, false: 已断开\n"
    " */\n"
    "function handler(client, state) {\n"
    "\tif (state) {\n"
    "\t\t// 当连接已建立时执行操作\n"
    "\t} else {\n"
    "\t\t// 当连接断开时执行操作\n"
    "\t}\n"
    "}";

// The default ignores `command` and returns the same bytes for every command. A real handler finds
// the content under command.ops[i].Value, with a capital V as EncodeCommand writes it, even though
// the form stores the key as "value". It also has to expect `ops` to be null.
const std::string_view kCommandScript =
    "\n"
    "/**\n"
    " * 指令处理脚本, 当发送指令时将指令信息转换为字节数组\n"
    " *\n"
    " * @param {object} client 连接客户端\n"
    " * @param {string} serialNo 平台指令序号\n"
    " * @param {string} table 表标识\n"
    " * @param {string} deviceId 设备标识\n"
    " * @param {object} command 指令信息, 详细格式说明见驱动配置文档\n"
    " * @return {Buffer} 最终发送数据\n"
    " */\n"
    "function handler(client, serialNo, table, deviceId, command) {\n"
    "    // data: 最终发送的数据, 必须为 Buffer 对象\n"
    "    return Buffer.from(\"the data to be sent\")\n"
    "}\n";

// Unlike the command handler, this one returns nothing and sends by itself through client.send.
// That call reports failure by its return value, which the default does not look at.
const std::string_view kTimerScript =
    "\n"
    "/**\n"
    " * 定时器脚本, 定时执行一些动作. 例如: 定时发送数据\n"
    " *\n"
    " * @param {Object} client 客户端对象\n"
    " * @param {String[]} deviceIds 共享同一连接的设备标识列表, 即服务端地址相同的设备\n"
    " */\n"
    "function handler(client, deviceIds) {\n"
    "    client.send(Buffer.from(\"ping\"))\n"
    "}\n";

namespace {

// The form, with each default script marked by its name between '@'. The "network" block is read
// by the platform's monitoring, never by the driver.
constexpr std::string_view kSchemaTemplate = R"schema({
	"title": "TCP-Client",
	"key": "tcp-client-driver",
	"driver": {
		"properties": {}
	},
	"model": {
		"properties": {
			"settings": {
				"title": "模型配置",
				"type": "object",
				"properties": {
					"address": {
						"type": "string",
						"title": "服务器地址",
						"description": "目标服务器地址, 格式: IP:Port, 例如: 192.168.1.100:1002"
					},
					"bufferSize": {
						"type": "number",
						"title": "缓存冲大小(byte)",
						"description": "每个 TCP 连接的缓冲区大小, 默认 4096. 建议设置为最大数据包长度的 3 倍"
					},
					"reconnectInterval": {
						"type": "number",
						"title": "重连间隔(s)",
						"description": "与服务器连接断开后的重新连接间隔. 单位: 秒, 默认: 30s"
					},
					"parseHandler": {
						"type": "string",
						"title": "数据处理脚本",
						"description": "处理客户端接收到的完整数据包. 函数名必须为 'handler'",
						"fieldType": "deviceScriptEdit",
						"defaultScript": @parseScript@
					},
					"splitHandler": {
						"type": "string",
						"title": "拆包处理脚本",
						"description": "从字节流中提取出完整的数据包, 或丢弃部分数据. 函数名必须为 'handler'",
						"fieldType": "deviceScriptEdit",
						"defaultScript": @splitScript@
					},
					"connectionHandler": {
						"type": "string",
						"title": "连接处理脚本",
						"description": "当与服务器建立或断开连接时的回调函数. 函数名必须为 'handler'",
						"fieldType": "deviceScriptEdit",
						"defaultScript": @connectionScript@
					},
					"commandHandler": {
						"type": "string",
						"title": "指令处理脚本",
						"description": "将指令内容转换为字节数组. 函数名必须为 'handler'",
						"fieldType": "deviceScriptEdit",
						"defaultScript": @commandScript@
					},
					"timers": {
						"type": "array",
						"title": "定时器",
						"items": {
							"type": "object",
							"title": "定时器",
							"description": "用于定期的执行一些动作, 例如: 定期发送心跳信息",
							"required": ["interval", "script"],
							"properties": {
								"enabled": {
									"type": "boolean",
									"title": "开启定时器",
									"description": "开启定时器, 驱动会定期执行脚本"
								},
								"interval": {
									"type": "number",
									"title": "执行间隔(s)",
									"description": "执行间隔. 单位: 秒, 默认 30s"
								},
								"delay": {
									"type": "number",
									"title": "延时启动(ms)",
									"description": "延时启动. 单位: 毫秒, 默认 0ms, 即无延时"
								},
								"times": {
									"type": "number",
									"title": "执行次数",
									"description": "定时器执行的次数, 如果设置为 0 表示一直执行"
								},
								"script": {
									"type": "string",
									"title": "脚本",
									"description": "定期执行的脚本",
									"fieldType": "deviceScriptEdit",
									"defaultScript": @timerScript@
								}
							}
						}
					},
					"network": {
						"type": "object",
						"title": "通讯监控参数",
						"properties": {
							"timeout": {
								"title": "通讯超时时间(s)",
								"description": "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍",
								"type": "number"
							}
						}
					}
				},
				"required": ["address", "parseHandler", "splitHandler", "connectionHandler", "commandHandler"]
			},
			"tags": {
				"title": "数据点",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"id": {
							"type": "string",
							"title": "标识"
						},
						"name": {
							"type": "string",
							"title": "名称"
						},
						"unit": {
							"type": "string",
							"title": "单位"
						}
					},
					"required": ["id", "name"]
				}
			},
			"commands": {
				"title": "命令",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "name"
						},
						"form": {
							"type": "array",
							"title": "表单项",
							"items": {}
						},
						"ops": {
							"type": "array",
							"title": "指令",
							"items": {
								"type": "object",
								"properties": {
									"value": {
										"type": "string",
										"title": "发送内容",
										"description": "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果"
									}
								},
								"required": ["value"]
							}
						}
					}
				}
			}
		}
	},
	"device": {
		"properties": {
			"settings": {
				"title": "设备配置",
				"type": "object",
				"properties": {
					"customID": {
						"type": "string",
						"title": "设备标识"
					},
					"address": {
						"type": "string",
						"title": "服务器地址",
						"description": "目标服务器地址, 格式: IP:Port, 例如: 192.168.1.100:1002. 如果未填写则使用所属模型的配置"
					}
				}
			},
			"tags": {
				"title": "数据点",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "名称"
						},
						"id": {
							"type": "string",
							"title": "标识"
						},
						"unit": {
							"type": "string",
							"title": "单位"
						}
					},
					"required": ["id", "name"]
				}
			},
			"commands": {
				"title": "命令",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "name"
						},
						"form": {
							"type": "array",
							"title": "表单项",
							"items": {}
						},
						"ops": {
							"type": "array",
							"title": "指令",
							"items": {
								"type": "object",
								"properties": {
									"value": {
										"type": "string",
										"title": "发送内容",
										"description": "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果"
									}
								},
								"required": ["value"]
							}
						}
					},
					"required": []
				}
			}
		}
	}
})schema";

// Expands the template in one pass per script. The marks stand in the template without quotes,
// because the quotes come with the encoded script: "defaultScript": @timerScript@ turns into
// "defaultScript": followed by a complete JSON string. Until all five are replaced the text is not
// valid JSON.
std::string BuildSchemaJson() {
  // Pairs each mark with its script. A new default script needs an entry here and exactly one
  // matching mark in the template, since only the first occurrence of a mark is replaced.
  const std::pair<std::string_view, std::string_view> scripts[] = {
      {"@parseScript@", kParseScript},           {"@splitScript@", kSplitScript},
      {"@connectionScript@", kConnectionScript}, {"@commandScript@", kCommandScript},
      {"@timerScript@", kTimerScript},
  };
  std::string out(kSchemaTemplate);
  for (const auto& [mark, script] : scripts) {
    std::string literal;
    // The scripts contain line breaks, tabs and double quotes, which JSON does not allow raw
    // inside a string, so they must be encoded before insertion.
    AppendJsonString(literal, script);
    // The search starts at the front on each pass and so also covers scripts already inserted. No
    // script may therefore contain the mark of a later one; ordinary tags such as @param do not
    // collide, because a mark must match in full, including its closing '@'.
    size_t at = out.find(mark);
    // The mark has to exist: with npos as the position, replace throws std::out_of_range.
    out.replace(at, mark.size(), literal);
  }
  return out;
}

}  // namespace

const std::string& SchemaJson() {
  // Built once, on the first call; the language makes concurrent first calls wait for that one
  // initialization. The string is allocated and never deleted, so the returned reference stays
  // valid even while other static objects are being destroyed at exit.
  static const std::string* const json = new std::string(BuildSchemaJson());
  return *json;
}

const std::string& Schema() {
  // Without the parentheses a script engine would read the leading brace as the start of a block,
  // not as an object. The text is a separate copy, kept for the life of the process like the one
  // it is built from.
  static const std::string* const schema = new std::string("(" + SchemaJson() + ")");
  return *schema;
}

}  // namespace tcd::model
