// What counting costs the device path, and what a scrape of a large driver costs.
//
//   bench_metrics [--benchmark_filter=...]
//
// BM_PacketCounting is everything one packet adds on the receive thread (a read with its time, a
// timed split call and a timed parse call, the packet, record and point counters), to be set
// against a packet's cost through the pipeline (bench_pipeline: tens of microseconds).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sdk/driver/metrics/driver_stats.h"
#include "sdk/driver/metrics_page.h"
#include "sdk/driver/status_page.h"

namespace tcd {
namespace {

using metrics::ConnectionStats;
using metrics::Handler;

void BM_CounterAdd(benchmark::State& state) {
  static metrics::Counter counter;
  for (auto _ : state) counter.Add();
  benchmark::DoNotOptimize(counter.value());
}
// Several threads on one counter: the worst case, which the per-connection counters avoid.
BENCHMARK(BM_CounterAdd)->Threads(1)->Threads(2);

void BM_TimedCall(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    n += metrics::TimeScriptCall(Handler::kParse, [&] { return 1; });
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_TimedCall);

void BM_PacketCounting(benchmark::State& state) {
  ConnectionStats conn("127.0.0.1:502", {"M1"});
  int n = 0;
  for (auto _ : state) {
    conn.bytes_received.Add(64);
    conn.DataReceived();
    n += metrics::TimeScriptCall(Handler::kSplit, [&] { return 1; });
    conn.packets.Add();
    n += metrics::TimeScriptCall(Handler::kParse, [&] { return 1; });
    conn.records.Add(1);
    conn.points_published.Add();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_PacketCounting);

// A scrape and a status page of a driver with `connections` connections over 10 tables.
struct LargeDriver {
  explicit LargeDriver(int connections) {
    for (int t = 0; t < 10; ++t) {
      auto table = std::make_shared<metrics::TableStats>(
          "table-" + std::to_string(t),
          std::vector<metrics::TableStats::Timer>{{"timer-0", 5, true}});
      for (int c = 0; c < connections / 10; ++c) {
        auto conn = std::make_shared<ConnectionStats>(
            "10.0." + std::to_string(t) + "." + std::to_string(c) + ":502",
            std::vector<std::string>{"M" + std::to_string(c)});
        conn->SetState(metrics::LinkState::kConnected);
        conn->records.Add(1000);
        table->AddConnection(conn);
      }
      registry.Add(table);
    }
  }
  metrics::StatsRegistry registry;
};

void BM_MetricsScrape(benchmark::State& state) {
  LargeDriver driver(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) bytes = MetricsText(driver.registry, {}).size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsScrape)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_StatusPage(benchmark::State& state) {
  LargeDriver driver(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) bytes = StatusHtml(TakeStatusSnapshot(driver.registry, {})).size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusPage)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tcd

BENCHMARK_MAIN();
