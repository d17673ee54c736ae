#!/bin/sh
# Resident memory and CPU time of the service while its modbus station polls the
# simulator every 100 ms.
#
# usage: bench/modbus/poll_footprint.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  a build directory holding scanbridge and tools/linesim/linesim
#              (default build/release)
#   SECONDS    how long the service polls (default 60)
#
# Runs everything on 127.0.0.1 in a temporary directory, then prints the service's
# VmRSS, VmHWM, RssAnon and RssFile, its threads, its user and system CPU time, how many
# trigger reads the device received, and where the resident memory is: Rss, Pss and
# Private_Dirty from /proc/PID/smaps summed per mapped file (each library, the binary),
# for the heap, the stacks and the anonymous mappings (thread stacks and malloc arenas
# among them). When BUILD_DIR holds bench/modbus/bare_poller (a libmodbus loop reading one
# register every 100 ms) it polls the same device meanwhile and is shown beside the
# service. Stops only the processes it started.
set -eu

build=${1:-build/release}
seconds=${2:-60}
scanbridge=$(realpath "$build/scanbridge")
linesim=$(realpath "$build/tools/linesim/linesim")
work=$(mktemp -d)
bare=$build/bench/modbus/bare_poller
sim_pid=""
svc_pid=""
bare_pid=""
cleanup() {
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null || true
  [ -n "$bare_pid" ] && kill "$bare_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The device: a free port, requests printed one a line.
"$linesim" modbus --port 0 </dev/null >"$work/device.out" 2>&1 &
sim_pid=$!
port=""
i=0
while [ -z "$port" ] && [ $i -lt 100 ]; do
  port=$(sed -n 's/^modbus device listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/device.out")
  [ -n "$port" ] || { i=$((i + 1)); sleep 0.1; }
done
[ -n "$port" ] || { echo "the simulator did not start" >&2; exit 1; }

cat >"$work/config.json" <<JSON
{
  "protocol": "modbus",
  "modbus": {
    "host": "127.0.0.1", "port": $port, "slave_id": 1, "read_millis": 100,
    "trigger_fun_code": 3, "trigger_addr": 0, "trigger_value": 1,
    "string_fun_code": 3, "string_addr": 10, "string_max_length": 20
  },
  "wms": { "api_url": "http://127.0.0.1:9/report", "loc_code": "BENCH" },
  "log": { "level": "info", "directory": "./logs" }
}
JSON

(cd "$work" && exec "$scanbridge") >"$work/service.out" 2>&1 &
svc_pid=$!
if [ -x "$bare" ]; then
  "$bare" 127.0.0.1 "$port" >"$work/bare.out" 2>&1 &
  bare_pid=$!
fi
sleep "$seconds"
if ! kill -0 "$svc_pid" 2>/dev/null; then
  echo "the service ended early:" >&2
  cat "$work/service.out" >&2
  exit 1
fi

# status_of PID FIELD: one line of /proc/PID/status, without its name.
status_of() { sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status"; }

# smaps_table PID: Rss, Pss and Private_Dirty (kB) per mapping kind, largest Rss first.
smaps_table() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / {
      name = $6
      if (name == "") name = "[anonymous]"
      else if (name ~ /^\//) { n = split(name, part, "/"); name = part[n] }
      next
    }
    $1 == "Rss:" { rss[name] += $2 }
    $1 == "Pss:" { pss[name] += $2 }
    $1 == "Private_Dirty:" { dirty[name] += $2 }
    END {
      for (k in rss) if (rss[k] > 0) printf "%8d %8d %8d  %s\n", rss[k], pss[k], dirty[k], k
    }' "/proc/$1/smaps" | sort -rn
}

tck=$(getconf CLK_TCK)
# utime and stime are fields 14 and 15 of /proc/PID/stat; the command name (field 2)
# has no spaces here.
set -- $(cat "/proc/$svc_pid/stat")
utime=$(shift 13; echo "$1")
stime=$(shift 14; echo "$1")
reads=$(grep -c '^request:' "$work/device.out" || true)

echo "polled for ${seconds} s at read_millis 100"
for field in VmRSS VmHWM RssAnon RssFile Threads; do
  echo "$field: $(status_of "$svc_pid" "$field")"
done
awk -v u="$utime" -v s="$stime" -v t="$tck" -v d="$seconds" \
  'BEGIN { printf "CPU: user %.2f s, system %.2f s (%.2f%% of one core)\n", u / t, s / t, 100 * (u + s) / t / d }'
echo "trigger reads received by the device: $reads"
echo
echo "service mappings:   Rss      Pss  Private_Dirty (kB)"
smaps_table "$svc_pid"
if [ -n "$bare_pid" ]; then
  echo
  if kill -0 "$bare_pid" 2>/dev/null; then
    echo "bare libmodbus poller (bench/modbus/bare_poller):"
    for field in VmRSS VmHWM RssAnon RssFile; do
      echo "$field: $(status_of "$bare_pid" "$field")"
    done
    echo "bare poller mappings:   Rss      Pss  Private_Dirty (kB)"
    smaps_table "$bare_pid"
  else
    echo "the bare poller ended early:"
    cat "$work/bare.out"
  fi
fi
