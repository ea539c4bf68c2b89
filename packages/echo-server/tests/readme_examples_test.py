#!/usr/bin/env python3
"""Runs the README's marked shell examples against the built server and compares their output.

An example is a `<!-- example -->` line, then a ```sh block (the command, run by bash as
written, with 127.0.0.1:9922 turned into the test server's address), then the next fenced block
(what the command prints on standard output). The timestamp, the client port and the Date
header differ from run to run and are masked on both sides; curl's User-Agent is pinned to the
one the README shows, so lengths that depend on it come out as documented.

Usage: readme_examples_test.py --binary <echo-server> --readme <README.md>
"""

import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

DOC_ADDRESS = "127.0.0.1:9922"
DOC_USER_AGENT = "curl/7.88.1"
MASKS = [
    (re.compile(r'"timestamp":\d+'), '"timestamp":<ms>'),
    (re.compile(r'"clientIp":"127\.0\.0\.1:\d+"'), '"clientIp":"127.0.0.1:<port>"'),
    (re.compile(r'"User-Agent":"[^"]*"'), '"User-Agent":"<agent>"'),
    (re.compile(r"^Date: .*$", re.MULTILINE), "Date: <date>"),
]
FENCE = re.compile(r"^```(\S*)\s*$")


def parse_examples(text):
    """Returns (line number, command, expected output) for every marked example."""
    lines = text.splitlines()
    examples = []
    i = 0

    def next_block(start):
        j = start
        while j < len(lines) and not FENCE.match(lines[j]):
            if lines[j].strip():
                raise ValueError(f"line {j + 1}: text between an example's marker and its blocks")
            j += 1
        if j == len(lines):
            raise ValueError(f"line {start}: example marker without a following code block")
        lang = FENCE.match(lines[j]).group(1)
        body = []
        j += 1
        while j < len(lines) and not lines[j].startswith("```"):
            body.append(lines[j])
            j += 1
        if j == len(lines):
            raise ValueError(f"line {start}: unterminated code block")
        return lang, "\n".join(body), j + 1

    while i < len(lines):
        if lines[i].strip() == "<!-- example -->":
            marker = i + 1
            lang, command, i = next_block(i + 1)
            if lang != "sh":
                raise ValueError(f"line {marker}: an example's first block must be ```sh, not ```{lang}")
            _, expected, i = next_block(i)
            examples.append((marker, command, expected))
        else:
            i += 1
    return examples


def normalise(text):
    text = text.replace("\r\n", "\n").rstrip()
    for pattern, replacement in MASKS:
        text = pattern.sub(replacement, text)
    return text


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(binary, work):
    """Starts the server on a free port; returns (process, port)."""
    for _ in range(5):
        port = free_port()
        server = subprocess.Popen([binary], env={**os.environ, "PORT": str(port)},
                                  stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "server.err"), "w"))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and server.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return server, port
            except OSError:
                time.sleep(0.05)
        server.kill()
        server.wait()
    sys.exit("FAIL: the server did not start: " + open(os.path.join(work, "server.err")).read())


def main():
    args = argparse.ArgumentParser()
    args.add_argument("--binary", required=True)
    args.add_argument("--readme", required=True)
    opts = args.parse_args()

    with open(opts.readme, encoding="utf-8") as f:
        try:
            examples = parse_examples(f.read())
        except ValueError as e:
            sys.exit(f"FAIL: {opts.readme}: {e}")
    if not examples:
        sys.exit(f"FAIL: {opts.readme} has no marked examples")

    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, ".curlrc"), "w") as f:
            f.write(f'user-agent = "{DOC_USER_AGENT}"\nno-progress-meter\n')
        env = {**os.environ, "CURL_HOME": work,
               "PATH": os.path.dirname(os.path.abspath(opts.binary)) + os.pathsep + os.environ.get("PATH", "")}
        server, port = start_server(opts.binary, work)
        failures = 0
        try:
            for line, command, expected in examples:
                address = f"127.0.0.1:{port}"
                run = subprocess.run(["bash", "-c", command.replace(DOC_ADDRESS, address)], cwd=work, env=env,
                                     capture_output=True, timeout=60)
                got = normalise(run.stdout.decode("utf-8", "replace"))
                want = normalise(expected.replace(DOC_ADDRESS, address))
                if got != want or run.returncode != 0:
                    failures += 1
                    print(f"FAIL: README line {line}: {command}", file=sys.stderr)
                    print(f"--- documented\n{want}\n--- printed (exit status {run.returncode})\n{got}", file=sys.stderr)
                    if run.stderr:
                        print("--- standard error\n" + run.stderr.decode("utf-8", "replace"), file=sys.stderr)
        finally:
            server.terminate()
            server.wait()
    if failures:
        sys.exit(f"{failures} of {len(examples)} README examples differ")
    print(f"readme examples: all {len(examples)} print what the README shows")


if __name__ == "__main__":
    main()
