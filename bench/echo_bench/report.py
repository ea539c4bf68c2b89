"""The report: the rows of each table, the tables as markdown with the run's machine, commit and
worker count, and the results file they are appended to."""
import datetime
import os
import platform
import statistics
import subprocess
import time
from contextlib import suppress
from pathlib import Path

from .platforms import PLATFORM_BUILDS, PLATFORM_ROWS
from .processes import SERVERS, name
from .results import notes, results, thread_counts
from .scenarios import CLIENT_THREADS, MANY, PIPELINE, WRK
from .settings import (
    BENCH,
    BIG_ECHOES,
    BIN,
    CALLS,
    ESCAPER_REPS,
    POSTS,
    ROOT,
    ROUNDS,
    SECONDS,
    SLOW_CLIENTS,
    WAKE_CONNS,
    WAKE_SECONDS,
    Run,
)

# The table: metric, label, unit, ↑ (higher is better) or ↓, decimals. No latency for a
# pipelined scenario: wrk times a whole batch, then "corrects" the samples for an interval
# between requests it takes from the replies counted, which puts most of them below its
# minimum, where its percentiles do not look (p99 comes out as 0).
ROWS = [
    row
    for scen, label, _conns, env in WRK
    for row in (
        (f"{scen}_rps", f"{scen} {label}", "req/s", "↑", 0),
        *(
            ()
            if "BENCH_PIPELINE" in env
            else (
                (f"{scen}_p50", f"{scen} p50 latency", "ms", "↓", 2),
                (f"{scen}_p99", f"{scen} p99 latency", "ms", "↓", 2),
            )
        ),
        (f"{scen}_cpu", f"{scen} server CPU per request", "µs", "↓", 1),
    )
]
ROWS += [
    ("S5_mibs", f"S5 8 MiB POST of letters echoed, {POSTS} sequential on one conn", "MiB/s", "↑", 1),
    ("S8_mibs", f"S8 8 MiB JSON POST echoed, {POSTS} sequential, new conn each", "MiB/s", "↑", 1),
    ("S6_kib", "S6 RSS per idle keep-alive conn", "KiB", "↓", 2),
    ("S7_kib", "S7 RSS of the idle server", "KiB", "↓", 0),
    ("S9_peak", f"S9 {SLOW_CLIENTS} slow readers of 8 MiB echoes: peak RSS", "MiB", "↓", 1),
    ("S9_served", "S9 small GETs meanwhile: served", "count", "↑", 0),
    ("S9_failed", "S9 small GETs meanwhile: failed or over 5 s", "count", "↓", 0),
    ("S10_before", "S10 RSS before a burst of 6 × 8 MiB echoes", "MiB", "↓", 1),
    ("S10_peak", "S10 RSS peak during the burst", "MiB", "↓", 1),
    ("S10_after", "S10 RSS 5 s after the burst", "MiB", "↓", 1),
    ("S11_exact", f"S11 {BIG_ECHOES} concurrent 32 MiB echoes: byte-exact", f"of {BIG_ECHOES}", "↑", 0),
    ("S11_peak", "S11 peak RSS", "MiB", "↓", 1),
    ("instr_get", "Instructions per GET (callgrind)", "instr", "↓", 0),
    ("instr_post", "Instructions per POST 1 KiB JSON (callgrind)", "instr", "↓", 0),
    ("sys_get_seq", "System calls per GET, 1 conn sequential", "calls", "↓", 2),
    ("sys_get_load", "System calls per GET, wrk -c50 under strace", "calls", "↓", 2),
    ("sys_post_seq", "System calls per POST 1 KiB JSON, 1 conn sequential", "calls", "↓", 2),
    ("sys_post_load", "System calls per POST 1 KiB JSON, wrk -c50 under strace", "calls", "↓", 2),
    ("instr_conn", "Instructions per new connection: GET, reply, client closes (callgrind)", "instr", "↓", 0),
    ("instr_conn_close", "Instructions per new connection: GET with Connection: close (callgrind)", "instr", "↓", 0),
    ("sys_conn", "System calls per new connection: GET, reply, client closes", "calls", "↓", 2),
    ("sys_conn_close", "System calls per new connection: GET with Connection: close", "calls", "↓", 2),
]
# The table of many client threads and wake-ups, in the same form.
MANY_ROWS = [
    row
    for scen, label, _conns, _env in MANY
    for row in (
        (f"{scen}_rps", f"{scen} {label}", "req/s", "↑", 0),
        (f"{scen}_p50", f"{scen} p50 latency", "ms", "↓", 2),
        (f"{scen}_p99", f"{scen} p99 latency", "ms", "↓", 2),
        (f"{scen}_cpu", f"{scen} server CPU per request", "µs", "↓", 1),
    )
] + [
    ("S16_idle", "S16 wake-ups per second, idle", "1/s", "↓", 1),
    ("S16_conns", f"S16 wake-ups per second, {WAKE_CONNS:,} idle keep-alive conns", "1/s", "↓", 1),
]


def med(metric, server):
    v = results.get((metric, server))
    return statistics.median(v) if v else None


def cell(metric, server, dec):
    """The median with its spread, half the min–max range, or a dash when nothing was measured."""
    v = results.get((metric, server))
    if not v:
        return "—"
    m = statistics.median(v)
    spread = f" ±{(max(v) - min(v)) / 2 / abs(m) * 100:.0f}%" if len(v) > 1 and m else ""
    return f"{m:,.{dec}f}{spread}"


def run_text(*cmd):
    """What a version or status command prints (some print to standard error), or "?"."""
    with suppress(OSError):
        r = subprocess.run(cmd, capture_output=True, text=True, cwd=ROOT)
        if r.returncode == 0 or cmd[0] != "git":
            return (r.stdout + r.stderr).strip()
    return "?"


def loadavg():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def workers():
    """The CPU count the echo server was told (--cpus) and its threads as /proc/<pid>/task
    showed them, one value per distinct count seen on the servers that ran unwrapped."""
    told = f"echo-server told {Run.cpus} CPUs (--cpus), " if Run.cpus else ""
    seen = "/".join(str(n) for n in sorted(thread_counts.get("echo", ()))) or "?"
    return f"{told}echo-server threads {seen} (/proc/<pid>/task)"


def table(started, load_before):
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    commit = run_text("git", "rev-parse", "--short", "HEAD")
    if run_text("git", "status", "--porcelain", "--", "packages", "CMakeLists.txt"):
        commit += "+local changes"
    if "BENCH_BIN" in os.environ:
        commit += f" (echo-server: {BIN}, built apart)"
    wrk_version = (run_text("wrk", "-v").split()[1:2] or ["?"])[0]
    versions = f"nginx {run_text('nginx', '-v').rsplit('/', 1)[-1]}, node {run_text('node', '-v')}, wrk {wrk_version}"
    minutes = (time.monotonic() - started) / 60
    escaper_ran = any(metric.startswith("esc:") for metric, _ in results)
    out = [
        f"## Run of {datetime.datetime.now():%Y-%m-%d %H:%M}",
        "",
        f"{os.cpu_count()} cores ({cpu}), kernel {platform.release()}; {workers()}; commit {commit}; {versions}; "
        f"load average at start / end {load_before} / {loadavg()}; {minutes:.1f} min. Medians over {ROUNDS} "
        f"alternating rounds (wrk -t1, {SECONDS} s per run); ± is half the min–max range. "
        "Ratio = echo-server ÷ peer.",
        "",
        "| Scenario | Unit | " + " | ".join(name(s) for s in SERVERS) + " | ÷ nginx 1w | ÷ node |",
        "| --- | --- | " + " | ".join("---:" for _ in SERVERS) + " | ---: | ---: |",
    ]
    for metric, label, unit, better, dec in ROWS:
        if not any((metric, s) in results for s in SERVERS):
            continue
        e = med(metric, "echo")
        peers = (med(metric, peer) for peer in ("nginx1", "node"))
        ratios = [f"{e / p:.2f}" if e is not None and p else "—" for p in peers]
        cells = [cell(metric, s, dec) for s in SERVERS] + ratios
        out.append(f"| {label} | {unit} {better} | " + " | ".join(cells) + " |")
    if any(("wrk_errors", s) in results for s in SERVERS):
        errs = [f"{int(sum(results[('wrk_errors', s)])):,}" if ("wrk_errors", s) in results else "—" for s in SERVERS]
        out.append("| wrk non-2xx + socket errors, all runs | count ↓ | " + " | ".join(errs) + " | | |")
    out += [
        "",
        "↑ higher is better, ↓ lower is better. nginx answers every request with a fixed ~150-byte JSON "
        "(`return 200`) and discards request bodies, so in S3, S5 and S8 it only reads the upload; node is a plain "
        "`http.createServer` echo. Server CPU per request: utime + stime of the server's processes and threads "
        "over the wrk run, over the requests completed. nginx RSS: S6 sums the workers, S7 master + workers. "
        "S9 and S11 run on the echo server only, S10 on the echo server and node, each on a fresh instance; "
        "S9's small GETs go on new connections every 50 ms, each allowed 5 s. Instruction and system-call counts: "
        f"a run with {CALLS} keep-alive requests on one connection minus a run without them, idle for as long; "
        "nginx there runs as a single process (master_process off). Per new connection: "
        f"{CALLS} connections one after the other, each connect, one GET and its reply, and the end of the "
        "connection (the client's shutdown answered by the server's close, or the server's close after "
        "Connection: close), minus a run without them. "
        f"S12 writes {PIPELINE} GETs at once on each connection and the next {PIPELINE} once all replies are in; "
        "req/s and CPU per request count replies; wrk's latencies are no measure there and are left out."
        + (f" Escaper rows: medians of {ESCAPER_REPS} repetitions of bench/json_escape_bench." if escaper_ran else ""),
    ]
    if not any((metric, s) in results for metric, *_ in ROWS for s in SERVERS):
        out = out[:3]  # a run of only the other tables' parts: no empty table, no notes on it
    out += many_table()
    out += platform_table()
    if notes:
        out += ["", "<details><summary>Notes from the run</summary>", ""]
        out += [f"- {n}" for n in notes]
        out += ["", "</details>"]
    return "\n".join(out)


def many_table():
    """S13-S16 as a table of their own, the echo server beside nginx with 4 workers and with as
    many as the echo server has threads, or nothing when none of them ran."""
    metrics = {metric for metric, *_ in MANY_ROWS}
    kinds = sorted({k for m, k in results if m in metrics and k != "echo"}, key=lambda k: int(k[len("nginx"):]))
    if not kinds:
        return []
    kinds = ["echo", *kinds]
    out = [
        "",
        f"Many client threads and wake-ups ({os.cpu_count()} cores, {workers()}): S13–S15 are S1, S2 and S4 driven by wrk "
        f"-t{CLIENT_THREADS}, S16 counts the context switches of every thread of the server over "
        f"{WAKE_SECONDS} s (/proc/<pid>/task/*/status), idle 1 s after start-up and then right after "
        f"{WAKE_CONNS:,} connections each had one GET answered; medians over {ROUNDS} rounds. "
        "Ratio = echo-server ÷ the better nginx.",
        "",
        "| Scenario | Unit | " + " | ".join(name(k) for k in kinds) + " | ÷ better nginx |",
        "| --- | --- | " + " | ".join("---:" for _ in kinds) + " | ---: |",
    ]
    for metric, text, unit, better, dec in MANY_ROWS:
        if not any((metric, k) in results for k in kinds):
            continue
        e = med(metric, "echo")
        theirs = [v for v in (med(metric, k) for k in kinds[1:]) if v is not None]
        best = (max if better == "↑" else min)(theirs) if theirs else None
        ratio = f"{e / best:.2f}" if e is not None and best else "—"
        out.append(f"| {text} | {unit} {better} | " + " | ".join(cell(metric, k, dec) for k in kinds) + f" | {ratio} |")
    if any(("wrk_errors_many", k) in results for k in kinds):
        errs = [f"{int(sum(results[('wrk_errors_many', k)])):,}" if ("wrk_errors_many", k) in results else "—" for k in kinds]
        out.append("| wrk non-2xx + socket errors, all runs | count ↓ | " + " | ".join(errs) + " | |")
    return out


def platform_table():
    """The platforms part's figures as a table of its own, or nothing when it did not run."""
    labels = [label for label, *_ in PLATFORM_BUILDS]
    if not any((metric, label) in results for metric, *_ in PLATFORM_ROWS for label in labels):
        return []
    out = [
        "",
        "Platforms, for orientation only: the same build of each target serving GETs, the server (with its "
        "emulator, and Wine's wineserver) pinned to one core and wrk to another; medians over "
        f"{ROUNDS} rounds of {SECONDS} s.",
        "",
        "| Figure | Unit | " + " | ".join(labels) + " |",
        "| --- | --- | " + " | ".join("---:" for _ in labels) + " |",
    ]
    for metric, text, unit, better, dec in PLATFORM_ROWS:
        cells = []
        for label in labels:
            v = results.get((metric, label))
            cells.append(f"{statistics.median(v):,.{dec}f}" if v else "—")
        out.append(f"| {text} | {unit} {better} | " + " | ".join(cells) + " |")
    return out


def save(text):
    """Appends the report to <date>-<cores>cores.md (with -told<N> when --cpus was given) in
    BENCH_RESULTS, or bench/results; returns the file's path."""
    results_dir = Path(os.environ.get("BENCH_RESULTS") or BENCH / "results").resolve()
    results_dir.mkdir(parents=True, exist_ok=True)
    told = f"-told{Run.cpus}" if Run.cpus else ""
    path = results_dir / f"{datetime.date.today()}-{os.cpu_count()}cores{told}.md"
    with open(path, "a") as f:
        f.write("\n" if path.stat().st_size else "# Benchmark results\n\n")
        f.write(text + "\n")
    return path
