#pragma once
// The calls of a connection's split, parse and command handlers, with their results read into
// plain values. Each call takes the runtime (its lock and its isolate) for the call and the
// reading of the result; no script value leaves these functions. The connection decides what to
// log and what to do with the answers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/service/record_points.h"
#include "sdk/utils/errors.h"

namespace tcd {

namespace script {
class ScriptVM;
}

// What the split handler asked for, given the unconsumed bytes.
struct SplitAnswer {
  enum Kind {
    kFailed,  // the call failed (`error`): a script error or the time limit
    kNone,    // no usable answer: wait for more bytes
    kDrop,    // drop the first `drop` bytes
    kPacket,  // the packet [start, start+length), then go on at `next` (not yet checked)
  };
  Kind kind = kNone;
  Error error;
  int64_t drop = 0;
  int64_t start = 0;
  int64_t length = 0;
  int64_t next = 0;
  // The handler's result as the debug lines show it; filled only when asked for.
  std::string shown;
};

// Calls the split handler with `data` as a Buffer and reads {drop} or {package: {start, length,
// next}} from its result: members are read as integers, a member that is undefined is absent.
SplitAnswer CallSplitHandler(script::ScriptVM& vm, std::span<const uint8_t> data, bool show);

// What the parse handler gave for one packet.
struct ParseAnswer {
  enum Kind {
    kFailed,    // the call failed (`error`)
    kNothing,   // undefined, null or NaN: nothing to do
    kBadValue,  // the result is no list of records (`error`)
    kRecords,   // `records` (possibly none)
  };
  Kind kind = kNothing;
  Error error;
  std::vector<records::ParsedRecord> records;
  // The result as the log lines show it: its JSON text, or the value as text when it has none
  // (for kNothing only when asked for).
  std::string shown;
};

// Calls the parse handler with `packet` as a Buffer and reads its list of {id, time, values} from
// the JSON text of the result, with the JSON reader's rules and error texts (records_json.h).
ParseAnswer CallParseHandler(script::ScriptVM& vm, std::span<const uint8_t> packet, bool show);

// Calls the command handler with (serialNo, tableId, the device's custom id, the command parsed
// from `command_json`) and takes the Buffer it returns. The errors carry the texts of a failed
// Run ("执行指令脚本失败, …", "指令脚本返回结果不是有效的 Buffer 对象", "解析指令参数失败, …").
// `shown`, when given, receives the result as text once the call returned.
[[nodiscard]] Error CallCommandHandler(script::ScriptVM& vm, const std::string& serialNo,
                                       const std::string& tableId, const std::string& customId,
                                       const std::string& command_json, std::vector<uint8_t>* bytes,
                                       std::optional<std::string>* shown);

}  // namespace tcd
