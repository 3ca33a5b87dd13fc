#!/usr/bin/env bash
# GET /runs/:id (the last 64 KiB of a run's log) on a 1 MiB log against the same on a 1 GiB log,
# page cache warm, one keep-alive connection (latency), alternating within each round (CONNS=64
# adds a run at 64 connections). Both logs end in the same 300 KiB of real text; the 1 GiB one is
# sparse before that. Then the server CPU per request of the 64 KiB tail at 64 connections
# against the helper's own GET /health in the same rounds (target <= 6x), access log on. Before
# the runs, the answer for a log of hard text (invalid UTF-8 at the cut and inside, every control
# character, U+2028/U+2029, quotes and backslashes) is checked byte for byte against Python's
# writing of the same JSON. Loopback only; about ROUNDS x 4 x DURATION seconds.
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
python3 - "$logs/bench-log-hard.log" <<'PY'
import random, sys
rnd = random.Random(7)
pieces = [b"plain text of a step\n", b'"quoted" and \\backslashed\\ ', bytes(range(0, 32)) + b"\x7f",
          "\u2028\u2029 caf\u00e9 \u20ac \U0001F600 ".encode(), b"\xff\xfe \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 ",
          b"\xe2\x82", b"\xf0\x9f\x98", b"\x80\xbf"]
data = b"".join(rnd.choice(pieces) for _ in range(20000))
# Four-byte characters before it, so the 64 KiB cut falls inside one.
open(sys.argv[1], "wb").write(b"\xf0\x9f\x98\x80" * 40000 + data[:65535 - 2] + b"\xf0\x9f")
PY
cat "$logs/bench-log-1m.log" >/dev/null
tail -c 1048576 "$logs/bench-log-1g.log" >/dev/null
start_helper helper "$work/home" on
base=http://127.0.0.1:$HELPER_PORT
auth=(-H "Authorization: Bearer $PAIRING_TOKEN")
a=$(curl -sf "${auth[@]}" "$base/runs/bench-log-1m" | md5sum)
b=$(curl -sf "${auth[@]}" "$base/runs/bench-log-1g" | sed 's/bench-log-1g/bench-log-1m/' | md5sum)
[ "$a" = "$b" ] || { echo "the two logs do not give the same answer" >&2; exit 1; }
# The helper's answer on hard text against Python's: its lossy UTF-8 decoding replaces maximal
# subparts, and json.dumps escapes what nlohmann's dump escapes, so the bytes must be equal.
curl -sf "${auth[@]}" "$base/runs/bench-log-hard" >"$work/hard.json"
python3 - "$logs/bench-log-hard.log" "$work/hard.json" <<'PY'
import json, sys
tail = open(sys.argv[1], "rb").read()[-65536:].decode("utf-8", "replace")
expected = json.dumps({"log": tail, "ok": True, "run_id": "bench-log-hard"},
                      ensure_ascii=False, separators=(",", ":")).encode()
got = open(sys.argv[2], "rb").read()
ok = got == expected
print(f"GET /runs/:id on a 64 KiB tail of hard text: the answer is byte-identical to the reference "
      f"writer's ({len(got)} bytes)   {'ok' if ok else 'MISS'}")
sys.exit(0 if ok else 1)
PY

results=$work/results
: >"$results"
for round in $(seq 1 "$ROUNDS"); do
  for conns in 1 ${CONNS:-}; do
    small=(wrk_run "$results" "1MiB/$conns" "$round" "$HELPER_PID" "$conns" "$base/runs/bench-log-1m" "${auth[@]}")
    big=(wrk_run "$results" "1GiB/$conns" "$round" "$HELPER_PID" "$conns" "$base/runs/bench-log-1g" "${auth[@]}")
    if ((round % 2)); then "${small[@]}"; "${big[@]}"; else "${big[@]}"; "${small[@]}"; fi
  done
  tail64=(wrk_run "$results" "tail/64" "$round" "$HELPER_PID" 64 "$base/runs/bench-log-1m" "${auth[@]}")
  health64=(wrk_run "$results" "health/64" "$round" "$HELPER_PID" 64 "$base/health")
  if ((round % 2)); then "${tail64[@]}"; "${health64[@]}"; else "${health64[@]}"; "${tail64[@]}"; fi
done

groups=("1GiB/1:1MiB/1:1 connection:p50<=1.2")
[ -n "${CONNS:-}" ] && groups+=("1GiB/$CONNS:1MiB/$CONNS:$CONNS connections:p50<=1.2")
"${REPORT[@]}" table "$results" \
  "GET /runs/:id (64 KiB tail): 1 GiB log against 1 MiB log, page cache warm, wrk -t1, $ROUNDS rounds of ${DURATION} s" \
  "${groups[@]}"
echo
"${REPORT[@]}" table "$results" \
  "GET /runs/:id (64 KiB tail) against the helper's own GET /health of the same rounds, access log on" \
  "tail/64:health/64:64 connections:cpu<=6"
