#!/usr/bin/env bash
# Builds the Debian package in one command and prints its path:
#
#   bash scripts/package.sh [BUILD_DIR]     (default build/package)
#
# A BUILD_DIR that is not configured yet gets a release build without tests and benchmarks;
# one that is (any prefix: the package installs under /usr and /etc all the same) is built
# as it is. The package is BUILD_DIR/scanbridge_<version>_amd64.deb.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/package}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCANBRIDGE_TESTS=OFF \
    -DSCANBRIDGE_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/scanbridge_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/scanbridge_*_amd64.deb)
[ -f "${debs[0]}" ] || { echo "package: cpack made no scanbridge_*_amd64.deb in $build" >&2; exit 1; }
echo "${debs[0]}"
