#pragma once
// The /metrics page of the profiling server: the driver's counters in the Prometheus text
// exposition format 0.0.4.

#include <string>

#include "sdk/driver/metrics/driver_stats.h"
#include "sdk/driver/metrics/process_facts.h"

namespace tcd {

// The content type of the page.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Every metric of the running tables in `stats`, the process's script runtimes and `facts`, and the
// process's own figures (resident memory, CPU time, open descriptors, start time).
std::string MetricsText(const metrics::StatsRegistry& stats, const metrics::ProcessFacts& facts);

}  // namespace tcd
