#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run, test and package the echo server.
# Only asks apt for what is missing; silent when everything is already there.
#   deps.sh         everything (tests, browser test, fuzzing, packaging)
#   deps.sh build   only what building and running the server needs
set -euo pipefail

missing=()

# need PKG...: queues every Debian package in the list that is not installed.
need() {
  local pkg status
  for pkg in "$@"; do
    status="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
    if [[ "$status" != installed ]]; then
      missing+=("$pkg")
    fi
  done
}

for tool in dpkg-query apt-get; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "deps.sh: $tool not found; this script expects Debian 12" >&2
    exit 1
  fi
done

# Toolchain and build system (the CMake presets use Ninja).
need g++ cmake ninja-build pkg-config
# Libraries: standalone Asio for networking, GoogleTest/GoogleMock for the test suites.
need libasio-dev libgtest-dev libgmock-dev
if [[ "${1:-all}" != build ]]; then
  # Test and day-to-day tooling: scripts that drive the real binary.
  need python3 curl
  # Browser test (packages/echo-server/tests/browser): headless Chromium calls the server cross-origin.
  need chromium
  # Fuzzing (scripts/fuzz.sh): clang++ and the libFuzzer/sanitizer runtimes it links.
  need clang libclang-rt-14-dev
  # Packaging: dpkg-shlibdeps computes the .deb's dependencies; man renders the manual page.
  need dpkg-dev man-db groff-base
fi

((${#missing[@]} == 0)) && exit 0

if ((EUID != 0)); then
  echo "deps.sh: missing packages: ${missing[*]}" >&2
  echo "deps.sh: run as root to install them" >&2
  exit 1
fi

echo "deps.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
