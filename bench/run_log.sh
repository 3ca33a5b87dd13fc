#!/usr/bin/env bash
# GET /runs/:id (the last 64 KiB of a run's log) on a 1 MiB log against the same on a 1 GiB log,
# page cache warm, one keep-alive connection (latency), alternating within each round (CONNS=64
# adds a run at 64 connections). Both logs end in the same 300 KiB of real text; the 1 GiB one is
# sparse before that. Loopback only; about ROUNDS x 2 x DURATION seconds.
#
#   bench/run_log.sh                   ROUNDS=6 DURATION=2 HELPER=build/release/orvantel-helper
source "$(dirname "$0")/lib.sh"
need_tools wrk curl python3
raise_nofile

make_home "$work/home"
logs=$work/home/logs/runs
mkdir -p "$logs"
python3 - "$logs" <<'PY'
import os, sys
logs = sys.argv[1]
line = lambda i: f"2026-01-01T00:00:{i % 60:02d}.000Z step {i}: working on the task, all is well\n"
tail = "".join(line(i) for i in range(5000)).encode()[-300 * 1024:]
head = "".join(line(i) for i in range(20000)).encode()
with open(os.path.join(logs, "bench-log-1m.log"), "wb") as f:
    f.write((head * 2)[: (1 << 20) - len(tail)] + tail)
with open(os.path.join(logs, "bench-log-1g.log"), "wb") as f:
    f.truncate((1 << 30) - len(tail))  # sparse up to the real bytes at the end
    f.seek(0, os.SEEK_END)
    f.write(tail)
PY
cat "$logs/bench-log-1m.log" >/dev/null
tail -c 1048576 "$logs/bench-log-1g.log" >/dev/null
start_helper helper "$work/home" on
base=http://127.0.0.1:$HELPER_PORT
auth=(-H "Authorization: Bearer $PAIRING_TOKEN")
a=$(curl -sf "${auth[@]}" "$base/runs/bench-log-1m" | md5sum)
b=$(curl -sf "${auth[@]}" "$base/runs/bench-log-1g" | sed 's/bench-log-1g/bench-log-1m/' | md5sum)
[ "$a" = "$b" ] || { echo "the two logs do not give the same answer" >&2; exit 1; }

results=$work/results
: >"$results"
for round in $(seq 1 "$ROUNDS"); do
  for conns in 1 ${CONNS:-}; do
    small=(wrk_run "$results" "1MiB/$conns" "$round" "$HELPER_PID" "$conns" "$base/runs/bench-log-1m" "${auth[@]}")
    big=(wrk_run "$results" "1GiB/$conns" "$round" "$HELPER_PID" "$conns" "$base/runs/bench-log-1g" "${auth[@]}")
    if ((round % 2)); then "${small[@]}"; "${big[@]}"; else "${big[@]}"; "${small[@]}"; fi
  done
done

groups=("1GiB/1:1MiB/1:1 connection:p50<=1.2")
[ -n "${CONNS:-}" ] && groups+=("1GiB/$CONNS:1MiB/$CONNS:$CONNS connections:p50<=1.2")
"${REPORT[@]}" table "$results" \
  "GET /runs/:id (64 KiB tail): 1 GiB log against 1 MiB log, page cache warm, wrk -t1, $ROUNDS rounds of ${DURATION} s" \
  "${groups[@]}"
