#!/usr/bin/env bash
# A change made for structure must keep /health: two builds of the helper, BEFORE and AFTER, take
# turns (the order changes every round) at GET /health, 64 keep-alive connections, access log on,
# and the paired throughput and CPU ratios after/before are reported; then callgrind counts the
# instructions per request of each (steady state after a warm-up, 16 connections).
#
#   BEFORE=path/to/orvantel-helper AFTER=build/release/orvantel-helper bench/compare.sh
#   knobs: ROUNDS (6), DURATION (2 s), CALLGRIND (1; 0 skips it), CG_REQUESTS (20000)
source "$(dirname "$0")/lib.sh"
: "${BEFORE:?BEFORE=<helper binary built before the change>}"
AFTER=${AFTER:-$HELPER}
CALLGRIND=${CALLGRIND:-1}
CG_REQUESTS=${CG_REQUESTS:-20000}
need_tools wrk curl python3
raise_nofile

declare -A pid port
for which in before after; do
  bin=$BEFORE
  [ "$which" = after ] && bin=$AFTER
  make_home "$work/home-$which"
  HELPER=$bin start_helper "helper-$which" "$work/home-$which" on
  pid[$which]=$HELPER_PID port[$which]=$HELPER_PORT
done
[ "$(curl -s "http://127.0.0.1:${port[before]}/health")" = \
  "$(curl -s "http://127.0.0.1:${port[after]}/health")" ] ||
  { echo "the two builds answer /health differently" >&2; exit 1; }

results=$work/results
: >"$results"
for round in $(seq 1 "$ROUNDS"); do
  order=(before after)
  ((round % 2)) || order=(after before)
  for which in "${order[@]}"; do
    wrk_run "$results" "$which/64/on" "$round" "${pid[$which]}" 64 \
      "http://127.0.0.1:${port[$which]}/health"
  done
done
"${REPORT[@]}" table "$results" \
  "GET /health: the build after the change against the one before, wrk -t1, $ROUNDS rounds of ${DURATION} s" \
  "after/64/on:before/64/on:64 connections, access log on:rps>=0.97"
for which in before after; do stop_pid "${pid[$which]}"; done

((CALLGRIND)) || exit 0
command -v valgrind >/dev/null || { echo "valgrind is missing: apt-get install valgrind" >&2; exit 1; }
# Instructions per request in the server: the difference between two callgrind runs that serve
# N and 2N requests after the same start-up, so start-up and shutdown cancel out.
cg_run() { # binary requests -> total instructions
  local bin=$1 n=$2 home=$work/cg-home port out=$work/cg.out
  rm -rf "$home"; make_home "$home"
  port=$(free_port)
  env ORVANTEL_BIND="127.0.0.1:$port" ORVANTEL_HOME="$home" ORVANTEL_LOG=info NO_COLOR=1 \
    valgrind --tool=callgrind --callgrind-out-file="$out" "$bin" 2>>"$work/cg.log" &
  local vpid=$!
  STARTED_PIDS+=("$vpid")
  for _ in $(seq 1 400); do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/health" && break; sleep 0.1; done
  python3 - "$port" "$n" <<'PY'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(16)]
req = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
left = n
while left > 0:
    batch = min(left, 16)
    for c in conns[:batch]: c.sendall(req)
    for c in conns[:batch]:
        data = b""
        while not data.endswith(b"}"): data += c.recv(4096)
    left -= batch
for c in conns: c.close()
PY
  kill -TERM "$vpid"; wait "$vpid" 2>/dev/null || true; forget_pid "$vpid"
  awk '/^summary:/ {print $2}' "$out"
}
for which in before after; do
  bin=$BEFORE
  [ "$which" = after ] && bin=$AFTER
  small=$(cg_run "$bin" "$CG_REQUESTS")
  large=$(cg_run "$bin" $((2 * CG_REQUESTS)))
  echo "$which $(( (large - small) / CG_REQUESTS ))" >>"$work/cg"
done
python3 - "$work/cg" <<'PY'
import sys
v = dict(l.split() for l in open(sys.argv[1]))
b, a = int(v["before"]), int(v["after"])
ok = "ok" if a <= b * 1.03 else "MISS"
print(f"  callgrind instructions per /health request: before {b}, after {a}, "
      f"after/before {a / b:.3f} (target <= 1.03) {ok}")
PY
