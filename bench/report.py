#!/usr/bin/env python3
"""Turns the measurements of bench/run.sh into one markdown table (medians over rounds)."""
import argparse
import datetime
import os
import platform
import statistics
from collections import defaultdict

SERVERS = ["echo", "nginx1", "nginx2", "node"]
HEAD = ["echo-server", "nginx 1w", "nginx 2w", "node"]

# metric, label, unit, better ("hi"/"lo"), decimals
ROWS = [
    ("s1_rps", "S1 GET /echo?x=1, keep-alive, 50 conns", "req/s", "hi", 0),
    ("s1_p99", "S1 p99 latency", "ms", "lo", 2),
    ("s2_rps", "S2 POST 1 KiB, keep-alive, 50 conns", "req/s", "hi", 0),
    ("s3_rps", "S3 POST 64 KiB (chunked echo), 16 conns", "req/s", "hi", 0),
    ("s4_rps", "S4 Connection: close, 16 conns", "req/s", "hi", 0),
    ("s5_mibs", "S5 8 MiB POST echoed, 20 sequential", "MiB/s", "hi", 1),
    ("s6_kib_per_conn", "S6 RSS per idle keep-alive conn", "KiB", "lo", 2),
    ("s7_rss", "S7 RSS of the idle server", "KiB", "lo", 0),
    ("instr", "Instructions per GET (callgrind)", "instr", "lo", 0),
    ("sys_seq", "System calls per GET, 1 conn sequential", "calls", "lo", 2),
    ("sys_load", "System calls per GET, wrk -c50 under strace", "calls", "lo", 2),
]


def fmt(v, dec):
    if v is None:
        return "—"
    return f"{v:,.{dec}f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("notes")
    for k in ("load", "rounds", "seconds", "idle", "calls", "commit", "nginx", "node", "wrk"):
        ap.add_argument("--" + k, default="?")
    a = ap.parse_args()

    vals = defaultdict(list)
    for line in open(a.results):
        metric, server, _round, value = line.rstrip("\n").split("\t")
        vals[(metric, server)].append(float(value))

    def med(metric, server):
        v = vals.get((metric, server))
        return statistics.median(v) if v else None

    def spread(metric, server):
        v = vals.get((metric, server))
        if not v or len(v) < 2:
            return ""
        m = statistics.median(v)
        return "" if not m else f" ±{(max(v) - min(v)) / 2 / abs(m) * 100:.0f}%"

    out = []
    cpu = "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    out.append(f"## Run of {now}")
    out.append("")
    out.append(
        f"{os.cpu_count()} cores ({cpu}), kernel {platform.release()}; commit {a.commit}; "
        f"nginx {a.nginx}, node {a.node}, wrk {a.wrk}; load average at start / end {a.load}. Medians over {a.rounds} alternating rounds "
        f"(wrk -t1, {a.seconds} s per run); ± is half the min–max range. Ratio = echo-server ÷ peer."
    )
    out.append("")
    out.append("| Scenario | Unit | " + " | ".join(HEAD) + " | ÷ nginx 1w | ÷ node |")
    out.append("| --- | --- | " + " | ".join(["---:"] * len(HEAD)) + " | ---: | ---: |")
    for metric, label, unit, better, dec in ROWS:
        cells = []
        for s in SERVERS:
            m = med(metric, s)
            cells.append(fmt(m, dec) + (spread(metric, s) if m is not None else ""))
        e = med(metric, "echo")
        ratios = []
        for peer in ("nginx1", "node"):
            p = med(metric, peer)
            ratios.append(f"{e / p:.2f}" if e is not None and p else "—")
        arrow = "↑" if better == "hi" else "↓"
        out.append(f"| {label} | {unit} {arrow} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")
    errs = []
    for s in SERVERS:
        v = vals.get(("wrk_errors", s))
        errs.append(f"{int(sum(v)):,}" if v else "—")
    out.append("| wrk non-2xx + socket errors, all runs | count ↓ | " + " | ".join(errs) + " | | |")
    out.append("")
    out.append(
        "↑ higher is better, ↓ lower is better. nginx answers every request with a fixed "
        "~150-byte JSON (`return 200`) and discards request bodies, so in S3 and S5 it only "
        "reads the upload; node is a plain `http.createServer` echo. nginx RSS: S6 sums the "
        "workers, S7 master + workers. Instruction and system-call counts: a run with "
        f"{a.calls} keep-alive GETs on one connection minus a run without them, idle for as long; "
        "nginx there runs as a single process (master_process off)."
    )
    notes = [n.rstrip("\n") for n in open(a.notes) if n.strip()]
    if notes:
        out.append("")
        out.append("<details><summary>Notes from the run</summary>")
        out.append("")
        for n in notes:
            out.append(f"- {n}")
        out.append("")
        out.append("</details>")
    print("\n".join(out))


if __name__ == "__main__":
    main()
