/*
 * Reads the process's open-file limit with getrlimit and lifts its soft part to the hard part with
 * setrlimit, turning RLIM_INFINITY into an empty optional on the way out.
 */
#include "sdk/utils/file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "sdk/utils/format.h"

namespace tcd::utils {
namespace {

std::optional<uint64_t> Shown(rlim_t v) {
  if (v == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(v);
}

}  // namespace

std::string FileLimitText(const std::optional<uint64_t>& limit) {
  return limit ? std::to_string(*limit) : std::string("unlimited");
}

FileLimit CurrentFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return {};
  return {Shown(r.rlim_cur), Shown(r.rlim_max)};
}

Error RaiseFileLimit(FileLimit* before, FileLimit* after) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) {
    *before = *after = {};
    return Error::New(Sprintf("getrlimit(RLIMIT_NOFILE): %s", std::strerror(errno)));
  }
  *before = *after = {Shown(r.rlim_cur), Shown(r.rlim_max)};
  // Already at the ceiling, say 4096 and 4096: success without a setrlimit call.
  if (r.rlim_cur == r.rlim_max) return Error();
  rlimit raised = r;
  // Only the soft value moves, and it stays within the hard limit, so the call needs no privilege.
  raised.rlim_cur = r.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
    return Error::New(Sprintf("setrlimit(RLIMIT_NOFILE): %s", std::strerror(errno)));
  *after = {Shown(raised.rlim_cur), Shown(raised.rlim_max)};
  return Error();
}

}  // namespace tcd::utils
