#!/usr/bin/env bash
# Builds the Debian package from this tree: installs what is missing, builds the driver and its
# tools, and writes <build>/packages/tcp-client-driver_<version>_<arch>.deb (its path is the last
# line of output). BUILD_DIR picks the build directory (default build-deb/; a tree configured
# before keeps its options, so the test tree of scripts/test.sh is packaged as it was tested),
# JOBS limits the build's parallel jobs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build="${BUILD_DIR:-$here/build-deb}"
jobs="${JOBS:-$(nproc)}"

BUILD_DIR="$build" bash scripts/setup.sh >&2

options=()
# A tree of its own needs neither the tests nor the benchmarks.
if [ ! -f "$build/CMakeCache.txt" ]; then
  options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTCD_BUILD_TESTS=OFF -DTCD_BUILD_BENCH=OFF)
fi
cmake -S . -B "$build" -G Ninja "${options[@]}" >&2
ninja -C "$build" -j "$jobs" >&2

rm -rf "$build/packages"
(cd "$build" && cpack -G DEB) >&2
deb=("$build"/packages/*.deb)
if [ "${#deb[@]}" -ne 1 ] || [ ! -f "${deb[0]}" ]; then
  echo "package: expected one .deb in $build/packages" >&2
  exit 1
fi
echo "${deb[0]}"
