#!/usr/bin/env bash
# The cost of looking up the client's OS user (the trusted-sender condition), made once per new
# connection that relies on the sender check: the lookup alone, and new connections to the helper
# admitted by the pairing token (no lookup) against the same from a trusted sender (one lookup).
# A small C++ client (bench/owner_lookup.cpp, built with the helper's own util/socket_owner.cpp).
# Linux only; loopback only; bounded by its counts.
#
#   bench/owner_lookup.sh               ROUNDS=6 BATCH=3000 LOOKUPS=100000
source "$(dirname "$0")/lib.sh"
need_tools g++ curl
BATCH=${BATCH:-3000}
LOOKUPS=${LOOKUPS:-100000}

mkdir -p "$BENCH_BUILD"
bin=$BENCH_BUILD/owner_lookup
sources=("$BENCH_DIR/owner_lookup.cpp" "$ROOT/src/util/socket_owner.cpp" "$ROOT/src/util/text.cpp")
if [ ! -x "$bin" ] || [ -n "$(find "${sources[@]}" "$ROOT/src/util/socket_owner.hpp" -newer "$bin")" ]; then
  g++ -std=c++20 -O2 -Wall -Wextra -I "$ROOT/src" -o "$bin" "${sources[@]}" -lfmt
fi
make_home "$work/home"
start_helper owner "$work/home" on
"$bin" "$HELPER_PORT" "$HELPER_PID" "$PAIRING_TOKEN" "$ROUNDS" "$BATCH" "$LOOKUPS"
