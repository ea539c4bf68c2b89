#!/usr/bin/env bash
# Start-up under low limits, as a shell or a container sets them: with few
# descriptors, little address space, or one CPU, the server either serves
# or ends with the fatal line and status 1; it never dies of a signal.
# Usage: limits_test.sh <path-to-echo-server>
set -u

bin=${1:?usage: limits_test.sh <path-to-echo-server>}
[ -x "$bin" ] || { echo "FAIL: $bin is not an executable" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# try LABEL SETUP...: starts the server under the shell commands SETUP (run
# before it in its own shell), then asks it for /echo.
try() {
  local label=$1 port pid code rc
  shift
  port=$(free_port)
  (eval "$*" && PORT=$port exec "$bin") >"$work/out" 2>"$work/err" &
  pid=$!
  code=000
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$port/echo") && [ "$code" = 200 ] && break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    [ "$code" = 200 ] || fail "$label: running but GET /echo answered $code"
    # A few requests at once, as a page makes them.
    for _ in 1 2 3 4 5 6; do curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$port/echo?x=1" & done
    wait $(jobs -p | grep -v "^$pid$") 2>/dev/null
    kill -0 "$pid" 2>/dev/null || fail "$label: died while serving: $(cat "$work/err")"
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    echo "ok: $label: serves"
    return
  fi
  wait "$pid"
  rc=$?
  if [ "$rc" -ne 1 ]; then
    fail "$label: exit status $rc, want 1 or serving; stderr: $(cat "$work/err")"
  elif ! grep -q '^[0-9/]* [0-9:]* Echo server error: ' "$work/err"; then
    fail "$label: status 1 without the fatal line: $(cat "$work/err")"
  else
    echo "ok: $label: $(tail -n 1 "$work/err")"
  fi
}

try "24 descriptors" "ulimit -n 24"
try "40 descriptors" "ulimit -n 40"
try "12 descriptors" "ulimit -n 12"
try "64 MiB of address space" "ulimit -v 65536"
try "88 MiB of address space" "ulimit -v 90112"
try "24 descriptors, 64 MiB of address space" "ulimit -n 24 && ulimit -v 65536"
if command -v taskset >/dev/null; then
  try "one CPU" "taskset -p -c 0 \$BASHPID >/dev/null"
  try "one CPU, 24 descriptors" "taskset -p -c 0 \$BASHPID >/dev/null && ulimit -n 24"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "limits: all checks passed"
