// What many device connections cost: N loopback devices each send one newline-framed record per
// second, and the driver's own path (TcpClientDriver, ModelClient, TcpClient, the framing loop,
// the split and parse handlers, the conversion and encoding of the points) carries them to a
// queue that only counts. Every connection also has a connection handler, a command handler and
// one timer, as deployed tables do.
//
//   bench_scale                               1000, then 10000 connections, each case in a
//                                             fresh process
//   bench_scale --connections=N [--seconds=S] one case; S is the steady phase (default 20)
//               [--v8-flags="..."]           engine flags to try out
//
// Figures, one per line: how long Start takes to answer, resident memory before Start and with
// every connection up, the growth per connection, the thread count, the CPU time of the first
// 10 s of traffic, the CPU use over the following S seconds, and the records the queue saw per
// second (which should be N). Threads and CPU are the whole process's, the benchmark's own main
// and watchdog threads included. The devices live in a child process, so the CPU and memory
// figures are the driver's alone. The connections are laid out as operators do, one table per
// 100 devices, each device with a server address of its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <v8.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_app.h"
#include "bench/device_sockets.h"
#include "bench/proc_status.h"
#include "internal/service/tcp_client_driver.h"
#include "logger/log_writer.h"
#include "logger/logger.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/app.h"
#include "sdk/driver/output/data_output.h"

extern char** environ;

namespace tcd {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kDevicesPerTable = 100;
// The traffic phase whose CPU time is given on its own: connection warm-up, first timer runs.
constexpr double kFirstTrafficSeconds = 10;
// Every connection's timer fires every second, as a poll or heartbeat does.
constexpr int kTimerSeconds = 1;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// --- the devices ------------------------------------------------------------------------------

struct DeviceSlot {
  int listener = -1;
  int conn = -1;
  std::string pending;  // what the socket did not take yet
  bool want_out = false;
  uint32_t seq = 0;
};

constexpr uint64_t kGoTag = ~uint64_t{0};
constexpr uint64_t kConnTag = uint64_t{1} << 32;
constexpr uint32_t kConnEvents = EPOLLIN | EPOLLRDHUP;

// Serves every device from one thread: thousands of device threads would weigh on the figures of
// the driver next door. Each listener takes its one connection and is closed, so that the process
// holds N descriptors rather than 2N (the limit here is 20,000). Once a byte arrives on `go`,
// connection k sends its records at k/N s, 1 + k/N s, ..., so the N records of every second are
// spread evenly. Runs until killed or until `go` is closed.
[[noreturn]] void ServeDevices(const std::vector<int>& listeners, int go) {
  const size_t n = listeners.size();
  std::vector<DeviceSlot> slots(n);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) _exit(3);
  bench::Watch(ep, EPOLL_CTL_ADD, go, EPOLLIN, kGoTag);
  for (size_t k = 0; k < n; ++k) {
    slots[k].listener = listeners[k];
    bench::Watch(ep, EPOLL_CTL_ADD, listeners[k], EPOLLIN, k);
  }

  auto drop = [&](size_t k) {
    DeviceSlot& s = slots[k];
    epoll_ctl(ep, EPOLL_CTL_DEL, s.conn, nullptr);
    close(s.conn);
    s.conn = -1;
    s.pending.clear();
    s.want_out = false;
  };
  auto flush = [&](size_t k) {
    DeviceSlot& s = slots[k];
    while (!s.pending.empty()) {
      ssize_t w = send(s.conn, s.pending.data(), s.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        s.pending.erase(0, static_cast<size_t>(w));
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!s.want_out) {
          s.want_out = true;
          bench::Watch(ep, EPOLL_CTL_MOD, s.conn, kConnEvents | EPOLLOUT, kConnTag | k);
        }
        return;
      } else {
        drop(k);
        return;
      }
    }
    if (s.want_out) {
      s.want_out = false;
      bench::Watch(ep, EPOLL_CTL_MOD, s.conn, kConnEvents, kConnTag | k);
    }
  };

  bool streaming = false;
  Clock::time_point t0;
  uint64_t sent = 0;  // records that fell due so far, over all connections
  std::vector<epoll_event> events(512);
  char buf[4096];
  for (;;) {
    int timeout = -1;
    if (streaming) {
      auto due = t0 + std::chrono::nanoseconds((sent + 1) * 1'000'000'000ull / n);
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, 1000));
    }
    int got = epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < got; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kGoTag) {
        // Nothing to read means the benchmark went away.
        if (read(go, buf, 1) != 1) _exit(0);
        streaming = true;
        t0 = Clock::now();
      } else if (tag & kConnTag) {
        const size_t k = tag & 0xffffffffu;
        if (slots[k].conn < 0) continue;
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          // The driver writes only commands, which nobody sends here: read and forget.
          for (;;) {
            ssize_t r = recv(slots[k].conn, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (r < 0 && errno == EINTR) continue;
            drop(k);
            break;
          }
        }
        if (slots[k].conn >= 0 && (events[i].events & EPOLLOUT)) flush(k);
      } else {
        const size_t k = tag;
        if (slots[k].listener < 0) continue;
        int c = accept4(slots[k].listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        epoll_ctl(ep, EPOLL_CTL_DEL, slots[k].listener, nullptr);
        close(slots[k].listener);
        slots[k].listener = -1;
        slots[k].conn = c;
        bench::Watch(ep, EPOLL_CTL_ADD, c, kConnEvents, kConnTag | k);
      }
    }
    if (!streaming) continue;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
    const uint64_t due = static_cast<uint64_t>(elapsed.count()) * n / 1'000'000'000ull;
    for (; sent < due; ++sent) {
      const size_t k = sent % n;
      DeviceSlot& s = slots[k];
      if (s.conn < 0) continue;
      const uint32_t q = s.seq++;
      char record[64];
      int len = std::snprintf(record, sizeof record, "M%zu,%.1f,%.1f,%u\n", k, 18 + (q % 80) * 0.1,
                              1000 + (k % 40) * 0.5, 35 + q % 30);
      s.pending.append(record, static_cast<size_t>(len));
      if (!s.want_out) flush(k);
    }
  }
}

// The device process; killed and reaped on every way out of a case.
class DeviceProcess {
 public:
  explicit DeviceProcess(pid_t pid) : pid_(pid) {}
  ~DeviceProcess() { Stop(); }
  DeviceProcess(const DeviceProcess&) = delete;
  DeviceProcess& operator=(const DeviceProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// --- the SDK side -----------------------------------------------------------------------------

// Counts the records that reach the queue; log messages go the same way and are counted apart.
class CountingMQ final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::MQCallback>) override {}
  Error Consume(const CallContext&, const std::vector<std::string>&, int, mq::MQHandler) override {
    return {};
  }
  Error Publish(const CallContext&, const std::vector<std::string>& topic,
                const std::string&) override {
    if (!topic.empty() && topic[0] == "data") {
      records.fetch_add(1, std::memory_order_relaxed);
    } else {
      others.fetch_add(1, std::memory_order_relaxed);
    }
    return {};
  }
  Error UnSubscription(const CallContext&, const std::vector<std::string>&) override { return {}; }

  std::atomic<int64_t> records{0};
  std::atomic<int64_t> others{0};
};

using bench::BenchApp;

// Passes the driver's log on to standard error and keeps its first record, which says why a
// connection could not be set up when that happens.
class FirstRecordWriter final : public logger::LogWriter {
 public:
  void Write(std::string_view record) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (muted_) return;
      if (first_.empty()) first_ = record;
    }
    logger::StderrWriter()->Write(record);
  }
  // Stop makes every connection's reader log the closed socket as a read error: N lines that
  // say nothing about the run.
  void Mute() {
    std::lock_guard<std::mutex> lk(mu_);
    muted_ = true;
  }
  std::string first() {
    std::lock_guard<std::mutex> lk(mu_);
    std::string r = first_;
    while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
    return r;
  }

 private:
  std::mutex mu_;
  std::string first_;
  bool muted_ = false;
};

// Ends the case when a phase overruns its time (a Start that never answers, connections that
// never come up), so that the benchmark always finishes and never leaves the devices behind.
class Watchdog {
 public:
  Watchdog(int connections, pid_t device)
      : connections_(connections), device_(device), thread_([this] { Run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Phase(const char* name, double seconds) {
    std::lock_guard<std::mutex> lk(mu_);
    name_ = name;
    limit_ = seconds;
    deadline_ = Clock::now() +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!done_) {
      if (Clock::now() >= deadline_) {
        std::printf("error: %d connections: %s did not finish within %.0f s\n", connections_, name_,
                    limit_);
        std::fflush(stdout);
        kill(device_, SIGKILL);
        waitpid(device_, nullptr, 0);
        _exit(1);
      }
      cv_.wait_until(lk, deadline_);
    }
  }

  const int connections_;
  const pid_t device_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  const char* name_ = "setting up";
  double limit_ = 0;
  Clock::time_point deadline_ = Clock::now() + std::chrono::minutes(10);
  std::thread thread_;  // last: starts once everything it reads exists
};

// --- the configuration ------------------------------------------------------------------------

// Records are "M17,21.3,1004.5,47": the device's custom id, temperature, pressure, humidity.
constexpr const char* kSplit = R"(function handler(client, data) {
  var i = data.indexOf(10);
  if (i < 0) return null;
  return {package: {start: 0, length: i, next: i + 1}};
})";

constexpr const char* kParse = R"(function handler(client, data) {
  var p = data.toString().split(',');
  if (p.length < 4) return [];
  return [{id: p[0], time: Date.now(),
           values: {temp: parseFloat(p[1]), press: parseFloat(p[2]), hum: parseFloat(p[3])}}];
})";

constexpr const char* kCommand = R"(function handler(client, serialNo, table, deviceId, command) {
  return Buffer.from('SET,' + deviceId + ',' + command.id + '\n');
})";

constexpr const char* kConnection = R"(var changes = 0;
function handler(client, state, ids) {
  changes++;
})";

constexpr const char* kTimer = R"(var ticks = 0;
function handler(client, ids) {
  ticks++;
})";

json Instance(const std::vector<int>& ports) {
  json tags = {{{"id", "temp"}, {"name", "Temperature"}, {"fixed", 1}},
               {{"id", "press"}, {"name", "Pressure"}, {"fixed", 1}},
               {{"id", "hum"}, {"name", "Humidity"}}};
  json timers = {{{"enabled", true}, {"interval", kTimerSeconds}, {"script", kTimer}}};
  json settings = {{"reconnectInterval", 1}, {"bufferSize", 4096}, {"timers", timers}};
  settings["splitHandler"] = kSplit;
  settings["parseHandler"] = kParse;
  settings["commandHandler"] = kCommand;
  settings["connectionHandler"] = kConnection;
  json tables = json::array();
  for (size_t first = 0; first < ports.size(); first += kDevicesPerTable) {
    json devices = json::array();
    for (size_t k = first; k < std::min(ports.size(), first + kDevicesPerTable); ++k) {
      devices.push_back({{"id", "D" + std::to_string(k)},
                         {"device",
                          {{"settings",
                            {{"customID", "M" + std::to_string(k)},
                             {"address", "127.0.0.1:" + std::to_string(ports[k])}}}}}});
    }
    tables.push_back({{"id", "t" + std::to_string(first / kDevicesPerTable + 1)},
                      {"device", {{"tags", tags}, {"settings", settings}}},
                      {"devices", devices}});
  }
  return {{"id", "bench-scale"}, {"tables", tables}};
}

// --- measuring --------------------------------------------------------------------------------

using bench::StatusMegabytes;

// A count line of /proc/self/status ("Threads:"); -1 when absent.
long StatusCount(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

void Figure(const char* label, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Figure(const char* label, const char* format, ...) {
  std::printf("%-34s", label);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

// Both this process and the device process hold one descriptor per connection; the soft limit is
// raised as far as the hard one allows.
bool RaiseFdLimit(int connections) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  }
  const rlim_t needed = static_cast<rlim_t>(connections) + 64;
  if (r.rlim_cur < needed) {
    std::printf("error: %d connections need %llu descriptors; the limit is %llu\n", connections,
                static_cast<unsigned long long>(needed),
                static_cast<unsigned long long>(r.rlim_cur));
    return false;
  }
  return true;
}

uint64_t ReadProcNumber(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  unsigned long long v = 0;
  if (std::fscanf(f, "%llu", &v) != 1) v = 0;
  std::fclose(f);
  return v;
}

// Whether the kernel's limits leave room for `n` connections: the connections run on a few event
// loops (a few hundred threads at most, however many connections), and need memory maps for
// V8's heap pages (about four per connection). False, with the reason printed, when they do not.
bool KernelLimitsAllow(int n) {
  const uint64_t threads = 400;
  const uint64_t maps = 4 * static_cast<uint64_t>(n) + 10000;
  const uint64_t pid_max = ReadProcNumber("/proc/sys/kernel/pid_max");
  const uint64_t threads_max = ReadProcNumber("/proc/sys/kernel/threads-max");
  const uint64_t map_count = ReadProcNumber("/proc/sys/vm/max_map_count");
  if (threads < pid_max && threads < threads_max && maps < map_count) return true;
  std::printf(
      "skipped: %d connections need about %llu threads (kernel.pid_max=%llu, "
      "kernel.threads-max=%llu) and %llu memory maps (vm.max_map_count=%llu); raise them to run "
      "this case\n",
      n, static_cast<unsigned long long>(threads), static_cast<unsigned long long>(pid_max),
      static_cast<unsigned long long>(threads_max), static_cast<unsigned long long>(maps),
      static_cast<unsigned long long>(map_count));
  return false;
}

int RunCase(int n, double seconds) {
  const int tables = (n + kDevicesPerTable - 1) / kDevicesPerTable;
  std::printf("== %d connections in %d table%s of up to %d devices, %.0f s steady phase\n", n,
              tables, tables == 1 ? "" : "s", kDevicesPerTable, seconds);
  std::fflush(stdout);
  if (!KernelLimitsAllow(n)) return 0;
  if (!RaiseFdLimit(n)) return 1;

  std::vector<int> listeners, ports;
  for (int k = 0; k < n; ++k) {
    int port = 0;
    int fd = bench::ListenOnLoopback(&port);
    if (fd < 0) {
      std::printf("error: listening for device %d: %s\n", k, std::strerror(errno));
      return 1;
    }
    listeners.push_back(fd);
    ports.push_back(port);
  }
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) return 1;
  // The device is forked before any thread of this process exists.
  pid_t pid = fork();
  if (pid < 0) {
    std::printf("error: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(0);
    close(go[1]);
    ServeDevices(listeners, go[0]);
  }
  DeviceProcess device(pid);
  close(go[0]);
  for (int fd : listeners) close(fd);

  // The N connections' info lines would bury the figures; warnings and errors still show.
  auto log = std::make_shared<FirstRecordWriter>();
  logger::LogSettings log_settings;
  log_settings.level = 3;
  log_settings.format = "text";
  logger::InitLogger(log_settings, log);

  Watchdog watchdog(n, device.pid());
  Config config;
  config.project = "p1";
  config.group_id.Store("g1");
  config.mq.timeout = std::chrono::seconds(5);
  CountingMQ mq;
  bench::NoTables directory;
  BenchApp app(&mq, config, &directory);
  const std::string instance = Instance(ports).dump();

  int status = 0;
  auto fail = [&](const std::string& why) {
    std::printf("error: %d connections: %s\n", n, why.c_str());
    std::fflush(stdout);
    status = 1;
  };
  {
    TcpClientDriver driver(&config, nullptr);
    const double rss_before = StatusMegabytes("VmRSS:");
    watchdog.Phase("Start", 60 + 0.1 * n);
    const auto t_start = Clock::now();
    Error start_err = driver.Start(CallContext(), app, instance);
    const double start_ms = Since(t_start) * 1e3;
    Figure("start answered in", "%.0f ms", start_ms);
    Figure("resident before start", "%.1f MB", rss_before);

    std::vector<std::shared_ptr<TcpClient>> clients;
    for (auto& [id, mc] : driver.models())
      for (auto& [address, c] : mc->clients()) clients.push_back(c);
    if (start_err) {
      fail("Start failed: " + start_err.Text());
    } else if (static_cast<int>(clients.size()) < n) {
      // What the connections that were set up cost is still worth knowing.
      const double rss = StatusMegabytes("VmRSS:");
      Figure("connections set up", "%zu of %d", clients.size(), n);
      Figure("resident with those", "%.1f MB", rss);
      if (!clients.empty()) {
        Figure("growth per connection set up", "%.3f MB", (rss - rss_before) / clients.size());
      }
      Figure("threads", "%ld", StatusCount("Threads:"));
      std::string first = log->first();
      fail("only " + std::to_string(clients.size()) + " of " + std::to_string(n) +
           " connections could be set up (" + std::to_string(driver.models().size()) + " of " +
           std::to_string(tables) +
           " tables started); the driver's first complaint: " + (first.empty() ? "none" : first));
    }

    watchdog.Phase("connecting", 60 + 0.01 * n);
    auto connected = [&] {
      return std::count_if(clients.begin(), clients.end(),
                           [](auto& c) { return c->state() == TcpClient::kConnected; });
    };
    const auto up_deadline = Clock::now() + std::chrono::seconds(20 + n / 100);
    long up = 0;
    while (status == 0 && (up = connected()) < n && Clock::now() < up_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (status == 0 && up < n) {
      fail(std::to_string(up) + " of " + std::to_string(n) + " connections up after " +
           std::to_string(static_cast<int>(Since(t_start))) + " s");
    }

    if (status == 0) {
      Figure("all connections up after", "%.0f ms", Since(t_start) * 1e3);
      // Each connection's connect task ends just after it is up; the count settles once they
      // are gone.
      long threads = StatusCount("Threads:");
      for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        long now = StatusCount("Threads:");
        if (now == threads) break;
        threads = now;
      }
      const double rss_up = StatusMegabytes("VmRSS:");
      Figure("resident with connections up", "%.1f MB", rss_up);
      Figure("growth per connection", "%.3f MB", (rss_up - rss_before) / n);
      Figure("threads", "%ld", threads);

      watchdog.Phase("traffic", kFirstTrafficSeconds + seconds + 30);
      const double c0 = CpuSeconds();
      const auto t0 = Clock::now();
      if (write(go[1], "g", 1) != 1) fail("the devices did not take the go signal");
      std::this_thread::sleep_for(std::chrono::duration<double>(kFirstTrafficSeconds));
      const double c1 = CpuSeconds();
      const int64_t r1 = mq.records.load();
      const auto t1 = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      const double c2 = CpuSeconds();
      const int64_t r2 = mq.records.load();
      const double wall = Since(t1);
      const double rate = (r2 - r1) / wall;
      // What the devices have sent by now, give or take the go signal's trip.
      const int64_t sent = static_cast<int64_t>(Since(t0) * n);
      Figure("cpu, first 10 s of traffic", "%.2f s", c1 - c0);
      Figure("steady cpu", "%.3f cores (over %.0f s)", (c2 - c1) / wall, wall);
      Figure("records published per second", "%.1f (devices send %d)", rate, n);
      Figure("records not yet published", "%lld of %lld sent",
             static_cast<long long>(std::max<int64_t>(0, sent - r2)), static_cast<long long>(sent));
      Figure("resident after traffic", "%.1f MB (peak %.1f MB)", StatusMegabytes("VmRSS:"),
             StatusMegabytes("VmHWM:"));
      Figure("threads after traffic", "%ld", StatusCount("Threads:"));
      if (app.failures.load() > 0) {
        fail(std::to_string(app.failures.load()) + " points could not be written");
      }
      if (rate < 0.9 * n) {
        fail("the records do not flow: " + std::to_string(static_cast<int>(rate)) +
             " per second reached the queue, " + std::to_string(n) + " were sent");
      }
    }

    watchdog.Phase("stopping", 60 + 0.02 * n);
    log->Mute();
    (void)driver.Stop(CallContext(), app);
    const auto stop_deadline = Clock::now() + std::chrono::seconds(30);
    for (auto& c : clients) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(stop_deadline - Clock::now());
      c->WaitTasks(std::max(left, std::chrono::milliseconds(0)));
    }
    clients.clear();
  }
  close(go[1]);
  device.Stop();
  return status;
}

// Runs every case in a process of its own, so that each one's figures are its own and a case
// that dies is reported rather than taking the others with it.
int RunAll(const char* self, double seconds) {
  int status = 0;
  for (int connections : {1000, 10000}) {
    std::string a1 = "--connections=" + std::to_string(connections);
    std::string a2 = "--seconds=" + std::to_string(seconds);
    char* argv[] = {const_cast<char*>(self), a1.data(), a2.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return 1;
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFSIGNALED(st)) {
      std::printf("error: %d connections: the case ended by signal %d (%s)\n", connections,
                  WTERMSIG(st), strsignal(WTERMSIG(st)));
      std::fflush(stdout);
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
  }
  return status;
}

}  // namespace
}  // namespace tcd

int main(int argc, char** argv) {
  int connections = 0;
  bool one = false;
  double seconds = 20;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--connections=", 0) == 0) {
      connections = std::atoi(a.c_str() + 14);
      one = true;
    } else if (a.rfind("--seconds=", 0) == 0) {
      seconds = std::atof(a.c_str() + 10);
    } else if (a.rfind("--v8-flags=", 0) == 0) {
      v8::V8::SetFlagsFromString(a.c_str() + 11);
    } else {
      std::fprintf(stderr, "usage: %s [--connections=N] [--seconds=S] [--v8-flags=\"...\"]\n",
                   argv[0]);
      return 2;
    }
  }
  if (seconds <= 0 || (one && connections <= 0)) {
    std::fprintf(stderr, "%s: --connections and --seconds must be positive\n", argv[0]);
    return 2;
  }
  if (!one) return tcd::RunAll(argv[0], seconds);
  return tcd::RunCase(connections, seconds);
}
