#!/usr/bin/env bash
# Runs every bench script in turn (what `make bench` calls) and keeps a copy of the output in
# build/bench/results-<time>.txt. Each script is bounded; a script that fails or overruns its
# time limit is reported and the others still run. About eight minutes on a 2-core machine.
# bench/soak.sh is not among them (it lasts SOAK_MINUTES, 2 by default): run it on its own.
#
#   bench/run-all.sh                   ROUNDS=6 DURATION=2 HELPER=build/release/orvantel-helper
set -uo pipefail
cd "$(dirname "$0")/.."
mkdir -p build/bench
out=build/bench/results-$(date -u +%Y%m%dT%H%M%SZ).txt
scripts=(health sse_fanout memory isolation relay run_log run_bytes startup runs_cap owner_lookup refused_bodies)
limit=${SCRIPT_LIMIT:-480}

{
  echo "orvantel-helper bench, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'),"\
       "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
} | tee "$out"

failed=()
start=$SECONDS
for s in "${scripts[@]}"; do
  t0=$SECONDS
  echo "== bench/$s.sh" | tee -a "$out"
  timeout --foreground -k 10 "$limit" "bench/$s.sh" 2>&1 | tee -a "$out"
  rc=${PIPESTATUS[0]}
  ((rc == 0)) || failed+=("$s (exit $rc)")
  echo "   ($((SECONDS - t0)) s, load average $(cut -d' ' -f1-3 /proc/loadavg))" | tee -a "$out"
  echo | tee -a "$out"
done
echo "all scripts: $((SECONDS - start)) s; figures that miss their target are marked MISS; output kept in $out" | tee -a "$out"
if ((${#failed[@]})); then
  echo "scripts that failed: ${failed[*]}" | tee -a "$out"
  exit 1
fi
