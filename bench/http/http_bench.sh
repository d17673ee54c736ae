#!/bin/sh
# Throughput of the HTTP picture service against nginx on the same files, and the
# service's resident memory with 1,000 idle connections open.
#
# usage: bench/http/http_bench.sh [BUILD_DIR] [SECONDS] [BASELINE_BUILD_DIR]
#   BUILD_DIR           a build directory holding the scanbridge binary (default build/release)
#   SECONDS             length of each wrk run (default 10)
#   BASELINE_BUILD_DIR  optional: a second build (an older tree, say) measured in the same
#                       run, in its own column, as a third server taking its turn
# Environment:
#   HTTP_BENCH_SERVER=harness  measure bench/http/http_serve (the HTTP service alone, on all
#                              cores) instead of the service binary
#   HTTP_BENCH_ROUNDS=N        runs of each server per cell, median kept (default 5)
#   HTTP_BENCH_SYSCALLS=1      also count the system calls each server makes per answer in
#                              every cell (strace -c on the running server during one 3 s
#                              wrk run; strace is installed when missing)
#
# Installs wrk and nginx (Debian packages) when missing. Everything runs on 127.0.0.1
# from a temporary directory: the real service (scanbridge started in a directory of its
# own, with a generated config.json: the picture service on a free port, an S7 station
# pointed at a closed loopback port, so it keeps failing to connect and retrying as on a
# line whose PLC is off) and an nginx instance of its own (-p DIR -c CONF, daemon off,
# access log off, sendfile on, one worker), each serving the same 200 KB JPEG and 1 KB
# file. With two or more processors the server under test runs on processor 0 and wrk
# (one thread) on processor 1, so both servers get the same single core and the load
# generator never competes with them. Each cell is measured HTTP_BENCH_ROUNDS times, the
# servers taking turns in a rotating order, and the median run of each kept (the machine
# may be shared). Stops only the processes it started.
set -eu

build=${1:-build/release}
seconds=${2:-10}
baseline=${3:-}
rounds=${HTTP_BENCH_ROUNDS:-5}
mode=${HTTP_BENCH_SERVER:-service}

missing=""
command -v wrk >/dev/null 2>&1 || missing="$missing wrk"
[ "${HTTP_BENCH_SYSCALLS:-0}" = 0 ] || command -v strace >/dev/null 2>&1 || missing="$missing strace"
[ -x /usr/sbin/nginx ] || missing="$missing nginx"
if [ -n "$missing" ]; then
  echo "installing$missing"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

server_cpu=""
client_cpu=""
if [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null 2>&1; then
  server_cpu="taskset -c 0"
  client_cpu="taskset -c 1"
fi

work=$(mktemp -d)
pids=""
holder_pid=""
cleanup() {
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null || true
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/root/20240105" "$work/nginx/logs"
# nginx workers run as an unprivileged user: they must be able to read the files.
chmod 755 "$work"
head -c 204800 /dev/urandom >"$work/root/20240105/20240105-083000.jpg"
head -c 1024 /dev/urandom >"$work/root/small.txt"

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_for() {  # URL NAME LOG...
  url=$1
  name=$2
  shift 2
  i=0
  until curl -sf -o /dev/null "$url"; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "$name did not start" >&2; cat "$@" >&2 || true; exit 1; }
    sleep 0.1
  done
}

# Starts one build's service (or the harness) in $work/NAME; sets started_pid and started_port.
start_ours() {  # NAME BUILD_DIR
  dir="$work/$1"
  mkdir -p "$dir"
  if [ "$mode" = harness ]; then
    $server_cpu "$(realpath "$2/bench/http/http_serve")" "$work/root" 0 127.0.0.1 >"$dir/out" 2>&1 &
    started_pid=$!
    started_port=""
    i=0
    while [ -z "$started_port" ] && [ $i -lt 100 ]; do
      started_port=$(sed -n 's/^listening on port //p' "$dir/out")
      [ -n "$started_port" ] || { i=$((i + 1)); sleep 0.1; }
    done
    [ -n "$started_port" ] || { echo "http_serve did not start" >&2; cat "$dir/out" >&2; exit 1; }
    return
  fi
  started_port=$(free_port)
  cat >"$dir/config.json" <<CONF
{
  "protocol": "s7",
  "s7": { "host": "127.0.0.1", "port": $(free_port) },
  "http_server": {
    "enabled": true,
    "host": "127.0.0.1",
    "port": $started_port,
    "data_dir": "$work/root",
    "max_connections_per_address": 1000
  },
  "wms": { "api_url": "http://127.0.0.1:$(free_port)/report" },
  "log": { "level": "warning", "directory": "$dir/logs" }
}
CONF
  (cd "$dir" && exec $server_cpu "$2/scanbridge") >"$dir/out" 2>&1 &
  started_pid=$!
  wait_for "http://127.0.0.1:$started_port/small.txt" "scanbridge ($2)" "$dir/out" "$dir/logs/main.log"
}

case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
start_ours ours "$build"
ours_pid=$started_pid
pids="$pids $started_pid"
servers="ours"
eval "port_ours=$started_port"
eval "pid_ours=$started_pid"
if [ -n "$baseline" ]; then
  case "$baseline" in /*) ;; *) baseline="$PWD/$baseline" ;; esac
  start_ours base "$baseline"
  pids="$pids $started_pid"
  servers="$servers base"
  eval "port_base=$started_port"
  eval "pid_base=$started_pid"
fi

nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  types { image/jpeg jpg; text/plain txt; }
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
  }
}
CONF
$server_cpu /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/stdout" 2>&1 &
pids="$pids $!"
nginx_master=$!
eval "port_nginx=$nginx_port"
servers="$servers nginx"
wait_for "http://127.0.0.1:$nginx_port/small.txt" nginx "$work/nginx/stdout" "$work/nginx/logs/error.log"
# The worker, whose processor time is what the answers cost (the master only waits).
eval "pid_nginx=$(cat "/proc/$nginx_master/task/$nginx_master/children" | awk '{ print $1 }')"

# Processor time (user and system, all threads) a process has used, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# One wrk run against the server of process PID: "requests/second microseconds-per-answer",
# the second the server's own processor time per answer, which other load on the machine
# barely moves (it measures work, not waiting).
rps() {  # CONNECTIONS URL PID
  before=$(ticks "$3")
  out=$($client_cpu wrk -t 1 -c "$1" -d "${seconds}s" "$2")
  after=$(ticks "$3")
  echo "$out" | awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 }
    /^Requests\/sec:/ { r = $2 }
    END { printf "%s %.1f\n", r, (n > 0 ? t * 1e6 / hz / n : 0) }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "server under test on: ${server_cpu:-any processor}; wrk on: ${client_cpu:-any processor}; $rounds rounds of ${seconds}s per cell"
header=$(printf '%-18s %11s %11s' "file, connections" "ours req/s" "nginx req/s")
[ -z "$baseline" ] || header=$(printf '%s %11s' "$header" "base req/s")
header=$(printf '%s %7s' "$header" "ratio")
[ -z "$baseline" ] || header=$(printf '%s %10s' "$header" "base ratio")
echo "$header"
cpu_table=""
for file in 20240105/20240105-083000.jpg small.txt; do
  for conns in 1 64; do
    for s in $servers; do
      eval "port=\$port_$s"
      eval "pid=\$pid_$s"
      rps "$conns" "http://127.0.0.1:$port/$file" "$pid" >/dev/null  # warm-up, not counted
      eval "runs_$s='' cpu_$s=''"
    done
    order=$servers
    r=0
    while [ $r -lt "$rounds" ]; do
      for s in $order; do
        eval "port=\$port_$s pid=\$pid_$s"
        v=$(rps "$conns" "http://127.0.0.1:$port/$file" "$pid")
        eval "runs_$s=\"\$runs_$s ${v% *}\" cpu_$s=\"\$cpu_$s ${v#* }\""
      done
      # Rotate the order, so that no server always runs right after another.
      order="$(echo "$order" | cut -d' ' -f2-) $(echo "$order" | cut -d' ' -f1)"
      r=$((r + 1))
    done
    ours=$(median $runs_ours)
    theirs=$(median $runs_nginx)
    label=$( [ "$file" = small.txt ] && echo "1 KB" || echo "200 KB jpeg")
    if [ -z "$baseline" ]; then
      awk -v l="$label, $conns" -v o="$ours" -v n="$theirs" \
        'BEGIN { printf "%-18s %11.0f %11.0f %7.2f\n", l, o, n, o / n }'
    else
      base=$(median $runs_base)
      awk -v l="$label, $conns" -v o="$ours" -v n="$theirs" -v b="$base" \
        'BEGIN { printf "%-18s %11.0f %11.0f %11.0f %7.2f %10.2f\n", l, o, n, b, o / n, b / n }'
    fi
    o=$(median $cpu_ours)
    n=$(median $cpu_nginx)
    b=$( [ -z "$baseline" ] && echo 0 || median $cpu_base)
    cpu_table="$cpu_table$(awk -v l="$label, $conns" -v o="$o" -v n="$n" -v b="$b" -v with="$baseline" 'BEGIN {
      if (with == "") printf "%-18s %11.1f %11.1f %7.2f", l, o, n, n / o
      else printf "%-18s %11.1f %11.1f %11.1f %7.2f %10.2f", l, o, n, b, n / o, n / b }')
"
  done
done
echo
echo "processor time of the server per answer, microseconds (median run; ratio = nginx / ours, above 1 is cheaper)"
header=$(printf '%-18s %11s %11s' "file, connections" "ours" "nginx")
[ -z "$baseline" ] || header=$(printf '%s %11s' "$header" "base")
header=$(printf '%s %7s' "$header" "ratio")
[ -z "$baseline" ] || header=$(printf '%s %10s' "$header" "base ratio")
echo "$header"
printf '%s' "$cpu_table"

# System calls per answer: strace counts those of the server's threads while wrk runs.
syscalls() {  # CONNECTIONS URL PID -> "name count-per-answer" lines, most frequent first
  strace -c -f -p "$3" -o "$work/strace.out" 2>/dev/null &
  tracer=$!
  sleep 0.5
  answers=$($client_cpu wrk -t 1 -c "$1" -d 3s "$2" | awk '/requests in/ { print $1 }')
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  awk -v n="$answers" '$NF != "total" && $4 ~ /^[0-9]+$/ && $4 / n >= 0.05 { printf "%s %.2f\n", $NF, $4 / n }' \
    "$work/strace.out" | sort -k2 -rn
}
if [ "${HTTP_BENCH_SYSCALLS:-0}" != 0 ]; then
  echo
  echo "system calls per answer (strace -c during one 3 s run; calls below 0.05 per answer left out)"
  for file in 20240105/20240105-083000.jpg small.txt; do
    for conns in 1 64; do
      label=$( [ "$file" = small.txt ] && echo "1 KB" || echo "200 KB jpeg")
      for s in ours nginx; do
        eval "port=\$port_$s pid=\$pid_$s"
        calls=$(syscalls "$conns" "http://127.0.0.1:$port/$file" "$pid")
        total=$(echo "$calls" | awk '{ t += $2 } END { printf "%.2f", t }')
        printf '%-18s %-6s %6s: %s\n' "$label, $conns" "$s" "$total" "$(echo "$calls" | tr '\n' ' ')"
      done
    done
  done
fi

# Memory: 1,000 idle connections held open, first silent, then each after one request.
port=$port_ours
rss() { sed -n 's/^VmRSS:[[:space:]]*//p' "/proc/$ours_pid/status"; }
echo "service VmRSS at rest: $(rss)"
/usr/bin/python3 - "$port" >"$work/holder.out" 2>&1 <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
conns = []
for i in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    conns.append(s)
print("silent", flush=True)
time.sleep(3)
for s in conns:
    s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n")
for s in conns:
    got = b""
    while not got.endswith(b"\r\n\r\n") and b"\r\n\r\n" not in got:
        got += s.recv(4096)
print("requested", flush=True)
time.sleep(3)
PY
holder_pid=$!
until grep -q silent "$work/holder.out" 2>/dev/null; do sleep 0.1; done
sleep 1
echo "service VmRSS with 1000 idle connections (no request yet): $(rss)"
until grep -q requested "$work/holder.out" 2>/dev/null; do sleep 0.1; done
sleep 1
echo "service VmRSS with 1000 idle keep-alive connections (one request each): $(rss)"
echo "service VmHWM: $(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$ours_pid/status")"
wait "$holder_pid" || true
holder_pid=""
