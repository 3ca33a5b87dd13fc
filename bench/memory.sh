#!/usr/bin/env bash
# Resident memory of the helper from /proc/PID/status: RssAnon (its private memory; shared
# library pages are not its own) and VmRSS, idle, with 1,000 idle keep-alive connections (each has
# done one GET /health), and with 5,000 open SSE streams of one run. nginx (master + 2 workers,
# summed) holding the same 1,000 connections is the reference. A fresh helper for each
# measurement; MEM_ROUNDS rounds. Loopback only; bounded (60 s per client phase).
#
#   bench/memory.sh                    MEM_ROUNDS=3 HELPER=build/release/orvantel-helper
source "$(dirname "$0")/lib.sh"
need_tools g++ nginx curl python3
raise_nofile
MEM_ROUNDS=${MEM_ROUNDS:-3}
KEEPALIVE=${KEEPALIVE:-1000}
STREAMS=${STREAMS:-5000}

mkdir -p "$BENCH_BUILD"
SSE_CLIENT=$BENCH_BUILD/sse_fanout
if [ ! -x "$SSE_CLIENT" ] || [ "$BENCH_DIR/sse_fanout.cpp" -nt "$SSE_CLIENT" ]; then
  g++ -std=c++20 -O2 -Wall -Wextra -o "$SSE_CLIENT" "$BENCH_DIR/sse_fanout.cpp"
fi

anon_sum() { # pids... -> summed RssAnon kB
  local total=0 p
  for p in "$@"; do total=$((total + $(awk '/^RssAnon:/ {print $2}' "/proc/$p/status"))); done
  echo "$total"
}

# Runs the client in the background until it prints its ready line; the caller measures, then
# calls release_client.
hold_client() { # mode count port [args...]
  local mode=$1 count=$2 port=$3
  shift 3
  rm -f "$work/go" "$work/client.out"
  "$SSE_CLIENT" "$mode" --port "$port" --wait-file "$work/go" \
    $([ "$mode" = sse ] && echo --subscribers || echo --connections) "$count" "$@" \
    >"$work/client.out" &
  CLIENT_PID=$!
  STARTED_PIDS+=("$CLIENT_PID")
  local i
  for i in $(seq 1 600); do
    grep -qE '^(ready|subscribed) ' "$work/client.out" 2>/dev/null && break
    kill -0 "$CLIENT_PID" 2>/dev/null || break
    sleep 0.1
  done
  local got
  got=$(awk '/^(ready|subscribed) / {print $2}' "$work/client.out")
  [ "${got:-0}" = "$count" ] || { echo "only ${got:-0} of $count connections opened" >&2; exit 1; }
  sleep 0.3 # let the server settle after the last answer
}
release_client() {
  touch "$work/go"
  wait "$CLIENT_PID" || true
  forget_pid "$CLIENT_PID"
}

start_helper probe "$work/probe-home" on
start_nginx "$HELPER_PORT"
stop_pid "$HELPER_PID"
nginx_pids() { echo "$NGINX_PID" $(pgrep -P "$NGINX_PID"); }

results=$work/results
: >"$results"
for round in $(seq 1 "$MEM_ROUNDS"); do
  make_home "$work/home"
  start_helper "helper-$round" "$work/home" on
  sleep 0.3
  idle=$(rss_status "$HELPER_PID")
  hold_client idle "$KEEPALIVE" "$HELPER_PORT"
  ka=$(rss_status "$HELPER_PID")
  release_client
  stop_pid "$HELPER_PID"

  ngx_idle=$(anon_sum $(nginx_pids))
  hold_client idle "$KEEPALIVE" "$NGINX_PORT_ON"
  ngx_ka=$(anon_sum $(nginx_pids))
  release_client

  start_helper "helper-sse-$round" "$work/home" on
  sleep 0.3
  sse_idle=$(rss_status "$HELPER_PID")
  hold_client sse "$STREAMS" "$HELPER_PORT" --token "$PAIRING_TOKEN" --server-pid "$HELPER_PID"
  sse=$(rss_status "$HELPER_PID")
  release_client
  stop_pid "$HELPER_PID"
  rm -rf "$work/home"
  echo "$idle $ka $ngx_idle $ngx_ka $sse_idle $sse" >>"$results"
done

python3 - "$results" "$KEEPALIVE" "$STREAMS" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
ka_n, sse_n = int(sys.argv[2]), int(sys.argv[3])
med = lambda f: statistics.median(f(r) for r in rows)
idle_anon, idle_rss = med(lambda r: r[0]), med(lambda r: r[1])
ka_anon, ka_rss = med(lambda r: r[2]), med(lambda r: r[3])
per_ka = med(lambda r: (r[2] - r[0]) * 1024 / ka_n)
per_ka_rss = med(lambda r: (r[3] - r[1]) * 1024 / ka_n)
ngx_per = med(lambda r: (r[5] - r[4]) * 1024 / ka_n)
ratio = med(lambda r: ((r[2] - r[0]) / (r[5] - r[4])) if r[5] != r[4] else float("nan"))
sse_anon, sse_rss = med(lambda r: r[8]), med(lambda r: r[9])
per_sse = med(lambda r: (r[8] - r[6]) * 1024 / sse_n)
per_sse_rss = med(lambda r: (r[9] - r[7]) * 1024 / sse_n)
ok = lambda c: "ok" if c else "MISS"
print(f"Resident memory of the helper (/proc/PID/status), medians of {len(rows)} rounds, fresh helper each")
print(f"    {'':40}{'RssAnon':>12}{'VmRSS':>12}   target (RssAnon)")
print(f"    {'idle (KiB)':40}{idle_anon:12.0f}{idle_rss:12.0f}   <= 2048 KiB   {ok(idle_anon <= 2048)}")
print(f"    {f'{ka_n} idle keep-alive connections (KiB)':40}{ka_anon:12.0f}{ka_rss:12.0f}")
print(f"    {'  added per connection (bytes)':40}{per_ka:12.0f}{per_ka_rss:12.0f}   <= 4096 B     {ok(per_ka <= 4096)}")
print(f"    {'  nginx, added per connection (bytes)':40}{ngx_per:12.0f}{'':12}   (reference; helper/nginx {ratio:.2f}x)")
print(f"    {f'{sse_n} open SSE streams (KiB)':40}{sse_anon:12.0f}{sse_rss:12.0f}")
print(f"    {'  added per stream (bytes)':40}{per_sse:12.0f}{per_sse_rss:12.0f}   -")
PY
