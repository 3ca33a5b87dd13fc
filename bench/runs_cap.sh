#!/usr/bin/env bash
# Private memory (RssAnon) of one helper after POSTS (200,000) POST /runs with no run_id, so each
# registers a new run and the registry passes its cap of 1,000 runs many times over; target
# RssAnon <= 32 MiB. Then, on a fresh helper, the same with BIG_POSTS (2,000) runs whose
# parameters are BIG_BYTES (64 KiB) of JSON text, which reach the registry's byte cap (16 MiB)
# instead; no target there, it shows what the byte cap holds. wrk -t1 (it stops at the count,
# bench/post_runs.lua), 64 connections, access log off, loopback only; each load is bounded by
# LIMIT_S (300 s).
#
#   bench/runs_cap.sh            POSTS=200000 BIG_POSTS=2000 BIG_BYTES=65536 HELPER=build/release/orvantel-helper
source "$(dirname "$0")/lib.sh"
need_tools wrk curl python3
POSTS=${POSTS:-200000}
BIG_POSTS=${BIG_POSTS:-2000}
BIG_BYTES=${BIG_BYTES:-65536}
LIMIT_S=${LIMIT_S:-300}
target_kib=$((32 * 1024))

auth=(-H "Authorization: Bearer $PAIRING_TOKEN")

# posts count param_bytes -> "requests non2xx seconds rss_before_kib rss_after_kib vmrss_after_kib"
# in $work/posts.out
posts() {
  local count=$1 bytes=$2 before out=$work/wrk-runs.out done=$work/posts.done wrk_pid i
  make_home "$work/home-cap"
  start_helper helper-cap "$work/home-cap" off
  before=$(rss_status "$HELPER_PID" | cut -d' ' -f1)
  rm -f "$done"
  local t0=$SECONDS
  POST_RUNS_LIMIT=$count POST_RUNS_PARAM_BYTES=$bytes POST_RUNS_DONE_FILE=$done \
    wrk -t1 -c64 -d"${LIMIT_S}s" -s "$BENCH_DIR/post_runs.lua" "${auth[@]}" \
    "http://127.0.0.1:$HELPER_PORT/runs" >"$out" &
  wrk_pid=$!
  STARTED_PIDS+=("$wrk_pid")
  # wrk runs out its duration after the script stops sending; SIGINT makes it report at once.
  for ((i = 0; i < LIMIT_S * 10; i++)); do
    [ -e "$done" ] && break
    kill -0 "$wrk_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -INT "$wrk_pid" 2>/dev/null || true
  wait "$wrk_pid" || true
  forget_pid "$wrk_pid"
  local seconds=$((SECONDS - t0))
  sleep 0.5 # the last connections close
  local requests non2xx
  requests=$(awk '/requests in/ {print $1}' "$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$out")
  echo "${requests:-0} ${non2xx:-0} $seconds $before $(rss_status "$HELPER_PID")" >"$work/posts.out"
  stop_pid "$HELPER_PID"
  rm -rf "$work/home-cap"
}

verdict() { # value_kib limit_kib
  if (($1 <= $2)); then echo ok; else echo MISS; fi
}

echo "POST /runs past the registry's caps (1,000 runs, 16 MiB), wrk -t1 -c64, access log off"
posts "$POSTS" 0
read -r n bad secs before after vm <"$work/posts.out"
printf '  %s POST /runs (parameters {"n":1}) in about %s s, %s not 200\n' "$n" "$secs" "$bad"
printf '  RssAnon before %s KiB, after %s KiB (VmRSS %s KiB); target after <= %s KiB: %s\n' \
  "$before" "$after" "$vm" "$target_kib" "$(verdict "$after" "$target_kib")"
((n >= POSTS)) || echo "  MISS: only $n of $POSTS requests were answered within ${LIMIT_S} s"

posts "$BIG_POSTS" "$BIG_BYTES"
read -r n bad secs before after vm <"$work/posts.out"
printf '  %s POST /runs (parameters of %s bytes) in about %s s, %s not 200\n' "$n" "$BIG_BYTES" "$secs" "$bad"
printf '  RssAnon before %s KiB, after %s KiB (VmRSS %s KiB); no target (the byte cap keeps 16 MiB of parameters)\n' \
  "$before" "$after" "$vm"
