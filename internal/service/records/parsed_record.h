#pragma once
// One record of a parse handler's result ({id, time, values}), as read from the handler's value.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace tcd::records {

struct ParsedRecord {
  std::string ID;
  int64_t Time = 0;
  std::map<std::string, nlohmann::json> Values;

  bool operator==(const ParsedRecord&) const = default;
};

}  // namespace tcd::records
