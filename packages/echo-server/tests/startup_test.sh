#!/usr/bin/env bash
# Start-up of the real binary: the banner bytes, the port text, the listen
# errors with their exit status, and the IPv4-loopback-only listener.
# Usage: startup_test.sh <path-to-echo-server> [runner...]
# A runner (scripts/wine-run for the Windows build) is put before the binary.
set -u

bin=${1:?usage: startup_test.sh <path-to-echo-server> [runner...]}
[ -x "$bin" ] || { echo "FAIL: $bin is not an executable" >&2; exit 2; }
runner=("${@:2}")

# The system's text for a port in use, as the fatal line shows it: strerror's
# on POSIX systems; FormatMessage's on Windows, or, where the system has no
# text for the code (Wine), the code itself.
case $bin in
  *.exe) in_use_texts=("Only one usage of each socket address (protocol/network address/port) is normally permitted."
                       "error 10048") ;;
  *) in_use_texts=("address already in use") ;;
esac

work=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  for p in $pids; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# One helper holds the listeners the tests need (python starts slowly on a
# busy host, so it starts once, first, and runs beside the first cases):
# an ephemeral port, kept busy; 9922, kept busy when it can be bound (if
# not, something else already listens there, which serves as well); and a
# port that was free a moment ago. It prints "<busy> <free>" when ready.
# 9922 is bound with SO_REUSEPORT, so that start-up tests running at once
# (other builds) each hold it: one that ends cannot free it under another.
python3 -c '
import socket, time
busy = socket.socket()
busy.bind(("127.0.0.1", 0))
busy.listen()
default = socket.socket()
default.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
default.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
try:
    default.bind(("127.0.0.1", 9922))
    default.listen()
except OSError:
    pass
free = socket.socket()
free.bind(("127.0.0.1", 0))
free_port = free.getsockname()[1]
free.close()
print(busy.getsockname()[1], free_port, flush=True)
time.sleep(30)
' >"$work/ports" &
pids="$pids $!"
helper_pid=$!

# Sets $busy_port and $free_port once the helper is ready (empty on failure).
await_helper() {
  local i content=
  for i in {1..200}; do
    { IFS= read -r content <"$work/ports"; } 2>/dev/null
    [ -n "$content" ] && break
    kill -0 "$helper_pid" 2>/dev/null || break
    sleep 0.05
  done
  read -r busy_port free_port <<<"$content"
  busy_port=${busy_port:-}
  free_port=${free_port:-}
}

# Sets $banner to the banner as it must appear for the port text $1. Built
# and compared in the shell itself: process starts are slow on a busy host.
banner_for() {
  local rule="======================================================" nl=$'\n' bullet=$'\342\200\242'
  banner="$rule$nl"
  banner+="  "$'\360\237\223\241'" Tarrow-Glen Development HTTP Echo Server$nl"
  banner+="$rule$nl"
  banner+="  $bullet Listening On: http://127.0.0.1:$1$nl"
  banner+="  $bullet Echo Endpoint: http://127.0.0.1:$1/echo$nl"
  banner+="  $bullet CORS: Fully Permissive (Access-Control-Allow-Origin: *)$nl"
  banner+="$rule$nl"
  banner+="  Ready for Halyard Lab live testing. Press Ctrl+C to stop.$nl"
}

# Sets $content to the bytes of file $1 (empty while it does not exist yet).
slurp() {
  content=
  { IFS= read -rd '' content <"$1"; } 2>/dev/null
}

# check_banner <label> <file> <port text>
check_banner() {
  banner_for "$3"
  slurp "$2"
  if [ "$content" != "$banner" ]; then
    fail "$1: banner differs from the expected bytes"
    echo "--- expected" >&2
    printf '%s' "$banner" | od -c >&2
    echo "--- actual" >&2
    od -c "$2" >&2
  fi
}

# Waits up to 10 s for file $1 to hold the whole banner (8 lines); a program
# under an emulator starts slowly.
wait_banner() {
  local i lines
  for i in {1..200}; do
    slurp "$1"
    lines=${content//[!$'\n']/}
    [ "${#lines}" -ge 8 ] && return 0
    sleep 0.05
  done
  return 1
}

# Polls until a GET to <url> answers; prints the status code (000: none).
http_status() {
  local code i
  for i in {1..40}; do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$1")
    [ "$code" != 000 ] && break
    sleep 0.05
  done
  echo "$code"
}

# expect_listen_error <label> <expected message> [PORT value; unset if absent]
# The banner on stdout, then exactly one dated "Echo server error" line on
# stderr, then exit status 1. "{in_use}" in the message stands for any of the
# platform's texts for a port in use.
expect_listen_error() {
  local label=$1 msg=$2 out="$work/out" err="$work/err" rc
  if [ $# -ge 3 ]; then
    PORT=$3 timeout 10 "${runner[@]}" "$bin" >"$out" 2>"$err"
  else
    (unset PORT && exec timeout 10 "${runner[@]}" "$bin" >"$out" 2>"$err")
  fi
  rc=$?
  local port_text=${3:-9922}
  check_banner "$label" "$out" "$port_text"
  [ "$rc" -eq 1 ] || fail "$label: exit status $rc, want 1"
  slurp "$err"
  local pattern='^[0-9]{4}/(0[1-9]|1[0-2])/(0[1-9]|[12][0-9]|3[01]) ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] (.*)'$'\n''$'
  if ! [[ $content =~ $pattern ]] || [[ ${BASH_REMATCH[4]} == *$'\n'* ]]; then
    fail "$label: stderr should be one line 'YYYY/MM/DD HH:MM:SS Echo server error: ...' ended by a line feed, got:"
    printf '%s' "$content" | od -c >&2
    return
  fi
  local text
  for text in "${in_use_texts[@]}"; do
    [ "${BASH_REMATCH[4]}" = "Echo server error: ${msg//\{in_use\}/$text}" ] && return
  done
  fail "$label: stderr message is '${BASH_REMATCH[4]}', want 'Echo server error: ${msg//\{in_use\}/${in_use_texts[0]}}'"
}

# start_server <stdout file> <PORT value>: runs the server in the background,
# stderr to <stdout file>.err, and sets $server_pid.
start_server() {
  PORT=$2 "${runner[@]}" "$bin" >"$1" 2>"$1.err" &
  server_pid=$!
  pids="$pids $server_pid"
}

# --- Listen errors ------------------------------------------------------------

expect_listen_error "PORT=70000" "listen tcp: address 70000: invalid port" 70000
expect_listen_error "PORT=-5" "listen tcp: address -5: invalid port" -5
expect_listen_error "PORT=1:2" "listen tcp: address 127.0.0.1:1:2: too many colons in address" 1:2
expect_listen_error "PORT=nosuchservice" "listen tcp: lookup tcp/nosuchservice: unknown port" nosuchservice

await_helper
if [ -z "$busy_port" ]; then
  echo "FAIL: the python3 helper that holds ports did not start" >&2
  exit 2
fi
expect_listen_error "busy port" "listen tcp 127.0.0.1:$busy_port: bind: {in_use}" "$busy_port"

# The banner is written and flushed before the listen step, so with both
# streams on one file it stands in full before the fatal line.
PORT=70000 timeout 10 "${runner[@]}" "$bin" >"$work/both" 2>&1
banner_for 70000
slurp "$work/both"
[[ $content == "$banner"[0-9][0-9][0-9][0-9]/*" Echo server error: listen tcp: address 70000: invalid port"$'\n' ]] ||
  fail "PORT=70000 with stderr on stdout: banner then fatal line expected, got: $content"

# Unset or empty PORT means 9922, held busy by the helper, which keeps the
# test off a port that may be in real use.
expect_listen_error "PORT unset" "listen tcp 127.0.0.1:9922: bind: {in_use}"
expect_listen_error "PORT empty" "listen tcp 127.0.0.1:9922: bind: {in_use}" ""

# --- Serving ------------------------------------------------------------------

# A leading "+" is kept in the banner and still names the port. The banner
# must be in the file while the server runs, not only once it exits.
port=$free_port
start_server "$work/plus.out" "+$port"
plus_pid=$server_pid
if wait_banner "$work/plus.out"; then
  check_banner "PORT=+$port" "$work/plus.out" "+$port"
else
  fail "PORT=+$port: banner not in the stdout file within 10 s of start"
fi
code=$(http_status "http://127.0.0.1:$port/echo")
[ "$code" = 200 ] || fail "PORT=+$port: GET /echo answered $code, want 200"

# Only 127.0.0.1 is bound: neither ::1 nor another loopback address answers.
curl -g -s -o /dev/null --max-time 2 "http://[::1]:$port/"
rc=$?
[ "$rc" -eq 7 ] || fail "GET http://[::1]:$port/ should fail to connect (curl exit 7), got curl exit $rc"
curl -s -o /dev/null --max-time 2 "http://127.0.0.2:$port/"
rc=$?
[ "$rc" -eq 7 ] || fail "GET http://127.0.0.2:$port/ should fail to connect (curl exit 7), got curl exit $rc"
kill -0 "$plus_pid" 2>/dev/null || fail "PORT=+$port: server exited: $(cat "$work/plus.out.err")"

# PORT=0: the banner shows 0 as given, and the server keeps serving on a port
# of the system's choosing. Its stdout is a pipe here, read while it runs.
# PORT=http is looked up as a service name, port 80; running as root it may
# bind, and if it cannot, the failure must be the bind on port 80, not a bad
# address or lookup.
mkfifo "$work/zero.fifo"
start_server "$work/zero.fifo" 0
zero_pid=$server_pid
PORT=http "${runner[@]}" "$bin" >/dev/null 2>"$work/http.err" &
http_pid=$!
pids="$pids $http_pid"
timeout 10 head -n 8 "$work/zero.fifo" >"$work/zero.out"
check_banner "PORT=0 (pipe)" "$work/zero.out" 0
sleep 0.5

# The wineserver of the prefix that the Windows program of runner pid $1 runs
# in, found by the prefix named in the environment of the program (the
# runner's child) and the server's working directory, which Wine names
# server-<device>-<inode> after the prefix; empty when not found.
wineserver_of() {
  local p prefix='' dev ino s
  for p in "$1" $(pgrep -P "$1"); do
    prefix=$(tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | sed -n 's/^WINEPREFIX=//p')
    [ -n "$prefix" ] && break
  done
  [ -n "$prefix" ] && read -r dev ino < <(stat -c '%D %i' "$prefix" 2>/dev/null) || return
  for s in $(pgrep -x wineserver64; pgrep -x wineserver); do
    [[ $(readlink "/proc/$s/cwd") == */"$(printf 'server-%s-%x' "$dev" "$ino")" ]] && echo "$s" && return
  done
}

# The listening ports of a pid, one a line, as "address:port". Under Wine
# the sockets of every Windows program are held by its prefix's wineserver
# (other builds' wineservers hold theirs): its listeners stand for the
# program's, less the other servers' ports.
listeners_of() {
  if [ ${#runner[@]} -gt 0 ] && [[ $bin == *.exe ]]; then
    local server
    server=$(wineserver_of "$1")
    ss -ltnpH 2>/dev/null | grep "\"wineserver[^\"]*\",pid=${server:-[0-9]*}," | awk '{print $4}' |
      grep -vx "127\.0\.0\.1:$port"
  else
    ss -ltnpH 2>/dev/null | grep "pid=$1," | awk '{print $4}'
  fi
}

if kill -0 "$zero_pid" 2>/dev/null; then
  zero_port=$(listeners_of "$zero_pid" | grep -vx '127\.0\.0\.1:80' | sed -n 's/^127\.0\.0\.1://p' | head -n 1)
  if [ -z "$zero_port" ]; then
    fail "PORT=0: no listener of pid $zero_pid on 127.0.0.1 in 'ss -ltnp'"
  elif [ "$zero_port" = 0 ]; then
    fail "PORT=0: listening on port 0"
  else
    code=$(http_status "http://127.0.0.1:$zero_port/echo")
    [ "$code" = 200 ] || fail "PORT=0: GET /echo on the chosen port $zero_port answered $code, want 200"
  fi
else
  fail "PORT=0: server exited within 0.5 s: $(cat "$work/zero.fifo.err")"
fi

if kill -0 "$http_pid" 2>/dev/null; then
  listeners_of "$http_pid" | grep -qx '127\.0\.0\.1:80' ||
    fail "PORT=http: running but not listening on 127.0.0.1:80: $(listeners_of "$http_pid")"
else
  grep -q '^[0-9/]* [0-9:]* Echo server error: listen tcp 127\.0\.0\.1:80: bind: ' "$work/http.err" ||
    fail "PORT=http: should name port 80, got: $(cat "$work/http.err")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "startup: all checks passed"
