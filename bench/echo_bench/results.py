"""The figures and notes a run collects, and the log it writes as it goes."""
import sys
import time
from collections import defaultdict

results = defaultdict(list)  # (metric, server) -> one value per round
notes = []
thread_counts = defaultdict(set)  # server kind -> thread counts seen in /proc/<pid>/task


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def note(msg):
    notes.append(msg)
    log("note: " + msg)


def record(metric, server, value):
    results[(metric, server)].append(float(value))


def attempt(what, fn, *args):
    """fn(*args), or None with a note when it fails: one failed measurement must not cost
    the figures of all the others."""
    try:
        return fn(*args)
    except Exception as e:  # noqa: BLE001
        note(f"{what} failed: {type(e).__name__}: {e}")
        return None
