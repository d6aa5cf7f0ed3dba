#!/usr/bin/env bash
# Builds the benchmarks in an optimised tree (build-rel), starts a mosquitto on a free loopback
# port, runs point writing (bench_output) and the whole reception pipeline (bench_pipeline)
# against it, times single split and parse handler calls (bench_handlers), measures script
# runtimes (bench_runtime) and what thousands of device connections
# cost (bench_scale, whose queue only counts), what connections that come and go cost
# (bench_flap), what the metrics cost the device path and a scrape (bench_metrics) and what a
# Start that adds a table costs the devices it keeps (bench_keep) and what the disk spool costs
# per message (bench_spool), and stops the broker.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build="${BENCH_BUILD_DIR:-$here/build-rel}"

BUILD_DIR="$build" bash scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTCD_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" bench_output bench_pipeline bench_handlers bench_runtime bench_scale bench_flap \
  bench_metrics bench_keep bench_spool

run_dir="$(mktemp -d /tmp/tcd-bench.XXXXXX)"
source scripts/services.sh
cleanup() { services_stop "$run_dir"; rm -rf "$run_dir"; }
trap cleanup EXIT
services_start "$run_dir" mosquitto
set -a
source "$run_dir/env"
set +a

echo "== point writing"
"$build/bench/output/bench_output"
echo "== reception pipeline"
"$build/bench/pipeline/bench_pipeline"
echo "== handler calls"
"$build/bench/handlers/bench_handlers"
echo "== script runtimes"
"$build/bench/runtime/bench_runtime"
echo "== scale"
"$build/bench/scale/bench_scale"
echo "== connections that come and go"
"$build/bench/flap/bench_flap"
echo "== counting on the device path, scrapes"
"$build/bench/metrics/bench_metrics"
echo "== a Start that adds a table, with driver.keepUnchanged on and off"
"$build/bench/keep/bench_keep"
echo "== the disk spool, per sync mode"
"$build/bench/spool/bench_spool"
