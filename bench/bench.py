#!/usr/bin/python3
"""Benchmarks the release echo server against nginx and a plain Node.js echo, prints markdown
tables of medians and appends them to bench/results/<date>-<cores>cores.md. Run as root on
Debian 12 from anywhere, after scripts/deps.sh bench has installed what it needs:

    ./bench/bench.py [--cpus N]
    ./bench/bench.py --list-markdown

--cpus N runs the echo server told the machine has N online CPUs (the count its worker count
follows), as on a machine of that size; the results file is then <date>-<cores>cores-toldN.md.
--list-markdown prints the scenarios, what each measures and on which peers, as CONTRIBUTING.md
lists them (bench/echo_bench/registry.py holds them, and the run order and tables come from it).
The parts live in bench/echo_bench/: the registry, the scenarios, the counts, the platforms and
the escaper parts, the report and the runner.

Knobs (environment):
  BENCH_SECONDS       seconds per wrk run (default 4)
  BENCH_ROUNDS        alternating rounds whose medians are reported (default 3)
  BENCH_IDLE_CONNS    idle keep-alive connections in S6 (default 10000)
  BENCH_CALLS         requests, or new connections, per callgrind and strace run (default 2000)
  BENCH_POSTS         8 MiB POSTs per S5 and S8 run (default 20)
  BENCH_SLOW_CLIENTS  slow readers in S9 (default 100)
  BENCH_BIG_ECHOES    concurrent 32 MiB echoes in S11 (default 20)
  BENCH_WAKE_CONNS    idle keep-alive connections in S16's second window (default 1000)
  BENCH_WAKE_SECONDS  seconds of each S16 window; under 9, as the echo server closes a
                      connection idle for 10 s (default 3)
  BENCH_SKIP          comma-separated parts to leave out: the ids --list-markdown shows (S1 ...
                      S16, escaper, platforms), the tools callgrind and strace, and the figures
                      get, post and conn that they count
  BENCH_ONLY          comma-separated parts to run, all others left out. The counts are the
                      figures get, post and conn, each by the tools callgrind and strace: naming
                      a figure runs it with both tools, naming a tool runs every figure with it
                      (BENCH_ONLY=conn BENCH_SKIP=strace: the new-connection instructions only)
  BENCH_RESULTS       the directory whose <date>-<cores>cores.md the table is appended to (default
                      bench/results; a directory elsewhere keeps a trial run out of the record)
  BENCH_BIN           the echo server binary to measure; when set, nothing is built (default: the
                      release preset, built first, build/release/packages/echo-server/echo-server)

The part "platforms" needs what scripts/deps.sh with no mode installs (cross compilers,
qemu-user, Wine).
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
