#!/usr/bin/env bash
# Installs everything the driver, its tests and its demo need on Debian 12 (run as root).
# Idempotent and non-interactive: packages already present are skipped.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$here/build}"

packages=(
  cmake ninja-build g++ pkg-config git ca-certificates
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libyaml-cpp-dev libcli11-dev nlohmann-json3-dev libgmp-dev
  libpaho-mqttpp-dev libpaho-mqtt-dev librabbitmq-dev librdkafka-dev
  libcpp-httplib-dev libbrotli-dev libssl-dev zlib1g-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-format
  # The allocator of the driver and the benchmarks: far less time in malloc and free than
  # glibc's on the reception threads.
  libjemalloc-dev
  # The profiling server's /metrics page; the core library alone is linked.
  prometheus-cpp-dev
  libuv1 libc-ares2 libnghttp2-14 libbrotli1 libicu72 libssl3
  mosquitto mosquitto-clients etcd-server etcd-client rabbitmq-server
  # The MQTT TLS tests make their certificates with the openssl command.
  openssl
  # The fuzz targets: clang with its libFuzzer runtime, which clang only recommends.
  clang libclang-rt-14-dev
  # Headless browser for the tests of the status page and the README's screenshot, with a font
  # for the page's Chinese texts (the suggestions).
  chromium fonts-wqy-microhei
  # The Debian package (scripts/package.sh): dpkg-shlibdeps computes its dependencies, lintian
  # checks it; its check (scripts/package_check.sh) verifies the unit with systemd-analyze and
  # installs it, which needs adduser.
  dpkg-dev lintian systemd adduser procps
)

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The JavaScript libraries are bundled at build time with npm; machines of this kind come with
# Node.js and npm, Debian's packages serve where they are missing.
if ! command -v npm >/dev/null; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# Debian's broker packages start their services on install; the tests and the demo run their own
# instances on free loopback ports, so the system-wide ones are stopped when they run.
for svc in mosquitto etcd rabbitmq-server; do
  if command -v systemctl >/dev/null && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" || true
  fi
done

# V8 comes from Debian's libnode; libnode108 conflicts with the preinstalled Node.js, so the
# packages are unpacked into the build tree instead of installed.
v8_dir="$build_dir/third_party/libnode"
if [ ! -f "$v8_dir/.done" ]; then
  mkdir -p "$v8_dir/deb"
  (cd "$v8_dir/deb" && rm -f ./*.deb && apt-get download libnode108 libnode-dev >/dev/null 2>&1 ||
     { apt-get update -qq && apt-get download libnode108 libnode-dev; })
  for deb in "$v8_dir"/deb/*.deb; do dpkg -x "$deb" "$v8_dir/root"; done
  touch "$v8_dir/.done"
fi
echo "setup: done"
