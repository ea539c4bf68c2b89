#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test suite: once in a plain
# debug build, once under AddressSanitizer + UndefinedBehaviorSanitizer.
# Stops at the first failure with a non-zero exit status.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# step NAME CMD...: runs one stage with a header, so the log shows where a failure happened.
step() {
  local name=$1
  shift
  echo "==> $name"
  "$@"
  echo "==> $name: ok"
}

# preset NAME: configure, build and ctest one CMake preset.
preset() {
  cmake --preset "$1"
  cmake --build --preset "$1"
  ctest --preset "$1" --output-on-failure -j2
}

asan_preset() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    preset asan
}

step "dependencies" bash scripts/deps.sh
step "tests" preset test
step "browser test" python3 packages/echo-server/tests/browser/browser_test.py build/test/packages/echo-server/echo-server
step "tests under ASan/UBSan" asan_preset
step "Debian package" bash scripts/check-package.sh
