"""The part "platforms": the arm64 build under qemu-user and the Windows build under Wine serving
the same GETs as the native one, each pinned to one core with wrk on another."""
import os
import shutil
import subprocess
import sys

from . import client
from .processes import spawn, stop
from .results import log, note, record
from .scenarios import wrk
from .settings import ROOT, ROUNDS, SECONDS, Run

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
        ["taskset", "-c", str(server_core), *command], Run.work / f"platform-{port}.log", {**env, "PORT": str(port)}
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
