"""The runner: checks that what the bench needs is there, builds the server, runs the registry's
parts in order on long-running or fresh peers, and prints and saves the report."""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from contextlib import suppress
from dataclasses import replace
from pathlib import Path

from . import client, escaper, platforms, registry, report, scenarios
from .processes import RUNNING, SERVERS, Server, stop
from .registry import (
    BUILDS,
    BY_ID,
    COUNTS,
    FRESH,
    MAIN,
    MANY,
    NGINX_PER_THREAD,
    ONCE,
    PARTS,
    PARTS_TEXT,
    PEERS,
    PLATFORMS,
)
from .results import attempt, log, note
from .settings import BIN, IDLE_CONNS, ONLY, ROOT, ROUNDS, SKIP, WAKE_CONNS, Run, wanted


def parse(argv):
    parser = argparse.ArgumentParser(prog="bench.py", description="Benchmarks the release echo server.")
    parser.add_argument(
        "--cpus",
        type=int,
        metavar="N",
        help="run the echo server told the machine has N online CPUs (root; where it may run is unchanged)",
    )
    parser.add_argument(
        "--list-markdown",
        action="store_true",
        help="print the scenarios as CONTRIBUTING.md's table lists them (with this environment's knobs), and run none",
    )
    args = parser.parse_args(argv)
    if args.cpus is not None and args.cpus < 1:
        parser.error("--cpus takes a count of at least 1")
    return args


def check_dependencies():
    """scripts/deps.sh installs; the bench only asks it what is missing."""
    if subprocess.run([ROOT / "scripts/deps.sh", "--check", "bench"]).returncode:
        sys.exit("bench.py: run scripts/deps.sh bench (as root) first; it installs what the bench needs")


def raise_nofile():
    """Ten thousand idle connections need descriptors on both ends."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    want = max(IDLE_CONNS, WAKE_CONNS) + 1000
    with suppress(ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, want), max(hard, want)))
        return
    with suppress(ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Peers(dict):
    """Long-running peers by kind, each started again (with a note) when found dead."""

    def start(self, kinds):
        for kind in kinds:
            self[kind] = srv = Server(kind)
            log(f"{kind} listening on 127.0.0.1:{srv.port} (pid {srv.pid})")

    def revive(self, kind, when):
        srv = self[kind]
        if not srv.alive():
            note(f"{kind} (pid {srv.pid}) had exited with status {srv.proc.wait()} by {when}; started again")
            srv.stop()
            self[kind] = srv = Server(kind)
        return srv

    def stop_all(self):
        for kind, srv in self.items():
            if not srv.alive():
                note(f"{kind} (pid {srv.pid}) had exited by the end")
            srv.stop()
        self.clear()


def chosen(table, stage):
    """The parts of a table run in a stage that this run wants, in id order."""
    return [p for p in registry.of(table, stage) if wanted(p.id)]


def on_peers(parts, rnd, revive):
    """One round of parts on the long-running peers, each on every peer it names."""
    for part in parts:
        log(f"round {rnd}/{ROUNDS}: {part.id} {part.title}")
        for kind in part.peers:
            what = f"{part.id} {kind} round {rnd}"
            attempt(what, lambda: part.run(part.id, revive(kind, what), rnd))


def on_fresh(parts, rnd):
    """One round of parts that start a server of their own, once per function for the parts
    that share one (S6 and S7 measure the same instance), on every peer they name."""
    for run in dict.fromkeys(p.run for p in parts):
        sharing = [p for p in parts if p.run is run]
        ids = "/".join(p.id for p in sharing)
        log(f"round {rnd}/{ROUNDS}: {ids} on fresh instances: {'; '.join(p.title for p in sharing)}")
        for kind in dict.fromkeys(k for p in sharing for k in p.peers):
            attempt(f"{ids} {kind} round {rnd}", run, kind, rnd)


def echo_threads():
    """The threads of a fresh echo server, half a second after it listens."""
    with Server("echo") as srv:
        time.sleep(0.5)
        return srv.threads()


def main(argv):
    args = parse(argv)
    if args.list_markdown:
        print(registry.markdown())
        return
    Run.cpus = args.cpus
    for name, given in (("BENCH_SKIP", SKIP), ("BENCH_ONLY", ONLY)):
        if given - PARTS:
            sys.exit(f"bench.py: {name} names no part {', '.join(sorted(given - PARTS))}; parts: {PARTS_TEXT}")
    check_dependencies()
    if "BENCH_BIN" in os.environ:
        if not os.access(BIN, os.X_OK):
            sys.exit(f"bench.py: BENCH_BIN {BIN} is no executable")
        log(f"measuring {BIN}, as it is")
    else:
        log("building the release binary")
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=sys.stderr)
        subprocess.run(["cmake", "--build", "--preset", "release"], cwd=ROOT, check=True, stdout=sys.stderr)
    escaper_exe = attempt("building the escaper microbenchmark", escaper.build_escaper) if wanted("escaper") else None
    raise_nofile()
    Run.work = Path(tempfile.mkdtemp(prefix="echo-bench."))
    started, load_before = time.monotonic(), report.loadavg()

    # Each round: the main table's parts on long-running peers, then those on fresh instances.
    peers = Peers()
    throughput, fresh = chosen(MAIN, PEERS), chosen(MAIN, FRESH)
    if throughput:
        peers.start([k for k in SERVERS if any(k in p.peers for p in throughput)])
        for kind, srv in peers.items():
            replies = ", ".join(f"{name}={client.probe(srv.port, *shape)}" for name, shape in scenarios.PROBES.items())
            note(f"probe {kind}: {replies} (status framing reply-bytes)")
        log("warming up (1 s wrk per server)")
        for srv in peers.values():
            scenarios.wrk(srv.port, 50, 1, {})
    wake = chosen(MANY, FRESH)
    if fresh or wake:
        scenarios.build_idle_client()
    for rnd in range(1, ROUNDS + 1):
        on_peers(throughput, rnd, peers.revive)
        on_fresh(fresh, rnd)
    peers.stop_all()

    for part in chosen(MAIN, ONCE):
        for kind in part.peers:
            log(f"{part.id} {kind}: {part.title}")
            attempt(f"{part.id} {kind}", part.run, kind)
    # The counts choose their figures and tools themselves (get, post, conn; callgrind, strace).
    for run in dict.fromkeys(p.run for p in registry.of(MAIN, COUNTS)):
        run({"callgrind": BY_ID["instructions"].peers, "strace": BY_ID["system calls"].peers})

    many = chosen(MANY, PEERS)
    if many or wake:
        # nginx with 4 workers, and with as many as the echo server has threads.
        n = attempt("counting the echo server's threads", echo_threads)
        kinds = ["echo", "nginx4", *([f"nginx{n}"] if n and n != 4 else [])]
        log(f"{', '.join(p.id for p in many + wake)} beside {', '.join(kinds[1:])}: the echo server runs {n} threads")
        per_thread = {NGINX_PER_THREAD: kinds[2:]}

        def counted(parts):
            return [replace(p, peers=tuple(k for kind in p.peers for k in per_thread.get(kind, [kind]))) for p in parts]

        many, wake = counted(many), counted(wake)
        if many:
            peers.start(kinds)
            log(f"warming up (1 s wrk -t{registry.CLIENT_THREADS} per server)")
            for srv in peers.values():
                scenarios.wrk(srv.port, 50, 1, {}, threads=registry.CLIENT_THREADS)
            for rnd in range(1, ROUNDS + 1):
                on_peers(many, rnd, peers.revive)
            peers.stop_all()
        for rnd in range(1, ROUNDS + 1):
            on_fresh(wake, rnd)

    for part in chosen(PLATFORMS, BUILDS):
        log(f"platforms: {', '.join(part.peers)}")
        for label, preset, binary, runner in platforms.PLATFORM_BUILDS:
            attempt(f"platforms: {label}", part.run, label, preset, binary, runner)
    if escaper_exe:
        attempt("escaper microbenchmark", BY_ID["escaper"].run, escaper_exe)

    text = report.table(started, load_before)
    print(text)
    log(f"saved to {report.save(text)}")


def cleanup():
    """Stops everything still running, newest first, and removes the scratch directory."""
    for p in reversed(RUNNING[:]):
        stop(p)
    if Run.work:
        shutil.rmtree(Run.work, ignore_errors=True)
