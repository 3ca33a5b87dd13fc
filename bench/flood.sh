#!/usr/bin/env bash
# A local flood by another account (bounded, loopback only): while the account `nobody` holds
# IDLE idle connections, SLOW heads sent a byte a second and STALLED POST /runs bodies of 2 MiB
# stalled one byte short (each reopened as soon as the helper closes it), the user's GET /health on
# new connections (every 50 ms) and POST /runs (every second) are timed; the helper's RssAnon is
# sampled before, during (its highest) and 10 s after the flood ends.
#
#   bench/flood.sh      knobs: IDLE (20000), SLOW (50), STALLED (150), FLOOD_SECONDS (20)
# Needs root (to run the flood as nobody) and about IDLE free ephemeral ports.
source "$(dirname "$0")/lib.sh"
IDLE=${IDLE:-20000}
SLOW=${SLOW:-50}
STALLED=${STALLED:-150}
FLOOD_SECONDS=${FLOOD_SECONDS:-20}
need_tools curl python3 setpriv
[ "$(id -u)" = 0 ] || { echo "bench/flood.sh runs the flood as nobody: run it as root" >&2; exit 1; }
raise_nofile

make_home "$work/home"
start_helper flood "$work/home" off
sleep 1
before=$(rss_status "$HELPER_PID")

# The flood, as another account, bounded in count and time.
# The script comes on standard input and the system's python3 runs it: nobody may read neither
# this tree nor a python3 installed under root's home.
PYTHON_FOR_NOBODY=${PYTHON_FOR_NOBODY:-/usr/bin/python3}
setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$PYTHON_FOR_NOBODY" - hold "$HELPER_PORT" "$FLOOD_SECONDS" "$IDLE" "$SLOW" "$STALLED" \
  <"$BENCH_DIR/flood.py" >"$work/flood.json" &
flood_pid=$!
STARTED_PIDS+=("$flood_pid")
sleep 3 # the flood builds up
python3 "$BENCH_DIR/flood.py" probe "$HELPER_PORT" "$((FLOOD_SECONDS - 5))" >"$work/probe.json" &
probe_pid=$!
STARTED_PIDS+=("$probe_pid")
peak=0
while kill -0 "$flood_pid" 2>/dev/null; do
  rss=$(rss_status "$HELPER_PID" | cut -d' ' -f1)
  ((rss > peak)) && peak=$rss
  sleep 0.5
done
wait "$flood_pid" || true
forget_pid "$flood_pid"
wait "$probe_pid" || true
forget_pid "$probe_pid"
sleep 10
after=$(rss_status "$HELPER_PID")

python3 - "$work/probe.json" "$work/flood.json" "$before" "$peak" "$after" <<'PY'
import json, sys
probe = json.load(open(sys.argv[1]))
flood = json.load(open(sys.argv[2]))
before, peak, after = int(sys.argv[3].split()[0]), int(sys.argv[4]), int(sys.argv[5].split()[0])
h = sorted(probe["health_ms"])
p = lambda q: h[min(len(h) - 1, int(q * len(h)))] if h else float("nan")
runs = probe["runs"]
print(f"flood (as nobody): {flood}")
print(f"GET /health on new connections during the flood: {len(h)} answered, "
      f"{len(probe['failures_ms'])} failed; p50 {p(0.5):.2f} ms, p99 {p(0.99):.2f} ms, "
      f"max {h[-1] if h else float('nan'):.2f} ms (limit: p99 <= 100 ms)")
print(f"POST /runs during the flood: {sum(1 for r in runs if r == 200)} of {len(runs)} answered 200")
print(f"RssAnon: {before / 1024:.1f} MiB before, {peak / 1024:.1f} MiB at most during "
      f"(limit 96 MiB), {after / 1024:.1f} MiB 10 s after (limit: within 4 MiB of before)")
ok = (h and p(0.99) <= 100 and not probe["failures_ms"] and runs and all(r == 200 for r in runs)
      and peak <= 96 * 1024 and after - before <= 4 * 1024)
print("PASS" if ok else "FAIL")
sys.exit(0 if ok else 1)
PY
