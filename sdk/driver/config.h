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
  // A Start keeps the tables whose configuration it does not change running, with their
  // connections, instead of restarting everything.
  bool keep_unchanged = false;
};

// The script engine: runtimes live in a pool of isolates; a handler call may run this long.
struct ScriptSettings {
  // Isolates of the pool; 0 (or less) takes the number of cores, at least 2.
  int64_t isolates = 0;
  // Zero or less: no time limit.
  Duration timeout = std::chrono::seconds(10);
  // MB of heap a pool isolate may take beyond 1 MB per runtime it holds.
  int64_t heap_limit = 256;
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
  // Empty: 127.0.0.1.
  std::string host;
  std::string port;
  // When set, every page asks for "Authorization: Bearer <token>".
  std::string token;
};

namespace internal {
// The text a thread read last, by its version.
struct LastText {
  uint64_t version = 0;
  std::shared_ptr<const std::string> value;
};
}  // namespace internal

// The group id is the one setting replaced while other threads run (by a Start request), so it
// is held as a shared text that Store replaces. Every point reads it: a reading thread keeps the
// text it read last, and takes the shared one again (under the lock) only when a version number,
// unique in the process, says that it was replaced.
class AtomicText {
 public:
  AtomicText() : AtomicText(std::string()) {}
  explicit AtomicText(std::string v) { Store(std::move(v)); }
  AtomicText(const AtomicText& o) : AtomicText(o.Load()) {}
  AtomicText& operator=(const AtomicText& o) {
    Store(o.Load());
    return *this;
  }
  std::string Load() const {
    const uint64_t version = version_.load(std::memory_order_acquire);
    Last& last = last_;
    if (last.version != version || !last.value) {
      // Taken after the version: the text is at least as new as it says (it may be newer, which
      // the next read then takes for a change).
      std::lock_guard<std::mutex> lock(mu_);
      last.value = value_;
      last.version = version;
    }
    return *last.value;
  }
  void Store(std::string v) {
    auto text = std::make_shared<const std::string>(std::move(v));
    std::lock_guard<std::mutex> lock(mu_);
    value_ = std::move(text);
    version_.store(versions_.fetch_add(1, std::memory_order_relaxed) + 1,
                   std::memory_order_release);
  }

 private:
  using Last = internal::LastText;
  static inline std::atomic<uint64_t> versions_{0};
  static inline thread_local Last last_;

  mutable std::mutex mu_;
  std::shared_ptr<const std::string> value_;
  std::atomic<uint64_t> version_{0};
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
