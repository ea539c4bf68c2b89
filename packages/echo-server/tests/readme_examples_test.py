#!/usr/bin/env python3
"""Runs the README's marked shell examples against the built server and compares their output.

An example is a `<!-- example -->` line, then a ```sh block (the command, run by bash as
written, with 127.0.0.1:9922 turned into the test server's address), then the next fenced block
(what the command prints on standard output). The timestamp, the client port and the Date
header differ from run to run and are masked on both sides; curl's User-Agent is pinned to the
one the README shows, so lengths that depend on it come out as documented.

The tarball's install steps are a `<!-- install: tarball -->` line and a ```sh block, whose last
command starts the installed server. Given --tarball, they are run as written in an empty home
folder beside a copy of the tarball; the server they start must answer an echo, and a shell with
~/.local/bin on PATH (as after the next login), MANPATH unset, must find the program and its
manual page where they put them.

Usage: readme_examples_test.py --binary <echo-server> --readme <README.md> [--tarball <tar.gz>]
"""

import argparse
import os
import re
import shutil
import signal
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
INSTALL = re.compile(r"^<!-- install: (\S+) -->$")
INSTALL_KINDS = {"tarball"}


def parse_examples(text):
    """Returns (line number, command, expected output) for every marked example, and
    {kind: (line number, commands)} for the marked install steps."""
    lines = text.splitlines()
    examples = []
    installs = {}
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
        install = INSTALL.match(lines[i].strip())
        if lines[i].strip() == "<!-- example -->":
            marker = i + 1
            lang, command, i = next_block(i + 1)
            if lang != "sh":
                raise ValueError(f"line {marker}: an example's first block must be ```sh, not ```{lang}")
            _, expected, i = next_block(i)
            examples.append((marker, command, expected))
        elif install:
            marker, kind = i + 1, install.group(1)
            if kind not in INSTALL_KINDS or kind in installs:
                raise ValueError(f"line {marker}: unknown or repeated install steps '{kind}'")
            lang, commands, i = next_block(i + 1)
            if lang != "sh":
                raise ValueError(f"line {marker}: install steps must be a ```sh block, not ```{lang}")
            installs[kind] = (marker, commands)
        else:
            i += 1
    return examples, installs


def normalise(text):
    text = text.replace("\r\n", "\n").rstrip()
    for pattern, replacement in MASKS:
        text = pattern.sub(replacement, text)
    return text


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listens(process, port):
    """Whether PORT accepts a connection within 10 s, PROCESS still running."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and process.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def start_server(binary, work):
    """Starts the server on a free port; returns (process, port)."""
    for _ in range(5):
        port = free_port()
        server = subprocess.Popen([binary], env={**os.environ, "PORT": str(port)},
                                  stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "server.err"), "w"))
        if listens(server, port):
            return server, port
        server.kill()
        server.wait()
    sys.exit("FAIL: the server did not start: " + open(os.path.join(work, "server.err")).read())


def check_tarball_install(line, commands, tarball, work):
    """Runs the install steps at README line LINE in an empty home; returns the failures."""
    home, downloads = os.path.join(work, "home"), os.path.join(work, "downloads")
    os.mkdir(home)
    os.mkdir(downloads)
    shutil.copy(tarball, downloads)
    port = free_port()
    system_path = "/usr/local/bin:/usr/bin:/bin"
    env = {"HOME": home, "PATH": system_path, "LC_ALL": "C.UTF-8", "PORT": str(port)}
    what = f"the install steps at README line {line}"
    with open(os.path.join(work, "install.out"), "w+b") as out, open(os.path.join(work, "install.err"), "w+b") as err:
        steps = subprocess.Popen(["bash", "-c", commands], cwd=downloads, env=env, stdout=out, stderr=err,
                                 start_new_session=True)
        echo = b""
        try:
            if listens(steps, port):
                echo = subprocess.run(["curl", "-sS", "--max-time", "5", f"http://127.0.0.1:{port}/echo?installed=1"],
                                      capture_output=True).stdout
        finally:
            if steps.poll() is None:
                os.killpg(steps.pid, signal.SIGTERM)
            steps.wait()
        out.seek(0)
        err.seek(0)
        printed, errors = out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")

    failures = []
    if b'"query":{"installed":"1"}' not in echo or f"Listening On: http://127.0.0.1:{port}\n" not in printed:
        failures.append(f"no server answering on port {port}: echo {echo!r}, standard output {printed!r}, "
                        f"standard error {errors!r}")

    # As after the next login: ~/.local/bin on PATH, from which man finds ~/.local/share/man.
    login = {**env, "PATH": os.path.join(home, ".local", "bin") + ":" + system_path}
    found = subprocess.run(["bash", "-c", "command -v echo-server && man -w echo-server"], env=login,
                           capture_output=True, text=True)
    want = [os.path.join(home, ".local/bin/echo-server"), os.path.join(home, ".local/share/man/man1/echo-server.1.gz")]
    if found.returncode != 0 or found.stdout.split() != want:
        failures.append(f"after them a shell finds {found.stdout.split()} {found.stderr.strip()!r}, expected {want}")
    page = subprocess.run(["man", "echo-server"], env={**login, "MANWIDTH": "80", "MANPAGER": "cat"},
                          capture_output=True, text=True)
    if page.returncode != 0 or not re.search(r"^NAME\n +echo-server - HTTP echo server", page.stdout, re.MULTILINE):
        failures.append(f"man echo-server printed {page.stdout[:200]!r} {page.stderr.strip()!r}")
    for failure in failures:
        print(f"FAIL: {what}: {failure}", file=sys.stderr)
    if not failures:
        print(f"readme install steps: {os.path.basename(tarball)} installed; echo-server and its manual page found")
    return len(failures)


def main():
    args = argparse.ArgumentParser()
    args.add_argument("--binary", required=True)
    args.add_argument("--readme", required=True)
    args.add_argument("--tarball", help="the static program's tarball, whose install steps are run")
    opts = args.parse_args()

    with open(opts.readme, encoding="utf-8") as f:
        try:
            examples, installs = parse_examples(f.read())
        except ValueError as e:
            sys.exit(f"FAIL: {opts.readme}: {e}")
    if not examples:
        sys.exit(f"FAIL: {opts.readme} has no marked examples")
    if "tarball" not in installs:
        sys.exit(f"FAIL: {opts.readme} has no marked install steps for the tarball")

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
        install_failures = 0
        if opts.tarball:
            install_failures = check_tarball_install(*installs["tarball"], opts.tarball, work)
        else:
            print(f"readme install steps (line {installs['tarball'][0]}): run by the package check (--tarball)")
    if failures:
        sys.exit(f"{failures} of {len(examples)} README examples differ")
    print(f"readme examples: all {len(examples)} print what the README shows")
    if install_failures:
        sys.exit("the README's install steps for the tarball fail")


if __name__ == "__main__":
    main()
