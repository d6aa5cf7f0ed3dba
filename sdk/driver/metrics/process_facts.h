#pragma once
// What the pages of the profiling server tell about the process besides its tables; gathered by
// the application object each time a page is asked for.

#include <chrono>
#include <cstdint>
#include <string>

namespace tcd::metrics {

struct ProcessFacts {
  std::string version;  // empty when unknown
  std::chrono::system_clock::time_point started;
  bool manager_connected = false;  // every request stream of the manager link is open
  int64_t mq_buffered = 0;         // messages held while the broker is unreachable
  int64_t mq_dropped = 0;          // messages dropped from that buffer since the start
  int64_t logs_dropped = 0;        // driver-log entries that could not be sent, since the start
};

}  // namespace tcd::metrics
