#!/usr/bin/env bash
# Builds the service and runs it in run/ with run/config.json (copied once from the sample
# config.json; edit the copy).
#
#   bash scripts/run.sh           the demo: the service together with a simulated line. It runs
#                                 in run/demo/ on run/demo/config.json, written on every start
#                                 from run/config.json as a scanner station with the camera and
#                                 the picture service on (127.0.0.1 only). `linesim line` plays
#                                 the Modbus trigger, the scanner, the camera and the WMS and
#                                 sends a box every 3 seconds, holding its trigger until the
#                                 service writes the box's code (handshake on holding register
#                                 100, box counter on 101, unless the trigger is there); its
#                                 console shows each box reaching the WMS, with its code. The
#                                 first line printed is the address of the live page, where the
#                                 boxes appear with their photos. Ctrl-C stops both.
#   bash scripts/run.sh --no-sim  the service alone, for a real line: its log lines (connects,
#                                 failures, barcodes, reports) are shown on the console as they
#                                 are written, as "time level message". Stop it with Ctrl-C.
#
# The service's log is run/logs/main.log (log.directory); in the demo run/demo/logs/main.log,
# and its console output goes to run/demo/scanbridge.out.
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
cmake --build build/release -j "$(nproc)" --target scanbridge scanbridgectl linesim_cli
mkdir -p run
[ -f run/config.json ] || cp config.json run/config.json
cd run

if [ "$sim" = 0 ]; then
  # The log file named by log.directory (keys in any letter case, as the service reads them).
  log=$(/usr/bin/python3 - <<'PY'
import json
def get(obj, key):
    return next((v for k, v in obj.items() if k.lower() == key), None) if isinstance(obj, dict) else None
try:
    directory = get(get(json.load(open("config.json", encoding="utf-8")), "log"), "directory")
except (OSError, ValueError):
    directory = None
print((directory if isinstance(directory, str) and directory else "./logs") + "/main.log")
PY
  )
  # What an earlier run left in the log is not shown again.
  start=$(stat -c %s "$log" 2>/dev/null || echo 0)
  # Its own console lines (a configuration that cannot be loaded, a fatal start failure)
  # stay on this console.
  ../build/release/scanbridge &
  service=$!
  echo "scanbridge (pid $service) running in $(pwd); log: $log (shown below); Ctrl-C stops it"
  # Follows the log from where this run starts (and across the midnight rotation) until the
  # service has ended, and prints each JSON line as "time level message", any other field
  # after it as key=value.
  tail -c "+$((start + 1))" -F --pid="$service" "$log" 2>/dev/null | /usr/bin/python3 -u -c '
import json, sys
for raw in sys.stdin:
    try:
        entry = json.loads(raw)
    except ValueError:
        print(raw, end="")
        continue
    if not isinstance(entry, dict):
        print(raw, end="")
        continue
    time, level, msg = entry.pop("time", ""), entry.pop("level", ""), entry.pop("msg", "")
    extra = " ".join(f"{k}={json.dumps(v, ensure_ascii=False)}" for k, v in entry.items())
    print(f"{time} {level.upper():7} {msg}" + (f"  {extra}" if extra else ""))
' &
  follower=$!
  # Background jobs of a script ignore Ctrl-C: pass it on as the signal that stops the service.
  trap 'kill -TERM "$service" 2>/dev/null || true' INT TERM
  status=0
  while :; do
    wait "$service" && status=0 || status=$?
    kill -0 "$service" 2>/dev/null || break
  done
  # tail ends by itself once the service has gone, after printing its last lines.
  wait "$follower" 2>/dev/null || true
  exit "$status"
fi

# The demo's configuration: run/config.json as a scanner station that photographs every box
# and serves the photos and the live page on loopback (keys matched in any letter case, as
# the service reads them).
mkdir -p demo
port=$(/usr/bin/python3 - <<'PY'
import json
def key(obj, name):
    return next((k for k in obj if k.lower() == name), name)
def section(obj, name):
    k = key(obj, name)
    if not isinstance(obj.get(k), dict):
        obj[k] = {}
    return obj[k]
def put(obj, name, value):
    obj[key(obj, name)] = value
config = json.load(open("config.json", encoding="utf-8"))
put(config, "protocol", "scanner")
scanner = section(config, "scanner")
put(scanner, "enable_camera", True)
# The handshake: the line's PLC program counts each box in one holding register and holds the
# trigger until the service writes the box's code into another, both clear of the trigger.
trigger = scanner.get(key(scanner, "trigger_addr"), 0)
free = [r for r in (100, 101, 102) if r != trigger]
put(scanner, "ack_register", free[0])
put(scanner, "box_counter_register", free[1])
http = section(config, "http_server")
port = http.get(key(http, "port"), 8080)
port = port if isinstance(port, int) and 0 < port < 65536 else 8080
put(http, "enabled", True)
put(http, "host", "127.0.0.1")
put(http, "port", port)
camera = section(config, "camera")
data_dir = camera.get(key(camera, "data_dir")) or "./pictures"
put(camera, "data_dir", data_dir)
put(http, "data_dir", data_dir)
put(camera, "picture_url_prefix", f"http://127.0.0.1:{port}")
# The simulated camera drops its picture at once: no need to wait long for it.
put(camera, "wait_for_file_seconds", 1)
with open("demo/config.json", "w", encoding="utf-8") as out:
    json.dump(config, out, ensure_ascii=False, indent=2)
    out.write("\n")
print(port)
PY
)
cd demo
echo "Live page: http://127.0.0.1:$port/api/v1/live"

# The line first, so that the devices listen when the service connects.
../../build/release/tools/linesim/linesim line --config config.json &
line=$!
../../build/release/scanbridge >scanbridge.out 2>&1 &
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
