#pragma once
// What the driver counts about its tables and connections, read by the metrics and status pages of
// the profiling server. The data path adds to counters it was handed when its table or connection
// was made: relaxed atomics, no lookups, no text. The pages take a snapshot when they are asked.
//
//   auto conn = std::make_shared<metrics::ConnectionStats>("10.0.0.5:502", device_ids);
//   conn->packets.Add();                                   // per packet, on the receive thread
//   table->AddConnection(conn);                             // when the table starts
//   metrics::StatsRegistry::Process().Add(table);           // ... and Remove(table) when it stops

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/utils/errors.h"

namespace tcd::metrics {

// A count that only grows.
class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// The handlers of a connection, as the script metrics name them.
enum class Handler : uint8_t { kConnection, kSplit, kParse, kCommand, kTimer };
inline constexpr size_t kHandlerCount = 5;
// "connection", "split", "parse", "command", "timer".
std::string_view HandlerName(Handler h);

// Durations in fixed buckets. Observations are relaxed, so a concurrent read may see one in its
// bucket before its share of the sum; a scrape tolerates that.
class DurationHistogram {
 public:
  // Upper bounds of the buckets in nanoseconds, from 10 µs to 10 s; one more bucket takes the rest.
  static constexpr std::array<int64_t, 14> kBoundsNs = {
      10'000,    50'000,     100'000,    250'000,     500'000,     1'000'000,     2'500'000,
      5'000'000, 10'000'000, 25'000'000, 100'000'000, 250'000'000, 1'000'000'000, 10'000'000'000};

  void Observe(std::chrono::nanoseconds d);

  struct Snapshot {
    // Per bucket, not cumulative; the last one is above every bound.
    std::array<uint64_t, kBoundsNs.size() + 1> buckets{};
    uint64_t count = 0;
    double sum_seconds = 0;
  };
  Snapshot Read() const;

 private:
  std::array<std::atomic<uint64_t>, kBoundsNs.size() + 1> buckets_{};
  std::atomic<uint64_t> sum_ns_{0};
};

// A connection's state as the pages show it. A connection stays down from a failure or a loss until
// it is connected again, however often it redials meanwhile.
enum class LinkState : uint8_t { kConnecting, kConnected, kDown };
// "connecting", "connected", "down".
std::string_view StateName(LinkState s);

// The last failure of a connection: its text, the operator suggestion that came with it (may be
// empty) and when it happened.
struct ErrorNote {
  std::string text;
  std::string suggestion;
  std::chrono::system_clock::time_point time;
};

// One connection of a table to one server address.
class ConnectionStats {
 public:
  ConnectionStats(std::string address, std::vector<std::string> devices);

  const std::string& address() const { return address_; }
  // The devices behind the address (their custom identifiers).
  const std::vector<std::string>& devices() const { return devices_; }

  Counter connects;  // connections established
  Counter bytes_received;
  Counter bytes_sent;
  Counter packets;  // packets cut by the split step
  Counter records;  // records the parse handler returned
  Counter points_published;
  Counter publish_failures;
  Counter& script_errors(Handler h) { return script_errors_[static_cast<size_t>(h)]; }
  const Counter& script_errors(Handler h) const { return script_errors_[static_cast<size_t>(h)]; }

  // Bytes arrived just now. Read from the system's coarse monotonic clock (a few milliseconds),
  // which costs a fraction of a precise reading and is fine for "last data at".
  void DataReceived();
  // Changes the state; the time of the change is kept when the state differs.
  void SetState(LinkState s);
  // Keeps `err` as the last failure, with its suggestion when it carries one.
  void NoteError(const Error& err);

  struct Snapshot {
    LinkState state = LinkState::kConnecting;
    std::chrono::system_clock::time_point since;
    std::optional<std::chrono::system_clock::time_point> last_data;
    std::optional<ErrorNote> last_error;
  };
  Snapshot Read() const;
  bool up() const;

 private:
  const std::string address_;
  const std::vector<std::string> devices_;
  std::array<Counter, kHandlerCount> script_errors_;
  // Monotonic nanoseconds of the last bytes read; 0 before any.
  std::atomic<int64_t> last_data_ns_{0};
  mutable std::mutex mu_;  // guards the state, its time and the last error
  LinkState state_ = LinkState::kConnecting;
  std::chrono::system_clock::time_point since_;
  std::optional<ErrorNote> last_error_;
};

// A running device table: its connections, commands and timers.
class TableStats {
 public:
  struct Timer {
    std::string name;
    int64_t interval_seconds = 0;
    bool enabled = false;
  };

  TableStats(std::string table, std::vector<Timer> timers);

  const std::string& table() const { return table_; }
  const std::vector<Timer>& timers() const { return timers_; }

  void AddConnection(std::shared_ptr<ConnectionStats> c);
  // Drops every connection but those in `keep` (a Start that keeps the table closed the others).
  void KeepConnections(const std::vector<const ConnectionStats*>& keep);
  std::vector<std::shared_ptr<const ConnectionStats>> connections() const;

  Counter commands_succeeded;
  Counter commands_failed;

 private:
  const std::string table_;
  const std::vector<Timer> timers_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const ConnectionStats>> connections_;
};

// The running tables and the figures of the process's script runtimes. The driver adds a table when
// it starts and removes it when it stops, so that a table that is gone leaves the pages.
class StatsRegistry {
 public:
  // The process's registry.
  static StatsRegistry& Process();

  void Add(std::shared_ptr<TableStats> table);
  // Removes that very table (not another one of the same name that replaced it).
  void Remove(const TableStats* table);
  // The running tables by name; tables of one name in the order they were added.
  std::vector<std::shared_ptr<const TableStats>> Tables() const;
  // The table of that name added last, or null.
  std::shared_ptr<TableStats> Find(const std::string& table) const;

  DurationHistogram& script_duration(Handler h) { return durations_[static_cast<size_t>(h)]; }
  const DurationHistogram& script_duration(Handler h) const {
    return durations_[static_cast<size_t>(h)];
  }
  // Script runtimes alive now.
  std::atomic<int64_t>& script_runtimes() { return runtimes_; }
  int64_t script_runtimes() const { return runtimes_.load(std::memory_order_relaxed); }
  // Commands that failed with no running table of their name.
  Counter commands_without_table;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<TableStats>> tables_;
  std::array<DurationHistogram, kHandlerCount> durations_;
  std::atomic<int64_t> runtimes_{0};
};

// Times one handler call into the process's histogram of that handler.
class ScriptCallTimer {
 public:
  explicit ScriptCallTimer(Handler h) : h_(h), start_(std::chrono::steady_clock::now()) {}
  ~ScriptCallTimer() {
    StatsRegistry::Process().script_duration(h_).Observe(std::chrono::steady_clock::now() - start_);
  }
  ScriptCallTimer(const ScriptCallTimer&) = delete;
  ScriptCallTimer& operator=(const ScriptCallTimer&) = delete;

 private:
  Handler h_;
  std::chrono::steady_clock::time_point start_;
};

// Runs `call` under a ScriptCallTimer and returns its result.
template <class Call>
auto TimeScriptCall(Handler h, Call&& call) {
  ScriptCallTimer timer(h);
  return call();
}

}  // namespace tcd::metrics
