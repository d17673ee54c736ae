#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need (the HTTP
# benchmark installs wrk and nginx itself; chromium runs the gallery's browser test; systemd,
# dpkg-dev and file build and check the Debian package and its units; prometheus scrapes two
# packaged lines in the package test, and its promtool checks the alert rules), then the S7
# test peer: the snap7 server (node-snap7, built from source with node-gyp) into
# tests/s7/peer/node_modules, at the version tests/s7/peer/package-lock.json pins.
# Idempotent: when everything is present it only runs dpkg queries and one node check, and returns.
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
  make python3
)
# Node.js and npm for the S7 test peer: Debian's, unless a node with its own npm is installed.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The S7 peer: skipped when the pinned node-snap7 is there and its addon loads with this node.
peer="$(cd "$(dirname "$0")/.." && pwd)/tests/s7/peer"
if ! (cd "$peer" && node -e "
    const want = require('./package.json').dependencies['node-snap7'];
    if (require('node-snap7/package.json').version !== want) process.exit(1);
    require('node-snap7');" >/dev/null 2>&1); then
  echo "setup: installing node-snap7 into tests/s7/peer/node_modules"
  # Built here from its bundled sources: no prebuilt binary is fetched, and node-gyp takes
  # the installed node's headers rather than downloading them.
  export npm_config_build_from_source=true
  if [ -f /usr/include/node/common.gypi ]; then export npm_config_nodedir=/usr; fi
  (cd "$peer" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error >/dev/null)
fi
