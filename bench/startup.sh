#!/usr/bin/env bash
# Start-up to the first answered GET /health, stub runtime, including the process spawn: a small
# C++ harness (bench/startup.cpp) spawns the helper, polls connect() every 100 µs, sends
# GET /health and reads the answer, STARTS times, alternating with spawning /bin/true (the floor).
# Loopback only; bounded (5 s per start).
#
#   bench/startup.sh                   STARTS=60 HELPER=build/release/orvantel-helper
source "$(dirname "$0")/lib.sh"
need_tools g++ python3
STARTS=${STARTS:-60}

mkdir -p "$BENCH_BUILD"
bin=$BENCH_BUILD/startup
if [ ! -x "$bin" ] || [ "$BENCH_DIR/startup.cpp" -nt "$bin" ]; then
  g++ -std=c++20 -O2 -Wall -Wextra -o "$bin" "$BENCH_DIR/startup.cpp"
fi
mkdir -p "$work/home"
"$bin" "$HELPER" "$work/home" "$STARTS" "$work/helper.ms" "$work/spawn.ms" || true
"${REPORT[@]}" samples "Start-up to the first answered GET /health (stub runtime, spawn included)" 20 \
  "$work/helper.ms" "$work/spawn.ms"
