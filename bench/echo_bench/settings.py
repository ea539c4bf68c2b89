"""The run's settings: paths, the environment knobs, the parts chosen (registry.py names them all),
and the options of this run."""
import os
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
BENCH = ROOT / "bench"
BIN = Path(os.environ.get("BENCH_BIN") or ROOT / "build/release/packages/echo-server/echo-server").resolve()
MIB = 1 << 20
CLK_TCK = os.sysconf("SC_CLK_TCK")


def knob(name, default):
    return int(os.environ.get(name, default))


SECONDS = knob("BENCH_SECONDS", 4)
ROUNDS = knob("BENCH_ROUNDS", 3)
IDLE_CONNS = knob("BENCH_IDLE_CONNS", 10000)
CALLS = knob("BENCH_CALLS", 2000)
POSTS = knob("BENCH_POSTS", 20)
SLOW_CLIENTS = knob("BENCH_SLOW_CLIENTS", 100)
BIG_ECHOES = knob("BENCH_BIG_ECHOES", 20)
WAKE_CONNS = knob("BENCH_WAKE_CONNS", 1000)
WAKE_SECONDS = knob("BENCH_WAKE_SECONDS", 3)
ESCAPER_REPS = max(3, ROUNDS)


def parts(name):
    return {s.strip().lower() for s in os.environ.get(name, "").split(",") if s.strip()}


SKIP, ONLY = parts("BENCH_SKIP"), parts("BENCH_ONLY")


def wanted(part, tool=None):
    """Whether a part runs: a scenario, or a count figure (get, post, conn) under a tool."""
    names = {part.lower(), tool} - {None}
    return not names & SKIP and (not ONLY or bool(names & ONLY))


class Run:
    """What one run decides as it starts: the CPU count the echo server is told (--cpus, None
    for the machine's own) and the scratch directory every working file goes to."""

    cpus = None
    work = None
