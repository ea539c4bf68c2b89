#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ and runs each for a while.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS is the run time per target (default 60); TARGETs are names such as
# json_fuzz or json (default: every fuzz/*_fuzz.cpp). The targets are built by
# the "fuzz" CMake preset into build/fuzz/ (whose CTest tests replay the seeds
# once; scripts/test.sh runs those). Each target's corpus goes to
# build/fuzz/corpus/<target> (seeded from fuzz/seeds/<target>/), inputs that
# break a property or crash to build/fuzz/findings/<target>/. Prints the runs
# and coverage per target and exits non-zero when any target found something.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${1:-60}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ not found; run scripts/deps.sh as root" >&2
  exit 1
fi

out=build/fuzz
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
    if [[ ! -f "fuzz/$t.cpp" || -z "${maxlen[$t]:-}" ]]; then
      echo "fuzz.sh: unknown target $t" >&2
      exit 2
    fi
    targets+=("$t")
  done
fi

echo "==> build ${targets[*]}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"

failed=()
summary=()
for t in "${targets[@]}"; do
  bin="$out/fuzz/$t"
  corpus="$out/corpus/$t"
  findings="$out/findings/$t"
  log="$out/$t.log"
  # Findings newer than this mark come from this run.
  started="$out/$t.started"
  mkdir -p "$corpus" "$findings"
  if [[ -d "fuzz/seeds/$t" ]]; then
    cp -n fuzz/seeds/"$t"/* "$corpus"/ 2>/dev/null || true
  fi
  echo "==> run $t for ${seconds}s (log: $log)"
  status=0
  touch "$started"
  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin" -max_total_time="$seconds" -max_len="${maxlen[$t]}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1 || status=$?

  runs=$(grep -oE '^Done [0-9]+ runs' "$log" | grep -oE '[0-9]+' | tail -n1 || true)
  [[ -n "$runs" ]] || runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -n1 || true)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n1 || true)
  artifacts=$(find "$findings" -type f -newer "$started" 2>/dev/null | sort || true)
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
