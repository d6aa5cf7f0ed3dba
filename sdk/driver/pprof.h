#pragma once
// The optional profiling HTTP server: runtime pages of the process (status, threads, memory), the
// driver's metrics for Prometheus (/metrics) and the operators' status page (/status,
// /status.json).

#include <functional>
#include <memory>
#include <string>

#include "sdk/driver/config.h"
#include "sdk/driver/metrics/driver_stats.h"
#include "sdk/driver/metrics/process_facts.h"
#include "sdk/utils/errors.h"

namespace tcd {

// Where the metrics and status pages take their content from, on every request.
struct PprofSources {
  // The running tables; the process's registry when null.
  const metrics::StatsRegistry* stats = nullptr;
  // The process's facts; none known when empty.
  std::function<metrics::ProcessFacts()> facts;
};

class PprofServer {
 public:
  // Called with the listen address when serving starts, and with the address and the error when
  // serving ends with a failure (the process goes on without the pages).
  struct Hooks {
    std::function<void(const std::string& addr)> on_start;
    std::function<void(const std::string& addr, const Error& err)> on_error;
  };

  // Starts serving on its own thread and returns at once.
  static std::unique_ptr<PprofServer> Start(const PprofSettings& settings, Hooks hooks,
                                            PprofSources sources = {});
  ~PprofServer();

  // "host:port", the host in square brackets when it contains a colon.
  static std::string ListenAddress(const std::string& host, const std::string& port);

  // The port actually bound (useful with port 0); 0 until bound or after a failure.
  int BoundPort() const;
  void Stop();

 private:
  PprofServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tcd
