#!/usr/bin/python3
"""Checks that the table of bench scenarios in CONTRIBUTING.md is what ./bench/bench.py
--list-markdown prints from the registry with the default knobs, and that the registry lists its
parts by id. With --update, writes the printed table into CONTRIBUTING.md instead."""
import difflib
import os
import subprocess
import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parent
CONTRIBUTING = BENCH.parent / "CONTRIBUTING.md"
BEGIN = "<!-- The table of scenarios is what ./bench/bench.py --list-markdown prints. -->"
END = "<!-- End of the table of scenarios. -->"


def split_contributing():
    """CONTRIBUTING.md as (text before the table, the table, text after it)."""
    text = CONTRIBUTING.read_text()
    if text.count(BEGIN) != 1 or text.count(END) != 1 or text.index(BEGIN) > text.index(END):
        sys.exit(f"{CONTRIBUTING}: the lines {BEGIN!r} and {END!r} must stand once each, in that order")
    head, rest = text.split(BEGIN)
    table, tail = rest.split(END)
    return head + BEGIN + "\n", table.strip("\n"), "\n" + END + tail


def listed():
    """What bench.py --list-markdown prints with no BENCH_* knob set."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("BENCH_")}
    cmd = [sys.executable, str(BENCH / "bench.py"), "--list-markdown"]
    return subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout.strip("\n")


def out_of_order():
    """The registry's ids where they break the order: the numbered scenarios first, by number."""
    sys.dont_write_bytecode = True
    sys.path.insert(0, str(BENCH))
    from echo_bench.registry import SCENARIOS

    ids = [s.id for s in SCENARIOS]
    numbered = [i for i in ids if i[:1] == "S" and i[1:].isdigit()]
    want = sorted(numbered, key=lambda i: int(i[1:])) + [i for i in ids if i not in numbered]
    if len(set(ids)) != len(ids):
        return f"ids twice: {sorted({i for i in ids if ids.count(i) > 1})}"
    return None if ids == want else f"the registry lists {ids}, by id {want}"


def main():
    wrong = out_of_order()
    if wrong:
        sys.exit(f"bench/echo_bench/registry.py: {wrong}")
    head, table, tail = split_contributing()
    printed = listed()
    if sys.argv[1:] == ["--update"]:
        CONTRIBUTING.write_text(head + printed + tail)
        return
    if table != printed:
        diff = difflib.unified_diff(
            table.splitlines(), printed.splitlines(), "CONTRIBUTING.md", "bench.py --list-markdown", lineterm=""
        )
        print("\n".join(diff))
        sys.exit("CONTRIBUTING.md's table of bench scenarios is not what the registry prints; "
                 "bench/scenario_list_test.py --update writes it there")
    print(f"CONTRIBUTING.md lists the {len(printed.splitlines()) - 2} bench scenarios as the registry does")


if __name__ == "__main__":
    main()
