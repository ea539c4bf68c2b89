"""The scenarios' runs: wrk runs, large and slow echoes, idle memory and wake-ups, each recording
its figures (registry.py says which scenario runs which, with what)."""
import os
import subprocess
import threading
import time
from collections import Counter
from contextlib import contextmanager

from . import client
from .processes import PeakRss, Server, spawn, stop
from .results import note, record
from .settings import (
    BENCH,
    BIG_ECHOES,
    CLK_TCK,
    IDLE_CONNS,
    MIB,
    POSTS,
    SECONDS,
    SLOW_CLIENTS,
    WAKE_CONNS,
    WAKE_SECONDS,
    Run,
    wanted,
)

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


def post_scenario(scen, server, rnd, body, content_type, keep_alive):
    """MiB/s of request body of POSTS POSTs of body, one after the other on one keep-alive
    connection or on a new connection each."""
    mibs, replied = client.post_series(server.port, body, POSTS, content_type, keep_alive)
    record(f"{scen}_mibs", server.kind, mibs)
    if rnd == 1:
        note(f"{scen} {server.kind}: reply body {replied} bytes per request")


@contextmanager
def idle_connections(srv, count, what, seconds):
    """Holds count keep-alive connections to srv, each idle after one GET answered
    (bench/idle_client.c), while the with-block runs. Yields (connections opened, the seconds
    that took, as the client wrote it) once every reply is in, or None with a note when the
    client failed or took longer than seconds."""
    base = Run.work / what.replace(" ", "-")
    ready, errlog = base.with_suffix(".ready"), base.with_suffix(".log")
    p = spawn([Run.work / "idle_client", srv.port, count, ready], errlog)
    try:
        deadline = time.monotonic() + seconds
        while not ready.exists() and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        if ready.exists():
            opened, took = ready.read_text().split()
            yield int(opened), took
        else:
            note(f"{what}: idle client failed: {errlog.read_text()[:300]}")
            yield None
    finally:
        stop(p)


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
        with idle_connections(srv, IDLE_CONNS, f"S6 {kind} round {rnd}", 120) as held:
            if held is None:
                return
            opened, took = held
            after = srv.rss_kib("workers")
            record("S6_kib", kind, (after - before) / opened)
            if rnd == 1:
                note(f"S6 {kind}: {opened} connections opened and answered in {took} s; RSS {before} -> {after} KiB")


def slow_readers(kind):
    """S9: SLOW_CLIENTS clients post 8 MiB of JSON each and read the echo at about 1 KiB/s,
    until the server's write deadline closes their connections; meanwhile small GETs on new
    connections every 50 ms."""
    with Server(kind) as srv:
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
        record("S9_peak", kind, rss.peak_kib / 1024)
        record("S9_served", kind, served)
        record("S9_failed", kind, failed)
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


def exact_echoes(kind):
    """S11: BIG_ECHOES concurrent 32 MiB JSON echoes, every other one a chunked request, each
    reply read to the end and checked byte for byte; peak RSS."""
    body = client.json_records(32 * MIB)
    escaped = client.json_string_body(body)
    with Server(kind) as srv:

        def echo(i):
            return client.exact_echo(srv.port, body, escaped, i, chunked=i % 2 == 1)

        t0 = time.monotonic()
        with PeakRss(srv) as rss:
            outcomes = client.in_parallel(echo, BIG_ECHOES)
        took = time.monotonic() - t0
    record("S11_exact", kind, sum(1 for o in outcomes if o is None))
    record("S11_peak", kind, rss.peak_kib / 1024)
    note(f"S11: {BIG_ECHOES} echoes of {len(body)} bytes took {took:.1f} s")
    for i, o in enumerate(outcomes):
        if o is not None:
            note(f"S11 echo {i} ({'chunked' if i % 2 else 'by length'}): {o!r}")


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
        with idle_connections(srv, WAKE_CONNS, f"S16 {kind} round {rnd}", 60) as held:
            if held is None:
                return
            record("S16_conns", kind, switches_per_second(srv))
            open_now = len(srv.peer_ports() - {0})  # the listener's peer port reads 0
            if rnd == 1 or open_now < WAKE_CONNS:
                note(f"S16 {kind} round {rnd}: {open_now} of {WAKE_CONNS} connections still open at the end")


def build_idle_client():
    subprocess.run(["cc", "-O2", "-o", Run.work / "idle_client", BENCH / "idle_client.c"], check=True)
