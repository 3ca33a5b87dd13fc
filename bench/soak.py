#!/usr/bin/env python3
"""Soak driver for bench/soak.sh (not a test): mixed traffic over every endpoint of one helper for
a number of minutes, with event-stream subscribers joining and leaving and runs registered past
the registry's cap. At the end of every minute all traffic stops and every client socket is
closed; after a quiet second the helper's RssAnon and open descriptors are sampled. Memory may
grow after the first minute by at most 10 % (or 512 KiB, whichever is larger) and descriptors not
at all, or the verdict is MISS.

    soak.py PORT PID HOME MINUTES PAIRING_TOKEN

Loopback only. Every socket has a time limit, and the run ends after MINUTES whatever happens.
"""
import http.client
import json
import os
import random
import select
import socket
import sys
import threading
import time

PORT, PID, HOME, MINUTES, TOKEN = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3],
                                   int(sys.argv[4]), sys.argv[5])
TIMEOUT = 10  # seconds, per socket operation
BEARER = {"Authorization": f"Bearer {TOKEN}"}
FOREIGN = {"Origin": "https://evil.example"}
JSON = {"Content-Type": "application/json"}
LOG_RUNS = [f"soak-log-{i}" for i in range(8)]  # ids with a log file in the home
RUN_ID_POOL = 1500  # ids "soak-<n>" are registered again once the cap has forgotten them


class Control:
    """Stops and resumes the workers at each minute's quiet point."""

    def __init__(self, workers):
        self.lock = threading.Condition()
        self.pausing = False
        self.stopping = False
        self.idle = 0
        self.workers = workers

    def checkpoint(self, close):
        """Called by a worker between requests: on a pause it closes its sockets and waits."""
        with self.lock:
            if not self.pausing:
                return not self.stopping
        close()
        with self.lock:
            self.idle += 1
            self.lock.notify_all()
            while self.pausing:
                self.lock.wait()
            return not self.stopping

    def pause(self):
        with self.lock:
            self.pausing = True
            self.idle = 0
            deadline = time.monotonic() + 30
            while self.idle < self.workers and time.monotonic() < deadline:
                self.lock.wait(deadline - time.monotonic())
            return self.idle == self.workers

    def resume(self, stop=False):
        with self.lock:
            self.stopping = stop
            self.pausing = False
            self.lock.notify_all()


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n

    def take(self):
        with self.lock:
            out, self.counts = self.counts, {}
            return out


stats = Stats()


class Client:
    """One keep-alive connection, opened again whenever the helper closes it."""

    def __init__(self):
        self.conn = None

    def request(self, method, path, headers=None, body=None):
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=TIMEOUT)
            try:
                self.conn.request(method, path, body=body, headers=headers or {})
                res = self.conn.getresponse()
                data = res.read()
                if res.will_close:
                    self.close()
                stats.add("requests")
                if res.status >= 500 and res.status not in (502, 503):
                    stats.add(f"status {res.status}")
                return res.status, data
            except (OSError, http.client.HTTPException):
                self.close()
                if attempt:
                    stats.add("transport errors")
        return 0, b""

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def raw_exchange(data, read_limit=65536):
    """Sends raw bytes on a new connection and reads until the helper closes it."""
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT) as s:
            s.sendall(data)
            got = b""
            while len(got) < read_limit:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            stats.add("requests")
            return got
    except OSError:
        stats.add("transport errors")
        return b""


class Throttle:
    """At most one call per interval across threads: config writes flush to disk."""

    def __init__(self, interval):
        self.interval, self.last, self.lock = interval, 0.0, threading.Lock()

    def ready(self):
        with self.lock:
            now = time.monotonic()
            if now - self.last < self.interval:
                return False
            self.last = now
            return True


config_writes = Throttle(1.0)


def mixed_requests():
    """(weight, method, path, headers, body): every route, admitted and refused, and the
    request pipeline's own answers."""
    otc = json.dumps({"otc": "123456"})
    return [
        (10, "GET", "/health", {}, None),
        (1, "HEAD", "/health", {}, None),
        (3, "GET", "/pair-status", {}, None),
        (2, "GET", "/state", BEARER, None),
        (1, "GET", "/state", {}, None),  # 401: the pairing token only
        (1, "POST", "/bootstrap", BEARER, None),
        (2, "GET", "/permissions/state", {}, None),
        (1, "GET", "/permissions/state", FOREIGN, None),  # 401
        (1, "POST", "/permissions/request", {}, None),
        (1, "POST", "/reveal-helper", {}, None),
        (1, "POST", "/show-drag-overlay", {}, None),
        (2, "GET", "/bcu/state", {}, None),
        (1, "POST", "/bcu/install", {}, None),
        (1, "POST", "/bcu/reveal", {}, None),
        (1, "POST", "/pair", JSON, otc),  # the cloud is a closed port: pairing_failed
        (1, "POST", "/auth/start", {}, None),
        (1, "GET", "/auth/callback?state=nope&otc=1", {}, None),
        (1, "GET", "/auth/callback", {}, None),
        (3, "GET", "/ai-gateway/settings", {}, None),
        (1, "GET", "/ai-gateway/settings", FOREIGN, None),  # 401
        (1, "GET", "/v1/routes", {}, None),
        (1, "POST", "/v1/go_to_url", JSON, json.dumps({"url": "example.com"})),
        (1, "POST", "/v1/windows/focus", JSON, json.dumps({"a": 1})),
        (1, "OPTIONS", "/runs", {"Origin": "http://localhost:3000",
                                 "Access-Control-Request-Method": "POST"}, None),
        (1, "GET", "/nope", {}, None),  # 404
        (1, "PUT", "/health", {}, None),  # 405
        (1, "POST", "/runs", {**JSON, **FOREIGN}, json.dumps({"skill_id": "s"})),  # 401
        (1, "POST", "/runs", JSON, "{not json"),  # 400
        (1, "POST", "/runs", {"Content-Type": "text/plain"}, "x"),  # 415
        (1, "POST", "/runs", JSON, json.dumps({"skill": "s"})),  # 422
        (1, "GET", "/runs/a%2Fb", {}, None),  # 400 invalid_run_id
        (2, "GET", f"/runs/{LOG_RUNS[0]}?max_bytes=2048", {}, None),  # a log read, trusted
        (1, "GET", "/runs/never-registered-soak", BEARER, None),  # 404 run_log_not_found
        (1, "GET", "/runs/never-registered-soak/events", {}, None),  # the unknown-run event
        (1, "HEAD", "/runs/never-registered-soak/events", {}, None),
        (1, "GET", "/health", {"Host": "evil.example"}, None),  # 421
    ]


def mixed_worker(control, seed):
    rng = random.Random(seed)
    table = mixed_requests()
    weights = [w for w, *_ in table]
    client = Client()
    while control.checkpoint(client.close):
        roll = rng.random()
        if roll < 0.004:
            # A body announced above 2 MiB: 413 from the head, then the connection closes.
            raw_exchange(b"POST /runs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Content-Type: application/json\r\nContent-Length: 3000000\r\n\r\n")
            continue
        if roll < 0.008:
            raw_exchange(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Header\r\n\r\n")  # 400
            continue
        if roll < 0.012 and config_writes.ready():
            which = rng.randrange(3)
            if which == 0:
                client.request("PUT", "/ai-gateway/settings", JSON,
                               json.dumps({"account_id": "acc-soak", "gateway_id": "gw-soak"}))
            elif which == 1:
                client.request("DELETE", "/ai-gateway/settings")
            else:
                client.request("POST", "/ai-gateway/test")
            continue
        _, method, path, headers, body = rng.choices(table, weights)[0]
        client.request(method, path, headers, body)


def runs_worker(control, seed):
    """Registers runs well past the cap (generated ids and reused ones), reads logs with the
    stream token, cancels, and follows cancelled runs' streams (they end at once)."""
    rng = random.Random(seed)
    client = Client()
    recent = []  # (id, token) of runs this worker registered
    cancelled = []  # those it cancelled: their streams replay and end at once
    while control.checkpoint(client.close):
        roll = rng.random()
        if roll < 0.5:
            body = {"skill_id": "soak", "parameters": {"n": rng.randrange(1000)}}
            if rng.random() < 0.3:
                body["run_id"] = f"soak-{rng.randrange(RUN_ID_POOL)}"
            elif rng.random() < 0.05:
                body["run_id"] = rng.choice(LOG_RUNS)
            status, data = client.request("POST", "/runs", JSON, json.dumps(body))
            if status == 200:
                answer = json.loads(data)
                recent.append((answer["run_id"], answer["stream_token"]))
                recent = recent[-200:]
                stats.add("runs registered")
            elif status == 409:
                stats.add("runs 409")
        elif recent and roll < 0.7:
            run_id, token = rng.choice(recent)
            status, _ = client.request("GET", f"/runs/{run_id}?token={token}", FOREIGN)
            stats.add(f"log by token {status}")
        elif recent and roll < 0.85:
            run = rng.choice(recent)
            status, _ = client.request("DELETE", f"/runs/{run[0]}")
            if status == 200:
                cancelled.append(run)
                cancelled = cancelled[-200:]
        elif cancelled:
            # A cancelled run replays its two events and ends; one forgotten since refuses the
            # token (401).
            run_id, token = rng.choice(cancelled)
            status, data = client.request("GET", f"/runs/{run_id}/events?token={token}", FOREIGN)
            if status == 200 and b"event: done" in data:
                stats.add("cancelled streams replayed")
            elif status == 401:
                stats.add("forgotten run's token refused")


class Subscriber:
    def __init__(self, run_id, token, trusted):
        target = f"/runs/{run_id}/events" + ("" if trusted else f"?token={token}")
        self.run_id = run_id
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT)
        origin = "" if trusted else "Origin: https://evil.example\r\n"  # the token admits it
        self.sock.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n{origin}\r\n".encode())
        self.sock.setblocking(False)
        self.data = b""

    def read(self):
        """Reads what has arrived; returns how the stream ended, or None while it is open."""
        try:
            chunk = self.sock.recv(65536)
        except BlockingIOError:
            return None
        except OSError:
            return "reset"
        if not chunk:
            return "closed by the helper"
        self.data += chunk
        if self.data.endswith(b"\r\n0\r\n\r\n"):
            if b"event: error" in self.data and b"unknown_run" in self.data:
                return "ended: unknown run (forgotten)"
            if b"event: done" in self.data:
                return "ended: done"
            return "ended: other"
        if len(self.data) > 1 << 20:
            return "too much data"
        return None

    def close(self):
        self.sock.close()


def sse_worker(control, seed, size=32):
    """Keeps about `size` event streams open on running runs: new subscribers join, some leave,
    some runs are cancelled (their streams end with done), and the rest are forgotten by the
    registry as runs_worker registers past the cap (their streams end with the unknown-run
    event)."""
    rng = random.Random(seed)
    client = Client()
    subs = []

    def close_all():
        client.close()
        for s in subs:
            s.close()
        subs.clear()

    while control.checkpoint(close_all):
        if len(subs) < size:
            status, data = client.request("POST", "/runs", JSON, json.dumps({"skill_id": "sse"}))
            if status == 200:
                answer = json.loads(data)
                try:
                    subs.append(Subscriber(answer["run_id"], answer["stream_token"],
                                           rng.random() < 0.3))
                    stats.add("subscribers joined")
                except OSError:
                    stats.add("transport errors")
        roll = rng.random()
        if subs and roll < 0.05:
            subs.pop(rng.randrange(len(subs))).close()
            stats.add("subscribers left")
        elif subs and roll < 0.10:
            client.request("DELETE", f"/runs/{rng.choice(subs).run_id}")
        ready, _, _ = select.select([s.sock for s in subs], [], [], 0.01) if subs else ([], [], [])
        ready = set(ready)
        for s in list(subs):
            if s.sock not in ready:
                continue
            end = s.read()
            if end is not None:
                stats.add(end)
                s.close()
                subs.remove(s)


def sample():
    fields = {}
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()[0] if value.split() else ""
    fds = len(os.listdir(f"/proc/{PID}/fd"))
    return int(fields["RssAnon"]), int(fields["VmRSS"]), fds, int(fields["Threads"])


def main():
    logs = os.path.join(HOME, "logs", "runs")
    os.makedirs(logs, exist_ok=True)
    for run_id in LOG_RUNS:
        with open(os.path.join(logs, run_id + ".log"), "w") as f:
            f.write("soak log line\n" * 200)

    workers = [(mixed_worker, 3), (runs_worker, 1), (sse_worker, 1)]
    control = Control(sum(n for _, n in workers))
    threads = []
    seed = 1
    for fn, n in workers:
        for _ in range(n):
            t = threading.Thread(target=fn, args=(control, seed), daemon=True)
            seed += 1
            threads.append(t)

    rss, vm, fds, nthreads = sample()
    print(f"  idle before traffic: RssAnon {rss} KiB, VmRSS {vm} KiB, {fds} descriptors, "
          f"{nthreads} threads", flush=True)
    for t in threads:
        t.start()
    samples = []
    for minute in range(1, MINUTES + 1):
        time.sleep(59)
        if not control.pause():
            print("  the workers did not stop within 30 s", flush=True)
        time.sleep(1)
        rss, vm, fds, nthreads = sample()
        samples.append((rss, fds))
        counts = stats.take()
        detail = ", ".join(f"{k} {v}" for k, v in sorted(counts.items()) if k != "requests")
        print(f"  minute {minute:>2}: RssAnon {rss} KiB (VmRSS {vm} KiB), {fds} descriptors, "
              f"{nthreads} threads; {counts.get('requests', 0)} requests; {detail}", flush=True)
        control.resume(stop=minute == MINUTES)
    for t in threads:
        t.join(TIMEOUT)

    if len(samples) < 2:
        print("  ok? one minute only: nothing to compare with the first minute's level")
        return
    ref_rss, ref_fds = samples[0]
    allowed = max(ref_rss // 10, 512)
    top_rss = max(r for r, _ in samples[1:])
    top_fds = max(f for _, f in samples[1:])
    verdict = "ok" if top_rss - ref_rss <= allowed and top_fds <= ref_fds else "MISS"
    print(f"  after the first minute: RssAnon {ref_rss} KiB, highest later {top_rss} KiB "
          f"({top_rss - ref_rss:+d} KiB, allowed +{allowed}); descriptors {ref_fds}, highest "
          f"later {top_fds} (allowed +0): {verdict}")


if __name__ == "__main__":
    main()
