#!/usr/bin/env bash
# Isolation: GET /health at 64 keep-alive connections while 64 proxied requests (GET /v1/...) hang
# on a slow nested runtime, against the same load with nothing hanging, in alternating rounds;
# and, while they hang, every endpoint that does not go to the nested runtime must answer.
# The helper runs with the fake native framework of the test fixtures (ORVANTEL_CU_DYLIB), since
# the stub runtime answers /v1/* at once; the nested runtime is bench/slow_runtime.py, found
# through a manifest file (mode 0600). Loopback only; about ISO_ROUNDS x (2 x DURATION + 3) s.
#
#   bench/isolation.sh                 ISO_ROUNDS=4 DURATION=2 HANGING=64
source "$(dirname "$0")/lib.sh"
need_tools wrk curl python3 cc
raise_nofile
ISO_ROUNDS=${ISO_ROUNDS:-4}
HANGING=${HANGING:-64}

# The fake framework: the one the Debug build made for the tests, or built here from its source.
fake=$ROOT/build/debug/tests/fixtures/fake_framework/liborvantel_fake_cu_full.so
if [ ! -f "$fake" ]; then
  src=$ROOT/tests/fixtures/fake_framework/fake_framework.c
  fake=$BENCH_BUILD/liborvantel_fake_cu_full.so
  mkdir -p "$BENCH_BUILD"
  if [ ! -f "$fake" ] || [ "$src" -nt "$fake" ]; then
    cc -std=c11 -O2 -shared -fPIC -fvisibility=hidden -o "$fake" "$src" -lpthread -ldl
  fi
fi

python3 "$BENCH_DIR/slow_runtime.py" serve "$work/runtime.port" &
STARTED_PIDS+=($!)
for _ in $(seq 1 100); do [ -s "$work/runtime.port" ] && break; sleep 0.05; done
runtime_port=$(cat "$work/runtime.port")
(umask 077 && printf '{"baseURL": "http://127.0.0.1:%s"}' "$runtime_port" >"$work/manifest.json")

make_home "$work/home"
mkdir -p "$work/home/logs/runs"
start_helper helper "$work/home" on ORVANTEL_CU_DYLIB="$fake" \
  BACKGROUND_COMPUTER_USE_MANIFEST_PATH="$work/manifest.json" ORVANTEL_API_URL=http://127.0.0.1:9
grep -q "native framework: loaded" "$work/helper.log" ||
  { echo "the helper did not load the fake framework" >&2; cat "$work/helper.log" >&2; exit 1; }
base=http://127.0.0.1:$HELPER_PORT
auth="Authorization: Bearer $PAIRING_TOKEN"

pending() { curl -s "http://127.0.0.1:$runtime_port/pending" | python3 -c 'import json,sys; print(json.load(sys.stdin)["pending"])'; }

# Every endpoint that does not wait on the nested runtime, with its status and time; "none" when
# it gave no answer within 2 s.
check_endpoints() { # round
  local id=bench-iso-$1
  printf 'log line of %s\n' "$id" >"$work/home/logs/runs/$id.log"
  local calls=(
    "GET /health" "GET /pair-status" "GET /permissions/state" "POST /permissions/request"
    "POST /reveal-helper" "POST /show-drag-overlay" "GET /bcu/state" "POST /bcu/install"
    "POST /bcu/reveal" "GET /state" "POST /bootstrap" "POST /auth/start"
    "GET /ai-gateway/settings" "POST /ai-gateway/test" "POST /runs" "GET /runs/$id"
    "DELETE /runs/$id" "GET /runs/$id/events" "OPTIONS /health")
  local call method path out
  for call in "${calls[@]}"; do
    method=${call%% *} path=${call#* }
    local args=(-s -o /dev/null -w '%{http_code} %{time_total}' --max-time 2 -X "$method" -H "$auth")
    [ "$call" = "POST /runs" ] && args+=(-H 'Content-Type: application/json' -d "{\"skill_id\":\"s\",\"run_id\":\"$id\"}")
    [ "$method" = OPTIONS ] && args+=(-H 'Origin: http://localhost:3000' -H 'Access-Control-Request-Method: GET')
    out=$(curl "${args[@]}" "$base$path" || true)
    echo "$1 $method $path ${out:-000 2}" >>"$work/endpoints"
  done
}

results=$work/results
: >"$results"
: >"$work/endpoints"
hung_round() { # round
  python3 "$BENCH_DIR/slow_runtime.py" hang "$HELPER_PORT" "$HANGING" /v1/slow-action >"$work/hang.out" &
  local hang_pid=$!
  STARTED_PIDS+=("$hang_pid")
  local i n=0
  for i in $(seq 1 200); do
    n=$(pending)
    [ "$n" -ge "$HANGING" ] && break
    sleep 0.05
  done
  [ "$n" -ge "$HANGING" ] || { echo "only $n of $HANGING proxied requests reached the runtime" >&2; exit 1; }
  wrk_run "$results" "hung/64" "$1" "$HELPER_PID" 64 "$base/health"
  check_endpoints "$1"
  echo "$1 pending-after $(pending)" >>"$work/endpoints"
  curl -s -X POST "http://127.0.0.1:$runtime_port/release" >/dev/null
  wait "$hang_pid" || true
  forget_pid "$hang_pid"
  echo "$1 hang-clients $(cat "$work/hang.out")" >>"$work/endpoints"
}

for round in $(seq 1 "$ISO_ROUNDS"); do
  if ((round % 2)); then hung_round "$round"; wrk_run "$results" calm/64 "$round" "$HELPER_PID" 64 "$base/health"
  else wrk_run "$results" calm/64 "$round" "$HELPER_PID" 64 "$base/health"; hung_round "$round"; fi
done

"${REPORT[@]}" table "$results" \
  "Isolation: GET /health with $HANGING proxied requests hanging on the nested runtime, against none hanging, wrk -t1, $ISO_ROUNDS rounds of ${DURATION} s" \
  "hung/64:calm/64:64 connections, access log on:p99<5000@"
python3 - "$work/endpoints" "$HANGING" <<'PY'
import collections, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
calls = collections.OrderedDict()
notes = []
for r in rows:
    if r[1] in ("pending-after", "hang-clients"):
        notes.append(" ".join(r))
        continue
    calls.setdefault(f"{r[1]} {r[2].replace(r[2].split('/')[2], ':id') if r[2].startswith('/runs/') else r[2]}", []).append((r[3], float(r[4])))
missing = 0
print(f"  Other endpoints while {sys.argv[2]} proxied requests hang (status, slowest of the rounds; target: every one answers)")
for call, got in calls.items():
    statuses = sorted({s for s, _ in got})
    worst = max(t for _, t in got) * 1000
    bad = any(s == "000" for s, _ in got)
    missing += bad
    print(f"    {call:32} {','.join(statuses):12} {worst:8.1f} ms  {'MISS' if bad else 'ok'}")
print(f"    every endpoint answered: {'yes' if not missing else f'no ({missing} did not)'}")
for n in notes:
    print(f"    round {n}")
PY
