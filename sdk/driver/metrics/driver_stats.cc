/*
 * Collects what the data path counts and hands it to readers as copies. Plain counts are relaxed
 * atomics, while the state, the last error and the lists sit behind a mutex held only briefly. The
 * registry holds tables and a table holds connections, both by shared pointer, so a reader walking
 * a copied list keeps an entry alive even when it is removed meanwhile. Snapshots read their
 * fields one after another, so figures of one snapshot can be moments apart.
 */
#include "sdk/driver/metrics/driver_stats.h"

#include <time.h>

#include <algorithm>

namespace tcd::metrics {
namespace {

int64_t MonotonicNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

std::string_view HandlerName(Handler h) {
  switch (h) {
    case Handler::kConnection:
      return "connection";
    case Handler::kSplit:
      return "split";
    case Handler::kParse:
      return "parse";
    case Handler::kCommand:
      return "command";
    case Handler::kTimer:
      return "timer";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

std::string_view StateName(LinkState s) {
  switch (s) {
    case LinkState::kConnecting:
      return "connecting";
    case LinkState::kConnected:
      return "connected";
    case LinkState::kDown:
      return "down";
  }
  return "unknown";
}

void DurationHistogram::Observe(std::chrono::nanoseconds d) {
  // A negative duration counts as zero, since the unsigned sum below would otherwise wrap.
  const int64_t ns = std::max<int64_t>(d.count(), 0);
  // Bounds are inclusive: 10'000 ns falls in bucket 0 and 10'001 ns in bucket 1. Above 10 s the
  // loop ends at i = 14, the extra last bucket.
  size_t i = 0;
  while (i < kBoundsNs.size() && ns > kBoundsNs[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

DurationHistogram::Snapshot DurationHistogram::Read() const {
  Snapshot s;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    // The count is derived from the buckets just read, so the two agree even while Observe runs.
    s.count += s.buckets[i];
  }
  s.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

ConnectionStats::ConnectionStats(std::string address, std::vector<std::string> devices)
    : address_(std::move(address)),
      devices_(std::move(devices)),
      since_(std::chrono::system_clock::now()) {}

void ConnectionStats::DataReceived() {
  // The coarse clock shares its time base with the CLOCK_MONOTONIC that Read subtracts from; a
  // clock with another base would give a meaningless age.
  last_data_ns_.store(MonotonicNs(CLOCK_MONOTONIC_COARSE), std::memory_order_relaxed);
}

void ConnectionStats::SetState(LinkState s) {
  std::lock_guard<std::mutex> lk(mu_);
  // Repeating a state must not move since_: a second kDown still shows when the connection first
  // went down.
  if (state_ == s) return;
  state_ = s;
  since_ = std::chrono::system_clock::now();
}

void ConnectionStats::NoteError(const Error& err) {
  if (!err) return;
  // The note is built before locking, so readers wait only for the move.
  ErrorNote note{err.Text(), err.IsLogError() ? err.Suggest() : std::string(),
                 std::chrono::system_clock::now()};
  std::lock_guard<std::mutex> lk(mu_);
  last_error_ = std::move(note);
}

ConnectionStats::Snapshot ConnectionStats::Read() const {
  Snapshot s;
  if (const int64_t at = last_data_ns_.load(std::memory_order_relaxed); at != 0) {
    // The monotonic reading as wall-clock time, by its distance from now.
    const auto age =
        std::chrono::nanoseconds(std::max<int64_t>(MonotonicNs(CLOCK_MONOTONIC) - at, 0));
    s.last_data = std::chrono::system_clock::now() -
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
  }
  std::lock_guard<std::mutex> lk(mu_);
  s.state = state_;
  s.since = since_;
  s.last_error = last_error_;
  return s;
}

bool ConnectionStats::up() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_ == LinkState::kConnected;
}

TableStats::TableStats(std::string table, std::vector<Timer> timers)
    : table_(std::move(table)), timers_(std::move(timers)) {}

void TableStats::AddConnection(std::shared_ptr<ConnectionStats> c) {
  std::lock_guard<std::mutex> lk(mu_);
  connections_.push_back(std::move(c));
}

void TableStats::KeepConnections(const std::vector<const ConnectionStats*>& keep) {
  std::lock_guard<std::mutex> lk(mu_);
  // The pointers in `keep` are only compared, not followed. An empty `keep` drops every
  // connection.
  std::erase_if(connections_, [&](const std::shared_ptr<const ConnectionStats>& c) {
    return std::find(keep.begin(), keep.end(), c.get()) == keep.end();
  });
}

std::vector<std::shared_ptr<const ConnectionStats>> TableStats::connections() const {
  std::lock_guard<std::mutex> lk(mu_);
  return connections_;
}

StatsRegistry& StatsRegistry::Process() {
  // Never destroyed: threads of the driver may still count while the process exits.
  static StatsRegistry* registry = new StatsRegistry();
  return *registry;
}

void StatsRegistry::Add(std::shared_ptr<TableStats> table) {
  std::lock_guard<std::mutex> lk(mu_);
  tables_.push_back(std::move(table));
}

void StatsRegistry::Remove(const TableStats* table) {
  std::lock_guard<std::mutex> lk(mu_);
  std::erase_if(tables_, [table](const auto& t) { return t.get() == table; });
}

std::shared_ptr<TableStats> StatsRegistry::Find(const std::string& table) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) {
    if ((*it)->table() == table) return *it;
  }
  return nullptr;
}

std::vector<std::shared_ptr<const TableStats>> StatsRegistry::Tables() const {
  std::vector<std::shared_ptr<const TableStats>> out;
  {
    std::lock_guard<std::mutex> lk(mu_);
    out.assign(tables_.begin(), tables_.end());
  }
  // Sorting works on the copy after the lock is released, which is possible because table names
  // are const.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a->table() < b->table(); });
  return out;
}

}  // namespace tcd::metrics
