#!/usr/bin/env python3
"""Fault and load tests for the echo server, run against the real binary.

The tool starts the server itself on free loopback ports, runs four scenarios,
kills everything it started and prints a summary. It exits with status 1 when
any check fails (2 for a usage or set-up error).

  load      many concurrent keep-alive connections, each sending many requests
            tagged with a unique id in a header, the query and the body; every
            reply must carry exactly its own id; afterwards the server's
            resident memory must come back near its starting level.
  slow      clients that dribble a head byte by byte, stop half-way through a
            body, or stop reading a large reply, while normal clients go on
            being served without delay; in the full run the slow ones must be
            cut off by the 10 s read and write deadlines.
  fds       a second server with a low file-descriptor limit: accept fails,
            the "http: Accept error" lines show the doubling retry delay, the
            process survives and serves again once descriptors are free.
  garbage   every prefix and many single-byte corruptions of valid requests,
            each on a fresh half-closed connection: a well-formed reply or a
            clean close within a few seconds, never a hang or a crash.

Usage: stress.py [--short] [--binary PATH] [--only load,slow,fds,garbage]
"""

import argparse
import asyncio
import ctypes
import json
import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
READ_TIMEOUT = 10.0  # the server's read, write and idle deadlines
MIB = 1024 * 1024

# ---------------------------------------------------------------------------
# Results


class Report:
    """Collects figures and failed checks, scenario by scenario."""

    MAX_SHOWN = 12  # failures printed in full per scenario; the rest are counted

    def __init__(self):
        self.failures = {}
        self.figures = []
        self.scenario = "setup"

    def start(self, name):
        self.scenario = name
        self.failures.setdefault(name, [])
        print(f"--- {name}", flush=True)

    def fail(self, text, always=False):
        items = self.failures.setdefault(self.scenario, [])
        items.append(text)
        if len(items) <= self.MAX_SHOWN or always:
            print(f"FAIL [{self.scenario}] {text}", flush=True)

    def check(self, ok, text):
        if not ok:
            self.fail(text)
        return ok

    def figure(self, name, value):
        self.figures.append((self.scenario, name, value))
        print(f"  {name}: {value}", flush=True)

    def total_failures(self):
        return sum(len(v) for v in self.failures.values())


REPORT = Report()

# ---------------------------------------------------------------------------
# Server process


def _die_with_parent():
    """Runs in the child before exec: it dies with this tool, even on SIGKILL."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except Exception:
        pass


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def kib_field(pid, name):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Server:
    """One echo-server process on a free port, with its output in files."""

    def __init__(self, command, nofile=None, label="server"):
        self.command = command
        self.nofile = nofile
        self.label = label
        self.proc = None
        self.port = None
        self.dir = tempfile.mkdtemp(prefix="echo-stress-")
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")

    def _preexec(self):
        _die_with_parent()
        if self.nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, self.nofile))

    async def start(self, timeout):
        last = ""
        for _ in range(5):
            self.port = free_port()
            env = dict(os.environ, PORT=str(self.port))
            with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
                self.proc = subprocess.Popen(
                    self.command, env=env, stdin=subprocess.DEVNULL,
                    stdout=out, stderr=err, preexec_fn=self._preexec)
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    break
                if "Ready for Halyard Lab" in self.stdout() and await self._connectable():
                    return
                await asyncio.sleep(0.05)
            last = self.stderr().strip() or f"no banner within {timeout:.0f} s"
            self.stop()
            if "address already in use" not in last:
                break
        raise RuntimeError(f"{self.label} did not start: {last}")

    async def _connectable(self):
        try:
            _, w = await asyncio.wait_for(asyncio.open_connection(HOST, self.port), 2)
            w.close()
            return True
        except (OSError, asyncio.TimeoutError):
            return False

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def death(self):
        """None while the process runs; otherwise how it ended and its last output."""
        if self.proc is None or self.proc.poll() is None:
            return None
        code = self.proc.returncode
        how = f"killed by signal {-code}" if code < 0 else f"exited with status {code}"
        err = self.stderr()
        shown = err if len(err) <= 2500 else err[:2000] + " [...] " + err[-500:]
        return f"{self.label} {how}; its stderr (kept in {self.err_path}): {shown!r}"

    def rss_kib(self):
        return kib_field(self.proc.pid, "VmRSS")

    def hwm_kib(self):
        return kib_field(self.proc.pid, "VmHWM")

    def open_fds(self):
        try:
            return len(os.listdir(f"/proc/{self.proc.pid}/fd"))
        except OSError:
            return None

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass

    def cleanup(self):
        if self.death():
            self.stop()
            return  # keep its output for a look at what went wrong
        self.stop()
        for p in (self.out_path, self.err_path):
            try:
                os.unlink(p)
            except OSError:
                pass
        try:
            os.rmdir(self.dir)
        except OSError:
            pass


# ---------------------------------------------------------------------------
# HTTP replies


class BadReply(Exception):
    pass


TOKEN = re.compile(rb"^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$")
STATUS_LINE = re.compile(rb"^HTTP/1\.([01]) ([1-5][0-9][0-9]) ([^\r\n]*)$")


class Reply:
    def __init__(self, version, status, reason, headers, body, framing):
        self.version = version
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (lower-case name, value)
        self.body = body
        self.framing = framing  # "length", "chunked", "close" or "none"

    def header(self, name):
        name = name.lower()
        for k, v in self.headers:
            if k == name:
                return v
        return None

    def json(self):
        try:
            doc = json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise BadReply(f"echo body is not JSON ({e}): {self.body[:200]!r}")
        if not isinstance(doc, dict):
            raise BadReply(f"echo body is not a JSON object: {self.body[:200]!r}")
        return doc

    def __repr__(self):
        return f"<{self.status} {self.reason!r} {self.framing} {len(self.body)} bytes>"


async def _line(reader):
    try:
        line = await reader.readuntil(b"\r\n")
    except asyncio.IncompleteReadError as e:
        raise BadReply(f"connection ended inside a reply line: {e.partial[:200]!r}")
    except asyncio.LimitOverrunError:
        raise BadReply("reply line too long")
    return line[:-2]


async def read_reply(reader, method="POST"):
    """Reads one HTTP/1.x reply and checks its form; None at a clean end of stream."""
    while True:
        try:
            first = await reader.readuntil(b"\r\n")
        except asyncio.IncompleteReadError as e:
            if not e.partial:
                return None
            raise BadReply(f"connection ended inside a status line: {e.partial[:200]!r}")
        m = STATUS_LINE.match(first[:-2])
        if not m:
            raise BadReply(f"malformed status line: {first[:200]!r}")
        version, status, reason = int(m.group(1)), int(m.group(2)), m.group(3).decode("latin-1")
        headers = []
        while True:
            line = await _line(reader)
            if not line:
                break
            name, sep, value = line.partition(b":")
            if not sep or not TOKEN.match(name) or b"\r" in value or b"\n" in value:
                raise BadReply(f"malformed header line: {line[:200]!r}")
            headers.append((name.decode("latin-1").lower(), value.strip(b" \t").decode("latin-1")))
        if 100 <= status < 200:
            continue  # an interim reply; the final one follows
        break
    reply = Reply(version, status, reason, headers, b"", "none")
    te = reply.header("transfer-encoding")
    cl = reply.header("content-length")
    if status in (204, 304) or method == "HEAD":
        return reply
    if te is not None:
        if te.lower() != "chunked":
            raise BadReply(f"unexpected Transfer-Encoding {te!r}")
        reply.framing = "chunked"
        chunks = []
        while True:
            size_line = await _line(reader)
            size_text = size_line.split(b";", 1)[0].strip()
            if not re.fullmatch(rb"[0-9A-Fa-f]{1,16}", size_text):
                raise BadReply(f"malformed chunk size line: {size_line[:100]!r}")
            size = int(size_text, 16)
            if size == 0:
                while await _line(reader):
                    pass  # trailer lines
                break
            try:
                chunks.append(await reader.readexactly(size))
                crlf = await reader.readexactly(2)
            except asyncio.IncompleteReadError:
                raise BadReply("connection ended inside a chunk")
            if crlf != b"\r\n":
                raise BadReply(f"chunk not followed by CRLF: {crlf!r}")
        reply.body = b"".join(chunks)
    elif cl is not None:
        if not cl.isdigit():
            raise BadReply(f"malformed Content-Length {cl!r}")
        reply.framing = "length"
        try:
            reply.body = await reader.readexactly(int(cl))
        except asyncio.IncompleteReadError as e:
            raise BadReply(f"body shorter than Content-Length {cl}: {len(e.partial)} bytes")
    else:
        reply.framing = "close"
        reply.body = await reader.read()
    return reply


def parse_replies(data):
    """Parses a whole received byte stream into the replies it holds."""

    async def run():
        reader = asyncio.StreamReader(limit=64 * MIB)
        reader.feed_data(data)
        reader.feed_eof()
        out = []
        while True:
            r = await read_reply(reader)
            if r is None:
                return out
            out.append(r)
            if r.framing == "close":
                return out

    return run()


def check_echo(doc, method, url, path, body, expect_headers=None, client_port=None):
    """Returns a list of mismatches between an echo document and the request."""
    problems = []
    for key in ("timestamp", "method", "url", "path", "headers", "query", "clientIp"):
        if key not in doc:
            problems.append(f"field {key!r} missing")
    if doc.get("method") != method:
        problems.append(f"method {doc.get('method')!r}, expected {method!r}")
    if doc.get("url") != url:
        problems.append(f"url {doc.get('url')!r}, expected {url!r}")
    if doc.get("path") != path:
        problems.append(f"path {doc.get('path')!r}, expected {path!r}")
    if doc.get("body", "") != body:
        got = doc.get("body", "")
        problems.append(f"body {got[:80]!r}... ({len(got)} chars), expected {body[:80]!r}... ({len(body)} chars)")
    headers = doc.get("headers")
    if not isinstance(headers, dict):
        problems.append("headers is not an object")
    elif expect_headers:
        for k, v in expect_headers.items():
            if headers.get(k) != v:
                problems.append(f"header {k} {headers.get(k)!r}, expected {v!r}")
    if client_port is not None and doc.get("clientIp") != f"{HOST}:{client_port}":
        problems.append(f"clientIp {doc.get('clientIp')!r}, expected {HOST}:{client_port}")
    return problems


# ---------------------------------------------------------------------------
# Scenario 1: concurrent keep-alive load


def load_request(uid, n):
    """A request tagged with uid in a header, the query and the body.

    Bodies vary in size (some replies exceed 2,048 bytes and come chunked) and
    every fifth request sends its body in chunked coding."""
    pad = "." * (2500 if n % 7 == 3 else (n * 37) % 200)
    body = f"id={uid};{pad}"
    raw = body.encode()
    if n % 5 == 4:
        mid = len(raw) // 2
        framing = (f"Transfer-Encoding: chunked\r\n\r\n"
                   f"{mid:x}\r\n").encode() + raw[:mid] + f"\r\n{len(raw) - mid:x}\r\n".encode() \
            + raw[mid:] + b"\r\n0\r\n\r\n"
        headers = {"X-Id": uid}
    else:
        framing = f"Content-Length: {len(raw)}\r\n\r\n".encode() + raw
        headers = {"X-Id": uid, "Content-Length": str(len(raw))}
    path = ("/echo", "/api/echo", "/")[n % 3]
    url = f"{path}?id={uid}"
    head = (f"POST {url} HTTP/1.1\r\nHost: {HOST}\r\nX-Id: {uid}\r\n"
            f"Content-Type: text/plain\r\n").encode()
    return head + framing, url, path, body, headers


async def run_load(server, conns, per_conn, label):
    """One round: conns connections open at once, each sending per_conn requests."""
    stats = {"requests": 0, "replies": 0, "checked": 0, "connected": 0, "peak_open": 0, "open": 0}
    all_connected = asyncio.Event()
    go = asyncio.Event()
    peak_rss = [server.rss_kib() or 0]
    stop_sampling = asyncio.Event()

    async def sample():
        while not stop_sampling.is_set():
            r = server.rss_kib()
            if r:
                peak_rss[0] = max(peak_rss[0], r)
            await asyncio.sleep(0.1)

    sampler = asyncio.create_task(sample())
    tag = os.urandom(3).hex()

    async def client(c):
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(HOST, server.port, limit=MIB), 30)
        except (OSError, asyncio.TimeoutError) as e:
            REPORT.fail(f"connection {c}: connect failed: {e!r}")
            stats["connected"] += 1
            if stats["connected"] == conns:
                all_connected.set()
            return
        stats["open"] += 1
        stats["peak_open"] = max(stats["peak_open"], stats["open"])
        stats["connected"] += 1
        if stats["connected"] == conns:
            all_connected.set()
        local_port = writer.get_extra_info("sockname")[1]
        try:
            # Hold back until every connection is open (bounded well below the
            # idle deadline), so that they are all served at the same time.
            try:
                await asyncio.wait_for(go.wait(), 8)
            except asyncio.TimeoutError:
                pass
            n = 0
            burst = 1 + c % 3  # 1, 2 or 3 requests pipelined before reading
            while n < per_conn:
                batch = []
                for _ in range(min(burst, per_conn - n)):
                    uid = f"{tag}-{c}-{n}"
                    req = load_request(uid, n)
                    batch.append((uid, req))
                    writer.write(req[0])
                    stats["requests"] += 1
                    n += 1
                await writer.drain()
                for uid, (_, url, path, body, headers) in batch:
                    try:
                        reply = await asyncio.wait_for(read_reply(reader), 60)
                    except asyncio.TimeoutError:
                        REPORT.fail(f"connection {c}: no reply to request {uid} within 60 s")
                        return
                    if reply is None:
                        REPORT.fail(f"connection {c}: closed by the server before the reply to {uid}")
                        return
                    stats["replies"] += 1
                    if reply.status != 200:
                        REPORT.fail(f"request {uid}: status {reply.status}, expected 200")
                        continue
                    doc = reply.json()
                    problems = check_echo(doc, "POST", url, path, body,
                                          expect_headers=headers, client_port=local_port)
                    q = doc.get("query")
                    if q != {"id": uid}:
                        problems.append(f"query {q!r}, expected {{'id': {uid!r}}}")
                    if problems:
                        REPORT.fail(f"request {uid}: " + "; ".join(problems))
                    else:
                        stats["checked"] += 1
        except BadReply as e:
            REPORT.fail(f"connection {c}: malformed reply: {e}")
        except (ConnectionError, OSError) as e:
            REPORT.fail(f"connection {c}: {e!r}")
        finally:
            stats["open"] -= 1
            writer.close()

    t0 = time.monotonic()
    tasks = [asyncio.create_task(client(c)) for c in range(conns)]
    base_fds = server.open_fds() or 0
    await all_connected.wait()
    # Release the clients once the server holds every connection (or after 3 s).
    deadline = time.monotonic() + 3
    fds_at_peak = server.open_fds()
    while (fds_at_peak or 0) < base_fds + conns and time.monotonic() < deadline:
        await asyncio.sleep(0.02)
        fds_at_peak = server.open_fds()
    go.set()
    await asyncio.gather(*tasks)
    elapsed = time.monotonic() - t0
    stop_sampling.set()
    await sampler

    REPORT.figure(f"{label}: connections open at once (client side)", stats["peak_open"])
    REPORT.figure(f"{label}: server descriptors before / while all were open", f"{base_fds} / {fds_at_peak}")
    REPORT.figure(f"{label}: requests sent / replies received / replies checked",
                  f"{stats['requests']} / {stats['replies']} / {stats['checked']}")
    REPORT.figure(f"{label}: peak RSS (KiB, sampled)", peak_rss[0])
    REPORT.figure(f"{label}: elapsed (s)", f"{elapsed:.1f}")
    REPORT.check(stats["peak_open"] == conns,
                 f"{label}: only {stats['peak_open']} of {conns} connections were open at once")
    REPORT.check(stats["checked"] == conns * per_conn,
                 f"{label}: {conns * per_conn - stats['checked']} of {conns * per_conn} requests "
                 f"lack a correct reply")
    return stats


async def settled_rss(server, limit):
    """RSS once it has come down to limit, or after 5 s of waiting for that."""
    final = server.rss_kib()
    deadline = time.monotonic() + 5
    while final is not None and final > limit and time.monotonic() < deadline:
        await asyncio.sleep(0.2)
        final = server.rss_kib()
    return final


async def scenario_load(server, args):
    """A warm-up round, then the measured round of the same width.

    The allocator keeps what the first thousand connections needed for the
    next thousand, so "back near the baseline" is measured against the RSS
    after the warm-up: a leak per request or per connection shows up as growth
    over the measured round, while memory that is merely kept for reuse does not."""
    REPORT.start("load")
    conns, per_conn = args.conns, args.requests
    REPORT.figure("connections x requests (measured round)", f"{conns} x {per_conn}")
    cold = server.rss_kib()
    REPORT.figure("RSS at start (KiB)", cold)
    warm_up = await run_load(server, conns, max(1, min(per_conn, 5)), "warm-up")
    warm = await settled_rss(server, cold or 0)
    REPORT.figure("RSS after the warm-up closed (KiB)", warm)
    measured = await run_load(server, conns, per_conn, "measured")
    limit = (warm or 0) + args.rss_slack_mib * 1024
    final = await settled_rss(server, limit)
    REPORT.figure("connections", 2 * conns)
    REPORT.figure("requests", warm_up["requests"] + measured["requests"])
    REPORT.figure("replies checked", warm_up["checked"] + measured["checked"])
    REPORT.figure("VmHWM (KiB)", server.hwm_kib())
    REPORT.figure("RSS after the measured round closed (KiB)", final)
    REPORT.figure("server descriptors after", server.open_fds())
    if args.asan:
        print("  (RSS check skipped: AddressSanitizer keeps freed memory in quarantine)")
    else:
        REPORT.check(final is not None and final <= limit,
                     f"RSS after the measured round is {final} KiB, more than {args.rss_slack_mib} MiB above "
                     f"the {warm} KiB after the warm-up round ({per_conn * conns} requests on {conns} "
                     f"connections)")
    REPORT.check(server.alive(), "server process died during the load")


# ---------------------------------------------------------------------------
# Scenario 2: slow clients beside normal ones


class Watch:
    """Collects what the server sends on one connection and when it closes it."""

    def __init__(self, t0):
        self.t0 = t0
        self.data = bytearray()
        self.first_byte = None
        self.closed = None  # seconds after t0
        self.how = None     # "eof" or "reset"

    def close_seen(self, how):
        if self.closed is None:
            self.closed = time.monotonic() - self.t0
            self.how = how

    async def pump(self, reader):
        try:
            while True:
                chunk = await reader.read(65536)
                if not chunk:
                    self.close_seen("eof")
                    return
                if self.first_byte is None:
                    self.first_byte = time.monotonic() - self.t0
                self.data += chunk
        except (ConnectionError, OSError):
            self.close_seen("reset")


async def scenario_slow(server, args):
    REPORT.start("slow")
    stop = asyncio.Event()
    ready = asyncio.Event()  # every large reply is encoded and on its way
    started = [0]
    results = {"dribble": [], "half": [], "stalled": []}
    latencies = []  # normal replies once every slow client is only being slow
    early = []      # normal replies while the large echoes were still being built
    normal_fail = []
    slack = args.deadline_slack

    async def dribbler(i):
        head = (f"GET /echo?slow={i} HTTP/1.1\r\nHost: {HOST}\r\n"
                f"X-Slow: {'s' * 120}\r\n\r\n").encode()  # ~17 s at 10 bytes a second
        t0 = time.monotonic()
        reader, writer = await asyncio.open_connection(HOST, server.port)
        watch = Watch(t0)
        pump = asyncio.create_task(watch.pump(reader))
        sent = 0
        try:
            for b in head:
                if stop.is_set() or watch.closed is not None:
                    break
                writer.write(bytes([b]))
                await writer.drain()
                sent += 1
                try:
                    await asyncio.wait_for(stop.wait(), 0.1)
                except asyncio.TimeoutError:
                    pass
            if not stop.is_set() and watch.closed is None:
                await asyncio.wait_for(asyncio.shield(pump), 5)
        except (ConnectionError, OSError):
            watch.close_seen("reset")
        except asyncio.TimeoutError:
            pass
        results["dribble"].append((i, watch, sent, len(head)))
        pump.cancel()
        writer.close()

    async def half_body(i):
        body = (f"{i:03d}" * 20000).encode()[:50000]
        head = (f"POST /echo?half={i} HTTP/1.1\r\nHost: {HOST}\r\n"
                f"Content-Length: 100000\r\n\r\n").encode()
        t0 = time.monotonic()
        reader, writer = await asyncio.open_connection(HOST, server.port, limit=MIB)
        watch = Watch(t0)
        pump = asyncio.create_task(watch.pump(reader))
        writer.write(head + body)
        await writer.drain()
        waiter = asyncio.create_task(stop.wait())
        await asyncio.wait({pump, waiter}, return_when=asyncio.FIRST_COMPLETED)
        waiter.cancel()
        results["half"].append((i, watch, body.decode()))
        pump.cancel()
        writer.close()

    async def stalled(i):
        loop = asyncio.get_running_loop()
        # Each "<" is escaped to six bytes in the echo: a 24 MiB reply that no
        # socket buffer absorbs. The short run only needs a reply in progress.
        body = (b"a" if args.short else b"<") * (4 * MIB)
        head = (f"POST /echo?stalled={i} HTTP/1.1\r\nHost: {HOST}\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        t0 = time.monotonic()
        await loop.sock_connect(s, (HOST, server.port))
        watch = Watch(t0)
        try:
            await loop.sock_sendall(s, head + body)
            sent_at = time.monotonic()
            # The echo is written in one piece once it is built: its first byte
            # (peeked, not read) says the server is now only waiting on us.
            while time.monotonic() - sent_at < READ_TIMEOUT:
                try:
                    if s.recv(1, socket.MSG_PEEK):
                        break
                except BlockingIOError:
                    pass
                await asyncio.sleep(0.02)
            started[0] += 1
            if started[0] == args.stalled:
                ready.set()
            # Read nothing until the write deadline must have passed.
            try:
                await asyncio.wait_for(stop.wait(), READ_TIMEOUT + 2 + slack)
            except asyncio.TimeoutError:
                pass
            if not stop.is_set():
                watch.t0 = sent_at
                end = time.monotonic() + 10
                while time.monotonic() < end:
                    try:
                        chunk = await asyncio.wait_for(loop.sock_recv(s, 1 << 20), end - time.monotonic())
                    except asyncio.TimeoutError:
                        break
                    if not chunk:
                        watch.close_seen("eof")
                        break
                    watch.data += chunk
        except (ConnectionError, OSError):
            watch.close_seen("reset")
        results["stalled"].append((i, watch, len(body)))
        s.close()

    async def normal(k):
        n = 0
        reader = writer = None
        while not stop.is_set():
            uid = f"normal-{k}-{n}"
            body = f"id={uid}"
            req = (f"POST /echo?id={uid} HTTP/1.1\r\nHost: {HOST}\r\nX-Id: {uid}\r\n"
                   f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
            t = time.monotonic()
            measuring = ready.is_set()
            try:
                if writer is None or n % 4 == 0:  # fresh connections and reused ones
                    if writer is not None:
                        writer.close()
                    reader, writer = await asyncio.wait_for(
                        asyncio.open_connection(HOST, server.port, limit=MIB), 15)
                writer.write(req)
                await writer.drain()
                reply = await asyncio.wait_for(read_reply(reader), 15)
                (latencies if measuring else early).append(time.monotonic() - t)
                if reply is None or reply.status != 200:
                    normal_fail.append(f"{uid}: {reply!r}")
                else:
                    p = check_echo(reply.json(), "POST", f"/echo?id={uid}", "/echo", body,
                                   expect_headers={"X-Id": uid})
                    if p:
                        normal_fail.append(f"{uid}: " + "; ".join(p))
            except (asyncio.TimeoutError, BadReply, ConnectionError, OSError) as e:
                (latencies if measuring else early).append(time.monotonic() - t)
                normal_fail.append(f"{uid}: {e!r}")
                writer = None
            n += 1
            await asyncio.sleep(0.05)
        if writer is not None:
            writer.close()

    slow_tasks = ([asyncio.create_task(dribbler(i)) for i in range(args.dribblers)]
                  + [asyncio.create_task(half_body(i)) for i in range(args.half_bodies)]
                  + [asyncio.create_task(stalled(i)) for i in range(args.stalled)])
    if args.stalled == 0:
        ready.set()
    normal_tasks = [asyncio.create_task(normal(k)) for k in range(4)]
    t0 = time.monotonic()
    if args.short:
        try:
            await asyncio.wait_for(ready.wait(), READ_TIMEOUT)
        except asyncio.TimeoutError:
            pass
        await asyncio.sleep(args.slow_seconds)
        stop.set()
        await asyncio.gather(*slow_tasks)
    else:
        await asyncio.wait_for(asyncio.gather(*slow_tasks), 60)
        stop.set()
    await asyncio.gather(*normal_tasks)
    elapsed = time.monotonic() - t0

    REPORT.figure("slow clients", f"{args.dribblers} dribbling heads, {args.half_bodies} "
                  f"half bodies, {args.stalled} not reading a large reply")
    if early:
        REPORT.figure("normal requests while the large echoes were built / max reply time (s)",
                      f"{len(early)} / {max(early):.3f}")
    REPORT.figure("normal requests served beside the slow clients", len(latencies))
    if latencies:
        REPORT.figure("normal reply time median / max (s)",
                      f"{statistics.median(latencies):.3f} / {max(latencies):.3f}")
    REPORT.figure("elapsed (s)", f"{elapsed:.1f}")
    for text in normal_fail[:10]:
        REPORT.fail(f"normal request beside slow clients: {text}")
    REPORT.check(len(latencies) > 0, "no normal request was made beside the slow clients")
    slow_normal = [x for x in latencies if x > args.prompt]
    REPORT.check(not slow_normal, f"{len(slow_normal)} normal requests took longer than "
                 f"{args.prompt} s beside the slow clients (max {max(latencies or [0]):.2f} s)")
    # Building a 24 MiB echo takes the server's CPU for a while, but no normal
    # request may wait anywhere near as long as a slow client is allowed to.
    late = [x for x in early if x > READ_TIMEOUT - 2]
    REPORT.check(not late, f"{len(late)} normal requests took over {READ_TIMEOUT - 2:.0f} s while the "
                 f"large echoes were built (max {max(early or [0]):.2f} s)")

    lo = READ_TIMEOUT - 0.5  # the server's clock starts at its accept, after our connect
    hi = READ_TIMEOUT + slack
    closes = []
    for i, w, sent, total in results["dribble"]:
        if w.closed is not None:
            closes.append(w.closed)
        if w.closed is not None and w.closed < lo:
            REPORT.fail(f"dribbled head {i}: closed after {w.closed:.2f} s, before the 10 s deadline "
                        f"({sent} of {total} bytes sent)")
        if w.data:
            REPORT.fail(f"dribbled head {i}: got a reply to an incomplete head: {bytes(w.data[:200])!r}")
        if not args.short:
            REPORT.check(w.closed is not None and w.closed <= hi,
                         f"dribbled head {i}: not closed within {hi:.0f} s "
                         f"(closed: {w.closed}, {sent} of {total} bytes sent)")
    if closes and not args.short:
        REPORT.figure("dribbled heads cut off after (s, min / max)", f"{min(closes):.2f} / {max(closes):.2f}")

    for i, w, body in results["half"]:
        if args.short:
            if w.data or w.closed is not None:
                REPORT.fail(f"half body {i}: server answered or closed after {w.closed or w.first_byte} s, "
                            f"before the body deadline: {bytes(w.data[:200])!r}")
            continue
        ok = REPORT.check(w.first_byte is not None and lo <= w.first_byte <= hi,
                          f"half body {i}: reply expected between {lo} and {hi:.0f} s, got it at {w.first_byte}")
        ok = REPORT.check(w.closed is not None, f"half body {i}: connection not closed after the reply") and ok
        if not ok:
            continue
        try:
            replies = await parse_replies(bytes(w.data))
        except BadReply as e:
            REPORT.fail(f"half body {i}: malformed reply: {e}")
            continue
        if len(replies) != 1 or replies[0].status != 200:
            REPORT.fail(f"half body {i}: expected one 200 reply, got {replies!r}")
            continue
        r = replies[0]
        REPORT.check((r.header("connection") or "").lower() == "close",
                     f"half body {i}: reply lacks Connection: close ({r.header('connection')!r})")
        p = check_echo(r.json(), "POST", f"/echo?half={i}", "/echo", body)
        REPORT.check(not p, f"half body {i}: " + "; ".join(p))
    if not args.short and results["half"]:
        firsts = [w.first_byte for _, w, _ in results["half"] if w.first_byte is not None]
        if firsts:
            REPORT.figure("half bodies answered after (s, min / max)", f"{min(firsts):.2f} / {max(firsts):.2f}")

    for i, w, body_len in results["stalled"]:
        if args.short:
            continue
        full = 6 * body_len
        REPORT.check(w.closed is not None,
                     f"stalled reader {i}: connection still open {READ_TIMEOUT + 2 + slack:.0f} s after the request "
                     f"({len(w.data)} bytes read)")
        REPORT.check(len(w.data) < full,
                     f"stalled reader {i}: the whole reply ({len(w.data)} bytes) arrived although the client "
                     f"stopped reading for longer than the write deadline")
        REPORT.check(w.data.startswith(b"HTTP/1.1 200 OK\r\n"),
                     f"stalled reader {i}: reply starts {bytes(w.data[:40])!r}")
    if not args.short and results["stalled"]:
        REPORT.figure("stalled readers: bytes received before the cut-off",
                      ", ".join(str(len(w.data)) for _, w, _ in results["stalled"]))
    REPORT.check(server.alive(), "server process died beside the slow clients")


# ---------------------------------------------------------------------------
# Scenario 3: file-descriptor exhaustion

# The call is named as the platform names it: accept4 on Linux, accept on
# other POSIX systems.
ACCEPT_ERROR = re.compile(
    r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) http: Accept error: accept tcp 127\.0\.0\.1:(\d+): "
    r"accept4?: too many open files; retrying in (\d+ms|1s)$")


def expected_delays(n):
    out, d = [], 5
    for _ in range(n):
        out.append(f"{d}ms" if d < 1000 else "1s")
        d = min(d * 2, 1000)
    return out


async def scenario_fds(args):
    REPORT.start("fds")
    server = Server(args.command, nofile=args.nofile, label="low-limit server")
    held = []
    try:
        await server.start(args.start_timeout)
        REPORT.figure("descriptor limit", f"{args.nofile} (soft and hard)")
        REPORT.figure("server descriptors at start", server.open_fds())
        # Open connections until the server logs a failed accept; they stay open.
        for _ in range(args.nofile + 60):
            try:
                r, w = await asyncio.wait_for(asyncio.open_connection(HOST, server.port), 5)
                held.append((r, w))
            except (OSError, asyncio.TimeoutError):
                break  # the backlog is full
            if len(held) >= args.nofile - 8 and "Accept error" in server.stderr():
                break
            await asyncio.sleep(0.005)
        deadline = time.monotonic() + 5
        while "Accept error" not in server.stderr() and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        # Let the retry delay double a few times (5+10+20+40+80+160 ms).
        await asyncio.sleep(0.8)
        REPORT.figure("connections held", len(held))
        REPORT.figure("server descriptors while exhausted", server.open_fds())
        lines = [l for l in server.stderr().splitlines() if l.strip()]
        errors = [ACCEPT_ERROR.match(l) for l in lines]
        REPORT.figure("accept error lines", sum(1 for m in errors if m))
        if lines:
            REPORT.figure("first log line", lines[0])
        if REPORT.check(lines and all(errors),
                        "stderr holds lines other than the accept error: "
                        + repr([l for l, m in zip(lines, errors) if not m][:3] or "nothing at all")):
            delays = [m.group(3) for m in errors]
            REPORT.figure("retry delays", " ".join(delays))
            REPORT.check(all(m.group(2) == str(server.port) for m in errors),
                         f"accept error names another port than {server.port}")
            # A successful accept starts the delay again at 5ms (should one of
            # the held connections be dropped), so the lines form runs.
            runs = []
            for d in delays:
                if d == "5ms" or not runs:
                    runs.append([])
                runs[-1].append(d)
            REPORT.check(len(runs[0]) >= 3 and all(r == expected_delays(len(r)) for r in runs),
                         f"retry delays {delays}: expected runs of 5ms, 10ms, 20ms, ... (capped at 1s), "
                         f"the first of at least three")
        REPORT.check(server.alive(), f"during descriptor exhaustion: {server.death()}")
        # A connection still waiting in the backlog is served once descriptors come back.
        pending_r, pending_w = held.pop()
        pending_w.write(f"GET /echo?pending=1 HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
        await pending_w.drain()
        for _, w in held:
            w.close()
        held.clear()
        t = time.monotonic()
        ok_new = False
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection(HOST, server.port), args.recover)
            w.write(f"GET /echo?after=1 HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
            reply = await asyncio.wait_for(read_reply(r, "GET"), args.recover)
            w.close()
            REPORT.figure("new connection served after (s)", f"{time.monotonic() - t:.2f}")
            ok_new = reply is not None and reply.status == 200 and \
                reply.json().get("query") == {"after": "1"}
            REPORT.check(ok_new, f"new connection after the release: {reply!r}")
        except (OSError, asyncio.TimeoutError, BadReply) as e:
            REPORT.fail(f"no reply on a new connection within {args.recover} s after releasing "
                        f"the held connections: {e!r}")
        try:
            reply = await asyncio.wait_for(read_reply(pending_r, "GET"), args.recover)
            REPORT.check(reply is not None and reply.status == 200 and
                         reply.json().get("query") == {"pending": "1"},
                         f"connection from the backlog: {reply!r}")
        except (OSError, asyncio.TimeoutError, BadReply) as e:
            REPORT.fail(f"connection that waited in the backlog got no reply: {e!r}")
        pending_w.close()
        REPORT.check(server.alive(), f"{server.death()}")
    finally:
        for _, w in held:
            w.close()
        server.cleanup()


# ---------------------------------------------------------------------------
# Scenario 4: truncated and corrupted input

GARBAGE = (b"\x00", b"\xff", b" ", b":", b"\n")

LENGTH_REQUEST = (b"POST /echo?id=7&x=a%20b HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Id: 7\r\n"
                  b"Content-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello world")
CHUNKED_REQUEST = (b"POST /api/echo?id=8 HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                   b"\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")


async def exchange(port, data, limit):
    """Sends data on a fresh connection, half-closes, reads until the server closes.

    Returns (bytes received, how it ended: "eof", "reset" or "hang")."""
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(HOST, port, limit=MIB), limit)
    except (OSError, asyncio.TimeoutError) as e:
        return b"", f"connect failed: {e!r}"
    got = bytearray()
    how = "eof"
    try:
        if data:
            writer.write(data)
            await writer.drain()
        writer.write_eof()
        end = time.monotonic() + limit
        while True:
            left = end - time.monotonic()
            if left <= 0:
                how = "hang"
                break
            try:
                chunk = await asyncio.wait_for(reader.read(65536), left)
            except asyncio.TimeoutError:
                how = "hang"
                break
            if not chunk:
                break
            got += chunk
    except (ConnectionError, OSError):
        how = "reset"
    finally:
        writer.close()
    return bytes(got), how


def body_text(raw):
    return raw.decode("utf-8", "replace")


async def judge(label, data, got, how, expect):
    """Checks one exchange; expect is None (any well-formed outcome) or a tuple."""
    where = f"{label}: sent {data!r}"
    if how == "hang":
        REPORT.fail(f"{where}: no close within the limit (hang); received {got[:200]!r}")
        return
    if how not in ("eof", "reset"):
        REPORT.fail(f"{where}: {how}")
        return
    try:
        replies = await parse_replies(got)
    except BadReply as e:
        REPORT.fail(f"{where}: malformed reply ({e}); received {got[:300]!r}")
        return
    for r in replies:
        if r.status == 200:
            try:
                doc = r.json()
            except BadReply as e:
                REPORT.fail(f"{where}: {e}")
                return
            if not isinstance(doc.get("method"), str) or "headers" not in doc:
                REPORT.fail(f"{where}: echo document lacks fields: {r.body[:200]!r}")
                return
    if expect is None:
        return
    kind = expect[0]
    if kind == "nothing":
        REPORT.check(not got, f"{where}: expected a close without reply, got {got[:200]!r}")
    elif kind == "status":
        REPORT.check(len(replies) == 1 and replies[0].status == expect[1],
                     f"{where}: expected one {expect[1]} reply, got {replies!r} ({got[:200]!r})")
    elif kind == "echo":
        _, method, url, path, body, exact = expect
        if not REPORT.check(len(replies) >= 1 and replies[0].status == 200,
                            f"{where}: expected a 200 echo, got {replies!r} ({got[:200]!r})"):
            return
        doc = replies[0].json()
        got_body = doc.get("body", "")
        if exact:
            p = check_echo(doc, method, url, path, body)
        else:
            p = check_echo(doc, method, url, path, got_body)
            if not body.startswith(got_body):
                p.append(f"body {got_body!r} is not a prefix of {body!r}")
        REPORT.check(not p, f"{where}: " + "; ".join(p))


def garbage_cases(req, label, url, path, chunked, per_offset):
    """Every prefix and every single-byte corruption of req, with what each must get."""
    head_len = req.index(b"\r\n\r\n") + 4
    body = req[head_len:]
    sent_body = body_text(body) if not chunked else "hello world"
    cases = []
    for k in range(len(req) + 1):
        prefix = req[:k]
        if k == 0:
            expect = ("nothing",)
        elif k < head_len:
            expect = ("status", 400)
        elif k == len(req):
            expect = ("echo", "POST", url, path, sent_body, True)
        elif chunked:
            expect = ("echo", "POST", url, path, sent_body, False)
        else:
            expect = ("echo", "POST", url, path, body_text(body[:k - head_len]), True)
        cases.append((f"{label} prefix {k}/{len(req)}", prefix, expect))
    for off in range(len(req)):
        for j in range(per_offset):
            g = GARBAGE[(off + 2 * j) % len(GARBAGE)]
            if req[off:off + 1] == g:
                continue
            data = req[:off] + g + req[off + 1:]
            expect = None
            if off >= head_len and not chunked:
                expect = ("echo", "POST", url, path, body_text(data[head_len:]), True)
            cases.append((f"{label} byte {off} -> {g!r}", data, expect))
    return cases


async def probe(port, limit):
    data, how = await exchange(port, f"GET /echo?probe=1 HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode(), limit)
    try:
        replies = await parse_replies(data)
    except BadReply:
        return False
    return len(replies) == 1 and replies[0].status == 200


async def scenario_garbage(server, args):
    REPORT.start("garbage")
    n = args.garbage_per_offset
    cases = (garbage_cases(LENGTH_REQUEST, "length", "/echo?id=7&x=a%20b", "/echo", False, n)
             + garbage_cases(CHUNKED_REQUEST, "chunked", "/api/echo?id=8", "/api/echo", True, n))
    sem = asyncio.Semaphore(args.garbage_parallel)
    outcomes = {"eof": 0, "reset": 0, "hang": 0, "other": 0}
    statuses = {}

    async def one(label, data, expect):
        async with sem:
            got, how = await exchange(server.port, data, args.case_limit)
        outcomes[how if how in outcomes else "other"] += 1
        for m in re.finditer(rb"(?:^|\n)HTTP/1\.[01] (\d{3})", got):
            statuses[int(m.group(1))] = statuses.get(int(m.group(1)), 0) + 1
        await judge(label, data, got, how, expect)

    t0 = time.monotonic()
    probes_failed = 0
    batch = 100
    for i in range(0, len(cases), batch):
        await asyncio.gather(*(one(*c) for c in cases[i:i + batch]))
        if not await probe(server.port, args.case_limit):
            probes_failed += 1
            REPORT.fail(f"probe request after cases {i}..{i + batch - 1} got no 200 reply")
        if not server.alive():
            REPORT.fail(f"server died during cases {i}..{i + batch - 1}")
            break
    REPORT.figure("cases (fresh connections)", len(cases))
    REPORT.figure("ended by close / reset / hang / other",
                  f"{outcomes['eof']} / {outcomes['reset']} / {outcomes['hang']} / {outcomes['other']}")
    REPORT.figure("reply statuses seen", ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items())))
    REPORT.figure("probes that failed", probes_failed)
    REPORT.figure("elapsed (s)", f"{time.monotonic() - t0:.1f}")
    REPORT.check(server.alive(), "server process died on garbage input")


# ---------------------------------------------------------------------------


def parse_args(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.normpath(os.path.join(here, "..", "..", "..", ".."))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--binary", default=os.path.join(root, "build", "release", "packages", "echo-server",
                                                    "echo-server"))
    p.add_argument("--runner", default="",
                   help="command that runs the binary, such as an emulator for another machine's build "
                        "(split at spaces)")
    p.add_argument("--short", action="store_true", help="the reduced run of the test suite")
    p.add_argument("--only", default="load,slow,fds,garbage",
                   help="comma-separated scenarios to run (load, slow, fds, garbage)")
    p.add_argument("--conns", type=int, help="concurrent keep-alive connections (1000; short 100)")
    p.add_argument("--requests", type=int, help="requests per connection (50; short 10)")
    p.add_argument("--rss-slack-mib", type=int, default=4,
                   help="allowed RSS growth over the measured load round")
    p.add_argument("--nofile", type=int, default=40, help="descriptor limit of the second server")
    a = p.parse_args(argv)
    a.command = [*a.runner.split(), a.binary]
    a.asan = "/asan/" in os.path.abspath(a.binary)
    scale = 3 if a.asan else 1
    a.conns = a.conns or (100 if a.short else 1000)
    a.requests = a.requests or (10 if a.short else 50)
    a.dribblers = 20
    a.half_bodies = 5 if a.short else 10
    a.stalled = 1 if a.short else 3
    a.slow_seconds = 2.0
    a.garbage_per_offset = 2 if a.short else len(GARBAGE)  # bytes tried at each offset
    # Normal replies beside slow clients: well below the 10 s a server blocked
    # by them would take, with room for a loaded machine and a sanitizer build.
    a.prompt = 5.0 if a.asan else (3.0 if a.short else 2.0)
    a.deadline_slack = 4.0 * scale
    a.case_limit = 3.0 * scale
    a.garbage_parallel = 16
    a.recover = 2.0 * scale
    a.start_timeout = 20.0 * scale
    a.only = set(a.only.split(","))
    unknown = a.only - {"load", "slow", "fds", "garbage"}
    if unknown:
        p.error(f"unknown scenario(s): {', '.join(sorted(unknown))}")
    return a


async def main_async(args):
    main = Server(args.command)
    try:
        await main.start(args.start_timeout)
        print(f"server {args.binary} pid {main.proc.pid} port {main.port}"
              f"{' (ASan build)' if args.asan else ''}", flush=True)
        # A few requests first, so the baseline includes what serving at all needs.
        for _ in range(3):
            await probe(main.port, 5)
        await asyncio.sleep(0.2)
        if main.death():
            REPORT.fail(f"on the first requests: {main.death()}", always=True)
            args.only -= {"load", "slow", "garbage"}
        for name, scenario in (("load", scenario_load), ("slow", scenario_slow),
                               ("garbage", scenario_garbage)):
            if name not in args.only:
                continue
            try:
                await scenario(main, args)
            except Exception as e:  # a scenario that breaks off still reports why
                REPORT.fail(f"scenario stopped: {e!r}")
            if main.death():
                REPORT.fail(main.death(), always=True)
                break
        REPORT.start("end")
        REPORT.figure("server peak RSS, VmHWM (KiB)", main.hwm_kib())
        REPORT.figure("server final RSS (KiB)", main.rss_kib())
        REPORT.check(main.alive(), "server process is not alive at the end")
        err = main.stderr()
        REPORT.check(not err.strip() or main.death(),
                     f"server wrote to stderr during normal serving: {err[:1000]!r}")
    finally:
        main.cleanup()
    if "fds" in args.only and args.asan:
        REPORT.start("fds")
        # The sanitizer runtime needs descriptors of its own: its memory probes
        # open pipes, and without a free descriptor its vptr check reports
        # valid objects (std::system_category) as invalid and ends the process.
        print("  skipped: sanitizer builds misreport when no descriptor is left")
    elif "fds" in args.only:
        try:
            await scenario_fds(args)
        except Exception as e:
            REPORT.fail(f"scenario stopped: {e!r}")


def main(argv):
    args = parse_args(argv)
    if not os.access(args.binary, os.X_OK):
        print(f"stress: {args.binary} is not an executable", file=sys.stderr)
        return 2
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = args.conns + 200
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))
        if hard < need:
            print(f"stress: descriptor limit {hard} is too low for {args.conns} connections", file=sys.stderr)
            return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    t0 = time.monotonic()
    mode = "short" if args.short else "full"
    print(f"stress ({mode}): {args.conns} connections x {args.requests} requests", flush=True)
    try:
        asyncio.run(main_async(args))
    except RuntimeError as e:
        REPORT.fail(str(e))
    print(f"=== summary ({mode}, {time.monotonic() - t0:.1f} s)")
    for scenario, name, value in REPORT.figures:
        print(f"  {scenario:8} {name}: {value}")
    total = REPORT.total_failures()
    for scenario, items in REPORT.failures.items():
        if items:
            print(f"  {scenario}: {len(items)} failed check(s)")
    print("FAILED" if total else "PASSED", flush=True)
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
