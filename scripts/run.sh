#!/usr/bin/env bash
# Installs what is missing, builds, starts a local mosquitto and etcd on free loopback ports and
# runs the driver with the example settings until Ctrl-C; then stops everything it started.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build="${BUILD_DIR:-$here/build}"

BUILD_DIR="$build" bash scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" tcp-client-driver

run_dir="$(mktemp -d /tmp/tcd-run.XXXXXX)"
source scripts/services.sh
driver_pid=""
cleanup() {
  [ -n "$driver_pid" ] && kill -TERM "$driver_pid" 2>/dev/null && wait "$driver_pid" 2>/dev/null
  services_stop "$run_dir"
  rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'exit 0' INT TERM
services_start "$run_dir" mosquitto etcd
source "$run_dir/env"

mkdir -p "$run_dir/driver/etc"
sed -e "s/@MQTT_PORT@/$TCD_TEST_MQTT_PORT/" -e "s/@ETCD_ENDPOINT@/$TCD_TEST_ETCD_ENDPOINT/" \
  -e "s/@PPROF_PORT@/$(free_port)/" examples/local/config.yaml >"$run_dir/driver/etc/config.yaml"
echo "run: mosquitto on 127.0.0.1:$TCD_TEST_MQTT_PORT, etcd on $TCD_TEST_ETCD_ENDPOINT"
echo "run: driver settings in $run_dir/driver/etc/config.yaml; Ctrl-C stops everything"
(cd "$run_dir/driver" && exec "$build/tcp-client-driver" "$@") &
driver_pid=$!
wait "$driver_pid" || true
driver_pid=""
