"""The processes a run starts: the servers under test, with or without a counting wrapper, and
what /proc tells of them (CPU time, RSS, threads, context switches, sockets)."""
import glob
import os
import resource
import shutil
import signal
import subprocess
import threading
from contextlib import suppress

from . import client
from .results import log, thread_counts
from .settings import BENCH, BIN, Run

RUNNING = []  # every process started, stopped in reverse order on the way out
SERVERS = ["echo", "nginx1", "nginx2", "node"]  # the peers of S1-S12, in the table's order


def name(kind):
    """A peer's name in the tables: nginx<N> is nginx with N worker processes."""
    if kind.startswith("nginx"):
        return f"nginx {kind[len('nginx'):]}w"
    return {"echo": "echo-server"}.get(kind, kind)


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
    d = Run.work / f"nginx-{port}"
    d.mkdir()
    user = "user root root;" if os.geteuid() == 0 else ""
    conf = (BENCH / "nginx.conf.in").read_text()
    for key, value in {
        "@DIR@": str(d),
        "@PORT@": str(port),
        "@WORKERS@": kind[len("nginx") :],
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
        self.wrapped = bool(wrapper)
        told = told_cpus() if kind == "echo" else []
        self.proc = spawn([*told, *wrapper, *cmd], Run.work / f"{kind}-{self.port}.log", env)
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
        if not self.wrapped and self.alive():
            thread_counts[self.kind].add(self.threads())
        stop(self.proc, self.pid)

    def threads(self):
        """The threads of the process as /proc/<pid>/task lists them: the figure the reports show
        for the echo server's workers."""
        with suppress(OSError):
            return len(os.listdir(f"/proc/{self.pid}/task"))
        return 0

    def context_switches(self):
        """Voluntary and involuntary context switches of every thread of every process of the
        server, summed: each time a thread went to sleep and woke, or was preempted."""
        total = 0
        for p in self.tree():
            for status in glob.glob(f"/proc/{p}/task/*/status"):
                with suppress(OSError), open(status) as f:
                    total += sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
        return total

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
        """Client ports of the server's open TCP connections: its processes' socket inodes looked up in
        /proc/net/tcp (a socket the server has closed no longer has its inode there)."""
        inodes = set()
        for pid in self.tree():
            with suppress(OSError):
                for fd in os.scandir(f"/proc/{pid}/fd"):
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


def told_cpus():
    """The prefix that runs the echo server told the machine has Run.cpus online CPUs (none
    when the option is not given): in a mount namespace of its own, a file saying "0-<N-1>"
    bind-mounted over /sys/devices/system/cpu/online, the count that
    std::thread::hardware_concurrency() reads. Where it may run is not changed (taskset does
    that). Needs root, as the bench does."""
    if not Run.cpus:
        return []
    online = Run.work / "cpus-online"
    if not online.exists():
        online.write_text(f"0-{Run.cpus - 1}\n")
    script = 'mount --bind "$0" /sys/devices/system/cpu/online && exec "$@"'
    return ["unshare", "-m", "bash", "-c", script, online]
