#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ and runs each for a while.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS is the run time per target (default 60); TARGETs are names such as
# json_fuzz or json (default: every fuzz/*_fuzz.cpp). Binaries go to
# build/fuzz/, each target's corpus to build/fuzz/corpus/<target> (seeded
# from fuzz/seeds/<target>/), inputs that break a property or crash to
# build/fuzz/findings/<target>/. Prints the runs and coverage per target and
# exits non-zero when any target found something. Not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${1:-60}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi

CXX=${CXX_FUZZ:-clang++}
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "fuzz.sh: $CXX not found; run scripts/deps.sh as root" >&2
  exit 1
fi

src=packages/echo-server
out=build/fuzz
# Server sources each target links; nothing that does I/O.
declare -A sources=(
  [request_parser_fuzz]="$src/http/request_parser.cpp $src/http/header.cpp $src/http/token.cpp $src/http/url.cpp"
  [chunked_fuzz]="$src/http/chunked.cpp"
  [query_fuzz]="$src/http/url.cpp"
  [path_fuzz]="$src/http/url.cpp"
  [json_fuzz]="$src/json_writer.cpp"
)
# Longest input per target; the query target repeats its input itself.
declare -A maxlen=(
  [request_parser_fuzz]=8192
  [chunked_fuzz]=8192
  [query_fuzz]=4096
  [path_fuzz]=4096
  [json_fuzz]=4096
)

targets=()
if (($# == 0)); then
  for f in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$f" .cpp)")
  done
else
  for t in "$@"; do
    t=${t%.cpp}
    t=${t#fuzz/}
    [[ "$t" == *_fuzz ]] || t="${t}_fuzz"
    if [[ ! -f "fuzz/$t.cpp" || -z "${sources[$t]:-}" ]]; then
      echo "fuzz.sh: unknown target $t" >&2
      exit 2
    fi
    targets+=("$t")
  done
fi

mkdir -p "$out"
for t in "${targets[@]}"; do
  echo "==> build $t"
  # shellcheck disable=SC2086  # the source list is meant to split
  # Asio only enables co_await for clang with <experimental/coroutine>, which
  # libstdc++ lacks; clang 14 does support the C++20 <coroutine> it has, so it
  # is switched on by hand (request.hpp declares awaitable members).
  "$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -DASIO_STANDALONE -DASIO_HAS_CO_AWAIT=1 -I "$src" -I fuzz \
    "fuzz/$t.cpp" ${sources[$t]} $(ls fuzz/*_stub.cpp 2>/dev/null || true) \
    -o "$out/$t"
done

failed=()
summary=()
for t in "${targets[@]}"; do
  corpus="$out/corpus/$t"
  findings="$out/findings/$t"
  log="$out/$t.log"
  mkdir -p "$corpus" "$findings"
  if [[ -d "fuzz/seeds/$t" ]]; then
    cp -n fuzz/seeds/"$t"/* "$corpus"/ 2>/dev/null || true
  fi
  echo "==> run $t for ${seconds}s (log: $log)"
  status=0
  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$out/$t" -max_total_time="$seconds" -max_len="${maxlen[$t]}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1 || status=$?

  runs=$(grep -oE '^Done [0-9]+ runs' "$log" | grep -oE '[0-9]+' | tail -n1 || true)
  [[ -n "$runs" ]] || runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -n1 || true)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n1 || true)
  artifacts=$(find "$findings" -type f -newer "$out/$t" 2>/dev/null | sort || true)
  if ((status != 0)) || [[ -n "$artifacts" ]]; then
    failed+=("$t")
    line="$t: FOUND something (exit $status) after ${runs:-?} runs, ${cov:-no coverage line}"
    echo "$line"
    grep -E 'PROPERTY VIOLATED|ERROR: (AddressSanitizer|libFuzzer)|runtime error' "$log" | head -n5 | sed 's/^/    /' || true
    for a in $artifacts; do echo "    input: $a"; done
  else
    line="$t: nothing found in ${runs:-?} runs, ${cov:-no coverage line}"
    echo "$line"
  fi
  summary+=("$line")
done

echo "==> summary (${seconds}s per target)"
printf '  %s\n' "${summary[@]}"
if ((${#failed[@]} > 0)); then
  echo "fuzz.sh: findings in ${failed[*]}" >&2
  exit 1
fi
