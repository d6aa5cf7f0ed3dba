// Device path throughput: a loopback device streams newline-framed records of 10 values as fast
// as the driver takes them; the driver's own path (TcpClientDriver, ModelClient, TcpClient, the
// framing loop, the split handler, the parse handler) turns them into points of 10 scaled and
// rounded fields, which are converted, encoded and published. The queue is the mosquitto named by
// TCD_TEST_MQTT_HOST/PORT, or a queue that only counts when they are not set.
//
//   bench_pipeline                                  all four cases, each in a fresh process
//   bench_pipeline --connections=N --split=builtin|script [--seconds=S] [--isolates=I]
//                                                   one case; I isolates in the script pool
//                                                   (default: the driver's, one per core)
//
// The device runs in a child process, so CPU time and resident memory are the driver's alone.
// Resident memory per connection is given once with every connection up and idle, and once after
// the run; every connection has five runtimes (connection, split, parse, command, one timer).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_app.h"
#include "bench/pipeline_scripts.h"
#include "bench/proc_status.h"
#include "internal/service/script/script_isolate.h"
#include "internal/service/tcp_client_driver.h"
#include "sdk/conn/mq/new_mq.h"
#include "sdk/driver/app.h"
#include "sdk/driver/output/data_output.h"

extern char** environ;

namespace tcd {
namespace {

using nlohmann::json;

constexpr int kValues = 10;

// --- the device -------------------------------------------------------------------------------

std::string FrameBlock(int device) {
  std::string block;
  for (int i = 0; i < 1000; ++i) {
    block += "M" + std::to_string(device);
    for (int j = 0; j < kValues; ++j) {
      block += ',' + std::to_string((i * 37 + j * 101) % 4000) + ".5";
    }
    block += '\n';
  }
  return block;
}

// Accepts the driver's connection on every listener and, once a byte arrives on `go`, writes
// frames until the peer goes away; then waits for the next connection. Runs until killed.
[[noreturn]] void ServeForever(const std::vector<int>& listeners, int go) {
  char byte;
  std::atomic<bool> streaming{false};
  std::thread starter([&] {
    if (read(go, &byte, 1) == 1) streaming = true;
  });
  std::vector<std::thread> threads;
  for (size_t k = 0; k < listeners.size(); ++k) {
    threads.emplace_back([&streaming, fd = listeners[k], block = FrameBlock(static_cast<int>(k))] {
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        while (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (;;) {
          ssize_t n = send(c, block.data(), block.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          // A partial write leaves a frame cut in two; the next block goes on from there, so the
          // stream stays well formed.
          size_t off = static_cast<size_t>(n);
          while (off < block.size()) {
            ssize_t m = send(c, block.data() + off, block.size() - off, MSG_NOSIGNAL);
            if (m <= 0) break;
            off += static_cast<size_t>(m);
          }
          if (off < block.size()) break;
        }
        close(c);
      }
    });
  }
  for (auto& t : threads) t.join();
  _exit(0);
}

int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// --- the SDK side -----------------------------------------------------------------------------

class OneTable final : public output::TableDirectory {
 public:
  std::optional<std::string> FindTable(const std::string&) const override { return "t1"; }
  size_t CountTables(const std::string&) const override { return 1; }
};

using bench::BenchApp;
using bench::kBuiltinSplit;
using bench::kParse;
using bench::kScriptSplit;

// --- the configuration ------------------------------------------------------------------------

json Instance(const std::vector<int>& ports, bool builtin) {
  json tags = json::array();
  for (int j = 0; j < kValues; ++j) {
    tags.push_back(
        {{"id", "v" + std::to_string(j)},
         {"name", "value " + std::to_string(j)},
         {"tagValue", {{"minValue", 0}, {"maxValue", 100}, {"minRaw", 0}, {"maxRaw", 4000}}},
         {"fixed", 2},
         {"mod", 1.5}});
  }
  json devices = json::array();
  for (size_t k = 0; k < ports.size(); ++k) {
    devices.push_back({{"id", "D" + std::to_string(k)},
                       {"device",
                        {{"settings",
                          {{"customID", "M" + std::to_string(k)},
                           {"address", "127.0.0.1:" + std::to_string(ports[k])}}}}}});
  }
  // A timer that never fires within a run: it makes the fifth runtime of every connection.
  json timers = {
      {{"enabled", true}, {"interval", 3600}, {"script", "function handler(client, ids) {}"}}};
  return {{"id", "bench"},
          {"tables",
           {{{"id", "t1"},
             {"device",
              {{"tags", tags},
               {"settings",
                {{"reconnectInterval", 1},
                 {"bufferSize", 4096},
                 {"parseHandler", kParse},
                 {"splitHandler", builtin ? kBuiltinSplit : kScriptSplit},
                 {"connectionHandler", "function handler(client, state, ids) {}"},
                 {"commandHandler", "function handler() {}"},
                 {"timers", timers}}}}},
             {"devices", devices}}}}};
}

// --- measuring --------------------------------------------------------------------------------

using bench::StatusMegabytes;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

int RunCase(int connections, bool builtin, double seconds) {
  std::vector<int> listeners, ports;
  for (int k = 0; k < connections; ++k) {
    int port = 0;
    int fd = Listen(&port);
    if (fd < 0) {
      std::perror("listen");
      return 1;
    }
    listeners.push_back(fd);
    ports.push_back(port);
  }
  int go[2];
  if (pipe(go) != 0) return 1;
  // The device is forked before any thread of this process exists.
  pid_t device = fork();
  if (device == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(go[1]);
    ServeForever(listeners, go[0]);
  }
  close(go[0]);
  for (int fd : listeners) close(fd);

  Config config;
  config.project = "p1";
  config.group_id.Store("g1");
  config.mq.timeout = std::chrono::seconds(5);
  const char* host = std::getenv("TCD_TEST_MQTT_HOST");
  const char* port = std::getenv("TCD_TEST_MQTT_PORT");
  std::shared_ptr<mq::MQ> mq;
  std::function<void()> cleanup = [] {};
  std::string mq_name = "counting (no broker: TCD_TEST_MQTT_HOST/PORT unset)";
  if (host && port && *host && *port) {
    mq::MQSettings s;
    s.type = "mqtt";
    s.mqtt.host = host;
    s.mqtt.port = std::atoi(port);
    auto client = mq::NewMQ(s);
    if (!client.err.ok()) {
      std::fprintf(stderr, "mqtt: %s\n", client.err.Text().c_str());
      kill(device, SIGKILL);
      waitpid(device, nullptr, 0);
      return 1;
    }
    mq = client.mq;
    cleanup = client.cleanup;
    mq_name = std::string("mosquitto ") + host + ":" + port;
  } else {
    mq = std::make_shared<bench::DiscardingMQ>();
  }

  OneTable tables;
  BenchApp app(mq.get(), config, &tables);
  const double rss_before = StatusMegabytes("VmRSS:");
  int status = 0;
  {
    TcpClientDriver driver(&config, nullptr);
    if (Error err = driver.Start(CallContext(), app, Instance(ports, builtin).dump())) {
      std::fprintf(stderr, "start: %s\n", err.Text().c_str());
      status = 1;
    }
    std::vector<std::shared_ptr<TcpClient>> clients;
    for (auto& [id, mc] : driver.models())
      for (auto& [address, c] : mc->clients()) clients.push_back(c);

    // Resident size with every connection up and no data yet, then the stream starts.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto all_up = [&] {
      for (auto& c : clients)
        if (c->state() != TcpClient::kConnected) return false;
      return true;
    };
    while (status == 0 && !all_up() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double rss_idle = StatusMegabytes("VmRSS:");
    if (write(go[1], "g", 1) != 1) status = 1;

    // Warm up until every connection delivers, then measure.
    while (status == 0 && app.records.load() < 20000 * connections &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int64_t r0 = app.records.load();
    const double c0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const int64_t r1 = app.records.load();
    const double c1 = CpuSeconds();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rss = StatusMegabytes("VmRSS:");
    const double hwm = StatusMegabytes("VmHWM:");
    const int64_t n = r1 - r0;

    std::printf(
        "split=%-7s connections=%d  records/s=%9.0f  cpu_us/record=%6.1f  VmRSS=%6.1f MB  "
        "VmHWM=%6.1f MB  rss/connection=%5.1f MB (idle %4.1f MB)  (records=%lld failures=%lld "
        "mq=%s)\n",
        builtin ? "builtin" : "script", connections, n / wall, n ? (c1 - c0) * 1e6 / n : 0.0, rss,
        hwm, (rss - rss_before) / connections, (rss_idle - rss_before) / connections,
        static_cast<long long>(n), static_cast<long long>(app.failures.load()), mq_name.c_str());
    std::fflush(stdout);
    if (n == 0) status = 1;

    (void)driver.Stop(CallContext(), app);
    for (auto& c : clients) c->WaitTasks(std::chrono::seconds(10));
  }
  close(go[1]);
  kill(device, SIGKILL);
  waitpid(device, nullptr, 0);
  cleanup();
  return status;
}

// Runs every case in a process of its own, so that each one's memory figures are its own.
int RunAll(const char* self, double seconds) {
  std::printf(
      "targets: <= 10 us CPU per record on 1 and on 8 connections, >= 80000 records/s on 8, "
      "<= 15 MB per connection\n");
  std::fflush(stdout);
  int status = 0;
  for (const char* split : {"builtin", "script"}) {
    for (int connections : {1, 8}) {
      std::string a1 = "--connections=" + std::to_string(connections);
      std::string a2 = std::string("--split=") + split;
      std::string a3 = "--seconds=" + std::to_string(seconds);
      char* argv[] = {const_cast<char*>(self), a1.data(), a2.data(), a3.data(), nullptr};
      pid_t pid = 0;
      if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return 1;
      int st = 0;
      waitpid(pid, &st, 0);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
    }
  }
  return status;
}

}  // namespace
}  // namespace tcd

int main(int argc, char** argv) {
  int connections = 0;
  bool builtin = true;
  double seconds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--connections=", 0) == 0) {
      connections = std::atoi(a.c_str() + 14);
    } else if (a.rfind("--split=", 0) == 0) {
      builtin = a.substr(8) != "script";
    } else if (a.rfind("--seconds=", 0) == 0) {
      seconds = std::atof(a.c_str() + 10);
    } else if (a.rfind("--isolates=", 0) == 0) {
      tcd::script::EngineSettings engine = tcd::script::ScriptEngineSettings();
      engine.isolates = static_cast<size_t>(std::atoi(a.c_str() + 11));
      tcd::script::ConfigureScriptEngine(engine);
    } else if (a.rfind("--benchmark", 0) == 0) {
      // Options meant for the google-benchmark programs run next to this one.
    } else {
      std::fprintf(stderr,
                   "usage: %s [--connections=N --split=builtin|script] [--seconds=S] "
                   "[--isolates=I]\n",
                   argv[0]);
      return 2;
    }
  }
  if (connections <= 0) return tcd::RunAll(argv[0], seconds);
  return tcd::RunCase(connections, builtin, seconds);
}
