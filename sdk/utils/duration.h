#pragma once
// Durations as the settings files, the environment and the central configuration write them:
// Go's syntax ("5s", "1m30s", "1.5h", "100ms", "-2us"), read and written by one pair of functions
// so that every reader accepts the same texts and every printout looks the same.

#include <chrono>
#include <string>
#include <string_view>

#include "sdk/utils/errors.h"

namespace tcd {

using Duration = std::chrono::nanoseconds;

// Parses an optional sign and one or more numbers (with an optional fraction), each followed by
// a unit: ns, us (or µs), ms, s, m, h. A lone "0" needs no unit. The value is exact to the
// nanosecond; a total beyond the 64-bit range is an invalid duration.
[[nodiscard]] Error ParseDuration(std::string_view text, Duration* out);

// The shortest form that ParseDuration reads back: "1h2m3.5s", "10m0s", "100ms", "2µs", "0s".
std::string FormatDuration(Duration d);

}  // namespace tcd
