#!/usr/bin/env bash
# Authorised endpoints that take the state lock: GET /ai-gateway/settings and POST /runs (a new
# generated run id per request, so every request registers a run), at 64 and at 1 keep-alive
# connections, access log on and off, each against nginx's GET /health with the same logging in
# the same round. POST /runs gets a fresh helper for each run, since runs are never removed; it
# also reports the private memory each registered run keeps. Loopback only; about
# ROUNDS x 4 x 3 x DURATION seconds.
#
#   bench/endpoints.sh                 ROUNDS=6 DURATION=2 HELPER=build/release/orvantel-helper
source "$(dirname "$0")/lib.sh"
need_tools wrk nginx curl python3
raise_nofile

auth=(-H "Authorization: Bearer $PAIRING_TOKEN")
declare -A pid port
for log in on off; do
  make_home "$work/home-$log"
  start_helper "helper-$log" "$work/home-$log" "$log"
  pid[$log]=$HELPER_PID port[$log]=$HELPER_PORT
done
start_nginx "${port[on]}"
curl -sf "${auth[@]}" "http://127.0.0.1:${port[on]}/ai-gateway/settings" >/dev/null ||
  { echo "GET /ai-gateway/settings is not answered with 200" >&2; exit 1; }

results=$work/results
: >"$results"
: >"$work/per-run"
post_runs() { # round conns log
  make_home "$work/home-runs"
  start_helper "helper-runs-$3" "$work/home-runs" "$3"
  local before
  before=$(rss_status "$HELPER_PID" | cut -d' ' -f1)
  wrk_run "$results" "runs/$2/$3" "$1" "$HELPER_PID" "$2" "http://127.0.0.1:$HELPER_PORT/runs" \
    "${auth[@]}" -s "$BENCH_DIR/post_runs.lua"
  local after requests
  after=$(rss_status "$HELPER_PID" | cut -d' ' -f1)
  requests=$(awk '{print $3}' "$results" | tail -1) # req/s of the run just made
  echo "$before $after $requests $DURATION" >>"$work/per-run"
  stop_pid "$HELPER_PID"
  rm -rf "$work/home-runs"
}

for round in $(seq 1 "$ROUNDS"); do
  for conns in 64 1; do
    for log in on off; do
      nport=$NGINX_PORT_ON
      [ "$log" = off ] && nport=$NGINX_PORT_OFF
      steps=(
        "wrk_run $results nginx/$conns/$log $round $NGINX_PID $conns http://127.0.0.1:$nport/health"
        "wrk_run $results settings/$conns/$log $round ${pid[$log]} $conns http://127.0.0.1:${port[$log]}/ai-gateway/settings ${auth[*]@Q}"
        "post_runs $round $conns $log")
      for k in 0 1 2; do eval "${steps[$(((k + round) % 3))]}"; done
    done
  done
done

"${REPORT[@]}" table "$results" \
  "Authorised endpoints against nginx's GET /health of the same rounds, wrk -t1, $ROUNDS rounds of ${DURATION} s" \
  "settings/64/on:nginx/64/on:GET /ai-gateway/settings, 64 connections, access log on:-" \
  "runs/64/on:nginx/64/on:POST /runs, 64 connections, access log on:-" \
  "settings/1/on:nginx/1/on:GET /ai-gateway/settings, 1 connection, access log on:-" \
  "runs/1/on:nginx/1/on:POST /runs, 1 connection, access log on:-" \
  "settings/64/off:nginx/64/off:GET /ai-gateway/settings, 64 connections, access log off:-" \
  "runs/64/off:nginx/64/off:POST /runs, 64 connections, access log off:-" \
  "settings/1/off:nginx/1/off:GET /ai-gateway/settings, 1 connection, access log off:-" \
  "runs/1/off:nginx/1/off:POST /runs, 1 connection, access log off:-"
python3 - "$work/per-run" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
per = [(a - b) * 1024 / (rps * d) for b, a, rps, d in rows if rps > 0]
print(f"  private memory kept per registered run (RssAnon growth / runs): "
      f"{statistics.median(per):.0f} bytes (median of {len(per)} runs; no target)")
PY
