#!/usr/bin/env python3
"""A slow nested computer-use runtime for the isolation bench, and the client that hangs on it.

    slow_runtime.py serve PORT_FILE
        Serves on 127.0.0.1 (a free port, written to PORT_FILE): GET /health and GET /v1/bootstrap
        answer at once; every other /v1/* request is held, unanswered, until POST /release (then
        200 {"ok":true}) or for at most 120 s. GET /pending answers the number held.
    slow_runtime.py hang PORT N PATH
        Opens N connections to the helper on 127.0.0.1:PORT, sends GET PATH on each, and waits (at
        most 120 s) for every answer; prints "answered K statuses {...}".
"""
import http.server
import json
import socket
import sys
import threading
import time

HOLD_LIMIT_S = 120


class State:
    lock = threading.Lock()
    pending = 0
    release = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)

    def handle_any(self):
        self.read_body()
        path = self.path.split("?")[0]
        if path == "/health":
            return self.answer(200, {"ok": True})
        if path == "/pending":
            with State.lock:
                return self.answer(200, {"pending": State.pending})
        if path == "/release":
            with State.lock:
                event, State.release = State.release, threading.Event()
            event.set()
            return self.answer(200, {"ok": True})
        if path == "/v1/bootstrap":
            return self.answer(200, {"permissions": {"accessibility": True, "screenRecording": True},
                                     "instructions": {"ready": True}})
        if path.startswith("/v1/"):
            with State.lock:
                State.pending += 1
                event = State.release
            event.wait(HOLD_LIMIT_S)
            with State.lock:
                State.pending -= 1
            return self.answer(200, {"ok": True})
        return self.answer(404, {"error": "not_found"})

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256


def serve(port_file):
    server = Server(("127.0.0.1", 0), Handler)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


def hang(port, n, path):
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        socks.append(s)
    statuses = {}
    deadline = time.monotonic() + HOLD_LIMIT_S
    for s in socks:
        s.settimeout(max(0.1, deadline - time.monotonic()))
        data = b""
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        status = data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/") else "none"
        statuses[status] = statuses.get(status, 0) + 1
        s.close()
    answered = sum(v for k, v in statuses.items() if k != "none")
    print("answered", answered, "statuses", json.dumps(statuses, sort_keys=True))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2])
    elif sys.argv[1] == "hang":
        hang(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
