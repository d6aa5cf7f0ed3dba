#!/usr/bin/env bash
# Starts and stops the local brokers the tests and the demo use: mosquitto, etcd and RabbitMQ,
# each on free loopback ports, each with its state in one run directory. Source this file, then
# call `services_start <run dir> [mosquitto] [etcd] [rabbit]` and `services_stop <run dir>`.
# services_start writes <run dir>/env with the addresses (TCD_TEST_MQTT_PORT, ...).

free_port() {
  python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

wait_port() {  # host port seconds
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

start_mosquitto() {
  local dir="$1/mosquitto" port
  mkdir -p "$dir"
  port=$(free_port)
  cat >"$dir/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
log_dest file $dir/mosquitto.log
CONF
  chown -R mosquitto:mosquitto "$dir" 2>/dev/null || true
  mosquitto -c "$dir/mosquitto.conf" >/dev/null 2>&1 &
  echo $! >"$1/mosquitto.pid"
  wait_port 127.0.0.1 "$port" 15 || { echo "services: mosquitto did not start" >&2; return 1; }
  echo "TCD_TEST_MQTT_HOST=127.0.0.1" >>"$1/env"
  echo "TCD_TEST_MQTT_PORT=$port" >>"$1/env"
}

start_etcd() {
  local dir="$1/etcd" cport pport
  mkdir -p "$dir"
  cport=$(free_port)
  pport=$(free_port)
  etcd --name tcd-test --data-dir "$dir/data" \
    --listen-client-urls "http://127.0.0.1:$cport" --advertise-client-urls "http://127.0.0.1:$cport" \
    --listen-peer-urls "http://127.0.0.1:$pport" --initial-advertise-peer-urls "http://127.0.0.1:$pport" \
    --initial-cluster "tcd-test=http://127.0.0.1:$pport" >"$dir/etcd.log" 2>&1 &
  echo $! >"$1/etcd.pid"
  wait_port 127.0.0.1 "$cport" 20 || { echo "services: etcd did not start" >&2; return 1; }
  echo "TCD_TEST_ETCD_ENDPOINT=127.0.0.1:$cport" >>"$1/env"
}

start_rabbit() {
  local dir="$1/rabbit" port dist epmd
  mkdir -p "$dir/mnesia" "$dir/log"
  port=$(free_port)
  dist=$(free_port)
  epmd=$(free_port)
  export ERL_EPMD_PORT=$epmd
  epmd -address 127.0.0.1 -port "$epmd" >/dev/null 2>&1 &
  echo $! >"$1/epmd.pid"
  HOME="$dir" RABBITMQ_MNESIA_BASE="$dir/mnesia" RABBITMQ_LOG_BASE="$dir/log" \
    RABBITMQ_NODENAME="tcd_test@localhost" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
    RABBITMQ_NODE_PORT="$port" RABBITMQ_DIST_PORT="$dist" ERL_EPMD_PORT="$epmd" \
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS='-kernel inet_dist_use_interface {127,0,0,1}' \
    /usr/lib/rabbitmq/bin/rabbitmq-server >"$dir/server.log" 2>&1 &
  echo $! >"$1/rabbit.pid"
  echo "$epmd" >"$1/rabbit.epmd"
  wait_port 127.0.0.1 "$port" 60 || { echo "services: rabbitmq did not start" >&2; return 1; }
  echo "TCD_TEST_RABBIT_HOST=127.0.0.1" >>"$1/env"
  echo "TCD_TEST_RABBIT_PORT=$port" >>"$1/env"
}

services_start() {
  local run="$1"
  shift
  mkdir -p "$run"
  : >"$run/env"
  for s in "$@"; do
    case "$s" in
      mosquitto) start_mosquitto "$run" ;;
      etcd) start_etcd "$run" ;;
      rabbit) start_rabbit "$run" ;;
    esac || return 1
  done
}

services_stop() {
  local run="$1" pidfile pid
  for pidfile in "$run"/rabbit.pid "$run"/mosquitto.pid "$run"/etcd.pid "$run"/epmd.pid; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    if kill -0 "$pid" 2>/dev/null; then
      # RabbitMQ's start script runs the Erlang VM as a child: end the whole process group.
      kill -TERM "$pid" 2>/dev/null || true
      pkill -TERM -P "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
  done
}
