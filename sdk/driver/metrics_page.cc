/*
 * Renders the metrics page in the Prometheus text format. MetricsText creates one family per
 * metric, fills them from the registry's tables, the process-wide handler histograms, the given
 * facts and /proc, and serializes them in a fixed order. Nothing is kept between calls, so each
 * page reads the counters anew while other threads go on adding to them. Samples of one page are
 * therefore close in time but not one atomic picture.
 */
#include "sdk/driver/metrics_page.h"

#include <dirent.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "sdk/utils/file_limit.h"

namespace tcd {
namespace {

using metrics::ConnectionStats;
using metrics::Handler;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Drives the handler loops below and fixes the order of their samples. The enum, kHandlerCount and
// this list have to change together: with a larger count and no new entry here, the spare element
// would be zero, which is kConnection, and its samples would appear twice.
constexpr std::array<Handler, metrics::kHandlerCount> kHandlers = {
    Handler::kConnection, Handler::kSplit, Handler::kParse, Handler::kCommand, Handler::kTimer};

MetricFamily Family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

void AddSample(MetricFamily& f, std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  // The value has to go into the member that matches the family's type. Histograms do not come
  // through here; MetricsText fills them itself.
  if (f.type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
}

// The figures of the process from /proc: resident and virtual memory in bytes, CPU seconds, start
// time in seconds since the epoch, open descriptors and their limit (-1: unlimited).
struct ProcFigures {
  double resident = 0;
  double virtual_size = 0;
  double cpu_seconds = 0;
  double start_time = 0;
  double open_fds = 0;
  double max_fds = -1;
};

// The sources are read independently, so a /proc file that cannot be opened leaves only its own
// figures at their defaults and the rest are still reported.
ProcFigures ReadProcFigures() {
  ProcFigures p;
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  {
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    // The first two numbers of statm are the total and resident sizes in pages. With 4096-byte
    // pages, 2560 pages become 10'485'760 bytes.
    if (statm >> size >> resident) {
      p.virtual_size = size * page;
      p.resident = resident * page;
    }
  }
  {
    std::ifstream stat_file("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The fields after the parenthesised command name, from the state (field 3) on.
    const auto close = stat.rfind(')');
    // The command name may itself contain blanks and parentheses, so only the last ')' reliably
    // ends it. Adding 2 steps over it and the blank that follows.
    if (close != std::string::npos) {
      std::istringstream rest(stat.substr(close + 2));
      std::vector<std::string> fields;
      for (std::string f; rest >> f;) fields.push_back(f);
      // utime, stime and starttime are fields 14, 15 and 22.
      if (fields.size() > 19) {
        // Both times are in clock ticks: at 100 ticks per second, 250 user and 50 system ticks
        // make 3 seconds.
        p.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
        std::ifstream uptime_file("/proc/uptime");
        double uptime = 0;
        if (uptime_file >> uptime) {
          const double since_boot = std::stod(fields[19]) / ticks;
          const double now =
              static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()) /
              1000;
          // now - uptime is the moment of boot, and starttime counts from there. With now =
          // 1'000'000, uptime = 5'000 and 480'000 ticks at 100 per second, the start is 995'000 +
          // 4'800 = 999'800.
          p.start_time = now - uptime + since_boot;
        }
      }
    }
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      // Skips the "." and ".." entries, which are not descriptors.
      if (e->d_name[0] != '.') ++p.open_fds;
    }
    closedir(dir);
    --p.open_fds;  // the one opendir holds
  }
  // Without a soft limit max_fds stays at -1, which MetricsText takes as the sign to leave the
  // sample out.
  if (std::optional<uint64_t> soft = utils::CurrentFileLimit().soft)
    p.max_fds = static_cast<double>(*soft);
  return p;
}

// The sum of one counter over a table's connections.
template <class Get>
double Sum(const std::vector<std::shared_ptr<const ConnectionStats>>& conns, Get get) {
  // Adds up as integers and converts once, so rounding can occur only in the final conversion.
  uint64_t total = 0;
  for (const auto& c : conns) total += get(*c);
  return static_cast<double>(total);
}

}  // namespace

std::string MetricsText(const metrics::StatsRegistry& stats, const metrics::ProcessFacts& facts) {
  const std::string p = "tcp_client_driver_";
  auto up = Family(p + "connection_up", "1 while the connection to the server address is up.",
                   MetricType::Gauge);
  auto connects = Family(p + "connects_total", "Connections established to the server address.",
                         MetricType::Counter);
  auto received =
      Family(p + "bytes_received_total", "Bytes read from the devices.", MetricType::Counter);
  auto sent = Family(p + "bytes_sent_total", "Bytes written to the devices (commands, scripts).",
                     MetricType::Counter);
  auto packets =
      Family(p + "packets_total", "Packets cut from the byte streams.", MetricType::Counter);
  auto records =
      Family(p + "records_total", "Records returned by the parse handler.", MetricType::Counter);
  auto published = Family(p + "points_published_total", "Points handed to the message queue.",
                          MetricType::Counter);
  auto publish_failures = Family(p + "publish_failures_total", "Points the message queue refused.",
                                 MetricType::Counter);
  auto script_errors =
      Family(p + "script_errors_total", "Failed handler calls.", MetricType::Counter);
  auto commands = Family(p + "commands_total", "Commands run, by outcome.", MetricType::Counter);

  for (const auto& table : stats.Tables()) {
    const std::string& t = table->table();
    // One copy of the list serves all the sums below, so every family of this table covers the
    // same connections even if the list changes meanwhile.
    const auto conns = table->connections();
    for (const auto& c : conns) {
      // Only these two families are split by address; the others are summed per table. A table
      // with two connections gets two samples in each of these and one in received.
      AddSample(up, {{"table", t}, {"address", c->address()}}, c->up() ? 1 : 0);
      AddSample(connects, {{"table", t}, {"address", c->address()}},
                static_cast<double>(c->connects.value()));
    }
    AddSample(received, {{"table", t}},
              Sum(conns, [](auto& c) { return c.bytes_received.value(); }));
    AddSample(sent, {{"table", t}}, Sum(conns, [](auto& c) { return c.bytes_sent.value(); }));
    AddSample(packets, {{"table", t}}, Sum(conns, [](auto& c) { return c.packets.value(); }));
    AddSample(records, {{"table", t}}, Sum(conns, [](auto& c) { return c.records.value(); }));
    AddSample(published, {{"table", t}},
              Sum(conns, [](auto& c) { return c.points_published.value(); }));
    AddSample(publish_failures, {{"table", t}},
              Sum(conns, [](auto& c) { return c.publish_failures.value(); }));
    // Handlers without errors get a sample of 0 too, so each series exists before its first
    // failure.
    for (Handler h : kHandlers) {
      AddSample(script_errors, {{"table", t}, {"handler", std::string(metrics::HandlerName(h))}},
                Sum(conns, [h](auto& c) { return c.script_errors(h).value(); }));
    }
    AddSample(commands, {{"table", t}, {"status", "failure"}},
              static_cast<double>(table->commands_failed.value()));
    AddSample(commands, {{"table", t}, {"status", "success"}},
              static_cast<double>(table->commands_succeeded.value()));
  }
  // These failures belong to no running table, so the loop above cannot report them. The sample
  // appears only once there has been one.
  if (uint64_t n = stats.commands_without_table.value()) {
    AddSample(commands, {{"table", ""}, {"status", "failure"}}, static_cast<double>(n));
  }

  auto durations =
      Family(p + "script_duration_seconds", "Duration of handler calls.", MetricType::Histogram);
  // The registry keeps durations per handler for the whole process, so these samples carry no
  // table label.
  for (Handler h : kHandlers) {
    const auto snap = stats.script_duration(h).Read();
    ClientMetric m;
    m.label = {{"handler", std::string(metrics::HandlerName(h))}};
    m.histogram.sample_count = snap.count;
    m.histogram.sample_sum = snap.sum_seconds;
    // The snapshot counts each bucket alone, while Prometheus expects every bucket to include the
    // smaller ones: 3, 2, 0 becomes 3, 5, 5.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < snap.buckets.size(); ++i) {
      cumulative += snap.buckets[i];
      // Bounds go from nanoseconds to seconds, 10'000 ns becoming 0.00001. The index past the last
      // bound gets infinity, and its cumulative count equals sample_count.
      const double bound = i < metrics::DurationHistogram::kBoundsNs.size()
                               ? static_cast<double>(metrics::DurationHistogram::kBoundsNs[i]) / 1e9
                               : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back({cumulative, bound});
    }
    durations.metric.push_back(std::move(m));
  }

  auto runtimes =
      Family(p + "script_runtimes", "Script runtimes alive (V8 contexts).", MetricType::Gauge);
  // Process-wide figures have no labels, hence the empty list here and below.
  AddSample(runtimes, {}, static_cast<double>(stats.script_runtimes()));
  auto buffered =
      Family(p + "mq_buffered_messages", "Messages held while the message queue is unreachable.",
             MetricType::Gauge);
  AddSample(buffered, {}, static_cast<double>(facts.mq_buffered));
  auto dropped = Family(p + "mq_dropped_total", "Messages dropped from the full offline buffer.",
                        MetricType::Counter);
  AddSample(dropped, {}, static_cast<double>(facts.mq_dropped));
  auto logs_dropped = Family(p + "driver_logs_dropped_total",
                             "Driver-log entries dropped because the message queue could not take "
                             "them.",
                             MetricType::Counter);
  AddSample(logs_dropped, {}, static_cast<double>(facts.logs_dropped));
  auto manager =
      Family(p + "manager_connected", "1 while every request stream of the driver manager is open.",
             MetricType::Gauge);
  AddSample(manager, {}, facts.manager_connected ? 1 : 0);

  const ProcFigures proc = ReadProcFigures();
  // The process_ families go without the driver's prefix because these are the conventional names
  // used by Prometheus client libraries.
  auto rss =
      Family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge);
  AddSample(rss, {}, proc.resident);
  auto vsz =
      Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge);
  AddSample(vsz, {}, proc.virtual_size);
  auto cpu = Family("process_cpu_seconds_total", "User and system CPU time in seconds.",
                    MetricType::Counter);
  AddSample(cpu, {}, proc.cpu_seconds);
  auto fds = Family("process_open_fds", "Open file descriptors.", MetricType::Gauge);
  AddSample(fds, {}, proc.open_fds);
  // No sample when the limit is unlimited.
  auto max_fds =
      Family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge);
  if (proc.max_fds >= 0) AddSample(max_fds, {}, proc.max_fds);
  auto start =
      Family("process_start_time_seconds",
             "Start time of the process since the Unix epoch in seconds.", MetricType::Gauge);
  AddSample(start, {}, proc.start_time);

  std::vector<MetricFamily> families;
  // This list decides what the page contains and in which order; a family that is filled above but
  // not listed here is not shown. It holds pointers because elements of a braced list are const,
  // so families listed by value would be copied and could not be moved out.
  for (auto* f : {&up,
                  &connects,
                  &received,
                  &sent,
                  &packets,
                  &records,
                  &published,
                  &publish_failures,
                  &script_errors,
                  &commands,
                  &durations,
                  &runtimes,
                  &buffered,
                  &dropped,
                  &logs_dropped,
                  &manager,
                  &rss,
                  &vsz,
                  &cpu,
                  &fds,
                  &max_fds,
                  &start}) {
    // Leaves the local family moved from, so samples have to be added before this loop.
    families.push_back(std::move(*f));
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace tcd
