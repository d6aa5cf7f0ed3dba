#pragma once
// The process's one settings record, filled at start-up from flags, environment, the
// configuration file and built-in defaults. Each module's own settings are declared next to the
// module (the MQ clients, the manager link, the logger); this record only gathers them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logger/log_settings.h"
#include "sdk/conn/mq/mq_settings.h"
#include "sdk/driver/link/link_settings.h"
#include "sdk/utils/duration.h"

namespace tcd {

struct DriverSettings {
  std::string id;
  std::string name;
};

// The script engine: runtimes live in a pool of isolates; a handler call may run this long.
struct ScriptSettings {
  // Isolates of the pool; 0 (or less) takes the number of cores, at least 2.
  int64_t isolates = 0;
  // Zero or less: no time limit.
  Duration timeout = std::chrono::seconds(10);
};

// Device connections: the write deadline, keep-alive probes and the reconnect back-off.
struct TcpSettings {
  // A write to a device (command, client.send, timer) that has not finished after this fails and
  // the connection is redialled; zero or less: no limit.
  Duration write_timeout = std::chrono::seconds(10);
  // Keep-alive: the first probe after `keep_alive_idle` without traffic, then one every
  // `keep_alive_interval`; after `keep_alive_count` unanswered probes the peer counts as dead.
  // A zero idle time turns keep-alive off.
  Duration keep_alive_idle = std::chrono::seconds(60);
  Duration keep_alive_interval = std::chrono::seconds(10);
  int64_t keep_alive_count = 6;
  // The longest wait before redialling a device whose connections keep ending at once.
  Duration reconnect_max_interval = std::chrono::seconds(60);
};

struct PprofSettings {
  bool enable = false;
  std::string host;
  std::string port;
};

// The group id is the one setting replaced while other threads run (by a Start request), so it
// is held as an atomically swapped text.
class AtomicText {
 public:
  AtomicText() : value_(std::make_shared<const std::string>()) {}
  explicit AtomicText(std::string v) : value_(std::make_shared<const std::string>(std::move(v))) {}
  AtomicText(const AtomicText& o) : value_(o.value_.load()) {}
  AtomicText& operator=(const AtomicText& o) {
    value_.store(o.value_.load());
    return *this;
  }
  std::string Load() const { return *value_.load(); }
  void Store(std::string v) { value_.store(std::make_shared<const std::string>(std::move(v))); }

 private:
  std::atomic<std::shared_ptr<const std::string>> value_;
};

struct Config {
  std::string service_id;
  AtomicText group_id;
  std::string project;
  DriverSettings driver;
  link::DriverGrpcSettings driver_grpc;
  logger::LogSettings log;
  mq::MQSettings mq;
  PprofSettings pprof;
  ScriptSettings script;
  TcpSettings tcp;
};

// The "%+v" form of the record, password values masked.
std::string FormatConfig(const Config& c);

}  // namespace tcd
