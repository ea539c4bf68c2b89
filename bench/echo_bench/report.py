"""The report: the registry's tables as markdown, with the run's machine, commit and worker count
and what each part that ran measures, and the results file they are appended to."""
import datetime
import os
import platform
import statistics
import subprocess
import time
from contextlib import suppress
from pathlib import Path

from .processes import SERVERS, name
from .registry import BY_ID, MAIN, MANY, of
from .results import notes, results, thread_counts
from .settings import BENCH, BIN, ROOT, ROUNDS, SECONDS, Run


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


def grid(table, kinds, ratios, errors_metric):
    """The rows of a table's parts, a median with its spread per kind and echo-server ÷ each ratio
    column's figure ((heading, figure(metric, better))), the rows nothing was measured for left
    out; then wrk's errors, when it counted any."""
    out = [
        "| Scenario | Unit | " + " | ".join(name(k) for k in kinds) + "".join(f" | {h}" for h, _ in ratios) + " |",
        "| --- | --- | " + " | ".join("---:" for _ in kinds) + " | ---:" * len(ratios) + " |",
    ]
    for metric, label, unit, better, dec in (row for part in of(table) for row in part.rows):
        if not any((metric, k) in results for k in kinds):
            continue
        e = med(metric, "echo")
        theirs = (figure(metric, better) for _, figure in ratios)
        cells = [cell(metric, k, dec) for k in kinds] + [f"{e / p:.2f}" if e is not None and p else "—" for p in theirs]
        out.append(f"| {label} | {unit} {better} | " + " | ".join(cells) + " |")
    if any((errors_metric, k) in results for k in kinds):
        errs = [f"{int(sum(results[(errors_metric, k)])):,}" if (errors_metric, k) in results else "—" for k in kinds]
        out.append("| wrk non-2xx + socket errors, all runs | count ↓ | " + " | ".join(errs) + " |" + " |" * len(ratios))
    return out


def measured(table, kinds):
    """What each of a table's parts that has a figure from any of kinds measures."""
    ran = [p for p in of(table) if any((metric, k) in results for metric, *_ in p.rows for k in kinds)]
    return ["", *(f"- **{p.id}** {p.title} ({p.stage}): {p.measures}." for p in ran)]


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
    out = [
        f"## Run of {datetime.datetime.now():%Y-%m-%d %H:%M}",
        "",
        f"{os.cpu_count()} cores ({cpu}), kernel {platform.release()}; {workers()}; commit {commit}; {versions}; "
        f"load average at start / end {load_before} / {loadavg()}; {minutes:.1f} min. Medians over {ROUNDS} "
        f"alternating rounds (wrk -t1, {SECONDS} s per run); ± is half the min–max range. "
        "Ratio = echo-server ÷ peer.",
        "",
        *grid(MAIN, SERVERS, [("÷ nginx 1w", lambda m, _: med(m, "nginx1")), ("÷ node", lambda m, _: med(m, "node"))],
              "wrk_errors"),
        "",
        "↑ higher is better, ↓ lower is better. nginx answers every request with a fixed ~150-byte JSON "
        "(`return 200`) and discards request bodies, so in the POSTs it only reads the upload; node is a plain "
        "`http.createServer` echo. Server CPU per request: utime + stime of the server's processes and threads "
        "over the wrk run, over the requests completed. What the rows measure:",
        *measured(MAIN, SERVERS),
    ]
    if not any((metric, s) in results for part in of(MAIN) for metric, *_ in part.rows for s in SERVERS):
        out = out[:3]  # a run of only the other tables' parts: no empty table, no notes on it
    out += many_table()
    out += platform_table()
    if notes:
        out += ["", "<details><summary>Notes from the run</summary>", ""]
        out += [f"- {n}" for n in notes]
        out += ["", "</details>"]
    return "\n".join(out)


def many_table():
    """The parts of many client threads and wake-ups as a table of their own, the echo server beside
    the kinds of nginx that ran, or nothing when none of them ran."""
    metrics = {metric for part in of(MANY) for metric, *_ in part.rows}
    kinds = sorted({k for m, k in results if m in metrics and k != "echo"}, key=lambda k: int(k[len("nginx"):]))
    if not kinds:
        return []
    kinds = ["echo", *kinds]

    def better_nginx(metric, better):
        theirs = [v for v in (med(metric, k) for k in kinds[1:]) if v is not None]
        return (max if better == "↑" else min)(theirs) if theirs else None

    return [
        "",
        f"Many client threads and wake-ups ({os.cpu_count()} cores, {workers()}); medians over {ROUNDS} rounds. "
        "Ratio = echo-server ÷ the better nginx.",
        "",
        *grid(MANY, kinds, [("÷ better nginx", better_nginx)], "wrk_errors_many"),
        *measured(MANY, kinds),
    ]


def platform_table():
    """The platforms part's figures as a table of its own, or nothing when it did not run."""
    part = BY_ID["platforms"]
    labels = list(part.peers)
    if not any((metric, label) in results for metric, *_ in part.rows for label in labels):
        return []
    out = [
        "",
        f"Platforms: {part.measures}; medians over {ROUNDS} rounds of {SECONDS} s.",
        "",
        "| Figure | Unit | " + " | ".join(labels) + " |",
        "| --- | --- | " + " | ".join("---:" for _ in labels) + " |",
    ]
    for metric, text, unit, better, dec in part.rows:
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
