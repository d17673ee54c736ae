#!/bin/sh
# Throughput of the HTTP picture service against nginx on the same files, and the
# service's resident memory with 1,000 idle connections open.
#
# usage: bench/http/http_bench.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  a build directory holding bench/http/http_serve (default build/release)
#   SECONDS    length of each wrk run (default 10)
#
# Installs wrk and nginx (Debian packages) when missing. Everything runs on 127.0.0.1
# from a temporary directory: our service (http_serve) and an nginx instance of its own
# (-p DIR -c CONF, daemon off, access log off, sendfile on, as many workers as cores),
# each serving the same 200 KB JPEG and 1 KB file. Each cell is measured three times, the
# two servers taking turns, and the median run of each kept (the machine may be shared).
# Stops only the processes it started.
set -eu

build=${1:-build/release}
seconds=${2:-10}
serve=$(realpath "$build/bench/http/http_serve")

missing=""
command -v wrk >/dev/null 2>&1 || missing="$missing wrk"
[ -x /usr/sbin/nginx ] || missing="$missing nginx"
if [ -n "$missing" ]; then
  echo "installing$missing"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

work=$(mktemp -d)
ours_pid=""
nginx_pid=""
holder_pid=""
cleanup() {
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null || true
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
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

"$serve" "$work/root" 0 127.0.0.1 >"$work/ours.out" 2>&1 &
ours_pid=$!
port=""
i=0
while [ -z "$port" ] && [ $i -lt 100 ]; do
  port=$(sed -n 's/^listening on port //p' "$work/ours.out")
  [ -n "$port" ] || { i=$((i + 1)); sleep 0.1; }
done
[ -n "$port" ] || { echo "http_serve did not start" >&2; cat "$work/ours.out" >&2; exit 1; }

nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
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
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/stdout" 2>&1 &
nginx_pid=$!
i=0
until curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/small.txt"; do
  i=$((i + 1))
  [ $i -lt 100 ] || { echo "nginx did not start" >&2; cat "$work/nginx/stdout" "$work/nginx/logs/error.log" >&2; exit 1; }
  sleep 0.1
done
curl -sf -o /dev/null "http://127.0.0.1:$port/small.txt"

# Requests per second of one wrk run.
rps() {
  wrk -t "$1" -c "$2" -d "${seconds}s" "$3" | sed -n 's/^Requests\/sec:[[:space:]]*//p'
}
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

printf '%-22s %12s %12s %7s\n' "file, connections" "ours req/s" "nginx req/s" "ratio"
for file in 20240105/20240105-083000.jpg small.txt; do
  for conns in 1 64; do
    threads=1
    [ "$conns" -eq 1 ] || threads=2
    o1=$(rps $threads $conns "http://127.0.0.1:$port/$file")
    n1=$(rps $threads $conns "http://127.0.0.1:$nginx_port/$file")
    n2=$(rps $threads $conns "http://127.0.0.1:$nginx_port/$file")
    o2=$(rps $threads $conns "http://127.0.0.1:$port/$file")
    o3=$(rps $threads $conns "http://127.0.0.1:$port/$file")
    n3=$(rps $threads $conns "http://127.0.0.1:$nginx_port/$file")
    ours=$(median "$o1" "$o2" "$o3")
    theirs=$(median "$n1" "$n2" "$n3")
    label=$( [ "$file" = small.txt ] && echo "1 KB" || echo "200 KB jpeg")
    awk -v l="$label, $conns" -v o="$ours" -v n="$theirs" 'BEGIN { printf "%-22s %12.0f %12.0f %7.2f\n", l, o, n, o / n }'
  done
done

# Memory: 1,000 idle connections held open, first silent, then each after one request.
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
