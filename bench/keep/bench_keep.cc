// What a Start that adds one table costs the devices it leaves alone, with driver.keepUnchanged:
// N loopback devices (one table per 100 devices, an address each) send 10 numbered records per
// second each; after 3 s of traffic a Start adds a table of 10 more devices. The devices live in a
// child process and count the connections they accept and the records they wrote; the driver's
// own path (TcpClientDriver, ModelClient, TcpClient, split and parse handlers, the points'
// conversion and encoding) carries the records to a queue that notes when each one arrives.
//
//   bench_keep                   200, then 1000 devices, each case with the setting on, then off
//   bench_keep --devices=N [--off]
//
// Figures, one per line: how long the Start takes to answer; reconnections of the N devices;
// their records lost (written by a device, never published); and the longest gap between two of
// a device's points arriving at the queue, from 1 s before the Start to 3 s after it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_app.h"
#include "bench/device_sockets.h"
#include "internal/service/tcp_client_driver.h"
#include "logger/log_writer.h"
#include "logger/logger.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/app.h"

namespace tcd {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kDevicesPerTable = 100;
constexpr int kAdded = 10;
constexpr int kRecordsPerSecond = 10;

// --- the devices (child process) --------------------------------------------------------------

struct Slot {
  int conn = -1;
  std::string pending;
  uint32_t accepts = 0;
  uint32_t written = 0;  // records handed to the socket or queued for it
};

constexpr uint64_t kControl = ~uint64_t{0};
constexpr uint64_t kConnTag = uint64_t{1} << 32;

// One thread serves every device. Control bytes: 'g' starts the records, 's' stops them, 'r'
// reports every device's accepted connections and written records (two uint32 each) on `report`.
[[noreturn]] void ServeDevices(const std::vector<int>& listeners, int control, int report) {
  const size_t n = listeners.size();
  std::vector<Slot> slots(n);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) _exit(3);
  bench::Watch(ep, EPOLL_CTL_ADD, control, EPOLLIN, kControl);
  for (size_t k = 0; k < n; ++k) bench::Watch(ep, EPOLL_CTL_ADD, listeners[k], EPOLLIN, k);
  auto drop = [&](size_t k) {
    epoll_ctl(ep, EPOLL_CTL_DEL, slots[k].conn, nullptr);
    close(slots[k].conn);
    slots[k].conn = -1;
    slots[k].pending.clear();
  };
  auto flush = [&](size_t k) {
    Slot& s = slots[k];
    while (!s.pending.empty()) {
      ssize_t w = send(s.conn, s.pending.data(), s.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        s.pending.erase(0, static_cast<size_t>(w));
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;  // the next record's turn tries again
      } else {
        drop(k);
        return;
      }
    }
  };
  bool streaming = false;
  Clock::time_point t0;
  uint64_t due_sent = 0;
  const uint64_t per_second = n * kRecordsPerSecond;
  std::vector<epoll_event> events(512);
  char buf[4096];
  for (;;) {
    int timeout = streaming ? 2 : -1;
    int got = epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < got; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kControl) {
        char c;
        if (read(control, &c, 1) != 1) _exit(0);
        if (c == 'g') {
          streaming = true;
          t0 = Clock::now();
          due_sent = 0;
        } else if (c == 's') {
          streaming = false;
          for (size_t k = 0; k < n; ++k) {
            if (slots[k].conn >= 0) flush(k);
          }
        } else if (c == 'r') {
          std::vector<uint32_t> out;
          for (const Slot& s : slots) {
            out.push_back(s.accepts);
            out.push_back(s.written);
          }
          const char* p = reinterpret_cast<const char*>(out.data());
          size_t left = out.size() * sizeof(uint32_t);
          while (left > 0) {
            ssize_t w = write(report, p, left);
            if (w <= 0) _exit(4);
            p += w;
            left -= static_cast<size_t>(w);
          }
        }
      } else if (tag & kConnTag) {
        const size_t k = tag & 0xffffffffu;
        if (slots[k].conn < 0) continue;
        for (;;) {  // the driver writes nothing the devices need: read and forget
          ssize_t r = recv(slots[k].conn, buf, sizeof buf, MSG_DONTWAIT);
          if (r > 0) continue;
          if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (r < 0 && errno == EINTR) continue;
          drop(k);
          break;
        }
      } else {
        const size_t k = tag;
        int c = accept4(listeners[k], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        if (slots[k].conn >= 0) drop(k);
        slots[k].conn = c;
        ++slots[k].accepts;
        bench::Watch(ep, EPOLL_CTL_ADD, c, EPOLLIN | EPOLLRDHUP, kConnTag | k);
      }
    }
    if (!streaming) continue;
    // Device k's records fall due at k/(10N) s, then every 100 ms: evenly spread.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    const uint64_t due = static_cast<uint64_t>(ns) * per_second / 1'000'000'000ull;
    for (; due_sent < due; ++due_sent) {
      const size_t k = due_sent % n;
      Slot& s = slots[k];
      if (s.conn < 0) continue;
      const uint32_t seq = ++s.written;
      char record[48];
      int len = std::snprintf(record, sizeof record, "M%zu,%u\n", k, seq);
      s.pending.append(record, static_cast<size_t>(len));
      flush(k);
    }
  }
}

// --- the driver side --------------------------------------------------------------------------

// Notes, per device, the points that reach the queue and the longest gap between two of them
// inside the window.
class ArrivalMQ final : public mq::MQ {
 public:
  explicit ArrivalMQ(size_t devices) : devices_(devices) {}

  void Callback(std::shared_ptr<mq::MQCallback>) override {}
  Error Consume(const CallContext&, const std::vector<std::string>&, int, mq::MQHandler) override {
    return {};
  }
  Error Publish(const CallContext&, const std::vector<std::string>& topic,
                const std::string& payload) override {
    if (topic.empty() || topic[0] != "data") return {};
    json point = json::parse(payload, nullptr, false);
    if (point.is_discarded() || !point.contains("id")) return {};
    const std::string id = point["id"].get<std::string>();
    const size_t k = std::strtoul(id.c_str() + 1, nullptr, 10);
    const int64_t seq = point.value("time", int64_t{0});
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lk(mu_);
    if (k >= devices_.size()) return {};
    Device& d = devices_[k];
    if (seq == d.last + 1) ++d.in_order;
    d.last = std::max(d.last, seq);
    ++d.points;
    if (d.points > 1 && now >= window_from_ && now <= window_to_) {
      d.max_gap = std::max(d.max_gap, now - d.arrived);
    }
    d.arrived = now;
    return {};
  }
  Error UnSubscription(const CallContext&, const std::vector<std::string>&) override { return {}; }

  void Window(Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> lk(mu_);
    window_from_ = from;
    window_to_ = to;
  }

  struct Device {
    int64_t points = 0;
    int64_t in_order = 0;  // points that followed the previous number
    int64_t last = 0;
    Clock::time_point arrived;
    Clock::duration max_gap{};
  };
  std::vector<Device> devices() {
    std::lock_guard<std::mutex> lk(mu_);
    return devices_;
  }

 private:
  std::mutex mu_;
  std::vector<Device> devices_;
  Clock::time_point window_from_ = Clock::time_point::max();
  Clock::time_point window_to_ = Clock::time_point::max();
};

// Only warnings and errors of the driver reach standard error.
class QuietWriter final : public logger::LogWriter {
 public:
  void Write(std::string_view record) override { logger::StderrWriter()->Write(record); }
};

json Table(const std::string& id, const std::vector<int>& ports, size_t first, size_t count) {
  json settings = {{"reconnectInterval", 1},
                   {"bufferSize", 4096},
                   {"splitHandler", R"(function handler(client, data) {
  var i = data.indexOf(10);
  if (i < 0) return null;
  return {package: {start: 0, length: i, next: i + 1}};
})"},
                   {"parseHandler", R"(function handler(client, data) {
  var p = data.toString().split(',');
  return [{id: p[0], time: Number(p[1]), values: {n: Number(p[1])}}];
})"},
                   {"connectionHandler", "function handler(client, state, ids) {}"},
                   {"commandHandler", "function handler() { return Buffer.from('x'); }"}};
  json devices = json::array();
  for (size_t k = first; k < first + count; ++k) {
    devices.push_back({{"id", "D" + std::to_string(k)},
                       {"device",
                        {{"settings",
                          {{"customID", "M" + std::to_string(k)},
                           {"address", "127.0.0.1:" + std::to_string(ports[k])}}}}}});
  }
  return {{"id", id},
          {"device", {{"tags", {{{"id", "n"}}}}, {"settings", settings}}},
          {"devices", devices}};
}

std::string Instance(const std::vector<int>& ports, int n, bool added) {
  json tables = json::array();
  for (int first = 0; first < n; first += kDevicesPerTable) {
    tables.push_back(Table("t" + std::to_string(first / kDevicesPerTable + 1), ports, first,
                           std::min(kDevicesPerTable, n - first)));
  }
  if (added) tables.push_back(Table("added", ports, n, kAdded));
  return json{{"id", "bench-keep"}, {"tables", tables}}.dump();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int RunCase(int n, bool keep) {
  const int total = n + kAdded;
  std::vector<int> listeners, ports(total);
  for (int k = 0; k < total; ++k) {
    int fd = bench::ListenOnLoopback(&ports[k]);
    if (fd < 0) {
      std::printf("error: cannot listen (%s)\n", std::strerror(errno));
      return 1;
    }
    listeners.push_back(fd);
  }
  int control[2], report[2];
  if (pipe2(control, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(0);
    close(control[1]);
    close(report[0]);
    ServeDevices(listeners, control[0], report[1]);
  }
  close(control[0]);
  close(report[1]);
  for (int fd : listeners) close(fd);
  auto tell = [&](char c) { return write(control[1], &c, 1) == 1; };
  auto finish = [&](int status) {
    close(control[1]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(report[0]);
    return status;
  };

  Config config;
  config.project = "p1";
  config.group_id.Store("g1");
  config.mq.timeout = std::chrono::seconds(5);
  config.driver.keep_unchanged = keep;
  ArrivalMQ mq(total);
  bench::NoTables directory;
  bench::BenchApp app(&mq, config, &directory);
  std::printf("-- %d devices, %d records/s each, driver.keepUnchanged %s\n", n, kRecordsPerSecond,
              keep ? "true" : "false");
  int status = 0;
  {
    TcpClientDriver driver(&config, nullptr);
    if (Error e = driver.Start(CallContext(), app, Instance(ports, n, false))) {
      std::printf("error: first Start: %s\n", e.Text().c_str());
      return finish(1);
    }
    auto connected = [&] {
      int up = 0;
      for (auto& [id, mc] : driver.models())
        for (auto& [address, c] : mc->clients()) up += c->state() == TcpClient::kConnected;
      return up;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (connected() < n && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (connected() < n) {
      std::printf("error: %d of %d devices connected\n", connected(), n);
      return finish(1);
    }
    tell('g');
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto t_start = Clock::now();
    mq.Window(t_start - std::chrono::seconds(1), t_start + std::chrono::seconds(3));
    Error e = driver.Start(CallContext(), app, Instance(ports, n, true));
    const double start_ms = Ms(Clock::now() - t_start);
    if (e) {
      std::printf("error: second Start: %s\n", e.Text().c_str());
      status = 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3) - (Clock::now() - t_start));
    tell('s');
    std::this_thread::sleep_for(std::chrono::seconds(1));
    tell('r');
    std::vector<uint32_t> counts(2 * total);
    char* p = reinterpret_cast<char*>(counts.data());
    size_t left = counts.size() * sizeof(uint32_t);
    while (left > 0) {
      ssize_t r = read(report[0], p, left);
      if (r <= 0) return finish(1);
      p += r;
      left -= static_cast<size_t>(r);
    }
    const std::vector<ArrivalMQ::Device> got = mq.devices();
    int64_t reconnections = 0, lost = 0, written = 0;
    Clock::duration gap{};
    for (int k = 0; k < n; ++k) {
      reconnections += counts[2 * k] - 1;
      written += counts[2 * k + 1];
      lost += std::max<int64_t>(0, counts[2 * k + 1] - got[k].in_order);
      gap = std::max(gap, got[k].max_gap);
    }
    int added_up = 0;
    for (int k = n; k < total; ++k) added_up += counts[2 * k] > 0;
    std::printf("start answered in              %.0f ms\n", start_ms);
    std::printf("reconnections of the %-4d      %ld\n", n, static_cast<long>(reconnections));
    std::printf("records lost                   %ld of %ld\n", static_cast<long>(lost),
                static_cast<long>(written));
    std::printf("longest gap between points     %.0f ms\n", Ms(gap));
    std::printf("added devices connected        %d of %d\n", added_up, kAdded);
    std::fflush(stdout);
  }
  return finish(status);
}

}  // namespace
}  // namespace tcd

int main(int argc, char** argv) {
  int devices = 0;
  bool off = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--devices=", 0) == 0) {
      devices = std::atoi(a.c_str() + 10);
    } else if (a == "--off") {
      off = true;
    } else {
      std::fprintf(stderr, "usage: bench_keep [--devices=N] [--off]\n");
      return 2;
    }
  }
  // Warnings and errors only: the info lines of every connection would bury the figures.
  tcd::logger::LogSettings settings;
  settings.level = 3;
  settings.format = "text";
  tcd::logger::InitLogger(settings, std::make_shared<tcd::QuietWriter>());
  signal(SIGPIPE, SIG_IGN);
  if (devices > 0) return tcd::RunCase(devices, !off);
  // Each case in a fresh process: the engine's pools and the counters start from nothing.
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = 0;
  int status = 0;
  for (int n : {200, 1000}) {
    for (bool keep : {true, false}) {
      std::string cmd =
          std::string("'") + self + "' --devices=" + std::to_string(n) + (keep ? "" : " --off");
      status |= std::system(cmd.c_str());
    }
  }
  return status == 0 ? 0 : 1;
}
