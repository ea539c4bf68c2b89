#!/usr/bin/env python3
"""Cross-origin browser test: headless Chromium loads page.html from one loopback port and calls
the echo server, on another, with fetch.

The page's calls pass through a byte-for-byte TCP relay in this process, so the requests the
server really received (the browser's own preflights included) can be checked too. The page
POSTs its results back to the page server; every check prints PASS or FAIL with its name, and the
exit status is 1 when any failed.

Usage: browser_test.py <path-to-echo-server>   (CHROMIUM=<binary> overrides `chromium`)
"""

import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

PAGE = Path(__file__).resolve().parent / "page.html"
PAGE_CHECKS = ["get-with-query", "options-answer", "put-with-custom-headers", "delete-and-patch",
               "exposed-response-header", "unclean-path-refused"]
RESULTS_TIMEOUT = 30  # seconds for the page to report
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"]


class PageServer(http.server.ThreadingHTTPServer):
    """Serves page.html and takes the page's POST /results."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), PageHandler)
        self.results = None
        self.reported = threading.Event()


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.split("?")[0] != "/page.html":
            self.send_error(404)
            return
        body = PAGE.read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        data = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(204)
        self.end_headers()
        if self.path == "/results":
            self.server.results = json.loads(data)
            self.server.reported.set()

    def log_message(self, *args):
        pass


class Relay:
    """Forwards 127.0.0.1:<port> to the echo server and keeps each connection's bytes."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.conns = []  # [(client-to-server bytes, server-to-client bytes)]
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
                server = socket.create_connection(("127.0.0.1", self.target_port))
            except OSError:
                return
            up, down = bytearray(), bytearray()
            self.conns.append((up, down))
            threading.Thread(target=self._pipe, args=(client, server, up), daemon=True).start()
            threading.Thread(target=self._pipe, args=(server, client, down), daemon=True).start()

    @staticmethod
    def _pipe(src, dst, record):
        try:
            while data := src.recv(65536):
                record += data
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def exchanges(self):
        """[(method, target, lower-cased header block, status)] as the server saw and answered them.
        Chromium does not pipeline, so the n-th response on a connection answers its n-th request."""
        out = []
        for up, down in list(self.conns):
            reqs, resps = split_messages(bytes(up)), split_messages(bytes(down))
            for i, (line, head) in enumerate(reqs):
                method, target, _ = line.split(" ", 2)
                code = resps[i][0].split(" ")[1] if i < len(resps) else None
                out.append((method, target, head, code))
        return out

    def close(self):
        self.sock.close()


def split_messages(data):
    """[(start line, lower-cased header block)] of the HTTP/1.1 messages in one direction of a
    connection; bodies are skipped by Content-Length (all these messages have one or none)."""
    out = []
    while (end := data.find(b"\r\n\r\n")) >= 0:
        line, _, head = data[:end].decode("latin-1").partition("\r\n")
        head = head.lower() + "\r\n"
        length = re.search(r"^content-length: *(\d+)\r$", head, re.M)
        out.append((line, head))
        data = data[end + 4 + (int(length.group(1)) if length else 0):]
    return out


def wire_checks(exchanges):
    """What reached the server: {name: (ok, detail)}."""
    def find(method, target):
        return [x for x in exchanges if x[0] == method and x[1] == target]

    def seen(method, target):
        return ", ".join(f"{m} {t} -> {c}" for m, t, _, c in find(method, target)) or f"no {method} {target}"

    results = {}
    pre = [x for x in find("OPTIONS", "/api/echo?id=7")
           if "access-control-request-method: put\r\n" in x[2] and x[3] == "204"
           and re.search(r"^access-control-request-headers: .*authorization", x[2], re.M)
           and re.search(r"^access-control-request-headers: .*x-request-id", x[2], re.M)]
    put_ok = any(c == "200" for *_, c in find("PUT", "/api/echo?id=7"))
    results["preflight-on-the-wire"] = (
        bool(pre) and put_ok,
        f"{seen('OPTIONS', '/api/echo?id=7')} (with Access-Control-Request-Method: PUT and "
        f"Request-Headers authorization, x-request-id: {bool(pre)}); {seen('PUT', '/api/echo?id=7')}")

    get307 = any(c == "307" for *_, c in find("GET", "//echo?x=1"))
    opt307 = any(c == "307" for *_, c in find("OPTIONS", "//echo?x=2"))
    followed = [f"{m} {t}" for m, t, _, _ in exchanges
                if t in ("/echo?x=1", "/echo?x=2") or (m == "PUT" and t == "//echo?x=2")]
    results["unclean-path-on-the-wire"] = (
        get307 and opt307 and not followed,
        f"{seen('GET', '//echo?x=1')}; {seen('OPTIONS', '//echo?x=2')}; "
        f"not followed or sent: {', '.join(followed) or 'none'}")
    return results


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def stop(proc):
    """Ends a child we started and everything in its process group."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=5)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()


def tail(path, lines=15):
    try:
        return "\n".join(Path(path).read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return ""


def run(server_bin, chromium, work, procs, closers):
    echo_port = free_port()
    echo = subprocess.Popen([server_bin], env={**os.environ, "PORT": str(echo_port)}, start_new_session=True,
                            stdout=open(work / "echo.log", "wb"), stderr=subprocess.STDOUT)
    procs.append(echo)
    if not wait_listening(echo_port, echo):
        print(f"FAIL echo server did not start on 127.0.0.1:{echo_port}:\n{tail(work / 'echo.log')}")
        return 1

    relay = Relay(echo_port)
    closers.append(relay.close)
    page = PageServer()
    threading.Thread(target=page.serve_forever, daemon=True).start()
    closers.append(page.shutdown)

    url = f"http://127.0.0.1:{page.server_address[1]}/page.html?api=http://127.0.0.1:{relay.port}"
    print(f"page {url} (relay to echo server on 127.0.0.1:{echo_port})")
    browser = subprocess.Popen([chromium, *CHROMIUM_FLAGS, f"--user-data-dir={work / 'profile'}", url],
                               start_new_session=True, stdin=subprocess.DEVNULL,
                               stdout=open(work / "chromium.log", "wb"), stderr=subprocess.STDOUT)
    procs.append(browser)
    deadline = time.monotonic() + RESULTS_TIMEOUT
    while not page.reported.wait(0.2):
        if browser.poll() is not None or time.monotonic() > deadline:
            why = f"exited with {browser.returncode}" if browser.poll() is not None else "timed out"
            print(f"FAIL the page reported no results (Chromium {why}); Chromium log:\n"
                  f"{tail(work / 'chromium.log')}")
            return 1
    stop(browser)

    results = {name: (r.get("ok") is True, r.get("detail", "")) for name, r in page.results.items()}
    for name in PAGE_CHECKS:
        results.setdefault(name, (False, "not reported by the page"))
    results.update(wire_checks(relay.exchanges()))
    if echo.poll() is not None:
        results["server-still-running"] = (False, f"echo server exited with {echo.returncode}")

    failed = 0
    for name, (ok, detail) in results.items():
        print(f"{'PASS' if ok else 'FAIL'} {name}: {detail}")
        failed += not ok
    print(f"browser: {len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


def main():
    if len(sys.argv) != 2 or not os.access(sys.argv[1], os.X_OK):
        print(f"usage: {sys.argv[0]} <path-to-echo-server>", file=sys.stderr)
        return 2
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium")
    if not chromium:
        print("FAIL chromium not found (Debian package chromium; scripts/deps.sh installs it)")
        return 1
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = Path(tempfile.mkdtemp(prefix="echo-browser-"))
    procs, closers = [], []
    try:
        return run(os.path.abspath(sys.argv[1]), chromium, work, procs, closers)
    finally:
        for proc in reversed(procs):
            stop(proc)
        for close in closers:
            close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
