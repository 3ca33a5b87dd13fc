#!/usr/bin/env bash
# What refused requests cost: 64 connections keep sending POST /v1/x with a JSON body of exactly
# 2,097,152 bytes ("[{},{},…]", the most nodes a body of the limit can hold) from a foreign
# Origin, so every one is refused after its body is read. Samples the helper's RssAnon every
# 20 ms (the peak is the figure; the bound is 64 bodies of 2 MiB plus 32 MiB) and asks GET
# /health once every 100 ms beside the load (each must answer 200 within a second). With BEFORE
# set to another helper binary, that one is measured first, in the same run.
#
#   bench/refused_bodies.sh            DURATION=10 CONNS=64 BEFORE=path/to/orvantel-helper
source "$(dirname "$0")/lib.sh"
need_tools python3 curl
raise_nofile
DURATION=${REFUSED_DURATION:-10}
CONNS=${CONNS:-64}

measure() { # name binary
  local name=$1
  HELPER=$2 make_home "$work/home-$name"
  HELPER=$2 start_helper "refused-$name" "$work/home-$name" on
  python3 - "$HELPER_PORT" "$HELPER_PID" "$CONNS" "$DURATION" "$name" <<'PY'
import socket, sys, threading, time, urllib.request

port, pid, conns, duration, name = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
size = 2_097_152
n = (size - 4) // 3
body = b"[" + b"{}," * n + b"{}"
body += b" " * (size - len(body) - 1) + b"]"
assert len(body) == size
head = (f"POST /v1/x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: https://evil.example\r\n"
        f"Content-Type: application/json\r\nContent-Length: {size}\r\n\r\n").encode()
stop = time.monotonic() + duration
counts = {"refused": 0, "other": 0, "errors": 0}
lock = threading.Lock()

def sender():
    s = None
    while time.monotonic() < stop:
        try:
            if s is None:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(head + body)
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk: raise OSError("closed")
                got += chunk
            status = got.split(b" ", 2)[1]
            length = 0
            for line in got.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"): length = int(line.split(b":")[1])
            rest = got.split(b"\r\n\r\n", 1)[1]
            while len(rest) < length:
                chunk = s.recv(4096)
                if not chunk: raise OSError("closed")
                rest += chunk
            with lock: counts["refused" if status == b"401" else "other"] += 1
            if b"connection: close" in got.lower(): s.close(); s = None
        except OSError:
            with lock: counts["errors"] += 1
            if s: s.close()
            s = None
    if s: s.close()

peak = [0]
def rss():
    while time.monotonic() < stop + 0.5:
        try:
            for line in open(f"/proc/{pid}/status"):
                if line.startswith("RssAnon:"): peak[0] = max(peak[0], int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.02)

health = {"ok": 0, "slow_or_failed": 0, "worst_ms": 0.0}
def probe():
    while time.monotonic() < stop:
        t = time.monotonic()
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1) as r:
                good = r.status == 200
        except Exception:
            good = False
        ms = (time.monotonic() - t) * 1000
        health["worst_ms"] = max(health["worst_ms"], ms)
        health["ok" if good and ms < 1000 else "slow_or_failed"] += 1
        time.sleep(0.1)

threads = [threading.Thread(target=sender) for _ in range(conns)]
threads += [threading.Thread(target=rss), threading.Thread(target=probe)]
for t in threads: t.start()
for t in threads: t.join()
bound = conns * 2048 + 32 * 1024
alive = True
try:
    open(f"/proc/{pid}/status").close()
except OSError:
    alive = False
verdict = "ok" if alive and peak[0] <= bound and health["slow_or_failed"] == 0 else "MISS"
print(f"  {name}: {counts['refused']} refused 2 MiB bodies ({counts['other']} other answers, "
      f"{counts['errors']} connection errors) in {duration:.0f} s on {conns} connections")
print(f"  {name}: RssAnon peak {peak[0]:,} KiB (bound {bound:,} KiB); /health {health['ok']} ok, "
      f"{health['slow_or_failed']} slow or failed, worst {health['worst_ms']:.0f} ms  {verdict}")
PY
  # A helper still busy with the bodies may take long to stop: give it 10 s, then kill it.
  kill "$HELPER_PID" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$HELPER_PID" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$HELPER_PID" 2>/dev/null || true
  wait "$HELPER_PID" 2>/dev/null || true
  forget_pid "$HELPER_PID"
}

echo "refused bodies: $CONNS connections, POST /v1/x with 2 MiB JSON from a foreign Origin, ${DURATION} s"
[ -n "${BEFORE:-}" ] && measure before "$BEFORE"
measure after "$HELPER"
