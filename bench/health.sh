#!/usr/bin/env bash
# GET /health throughput, latency and server CPU per request: the helper against nginx answering
# the same body, both with an access log on, in alternating rounds of one run. Loopback only;
# bounded by ROUNDS x DURATION. Needs wrk and nginx (scripts/install-deps --bench installs them).
#
#   bench/health.sh [helper-binary]      ROUNDS=6 DURATION=5 CONNECTIONS=64 bench/health.sh
set -euo pipefail
cd "$(dirname "$0")/.."
HELPER=${1:-build/release/orvantel-helper}
ROUNDS=${ROUNDS:-6}
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-64}
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)"; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is missing (apt-get install nginx-light)"; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$HELPER" ] || { echo "build the helper first: make release"; exit 1; }

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; [ -n "${nginx_pid:-}" ] && kill "$nginx_pid" 2>/dev/null; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

helper_port=$(free_port)
ORVANTEL_BIND=127.0.0.1:$helper_port ORVANTEL_HOME=$work/home NO_COLOR=1 "$HELPER" 2>"$work/helper.log" &
helper_pid=$!

nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
body='{"ok":true,"runner_ready":false,"version":"0.1.2"}'
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 2;
daemon off;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log $work/nginx/logs/access.log;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health { default_type application/json; return 200 '$body'; }
  }
}
CONF
"$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
sleep 0.5

# user+system CPU ticks of a process and its children (nginx workers).
cpu_ticks() {
  local total=0 pid
  for pid in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

run_round() { # name port pid
  local before after out
  before=$(cpu_ticks "$3")
  out=$(wrk -t1 -c"$CONNECTIONS" -d"${DURATION}s" --latency "http://127.0.0.1:$2/health")
  after=$(cpu_ticks "$3")
  python3 - "$1" "$((after - before))" "$(getconf CLK_TCK)" <<PY >>"$work/results"
import re, sys
out = """$out"""
name, ticks, hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
reqs = int(re.search(r"(\d+) requests in", out).group(1))
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
def lat(p):
    m = re.search(r"\s%s%%\s+([\d.]+)(us|ms|s)" % p, out)
    v, u = float(m.group(1)), m.group(2)
    return v * {"us": 1, "ms": 1000, "s": 1e6}[u]
cpu_us = ticks / hz * 1e6 / max(reqs, 1)
print(name, rps, lat(50), lat(99), cpu_us)
PY
}

for i in $(seq 1 "$ROUNDS"); do
  if (( i % 2 )); then run_round helper "$helper_port" "$helper_pid"; run_round nginx "$nginx_port" "$nginx_pid"
  else run_round nginx "$nginx_port" "$nginx_pid"; run_round helper "$helper_port" "$helper_pid"; fi
done

python3 - "$work/results" "$CONNECTIONS" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
h = [list(map(float, r[1:])) for r in rows if r[0] == "helper"]
n = [list(map(float, r[1:])) for r in rows if r[0] == "nginx"]
med = lambda xs: statistics.median(xs)
pair = lambda i: med([a[i] / b[i] for a, b in zip(h, n)])
print(f"GET /health, {sys.argv[2]} keep-alive connections, access log on, {len(h)} rounds each")
print(f"{'':12}{'helper':>12}{'nginx':>12}{'ratio':>9}  target")
print(f"{'req/s':12}{med([r[0] for r in h]):12.0f}{med([r[0] for r in n]):12.0f}{pair(0):9.2f}  >= 1.00")
print(f"{'p50 (us)':12}{med([r[1] for r in h]):12.0f}{med([r[1] for r in n]):12.0f}{pair(1):9.2f}")
print(f"{'p99 (us)':12}{med([r[2] for r in h]):12.0f}{med([r[2] for r in n]):12.0f}{pair(2):9.2f}")
print(f"{'CPU/req(us)':12}{med([r[3] for r in h]):12.1f}{med([r[3] for r in n]):12.1f}{pair(3):9.2f}  <= 1.00")
PY
