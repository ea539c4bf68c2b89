"""HTTP/1.1 client routines for the bench: probes, request loops, large and slow echoes.

Every routine talks to 127.0.0.1:<port> over plain sockets. Request bodies are shared bytes
objects sent as they are, and replies are streamed through a callback, so a hundred
concurrent 8 MiB echoes cost the bench one copy of the body, not a hundred.
"""
import json
import re
import socket
import threading
import time

HOST = "127.0.0.1"
GET = b"GET /echo?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n"
RECORD = b'{"id":%d,"name":"item-%06d","active":true,"tags":["alpha","beta"],"note":"lorem ipsum"}'


class BenchError(Exception):
    """A reply that was not what the scenario expects."""


def letters(size):
    """size bytes of letters and digits: a body that JSON escaping leaves as it is."""
    unit = b"abcdefghijklmnopqrstuvwxyz0123456789"
    return (unit * (size // len(unit) + 1))[:size]


def json_records(size):
    """A JSON array of small records, exactly size bytes (spaces pad it before the `]`).
    About one byte in five is a quote, which the echo has to escape."""
    text = b",".join(RECORD % (i, i) for i in range(1, size // 80 + 2))  # records are over 80 bytes
    end = text.rfind(b"}", 0, size - 2) + 1  # the last whole record that leaves room for [ and ]
    return b"[" + text[:end] + b" " * (size - 2 - end) + b"]"


def json_string_body(body):
    """The inside of the JSON string the echo writes for body. Only for the bench's own bodies:
    printable ASCII without the HTML-escaped characters, where only `"` and `\\` change."""
    if re.search(rb"[^\x20-\x7e]|[&<>]", body):
        raise ValueError("json_string_body handles printable ASCII without & < > only")
    return body.replace(b"\\", b"\\\\").replace(b'"', b'\\"')


def post_head(size, path="/echo", content_type="text/plain", chunked=False, close=False):
    h = "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nContent-Type: %s\r\n" % (
        path,
        content_type,
    )
    h += "Transfer-Encoding: chunked\r\n" if chunked else "Content-Length: %d\r\n" % size
    if close:
        h += "Connection: close\r\n"
    return (h + "\r\n").encode()


def connect(port, timeout=60.0, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:  # before connect, so that the window the server sees is small from the start
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect((HOST, port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def send_chunked(sock, body, piece=256 << 10):
    for i in range(0, len(body), piece):
        part = body[i : i + piece]
        sock.sendall(b"%x\r\n" % len(part))
        sock.sendall(part)
        sock.sendall(b"\r\n")
    sock.sendall(b"0\r\n\r\n")


class Reply:
    def __init__(self, status, headers, framing, length, chunks):
        self.status, self.headers, self.framing = status, headers, framing
        self.length, self.chunks = length, chunks  # body bytes; data chunks when chunked


class Reader:
    """Reads HTTP/1.1 replies (Content-Length, chunked or close-delimited) from a socket and
    hands the body to a callback piece by piece instead of collecting it."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise EOFError("connection closed by the server")
        self.buf += data

    def _line(self):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                line = bytes(self.buf[:i])
                del self.buf[: i + 2]
                return line
            self._fill()

    def _pass(self, n, sink):
        """Passes n body bytes to sink: what is buffered first, then straight from the socket."""
        if self.buf:
            take = min(n, len(self.buf))
            sink(bytes(self.buf[:take]))
            del self.buf[:take]
            n -= take
        while n:
            data = self.sock.recv(min(n, 1 << 20))
            if not data:
                raise EOFError("connection closed inside a reply body")
            sink(data)
            n -= len(data)

    def response(self, sink=lambda piece: None):
        while (i := self.buf.find(b"\r\n\r\n")) < 0:
            self._fill()
        head = bytes(self.buf[:i]).decode("latin-1").split("\r\n")
        del self.buf[: i + 4]
        status = int(head[0].split()[1])
        headers = {}
        for h in head[1:]:
            k, _, v = h.partition(":")
            headers[k.strip().lower()] = v.strip()
        if "chunked" in headers.get("transfer-encoding", "").lower():
            total = chunks = 0
            while size := int(self._line().split(b";")[0], 16):
                self._pass(size, sink)
                if self._line():
                    raise BenchError("no CRLF after a data chunk")
                total += size
                chunks += 1
            while self._line():  # trailers up to the empty line
                pass
            return Reply(status, headers, "chunked", total, chunks)
        if "content-length" in headers:
            n = int(headers["content-length"])
            self._pass(n, sink)
            return Reply(status, headers, "content-length", n, 0)
        total = 0  # close-delimited
        while True:
            if self.buf:
                total += len(self.buf)
                sink(bytes(self.buf))
                self.buf.clear()
            try:
                self._fill()
            except EOFError:
                return Reply(status, headers, "close", total, 0)


def expect_200(reply):
    if reply.status != 200:
        raise BenchError("status %d" % reply.status)
    return reply


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_port(port, seconds=60.0, alive=lambda: True):
    """True once 127.0.0.1:port accepts; False after seconds or once alive() says the
    process that should listen there has gone."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and alive():
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def probe(port, method, path, nbytes, close=False):
    """One request on a new connection; returns 'status framing reply-bytes'."""
    with connect(port) as s:
        if method == "GET":
            req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % path).encode()
            req += b"Connection: close\r\n\r\n" if close else b"\r\n"
        else:
            req = post_head(nbytes, path, close=close) + letters(nbytes)
        s.sendall(req)
        r = Reader(s).response()
        return "%d %s %d" % (r.status, r.framing, r.length)


def sequential(port, request, n, hold=0.0):
    """One keep-alive connection: one warm-up request, then n more back to back; keeps the
    connection idle for hold seconds; returns the seconds the n requests took."""
    with connect(port) as s:
        r = Reader(s)
        s.sendall(request)
        expect_200(r.response())
        t0 = time.perf_counter()
        for _ in range(n):
            s.sendall(request)
            expect_200(r.response())
        took = time.perf_counter() - t0
        time.sleep(hold)
        return took


def new_connections(port, request, n, hold=0.0):
    """One warm-up connection, then n more one after the other, each: connect, request, its
    reply read, then the end of the connection. When the request says Connection: close the
    server closes it; otherwise the client shuts down its side and the server, at the end of
    the input, closes its own. Either way the next connection starts once the server has
    closed the last one, so every one costs the server the same calls. Then holds no
    connection for hold seconds; returns the seconds the n connections took."""
    close = b"\r\nconnection: close\r\n" in request.lower()

    def one():
        with connect(port, timeout=10) as s:
            s.sendall(request)
            r = Reader(s)
            expect_200(r.response())
            if not close:
                s.shutdown(socket.SHUT_WR)
            if r.buf or s.recv(1):
                raise BenchError("bytes after the reply")

    one()
    t0 = time.perf_counter()
    for _ in range(n):
        one()
    took = time.perf_counter() - t0
    time.sleep(hold)
    return took


def post(port, head, body, sock=None, reader=None, chunked=False, sink=lambda piece: None):
    """One POST of body, its reply read to the end; on a new connection unless sock is given."""
    s = sock or connect(port)
    try:
        s.sendall(head)
        send_chunked(s, body) if chunked else s.sendall(body)
        return expect_200((reader or Reader(s)).response(sink))
    finally:
        if sock is None:
            s.close()


def post_series(port, body, count, content_type="text/plain", keep_alive=True):
    """count POSTs of body one after the other, on one keep-alive connection or on a new
    connection each; returns (MiB/s of request body, reply bytes per request)."""
    head = post_head(len(body), content_type=content_type)
    sock = connect(port) if keep_alive else None
    reader = Reader(sock) if sock else None
    replied = 0
    t0 = time.perf_counter()
    try:
        for _ in range(count):
            replied += post(port, head, body, sock, reader).length
    finally:
        if sock:
            sock.close()
    took = time.perf_counter() - t0
    return count * len(body) / 1048576 / took, replied // count


def in_parallel(fn, count):
    """Runs fn(0) .. fn(count-1) in threads at once; returns their results, an exception
    standing in for the result of a call that raised one."""
    results = [None] * count

    def run(i):
        try:
            results[i] = fn(i)
        except Exception as e:  # noqa: BLE001 - reported by the caller, per call
            results[i] = e

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


class ExactEcho:
    """Checks one echo document byte for byte as it streams in. The head of the document
    (timestamp, method, url, path, headers, query) is parsed as JSON and compared; from
    `"body":"` on, the bytes must equal the escaped body and the closing clientIp member."""

    BODY = b',"body":"'

    def __init__(self, sent_headers, url, escaped_body, client_port, t0_ms):
        self.sent_headers, self.url, self.t0_ms = sent_headers, url, t0_ms
        tail = b'","clientIp":"127.0.0.1:%d"}\n' % client_port
        self.rest = [escaped_body, tail]  # what must follow the head, in order
        self.head = bytearray()
        self.seg = self.off = 0  # position in rest
        self.error = None

    def __call__(self, piece):
        if self.error:
            return
        if self.head is not None:  # still before the body member
            self.head += piece
            i = self.head.find(self.BODY)
            if i < 0:
                if len(self.head) > 1 << 20:
                    self.error = "no body member in the first MiB"
                return
            self._check_head(bytes(self.head[:i]))
            piece = bytes(self.head[i + len(self.BODY) :])
            self.head = None
        self._match(piece)

    def _check_head(self, text):
        try:
            doc = json.loads(text + b"}")
        except ValueError as e:
            self.error = "document head is not JSON: %s" % e
            return
        want = {k: v for k, v in self.sent_headers.items() if k not in ("Host", "Transfer-Encoding")}
        got = {k: v for k, v in doc.get("headers", {}).items() if k != "Transfer-Encoding"}
        query = dict(p.split("=", 1) for p in self.url.partition("?")[2].split("&") if p)
        now_ms = time.time() * 1000
        checks = [
            (doc.get("method") == "POST", "method %r" % doc.get("method")),
            (doc.get("url") == self.url, "url %r" % doc.get("url")),
            (doc.get("path") == self.url.partition("?")[0], "path %r" % doc.get("path")),
            (got == want, "headers %r, sent %r" % (got, want)),
            (doc.get("query") == query, "query %r" % doc.get("query")),
            (self.t0_ms - 1000 <= doc.get("timestamp", 0) <= now_ms + 1000, "timestamp %r" % doc.get("timestamp")),
        ]
        for ok, what in checks:
            if not ok:
                self.error = "document head: " + what
                return

    def _match(self, piece):
        while piece and not self.error:
            if self.seg == len(self.rest):
                self.error = "%d bytes after the end of the document" % len(piece)
                return
            seg = self.rest[self.seg]
            n = min(len(piece), len(seg) - self.off)
            if piece[:n] != seg[self.off : self.off + n]:
                self.error = "document differs in part %d near offset %d" % (self.seg, self.off)
                return
            piece = piece[n:]
            self.off += n
            if self.off == len(seg):
                self.seg, self.off = self.seg + 1, 0

    def finish(self):
        if not self.error and (self.head is not None or self.seg != len(self.rest)):
            self.error = "document ends early (part %d, offset %d)" % (self.seg, self.off)
        return self.error


def exact_echo(port, body, escaped_body, i, chunked):
    """POSTs body (by length or chunked) to /echo?n=i on a new connection and checks the
    whole echo byte for byte; returns None when exact, else what differs."""
    url = "/echo?n=%d" % i
    head = post_head(len(body), url, "application/json", chunked=chunked)
    sent = {"User-Agent": "bench", "Content-Type": "application/json"}
    if not chunked:
        sent["Content-Length"] = str(len(body))
    with connect(port, timeout=120) as s:
        check = ExactEcho(sent, url, escaped_body, s.getsockname()[1], time.time() * 1000)
        post(port, head, body, sock=s, chunked=chunked, sink=check)
        return check.finish()


def slow_reader(sock, head, body, stop, rate=1024):
    """Posts body on sock, then reads the reply about rate bytes a second until stop is set or
    the connection ends. Open sock with a small receive buffer (connect's rcvbuf), so that the
    kernel does not take the reply off the server's hands. Returns (time.monotonic() when the
    upload was done, or None if it failed; reply bytes read; how it ended)."""
    with sock:
        try:
            sock.sendall(head)
            sock.sendall(body)
        except OSError as e:
            return None, 0, "upload: %s" % (e.strerror or e)
        uploaded = time.monotonic()
        sock.settimeout(0.5)
        got = 0
        while not stop.wait(1.0):
            try:
                data = sock.recv(rate)
            except socket.timeout:
                continue
            except OSError as e:
                return uploaded, got, e.strerror or str(e)
            if not data:
                return uploaded, got, "closed"
            got += len(data)
        return uploaded, got, "stopped"


class GetStream:
    """Small GETs on new connections at a steady pace in the background, each given timeout
    seconds for its reply: how many were served, how many failed or timed out, the slowest."""

    def __init__(self, port, interval=0.05, timeout=5.0):
        self.port, self.interval, self.timeout = port, interval, timeout
        self.results = []  # (ok, seconds); list.append is atomic
        self.attempts = []
        self.stopping = threading.Event()
        self.pacer = threading.Thread(target=self._pace, daemon=True)

    def _one(self):
        t0 = time.perf_counter()
        try:
            with connect(self.port, timeout=self.timeout) as s:
                s.sendall(GET)
                ok = Reader(s).response().status == 200
        except (OSError, EOFError, BenchError, ValueError):
            ok = False
        took = time.perf_counter() - t0
        self.results.append((ok and took <= self.timeout, took))

    def _pace(self):
        while not self.stopping.wait(self.interval):
            t = threading.Thread(target=self._one, daemon=True)
            t.start()
            self.attempts.append(t)

    def __enter__(self):
        self.pacer.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.pacer.join()
        for t in self.attempts:
            t.join()

    def summary(self):
        served = sum(1 for ok, _ in self.results if ok)
        slowest = max((t for _, t in self.results), default=0.0)
        return served, len(self.results) - served, slowest
