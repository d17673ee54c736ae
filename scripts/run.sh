#!/usr/bin/env bash
# Builds the service and runs it in run/ with the sample config.json (every address in
# it is on loopback). Stop it with Ctrl-C; its log is run/logs/main.log.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target scanbridge linesim_cli
mkdir -p run
[ -f run/config.json ] || cp config.json run/config.json
cd run
echo "scanbridge running in $(pwd); log: $(pwd)/logs/main.log"
exec ../build/release/scanbridge
