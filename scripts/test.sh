#!/usr/bin/env bash
# Installs what is missing, then builds and runs the test stages named on the command line,
# or all of them in this order when none is named:
#
#   deps      install the missing Debian packages (every run starts with it)
#   format    every C++ file as clang-format writes it, and the bench's table of
#             scenarios in CONTRIBUTING.md as its registry prints it
#   tests     the debug build (warnings are errors) and all its tests
#   browser   the headless-Chromium CORS test against the debug build
#   asan      the debug build and all its tests under AddressSanitizer + UBSan
#   fuzz      the fuzz targets over their seeds
#   arm64     the Linux arm64 build and its tests under qemu-user
#   posix     the generic POSIX build (clang, libc++) and its tests
#   windows   the Windows x64 build and its tests under Wine
#   packages  the packages, built and checked
#
# Stops at the first failure with a non-zero exit status; prints each stage's time.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

all_stages=(deps format tests browser asan fuzz arm64 posix windows packages)

usage() {
  echo "usage: scripts/test.sh [STAGE...]   stages: ${all_stages[*]}" >&2
  exit 2
}

stages=("$@")
((${#stages[@]})) || stages=("${all_stages[@]}")
for s in "${stages[@]}"; do
  [[ " ${all_stages[*]} " == *" $s "* ]] || usage
done
# Every run installs what it needs first.
[[ "${stages[0]}" == deps ]] || stages=(deps "${stages[@]}")

times=()
# step NAME CMD...: runs one stage with a header, so the log shows where a failure happened.
step() {
  local name=$1 start=$SECONDS
  shift
  echo "==> $name"
  "$@"
  times+=("$(printf '%5d s  %s' $((SECONDS - start)) "$name")")
  echo "==> $name: ok ($((SECONDS - start)) s)"
}

# preset NAME: configure, build and test one CMake preset through its workflow
# (CMakePresets.json holds its settings, ctest's options and the sanitizer environment).
preset() {
  cmake --workflow --preset "$1"
}

# The C++ sources as the repository's .clang-format writes them, none with a
# co_await inside an if's or a while's condition, which GCC 12 miscompiles
# (server/exchange.cpp shows the form; await in a statement of its own), and
# CONTRIBUTING.md's table of bench scenarios as ./bench/bench.py --list-markdown
# prints it.
check_format() {
  find packages fuzz bench \( -name '*.cpp' -o -name '*.hpp' \) -print0 | xargs -0 clang-format --dry-run --Werror
  python3 scripts/check-awaits.py packages fuzz bench
  python3 bench/scenario_list_test.py
}

# The CORS test in headless Chromium, against the debug build's server.
browser_test() {
  cmake --preset test >/dev/null
  cmake --build --preset test --target echo-server
  python3 packages/echo-server/tests/browser/browser_test.py build/test/packages/echo-server/echo-server
}

# The Windows build's programs run under Wine (scripts/wine-run, the emulator the
# windows-x64 preset names), in a prefix inside the build tree ($WINEPREFIX when set),
# with one wineserver kept up between them; it is stopped when the script ends.
stop_wine() {
  local prefix=${WINEPREFIX:-$PWD/build/wine}
  if [[ -x /usr/lib/wine/wineserver && -d $prefix ]]; then
    WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
  fi
}
trap stop_wine EXIT

for s in "${stages[@]}"; do
  case "$s" in
    deps) step "dependencies" bash scripts/deps.sh ;;
    format) step "formatting (clang-format)" check_format ;;
    tests) step "tests" preset test ;;
    browser) step "browser test" browser_test ;;
    asan) step "tests under ASan/UBSan" preset asan ;;
    fuzz) step "fuzz targets over their seeds" preset fuzz ;;
    arm64) step "linux-arm64 tests under qemu-user" preset linux-arm64 ;;
    posix) step "portable-posix tests (clang, libc++)" preset portable-posix ;;
    windows) step "windows-x64 tests under Wine" preset windows-x64 ;;
    packages) step "packages" bash scripts/check-package.sh ;;
  esac
done

echo "==> stage times"
printf '%s\n' "${times[@]}"
printf '%5d s  total\n' "$SECONDS"
