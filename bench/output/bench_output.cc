// Point writing throughput: conversion and JSON alone (a queue that only counts), and the same
// published to a local mosquitto (TCD_TEST_MQTT_HOST/PORT; left out when they are not set).
//
//   bench_output [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/conn/mq/new_mq.h"
#include "sdk/driver/output/data_output.h"

namespace tcd {
namespace {

using entity::Field;
using entity::Point;
using entity::Range;
using entity::RangeCondition;
using entity::Tag;
using entity::TagValue;

constexpr int kFields = 10;

class CountingMQ final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::MQCallback>) override {}
  Error Consume(const CallContext&, const std::vector<std::string>&, int, mq::MQHandler) override {
    return {};
  }
  Error Publish(const CallContext&, const std::vector<std::string>&,
                const std::string& payload) override {
    ++messages;
    bytes += payload.size();
    return {};
  }
  Error UnSubscription(const CallContext&, const std::vector<std::string>&) override { return {}; }

  int64_t messages = 0;
  int64_t bytes = 0;
};

class OneTable final : public output::TableDirectory {
 public:
  std::optional<std::string> FindTable(const std::string&) const override { return "t1"; }
  size_t CountTables(const std::string&) const override { return 1; }
};

Config BenchConfig() {
  Config c;
  c.project = "p1";
  c.group_id.Store("g1");
  c.mq.timeout = std::chrono::seconds(5);
  return c;
}

// Ten numeric data points, each scaled from 0..4000 to 0..100, rounded to 2 places, multiplied
// and range-checked (the value always passes, so every member is written).
Point MakePoint() {
  Point p{.table = "t1", .id = "d1", .cid = "c1"};
  for (int i = 0; i < kFields; ++i) {
    Tag tag{.id = "v" + std::to_string(i),
            .name = "value " + std::to_string(i),
            .tag_value = TagValue{.min_value = 0, .max_value = 100, .min_raw = 0, .max_raw = 4000},
            .fixed = 2,
            .mod = 1.5,
            .range = Range{
                .method = "valid",
                .conditions = {RangeCondition{
                    .mode = "number", .condition = "range", .min_value = -1, .max_value = 1000}},
                .active = "fixed",
                .fixed_value = 0}};
    p.fields.push_back(Field{.tag = std::move(tag), .value = 1234.5 + i * 111});
  }
  return p;
}

// CPU time of the whole process: the MQTT library sends from threads of its own, whose work the
// benchmark's per-thread CPU column leaves out.
std::chrono::nanoseconds ProcessCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Throughput figures for `n` points written in `wall` and `cpu` (process CPU) time.
void ReportPerPoint(benchmark::State& state, int64_t n, std::chrono::steady_clock::duration wall,
                    std::chrono::nanoseconds cpu) {
  state.SetItemsProcessed(n);
  if (n == 0) return;
  // Wall time per point; with a loaded machine compare the CPU figures too.
  state.counters["us_per_point"] =
      std::chrono::duration<double, std::micro>(wall).count() / static_cast<double>(n);
  state.counters["cpu_us_per_point"] =
      std::chrono::duration<double, std::micro>(cpu).count() / static_cast<double>(n);
  // Points per second of process CPU: what one otherwise idle core would sustain (a broker on
  // the same machine uses CPU of its own on top).
  state.counters["points_per_cpu_s"] =
      static_cast<double>(n) / std::chrono::duration<double>(cpu).count();
}

void Run(benchmark::State& state, mq::MQ* mq) {
  Config config = BenchConfig();
  OneTable tables;
  output::DataOutput out(mq, config, &tables);
  Point point = MakePoint();
  CallContext ctx;
  int64_t n = 0;
  auto started = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds cpu_started = ProcessCpuTime();
  for (auto _ : state) {
    // A different time and raw values every round, as a polling driver would hand over.
    point.unix_time = 1700000000000 + n;
    point.fields[n % kFields].value = 1000.0 + static_cast<double>(n % 3000);
    if (Error err = out.WritePoints(ctx, point)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    ++n;
  }
  ReportPerPoint(state, n, std::chrono::steady_clock::now() - started,
                 ProcessCpuTime() - cpu_started);
}

void BM_WritePointsNoBroker(benchmark::State& state) {
  CountingMQ mq;
  Run(state, &mq);
  state.counters["bytes_per_point"] =
      mq.messages ? static_cast<double>(mq.bytes) / static_cast<double>(mq.messages) : 0;
}
BENCHMARK(BM_WritePointsNoBroker)->UseRealTime();

mq::MQClient ConnectMosquitto(const std::string& host, int port) {
  mq::MQSettings s;
  s.type = "mqtt";
  s.mqtt.host = host;
  s.mqtt.port = port;
  return mq::NewMQ(s);
}

void BM_WritePointsToMosquitto(benchmark::State& state, std::string host, int port) {
  auto [mq, cleanup, err] = ConnectMosquitto(host, port);
  if (!err.ok()) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  Run(state, mq.get());
  cleanup();
}

// Several devices written at once, as the receive tasks of several connections do: each call
// still waits for its own publish, but the waits of different callers overlap.
void BM_WritePointsToMosquittoConcurrent(benchmark::State& state, std::string host, int port) {
  constexpr int kPointsPerWriter = 200;
  const auto writers = static_cast<int>(state.range(0));
  auto [mq, cleanup, err] = ConnectMosquitto(host, port);
  if (!err.ok()) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  Config config = BenchConfig();
  OneTable tables;
  output::DataOutput out(mq.get(), config, &tables);
  std::atomic<bool> failed = false;
  int64_t n = 0;
  auto started = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds cpu_started = ProcessCpuTime();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        Point point = MakePoint();
        point.id = "d" + std::to_string(w);
        CallContext ctx;
        for (int i = 0; i < kPointsPerWriter && !failed; ++i) {
          point.unix_time = 1700000000000 + n + i;
          point.fields[i % kFields].value = 1000.0 + static_cast<double>((n + i) % 3000);
          if (out.WritePoints(ctx, point)) failed = true;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    if (failed) {
      state.SkipWithError("a publish failed");
      break;
    }
    n += static_cast<int64_t>(writers) * kPointsPerWriter;
  }
  ReportPerPoint(state, n, std::chrono::steady_clock::now() - started,
                 ProcessCpuTime() - cpu_started);
  cleanup();
}

}  // namespace
}  // namespace tcd

int main(int argc, char** argv) {
  const char* host = std::getenv("TCD_TEST_MQTT_HOST");
  const char* port = std::getenv("TCD_TEST_MQTT_PORT");
  if (host && port && *host && *port) {
    benchmark::RegisterBenchmark("BM_WritePointsToMosquitto", tcd::BM_WritePointsToMosquitto,
                                 std::string(host), std::atoi(port))
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_WritePointsToMosquittoConcurrent",
                                 tcd::BM_WritePointsToMosquittoConcurrent, std::string(host),
                                 std::atoi(port))
        ->Arg(4)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
