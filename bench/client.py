#!/usr/bin/env python3
"""Small HTTP/1.1 clients for bench/run.sh.

  client.py freeport                         print a free loopback TCP port
  client.py wait PORT [SECONDS]              wait until 127.0.0.1:PORT accepts
  client.py probe PORT METHOD PATH BYTES [close]
                                             one request; prints status, framing, reply bytes
  client.py seq PORT N [HOLD_SECONDS]        one keep-alive connection: 1 warm-up GET,
                                             then N GETs /echo?x=1; prints the wall time of
                                             the N; then keeps the connection idle HOLD s
  client.py bigpost PORT COUNT MIB           COUNT sequential POSTs of MIB MiB on one
                                             keep-alive connection; prints MiB/s of body

Every reply must have status 200; anything else is an error (exit status 1).
"""
import socket
import sys
import time

HOST = "127.0.0.1"
GET_REQ = b"GET /echo?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n"


class Reader:
    """Reads HTTP/1.1 responses (Content-Length or chunked) from a socket."""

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

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        del self.buf[:n]

    def response(self):
        """Returns (status, framing, body_bytes, headers dict lower-case)."""
        while True:
            i = self.buf.find(b"\r\n\r\n")
            if i >= 0:
                break
            self._fill()
        head = bytes(self.buf[:i]).decode("latin-1").split("\r\n")
        del self.buf[: i + 4]
        status = int(head[0].split()[1])
        headers = {}
        for h in head[1:]:
            k, _, v = h.partition(":")
            headers[k.strip().lower()] = v.strip()
        if "chunked" in headers.get("transfer-encoding", "").lower():
            total = 0
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():  # trailers up to the empty line
                        pass
                    break
                self._take(size + 2)
                total += size
            return status, "chunked", total, headers
        n = int(headers.get("content-length", "0"))
        self._take(n)
        return status, "content-length", n, headers


def connect(port):
    s = socket.create_connection((HOST, port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def post_head(size, close=False):
    h = (
        "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n"
        "Content-Type: text/plain\r\nContent-Length: %d\r\n" % size
    )
    if close:
        h += "Connection: close\r\n"
    return (h + "\r\n").encode()


def check(status):
    if status != 200:
        sys.stderr.write("client.py: status %d\n" % status)
        sys.exit(1)


def cmd_freeport():
    s = socket.socket()
    s.bind((HOST, 0))
    print(s.getsockname()[1])
    s.close()


def cmd_wait(port, seconds="20"):
    deadline = time.time() + float(seconds)
    while time.time() < deadline:
        try:
            socket.create_connection((HOST, int(port)), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.stderr.write("client.py: nothing accepts on port %s\n" % port)
    sys.exit(1)


def cmd_probe(port, method, path, nbytes, close=""):
    s = connect(int(port))
    n = int(nbytes)
    if method == "GET":
        req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % path).encode()
        req += b"Connection: close\r\n\r\n" if close else b"\r\n"
    else:
        req = post_head(n, bool(close)).replace(b"/echo", path.encode(), 1) + b"a" * n
    s.sendall(req)
    status, framing, body, _ = Reader(s).response()
    print("%d %s %d" % (status, framing, body))


def cmd_seq(port, n, hold="0"):
    s = connect(int(port))
    r = Reader(s)
    s.sendall(GET_REQ)
    check(r.response()[0])
    t0 = time.perf_counter()
    for _ in range(int(n)):
        s.sendall(GET_REQ)
        check(r.response()[0])
    print("%.6f" % (time.perf_counter() - t0))
    sys.stdout.flush()
    time.sleep(float(hold))
    s.close()


def cmd_bigpost(port, count, mib):
    size = int(float(mib) * 1048576)
    # Printable ASCII, so no JSON escaping inflates the echo.
    body = (b"abcdefghijklmnopqrstuvwxyz0123456789" * (size // 36 + 1))[:size]
    head = post_head(size)
    s = connect(int(port))
    r = Reader(s)
    t0 = time.perf_counter()
    replied = 0
    for _ in range(int(count)):
        s.sendall(head)
        s.sendall(body)
        status, _, nbytes, _ = r.response()
        check(status)
        replied += nbytes
    dt = time.perf_counter() - t0
    print("%.3f %d" % (int(count) * size / 1048576 / dt, replied // int(count)))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    globals()["cmd_" + cmd](*args)


if __name__ == "__main__":
    main()
