#!/usr/bin/python3
"""Benchmarks the release echo server against nginx (1 and 2 workers, fixed JSON reply) and a
plain Node.js echo, prints one markdown table of medians and appends it to
bench/results/<date>-<cores>cores.md. Run as root on Debian 12 from anywhere:

    ./bench/bench.py

Knobs (environment):
  BENCH_SECONDS       seconds per wrk run (default 4)
  BENCH_ROUNDS        alternating rounds of S1-S8 whose medians are reported (default 3)
  BENCH_IDLE_CONNS    idle keep-alive connections in S6 (default 10000)
  BENCH_CALLS         requests, or new connections, per callgrind and strace run (default 2000)
  BENCH_POSTS         8 MiB POSTs per S5 and S8 run (default 20)
  BENCH_SLOW_CLIENTS  slow readers in S9 (default 100)
  BENCH_BIG_ECHOES    concurrent 32 MiB echoes in S11 (default 20)
  BENCH_SKIP          comma-separated parts to leave out: S1 ... S12, callgrind, strace, get, post,
                      conn, escaper, platforms
  BENCH_ONLY          comma-separated parts to run, all others left out. The counts are the
                      figures get, post and conn, each by the tools callgrind and strace: naming
                      a figure runs it with both tools, naming a tool runs every figure with it
                      (BENCH_ONLY=conn BENCH_SKIP=strace: the new-connection instructions only)
  BENCH_RESULTS       the directory whose <date>-<cores>cores.md the table is appended to (default
                      bench/results; a directory elsewhere keeps a trial run out of the record)
  BENCH_BIN           the echo server binary to measure; when set, nothing is built (default: the
                      release preset, built first, build/release/packages/echo-server/echo-server)

The part "platforms" builds the arm64 and Windows binaries (presets linux-arm64, windows-x64)
and serves the same GETs from each of them beside the native one: the arm64 build under
qemu-user, the Windows build under Wine, each with the server pinned to one core and wrk to
another. It needs what scripts/deps.sh installs (cross compilers, qemu-user, Wine); the
figures are for orientation only, since emulation is no forecast of a real ARM machine or of
Windows.
"""
import datetime
import glob
import json
import os
import platform
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter, defaultdict
from contextlib import suppress
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ left in bench/ by a root run
import client  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
BIN = Path(os.environ.get("BENCH_BIN") or ROOT / "build/release/packages/echo-server/echo-server").resolve()
SERVERS = ["echo", "nginx1", "nginx2", "node"]
NAMES = {"echo": "echo-server", "nginx1": "nginx 1w", "nginx2": "nginx 2w", "node": "node"}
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
ESCAPER_REPS = max(3, ROUNDS)


def parts(name):
    return {s.strip().lower() for s in os.environ.get(name, "").split(",") if s.strip()}


SKIP, ONLY = parts("BENCH_SKIP"), parts("BENCH_ONLY")
TOOLS = {"callgrind", "strace"}
PARTS = {f"s{i}" for i in range(1, 13)} | TOOLS | {"get", "post", "conn", "escaper", "platforms"}
PIPELINE = 16

# wrk scenarios: id, label, connections, request.lua settings.
WRK = [
    ("S1", "GET /echo?x=1, keep-alive, 50 conns", 50, {}),
    ("S2", "POST 1 KiB, keep-alive, 50 conns", 50, {"BENCH_BODY_BYTES": "1024"}),
    ("S3", "POST 64 KiB (chunked echo), 16 conns", 16, {"BENCH_BODY_BYTES": "65536"}),
    ("S4", "Connection: close, 16 conns", 16, {"BENCH_CLOSE": "1"}),
    ("S12", f"GET /echo?x=1, {PIPELINE} pipelined per write, keep-alive, 50 conns", 50,
     {"BENCH_PIPELINE": str(PIPELINE)}),
]

# Request shapes probed once per peer for the notes: method, target, body bytes, Connection: close.
PROBES = {
    "GET": ("GET", "/echo?x=1", 0, False),
    "POST 1KiB": ("POST", "/echo", 1024, False),
    "POST 64KiB": ("POST", "/echo", 65536, False),
    "GET close": ("GET", "/echo?x=1", 0, True),
}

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
# The new-connection counts: metric suffix, label in the notes, whether the GET says Connection: close.
CONN_SHAPES = [("conn", "client closes", False), ("conn_close", "Connection: close", True)]

# Builds served in "platforms": label, preset, binary in the build tree, what runs it.
# scripts/wine-run starts a wineserver that stays up between programs; the bench has a
# Wine prefix of its own, so that server is its own too, pinned with the program that
# started it, and stopped at the end.
WINE_RUN = str(ROOT / "scripts/wine-run")
WINE_ENV = {"WINEPREFIX": str(ROOT / "build/wine-bench")}
WINESERVER = "/usr/lib/wine/wineserver"
PLATFORM_BUILDS = [
    ("x86-64, native", "release", "build/release/packages/echo-server/echo-server", []),
    (
        "arm64 under qemu-user",
        "linux-arm64",
        "build/linux-arm64/packages/echo-server/echo-server",
        ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"],
    ),
    ("Windows x64 under Wine", "windows-x64", "build/windows-x64/packages/echo-server/echo-server.exe", [WINE_RUN]),
]
# The platform table: metric, label, unit, ↑ or ↓, decimals; wrk connections per metric.
PLATFORM_ROWS = [
    ("plat_c1_rps", "GET /echo?x=1, keep-alive, 1 conn", "req/s", "↑", 0),
    ("plat_c1_p99", "p99 latency, 1 conn", "ms", "↓", 2),
    ("plat_c10_rps", "GET /echo?x=1, keep-alive, 10 conns", "req/s", "↑", 0),
    ("plat_c10_p99", "p99 latency, 10 conns", "ms", "↓", 2),
]
PLATFORM_CONNS = (1, 10)

results = defaultdict(list)  # (metric, server) -> one value per round
notes = []
RUNNING = []  # every process started, stopped in reverse order on the way out
WORK = None  # the run's scratch directory


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def note(msg):
    notes.append(msg)
    log("note: " + msg)


def record(metric, server, value):
    results[(metric, server)].append(float(value))


def wanted(part, tool=None):
    """Whether a part runs: a scenario, or a count figure (get, post, conn) under a tool."""
    names = {part.lower(), tool} - {None}
    return not names & SKIP and (not ONLY or bool(names & ONLY))


def attempt(what, fn, *args):
    """fn(*args), or None with a note when it fails: one failed measurement must not cost
    the figures of all the others."""
    try:
        return fn(*args)
    except Exception as e:  # noqa: BLE001
        note(f"{what} failed: {type(e).__name__}: {e}")
        return None


# ---------------------------------------------------------------------------
# Processes: everything started goes through spawn() and ends through stop().


def spawn(cmd, log_path, env=None):
    """Starts cmd in its own session, so that Ctrl+C reaches only the bench, which then
    stops everything in order (a tracer must outlive its tracee to write its summary)."""
    with open(log_path, "ab") as out:
        p = subprocess.Popen(
            [str(c) for c in cmd],
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.STDOUT,
            env={**os.environ, **(env or {})},
            start_new_session=True,
        )
    RUNNING.append(p)
    return p


def stop(p, target=None):
    """SIGTERM to target (default p itself), SIGKILL after 10 s, then SIGKILL to whatever is
    left of p's process group (nginx workers, a tracee)."""
    for _ in range(10):
        if p.poll() is not None:
            break
        # Sent again each second: under valgrind, nginx now and then misses a SIGTERM and
        # stays in epoll_wait; the next one ends it.
        with suppress(ProcessLookupError):
            os.kill(target or p.pid, signal.SIGTERM)
        with suppress(subprocess.TimeoutExpired):
            p.wait(1)
    if p.poll() is None:
        log(f"pid {p.pid} ignored SIGTERM for 10 s; killing it")
        with suppress(ProcessLookupError):
            os.killpg(p.pid, signal.SIGKILL)
        p.wait()
    with suppress(ProcessLookupError, PermissionError):
        os.killpg(p.pid, signal.SIGKILL)
    if p in RUNNING:
        RUNNING.remove(p)


def children(pid):
    kids = []
    for f in glob.glob(f"/proc/{pid}/task/*/children"):
        with suppress(OSError), open(f) as fh:
            kids += [int(k) for k in fh.read().split()]
    return kids


def proc_stat(pid):
    """Fields of /proc/<pid>/stat after the command name: [0] state, [11] utime, [12] stime."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2 :].split()


def rss_kib(pid):
    with suppress(OSError), open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def peer_command(kind, port, single):
    """Command and environment of a peer. nginx runs as master and workers, or as one
    process (master_process off) when a wrapper has to see all of its work."""
    if kind == "echo":
        return [BIN], {"PORT": str(port)}
    if kind == "node":
        return ["node", BENCH / "node-echo.js"], {"PORT": str(port)}
    d = WORK / f"nginx-{port}"
    d.mkdir()
    user = "user root root;" if os.geteuid() == 0 else ""
    conf = (BENCH / "nginx.conf.in").read_text()
    for key, value in {
        "@DIR@": str(d),
        "@PORT@": str(port),
        "@WORKERS@": kind[-1],
        "@USER@": user,
        "@MASTER@": "off" if single else "on",
        "@NOFILE@": str(resource.getrlimit(resource.RLIMIT_NOFILE)[0]),
    }.items():
        conf = conf.replace(key, value)
    (d / "nginx.conf").write_text(conf)
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    return [nginx, "-p", d, "-c", d / "nginx.conf", "-e", d / "error.log", "-g", "daemon off;"], {}


class Server:
    """One peer on a free loopback port, possibly under a wrapper (strace, valgrind); stopped
    when its with-block ends."""

    def __init__(self, kind, wrapper=()):
        self.kind, self.port = kind, client.free_port()
        cmd, env = peer_command(kind, self.port, single=bool(wrapper))
        self.proc = spawn([*wrapper, *cmd], WORK / f"{kind}-{self.port}.log", env)
        if not client.wait_port(self.port, 60, alive=lambda: self.proc.poll() is None):
            stop(self.proc)
            raise client.BenchError(f"{kind} did not start on port {self.port}")
        # The server process itself: strace's tracee when traced (valgrind runs in place).
        self.pid = self.proc.pid
        if wrapper[:1] == ["strace"]:
            kids = children(self.proc.pid)
            if not kids:
                stop(self.proc)
                raise client.BenchError(f"strace runs no {kind}")
            self.pid = kids[0]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        stop(self.proc, self.pid)

    def alive(self):
        with suppress(OSError):
            return proc_stat(self.pid)[0] not in "ZX"
        return False

    def tree(self):
        pids, i = [self.pid], 0
        while i < len(pids):
            pids += children(pids[i])
            i += 1
        return pids

    def rss_kib(self, part="all"):
        """RSS of the process, or for nginx with a master of master and workers ("all") or
        of the workers only ("workers")."""
        pids = self.tree()
        if part == "workers" and len(pids) > 1 and self.kind.startswith("nginx"):
            pids = pids[1:]
        return sum(rss_kib(p) for p in pids)

    def cpu_ticks(self):
        ticks = {}
        for p in self.tree():
            with suppress(OSError):
                f = proc_stat(p)
                ticks[p] = int(f[11]) + int(f[12])
        return ticks

    def peer_ports(self):
        """Client ports of the server's open TCP connections: its socket inodes looked up in
        /proc/net/tcp (a socket the server has closed no longer has its inode there)."""
        inodes = set()
        with suppress(OSError):
            for fd in os.scandir(f"/proc/{self.pid}/fd"):
                with suppress(OSError):
                    link = os.readlink(fd.path)
                    if link.startswith("socket:["):
                        inodes.add(link[8:-1])
        ports = set()
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[9] in inodes:
                    ports.add(int(fields[2].split(":")[1], 16))
        return ports


class PeakRss:
    """Samples a server's RSS every 50 ms while the with-block runs."""

    def __init__(self, server):
        self.server, self.done = server, threading.Event()
        self.peak_kib = server.rss_kib()
        self.thread = threading.Thread(target=self._sample, daemon=True)

    def _sample(self):
        while not self.done.wait(0.05):
            self.peak_kib = max(self.peak_kib, self.server.rss_kib())

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        self.peak_kib = max(self.peak_kib, self.server.rss_kib())


# ---------------------------------------------------------------------------
# Measurement routines, one for each kind of figure.


def wrk(port, conns, seconds, env, core=None):
    """One wrk -t1 run with request.lua, on the given core if any; returns the fields of its
    BENCH line, or None."""
    url = f"http://127.0.0.1:{port}/echo?x=1"
    cmd = ["wrk", "-t1", f"-c{conns}", f"-d{seconds}s", "-s", str(BENCH / "request.lua"), url]
    if core is not None:
        cmd = ["taskset", "-c", str(core), *cmd]
    out = subprocess.run(cmd, env={**os.environ, **env}, capture_output=True, text=True, timeout=seconds + 60)
    for line in out.stdout.splitlines():
        if line.startswith("BENCH "):
            return {k: int(v) for k, v in (kv.split("=") for kv in line.split()[1:])}
    note(f"wrk gave no result: {(out.stdout + out.stderr).strip()[:200]}")
    return None


def wrk_scenario(scen, server, rnd, conns, env):
    """req/s, p50, p99 and server CPU time per request (utime + stime of the server's
    processes and threads over the run) of one wrk run."""
    before = server.cpu_ticks()
    f = wrk(server.port, conns, SECONDS, env)
    after = server.cpu_ticks()
    if not f or not f["requests"]:
        note(f"{scen} {server.kind} round {rnd}: no requests completed")
        return
    cpu_s = sum(t - before.get(p, 0) for p, t in after.items()) / CLK_TCK
    record(f"{scen}_rps", server.kind, f["requests"] / (f["duration_us"] / 1e6))
    if "BENCH_PIPELINE" not in env:
        record(f"{scen}_p50", server.kind, f["p50_us"] / 1000)
        record(f"{scen}_p99", server.kind, f["p99_us"] / 1000)
    record(f"{scen}_cpu", server.kind, cpu_s * 1e6 / f["requests"])
    if "BENCH_PIPELINE" in env and rnd == 1:
        note(f"{scen} {server.kind}: {f['bytes'] / f['requests']:.0f} bytes per reply as wrk counts them")
    errors = sum(f[k] for k in ("connect", "read", "write", "timeout", "status"))
    record("wrk_errors", server.kind, errors)
    if errors:
        note(
            f"{scen} {server.kind} round {rnd}: {f['requests']} requests, non-2xx/3xx {f['status']}, socket errors "
            f"connect {f['connect']} read {f['read']} write {f['write']} timeout {f['timeout']}"
        )


def callgrind_total(path):
    for line in open(path):
        if line.startswith("summary:"):
            return int(line.split()[1])
    raise client.BenchError(f"no summary in {path.name}")


def strace_counts(path):
    """System calls by name from `strace -c`, with the sum under "total"."""
    counts = {}
    for line in open(path):
        f = line.split()
        if len(f) >= 5 and f[3].isdigit():
            counts[f[-1]] = int(f[3])
    if "total" not in counts:
        raise client.BenchError(f"no total in {path.name}")
    return counts


COUNTERS = {  # tool: (wrapper writing to an output file, total count read back from that file)
    "callgrind": (lambda out: ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"], callgrind_total),
    "strace": (lambda out: ["strace", "-f", "-c", "-o", out], lambda out: strace_counts(out)["total"]),
}


def per_request(tool, kind, request, label, drive=client.sequential):
    """What one request costs under tool: a run with CALLS requests on one keep-alive
    connection minus a run without them that keeps its connection idle just as long (the
    servers have timers), over CALLS. With drive=client.new_connections, what one new
    connection carrying the request costs, against a run that opens none but the warm-up.
    Returns (cost, output with, output without)."""
    wrapper, total = COUNTERS[tool]
    outs, took = [], 0.0
    for n in (CALLS, 0):
        out = WORK / f"{tool}-{kind}-{label}-{n}.out"
        with Server(kind, wrapper(out)) as srv:
            took = drive(srv.port, request, n, hold=0 if n else took)
        outs.append(out)
    return (total(outs[0]) - total(outs[1])) / CALLS, outs[0], outs[1]


def per_call(with_out, idle_out):
    """The difference of two strace -c runs over CALLS, by system call, the small ones left out."""
    a, b = strace_counts(with_out), strace_counts(idle_out)
    diffs = ((n, (a.get(n, 0) - b.get(n, 0)) / CALLS) for n in sorted((a.keys() | b.keys()) - {"total"}))
    return ", ".join(f"{n} {d:.2f}" for n, d in diffs if abs(d) >= 0.05)


def syscalls_under_load(kind, env, idle_out):
    """System calls per request under wrk -c50 for 3 s; start-up, shutdown and idle calls are
    those of the idle run of per_request()."""
    out = WORK / f"strace-load-{kind}-{len(env)}.out"
    with Server(kind, COUNTERS["strace"][0](out)) as srv:
        f = wrk(srv.port, 50, 3, env)
    calls = strace_counts(out)["total"]
    what = "POST" if env else "GET"
    note(f"strace under wrk -c50, {kind} {what}: {f['requests']} requests in 3 s, {calls} system calls")
    return (calls - strace_counts(idle_out)["total"]) / f["requests"]


# ---------------------------------------------------------------------------
# Scenarios.


def throughput_round(rnd, revive):
    for scen, _label, conns, env in WRK:
        if wanted(scen):
            log(f"round {rnd}/{ROUNDS}: {scen} (wrk, {SECONDS} s per server)")
            for kind in SERVERS:
                what = f"{scen} {kind} round {rnd}"
                attempt(what, lambda: wrk_scenario(scen, revive(kind, what), rnd, conns, env))
    for scen, body, ctype, keep_alive in (
        ("S5", LETTERS_8M, "text/plain", True),
        ("S8", JSON_8M, "application/json", False),
    ):
        if wanted(scen):
            log(f"round {rnd}/{ROUNDS}: {scen} ({POSTS} × 8 MiB POST)")
            for kind in SERVERS:
                what = f"{scen} {kind} round {rnd}"
                r = attempt(what, lambda: client.post_series(revive(kind, what).port, body, POSTS, ctype, keep_alive))
                if r:
                    record(f"{scen}_mibs", kind, r[0])
                    if rnd == 1:
                        note(f"{scen} {kind}: reply body {r[1]} bytes per request")


def idle_memory(kind, rnd):
    """S7: RSS of a server just started; S6: what each of IDLE_CONNS keep-alive connections,
    idle after one GET, adds to it."""
    with Server(kind) as srv:
        time.sleep(0.5)
        if wanted("S7"):
            record("S7_kib", kind, srv.rss_kib("all"))
        if not wanted("S6"):
            return
        before = srv.rss_kib("workers")
        ready = WORK / f"idle-{kind}-{rnd}.ready"
        errlog = WORK / f"idle-{kind}-{rnd}.log"
        p = spawn([WORK / "idle_client", srv.port, IDLE_CONNS, ready], errlog)
        try:
            deadline = time.monotonic() + 120
            while not ready.exists() and p.poll() is None and time.monotonic() < deadline:
                time.sleep(0.1)
            if not ready.exists():
                note(f"S6 {kind} round {rnd}: idle client failed: {errlog.read_text()[:300]}")
                return
            after = srv.rss_kib("workers")
            opened, took = ready.read_text().split()
            record("S6_kib", kind, (after - before) / int(opened))
            if rnd == 1:
                note(f"S6 {kind}: {opened} connections opened and answered in {took} s; RSS {before} -> {after} KiB")
        finally:
            stop(p)


def slow_readers():
    """S9: SLOW_CLIENTS clients post 8 MiB of JSON each and read the echo at about 1 KiB/s,
    until the server's write deadline closes their connections; meanwhile small GETs on new
    connections every 50 ms."""
    with Server("echo") as srv:
        time.sleep(0.5)
        head = client.post_head(len(JSON_8M), content_type="application/json")
        socks = [client.connect(srv.port, rcvbuf=4096) for _ in range(SLOW_CLIENTS)]
        ports = {s.getsockname()[1] for s in socks}
        reading = threading.Event()
        outcomes = []

        def read(sock):
            outcomes.append(client.slow_reader(sock, head, JSON_8M, reading))

        readers = [threading.Thread(target=read, args=(s,), daemon=True) for s in socks]
        t0 = time.monotonic()
        held = 0
        let_go = None  # when the server had closed every slow connection
        with PeakRss(srv) as rss, client.GetStream(srv.port) as gets:
            for t in readers:
                t.start()
            while time.monotonic() - t0 < 60:
                n = len(srv.peer_ports() & ports)
                held = max(held, n)
                if held and not n:
                    let_go = time.monotonic() - t0
                    break
                time.sleep(0.1)
            reading.set()
            for t in readers:
                t.join()
        time.sleep(1)
        served, failed, slowest = gets.summary()
        record("S9_peak", "echo", rss.peak_kib / 1024)
        record("S9_served", "echo", served)
        record("S9_failed", "echo", failed)
        uploaded = [up - t0 for up, _, _ in outcomes if up]
        closed = f"had closed every slow connection at {let_go:.1f} s" if let_go else f"still held {n} at 60 s"
        note(
            f"S9: {len(uploaded)}/{SLOW_CLIENTS} uploads done, the last {max(uploaded, default=0):.1f} s after "
            f"the start; the server {closed}; {sum(got for _, got, _ in outcomes) // 1024} KiB of echo read in all; "
            f"readers' endings {dict(Counter(end for _, _, end in outcomes))}; slowest GET {slowest:.2f} s; "
            f"RSS 1 s after the readers left {srv.rss_kib() / 1024:.1f} MiB"
        )


def burst(kind):
    """S10: RSS of a fresh server, its peak during six concurrent 8 MiB JSON echoes, and 5 s later."""
    with Server(kind) as srv:
        time.sleep(1)
        before = srv.rss_kib()
        head = client.post_head(len(JSON_8M), content_type="application/json")
        with PeakRss(srv) as rss:
            replies = client.in_parallel(lambda i: client.post(srv.port, head, JSON_8M), 6)
        for r in replies:
            if isinstance(r, Exception):
                note(f"S10 {kind}: an echo failed: {r!r}")
        time.sleep(5)
        record("S10_before", kind, before / 1024)
        record("S10_peak", kind, rss.peak_kib / 1024)
        record("S10_after", kind, srv.rss_kib() / 1024)


def exact_echoes():
    """S11: BIG_ECHOES concurrent 32 MiB JSON echoes, every other one a chunked request, each
    reply read to the end and checked byte for byte; peak RSS."""
    body = client.json_records(32 * MIB)
    escaped = client.json_string_body(body)
    with Server("echo") as srv:

        def echo(i):
            return client.exact_echo(srv.port, body, escaped, i, chunked=i % 2 == 1)

        t0 = time.monotonic()
        with PeakRss(srv) as rss:
            outcomes = client.in_parallel(echo, BIG_ECHOES)
        took = time.monotonic() - t0
    record("S11_exact", "echo", sum(1 for o in outcomes if o is None))
    record("S11_peak", "echo", rss.peak_kib / 1024)
    note(f"S11: {BIG_ECHOES} echoes of {len(body)} bytes took {took:.1f} s")
    for i, o in enumerate(outcomes):
        if o is not None:
            note(f"S11 echo {i} ({'chunked' if i % 2 else 'by length'}): {o!r}")


def counts():
    """Instructions (callgrind) and system calls (strace) per small GET and per 1 KiB JSON POST
    on a keep-alive connection, and per new connection carrying one small GET."""
    post = client.post_head(len(JSON_1K), content_type="application/json") + JSON_1K
    body_file = WORK / "post-1k.json"
    body_file.write_bytes(JSON_1K)
    for label, request, env in (("get", client.GET, {}), ("post", post, {"BENCH_BODY_FILE": str(body_file)})):
        if wanted(label, "strace"):
            log(f"strace, {CALLS} sequential keep-alive {label.upper()}s, then wrk -c50")
            for kind in ("echo", "nginx1", "node"):
                r = attempt(f"strace {kind} {label}", per_request, "strace", kind, request, label)
                if not r:
                    continue
                cost, with_out, idle_out = r
                record(f"sys_{label}_seq", kind, cost)
                note(f"syscalls per {label.upper()}, {kind}: {per_call(with_out, idle_out)}")
                load = attempt(f"strace under load {kind} {label}", syscalls_under_load, kind, env, idle_out)
                if load is not None:
                    record(f"sys_{label}_load", kind, load)
        if wanted(label, "callgrind"):
            log(f"callgrind, {CALLS} sequential keep-alive {label.upper()}s")
            for kind in ("echo", "nginx1"):
                r = attempt(f"callgrind {kind} {label}", per_request, "callgrind", kind, request, label)
                if r:
                    record(f"instr_{label}", kind, r[0])
                    with_n, without = callgrind_total(r[1]), callgrind_total(r[2])
                    note(f"callgrind {kind} {label.upper()}: {with_n} instructions with {CALLS} requests, "
                         f"{without} without")
    for suffix, what, close in CONN_SHAPES:
        request = client.GET[:-2] + b"Connection: close\r\n\r\n" if close else client.GET
        for tool, kinds in (("strace", ("echo", "nginx1", "node")), ("callgrind", ("echo", "nginx1"))):
            if not wanted("conn", tool):
                continue
            log(f"{tool}, {CALLS} new connections with one GET each ({what})")
            for kind in kinds:
                r = attempt(f"{tool} {kind} new connection ({what})", per_request, tool, kind, request, suffix,
                            client.new_connections)
                if not r:
                    continue
                cost, with_out, idle_out = r
                if tool == "strace":
                    record(f"sys_{suffix}", kind, cost)
                    note(f"syscalls per new connection ({what}), {kind}: {per_call(with_out, idle_out)}")
                else:
                    record(f"instr_{suffix}", kind, cost)
                    note(f"callgrind {kind} new connection ({what}): {callgrind_total(with_out)} instructions with "
                         f"{CALLS} connections, {callgrind_total(idle_out)} without")


def platform_build(label, preset, binary, runner):
    """One build serving small GETs, the server on the last core and wrk on the first."""
    if runner and not shutil.which(runner[0]):
        note(f"platforms: {label} left out: {runner[0]} not found (scripts/deps.sh installs it)")
        return
    log(f"platforms: building {preset}")
    for cmd in (["cmake", "--preset", preset], ["cmake", "--build", "--preset", preset, "--target", "echo-server"]):
        subprocess.run(cmd, cwd=ROOT, check=True, stdout=sys.stderr)
    env = WINE_ENV if runner == [WINE_RUN] else {}
    try:
        platform_figures(label, [*runner, ROOT / binary], env, os.cpu_count() - 1, 0)
    finally:
        if env:
            subprocess.run([WINESERVER, "-k"], env={**os.environ, **env}, stderr=subprocess.DEVNULL)


def platform_figures(label, command, env, server_core, client_core):
    """wrk's figures for one build. Under Wine the wineserver, which takes part in every
    socket operation, is started by the pinned command and so runs on the server's core."""
    port = client.free_port()
    p = spawn(
        ["taskset", "-c", str(server_core), *command], WORK / f"platform-{port}.log", {**env, "PORT": str(port)}
    )
    try:
        if not client.wait_port(port, 60, alive=lambda: p.poll() is None):
            raise client.BenchError(f"{label} did not start on port {port}")
        wrk(port, 10, 1, {}, client_core)
        for rnd in range(1, ROUNDS + 1):
            for conns in PLATFORM_CONNS:
                log(f"platforms: {label}, {conns} conn(s), round {rnd}/{ROUNDS}")
                f = wrk(port, conns, SECONDS, {}, client_core)
                if not f or not f["requests"]:
                    note(f"platforms: {label}, {conns} conn(s), round {rnd}: no requests completed")
                    continue
                record(f"plat_c{conns}_rps", label, f["requests"] / (f["duration_us"] / 1e6))
                record(f"plat_c{conns}_p99", label, f["p99_us"] / 1000)
                errors = sum(f[k] for k in ("connect", "read", "write", "timeout", "status"))
                if errors:
                    note(f"platforms: {label}, {conns} conn(s), round {rnd}: {errors} wrk errors")
    finally:
        stop(p)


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


# ---------------------------------------------------------------------------
# Set-up, the run and the table.


def install_missing():
    subprocess.run([ROOT / "scripts/deps.sh", "build"], check=True, stdout=sys.stderr)

    def installed(pkg):
        q = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", pkg], capture_output=True, text=True)
        return q.stdout == "installed"

    commands = {"wrk": "wrk", "node": "nodejs", "valgrind": "valgrind", "strace": "strace", "cc": "gcc"}
    missing = [pkg for cmd, pkg in commands.items() if not shutil.which(cmd)]
    missing += [pkg for pkg in ("nginx-light",) if not installed(pkg)]
    if (BENCH / "json_escape_bench.cpp").exists() and not installed("libbenchmark-dev"):
        missing.append("libbenchmark-dev")
    if not missing:
        return
    if os.geteuid() != 0:
        sys.exit(f"bench.py: missing packages: {' '.join(missing)} (run as root to install them)")
    log(f"installing {' '.join(missing)}")
    env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    apt = ["apt-get", "install", "-y", "--no-install-recommends", *missing]
    if subprocess.run(apt, env=env, stdout=sys.stderr).returncode:
        subprocess.run(["apt-get", "update", "-q"], env=env, check=True, stdout=sys.stderr)
        subprocess.run(apt, env=env, check=True, stdout=sys.stderr)


def raise_nofile():
    """Ten thousand idle connections need descriptors on both ends."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    want = IDLE_CONNS + 1000
    with suppress(ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, want), max(hard, want)))
        return
    with suppress(ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def run_text(*cmd):
    """What a version or status command prints (some print to standard error), or "?"."""
    with suppress(OSError):
        r = subprocess.run(cmd, capture_output=True, text=True, cwd=ROOT)
        if r.returncode == 0 or cmd[0] != "git":
            return (r.stdout + r.stderr).strip()
    return "?"


def table(started, load_before):
    def med(metric, server):
        v = results.get((metric, server))
        return statistics.median(v) if v else None

    def cell(metric, server, dec):
        v = results.get((metric, server))
        if not v:
            return "—"
        m = statistics.median(v)
        spread = f" ±{(max(v) - min(v)) / 2 / abs(m) * 100:.0f}%" if len(v) > 1 and m else ""
        return f"{m:,.{dec}f}{spread}"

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
        f"{os.cpu_count()} cores ({cpu}), kernel {platform.release()}; commit {commit}; {versions}; "
        f"load average at start / end {load_before} / {loadavg()}; {minutes:.1f} min. Medians over {ROUNDS} "
        f"alternating rounds (wrk -t1, {SECONDS} s per run); ± is half the min–max range. "
        "Ratio = echo-server ÷ peer.",
        "",
        "| Scenario | Unit | " + " | ".join(NAMES[s] for s in SERVERS) + " | ÷ nginx 1w | ÷ node |",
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
    out += platform_table()
    if notes:
        out += ["", "<details><summary>Notes from the run</summary>", ""]
        out += [f"- {n}" for n in notes]
        out += ["", "</details>"]
    return "\n".join(out)


def loadavg():
    return " ".join(open("/proc/loadavg").read().split()[:3])


LETTERS_8M = client.letters(8 * MIB)
JSON_8M = client.json_records(8 * MIB)
JSON_1K = client.json_records(1024)


def main():
    global WORK
    for name, given in (("BENCH_SKIP", SKIP), ("BENCH_ONLY", ONLY)):
        if given - PARTS:
            sys.exit(
                f"bench.py: {name} names no part {', '.join(sorted(given - PARTS))}; parts: S1 ... S12, "
                "callgrind, strace, get, post, conn, escaper, platforms"
            )
    install_missing()
    if "BENCH_BIN" in os.environ:
        if not os.access(BIN, os.X_OK):
            sys.exit(f"bench.py: BENCH_BIN {BIN} is no executable")
        log(f"measuring {BIN}, as it is")
    else:
        log("building the release binary")
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=sys.stderr)
        subprocess.run(["cmake", "--build", "--preset", "release"], cwd=ROOT, check=True, stdout=sys.stderr)
    escaper_exe = attempt("building the escaper microbenchmark", build_escaper) if wanted("escaper") else None
    raise_nofile()
    WORK = Path(tempfile.mkdtemp(prefix="echo-bench."))
    started, load_before = time.monotonic(), loadavg()

    # Long-running peers for S1-S5 and S8.
    peers = {}
    throughput = any(wanted(s) for s in ("S1", "S2", "S3", "S4", "S5", "S8", "S12"))

    def revive(kind, when):
        """The long-running peer, started again (with a note) if it has died."""
        srv = peers[kind]
        if not srv.alive():
            note(f"{kind} (pid {srv.pid}) had exited with status {srv.proc.wait()} by {when}; started again")
            srv.stop()
            peers[kind] = srv = Server(kind)
        return srv

    if throughput:
        for kind in SERVERS:
            peers[kind] = srv = Server(kind)
            log(f"{kind} listening on 127.0.0.1:{srv.port} (pid {srv.pid})")
        for kind, srv in peers.items():
            replies = ", ".join(f"{name}={client.probe(srv.port, *shape)}" for name, shape in PROBES.items())
            note(f"probe {kind}: {replies} (status framing reply-bytes)")
        log("warming up (1 s wrk per server)")
        for srv in peers.values():
            wrk(srv.port, 50, 1, {})
    if wanted("S6"):
        subprocess.run(["cc", "-O2", "-o", WORK / "idle_client", BENCH / "idle_client.c"], check=True)
    for rnd in range(1, ROUNDS + 1):
        if throughput:
            throughput_round(rnd, revive)
        if wanted("S6") or wanted("S7"):
            log(f"round {rnd}/{ROUNDS}: S6/S7 (fresh instances, {IDLE_CONNS} idle connections)")
            for kind in SERVERS:
                attempt(f"S6/S7 {kind} round {rnd}", idle_memory, kind, rnd)
    for kind, srv in peers.items():
        if not srv.alive():
            note(f"{kind} (pid {srv.pid}) had exited by the end")
        srv.stop()

    if wanted("S9"):
        log(f"S9: {SLOW_CLIENTS} slow readers of 8 MiB echoes")
        attempt("S9", slow_readers)
    if wanted("S10"):
        for kind in ("echo", "node"):
            log(f"S10 {kind}: burst of six 8 MiB echoes")
            attempt(f"S10 {kind}", burst, kind)
    if wanted("S11"):
        log(f"S11: {BIG_ECHOES} concurrent 32 MiB echoes, checked byte for byte")
        attempt("S11", exact_echoes)
    counts()
    if wanted("platforms"):
        log("platforms: native, arm64 under qemu-user, Windows under Wine")
        for label, preset, binary, runner in PLATFORM_BUILDS:
            attempt(f"platforms: {label}", platform_build, label, preset, binary, runner)
    if escaper_exe:
        attempt("escaper microbenchmark", escaper, escaper_exe)

    text = table(started, load_before)
    print(text)
    results_dir = Path(os.environ.get("BENCH_RESULTS") or BENCH / "results").resolve()
    results_dir.mkdir(parents=True, exist_ok=True)
    path = results_dir / f"{datetime.date.today()}-{os.cpu_count()}cores.md"
    with open(path, "a") as f:
        f.write("\n" if path.stat().st_size else "# Benchmark results\n\n")
        f.write(text + "\n")
    log(f"saved to {path}")


if __name__ == "__main__":
    # SIGTERM and SIGHUP end the run like Ctrl+C: through the cleanup below.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda signum, _frame: sys.exit(128 + signum))
    try:
        main()
    except KeyboardInterrupt:
        log("interrupted")
        sys.exit(130)
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        for p in reversed(RUNNING[:]):
            stop(p)
        if WORK:
            shutil.rmtree(WORK, ignore_errors=True)
