#!/usr/bin/env bash
# Benchmarks the release echo server against nginx (1 and 2 workers, fixed JSON reply)
# and a plain Node.js echo, prints one markdown table of medians and appends it to
# bench/results/<date>-<cores>cores.md. Run as root on Debian 12 from anywhere:
#
#   ./bench/run.sh
#
# Knobs (environment): BENCH_SECONDS (per wrk run, default 4), BENCH_ROUNDS (default 3),
# BENCH_IDLE_CONNS (default 10000), BENCH_CALLS (requests for callgrind/strace, default 2000).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH="$ROOT/bench"
SECS="${BENCH_SECONDS:-4}"
ROUNDS="${BENCH_ROUNDS:-3}"
IDLE_CONNS="${BENCH_IDLE_CONNS:-10000}"
CALLS="${BENCH_CALLS:-2000}"
BIN="$ROOT/build/release/packages/echo-server/echo-server"
SERVERS=(echo nginx1 nginx2 node)

log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# ---------------------------------------------------------------------------
# 1. Tools: install only what is missing.

missing=()
need_cmd() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }
need_pkg() {
  [[ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true)" == installed ]] || missing+=("$1")
}
need_cmd wrk wrk
need_pkg nginx-light
need_cmd node nodejs
need_cmd valgrind valgrind
need_cmd strace strace
need_cmd python3 python3
if ((${#missing[@]})); then
  if ((EUID != 0)); then
    echo "bench/run.sh: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" >&2 ||
    { apt-get update -q >&2 && apt-get install -y --no-install-recommends "${missing[@]}" >&2; }
fi
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

# ---------------------------------------------------------------------------
# 2. The release binary.

log "building the release binary"
(cd "$ROOT" && cmake --preset release >&2 && cmake --build --preset release >&2)
[[ -x "$BIN" ]] || { echo "bench/run.sh: $BIN was not built" >&2; exit 1; }

# Ten thousand idle connections need descriptors on both ends.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < IDLE_CONNS + 200)); then
  ulimit -Hn $((IDLE_CONNS + 1000)) 2>/dev/null && ulimit -n $((IDLE_CONNS + 1000)) 2>/dev/null || true
fi
NOFILE="$(ulimit -n)"

WORK="$(mktemp -d /tmp/echo-bench.XXXXXX)"
LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"
RESULTS="$WORK/results.tsv" # metric <TAB> server <TAB> round <TAB> value
NOTES="$WORK/notes.txt"
: >"$RESULTS"
: >"$NOTES"
PIDS=()

note() { printf '%s\n' "$*" >>"$NOTES"; log "note: $*"; }
record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$RESULTS"; }
# Debian's interpreter when there is one: a version-manager shim can take seconds to start.
PY="$(command -v /usr/bin/python3 || command -v python3)"
py() { "$PY" "$BENCH/client.py" "$@"; }

children() { cat /proc/"$1"/task/*/children 2>/dev/null || true; }

# gone PID: waits up to 10 s for PID to exit; false if it is still there.
gone() {
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# stop PID: SIGTERM, then SIGKILL after 10 s; then the same for any child it
# left behind (a tracer that detached); forgets the pid.
stop() {
  local pid="$1" kids c
  kids="$(children "$pid")"
  kill -TERM "$pid" 2>/dev/null || true
  gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for c in $kids; do
    kill -TERM "$c" 2>/dev/null || continue
    gone "$c" || kill -KILL "$c" 2>/dev/null || true
  done
  local keep=() p
  for p in "${PIDS[@]}"; do [[ "$p" == "$pid" ]] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}

cleanup() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop "${PIDS[i]}"; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cc -O2 -o "$WORK/idle_client" "$BENCH/idle_client.c"

rss() { awk '/^VmRSS:/ {print $2}' /proc/"$1"/status 2>/dev/null || echo 0; }
# Memory of a peer: the process itself, or for nginx the sum of its workers
# ("workers") or of master and workers ("all").
rss_of() { # SERVER PID workers|all
  local total=0 c
  if [[ "$1" == nginx* ]]; then
    [[ "$3" == all ]] && total=$(rss "$2")
    for c in $(children "$2"); do total=$((total + $(rss "$c"))); done
  else
    total=$(rss "$2")
  fi
  echo "$total"
}

# start SERVER PORT [WRAPPER...]: starts a server (optionally under a wrapper such as
# valgrind) and sets STARTED_PID. nginx runs as one master with workers, or as a
# single process when the wrapper needs one (master_process off, 1 worker).
start() {
  local server="$1" port="$2"
  shift 2
  case "$server" in
    echo)
      PORT="$port" "$@" "$BIN" >"$WORK/echo-$port.log" 2>&1 &
      ;;
    nginx1 | nginx2)
      local dir="$WORK/nginx-$port" workers="${server#nginx}" master=on user=""
      (($#)) && master=off
      ((EUID == 0)) && user="user $(id -un) $(id -gn);"
      mkdir -p "$dir"
      sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" -e "s|@WORKERS@|$workers|g" \
        -e "s|@USER@|$user|g" -e "s|@MASTER@|$master|g" -e "s|@NOFILE@|$NOFILE|g" \
        "$BENCH/nginx.conf.in" >"$dir/nginx.conf"
      "$@" "$NGINX" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g 'daemon off;' \
        >"$dir/stdout.log" 2>&1 &
      ;;
    node)
      PORT="$port" "$@" node "$BENCH/node-echo.js" >"$WORK/node-$port.log" 2>&1 &
      ;;
  esac
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
  if ! py wait "$port" 60; then
    note "$server did not start on port $port"
    return 1
  fi
}

# stop_traced PID: ends the program strace (PID) runs, so that strace writes its summary.
stop_traced() {
  local c
  for c in $(children "$1"); do kill -TERM "$c" 2>/dev/null || true; done
  gone "$1" || true
  stop "$1"
}

declare -A PORT_OF PID_OF

alive() {
  local st
  st="$(awk '{print $3}' /proc/"$1"/stat 2>/dev/null || true)"
  [[ -n "$st" && "$st" != Z && "$st" != X ]]
}

# revive SERVER WHEN: if a long-running server has died, notes how it ended and
# starts a new one, so that the remaining scenarios still get figures.
revive() {
  local s="$1" pid="${PID_OF[$1]}" status=0
  alive "$pid" && return 0
  wait "$pid" 2>/dev/null || status=$?
  ((status > 128)) && status="$status (signal $((status - 128)))"
  note "$s (pid $pid) had exited with status $status by $2; started again"
  local keep=() p
  for p in "${PIDS[@]}"; do [[ "$p" == "$pid" ]] || keep+=("$p"); done
  PIDS=("${keep[@]}")
  PORT_OF[$s]="$(py freeport)"
  start "$s" "${PORT_OF[$s]}" || true
  PID_OF[$s]="$STARTED_PID"
}

# wrk_run SCENARIO SERVER ROUND CONNS [ENV...]: one wrk run, records req/s and errors.
wrk_run() {
  local scen="$1" server="$2" round="$3" conns="$4"
  shift 4
  revive "$server" "the start of $scen round $round"
  local out="$WORK/wrk-$scen-$server-$round.txt"
  env "$@" wrk -t1 -c"$conns" -d"${SECS}s" -s "$BENCH/request.lua" \
    "http://127.0.0.1:${PORT_OF[$server]}/echo?x=1" >"$out" 2>&1 || true
  local line
  line="$(grep '^BENCH ' "$out" || true)"
  if [[ -z "$line" ]]; then
    note "$scen $server round $round: wrk gave no result: $(tr '\n' ' ' <"$out" | cut -c1-200)"
    return 0
  fi
  local -A f
  local kv
  for kv in ${line#BENCH }; do f[${kv%%=*}]=${kv#*=}; done
  record "${scen}_rps" "$server" "$round" "$(awk -v r="${f[requests]}" -v d="${f[duration_us]}" 'BEGIN{printf "%.0f", r/(d/1e6)}')"
  record "${scen}_p99" "$server" "$round" "$(awk -v p="${f[p99_us]}" 'BEGIN{printf "%.2f", p/1000}')"
  local errs=$((f[connect] + f[read] + f[write] + f[timeout]))
  record "wrk_errors" "$server" "$round" $((errs + f[status]))
  if ((errs + f[status] > 0)); then
    note "$scen $server round $round: ${f[requests]} requests, non-2xx/3xx ${f[status]}, socket errors connect ${f[connect]} read ${f[read]} write ${f[write]} timeout ${f[timeout]}"
  fi
}

# ---------------------------------------------------------------------------
# 3. Long-running instances for S1-S5.

for s in "${SERVERS[@]}"; do
  PORT_OF[$s]="$(py freeport)"
  start "$s" "${PORT_OF[$s]}"
  PID_OF[$s]="$STARTED_PID"
  log "$s listening on 127.0.0.1:${PORT_OF[$s]} (pid $STARTED_PID)"
done

# Reply framing and status of each request shape, once.
for s in "${SERVERS[@]}"; do
  p="${PORT_OF[$s]}"
  note "probe $s: GET=$(py probe "$p" GET '/echo?x=1' 0 || echo fail)," \
    "POST 1KiB=$(py probe "$p" POST /echo 1024 || echo fail)," \
    "POST 64KiB=$(py probe "$p" POST /echo 65536 || echo fail)," \
    "GET close=$(py probe "$p" GET '/echo?x=1' 0 close || echo fail) (status framing reply-bytes)"
done

log "warming up (1 s wrk per server)"
for s in "${SERVERS[@]}"; do
  wrk -t1 -c50 -d1s "http://127.0.0.1:${PORT_OF[$s]}/echo?x=1" >/dev/null 2>&1 || true
done

for ((r = 1; r <= ROUNDS; r++)); do
  log "round $r/$ROUNDS: S1-S4 (wrk, ${SECS} s each)"
  for s in "${SERVERS[@]}"; do wrk_run s1 "$s" "$r" 50; done
  for s in "${SERVERS[@]}"; do wrk_run s2 "$s" "$r" 50 BENCH_BODY_BYTES=1024; done
  for s in "${SERVERS[@]}"; do wrk_run s3 "$s" "$r" 16 BENCH_BODY_BYTES=65536; done
  for s in "${SERVERS[@]}"; do wrk_run s4 "$s" "$r" 16 BENCH_CLOSE=1; done

  log "round $r/$ROUNDS: S5 (20 x 8 MiB POST)"
  for s in "${SERVERS[@]}"; do
    revive "$s" "the start of s5 round $r"
    if out="$(py bigpost "${PORT_OF[$s]}" 20 8)"; then
      record s5_mibs "$s" "$r" "${out%% *}"
      ((r == 1)) && note "S5 $s: reply body ${out##* } bytes per request"
    else
      note "S5 $s round $r failed"
    fi
  done

  log "round $r/$ROUNDS: S6/S7 (fresh instances, $IDLE_CONNS idle connections)"
  for s in "${SERVERS[@]}"; do
    port="$(py freeport)"
    start "$s" "$port" || continue
    pid="$STARTED_PID"
    sleep 0.5
    record s7_rss "$s" "$r" "$(rss_of "$s" "$pid" all)"
    before="$(rss_of "$s" "$pid" workers)"
    ready="$WORK/idle-$s-$r.ready"
    "$WORK/idle_client" "$port" "$IDLE_CONNS" "$ready" 2>"$WORK/idle-$s-$r.err" &
    cpid=$!
    PIDS+=("$cpid")
    for ((i = 0; i < 600; i++)); do
      [[ -e "$ready" ]] && break
      kill -0 "$cpid" 2>/dev/null || break
      sleep 0.1
    done
    if [[ -e "$ready" ]]; then
      after="$(rss_of "$s" "$pid" workers)"
      read -r opened took <"$ready"
      record s6_kib_per_conn "$s" "$r" "$(awk -v a="$after" -v b="$before" -v n="$opened" 'BEGIN{printf "%.2f", (a-b)/n}')"
      ((r == 1)) && note "S6 $s: $opened connections opened and answered in $took s; RSS $before -> $after KiB"
    else
      note "S6 $s round $r: idle client failed: $(tr '\n' ' ' <"$WORK/idle-$s-$r.err" | cut -c1-300)"
    fi
    stop "$cpid"
    stop "$pid"
  done
done

# ---------------------------------------------------------------------------
# 4. Instructions per request (callgrind) and system calls per request (strace),
#    each as a run with CALLS keep-alive GETs minus a run with none that stays
#    idle just as long (the servers have timers).

log "strace, $CALLS sequential keep-alive GETs"
declare -A STRACE_BASE
strace_calls() { awk '$NF == "total" {print $4}' "$1" 2>/dev/null || true; }
for s in echo nginx1 node; do
  ok=1
  for n in "$CALLS" 0; do
    port="$(py freeport)"
    out="$WORK/strace-$s-$n.txt"
    start "$s" "$port" strace -f -c -o "$out" || { ok=0; break; }
    spid="$STARTED_PID"
    if [[ "$n" != 0 ]]; then
      took="$(py seq "$port" "$n" 0)" || { ok=0; stop_traced "$spid"; break; }
    else
      py seq "$port" 0 "$took" >/dev/null || ok=0
    fi
    stop_traced "$spid"
  done
  a="$(strace_calls "$WORK/strace-$s-$CALLS.txt")"
  b="$(strace_calls "$WORK/strace-$s-0.txt")"
  if ((ok)) && [[ -n "$a" && -n "$b" ]]; then
    STRACE_BASE[$s]="$b"
    record sys_seq "$s" 1 "$(awk -v a="$a" -v b="$b" -v n="$CALLS" 'BEGIN{printf "%.2f", (a-b)/n}')"
    # Per-call breakdown, for the notes.
    note "syscalls per request, $s: $(awk -v n="$CALLS" '
        FNR == 1 {f++}
        $NF != "total" && $4 ~ /^[0-9]+$/ {c[f, $NF] += $4; names[$NF] = 1}
        END {for (k in names) {d = (c[1, k] - c[2, k]) / n; if (d >= 0.05 || d <= -0.05) printf "%s %.2f, ", k, d}}' \
      "$WORK/strace-$s-$CALLS.txt" "$WORK/strace-$s-0.txt" | sed 's/, $//')"
  else
    note "strace $s: no figure"
  fi
done

log "strace under wrk load (3 s each)"
for s in echo nginx1 node; do
  port="$(py freeport)"
  out="$WORK/strace-load-$s.txt"
  start "$s" "$port" strace -f -c -o "$out" || continue
  spid="$STARTED_PID"
  wout="$WORK/wrk-strace-$s.txt"
  wrk -t1 -c50 -d3s -s "$BENCH/request.lua" "http://127.0.0.1:$port/echo?x=1" >"$wout" 2>&1 || true
  stop_traced "$spid"
  reqs="$(grep -o 'requests=[0-9]*' "$wout" | cut -d= -f2 || true)"
  calls="$(strace_calls "$out")"
  if [[ -n "$reqs" && -n "$calls" && "${reqs:-0}" -gt 0 ]]; then
    # Start-up and shutdown calls: those of the idle run above.
    record sys_load "$s" 1 "$(awk -v c="$calls" -v b="${STRACE_BASE[$s]:-0}" -v n="$reqs" 'BEGIN{printf "%.2f", (c-b)/n}')"
    note "strace under wrk -c50 load, $s: $reqs requests in 3 s, $calls system calls"
  else
    note "strace load $s: no figure (requests '$reqs', calls '$calls')"
  fi
done

log "callgrind, $CALLS sequential keep-alive GETs (echo server and nginx 1 worker)"
for s in echo nginx1; do
  ok=1
  for n in "$CALLS" 0; do
    port="$(py freeport)"
    out="$WORK/callgrind-$s-$n.out"
    start "$s" "$port" valgrind --tool=callgrind --callgrind-out-file="$out" || { ok=0; break; }
    vpid="$STARTED_PID"
    if [[ "$n" != 0 ]]; then
      took="$(py seq "$port" "$n" 0)" || { ok=0; stop "$vpid"; break; }
    else
      py seq "$port" 0 "$took" >/dev/null || ok=0
    fi
    # callgrind writes its profile when the server dies of SIGTERM.
    stop "$vpid"
  done
  a="$(awk '/^summary:/ {print $2}' "$WORK/callgrind-$s-$CALLS.out" 2>/dev/null || true)"
  b="$(awk '/^summary:/ {print $2}' "$WORK/callgrind-$s-0.out" 2>/dev/null || true)"
  if ((ok)) && [[ -n "$a" && -n "$b" ]]; then
    record instr "$s" 1 "$(awk -v a="$a" -v b="$b" -v n="$CALLS" 'BEGIN{printf "%.0f", (a-b)/n}')"
    note "callgrind $s: $a instructions with $CALLS requests, $b without"
  else
    note "callgrind $s: no figure"
  fi
done

# ---------------------------------------------------------------------------
# 5. The table.

for s in "${SERVERS[@]}"; do
  alive "${PID_OF[$s]}" || note "$s (pid ${PID_OF[$s]}) had exited by the end"
  stop "${PID_OF[$s]}"
done

mkdir -p "$BENCH/results"
cores="$(nproc)"
file="$BENCH/results/$(date +%Y-%m-%d)-${cores}cores.md"
python3 "$BENCH/report.py" "$RESULTS" "$NOTES" \
  --rounds "$ROUNDS" --seconds "$SECS" --idle "$IDLE_CONNS" --calls "$CALLS" \
  --commit "$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)$(
    [[ -n "$(git -C "$ROOT" status --porcelain -- packages CMakeLists.txt 2>/dev/null)" ]] && echo '+local changes')" \
  --load "$LOAD_BEFORE / $(cut -d' ' -f1-3 /proc/loadavg)" \
  --nginx "$("$NGINX" -v 2>&1 | sed 's|.*/||')" --node "$(node -v)" --wrk "$(wrk -v 2>&1 | head -1 | awk '{print $2}')" \
  >"$WORK/table.md"
cat "$WORK/table.md"
if [[ -e "$file" ]]; then printf '\n' >>"$file"; else printf '# Benchmark results\n\n' >"$file"; fi
cat "$WORK/table.md" >>"$file"
log "saved to ${file#"$ROOT"/}"
