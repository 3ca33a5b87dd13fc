#!/usr/bin/env bash
# Throughput, p50/p99 latency and server CPU per request at 64 and at 1 keep-alive connections,
# access log on (an info line per request, stderr to a file) and off (ORVANTEL_LOG=warn), wrk -t1:
#   - GET /health, against nginx answering the same body with the same logging;
#   - the endpoints a front end calls all day: GET /ai-gateway/settings and POST /runs (pairing
#     token as a bearer token; no run_id, so every request registers a new run), and, at 64
#     connections, GET /pair-status; each against the helper's own GET /health of the same round
#     (CPU per request: settings and pair-status <= 1.25x, POST /runs <= 2x at 64 connections,
#     log on). POST /runs gets a fresh helper for each run, so each starts from an empty
#     registry; the script also reports the memory each kept run costs (the registry keeps at
#     most 1,000: bench/runs_cap.sh measures what lies past that, bench/run_bytes.sh counts the
#     allocator's bytes).
# The servers take turns in a different order each round. Loopback only; about
# ROUNDS x 18 x DURATION seconds (ROUNDS x 8 x DURATION with ENDPOINTS=0).
#
#   bench/health.sh              ROUNDS=6 DURATION=2 ENDPOINTS=1 HELPER=build/release/orvantel-helper
#                                HEALTH_CONNS="64 1" HEALTH_LOGS="on off" (e.g. 64 and on: the rows
#                                with targets alone, in about a quarter of the time)
source "$(dirname "$0")/lib.sh"
need_tools wrk nginx curl python3
raise_nofile
ENDPOINTS=${ENDPOINTS:-1}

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
  local before after
  before=$(rss_status "$HELPER_PID" | cut -d' ' -f1)
  wrk_run "$results" "runs/$2/$3" "$1" "$HELPER_PID" "$2" "http://127.0.0.1:$HELPER_PORT/runs" \
    "${auth[@]}" -s "$BENCH_DIR/post_runs.lua"
  after=$(rss_status "$HELPER_PID" | cut -d' ' -f1)
  # RssAnon before and after, and the req/s of the run just made.
  echo "$before $after $(tail -1 "$results" | cut -d' ' -f3) $DURATION" >>"$work/per-run"
  stop_pid "$HELPER_PID"
  rm -rf "$work/home-runs"
}

for round in $(seq 1 "$ROUNDS"); do
  for conns in ${HEALTH_CONNS:-64 1}; do
    for log in ${HEALTH_LOGS:-on off}; do
      nport=$NGINX_PORT_ON
      [ "$log" = off ] && nport=$NGINX_PORT_OFF
      base=http://127.0.0.1:${port[$log]}
      steps=("wrk_run $results nginx/$conns/$log $round $NGINX_PID $conns http://127.0.0.1:$nport/health"
             "wrk_run $results helper/$conns/$log $round ${pid[$log]} $conns $base/health")
      ((ENDPOINTS)) && steps+=(
        "wrk_run $results settings/$conns/$log $round ${pid[$log]} $conns $base/ai-gateway/settings ${auth[*]@Q}"
        "post_runs $round $conns $log")
      ((ENDPOINTS)) && ((conns == 64)) && steps+=(
        "wrk_run $results pair/$conns/$log $round ${pid[$log]} $conns $base/pair-status")
      n=${#steps[@]}
      for k in $(seq 0 $((n - 1))); do eval "${steps[$(((k + round) % n))]}"; done
    done
  done
done

"${REPORT[@]}" table "$results" \
  "GET /health: helper against nginx (2 workers), wrk -t1, $ROUNDS rounds of ${DURATION} s" \
  "helper/64/on:nginx/64/on:64 connections, access log on:rps>=1,cpu<=1" \
  "helper/1/on:nginx/1/on:1 connection, access log on:p50<=1,p99<=1" \
  "helper/64/off:nginx/64/off:64 connections, access log off:-" \
  "helper/1/off:nginx/1/off:1 connection, access log off:-"
((ENDPOINTS)) || exit 0
echo
"${REPORT[@]}" table "$results" \
  "Endpoints a front end calls all day, against the helper's own GET /health of the same rounds" \
  "settings/64/on:helper/64/on:GET /ai-gateway/settings, 64 connections, access log on:cpu<=1.25" \
  "pair/64/on:helper/64/on:GET /pair-status, 64 connections, access log on:cpu<=1.25" \
  "runs/64/on:helper/64/on:POST /runs, 64 connections, access log on:cpu<=2" \
  "settings/1/on:helper/1/on:GET /ai-gateway/settings, 1 connection, access log on:-" \
  "runs/1/on:helper/1/on:POST /runs, 1 connection, access log on:-" \
  "settings/64/off:helper/64/off:GET /ai-gateway/settings, 64 connections, access log off:-" \
  "pair/64/off:helper/64/off:GET /pair-status, 64 connections, access log off:-" \
  "runs/64/off:helper/64/off:POST /runs, 64 connections, access log off:-" \
  "settings/1/off:helper/1/off:GET /ai-gateway/settings, 1 connection, access log off:-" \
  "runs/1/off:helper/1/off:POST /runs, 1 connection, access log off:-"
python3 - "$work/per-run" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
# The registry keeps at most 1,000 runs, so the growth is shared by that many once more were made.
per = [(a - b) * 1024 / min(rps * d, 1000) for b, a, rps, d in rows if rps > 0]
print(f"  private memory per kept run (RssAnon growth / runs kept, at most 1,000): "
      f"{statistics.median(per):.0f} bytes (median of {len(per)} runs; no target)")
PY
