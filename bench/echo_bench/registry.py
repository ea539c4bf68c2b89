"""The bench's parts, each written once: id, title, what it measures, its rows, the peers it runs
on, the table it fills, when in a run it runs and the function that runs it. The run order, the
tables, the parts BENCH_SKIP and BENCH_ONLY take and the list in CONTRIBUTING.md
(bench.py --list-markdown) all come from SCENARIOS, which lists the parts by id."""
from dataclasses import dataclass
from functools import partial
from typing import Callable

from . import counts, escaper, platforms, scenarios
from .processes import SERVERS, name
from .settings import (
    BIG_ECHOES,
    CALLS,
    ESCAPER_REPS,
    IDLE_CONNS,
    POSTS,
    SLOW_CLIENTS,
    WAKE_CONNS,
    WAKE_SECONDS,
)

# The tables of the report.
MAIN, MANY, PLATFORMS = "main", "many", "platforms"

# When a part runs, in the order of a run, and what the list says of it. In MAIN each round runs
# the PEERS parts, then the FRESH ones; in MANY all rounds of the PEERS parts come first.
PEERS = "long-running, every round"
FRESH = "a fresh instance, every round"
ONCE = "a fresh instance, once"
COUNTS = "a fresh instance per count"
BUILDS = "each build in turn, every round"
ALONE = "a program of its own"

# Stands for nginx with as many workers as the echo server has threads, counted as the run starts.
NGINX_PER_THREAD = "nginx-per-thread"
PIPELINE = 16
CLIENT_THREADS = 4


@dataclass(frozen=True)
class Scenario:
    id: str  # the part's name in BENCH_SKIP and BENCH_ONLY when it is one (S<n>, escaper, platforms)
    title: str  # the load, as the first row's label says it
    measures: str  # markdown, for the report's notes and CONTRIBUTING.md
    rows: list  # (metric, label, unit, ↑ or ↓, decimals), in the table's order
    peers: tuple  # the kinds it runs on (processes.name), or the builds
    table: str
    stage: str
    run: Callable
    unit: str = ""  # for the list, where the rows are known only once it has run

    @property
    def units(self):
        return self.unit or ", ".join(dict.fromkeys(unit for _, _, unit, _, _ in self.rows))


WRK_MEASURES = "requests/s, p50 and p99 latency, and server CPU time per request"


def wrk_part(sid, title, conns, env, measures=WRK_MEASURES, table=MAIN, peers=tuple(SERVERS), threads=1):
    """A wrk run of request.lua: req/s and server CPU per request, with wrk's latencies unless
    the requests are pipelined (wrk times a whole batch, then "corrects" the samples for an
    interval between requests it takes from the replies counted, which puts most of them below
    its minimum, where its percentiles do not look: p99 comes out as 0)."""
    pipelined = "BENCH_PIPELINE" in env
    latency = [] if pipelined else [
        (f"{sid}_p50", f"{sid} p50 latency", "ms", "↓", 2),
        (f"{sid}_p99", f"{sid} p99 latency", "ms", "↓", 2),
    ]
    rows = [
        (f"{sid}_rps", f"{sid} {title}", "req/s", "↑", 0),
        *latency,
        (f"{sid}_cpu", f"{sid} server CPU per request", "µs", "↓", 1),
    ]
    errors = "wrk_errors" if table == MAIN else "wrk_errors_many"
    run = partial(scenarios.wrk_scenario, conns=conns, env=env, threads=threads, errors_metric=errors)
    return Scenario(sid, title, measures, rows, peers, table, PEERS, run)


def many(sid, like):
    """One of the wrk parts driven by CLIENT_THREADS client threads, beside nginx with 4 workers
    and with as many as the echo server has threads."""
    base = next(s for s in SCENARIOS if s.id == like)
    conns, env = base.run.keywords["conns"], base.run.keywords["env"]
    title = f"{base.title}, wrk -t{CLIENT_THREADS}"
    return wrk_part(sid, title, conns, env, base.measures, MANY, ("echo", "nginx4", NGINX_PER_THREAD), CLIENT_THREADS)


# The counts' requests and new connections: metric suffix, as the rows name them.
REQUESTS = (("get", "GET"), ("post", "POST 1 KiB JSON"))
ENDS = (("conn", "GET, reply, client closes"), ("conn_close", "GET with Connection: close"))


def count_part(pid, title, measures, peers, rows):
    """Figures of counts.counts(), which runs all of them and chooses the figures and tools itself."""
    return Scenario(pid, title, measures, rows, peers, MAIN, COUNTS, counts.counts)


SCENARIOS = [
    wrk_part("S1", "GET /echo?x=1, keep-alive, 50 conns", 50, {}),
    wrk_part("S2", "POST 1 KiB, keep-alive, 50 conns", 50, {"BENCH_BODY_BYTES": "1024"}),
    wrk_part("S3", "POST 64 KiB (chunked echo), 16 conns", 16, {"BENCH_BODY_BYTES": "65536"}),
    wrk_part("S4", "Connection: close, 16 conns", 16, {"BENCH_CLOSE": "1"}),
    Scenario(
        "S5",
        f"8 MiB POST of letters echoed, {POSTS} sequential on one conn",
        f"MiB/s of request body: {POSTS} POSTs of 8 MiB of letters and digits, one after the other on "
        "one keep-alive connection, each echo read to the end",
        [("S5_mibs", f"S5 8 MiB POST of letters echoed, {POSTS} sequential on one conn", "MiB/s", "↑", 1)],
        tuple(SERVERS),
        MAIN,
        PEERS,
        partial(scenarios.post_scenario, body=scenarios.LETTERS_8M, content_type="text/plain", keep_alive=True),
    ),
    Scenario(
        "S6",
        "RSS per idle keep-alive conn",
        f"what each of {IDLE_CONNS:,} keep-alive connections, idle after one GET answered "
        "(`bench/idle_client.c`), adds to the RSS (`VmRSS` before and after; nginx: the sum of its workers)",
        [("S6_kib", "S6 RSS per idle keep-alive conn", "KiB", "↓", 2)],
        tuple(SERVERS),
        MAIN,
        FRESH,
        scenarios.idle_memory,
    ),
    Scenario(
        "S7",
        "RSS of the idle server",
        "RSS of the server just started (nginx: master and workers)",
        [("S7_kib", "S7 RSS of the idle server", "KiB", "↓", 0)],
        tuple(SERVERS),
        MAIN,
        FRESH,
        scenarios.idle_memory,
    ),
    Scenario(
        "S8",
        f"8 MiB JSON POST echoed, {POSTS} sequential, new conn each",
        f"MiB/s of request body: {POSTS} POSTs of 8 MiB of JSON records (a quote every few bytes, each "
        "escaped in the echo), one after the other, a new connection each, no `Expect`",
        [("S8_mibs", f"S8 8 MiB JSON POST echoed, {POSTS} sequential, new conn each", "MiB/s", "↑", 1)],
        tuple(SERVERS),
        MAIN,
        PEERS,
        partial(
            scenarios.post_scenario, body=scenarios.JSON_8M, content_type="application/json", keep_alive=False
        ),
    ),
    Scenario(
        "S9",
        f"{SLOW_CLIENTS} slow readers of 8 MiB echoes",
        f"{SLOW_CLIENTS} clients each post 8 MiB of JSON and read the echo at about 1 KiB/s until the "
        "server's 10 s write deadline closes them: peak RSS (`VmRSS` every 50 ms), and how many small "
        "GETs, sent on new connections every 50 ms meanwhile, were served within 5 s",
        [
            ("S9_peak", f"S9 {SLOW_CLIENTS} slow readers of 8 MiB echoes: peak RSS", "MiB", "↓", 1),
            ("S9_served", "S9 small GETs meanwhile: served", "count", "↑", 0),
            ("S9_failed", "S9 small GETs meanwhile: failed or over 5 s", "count", "↓", 0),
        ],
        ("echo",),
        MAIN,
        ONCE,
        scenarios.slow_readers,
    ),
    Scenario(
        "S10",
        "burst of 6 × 8 MiB echoes",
        "RSS of a fresh server, its peak during six concurrent 8 MiB JSON echoes, and 5 s after them",
        [
            ("S10_before", "S10 RSS before a burst of 6 × 8 MiB echoes", "MiB", "↓", 1),
            ("S10_peak", "S10 RSS peak during the burst", "MiB", "↓", 1),
            ("S10_after", "S10 RSS 5 s after the burst", "MiB", "↓", 1),
        ],
        ("echo", "node"),
        MAIN,
        ONCE,
        scenarios.burst,
    ),
    Scenario(
        "S11",
        f"{BIG_ECHOES} concurrent 32 MiB echoes",
        f"{BIG_ECHOES} concurrent 32 MiB JSON echoes, every other one a chunked request: how many "
        "replies, read to the end, are byte-exact, and peak RSS",
        [
            ("S11_exact", f"S11 {BIG_ECHOES} concurrent 32 MiB echoes: byte-exact", f"of {BIG_ECHOES}", "↑", 0),
            ("S11_peak", "S11 peak RSS", "MiB", "↓", 1),
        ],
        ("echo",),
        MAIN,
        ONCE,
        scenarios.exact_echoes,
    ),
    wrk_part(
        "S12",
        f"GET /echo?x=1, {PIPELINE} pipelined per write, keep-alive, 50 conns",
        50,
        {"BENCH_PIPELINE": str(PIPELINE)},
        f"requests/s and server CPU time per request, counting replies: {PIPELINE} GETs written at once "
        f"on each connection, the next {PIPELINE} once all their replies are in (`BENCH_PIPELINE` in "
        "`bench/request.lua`); no latencies, as wrk times whole batches",
    ),
]
SCENARIOS += [
    many("S13", "S1"),
    many("S14", "S2"),
    many("S15", "S4"),
    Scenario(
        "S16",
        "wake-ups per second",
        f"wake-ups per second of a fresh server over {WAKE_SECONDS} s: idle 1 s after start-up, then "
        f"right after {WAKE_CONNS:,} keep-alive connections each had one GET answered "
        "(`bench/idle_client.c`). A wake-up is a context switch, voluntary or not, of any thread of the "
        "server's processes (`voluntary_ctxt_switches` + `nonvoluntary_ctxt_switches` of "
        "`/proc/<pid>/task/*/status`): every sleep in `epoll_wait`, a futex or a timer that ends counts "
        "one; the kernel keeps the counts for every thread, so nothing traces the server (strace would "
        "add stops of its own; `perf stat` needs counters a container often lacks)",
        [
            ("S16_idle", "S16 wake-ups per second, idle", "1/s", "↓", 1),
            ("S16_conns", f"S16 wake-ups per second, {WAKE_CONNS:,} idle keep-alive conns", "1/s", "↓", 1),
        ],
        ("echo", "nginx4", NGINX_PER_THREAD),
        MANY,
        FRESH,
        scenarios.wakeups,
    ),
    count_part(
        "instructions",
        "per GET and per 1 KiB JSON POST (callgrind)",
        f"under `valgrind --tool=callgrind`: {CALLS:,} keep-alive requests one after the other on one "
        "connection, minus a run without them that keeps its connection idle as long; nginx as a single "
        "process (`master_process off`)",
        ("echo", "nginx1"),
        [(f"instr_{f}", f"Instructions per {request} (callgrind)", "instr", "↓", 0) for f, request in REQUESTS],
    ),
    count_part(
        "system calls",
        "per GET and per 1 KiB JSON POST (strace)",
        f"under `strace -f -c`: {CALLS:,} keep-alive requests one after the other on one connection, and "
        "`wrk -c50` for 3 s, each minus the run without requests; nginx as a single process",
        ("echo", "nginx1", "node"),
        [
            (f"sys_{f}_{how}", f"System calls per {request}, {driven}", "calls", "↓", 2)
            for f, request in REQUESTS
            for how, driven in (("seq", "1 conn sequential"), ("load", "wrk -c50 under strace"))
        ],
    ),
    count_part(
        "new connection",
        "one GET on a new connection (callgrind, strace)",
        f"instructions and system calls per connection, {CALLS:,} one after the other: connect, GET, "
        "reply, then the client's shutdown answered by the server's close, or `Connection: close` and "
        "the server's close; minus a run that opens none (node under strace only)",
        ("echo", "nginx1", "node"),
        [
            *((f"instr_{f}", f"Instructions per new connection: {end} (callgrind)", "instr", "↓", 0) for f, end in ENDS),
            *((f"sys_{f}", f"System calls per new connection: {end}", "calls", "↓", 2) for f, end in ENDS),
        ],
    ),
    Scenario(
        "escaper",
        "the JSON string escaper (Google Benchmark)",
        "when the build defines `json_escape_bench` (`-DECHO_BENCH=ON`, built in `build/bench`): the "
        f"medians of {ESCAPER_REPS} repetitions of each of its cases",
        escaper.ROWS,
        (),
        MAIN,
        ALONE,
        escaper.escaper,
        unit="GB/s, or the case's time",
    ),
    Scenario(
        "platforms",
        "the same GETs from the arm64 and Windows builds",
        "requests/s and p99 latency of `GET /echo?x=1` on 1 and on 10 keep-alive connections, from "
        "the native build, the arm64 one under qemu-user and the Windows one under Wine (a prefix of "
        "its own, `build/wine-bench`), the server (with its emulator, and Wine's wineserver) pinned to "
        "one core and wrk to another; for orientation only, more the emulators' figures than the server's",
        platforms.PLATFORM_ROWS,
        tuple(label for label, *_ in platforms.PLATFORM_BUILDS),
        PLATFORMS,
        BUILDS,
        platforms.platform_build,
    ),
]
BY_ID = {s.id: s for s in SCENARIOS}

# The names BENCH_SKIP and BENCH_ONLY take: the parts, and the counts' tools and figures.
TOOLS = {"callgrind", "strace"}
FIGURES = ("get", "post", "conn")
NAMED = [s.id for s in SCENARIOS if s.stage != COUNTS]
PARTS = {p.lower() for p in NAMED} | TOOLS | set(FIGURES)
_numbered = [p for p in NAMED if p[1:].isdigit()]
PARTS_TEXT = ", ".join(
    [f"{_numbered[0]} ... {_numbered[-1]}", *sorted(TOOLS), *FIGURES, *(p for p in NAMED if p not in _numbered)]
)


def peer_name(kind):
    if kind == NGINX_PER_THREAD:
        return "nginx with a worker per echo-server thread"
    return name(kind)


def of(table, stage=None):
    """The parts of a table (in one stage), in id order."""
    return [s for s in SCENARIOS if s.table == table and stage in (None, s.stage)]


def markdown():
    """The list of parts as CONTRIBUTING.md shows it."""
    out = ["| Id | Scenario | What is measured | Unit | Peers | Runs |", "| --- | --- | --- | --- | --- | --- |"]
    for s in SCENARIOS:
        names = [peer_name(k) for k in s.peers]
        peers = ("; " if any("," in n for n in names) else ", ").join(names) or "—"
        out.append(f"| {s.id} | {s.title} | {s.measures} | {s.units} | {peers} | {s.stage} |")
    return "\n".join(out)
