#!/usr/bin/env bash
# Soak (not a test): SOAK_MINUTES (2; 30 for the real figure) of mixed traffic over every endpoint
# of one helper (bench/soak.py: three keep-alive clients cycling through every route, admitted
# and refused, with malformed and oversized requests among them; one registering runs past the
# registry's cap, reading logs by stream token, cancelling and replaying; one keeping ~32 event
# streams open that join, leave, end with done or with the unknown-run event of a forgotten run).
# At the end of every minute the traffic stops, every client socket closes, and after a quiet
# second the helper's RssAnon and open descriptors (/proc/PID/fd) are printed. MISS when, after
# the first minute, RssAnon grows by more than 10 % (or 512 KiB, whichever is larger) or the
# descriptors grow at all. Access log on (info, stderr to a file), stub runtime, the cloud a
# closed loopback port; loopback only, about SOAK_MINUTES minutes.
#
#   bench/soak.sh                SOAK_MINUTES=2 HELPER=build/release/orvantel-helper
source "$(dirname "$0")/lib.sh"
need_tools python3 curl
raise_nofile
SOAK_MINUTES=${SOAK_MINUTES:-2}

make_home "$work/home-soak"
# Nothing answers on port 1: the pairing exchange fails at once.
start_helper helper-soak "$work/home-soak" on ORVANTEL_API_URL=http://127.0.0.1:1
echo "soak: $SOAK_MINUTES min of mixed traffic, samples at a quiet second after each minute"
python3 "$BENCH_DIR/soak.py" "$HELPER_PORT" "$HELPER_PID" "$work/home-soak" "$SOAK_MINUTES" \
  "$PAIRING_TOKEN"
kill -0 "$HELPER_PID" 2>/dev/null || { echo "  MISS: the helper is no longer running" >&2; exit 1; }
echo "  helper log: $(wc -l <"$work/helper-soak.log") lines, $(grep -c ' WARN ' "$work/helper-soak.log" || true) at warn level, $(grep -c ' ERROR ' "$work/helper-soak.log" || true) at error level"
