#!/usr/bin/env bash
# Builds the service and runs it in run/ with run/config.json (copied once from the sample
# config.json; edit the copy).
#
#   bash scripts/run.sh           the service together with a simulated line: `linesim line`
#                                 plays every device and the WMS that run/config.json names
#                                 (all on 127.0.0.1) and sends a box every 3 seconds; its
#                                 console shows each box reaching the WMS. Ctrl-C stops both.
#   bash scripts/run.sh --no-sim  the service alone, for a real line. Stop it with Ctrl-C.
#
# The service's log is run/logs/main.log; with the simulated line its console output goes to
# run/scanbridge.out.
set -euo pipefail
cd "$(dirname "$0")/.."

sim=1
case "${1:-}" in
  "") ;;
  --no-sim) sim=0 ;;
  *)
    echo "usage: bash scripts/run.sh [--no-sim]" >&2
    exit 2
    ;;
esac

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target scanbridge linesim_cli
mkdir -p run
[ -f run/config.json ] || cp config.json run/config.json
cd run

if [ "$sim" = 0 ]; then
  echo "scanbridge running in $(pwd); log: $(pwd)/logs/main.log"
  exec ../build/release/scanbridge
fi

# The line first, so that the devices listen when the service connects.
../build/release/tools/linesim/linesim line --config config.json &
line=$!
../build/release/scanbridge >scanbridge.out 2>&1 &
service=$!
echo "scanbridge (pid $service) running in $(pwd); log: $(pwd)/logs/main.log; Ctrl-C stops it and the line"

stopped=0
stop_line() {
  # The first Ctrl-C makes the line wait for the reports still under way and print its
  # summary; a second one cuts that wait short. The service is stopped after the line.
  stopped=1
  kill -TERM "$line" 2>/dev/null || true
}
trap stop_line INT TERM

# Ends when the line ends: after Ctrl-C, or at once when it cannot start.
status=0
while :; do
  wait "$line" && status=0 || status=$?
  kill -0 "$line" 2>/dev/null || break
done
kill -TERM "$service" 2>/dev/null || true
wait "$service" 2>/dev/null || true
if [ "$stopped" = 0 ] && [ "$status" != 0 ]; then
  echo "linesim line ended with status $status; the service was stopped" >&2
fi
exit "$status"
