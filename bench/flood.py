#!/usr/bin/env python3
"""A local flood for bench/flood.sh, run as another account against 127.0.0.1 only.

  flood.py hold PORT SECONDS IDLE SLOW STALLED
      holds IDLE idle connections, SLOW heads sent one byte a second and STALLED POST /runs bodies
      of 2 MiB stalled one byte short, each reopened as soon as the helper closes it, for SECONDS;
      prints what it did and exits (closing everything).
  flood.py probe PORT SECONDS
      the user's side: GET /health on a new connection every 50 ms and a POST /runs every second,
      for SECONDS; prints the latencies (ms) and statuses as JSON.
"""
import errno
import json
import selectors
import socket
import sys
import time

BODY = 2 * 1024 * 1024


def connect(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s


def hold(port, seconds, idle, slow, stalled):
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> [kind, bytes still to send, next byte time]
    counts = {"opened": 0, "closed_by_helper": 0, "refused": 0}
    head = ("POST /runs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {BODY}\r\n\r\n").encode()
    stalled_payload = head + b'{"skill_id":"' + b"x" * (BODY - 14)  # one byte short

    def open_one(kind):
        try:
            s = connect(port)
        except OSError:
            counts["refused"] += 1
            return
        data = stalled_payload if kind == "stalled" else b""
        conns[s] = [kind, memoryview(data), time.monotonic()]
        sel.register(s, selectors.EVENT_READ | (selectors.EVENT_WRITE if data else 0))
        counts["opened"] += 1

    for kind, n in (("idle", idle), ("slow", slow), ("stalled", stalled)):
        for _ in range(n):
            open_one(kind)
    slow_head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"a" * 4096
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, events in sel.select(timeout=0.2):
            s = key.fileobj
            state = conns.get(s)
            if state is None:
                continue
            closed = False
            if events & selectors.EVENT_READ:
                try:
                    closed = s.recv(65536) == b""
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    closed = True
            if not closed and events & selectors.EVENT_WRITE and state[1]:
                try:
                    sent = s.send(state[1])
                    state[1] = state[1][sent:]
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    closed = True
                if not closed and not state[1]:
                    sel.modify(s, selectors.EVENT_READ)
            if closed:
                sel.unregister(s)
                s.close()
                del conns[s]
                counts["closed_by_helper"] += 1
                open_one(state[0])
        now = time.monotonic()
        for s, state in list(conns.items()):
            if state[0] == "slow" and now >= state[2]:
                state[2] = now + 1.0
                offset = int(now) % len(slow_head)
                try:
                    s.send(slow_head[offset:offset + 1])
                except OSError:
                    pass
    counts["held_at_end"] = len(conns)
    for s in conns:
        s.close()
    print(json.dumps(counts))


def probe(port, seconds):
    health, runs, failures = [], [], []
    end = time.monotonic() + seconds
    next_run = time.monotonic()
    i = 0
    while time.monotonic() < end:
        started = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                answer = b""
                while chunk := s.recv(4096):
                    answer += chunk
            ok = answer.startswith(b"HTTP/1.1 200")
        except OSError as e:
            ok = False
            answer = str(e).encode()
        took = (time.monotonic() - started) * 1000
        (health if ok else failures).append(round(took, 3))
        if time.monotonic() >= next_run:
            next_run += 1.0
            i += 1
            body = json.dumps({"skill_id": "probe", "run_id": f"probe-{i}"}).encode()
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    s.sendall(b"POST /runs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              b"application/json\r\nConnection: close\r\nContent-Length: "
                              + str(len(body)).encode() + b"\r\n\r\n" + body)
                    answer = b""
                    while chunk := s.recv(4096):
                        answer += chunk
                runs.append(int(answer[9:12]) if answer.startswith(b"HTTP/1.1 ") else 0)
            except OSError:
                runs.append(0)
        time.sleep(max(0.0, 0.05 - (time.monotonic() - started)))
    print(json.dumps({"health_ms": health, "failures_ms": failures, "runs": runs}))


if __name__ == "__main__":
    if sys.argv[1] == "hold":
        hold(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]),
             int(sys.argv[6]))
    else:
        probe(int(sys.argv[2]), float(sys.argv[3]))
