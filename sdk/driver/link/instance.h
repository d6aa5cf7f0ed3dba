#pragma once
// What the link itself reads from a Start configuration (the driver decodes the whole document):
// the debug switch, the group id and which devices each table lists.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/driver/driver.h"
#include "sdk/utils/errors.h"

namespace tcd::link {

struct InstanceDevice {
  std::string id;  // "id"
};

struct InstanceTable {
  std::string id;                       // "id"
  std::vector<InstanceDevice> devices;  // "devices"
};

struct Instance {
  std::string id;                     // "id"
  std::optional<bool> debug;          // "debug"
  std::string group_id;               // "groupId"
  std::vector<InstanceTable> tables;  // "tables"
};

Error DecodeInstance(std::string_view text, Instance* out);

// The headers of an HTTP-proxy request: a JSON object of header name to list of values. No bytes
// at all means no headers.
Error DecodeHttpHeaders(std::string_view text, HeaderMap* out);

}  // namespace tcd::link
