"""The counts: instructions (callgrind) and system calls (strace) per GET, per 1 KiB POST and
per new connection, each a run with the requests minus a run without them."""
from . import client
from .processes import Server
from .results import log, note, record, attempt
from .scenarios import wrk
from .settings import CALLS, Run, wanted

# The new-connection counts: metric suffix, label in the notes, whether the GET says Connection: close.
CONN_SHAPES = [("conn", "client closes", False), ("conn_close", "Connection: close", True)]

JSON_1K = client.json_records(1024)


def callgrind_total(path):
    for line in open(path):
        if line.startswith("summary:"):
            return int(line.split()[1])
    raise client.BenchError(f"no summary in {path.name}")


def strace_counts(path):
    """System calls by name from `strace -c`, with the sum under "total"."""
    counts = {}
    for line in open(path):
        f = line.split()
        if len(f) >= 5 and f[3].isdigit():
            counts[f[-1]] = int(f[3])
    if "total" not in counts:
        raise client.BenchError(f"no total in {path.name}")
    return counts


COUNTERS = {  # tool: (wrapper writing to an output file, total count read back from that file)
    "callgrind": (lambda out: ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"], callgrind_total),
    "strace": (lambda out: ["strace", "-f", "-c", "-o", out], lambda out: strace_counts(out)["total"]),
}


def per_request(tool, kind, request, label, drive=client.sequential):
    """What one request costs under tool: a run with CALLS requests on one keep-alive
    connection minus a run without them that keeps its connection idle just as long (the
    servers have timers), over CALLS. With drive=client.new_connections, what one new
    connection carrying the request costs, against a run that opens none but the warm-up.
    Returns (cost, output with, output without)."""
    wrapper, total = COUNTERS[tool]
    outs, took = [], 0.0
    for n in (CALLS, 0):
        out = Run.work / f"{tool}-{kind}-{label}-{n}.out"
        with Server(kind, wrapper(out)) as srv:
            took = drive(srv.port, request, n, hold=0 if n else took)
        outs.append(out)
    return (total(outs[0]) - total(outs[1])) / CALLS, outs[0], outs[1]


def per_call(with_out, idle_out):
    """The difference of two strace -c runs over CALLS, by system call, the small ones left out."""
    a, b = strace_counts(with_out), strace_counts(idle_out)
    diffs = ((n, (a.get(n, 0) - b.get(n, 0)) / CALLS) for n in sorted((a.keys() | b.keys()) - {"total"}))
    return ", ".join(f"{n} {d:.2f}" for n, d in diffs if abs(d) >= 0.05)


def syscalls_under_load(kind, env, idle_out):
    """System calls per request under wrk -c50 for 3 s; start-up, shutdown and idle calls are
    those of the idle run of per_request()."""
    out = Run.work / f"strace-load-{kind}-{len(env)}.out"
    with Server(kind, COUNTERS["strace"][0](out)) as srv:
        f = wrk(srv.port, 50, 3, env)
    calls = strace_counts(out)["total"]
    what = "POST" if env else "GET"
    note(f"strace under wrk -c50, {kind} {what}: {f['requests']} requests in 3 s, {calls} system calls")
    return (calls - strace_counts(idle_out)["total"]) / f["requests"]


def counts(kinds):
    """Instructions (callgrind) and system calls (strace) per small GET and per 1 KiB JSON POST
    on a keep-alive connection, and per new connection carrying one small GET; kinds names the
    peers each tool runs on."""
    post = client.post_head(len(JSON_1K), content_type="application/json") + JSON_1K
    body_file = Run.work / "post-1k.json"
    body_file.write_bytes(JSON_1K)
    for label, request, env in (("get", client.GET, {}), ("post", post, {"BENCH_BODY_FILE": str(body_file)})):
        if wanted(label, "strace"):
            log(f"strace, {CALLS} sequential keep-alive {label.upper()}s, then wrk -c50")
            for kind in kinds["strace"]:
                r = attempt(f"strace {kind} {label}", per_request, "strace", kind, request, label)
                if not r:
                    continue
                cost, with_out, idle_out = r
                record(f"sys_{label}_seq", kind, cost)
                note(f"syscalls per {label.upper()}, {kind}: {per_call(with_out, idle_out)}")
                load = attempt(f"strace under load {kind} {label}", syscalls_under_load, kind, env, idle_out)
                if load is not None:
                    record(f"sys_{label}_load", kind, load)
        if wanted(label, "callgrind"):
            log(f"callgrind, {CALLS} sequential keep-alive {label.upper()}s")
            for kind in kinds["callgrind"]:
                r = attempt(f"callgrind {kind} {label}", per_request, "callgrind", kind, request, label)
                if r:
                    record(f"instr_{label}", kind, r[0])
                    with_n, without = callgrind_total(r[1]), callgrind_total(r[2])
                    note(f"callgrind {kind} {label.upper()}: {with_n} instructions with {CALLS} requests, "
                         f"{without} without")
    for suffix, what, close in CONN_SHAPES:
        request = client.GET[:-2] + b"Connection: close\r\n\r\n" if close else client.GET
        for tool in ("strace", "callgrind"):
            if not wanted("conn", tool):
                continue
            log(f"{tool}, {CALLS} new connections with one GET each ({what})")
            for kind in kinds[tool]:
                r = attempt(f"{tool} {kind} new connection ({what})", per_request, tool, kind, request, suffix,
                            client.new_connections)
                if not r:
                    continue
                cost, with_out, idle_out = r
                if tool == "strace":
                    record(f"sys_{suffix}", kind, cost)
                    note(f"syscalls per new connection ({what}), {kind}: {per_call(with_out, idle_out)}")
                else:
                    record(f"instr_{suffix}", kind, cost)
                    note(f"callgrind {kind} new connection ({what}): {callgrind_total(with_out)} instructions with "
                         f"{CALLS} connections, {callgrind_total(idle_out)} without")
