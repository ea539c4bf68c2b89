#!/usr/bin/env python3
"""Refuses a co_await inside an if's or a while's condition, which GCC 12
miscompiles (packages/echo-server/server/exchange.cpp shows the form); each
such await goes in a statement of its own. Prints each offending line and
exits 1, or exits 0. Arguments: the files or folders to look through."""
import pathlib
import re
import sys

KEYWORD = re.compile(r"\b(if|while)\s*\(")


def condition_awaits(text):
    """Whether some if/while condition in `text` (comments stripped) holds a co_await."""
    for m in KEYWORD.finditer(text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        if re.search(r"\bco_await\b", text[m.end():i]):
            return True
    return False


def main(paths):
    bad = 0
    for root in map(pathlib.Path, paths):
        files = [root] if root.is_file() else sorted(p for p in root.rglob("*") if p.suffix in (".cpp", ".hpp"))
        for f in files:
            for n, line in enumerate(f.read_text(encoding="utf-8").splitlines(), 1):
                code = line.split("//", 1)[0]
                if "co_await" in code and condition_awaits(code):
                    print(f"{f}:{n}: {line.strip()}")
                    bad += 1
    if bad:
        print("co_await inside a condition (GCC 12 miscompiles it): await in a statement of its own", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
