#!/usr/bin/python3
"""Benchmarks the release echo server against nginx (1 and 2 workers, fixed JSON reply; 4 and as
many as the echo server has threads with four client threads) and a plain Node.js echo, prints
markdown tables of medians and appends them to bench/results/<date>-<cores>cores.md. Run as
root on Debian 12 from anywhere, after scripts/deps.sh bench has installed what it needs:

    ./bench/bench.py [--cpus N]

--cpus N runs the echo server told the machine has N online CPUs (the count its worker count
follows), as on a machine of that size; the results file is then <date>-<cores>cores-toldN.md.
The parts live in bench/echo_bench/: the scenarios, the counts, the platforms and the escaper
parts, the report and the runner.

Knobs (environment):
  BENCH_SECONDS       seconds per wrk run (default 4)
  BENCH_ROUNDS        alternating rounds of S1-S8 whose medians are reported (default 3)
  BENCH_IDLE_CONNS    idle keep-alive connections in S6 (default 10000)
  BENCH_CALLS         requests, or new connections, per callgrind and strace run (default 2000)
  BENCH_POSTS         8 MiB POSTs per S5 and S8 run (default 20)
  BENCH_SLOW_CLIENTS  slow readers in S9 (default 100)
  BENCH_BIG_ECHOES    concurrent 32 MiB echoes in S11 (default 20)
  BENCH_WAKE_CONNS    idle keep-alive connections in S16's second window (default 1000)
  BENCH_WAKE_SECONDS  seconds of each S16 window; under 9, as the echo server closes a
                      connection idle for 10 s (default 3)
  BENCH_SKIP          comma-separated parts to leave out: S1 ... S16, callgrind, strace, get, post,
                      conn, escaper, platforms
  BENCH_ONLY          comma-separated parts to run, all others left out. The counts are the
                      figures get, post and conn, each by the tools callgrind and strace: naming
                      a figure runs it with both tools, naming a tool runs every figure with it
                      (BENCH_ONLY=conn BENCH_SKIP=strace: the new-connection instructions only)
  BENCH_RESULTS       the directory whose <date>-<cores>cores.md the table is appended to (default
                      bench/results; a directory elsewhere keeps a trial run out of the record)
  BENCH_BIN           the echo server binary to measure; when set, nothing is built (default: the
                      release preset, built first, build/release/packages/echo-server/echo-server)

S13-S15 are S1, S2 and S4 with wrk -t4; S16 counts wake-ups per second (context switches of
every thread of the server) idle and with BENCH_WAKE_CONNS idle connections.

The part "platforms" builds the arm64 and Windows binaries (presets linux-arm64, windows-x64)
and serves the same GETs from each of them beside the native one: the arm64 build under
qemu-user, the Windows build under Wine, each with the server pinned to one core and wrk to
another. It needs what scripts/deps.sh with no mode installs (cross compilers, qemu-user,
Wine); the figures are for orientation only, since emulation is no forecast of a real ARM
machine or of Windows.
"""
import signal
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ left in bench/ by a root run
sys.path.insert(0, str(Path(__file__).resolve().parent))
from echo_bench import runner  # noqa: E402

if __name__ == "__main__":
    # SIGTERM and SIGHUP end the run like Ctrl+C: through the cleanup below.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda signum, _frame: sys.exit(128 + signum))
    try:
        runner.main(sys.argv[1:])
    except KeyboardInterrupt:
        runner.log("interrupted")
        sys.exit(130)
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        runner.cleanup()
