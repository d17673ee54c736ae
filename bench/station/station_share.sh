#!/bin/sh
# End-to-end latency of one station on a simulated line, and the station's own share of it,
# as the service itself records them per container.
#
# usage: bench/station/station_share.sh BUILD_DIR PROTOCOL BOXES [EVERY]
#   BUILD_DIR  a build directory holding scanbridge and tools/linesim/linesim
#   PROTOCOL   s7 | modbus | scanner
#   BOXES      how many boxes the line sends
#   EVERY      one box every EVERY (3s, 1.5s, 500ms; at least three poll intervals).
#              Default 3s for s7 (it polls once a second), 300ms for modbus and scanner
#              (read_millis 100).
#
# In a temporary directory it writes a config.json for that station (every address on
# 127.0.0.1 on a free port, camera, picture service and metrics off, read_millis 100),
# starts `linesim line` on it (PLC or Modbus device, the scanner for "scanner", the WMS)
# and the service in that directory, waits until BOXES records are in the service's
# event files (logs/events/*.jsonl; at most BOXES * EVERY + 60 s), stops both and prints:
# boxes seen (records), boxes delivered (`"wms":"delivered"`), and p50 / p99 / max of the
# records' stationMs (latency less the waits on the barcode read, camera and WMS) and
# latencyMs (from the trigger read that saw the box to the WMS receipt), nearest rank.
# The simulator's own summary follows (its latency counts from raising the trigger, so
# it includes the wait for the next poll). When the time limit ends the wait, the
# temporary directory is kept for inspection and its path printed. Installs nothing.
# Stops only the processes it started.
set -eu

[ $# -ge 3 ] || { sed -n '5,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
build=$1
protocol=$2
boxes=$3
case "$protocol" in
  s7) every=${4:-3s} ;;
  modbus | scanner) every=${4:-300ms} ;;
  *) echo "PROTOCOL must be s7, modbus or scanner, not $protocol" >&2; exit 2 ;;
esac
case "$boxes" in '' | *[!0-9]*) echo "BOXES must be a number" >&2; exit 2 ;; esac
scanbridge=$(realpath "$build/scanbridge")
linesim=$(realpath "$build/tools/linesim/linesim")

# EVERY in seconds, for the time limit.
every_s=$(echo "$every" | awk '/ms$/ { print $0 / 1000; next } { sub(/s$/, ""); print $0 + 0 }')

work=$(mktemp -d)
sim_pid=""
svc_pid=""
keep=""
cleanup() {
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -n "$keep" ]; then
    echo "kept for inspection: $work (config.json, line.out, service.out, logs/)" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT INT TERM

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

case "$protocol" in
  s7)
    station=$(cat <<JSON
  "s7": {
    "model": "s7-1200", "host": "127.0.0.1", "port": $(free_port), "rack": 0, "slot": 1,
    "db": 1, "trigger_byte": 0, "trigger_bit": 0, "string_addr": 2, "string_max_length": 20
  },
JSON
)
    ;;
  modbus)
    station=$(cat <<JSON
  "modbus": {
    "host": "127.0.0.1", "port": $(free_port), "slave_id": 1, "using_udp": false,
    "tcp_keepalive": true, "read_millis": 100,
    "trigger_fun_code": 3, "trigger_addr": 0, "trigger_value": 1,
    "string_fun_code": 3, "string_addr": 10, "string_max_length": 20
  },
JSON
)
    ;;
  scanner)
    station=$(cat <<JSON
  "scanner": {
    "host": "127.0.0.1", "port": $(free_port), "slave_id": 1, "using_udp": false,
    "read_millis": 100, "trigger_fun_code": 3, "trigger_addr": 0, "trigger_value": 1,
    "scanner_host": "127.0.0.1", "scanner_port": $(free_port),
    "barcode_command": "T", "barcode_delimiter": "\$", "barcode_regex": "^[A-Z0-9]{6,20}\$",
    "read_timeout_seconds": 3, "max_retry": 30, "enable_camera": false
  },
JSON
)
    ;;
esac

cat >"$work/config.json" <<JSON
{
  "protocol": "$protocol",
$station
  "http_server": { "enabled": false },
  "metrics": { "enabled": false },
  "wms": { "api_url": "http://127.0.0.1:$(free_port)/api/container/report", "loc_code": "BENCH", "redeliver": false },
  "log": { "level": "info", "directory": "./logs" }
}
JSON

# The line first: its devices listen once it prints that it waits for the station.
(cd "$work" && exec "$linesim" line --config config.json --every "$every" --boxes "$boxes") \
  </dev/null >"$work/line.out" 2>&1 &
sim_pid=$!
i=0
until grep -q 'waiting for the station' "$work/line.out"; do
  i=$((i + 1))
  if [ $i -ge 100 ] || ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "linesim line did not start:" >&2
    cat "$work/line.out" >&2
    exit 1
  fi
  sleep 0.1
done

(cd "$work" && exec "$scanbridge") </dev/null >"$work/service.out" 2>&1 &
svc_pid=$!

records() { cat "$work"/logs/events/*.jsonl 2>/dev/null | grep -c '^{' || true; }
limit=$(awk -v b="$boxes" -v e="$every_s" 'BEGIN { printf "%d", b * e + 60 }')
start=$(date +%s)
while [ "$(records)" -lt "$boxes" ]; do
  if ! kill -0 "$svc_pid" 2>/dev/null; then
    echo "the service ended early:" >&2
    cat "$work/service.out" >&2
    exit 1
  fi
  if [ $(($(date +%s) - start)) -ge "$limit" ]; then
    echo "time limit of ${limit} s reached with $(records) of $boxes records" >&2
    keep=1
    break
  fi
  sleep 1
done

# The service first, so the line counts no report after the service stopped; then the line
# (one SIGTERM: it prints its summary after the outstanding reports, which are all in).
kill "$svc_pid" 2>/dev/null || true
wait "$svc_pid" 2>/dev/null || true
svc_pid=""
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=""

cat "$work"/logs/events/*.jsonl 2>/dev/null | grep '^{' >"$work/records" || true
seen=$(wc -l <"$work/records")
delivered=$(grep -c '"wms":"delivered"' "$work/records" || true)

# stats MEMBER: "p50 p99 max" of a numeric member over all records (nearest rank).
stats() {
  sed -n "s/.*\"$1\":\([0-9.eE+-]*\).*/\1/p" "$work/records" | sort -g | awk '
    { v[NR] = $1 }
    function rank(p,  r) { r = int(p * NR); if (r < p * NR) r++; if (r < 1) r = 1; return v[r] }
    END { if (NR == 0) print "- - -"; else printf "%.3f %.3f %.3f\n", rank(0.50), rank(0.99), v[NR] }'
}

echo "$protocol station, one box every $every, $boxes boxes"
echo "boxes seen (records): $seen"
echo "boxes delivered:      $delivered"
printf '%-12s %10s %10s %10s\n' "ms" p50 p99 max
set -- $(stats stationMs)
printf '%-12s %10s %10s %10s\n' stationMs "$1" "$2" "$3"
set -- $(stats latencyMs)
printf '%-12s %10s %10s %10s\n' latencyMs "$1" "$2" "$3"
echo "simulator:"
grep -E '^(summary|latency|box .*NO REPORT)' "$work/line.out" | sed 's/^/  /' || true
