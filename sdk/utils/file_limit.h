#pragma once
// The process's open-file limit (RLIMIT_NOFILE). A driver holds a socket per device connection:
// at start-up it raises its soft limit to the hard one, since the usual soft limit of 1,024 is far
// below what a site of a few thousand devices needs.

#include <cstdint>
#include <optional>
#include <string>

#include "sdk/utils/errors.h"

namespace tcd::utils {

struct FileLimit {
  // std::nullopt: unlimited.
  std::optional<uint64_t> soft;
  std::optional<uint64_t> hard;
};

// The current limit.
FileLimit CurrentFileLimit();

// A limit as the log lines show it: its number, or "unlimited".
std::string FileLimitText(const std::optional<uint64_t>& limit);

// Raises the soft limit to the hard one. `before` and `after` get the limits either side (after a
// failure, `after` is `before`); the error says why the raise failed.
[[nodiscard]] Error RaiseFileLimit(FileLimit* before, FileLimit* after);

}  // namespace tcd::utils
