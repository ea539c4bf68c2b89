#!/usr/bin/env bash
# Fault and load tests against the real server: 1,000 concurrent keep-alive
# connections with id cross-checks and an RSS check, slow clients cut off by the
# 10 s deadlines, descriptor exhaustion with the accept retry log, and every
# prefix and single-byte corruption of valid requests. Takes about a minute.
#
# Usage: scripts/stress.sh [--short] [--only load,slow,fds,garbage] [--binary PATH] [...]
# Without --binary it builds and tests the release binary. Any further options
# go to packages/echo-server/tests/stress/stress.py (see its --help).
# Exits non-zero when any check fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

binary_given=false
for arg in "$@"; do
  case $arg in
    --binary | --binary=*) binary_given=true ;;
  esac
done

if ! $binary_given; then
  # Build chatter goes to standard error; standard output carries the report.
  bash scripts/deps.sh >&2
  cmake --preset release >&2
  cmake --build --preset release >&2
  set -- --binary build/release/packages/echo-server/echo-server "$@"
fi

exec python3 packages/echo-server/tests/stress/stress.py "$@"
