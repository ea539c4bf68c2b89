#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test suite: in a plain debug
# build (and the browser test against it), under AddressSanitizer + UndefinedBehaviorSanitizer,
# and the fuzz targets over their seeds; then the same unit, wire, start-up and stress
# tests for the other targets: Linux arm64 under qemu-user, the generic POSIX build
# (clang, libc++) natively and Windows x64 under Wine; last, checks the packages.
# Stops at the first failure with a non-zero exit status; prints each stage's time.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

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

# preset NAME: configure, build and test one CMake preset (CMakePresets.json holds
# its settings, including ctest's options and the sanitizer environment).
preset() {
  cmake --preset "$1"
  cmake --build --preset "$1"
  ctest --preset "$1"
}

# The Windows build's programs run under Wine (scripts/wine-run, the emulator the
# windows-x64 preset names), in a prefix inside the build tree, with one wineserver
# kept up between them; it is stopped when the script ends.
windows_tests() {
  cmake --preset windows-x64
  cmake --build --preset windows-x64
  ctest --preset windows-x64
}
stop_wine() {
  if [[ -x /usr/lib/wine/wineserver && -d build/wine ]]; then
    WINEPREFIX="$PWD/build/wine" /usr/lib/wine/wineserver -k 2>/dev/null || true
  fi
}
trap stop_wine EXIT

step "dependencies" bash scripts/deps.sh
step "tests" preset test
step "browser test" python3 packages/echo-server/tests/browser/browser_test.py build/test/packages/echo-server/echo-server
step "tests under ASan/UBSan" preset asan
step "fuzz targets over their seeds" preset fuzz
step "linux-arm64 tests under qemu-user" preset linux-arm64
step "portable-posix tests (clang, libc++)" preset portable-posix
step "windows-x64 tests under Wine" windows_tests
step "packages" bash scripts/check-package.sh

echo "==> stage times"
printf '%s\n' "${times[@]}"
printf '%5d s  total\n' "$SECONDS"
