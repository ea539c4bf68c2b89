#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test suite: in a plain debug
# build (and the browser test against it), under AddressSanitizer + UndefinedBehaviorSanitizer,
# and the fuzz targets over their seeds; last, checks the Debian package.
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

# preset NAME: configure, build and test one CMake preset (CMakePresets.json holds
# its settings, including ctest's options and the sanitizer environment).
preset() {
  cmake --preset "$1"
  cmake --build --preset "$1"
  ctest --preset "$1"
}

step "dependencies" bash scripts/deps.sh
step "tests" preset test
step "browser test" python3 packages/echo-server/tests/browser/browser_test.py build/test/packages/echo-server/echo-server
step "tests under ASan/UBSan" preset asan
step "fuzz targets over their seeds" preset fuzz
step "Debian package" bash scripts/check-package.sh
