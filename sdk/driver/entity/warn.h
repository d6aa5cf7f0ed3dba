#pragma once
// Warnings raised by a driver and their recoveries. Lists are optional because a list that was
// never given is published as null while a given empty one is published as [].

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sdk/driver/entity/any_value.h"
#include "sdk/driver/entity/tag.h"

namespace tcd::entity {

// A moment together with the UTC offset of the zone it was taken in, so that it is published in
// that zone rather than converted to ours.
struct ZonedTime {
  std::chrono::system_clock::time_point time{};
  std::chrono::seconds utc_offset{0};
};

// A data point involved in a warning: its definition and the value it had. Published with the
// definition's members and "value" side by side in one object.
struct WarnTag {
  Tag tag{};
  AnyValue value{};  // "value"
};

struct Warn {
  std::string id{};                                        // "id"
  std::string table_id{};                                  // "tableId": may be empty
  std::string table_data_id{};                             // "tableDataId": device id
  std::string level{};                                     // "level"
  std::string ruleid{};                                    // "ruleid"
  std::optional<std::vector<WarnTag>> fields{};            // "fields"
  std::optional<std::vector<std::string>> warning_type{};  // "type"
  std::string processed{};                                 // "processed"
  std::optional<ZonedTime> time{};                         // "time": absent means now
  bool alert = false;                                      // "alert"
  std::string status{};                                    // "status"
  bool handle = false;                                     // "handle"
  std::string desc{};                                      // "desc"
};

struct WarnRecoveryData {
  std::optional<ZonedTime> recovery_time{};               // "recoveryTime": absent means now
  std::optional<std::vector<WarnTag>> recovery_fields{};  // "recoveryFields"
};

struct WarnRecovery {
  std::vector<std::string> id{};  // "id": the warnings that recover
  WarnRecoveryData data{};        // "data"
};

}  // namespace tcd::entity
