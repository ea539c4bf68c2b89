"""The escaper microbenchmark (bench/json_escape_bench.cpp, Google Benchmark): built in
build/bench when the tree defines it, its medians added to the table."""
import json
import os
import subprocess
import sys

from .results import log, note, record
from .settings import BENCH, ESCAPER_REPS, ROOT

# The escaper's rows in the table, one per case, known once it has run.
ROWS = []


def build_escaper():
    """Builds json_escape_bench (Google Benchmark) in build/bench when the tree defines it."""
    if not (BENCH / "json_escape_bench.cpp").exists():
        note("escaper microbenchmark: no bench/json_escape_bench.cpp, skipped")
        return None
    out = ROOT / "build/bench"
    config = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DECHO_TESTS=OFF", "-DECHO_BENCH=ON"]
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(out), *config], check=True, stdout=sys.stderr)
    targets = subprocess.run(["ninja", "-C", str(out), "-t", "targets", "all"], capture_output=True, text=True).stdout
    if not any(line.startswith("json_escape_bench:") for line in targets.splitlines()):
        note("escaper microbenchmark: the build defines no json_escape_bench target, skipped")
        return None
    subprocess.run(["cmake", "--build", str(out), "--target", "json_escape_bench"], check=True, stdout=sys.stderr)
    return next(p for p in out.rglob("json_escape_bench") if p.is_file() and os.access(p, os.X_OK))


def escaper(exe):
    """Medians of the escaper microbenchmark's repetitions, in GB/s of input where it counts bytes."""
    log(f"escaper microbenchmark, {ESCAPER_REPS} repetitions")
    out = subprocess.run(
        [exe, f"--benchmark_repetitions={ESCAPER_REPS}", "--benchmark_report_aggregates_only=true",
         "--benchmark_format=json"],
        capture_output=True, text=True, check=True,
    )
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"]
        if "bytes_per_second" in b:
            ROWS.append((f"esc:{name}", f"Escaper {name} (Google Benchmark)", "GB/s", "↑", 2))
            record(f"esc:{name}", "echo", b["bytes_per_second"] / 1e9)
        else:
            ROWS.append((f"esc:{name}", f"Escaper {name} (Google Benchmark)", b["time_unit"], "↓", 1))
            record(f"esc:{name}", "echo", b["real_time"])
