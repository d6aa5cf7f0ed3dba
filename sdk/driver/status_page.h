#pragma once
// The /status page of the profiling server, for operators: the process's facts and, per running
// table, its connections (state and since when, last data, last error with its suggestion, records
// and points) and timers. /status.json carries the same content.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/driver/metrics/driver_stats.h"
#include "sdk/driver/metrics/process_facts.h"

namespace tcd {

// Everything the page shows, read once per request.
struct StatusSnapshot {
  struct Connection {
    std::string address;
    std::vector<std::string> devices;
    metrics::ConnectionStats::Snapshot state;
    uint64_t connects = 0;
    uint64_t bytes_received = 0;
    uint64_t bytes_sent = 0;
    uint64_t packets = 0;
    uint64_t records = 0;
    uint64_t points = 0;
    uint64_t publish_failures = 0;
    uint64_t script_errors = 0;
  };
  struct Table {
    std::string name;
    std::vector<Connection> connections;
    std::vector<metrics::TableStats::Timer> timers;
    uint64_t commands_succeeded = 0;
    uint64_t commands_failed = 0;
  };

  metrics::ProcessFacts facts;
  std::chrono::system_clock::time_point now;
  std::vector<Table> tables;
};

StatusSnapshot TakeStatusSnapshot(const metrics::StatsRegistry& stats,
                                  const metrics::ProcessFacts& facts);

// A self-contained HTML page (no outside assets); every text from configuration or devices is
// escaped.
std::string StatusHtml(const StatusSnapshot& s);
// The same content as one JSON document.
std::string StatusJson(const StatusSnapshot& s);

// `text` with &, <, >, " and ' as character references.
std::string EscapeHtml(std::string_view text);

}  // namespace tcd
