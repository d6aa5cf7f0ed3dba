#!/usr/bin/env bash
# Installs what is missing, builds, starts the brokers the tests use on free loopback ports, runs
# every test (plain build, then the unit tests again under ASan+UBSan: the e2e and broker
# tests run once, in the plain pass), then the concurrency tests (label tsan) under TSan, then
# each fuzz target briefly, and stops what it started. After the plain pass the Debian package is
# built from the same tree, installed, run, and purged (scripts/package_check.sh). Set
# TCD_SKIP_SANITIZERS=1 to skip the sanitizer passes and the fuzz runs, TCD_SKIP_FUZZ=1 to skip
# the fuzz runs only, TCD_SKIP_PACKAGE=1 to skip the package check.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build="${BUILD_DIR:-$here/build}"
jobs="${JOBS:-$(nproc)}"

BUILD_DIR="$build" bash scripts/setup.sh

echo "== format check"
mapfile -t sources < <(git ls-files '*.h' '*.cc' '*.cpp' 2>/dev/null || true)
if ((${#sources[@]})); then
  clang-format --dry-run -Werror "${sources[@]}"
fi

echo "== layer check"
python3 scripts/check_layers.py "$here"

echo "== build"
# Warnings fail this tree (generated code is exempt); the sanitizer trees below and the
# benchmark's Release tree (scripts/bench.sh) keep them as warnings.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTCD_WERROR=ON >/dev/null
ninja -C "$build" -j "$jobs"

run_dir="$(mktemp -d /tmp/tcd-test.XXXXXX)"
source scripts/services.sh
cleanup() { services_stop "$run_dir"; rm -rf "$run_dir"; }
trap cleanup EXIT
echo "== services"
services_start "$run_dir" mosquitto etcd rabbit
set -a
source "$run_dir/env"
set +a

echo "== tests"
status=0
# A test that fails is run once more: the broker tests drive real brokers and processes, and a
# rare hang there (seen once, in a broker test, not reproduced in 640 runs) should not hide the rest.
# A test that passed only on its second run is named afterwards, so that a flaky test shows.
ctest_log="$run_dir/ctest.log"
(cd "$build" && ctest --output-on-failure --timeout 300 -j "$jobs" --repeat until-pass:2) 2>&1 |
  tee "$ctest_log" || status=$?
retried="$(awk '
  match($0, /Test +#[0-9]+: [^ ]+ \.+ *(\*\*\*)?[A-Za-z]+/) {
    split(substr($0, RSTART, RLENGTH), f, " +")
    name = f[3]; result = f[length(f)]; sub(/^[.*]+/, "", result)
    if (result != "Passed") failed[name] = 1
    else if (name in failed) print name
  }' "$ctest_log" | sort -u)"
if [ -n "$retried" ]; then
  echo "== tests that passed only on a retry:"
  echo "$retried" | sed 's/^/  /'
fi

if [ "$status" -eq 0 ] && [ "${TCD_SKIP_PACKAGE:-0}" != "1" ]; then
  echo "== Debian package"
  BUILD_DIR="$build" JOBS="$jobs" timeout --kill-after=60 900 bash scripts/package_check.sh || status=$?
fi

if [ "$status" -eq 0 ] && [ "${TCD_SKIP_SANITIZERS:-0}" != "1" ]; then
  echo "== unit tests under ASan+UBSan"
  asan="$build-asan"
  mkdir -p "$asan/third_party"
  ln -sfn "$build/third_party/libnode" "$asan/third_party/libnode"
  cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTCD_SANITIZE=address \
    -DTCD_BUILD_BENCH=OFF >/dev/null
  ninja -C "$asan" -j "$jobs"
  (cd "$asan" && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$here/scripts/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure --timeout 600 -j "$jobs" -LE "no_sanitizer|e2e|broker") || status=$?
fi

# The libraries from Debian (V8, gRPC, and Paho, which some tests subscribe with) are not built for
# TSan, so only the tests whose threads run our own code carry the label; their targets are listed
# here to keep the build small.
tsan_targets=(data_context_test tcp_core_test mqtt_client_test outgoing_queue_test atomic_text_test event_loop_test
  device_fault_test keep_unchanged_test spool_test)
if [ "$status" -eq 0 ] && [ "${TCD_SKIP_SANITIZERS:-0}" != "1" ]; then
  echo "== concurrency tests under TSan"
  tsan="$build-tsan"
  mkdir -p "$tsan/third_party"
  ln -sfn "$build/third_party/libnode" "$tsan/third_party/libnode"
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTCD_SANITIZE=thread \
    -DTCD_BUILD_BENCH=OFF >/dev/null
  ninja -C "$tsan" -j "$jobs" "${tsan_targets[@]}"
  (cd "$tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$here/scripts/tsan.supp \
    ctest --output-on-failure --timeout 600 -j "$jobs" -L tsan) || status=$?
fi

# Short libFuzzer runs over the parsers that take outside input (clang only), each on a copy of
# its seed corpus so that nothing is written into the tree. A crash, a sanitizer report, a leak or a
# hang fails the run; the input that caused it is kept under the build's fuzz-artifacts folder.
fuzz_targets=(json_fuzzer instance_config_fuzzer framing_fuzzer splitter_fuzzer mqtt_packet_fuzzer
  records_json_fuzzer)
if [ "$status" -eq 0 ] && [ "${TCD_SKIP_SANITIZERS:-0}" != "1" ] && [ "${TCD_SKIP_FUZZ:-0}" != "1" ]
then
  echo "== fuzz runs"
  fuzz="$build-fuzz"
  mkdir -p "$fuzz/third_party" "$fuzz/fuzz-artifacts"
  ln -sfn "$build/third_party/libnode" "$fuzz/third_party/libnode"
  cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DTCD_FUZZ=ON -DTCD_BUILD_TESTS=OFF -DTCD_BUILD_BENCH=OFF >/dev/null
  ninja -C "$fuzz" -j "$jobs" tcd_fuzzers
  for target in "${fuzz_targets[@]}"; do
    echo "-- $target"
    corpus="$run_dir/fuzz/$target"
    mkdir -p "$corpus"
    cp fuzz/corpus/"$target"/* "$corpus/"
    "$fuzz/fuzz/$target" -max_total_time=20 -timeout=10 \
      -artifact_prefix="$fuzz/fuzz-artifacts/$target-" "$corpus" >"$corpus.log" 2>&1 ||
      { status=1; tail -n 60 "$corpus.log"; }
    grep -E "^Done [0-9]+ runs" "$corpus.log" || true
  done
fi
exit "$status"
