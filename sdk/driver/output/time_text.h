#pragma once
// The time texts of published messages.

#include <chrono>
#include <string>

#include "sdk/driver/entity/warn.h"

namespace tcd::output {

// `t` with the offset of the process's local zone at that moment.
entity::ZonedTime LocalZonedTime(std::chrono::system_clock::time_point t);

// RFC 3339 with whole seconds and the time's own offset: "2024-05-01T08:00:00+08:00", with "Z"
// for a zero offset. Seconds of the offset are dropped, as the format cannot hold them.
std::string FormatRfc3339(const entity::ZonedTime& t);

// Local time as "YYYY-MM-DD hh:mm:ss".
std::string FormatLocalDateTime(std::chrono::system_clock::time_point t);

}  // namespace tcd::output
