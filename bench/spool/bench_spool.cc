// What the disk spool costs per message: N point-sized messages (200 bytes of JSON, a four-part
// topic) appended under each sync mode, then read back and acknowledged in batches of 100, as a
// drain to the broker does. Prints messages per second for both directions and the bytes on disk.
//
//   bench_spool [--messages=N] [--dir=DIR]   (default 200000, a fresh directory under /tmp)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sdk/conn/mq/spool/spool.h"

namespace {

using Clock = std::chrono::steady_clock;
using tcd::mq::spool::Message;
using tcd::mq::spool::Spool;
using tcd::mq::spool::SpoolSettings;
using tcd::mq::spool::SyncMode;

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int RunMode(const std::string& base, SyncMode mode, const char* name, int n) {
  SpoolSettings settings;
  settings.dir = base + "/" + name;
  settings.sync = mode;
  std::unique_ptr<Spool> spool;
  std::vector<std::string> warnings;
  if (tcd::Error e = Spool::Open(settings, &spool, &warnings)) {
    std::printf("error: %s\n", e.Text().c_str());
    return 1;
  }
  const std::vector<std::string> topic = {"data", "project-1", "table-17", "device-0042"};
  std::string payload =
      R"({"id":"device-0042","cid":"","source":"device","fields":{"temp":21.3,"press":1004.5,)"
      R"("hum":47},"time":1734510000123,"fieldTypes":{}})";
  payload.resize(200, ' ');
  // With every append synced, a tenth of the messages is enough to see the rate.
  const int count = mode == SyncMode::kAlways ? n / 10 : n;
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (tcd::Error e = spool->Append(topic, payload)) {
      std::printf("error: %s\n", e.Text().c_str());
      return 1;
    }
  }
  (void)spool->Sync();
  const double append_s = Seconds(t0);
  const int64_t bytes = spool->stats().bytes;
  t0 = Clock::now();
  std::vector<Message> batch;
  int read = 0;
  do {
    if (tcd::Error e = spool->ReadNext(100, &batch)) {
      std::printf("error: %s\n", e.Text().c_str());
      return 1;
    }
    read += static_cast<int>(batch.size());
    if (!batch.empty()) (void)spool->Ack(batch.back().seq);
  } while (!batch.empty());
  const double drain_s = Seconds(t0);
  std::printf(
      "sync %-8s append %9.0f msg/s   read+ack %9.0f msg/s   %d messages, %.1f MB on disk\n", name,
      count / append_s, read / drain_s, count, bytes / 1e6);
  return read == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 200000;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--messages=", 0) == 0) {
      n = std::atoi(a.c_str() + 11);
    } else if (a.rfind("--dir=", 0) == 0) {
      dir = a.substr(6);
    } else {
      std::fprintf(stderr, "usage: bench_spool [--messages=N] [--dir=DIR]\n");
      return 2;
    }
  }
  const bool own = dir.empty();
  if (own) dir = "/tmp/tcd-bench-spool." + std::to_string(getpid());
  int status = 0;
  status |= RunMode(dir, SyncMode::kNever, "never", n);
  status |= RunMode(dir, SyncMode::kInterval, "interval", n);
  status |= RunMode(dir, SyncMode::kAlways, "always", n);
  if (own) std::filesystem::remove_all(dir);
  return status;
}
