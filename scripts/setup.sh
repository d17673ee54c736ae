#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need (the HTTP
# benchmark installs wrk and nginx itself; chromium runs the gallery's browser test; systemd,
# dpkg-dev and file build and check the Debian package and its units; prometheus scrapes two
# packaged lines in the package test, and its promtool checks the alert rules).
# Idempotent: when everything is present it only runs dpkg queries and returns.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libre2-dev zlib1g-dev libmicrohttpd-dev
  prometheus-cpp-dev python3-prometheus-client prometheus
  libgtest-dev libgmock-dev libbenchmark-dev libmodbus-dev
  libjpeg62-turbo-dev libturbojpeg0-dev
  python3-pymodbus python3-serial-asyncio
  clang-16 libclang-rt-16-dev
  curl
  libjpeg62-turbo-dev chromium
  libsystemd-dev systemd dpkg-dev file
  prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
