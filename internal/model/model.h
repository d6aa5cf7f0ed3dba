#pragma once
// The driver instance configuration that the platform hands to Start, and the command definition
// that a Run request carries. Documents are read with the program's JSON rules: unknown keys are
// ignored, keys match without regard to case (an exact match wins), an absent key leaves the
// zero value, and an integer field given a fraction, an exponent form or a quoted number fails the
// whole document.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/driver/entity/tag.h"
#include "sdk/utils/errors.h"

namespace tcd::model {

// One operation of a command. The driver hands ops to the command handler as they are.
struct Op {
  std::optional<int64_t> index{};  // "index": written as null when absent
  int64_t offset = 0;              // "offset"
  std::string area{};              // "area"
  std::string data_type{};         // "dataType"
  bool single = false;             // "single"
  std::string param{};             // "param"
  // "Value": the content to send. Read from "value" too, since keys match without regard to case;
  // numbers are kept as floats, as the handler sees them.
  nlohmann::json value{};
  // "Length" and "ValueBytes" are written for the handler but never read: this driver does not
  // compute them, so they stay 0 and empty (empty bytes are written as null).
  int64_t length = 0;
  std::string value_bytes{};

  bool operator==(const Op&) const = default;
};

// A command definition: of a table or device in the configuration, or decoded from a Run request.
struct CommandDefinition {
  std::string id{};    // "id"
  std::string name{};  // "name"
  // "ops": absent or null stays unset and is written as null, unlike an empty list.
  std::optional<std::vector<Op>> ops{};
  // "params": the same distinction; numbers are kept as floats.
  std::optional<std::map<std::string, nlohmann::json>> params{};

  bool operator==(const CommandDefinition&) const = default;
};

// A periodic script run on every established connection of a table.
struct TimerConfig {
  bool enabled = false;  // "enabled": missing means disabled
  int64_t delay_ms = 0;  // "delay": milliseconds before the first run; 0 or less: no wait
  int64_t interval = 0;  // "interval": seconds between runs
  int64_t times = 0;     // "times": runs per connection; 0 or less: unlimited
  std::string script{};  // "script"

  bool operator==(const TimerConfig&) const = default;
};

// The driver settings of a table.
struct TableSettings {
  std::string address{};              // "address": "IP:Port" for devices without their own
  int64_t buffer_size = 0;            // "bufferSize": receive buffer bytes per connection
  int64_t reconnect_interval = 0;     // "reconnectInterval": seconds between dial attempts
  std::string connection_script{};    // "connectionHandler"
  std::string parse_script{};         // "parseHandler"
  std::string split_script{};         // "splitHandler"
  std::string command_script{};       // "commandHandler"
  std::vector<TimerConfig> timers{};  // "timers"

  bool operator==(const TableSettings&) const = default;
};

// A table's block under "device".
struct TableConfig {
  std::vector<entity::Tag> tags{};            // "tags"
  std::vector<CommandDefinition> commands{};  // "commands"
  TableSettings settings{};                   // "settings"

  bool operator==(const TableConfig&) const = default;
};

struct DeviceSettings {
  // "customID": the name by which the device's own data identifies it; blank means the device id.
  std::string custom_id{};
  // "address": "IP:Port"; blank means the table's address.
  std::string address{};

  bool operator==(const DeviceSettings&) const = default;
};

// A device's own block under "device".
struct DeviceConfig {
  std::vector<entity::Tag> tags{};            // "tags"
  std::vector<CommandDefinition> commands{};  // "commands"
  DeviceSettings settings{};                  // "settings"

  bool operator==(const DeviceConfig&) const = default;
};

struct Device {
  std::string id{};          // "id": platform device id
  std::string project_id{};  // "project"
  std::string model_id{};    // "modelId": the table the device belongs to
  DeviceConfig config{};     // "device"

  bool operator==(const Device&) const = default;
};

// One device table.
struct Model {
  std::string id{};               // "id"
  std::string project_id{};       // "project"
  TableConfig config{};           // "device" (the table's own block is under this key)
  std::vector<Device> devices{};  // "devices", in configuration order

  bool operator==(const Model&) const = default;
};

// The document handed to Start.
struct DriverInstance {
  std::string id{};             // "id"
  std::string name{};           // "name"
  std::string driver_type{};    // "driverType"
  std::vector<Model> models{};  // "tables"

  bool operator==(const DriverInstance&) const = default;
};

// Decodes a whole instance configuration; any failure rejects the whole document.
[[nodiscard]] Error DecodeDriverInstance(std::string_view text, DriverInstance* out);

// Decodes a command definition (the command bytes of a Run request).
[[nodiscard]] Error DecodeCommand(std::string_view text, CommandDefinition* out);

// The command as the command handler receives it: members "id", "name", "ops", "params", each op
// with "index", "offset", "area", "dataType", "single", "param", "Value", "Length",
// "ValueBytes".
[[nodiscard]] Error EncodeCommand(const CommandDefinition& command, std::string* out);

}  // namespace tcd::model
