#!/usr/bin/env bash
# The local demo: installs what is missing, builds the driver and the two simulators, then starts
# on free loopback ports a mosquitto, an etcd, a simulated device, a simulated driver manager
# with an example configuration, and the driver itself; prints the data points as they arrive on
# MQTT until Ctrl-C, then stops everything it started.
#
#   bash scripts/run.sh                    text lines "dev1,23.5,41.2" (examples/line-protocol)
#   bash scripts/run.sh --example modbus   Modbus RTU frames (examples/modbus-binary)
#   bash scripts/run.sh --example DIR      a folder of your own laid out like the examples:
#       instance.json (device address "@DEVICE_ADDRESS@"), the handler files (split.js, parse.js,
#       connection.js, command.js, timer-*.js; embedded into a copy of instance.json), and for the
#       simulated device frames.txt (one frame a line, played once a second; without it the
#       device sends text lines), optionally responses.txt (canned answers) and runs.txt (Run
#       requests for the manager simulator, one "table,device,serialNo,commandJSON" a line)
#
# Other arguments are passed to the driver. BUILD_DIR picks the build directory (default build/),
# NINJA_JOBS limits the build's parallel jobs, TCD_SKIP_BUILD=1 uses the binaries already there
# (no setup, no build), TCD_KEEP_RUN=1 keeps the run directory with all logs after the end.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
start_dir="$PWD"
cd "$here"
build="${BUILD_DIR:-$here/build}"

example=line
custom_dir=""
driver_args=()
while (($#)); do
  case "$1" in
    --example) example="${2:-}"; shift 2 || { echo "run: --example needs a name" >&2; exit 1; } ;;
    --example=*) example="${1#--example=}"; shift ;;
    -h | --help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) driver_args+=("$1"); shift ;;
  esac
done
case "$example" in
  line | line-protocol)
    example_dir=examples/line-protocol
    sim_args=(--gen line --rate 1)
    # Once the driver has started: one command, which the simulated device shows in its log.
    run_args=(--run-delay 5
      --run 'climate,sensor-1,demo-1,{"id":"interval","ops":[{"param":"interval","value":"5"}]}')
    ;;
  modbus | modbus-binary)
    example_dir=examples/modbus-binary
    sim_args=(--gen modbus --rate 1 --respond "$here/examples/modbus-binary/responses.txt")
    # "start", then "stop": the device echoes each write and the parse handler reports it, so
    # the manager prints a command log line for each.
    run_args=(--run-delay 5
      --run 'boilers,boiler-1,demo-1,{"id":"start","ops":[{"index":1,"value":"1"}]}'
      --run 'boilers,boiler-1,demo-2,{"id":"stop","ops":[{"index":1,"value":"0"}]}')
    ;;
  *)
    case "$example" in /*) ;; *) example="$start_dir/$example" ;; esac
    if [ ! -f "$example/instance.json" ]; then
      echo "run: unknown example '$example' (line, modbus, or a folder with an instance.json)" >&2
      exit 1
    fi
    custom_dir="$(cd "$example" && pwd)"
    sim_args=(--rate 1)
    if [ -f "$custom_dir/frames.txt" ]; then sim_args+=(--frames "$custom_dir/frames.txt"); fi
    if [ -f "$custom_dir/responses.txt" ]; then
      sim_args+=(--respond "$custom_dir/responses.txt")
    fi
    run_args=()
    if [ -f "$custom_dir/runs.txt" ]; then run_args=(--run-delay 5 --run-file "$custom_dir/runs.txt"); fi
    ;;
esac

if [ "${TCD_SKIP_BUILD:-0}" != 1 ]; then
  BUILD_DIR="$build" bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" ${NINJA_JOBS:+-j "$NINJA_JOBS"} tcp-client-driver tcd-device-sim tcd-manager-sim
fi

source scripts/services.sh
run_dir="$(mktemp -d /tmp/tcd-run.XXXXXX)"
sim_pid=""
manager_pid=""
driver_pid=""
tail_pid=""
sub_pid=""

# True while the process runs; a child that has exited but is not yet reaped does not count.
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

stop_pid() {  # pid [seconds before KILL]
  local pid="$1" limit="${2:-5}" i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < limit * 10; i++)); do
    alive "$pid" || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  trap - INT TERM
  echo "run: stopping"
  stop_pid "$sub_pid" 2
  stop_pid "$driver_pid" 15
  stop_pid "$manager_pid" 5
  stop_pid "$tail_pid" 2
  stop_pid "$sim_pid" 5
  services_stop "$run_dir"
  if [ "${TCD_KEEP_RUN:-0}" = 1 ]; then
    echo "run: logs kept in $run_dir"
  else
    rm -rf "$run_dir"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The first line "listening on HOST:PORT" of a starting process; its port on stdout.
wait_listening() {  # output file, pid, seconds, name
  local deadline=$((SECONDS + $3)) line
  while ((SECONDS < deadline)); do
    line=$(head -n 1 "$1" 2>/dev/null || true)
    if [[ $line == "listening on "* ]]; then
      echo "${line##*:}"
      return 0
    fi
    alive "$2" || break
    sleep 0.1
  done
  echo "run: $4 did not start; its output:" >&2
  cat "$1" "${1%.out}.log" >&2 2>/dev/null || true
  return 1
}

if [ -n "$custom_dir" ]; then
  # The handler files go into a copy of the folder's instance.json; the folder stays as it is.
  example_dir="$run_dir/example"
  cp -r "$custom_dir" "$example_dir"
  python3 examples/embed_scripts.py "$example_dir"
fi

services_start "$run_dir" mosquitto etcd
source "$run_dir/env"

"$build/tools/device-sim/tcd-device-sim" "${sim_args[@]}" \
  >"$run_dir/device.out" 2>"$run_dir/device.log" </dev/null &
sim_pid=$!
device_port=$(wait_listening "$run_dir/device.out" "$sim_pid" 15 "the device simulator")

sed "s/@DEVICE_ADDRESS@/127.0.0.1:$device_port/" "$example_dir/instance.json" \
  >"$run_dir/instance.json"
"$build/tools/manager-sim/tcd-manager-sim" --config "$run_dir/instance.json" "${run_args[@]}" \
  >"$run_dir/manager.out" 2>"$run_dir/manager.log" </dev/null &
manager_pid=$!
manager_port=$(wait_listening "$run_dir/manager.out" "$manager_pid" 15 "the manager simulator")

mkdir -p "$run_dir/driver/etc"
pages_port=$(free_port)
sed -e "s/@GRPC_PORT@/$manager_port/" -e "s/@MQTT_PORT@/$TCD_TEST_MQTT_PORT/" \
  -e "s/@ETCD_ENDPOINT@/$TCD_TEST_ETCD_ENDPOINT/" -e "s/@PPROF_PORT@/$pages_port/" \
  examples/local/config.yaml >"$run_dir/driver/etc/config.yaml"

echo "run: example $example_dir"
echo "run: mosquitto on 127.0.0.1:$TCD_TEST_MQTT_PORT, etcd on $TCD_TEST_ETCD_ENDPOINT"
echo "run: device simulator on 127.0.0.1:$device_port (log $run_dir/device.log)"
echo "run: manager simulator on 127.0.0.1:$manager_port (its lines below start with 'manager:')"
echo "run: driver settings $run_dir/driver/etc/config.yaml, log $run_dir/driver/driver.log"
echo "run: status page http://127.0.0.1:$pages_port/status (metrics: /metrics)"
echo "run: data points (mosquitto_sub -v -t 'data/#'); Ctrl-C stops everything"

mosquitto_sub -h 127.0.0.1 -p "$TCD_TEST_MQTT_PORT" -u admin -P local-demo -v -t 'data/#' \
  </dev/null &
sub_pid=$!
# tail ends with the manager simulator, and sed with it.
tail -n +2 -F --pid="$manager_pid" "$run_dir/manager.out" 2>/dev/null </dev/null |
  sed -u 's/^/manager: /' &
tail_pid=$!

# exec: the subshell becomes the driver, so $! is the driver's PID.
(cd "$run_dir/driver" && exec "$build/tcp-client-driver" "${driver_args[@]}") \
  >"$run_dir/driver/driver.log" 2>&1 </dev/null &
driver_pid=$!

while alive "$driver_pid" && alive "$manager_pid" && alive "$sim_pid"; do
  sleep 1 &
  wait $! || true
done
echo "run: a process ended by itself; the last lines of the driver's log:" >&2
tail -n 20 "$run_dir/driver/driver.log" >&2 || true
exit 1
