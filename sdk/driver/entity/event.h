#pragma once
// A device event reported to the manager.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tcd::entity {

struct Event {
  std::string table{};     // "table": device table id; required
  std::string id{};        // "id": device id; required
  std::string event_id{};  // "eventId"; required
  int64_t unix_time = 0;   // "time": set by the caller
  nlohmann::json data{};   // "data": any JSON value

  bool operator==(const Event&) const = default;
};

}  // namespace tcd::entity
