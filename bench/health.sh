#!/usr/bin/env bash
# GET /health throughput, p50/p99 latency and server CPU per request, at 64 and at 1 keep-alive
# connections, access log on (an info line per request, stderr to a file) and off (ORVANTEL_LOG=
# warn), against nginx answering the same body with the same logging. wrk -t1; helper and nginx
# alternate within each round. Loopback only; about ROUNDS x 4 x 2 x DURATION seconds.
#
#   bench/health.sh                    ROUNDS=6 DURATION=2 HELPER=build/release/orvantel-helper
source "$(dirname "$0")/lib.sh"
need_tools wrk nginx curl python3
raise_nofile

make_home "$work/home-on"
make_home "$work/home-off"
start_helper helper-on "$work/home-on" on
on_pid=$HELPER_PID on_port=$HELPER_PORT
start_helper helper-off "$work/home-off" off
off_pid=$HELPER_PID off_port=$HELPER_PORT
start_nginx "$on_port"

results=$work/results
: >"$results"
for round in $(seq 1 "$ROUNDS"); do
  for conns in 64 1; do
    for log in on off; do
      if [ "$log" = on ]; then hp=$on_pid hport=$on_port nport=$NGINX_PORT_ON
      else hp=$off_pid hport=$off_port nport=$NGINX_PORT_OFF; fi
      helper=(wrk_run "$results" "helper/$conns/$log" "$round" "$hp" "$conns" "http://127.0.0.1:$hport/health")
      nginx=(wrk_run "$results" "nginx/$conns/$log" "$round" "$NGINX_PID" "$conns" "http://127.0.0.1:$nport/health")
      if ((round % 2)); then "${helper[@]}"; "${nginx[@]}"; else "${nginx[@]}"; "${helper[@]}"; fi
    done
  done
done

"${REPORT[@]}" table "$results" \
  "GET /health: helper against nginx (2 workers), wrk -t1, $ROUNDS rounds of ${DURATION} s" \
  "helper/64/on:nginx/64/on:64 connections, access log on:rps>=1,cpu<=1" \
  "helper/1/on:nginx/1/on:1 connection, access log on:p50<=1,p99<=1" \
  "helper/64/off:nginx/64/off:64 connections, access log off:-" \
  "helper/1/off:nginx/1/off:1 connection, access log off:-"
