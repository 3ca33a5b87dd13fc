#!/usr/bin/env bash
# Bytes the run registry keeps per registered run (empty parameters), counted by the allocator
# (mallinfo2) over 1,000 registrations: bench/run_bytes.cpp, built with the helper's own sources
# as the CMake target bench_run_bytes of the Release tree. No server, no network.
#
#   bench/run_bytes.sh                 ROUNDS=6 RUNS=1000 RELEASE_DIR=build/release
source "$(dirname "$0")/lib.sh"
RELEASE_DIR=${RELEASE_DIR:-$ROOT/build/release}
RUNS=${RUNS:-1000}
[ -f "$RELEASE_DIR/build.ninja" ] || { echo "no Release tree at $RELEASE_DIR: run make release" >&2; exit 1; }
cmake --build "$RELEASE_DIR" --target bench_run_bytes >/dev/null
"$RELEASE_DIR/bench_run_bytes" "$ROUNDS" "$RUNS"
