#!/usr/bin/env bash
# Computer-use relay: answers of the nested runtime fetched directly and through the helper's
# /v1/* in the same run, alternating, ROUNDS rounds of DURATION s each (wrk -t1 -c1), medians.
# The stand-in runtime is nginx (faster than the helper) serving static answers:
#   screenshot          4 MiB: one 3 MiB base64 string and a few small members, unsorted, with a
#                       space after ':' and ',' as a typical JSON server writes them
#   screenshot-compact  the same answer already compact and sorted (the relay's output form)
#   tree                2 MiB accessibility-tree-like: ~20,000 objects of 5 members, unsorted,
#                       12 levels deep, some escapes and non-ASCII text
#   small               an answer under 1 KiB
# Then: peak private memory (RssAnon) with 8 concurrent 4 MiB relays, GET /health at 64
# connections while those 8 relays run, and a 1 MiB request body forwarded (POST). Every answer
# through the helper is first checked byte for byte against its compact sorted form. The helper
# runs with the fake native framework of the test fixtures (ORVANTEL_CU_DYLIB). With BEFORE set to
# another build of the helper, that build takes its turn in every round as well (before and after
# in the same run). Loopback only; about 5 x ROUNDS x 2 x DURATION s plus 20 s (a third more with
# BEFORE).
#
#   bench/relay.sh                     ROUNDS=6 DURATION=2 HELPER=build/release/orvantel-helper
#   BEFORE=/path/to/older/orvantel-helper bench/relay.sh
source "$(dirname "$0")/lib.sh"
need_tools wrk curl python3 cc nginx
raise_nofile

fake=$ROOT/build/debug/tests/fixtures/fake_framework/liborvantel_fake_cu_full.so
if [ ! -f "$fake" ]; then
  src=$ROOT/tests/fixtures/fake_framework/fake_framework.c
  fake=$BENCH_BUILD/liborvantel_fake_cu_full.so
  mkdir -p "$BENCH_BUILD"
  if [ ! -f "$fake" ] || [ "$src" -nt "$fake" ]; then
    cc -std=c11 -O2 -shared -fPIC -fvisibility=hidden -o "$fake" "$src" -lpthread -ldl
  fi
fi

# The answers, each beside its expected relay (compact, keys sorted; no floats, so Python's and
# the helper's number forms agree), and a 1 MiB request body.
mkdir -p "$work/www/v1" "$work/expected"
python3 - "$work" <<'PY'
import base64, json, random, sys
work = sys.argv[1]
rnd = random.Random(7)
def write(name, value, expected=None):
    with open(f"{work}/www/v1/{name}", "w", encoding="utf-8") as f:
        f.write(json.dumps(value, ensure_ascii=False))
    with open(f"{work}/expected/{name}", "w", encoding="utf-8") as f:
        f.write(json.dumps(value, ensure_ascii=False, sort_keys=True, separators=(",", ":")))

image = base64.b64encode(rnd.randbytes(3 * 1024 * 1024)).decode()
shot = {"width": 2560, "image": image, "height": 1600, "format": "png", "scale": 2,
        "display": {"name": "Built-in Display", "id": 1}, "captured_at": "2026-12-16T02:30:00.000Z"}
write("screenshot", shot)
with open(f"{work}/www/v1/screenshot-compact", "w") as f:
    f.write(json.dumps(shot, sort_keys=True, separators=(",", ":")))
with open(f"{work}/expected/screenshot-compact", "w") as f:
    f.write(json.dumps(shot, sort_keys=True, separators=(",", ":")))

titles = ["Open", "Save \"Report\"", "Übersicht", "日本語のメニュー", "Line one\nline two",
          "Tab\there", "Back \\ Forward", "Zoom 100 %", "Ещё", "Close window"]
count = 0
def node(depth):
    global count
    count += 1
    children = []
    if depth < 11:
        fan = 3 if rnd.random() < 0.5 else 2
        for _ in range(fan):
            if count >= 20000: break
            children.append(node(depth + 1))
    return {"role": rnd.choice(["AXButton", "AXGroup", "AXStaticText", "AXMenuItem"]),
            "title": rnd.choice(titles) + " " + "x" * rnd.randrange(5, 25),
            "id": count, "enabled": rnd.random() < 0.9, "children": children}
tree = {"root": node(0), "app": "Finder", "pid": 321}
write("tree", tree)
write("small", {"ok": True, "element": {"role": "AXButton", "title": "Save", "id": 42},
                "changed": ["value", "focus"], "session": "s-1"})
items = [{"type": "key", "text": "abcdefghij" * 4, "delay": i % 50, "modifiers": ["shift"]}
         for i in range(11500)]
with open(f"{work}/request-body", "w") as f:
    f.write(json.dumps({"session": "s-1", "actions": items}))
PY
printf '{"ok":true}' >"$work/www/v1/sink-answer"

runtime_port=$(free_port)
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 2;
daemon off;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  keepalive_requests 1000000;
  access_log off;
  sendfile on;
  client_max_body_size 8m;
  server {
    listen 127.0.0.1:$runtime_port;
    location = /health { default_type application/json; return 200 '{"ok":true}'; }
    location = /v1/sink { default_type application/json; return 200 '{"ok":true}'; }
    location /v1/ { root $work/www; default_type application/json; }
  }
}
CONF
"$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
NGINX_PID=$!
STARTED_PIDS+=("$NGINX_PID")
wait_http "$runtime_port" /health
(umask 077 && printf '{"baseURL": "http://127.0.0.1:%s"}' "$runtime_port" >"$work/manifest.json")

make_home "$work/home"
subjects=(helper)
if [ -n "${BEFORE:-}" ]; then
  HELPER=$BEFORE start_helper before "$work/home" off ORVANTEL_CU_DYLIB="$fake" \
    BACKGROUND_COMPUTER_USE_MANIFEST_PATH="$work/manifest.json" ORVANTEL_API_URL=http://127.0.0.1:9
  BEFORE_PID=$HELPER_PID
  before=http://127.0.0.1:$HELPER_PORT
  subjects+=(before)
fi
start_helper helper "$work/home" off ORVANTEL_CU_DYLIB="$fake" \
  BACKGROUND_COMPUTER_USE_MANIFEST_PATH="$work/manifest.json" ORVANTEL_API_URL=http://127.0.0.1:9
auth="Authorization: Bearer $PAIRING_TOKEN"
direct=http://127.0.0.1:$runtime_port
helper=http://127.0.0.1:$HELPER_PORT

answers=(screenshot screenshot-compact tree small)
for s in "${subjects[@]}"; do
  for a in "${answers[@]}"; do
    curl -s -H "$auth" "${!s}/v1/$a" -o "$work/got-$a"
    cmp -s "$work/got-$a" "$work/expected/$a" ||
      { echo "$s's /v1/$a differs from the compact sorted answer" >&2; head -c 300 "$work/got-$a" >&2; exit 1; }
  done
done
echo "byte check: every answer through the helper is its compact sorted form: ok"

results=$work/results
: >"$results"
one() { # label round url pid [wrk args]
  local label=$1 rnd=$2 url=$3 pid=$4
  shift 4
  wrk_run "$results" "$label" "$rnd" "$pid" 1 "$url" "$@"
}
cat >"$work/auth.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $PAIRING_TOKEN"
LUA
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer $PAIRING_TOKEN"
wrk.headers["Content-Type"] = "application/json"
local f = io.open("$work/request-body", "rb")
wrk.body = f:read("*a")
f:close()
LUA
through() { # subject answer round
  local pid=$HELPER_PID
  [ "$1" = before ] && pid=$BEFORE_PID
  one "$1/$2" "$3" "${!1}/v1/$2" "$pid" -s "$work/auth.lua"
}
for round in $(seq 1 "$ROUNDS"); do
  for a in "${answers[@]}"; do
    if ((round % 2)); then
      for s in "${subjects[@]}"; do through "$s" "$a" "$round"; done
      one "direct/$a" "$round" "$direct/v1/$a" "$NGINX_PID"
    else
      one "direct/$a" "$round" "$direct/v1/$a" "$NGINX_PID"
      for ((i = ${#subjects[@]} - 1; i >= 0; i--)); do through "${subjects[i]}" "$a" "$round"; done
    fi
  done
  one "helper/request" "$round" "$helper/v1/sink" "$HELPER_PID" -s "$work/post.lua"
  [ -n "${BEFORE:-}" ] && one "before/request" "$round" "$before/v1/sink" "$BEFORE_PID" -s "$work/post.lua"
done

# Peak private memory above idle while 8 connections fetch the 4 MiB answer in a loop, and
# /health at 64 connections meanwhile.
idle_kb=$(rss_status "$HELPER_PID" | cut -d' ' -f1)
(
  peak=0
  while [ ! -e "$work/stop-sampling" ]; do
    kb=$(awk '/^RssAnon:/ {print $2}' "/proc/$HELPER_PID/status")
    ((kb > peak)) && peak=$kb
    sleep 0.02
  done
  echo "$peak" >"$work/peak"
) &
sampler=$!
STARTED_PIDS+=("$sampler")
wrk -t1 -c8 -d"$((DURATION + 2))s" -s "$work/auth.lua" "$helper/v1/screenshot" >"$work/wrk8.out" &
loader=$!
STARTED_PIDS+=("$loader")
sleep 1
wrk_run "$results" health-under-relays 1 "$HELPER_PID" 64 "$helper/health"
wait "$loader" || true
forget_pid "$loader"
touch "$work/stop-sampling"
wait "$sampler" || true
forget_pid "$sampler"
peak_kb=$(cat "$work/peak")
relays8=$(awk '/Requests\/sec/ {print $2}' "$work/wrk8.out")

python3 - "$results" "$idle_kb" "$peak_kb" "$relays8" "$ROUNDS" "$DURATION" <<'PY'
import statistics, sys
path, idle_kb, peak_kb, relays8, rounds, duration = sys.argv[1:7]
rows = {}
for line in open(path):
    p = line.split()
    rows.setdefault(p[0], {})[p[1]] = dict(rps=float(p[2]), p50=float(p[3]), p99=float(p[4]),
                                           cpu=float(p[5]), errors=int(p[6]))
med = lambda label, f: statistics.median(r[f] for r in rows[label].values())
misses = 0
def verdict(ok):
    global misses
    misses += not ok
    return "ok" if ok else "MISS"
print(f"Computer-use relay: nginx serving static answers, fetched directly and through the helper, "
      f"wrk -t1 -c1, {rounds} alternating rounds of {duration} s, medians")
have_before = "before/small" in rows
print(f"    {'answer':22}{'direct p50':>12}{'helper p50':>12}{'helper CPU':>12}   {'target':40}"
      + (f"      {'before p50':>12}{'before CPU':>12}" if have_before else ""))
def before(name):
    if not have_before: return ""
    return f"      {med(f'before/{name}', 'p50') / 1000:10.2f}ms{med(f'before/{name}', 'cpu') / 1000:10.2f}ms"
targets = {
    "screenshot": ("4 MiB, spaced, unsorted", 8000, lambda d: 2 * d + 2000, "CPU <= 8 ms, p50 <= 2x direct + 2 ms"),
    "screenshot-compact": ("4 MiB, compact, sorted", 8000, lambda d: 2 * d + 2000, "CPU <= 8 ms, p50 <= 2x direct + 2 ms"),
    "tree": ("2 MiB tree", 25000, None, "CPU <= 25 ms"),
    "small": ("small (< 1 KiB)", None, lambda d: 1.3 * d + 100, "p50 <= 1.3x direct + 0.1 ms"),
}
for name, (caption, cpu_max, p50_max, shown) in targets.items():
    d, h, cpu = med(f"direct/{name}", "p50"), med(f"helper/{name}", "p50"), med(f"helper/{name}", "cpu")
    ok = (cpu_max is None or cpu <= cpu_max) and (p50_max is None or h <= p50_max(d))
    errors = sum(r["errors"] for label in (f"direct/{name}", f"helper/{name}") for r in rows[label].values())
    print(f"    {caption:22}{d / 1000:10.2f}ms{h / 1000:10.2f}ms{cpu / 1000:10.2f}ms   {shown:40} {verdict(ok and not errors):4}"
          + before(name) + (f"  ({errors} failed requests)" if errors else ""))
cpu = med("helper/request", "cpu")
print(f"    {'1 MiB request body':22}{'':12}{med('helper/request', 'p50') / 1000:10.2f}ms{cpu / 1000:10.2f}ms   "
      f"{'CPU <= 1 ms':40} {verdict(cpu <= 1000):4}" + before("request"))
grown = (int(peak_kb) - int(idle_kb)) / 1024
print(f"    8 concurrent 4 MiB relays ({float(relays8):.0f}/s): peak RssAnon {grown:.1f} MiB above idle "
      f"({int(idle_kb) / 1024:.1f} MiB)   target <= 96 MiB   {verdict(grown <= 96)}")
h = rows["health-under-relays"]["1"]
print(f"    GET /health at 64 connections meanwhile: p99 {h['p99'] / 1000:.2f} ms, {h['rps']:.0f} req/s"
      f"   target p99 < 5 ms   {verdict(h['p99'] < 5000 and not h['errors'])}")
sys.exit(0)
PY
