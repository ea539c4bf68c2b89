"""The runner: checks that what the bench needs is there, builds the server, runs the parts in
order on long-running or fresh peers, and prints and saves the report."""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from contextlib import suppress
from pathlib import Path

from . import client, counts, escaper, platforms, report, scenarios
from .processes import RUNNING, SERVERS, Server, stop
from .results import attempt, log, note
from .settings import BIN, IDLE_CONNS, ONLY, PARTS, PARTS_TEXT, ROOT, ROUNDS, SKIP, WAKE_CONNS, Run, wanted


def parse(argv):
    parser = argparse.ArgumentParser(prog="bench.py", description="Benchmarks the release echo server.")
    parser.add_argument(
        "--cpus",
        type=int,
        metavar="N",
        help="run the echo server told the machine has N online CPUs (root; where it may run is unchanged)",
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


def echo_threads():
    """The threads of a fresh echo server, half a second after it listens."""
    with Server("echo") as srv:
        time.sleep(0.5)
        return srv.threads()


def main(argv):
    args = parse(argv)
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

    # Long-running peers for S1-S5, S8 and S12.
    peers = Peers()
    throughput = any(wanted(s) for s in ("S1", "S2", "S3", "S4", "S5", "S8", "S12"))
    if throughput:
        peers.start(SERVERS)
        for kind, srv in peers.items():
            replies = ", ".join(f"{name}={client.probe(srv.port, *shape)}" for name, shape in scenarios.PROBES.items())
            note(f"probe {kind}: {replies} (status framing reply-bytes)")
        log("warming up (1 s wrk per server)")
        for srv in peers.values():
            scenarios.wrk(srv.port, 50, 1, {})
    if wanted("S6") or wanted("S16"):
        scenarios.build_idle_client()
    for rnd in range(1, ROUNDS + 1):
        if throughput:
            scenarios.throughput_round(rnd, SERVERS, peers.revive)
        if wanted("S6") or wanted("S7"):
            log(f"round {rnd}/{ROUNDS}: S6/S7 (fresh instances, {IDLE_CONNS} idle connections)")
            for kind in SERVERS:
                attempt(f"S6/S7 {kind} round {rnd}", scenarios.idle_memory, kind, rnd)
    peers.stop_all()

    if wanted("S9"):
        log(f"S9: {scenarios.SLOW_CLIENTS} slow readers of 8 MiB echoes")
        attempt("S9", scenarios.slow_readers)
    if wanted("S10"):
        for kind in ("echo", "node"):
            log(f"S10 {kind}: burst of six 8 MiB echoes")
            attempt(f"S10 {kind}", scenarios.burst, kind)
    if wanted("S11"):
        log(f"S11: {scenarios.BIG_ECHOES} concurrent 32 MiB echoes, checked byte for byte")
        attempt("S11", scenarios.exact_echoes)
    counts.counts()

    many = any(wanted(scen) for scen, *_ in scenarios.MANY)
    if many or wanted("S16"):
        # nginx with 4 workers, and with as many as the echo server has threads.
        n = attempt("counting the echo server's threads", echo_threads)
        kinds = ["echo", "nginx4", *([f"nginx{n}"] if n and n != 4 else [])]
        log(f"S13-S16 beside {', '.join(kinds[1:])}: the echo server runs {n} threads")
        if many:
            peers.start(kinds)
            log(f"warming up (1 s wrk -t{scenarios.CLIENT_THREADS} per server)")
            for srv in peers.values():
                scenarios.wrk(srv.port, 50, 1, {}, threads=scenarios.CLIENT_THREADS)
            for rnd in range(1, ROUNDS + 1):
                scenarios.many_threads_round(rnd, kinds, peers.revive)
            peers.stop_all()
        if wanted("S16"):
            for rnd in range(1, ROUNDS + 1):
                log(f"round {rnd}/{ROUNDS}: S16 wake-ups (fresh instances, idle, then {WAKE_CONNS} idle connections)")
                for kind in kinds:
                    attempt(f"S16 {kind} round {rnd}", scenarios.wakeups, kind, rnd)

    if wanted("platforms"):
        log("platforms: native, arm64 under qemu-user, Windows under Wine")
        for label, preset, binary, runner in platforms.PLATFORM_BUILDS:
            attempt(f"platforms: {label}", platforms.platform_build, label, preset, binary, runner)
    if escaper_exe:
        attempt("escaper microbenchmark", escaper.escaper, escaper_exe)

    text = report.table(started, load_before)
    print(text)
    log(f"saved to {report.save(text)}")


def cleanup():
    """Stops everything still running, newest first, and removes the scratch directory."""
    for p in reversed(RUNNING[:]):
        stop(p)
    if Run.work:
        shutil.rmtree(Run.work, ignore_errors=True)
