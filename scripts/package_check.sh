#!/usr/bin/env bash
# Builds the Debian package from the tree and checks it the way an operator meets it: its
# contents and metadata, lintian, the systemd unit; then installs it, runs the unit's command
# line by hand as the unit's user (this machine's init is not systemd) against a simulated device,
# a stand-in manager, mosquitto and etcd on free loopback ports until a point is published, stops
# it with SIGTERM within the unit's stop timeout, removes the package (settings and state stay)
# and purges it (they go). Needs root on a machine where the package is not installed; cleans up
# after itself, also on failure. BUILD_DIR is the tree to package (default build/, as
# scripts/test.sh leaves it; the stand-in manager is taken from there).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build="${BUILD_DIR:-$here/build}"
pkg=tcp-client-driver
user=tcp-client-driver
instance=package-check
unit=/usr/lib/systemd/system/tcp-client-driver@.service
started=$SECONDS

step() { echo "== package: $1 ($((SECONDS - started)) s)"; }

fail() {
  echo "package check: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "must run as root (it installs and purges the package)"
# Purging takes /etc/tcp-client-driver and /var/lib/tcp-client-driver with it: never over an
# installation or the settings someone left behind.
state="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
if [ -n "$state" ] && [ "$state" != not-installed ]; then
  fail "$pkg is on this machine ($state); the check installs and purges it, so it does not run here"
fi
for d in /etc/tcp-client-driver /var/lib/tcp-client-driver /var/log/tcp-client-driver; do
  [ ! -e "$d" ] || fail "$d exists; the check would purge it, so it does not run here"
done

source scripts/services.sh
run_dir="$(mktemp -d /tmp/tcd-package.XXXXXX)"
installed=0
pids=()

alive() {
  local s
  s=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $s != Z* ]]
}

stop_pid() { # pid seconds
  local i
  kill -TERM "$1" 2>/dev/null || return 0
  for ((i = 0; i < $2 * 10; i++)); do
    alive "$1" || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

cleanup() {
  local status=$? pid
  for pid in "${pids[@]}"; do stop_pid "$pid" 5; done
  services_stop "$run_dir"
  if ((installed)); then dpkg --purge "$pkg" >/dev/null 2>&1 || true; fi
  if ((status)); then
    for f in "$run_dir"/*.log "$run_dir"/*.out; do
      [ -s "$f" ] || continue
      echo "--- $f (last lines)" >&2
      tail -n 30 "$f" >&2
    done
  fi
  rm -rf "$run_dir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The last line of a file that matches, within a time limit; fails when the process ends first.
wait_line() { # file pattern seconds pid what
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    grep -m1 -e "$2" "$1" 2>/dev/null && return 0
    alive "$4" || fail "$5: the process ended"
    sleep 0.2
  done
  fail "$5: nothing in $3 s"
}

step "build"
deb="$(BUILD_DIR="$build" bash scripts/package.sh | tail -n 1)"
echo "$deb"

step "metadata and contents"
dpkg-deb --info "$deb"
info="$(dpkg-deb --field "$deb" Package Version Architecture Depends)"
version="$(sed -n 's/^project(tcp_client_driver VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
grep -qx "Version: $version" <<<"$info" || fail "version is not $version"
depends="$(dpkg-deb --field "$deb" Depends)"
# From the driver's own libraries and from those of the shipped libnode.so.108.
for lib in adduser libgrpc++ libprotobuf libssl librabbitmq librdkafka libyaml-cpp libuv1 libicu; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
if grep -Eq 'libnode|nodejs' <<<"$depends"; then fail "Depends names V8's package: $depends"; fi
contents="$(dpkg-deb --contents "$deb")"
for path in ./usr/bin/tcp-client-driver ./usr/lib/tcp-client-driver/libnode.so.108 \
  ./usr/lib/tcp-client-driver/tcd-device-sim ./usr/lib/tcp-client-driver/tcd-replay \
  ./usr/lib/systemd/system/tcp-client-driver@.service \
  ./usr/share/doc/tcp-client-driver/copyright ./usr/share/doc/tcp-client-driver/changelog.gz \
  ./usr/share/doc/tcp-client-driver/copyright.libnode108 \
  ./usr/share/doc/tcp-client-driver/examples/config.yaml \
  ./usr/share/doc/tcp-client-driver/licenses/lodash-4.17.21.txt \
  ./usr/share/man/man1/tcp-client-driver.1.gz; do
  grep -q " $path\$" <<<"$contents" || fail "$path is not in the package"
done
if grep -vq ' root/root ' <<<"$contents"; then fail "a file not owned by root:"$'\n'"$contents"; fi
if grep -q ' \./etc/' <<<"$contents"; then fail "the package ships files in /etc"; fi
echo "$(wc -l <<<"$contents") entries, all owned by root"

step "lintian"
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "lintian: no errors"

step "install"
installed=1
dpkg -i "$deb"
getent passwd "$user" >/dev/null || fail "no user $user"
expect_mode() { # path owner:group mode
  local got
  got="$(stat -c '%U:%G %a' "$1")"
  [ "$got" = "$2 $3" ] || fail "$1 is $got, not $2 $3"
}
expect_mode /etc/tcp-client-driver "root:$user" 750
expect_mode /var/lib/tcp-client-driver "$user:$user" 750
expect_mode /var/log/tcp-client-driver "$user:$user" 750
if ldd /usr/bin/tcp-client-driver | grep -q 'not found'; then fail "a library is missing"; fi
ldd /usr/bin/tcp-client-driver | grep -q '/usr/lib/tcp-client-driver/libnode.so.108' ||
  ldd /usr/bin/tcp-client-driver | grep -q '/usr/bin/../lib/tcp-client-driver/libnode.so.108' ||
  fail "the driver does not load the shipped libnode.so.108"

step "systemd unit"
# Offline: no systemd instance is asked; the unit is checked against the installed files.
# It checks a template through an instance of it, and reports unknown settings without failing.
verify_out="$(systemd-analyze verify --man=no "$unit" 2>&1)" || fail "systemd-analyze verify: $verify_out"
[ -z "$verify_out" ] || fail "systemd-analyze verify: $verify_out"
echo "systemd-analyze verify: clean"
for setting in Restart=on-failure RestartPreventExitStatus=1 NoNewPrivileges=yes \
  ProtectSystem=strict PrivateTmp=yes "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6"; do
  grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done
# V8 writes the machine code it compiles.
if grep -q '^MemoryDenyWriteExecute' "$unit"; then fail "the unit denies V8's JIT"; fi

# The unit's settings, for the command line run by hand below.
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1 | sed "s/%i/$instance/g"; }
exec_start="$(unit_value ExecStart)"
work_dir="$(unit_value WorkingDirectory)"
nofile="$(unit_value LimitNOFILE)"
umask_value="$(unit_value UMask)"
stop_timeout="$(unit_value TimeoutStopSec)"
stop_timeout="${stop_timeout%s}"
[ "$(unit_value User)" = "$user" ] || fail "the unit does not run as $user"
[[ $exec_start == "/usr/bin/tcp-client-driver "* ]] || fail "unexpected ExecStart: $exec_start"
[[ $stop_timeout =~ ^[0-9]+$ ]] || fail "TimeoutStopSec is not whole seconds: $stop_timeout"

step "run the unit's command line as $user"
services_start "$run_dir" mosquitto etcd
source "$run_dir/env"

/usr/lib/tcp-client-driver/tcd-device-sim --gen line --rate 5 \
  >"$run_dir/device.out" 2>"$run_dir/device.log" </dev/null &
pids+=($!)
device_port="$(wait_line "$run_dir/device.out" '^listening on ' 15 "${pids[-1]}" "device simulator")"
device_port="${device_port##*:}"

sed "s/@DEVICE_ADDRESS@/127.0.0.1:$device_port/" examples/line-protocol/instance.json \
  >"$run_dir/instance.json"
"$build/tools/manager-sim/tcd-manager-sim" --config "$run_dir/instance.json" \
  >"$run_dir/manager.out" 2>"$run_dir/manager.log" </dev/null &
pids+=($!)
manager_pid=${pids[-1]}
manager_port="$(wait_line "$run_dir/manager.out" '^listening on ' 15 "$manager_pid" "manager")"
manager_port="${manager_port##*:}"

# The instance's settings: the shipped example (from the tree: minimal images leave
# /usr/share/doc out) with this machine's services filled in, owned and protected as the README
# tells operators to.
config_dir="/etc/tcp-client-driver/$instance"
mkdir -p "$config_dir"
sed -e "s/host: driver-manager.example/host: 127.0.0.1/" \
  -e "s/^  port: 9224\$/  port: $manager_port\n  waitTime: 1s/" \
  -e "s/host: mqtt.example/host: 127.0.0.1/" -e "s/port: 1883/port: $TCD_TEST_MQTT_PORT/" \
  -e "s/etcd.example:2379/$TCD_TEST_ETCD_ENDPOINT/" \
  packaging/config.yaml >"$run_dir/config.yaml"
install -m 0640 -o root -g "$user" "$run_dir/config.yaml" "$config_dir/config.yaml"
# What the unit's StateDirectory= makes before the start.
install -d -m 0750 -o "$user" -g "$user" "$work_dir"

mosquitto_sub -h 127.0.0.1 -p "$TCD_TEST_MQTT_PORT" -C 1 -W 60 -v -t 'data/#' \
  >"$run_dir/points.out" 2>&1 </dev/null &
sub_pid=$!
pids+=("$sub_pid")

# As systemd would start it: the unit's user, working directory, open-file limit and umask, an
# empty environment, no new privileges. Each exec keeps the PID, so $! is the driver's.
read -r -a argv <<<"$exec_start"
# systemd raises the hard limit too; a container's root may not be allowed to.
if ! (ulimit -n "$nofile") 2>/dev/null; then
  echo "note: no permission to raise the open-file limit to the unit's $nofile here;" \
    "the run keeps the hard limit $(ulimit -Hn)"
  nofile="$(ulimit -Hn)"
fi
(
  cd "$work_dir"
  ulimit -n "$nofile"
  umask "$umask_value"
  exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs "${argv[@]}"
) >"$run_dir/driver.log" 2>&1 </dev/null &
driver_pid=$!
pids+=("$driver_pid")
echo "$exec_start (pid $driver_pid)"

wait_line "$run_dir/manager.out" '^answer start .*"code":200' 60 "$driver_pid" "manager link"
for ((i = 0; i < 600; i++)); do
  alive "$sub_pid" || break
  sleep 0.1
done
wait "$sub_pid" 2>/dev/null || true
grep -q "^data/" "$run_dir/points.out" || fail "no point was published"
head -n 1 "$run_dir/points.out"
[ "$(ps -o user= -p "$driver_pid" | tr -d ' ')" = "$user" ] || fail "the driver does not run as $user"
grep -q "硬限制 $nofile" "$run_dir/driver.log" || fail "the driver did not log its open-file limit $nofile"

step "SIGTERM"
t0=$(date +%s%N)
kill -TERM "$driver_pid"
for ((i = 0; i < stop_timeout * 10; i++)); do
  alive "$driver_pid" || break
  sleep 0.1
done
if alive "$driver_pid"; then fail "the driver still runs $stop_timeout s after SIGTERM"; fi
code=0
wait "$driver_pid" || code=$?
elapsed_ms=$((($(date +%s%N) - t0) / 1000000))
[ "$code" -eq 0 ] || fail "the driver exited with status $code after SIGTERM"
echo "stopped with status 0 in $elapsed_ms ms (the unit allows ${stop_timeout} s)"

step "remove and purge"
dpkg --remove "$pkg"
[ ! -e /usr/bin/tcp-client-driver ] || fail "remove left the binary"
[ -f "$config_dir/config.yaml" ] && [ -d "$work_dir" ] && [ -d /var/log/tcp-client-driver ] ||
  fail "remove took the settings, the state or the logs"
dpkg --purge "$pkg"
installed=0
for d in /etc/tcp-client-driver /var/lib/tcp-client-driver /var/log/tcp-client-driver; do
  [ ! -e "$d" ] || fail "purge left $d"
done
echo "== package check passed in $((SECONDS - started)) s"
