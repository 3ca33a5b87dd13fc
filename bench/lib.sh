# Shared by the bench scripts (sourced, not run): prerequisites, a scratch directory removed on
# exit, starting the helper and the nginx reference on free loopback ports, CPU accounting and wrk
# runs. Every process started here is stopped by its own pid when the script exits.

set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$BENCH_DIR/.." && pwd)
HELPER=${HELPER:-$ROOT/build/release/orvantel-helper}
BENCH_BUILD=${BENCH_BUILD:-$ROOT/build/bench}
ROUNDS=${ROUNDS:-6}
DURATION=${DURATION:-2}
REPORT=(python3 "$BENCH_DIR/report.py")
PAIRING_TOKEN=bench-pairing-token-0123456789abcdef

# Checks the tools the scripts use; names the packages when one is missing.
need_tools() {
  local missing=() tool
  for tool in "$@"; do
    case $tool in
      nginx) command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light) ;;
      g++) command -v g++ >/dev/null || missing+=(g++) ;;
      *) command -v "$tool" >/dev/null || missing+=("$tool") ;;
    esac
  done
  if ((${#missing[@]})); then
    echo "missing: ${missing[*]}. Install the bench tools with: make bench-deps" \
      "(apt-get install wrk nginx-light)" >&2
    exit 1
  fi
  [ -x "$HELPER" ] || { echo "no helper binary at $HELPER: build it with make release" >&2; exit 1; }
}

NGINX=$(command -v nginx || echo /usr/sbin/nginx)

# Thousands of sockets per process: lift the soft open-file limit to the hard one.
raise_nofile() {
  local hard
  hard=$(ulimit -Hn)
  [ "$hard" = unlimited ] && hard=1048576
  ulimit -n "$hard" 2>/dev/null || true
}

STARTED_PIDS=()
work=$(mktemp -d "${TMPDIR:-/tmp}/orvantel-bench.XXXXXX")
cleanup() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${STARTED_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits (at most 10 s) until GET path on the port answers at all.
wait_http() { # port path
  local i
  for i in $(seq 1 200); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1$2" && return 0
    sleep 0.05
  done
  echo "nothing answers on 127.0.0.1:$1$2" >&2
  return 1
}

# A helper home with the pairing token already stored (secrets 0700, token 0600).
make_home() { # dir
  mkdir -p "$1/secrets"
  chmod 700 "$1/secrets"
  (umask 077 && printf '%s' "$PAIRING_TOKEN" >"$1/secrets/token")
}

# Starts the helper on a free port: log "on" (info: an access line per request) or "off" (warn),
# stderr to a file either way. Sets HELPER_PID and HELPER_PORT. Extra NAME=VALUE arguments are
# added to its environment.
start_helper() { # name home on|off [NAME=VALUE...]
  local name=$1 home=$2 log=$3
  shift 3
  local level=info
  [ "$log" = off ] && level=warn
  HELPER_PORT=$(free_port)
  env ORVANTEL_BIND="127.0.0.1:$HELPER_PORT" ORVANTEL_HOME="$home" ORVANTEL_LOG=$level NO_COLOR=1 \
    "$@" "$HELPER" 2>>"$work/$name.log" &
  HELPER_PID=$!
  STARTED_PIDS+=("$HELPER_PID")
  wait_http "$HELPER_PORT" /health
}

# Stops a process this script started and forgets it, so its pid, once free for reuse, is never
# signalled again.
stop_pid() { # pid
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget_pid "$1"
}

# For a started process that has been waited for.
forget_pid() { # pid
  local kept=() p
  for p in "${STARTED_PIDS[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  STARTED_PIDS=("${kept[@]}")
}

# The reference: nginx with 2 workers answering GET /health with the helper's body and content
# type, keep-alive up to 1,000,000 requests, on two ports: NGINX_PORT_ON with its access log to a
# plain file, NGINX_PORT_OFF without. Sets NGINX_PID.
start_nginx() {
  local body user_line=""
  body=$(curl -s "http://127.0.0.1:$1/health")
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  NGINX_PORT_ON=$(free_port)
  NGINX_PORT_OFF=$(free_port)
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 2;
worker_rlimit_nofile 65536;
daemon off;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 16384; }
http {
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT_ON;
    access_log $work/nginx/logs/access.log;
    location = /health { default_type application/json; return 200 '$body'; }
  }
  server {
    listen 127.0.0.1:$NGINX_PORT_OFF;
    access_log off;
    location = /health { default_type application/json; return 200 '$body'; }
  }
}
CONF
  "$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  NGINX_PID=$!
  STARTED_PIDS+=("$NGINX_PID")
  wait_http "$NGINX_PORT_ON" /health
  wait_http "$NGINX_PORT_OFF" /health
  local got
  got=$(curl -s "http://127.0.0.1:$NGINX_PORT_ON/health")
  [ "$got" = "$body" ] || { echo "nginx answers $got, not $body" >&2; return 1; }
}

# user+system CPU ticks of a process and its children (nginx's workers).
cpu_ticks() { # pid
  local total=0 pid
  for pid in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# One wrk run against a server; appends "label round rps p50_us p99_us cpu_us_per_req errors" to
# the results file. Extra arguments go to wrk (a Lua script, headers).
wrk_run() { # results label round pid connections url [wrk args...]
  local results=$1 label=$2 round=$3 pid=$4 conns=$5 url=$6
  shift 6
  local before after out=$work/wrk.out
  before=$(cpu_ticks "$pid")
  wrk -t1 -c"$conns" -d"${DURATION}s" --latency "$@" "$url" >"$out"
  after=$(cpu_ticks "$pid")
  "${REPORT[@]}" parse-wrk "$out" "$label" "$round" "$((after - before))" "$(getconf CLK_TCK)" >>"$results"
}

rss_status() { # pid -> "RssAnon_kB VmRSS_kB"
  awk '/^RssAnon:/ {a=$2} /^VmRSS:/ {v=$2} END {print a, v}' "/proc/$1/status"
}
