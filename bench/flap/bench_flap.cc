// Connections that come and go: a device that answers every connection with one byte and closes
// it, so that the driver redials at once, again and again. Reports resident memory every 5,000
// cycles (it must stay flat once warm) and the cycles per second. Then a device that closes every
// connection at once without a byte: the connects per minute that the back-off leaves.
//
//   bench_flap [--cycles=N]   (default 50000)

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/bench_app.h"
#include "bench/proc_status.h"
#include "internal/service/tcp_client_driver.h"
#include "logger/logger.h"
#include "sdk/utils/heap_usage.h"

namespace tcd {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Accepts connections on loopback and closes each at once, after one byte when `talk`.
class ClosingDevice {
 public:
  explicit ClosingDevice(bool talk) : talk_(talk) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays zero from the initializer, so bind picks a free one and getsockname below
    // reads it back. The socket listens before the constructor returns, so address() is usable at
    // once and early connects wait in the backlog.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 128) != 0) {
      std::perror("device");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms limit lets the loop look at stop_ again when nobody connects; a plain blocking
        // accept could keep the destructor's join waiting forever.
        if (poll(&p, 1, 20) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (talk_) (void)!write(c, "x", 1);
        close(c);
        // Counted after the close, so accepted() tells finished cycles. Relaxed order is enough
        // because no other data is published through the counter.
        accepted_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ~ClosingDevice() {
    // The order matters: the thread must have ended before fd_ is closed, or it could poll a
    // descriptor number already reused for something else.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int64_t accepted() const { return accepted_.load(std::memory_order_relaxed); }

 private:
  bool talk_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> accepted_{0};
  std::thread thread_;
};

class NullWriter final : public logger::LogWriter {
 public:
  void Write(std::string_view) override {}
};

// Builds the configuration of one table with one device, D1, at the given address. The brace depth
// carries meaning: a list of pairs that start with a text becomes a JSON object, and one more
// level around it makes an array, as tables, tags and devices need. The split handler answers a
// drop as long as the data it was given, 1 for the single byte.
json Instance(const std::string& address) {
  const char* noop = "function handler() {}";
  return {{"id", "flap"},
          {"tables",
           {{{"id", "t1"},
             {"device",
              {{"tags", {{{"id", "v"}}}},
               {"settings",
                {{"address", address},
                 {"reconnectInterval", 1},
                 {"parseHandler", noop},
                 {"splitHandler", "function handler(c, d) { return {drop: d.length}; }"},
                 {"connectionHandler", noop},
                 {"commandHandler", noop}}}}},
             {"devices", {{{"id", "D1"}, {"device", {{"settings", {{"customID", "M1"}}}}}}}}}}}};
}

// Runs the two phases one after the other, each in its own scope with a fresh device and driver.
// The result is the process exit code: 1 when a Start fails or memory grows too much, otherwise 0.
int Run(int64_t cycles) {
  // Every cycle writes a few info lines: the logger runs, the output goes nowhere.
  logger::LogSettings log_settings;
  log_settings.format = "text";
  logger::InitLogger(log_settings, std::make_shared<NullWriter>());
  Config config;
  config.project = "p1";
  config.group_id.Store("g1");
  bench::DiscardingMQ mq;
  bench::NoTables directory;
  bench::BenchApp app(&mq, config, &directory);
  int status = 0;
  {
    ClosingDevice device(/*talk=*/true);
    // Declared after the device, so it is destroyed first and the device's port stays open for as
    // long as the driver exists.
    TcpClientDriver driver(&config, nullptr);
    if (Error e = driver.Start(CallContext(), app, Instance(device.address()).dump())) {
      std::printf("error: Start: %s\n", e.Text().c_str());
      return 1;
    }
    std::printf("== %lld connect/close cycles against a device that sends a byte and closes\n",
                static_cast<long long>(cycles));
    std::printf("%10s %12s %10s %10s\n", "cycles", "resident MB", "malloc MB", "cycles/s");
    const auto t0 = Clock::now();
    auto last = t0;
    int64_t last_n = 0;
    double warm = 0, peak_after_warm = 0;
    // One row per 5000 cycles: 50000 gives ten rows, 12000 gives two, and fewer than 5000 gives
    // none.
    for (int64_t mark = 5000; mark <= cycles; mark += 5000) {
      while (device.accepted() < mark) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto now = Clock::now();
      const double rss = bench::StatusMegabytes("VmRSS:");
      // The rate covers only the cycles since the previous row: 5000 cycles in 2 s print as 2500.
      const double rate = (mark - last_n) / std::chrono::duration<double>(now - last).count();
      const double heap = static_cast<double>(CurrentHeapUsage().in_use) / (1 << 20);
      std::printf("%10lld %12.1f %10.1f %10.0f\n", static_cast<long long>(mark), rss, heap, rate);
      std::fflush(stdout);
      // The row at 10000 cycles is the baseline, and only later rows count towards the peak, so
      // the start-up growth of pools and caches is left out of the verdict.
      if (mark == 10000) warm = rss;
      if (mark > 10000 && rss > peak_after_warm) peak_after_warm = rss;
      last = now;
      last_n = mark;
    }
    (void)driver.Stop(CallContext(), app);
    // Both figures exist only from 15000 cycles on; a shorter run prints its rows but passes no
    // judgement on memory.
    if (warm > 0 && peak_after_warm > 0) {
      const double growth = peak_after_warm - warm;
      std::printf("growth after 10000 cycles        %.1f MB\n", growth);
      // With a baseline of 40 MB, a peak of 47 passes and a peak of 49 fails. The failure is only
      // noted in status, so that the driver is still torn down and the second phase still runs.
      if (growth > 8) {
        std::printf("error: resident memory grows with the cycles\n");
        status = 1;
      }
    }
  }
  {
    ClosingDevice device(/*talk=*/false);
    TcpClientDriver driver(&config, nullptr);
    if (Error e = driver.Start(CallContext(), app, Instance(device.address()).dump())) {
      std::printf("error: Start: %s\n", e.Text().c_str());
      return 1;
    }
    // A fixed retry every second would come to about 60 connects in this minute; fewer show the
    // back-off at work. The figure is printed for the reader and does not affect the exit code.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::printf("== a device that closes every connection at once, reconnectInterval 1 s\n");
    std::printf("connects in the first minute     %lld\n",
                static_cast<long long>(device.accepted()));
    (void)driver.Stop(CallContext(), app);
  }
  return status;
}

}  // namespace
}  // namespace tcd

int main(int argc, char** argv) {
  int64_t cycles = 50000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--cycles=", 0) == 0) {
      // The 9 is the length of "--cycles=". A value that is not a number reads as 0, which skips
      // the rows of the first phase but still runs the second.
      cycles = std::atoll(a.c_str() + 9);
    } else {
      std::fprintf(stderr, "usage: %s [--cycles=N]\n", argv[0]);
      return 2;
    }
  }
  return tcd::Run(cycles);
}
