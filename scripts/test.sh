#!/usr/bin/env bash
# Installs what is missing, builds, starts the brokers the tests use on free loopback ports, runs
# every test (plain build, then the unit tests again under ASan+UBSan: the e2e and broker
# tests run once, in the plain pass), and stops what it started.
# Set TCD_SKIP_SANITIZERS=1 to skip the sanitizer pass.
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

echo "== build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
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
(cd "$build" && ctest --output-on-failure --timeout 300 -j "$jobs") || status=$?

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
exit "$status"
