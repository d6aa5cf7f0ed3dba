#pragma once
// The run log of a command, reported to the manager.

#include <cstdint>
#include <string>

namespace tcd::entity {

struct Log {
  std::string serial_no{};  // "serialNo": serial number of the command; required
  std::string status{};     // "status": outcome, e.g. "Failure"
  int64_t unix_time = 0;    // "time": Unix time in milliseconds
  std::string desc{};       // "desc": description

  bool operator==(const Log&) const = default;
};

}  // namespace tcd::entity
