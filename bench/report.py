#!/usr/bin/env python3
"""Statistics and tables for the bench scripts.

    report.py parse-wrk FILE LABEL ROUND TICKS HZ     one results line from a wrk --latency output
    report.py table RESULTS TITLE GROUP...            medians and paired ratios of wrk results
    report.py sse RESULTS                             the SSE fan-out table
    report.py samples TITLE TARGET_MS FILE REF_FILE   start-up times: median and p90

A GROUP is "SUBJECT:REFERENCE:CAPTION:TARGETS", where SUBJECT and REFERENCE are result labels and
TARGETS is a comma-separated list such as "rps>=1,cpu<=1" (ratios) or "p99<5000@" (an absolute
bound, in the row's unit, marked by a trailing "@"); "-" for none.

Ratios are medians of the per-round ratios (subject / reference of the same round), which cancels
most of the drift of a shared machine between rounds; the two value columns are plain medians.
"""
import re
import statistics
import sys

FIELDS = ["rps", "p50", "p99", "cpu"]
ROW_NAMES = {"rps": "req/s", "p50": "p50 (µs)", "p99": "p99 (µs)", "cpu": "server CPU/req (µs)"}


def parse_wrk(path, label, rnd, ticks, hz):
    out = open(path).read()
    reqs = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

    def lat(p):
        m = re.search(r"\s%s%%\s+([\d.]+)(us|ms|s)\b" % p, out)
        return float(m.group(1)) * {"us": 1, "ms": 1000, "s": 1e6}[m.group(2)]

    errors = 0
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    cpu_us = int(ticks) / int(hz) * 1e6 / max(reqs, 1)
    print(label, rnd, f"{rps:.1f}", f"{lat(50):.1f}", f"{lat(99):.1f}", f"{cpu_us:.2f}", errors)


def load(path):
    rows = {}
    for line in open(path):
        parts = line.split()
        if len(parts) < 7:
            continue
        label, rnd = parts[0], parts[1]
        rows.setdefault(label, {})[rnd] = {
            "rps": float(parts[2]), "p50": float(parts[3]), "p99": float(parts[4]),
            "cpu": float(parts[5]), "errors": int(parts[6])}
    return rows


def check(target, value, ratio):
    """'PASS'/'MISS' and the printed target, for 'rps>=1' (ratio) or 'p99<5000@' (absolute)."""
    m = re.match(r"(\w+)(>=|<=|<|>)([\d.]+)(@?)$", target)
    field, op, bound, absolute = m.group(1), m.group(2), float(m.group(3)), m.group(4) == "@"
    x = value if absolute else ratio
    ok = {">=": x >= bound, "<=": x <= bound, "<": x < bound, ">": x > bound}[op]
    unit = {"rps": " req/s", "p50": " µs", "p99": " µs", "cpu": " µs"}.get(field, "")
    shown = f"{op} {bound:g}" + (unit if absolute else " x ref")
    return field, shown, "ok" if ok else "MISS"


def fmt_value(field, v):
    return f"{v:.1f}" if field == "cpu" else f"{v:.0f}"


def table(path, title, groups):
    rows = load(path)
    print(title)
    misses = 0
    for group in groups:
        subject, reference, caption, targets = group.split(":", 3)
        s, r = rows.get(subject, {}), rows.get(reference, {})
        rounds = sorted(set(s) & set(r), key=int)
        if not rounds:
            print(f"  {caption}: no results")
            continue
        wanted = {}
        for t in ([] if targets == "-" else targets.split(",")):
            field = re.match(r"\w+", t).group(0)
            wanted[field] = t
        sname, rname = subject.split("/")[0], reference.split("/")[0]
        print(f"  {caption} ({len(rounds)} rounds)")
        print(f"    {'':22}{sname:>12}{rname:>12}{'ratio':>8}   target")
        for field in FIELDS:
            sv = statistics.median(s[k][field] for k in rounds)
            rv = statistics.median(r[k][field] for k in rounds)
            ratio = statistics.median(s[k][field] / r[k][field] if r[k][field] else float("nan")
                                      for k in rounds)
            verdict, shown = "", "-"
            if field in wanted:
                _, shown, verdict = check(wanted[field], sv, ratio)
                misses += verdict == "MISS"
            print(f"    {ROW_NAMES[field]:22}{fmt_value(field, sv):>12}{fmt_value(field, rv):>12}"
                  f"{ratio:8.2f}   {shown:14} {verdict}")
        errors = sum(s[k]["errors"] for k in rounds) + sum(r[k]["errors"] for k in rounds)
        if errors:
            print(f"    !! {errors} failed requests (non-2xx or socket errors)")
    return misses


def parse_kv(line):
    return {k: float(v) for k, v in (p.split("=", 1) for p in line.split())}


def sse(path):
    trials = {}
    for line in open(path):
        if line.strip():
            kv = parse_kv(line)
            trials.setdefault(int(kv["subscribers"]), []).append(kv)
    sizes = sorted(trials)
    med = lambda n, k: statistics.median(t[k] for t in trials[n])
    print("SSE fan-out: N subscribers of one run, then DELETE /runs/:id; medians over the trials")
    print(f"    {'':34}" + "".join(f"{f'N={n}':>12}" for n in sizes) + "   target (N=5000)")
    rows = [
        ("trials", lambda n: f"{len(trials[n])}", None),
        ("DELETE answered (ms)", lambda n: f"{med(n, 'delete_ms'):.2f}", ("delete_ms", 10.0, "<= 10 ms")),
        ("all have \"done\" p50 (ms)", lambda n: f"{med(n, 'p50_ms'):.1f}", None),
        ("all have \"done\" p99 (ms)", lambda n: f"{med(n, 'p99_ms'):.1f}", None),
        ("all have \"done\" max (ms)", lambda n: f"{med(n, 'max_ms'):.1f}", ("max_ms", 100.0, "<= 100 ms")),
        ("server CPU/subscriber (µs)", lambda n: f"{med(n, 'server_cpu_us_per_sub'):.1f}",
         ("server_cpu_us_per_sub", 20.0, "<= 20 µs")),
        ("  of which until the last byte (µs)", lambda n: f"{med(n, 'server_cpu_us_to_last_byte'):.1f}", None),
        ("fewest with both events", lambda n: f"{min(t['both'] for t in trials[n]):.0f}/{n}", None),
        ("client CPU share (median)", lambda n: f"{med(n, 'client_cpu_share'):.2f}", None),
        ("client CPU share (max)", lambda n: f"{max(t['client_cpu_share'] for t in trials[n]):.2f}",
         ("client", 0.5, "< 0.5 core")),
    ]
    misses = 0
    for name, cell, target in rows:
        line = f"    {name:34}" + "".join(f"{cell(n):>12}" for n in sizes)
        if target:
            key, bound, shown = target
            big = max(sizes)
            if key == "client":
                value = max(t["client_cpu_share"] for t in trials[big])
                ok = value < bound
            else:
                value = med(big, key)
                ok = 0 <= value <= bound
            line += f"   {shown:12} {'ok' if ok else 'MISS'}"
            misses += not ok
        print(line)
    for n in sizes:
        incomplete = [t for t in trials[n] if t["both"] < n or t["max_ms"] < 0]
        if incomplete:
            print(f"    !! N={n}: {len(incomplete)} trial(s) where not every subscriber got both events")
            misses += 1
    if len(sizes) > 1:
        lo, hi = sizes[0], sizes[-1]
        ratio = med(hi, "server_cpu_us_per_sub") / med(lo, "server_cpu_us_per_sub")
        print(f"    CPU per subscriber, N={hi} against N={lo} of the same run: {ratio:.2f}x")
    return misses


def samples(title, target_ms, path, ref_path):
    xs = sorted(float(l) for l in open(path) if l.strip())
    rs = sorted(float(l) for l in open(ref_path) if l.strip())
    p90 = lambda v: v[min(len(v) - 1, int(0.9 * len(v) + 0.999999) - 1)]
    m, rm = statistics.median(xs), statistics.median(rs)
    print(title)
    print(f"    {'':34}{'helper':>10}{'spawn':>10}{'ratio':>8}   target")
    ok = m < float(target_ms)
    print(f"    {'median (ms)':34}{m:10.2f}{rm:10.2f}{m / rm:8.1f}   < {target_ms} ms     {'ok' if ok else 'MISS'}")
    print(f"    {'p90 (ms)':34}{p90(xs):10.2f}{p90(rs):10.2f}{p90(xs) / p90(rs):8.1f}   -")
    print(f"    {'min / max (ms)':34}{xs[0]:5.1f}/{xs[-1]:<5.1f}{rs[0]:5.1f}/{rs[-1]:<5.1f}")
    print(f"    ({len(xs)} starts; 'spawn' = spawning /bin/true and waiting for it, the floor)")
    return 0 if ok else 1


def main(argv):
    cmd = argv[1]
    if cmd == "parse-wrk":
        parse_wrk(*argv[2:7])
        return 0
    if cmd == "table":
        table(argv[2], argv[3], argv[4:])
        return 0
    if cmd == "sse":
        sse(argv[2])
        return 0
    if cmd == "samples":
        samples(*argv[2:6])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
