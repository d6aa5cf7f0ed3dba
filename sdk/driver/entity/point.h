#pragma once
// One record of one device at one moment, as a driver hands it over for publishing, with the
// data-point definition travelling beside every raw value so that it can be scaled and checked.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/driver/entity/any_value.h"
#include "sdk/driver/entity/tag.h"

namespace tcd::entity {

struct Field {
  Tag tag{};         // "tag"
  AnyValue value{};  // "value": nothing marks a data point that was not read
};

struct Point {
  std::string table{};          // "table": may be empty, then resolved from the device id
  std::string id{};             // "id": device id
  std::string cid{};            // "cid": custom id, passed through
  std::vector<Field> fields{};  // "fields", in order
  int64_t unix_time = 0;        // "time": milliseconds since the epoch; 0 means now
  // "fieldTypes": passed through; absent and empty are written differently (null versus {}).
  std::optional<std::map<std::string, std::string>> field_types{};
};

}  // namespace tcd::entity
