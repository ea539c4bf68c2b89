"""The scenarios: wrk runs (S1-S4, S12, and S13-S15 with four client threads), large and slow
echoes (S5, S8-S11), idle memory (S6, S7) and wake-ups (S16), each recording its figures."""
import os
import subprocess
import threading
import time
from collections import Counter

from . import client
from .processes import PeakRss, Server, spawn, stop
from .results import log, note, record, attempt
from .settings import (
    BENCH,
    BIG_ECHOES,
    CLK_TCK,
    IDLE_CONNS,
    MIB,
    POSTS,
    ROUNDS,
    SECONDS,
    SLOW_CLIENTS,
    WAKE_CONNS,
    WAKE_SECONDS,
    Run,
    wanted,
)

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

# The shapes of S1, S2 and S4 driven by four client threads, against nginx with 4 workers and
# with as many as the echo server has threads.
CLIENT_THREADS = 4
MANY = [
    ("S13", f"GET /echo?x=1, keep-alive, 50 conns, wrk -t{CLIENT_THREADS}", 50, {}),
    ("S14", f"POST 1 KiB, keep-alive, 50 conns, wrk -t{CLIENT_THREADS}", 50, {"BENCH_BODY_BYTES": "1024"}),
    ("S15", f"Connection: close, 16 conns, wrk -t{CLIENT_THREADS}", 16, {"BENCH_CLOSE": "1"}),
]

# Request shapes probed once per peer for the notes: method, target, body bytes, Connection: close.
PROBES = {
    "GET": ("GET", "/echo?x=1", 0, False),
    "POST 1KiB": ("POST", "/echo", 1024, False),
    "POST 64KiB": ("POST", "/echo", 65536, False),
    "GET close": ("GET", "/echo?x=1", 0, True),
}

LETTERS_8M = client.letters(8 * MIB)
JSON_8M = client.json_records(8 * MIB)


def wrk(port, conns, seconds, env, core=None, threads=1):
    """One wrk run with request.lua and the given client threads, on the given core if any;
    returns the fields of its BENCH line, or None."""
    url = f"http://127.0.0.1:{port}/echo?x=1"
    cmd = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "-s", str(BENCH / "request.lua"), url]
    if core is not None:
        cmd = ["taskset", "-c", str(core), *cmd]
    out = subprocess.run(cmd, env={**os.environ, **env}, capture_output=True, text=True, timeout=seconds + 60)
    for line in out.stdout.splitlines():
        if line.startswith("BENCH "):
            return {k: int(v) for k, v in (kv.split("=") for kv in line.split()[1:])}
    note(f"wrk gave no result: {(out.stdout + out.stderr).strip()[:200]}")
    return None


def wrk_scenario(scen, server, rnd, conns, env, threads=1, errors_metric="wrk_errors"):
    """req/s, p50, p99 and server CPU time per request (utime + stime of the server's
    processes and threads over the run) of one wrk run."""
    before = server.cpu_ticks()
    f = wrk(server.port, conns, SECONDS, env, threads=threads)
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
    record(errors_metric, server.kind, errors)
    if errors:
        note(
            f"{scen} {server.kind} round {rnd}: {f['requests']} requests, non-2xx/3xx {f['status']}, socket errors "
            f"connect {f['connect']} read {f['read']} write {f['write']} timeout {f['timeout']}"
        )


def throughput_round(rnd, kinds, revive):
    for scen, _label, conns, env in WRK:
        if wanted(scen):
            log(f"round {rnd}/{ROUNDS}: {scen} (wrk, {SECONDS} s per server)")
            for kind in kinds:
                what = f"{scen} {kind} round {rnd}"
                attempt(what, lambda: wrk_scenario(scen, revive(kind, what), rnd, conns, env))
    for scen, body, ctype, keep_alive in (
        ("S5", LETTERS_8M, "text/plain", True),
        ("S8", JSON_8M, "application/json", False),
    ):
        if wanted(scen):
            log(f"round {rnd}/{ROUNDS}: {scen} ({POSTS} × 8 MiB POST)")
            for kind in kinds:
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
        ready = Run.work / f"idle-{kind}-{rnd}.ready"
        errlog = Run.work / f"idle-{kind}-{rnd}.log"
        p = spawn([Run.work / "idle_client", srv.port, IDLE_CONNS, ready], errlog)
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


def many_threads_round(rnd, kinds, revive):
    """S13-S15: the wrk runs of one round with four client threads."""
    for scen, _label, conns, env in MANY:
        if wanted(scen):
            log(f"round {rnd}/{ROUNDS}: {scen} (wrk -t{CLIENT_THREADS}, {SECONDS} s per server)")
            for kind in kinds:
                what = f"{scen} {kind} round {rnd}"
                attempt(
                    what,
                    lambda: wrk_scenario(
                        scen, revive(kind, what), rnd, conns, env, CLIENT_THREADS, "wrk_errors_many"
                    ),
                )


def switches_per_second(server):
    """Wake-ups per second: the context switches of all the server's threads over
    WAKE_SECONDS. A thread that sleeps in epoll_wait, a futex or a timer and wakes makes one
    voluntary switch, a preemption one involuntary; the kernel counts both for every thread
    in /proc, so nothing traces or slows the server (strace would add stops of its own, and
    perf needs counters a container often does not have)."""
    before = server.context_switches()
    time.sleep(WAKE_SECONDS)
    return (server.context_switches() - before) / WAKE_SECONDS


def wakeups(kind, rnd):
    """S16: wake-ups per second of a fresh server, idle after start-up, then holding WAKE_CONNS
    keep-alive connections idle after one GET each. The echo server closes a connection idle
    for 10 s, so the second window starts as soon as every reply is in."""
    with Server(kind) as srv:
        time.sleep(1)
        record("S16_idle", kind, switches_per_second(srv))
        ready = Run.work / f"wake-{kind}-{rnd}.ready"
        errlog = Run.work / f"wake-{kind}-{rnd}.log"
        p = spawn([Run.work / "idle_client", srv.port, WAKE_CONNS, ready], errlog)
        try:
            deadline = time.monotonic() + 60
            while not ready.exists() and p.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            if not ready.exists():
                note(f"S16 {kind} round {rnd}: idle client failed: {errlog.read_text()[:300]}")
                return
            record("S16_conns", kind, switches_per_second(srv))
            open_now = len(srv.peer_ports() - {0})  # the listener's peer port reads 0
            if rnd == 1 or open_now < WAKE_CONNS:
                note(f"S16 {kind} round {rnd}: {open_now} of {WAKE_CONNS} connections still open at the end")
        finally:
            stop(p)


def build_idle_client():
    subprocess.run(["cc", "-O2", "-o", Run.work / "idle_client", BENCH / "idle_client.c"], check=True)
