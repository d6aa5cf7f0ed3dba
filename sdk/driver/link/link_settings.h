#pragma once
// The settings of the manager link: where the manager listens, how its health is checked, and the
// limits of the connection.

#include <cstdint>
#include <string>

#include "sdk/utils/duration.h"

namespace tcd::link {

struct HealthSettings {
  Duration request_time;
  int64_t retry = 0;
};

struct DriverGrpcSettings {
  std::string host;
  int64_t port = 0;
  HealthSettings health;
  Duration wait_time;
  Duration timeout;
  int64_t limit = 0;  // MiB
};

}  // namespace tcd::link
