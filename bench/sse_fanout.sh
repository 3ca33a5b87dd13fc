#!/usr/bin/env bash
# SSE fan-out: N subscribers (1,000 and 5,000, alternating) follow one run, then a DELETE cancels
# it. The client (bench/sse_fanout.cpp, one thread, epoll) reports how long the DELETE answer
# took, when every subscriber had the "done" event and the end of its stream (p50, p99, max from
# the moment the DELETE was sent), how many got both events, the server's CPU per subscriber for
# the delivery, and its own CPU share. Loopback only; each trial is bounded (60 s to subscribe,
# 10 s for the delivery); the whole script takes well under a minute.
#
#   bench/sse_fanout.sh                TRIALS=6 SIZES="1000 5000" HELPER=build/release/orvantel-helper
source "$(dirname "$0")/lib.sh"
need_tools g++ curl python3
raise_nofile
TRIALS=${TRIALS:-$ROUNDS}
SIZES=${SIZES:-1000 5000}

# Builds the client when its source is newer than the binary.
build_client() {
  mkdir -p "$BENCH_BUILD"
  local bin=$BENCH_BUILD/sse_fanout
  if [ ! -x "$bin" ] || [ "$BENCH_DIR/sse_fanout.cpp" -nt "$bin" ]; then
    g++ -std=c++20 -O2 -Wall -Wextra -o "$bin" "$BENCH_DIR/sse_fanout.cpp"
  fi
  SSE_CLIENT=$bin
}
build_client

make_home "$work/home"
start_helper helper "$work/home" on
results=$work/results
: >"$results"
for trial in $(seq 1 "$TRIALS"); do
  sizes=($SIZES)
  ((trial % 2)) || sizes=($(printf '%s\n' "${sizes[@]}" | tac))
  for n in "${sizes[@]}"; do
    "$SSE_CLIENT" sse --port "$HELPER_PORT" --token "$PAIRING_TOKEN" --subscribers "$n" \
      --server-pid "$HELPER_PID" >>"$results" || true
  done
done
"${REPORT[@]}" sse "$results"
