#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run, test and package the echo server.
# Only asks apt for what is missing; silent when everything is already there.
#   deps.sh         everything (tests, browser test, fuzzing, packaging)
#   deps.sh build   only what building and running the server needs
#   deps.sh package only what building the packages needs: the release binary and its
#                   .deb, the arm64 .deb and the Windows ZIP with their cross compilers
#                   (no browser, no fuzzing compiler, no emulators)
#   deps.sh bench   what building the server and bench/bench.py need: wrk, nginx, Node.js,
#                   valgrind, strace, a C compiler, Google Benchmark (the part `platforms`
#                   needs everything: run deps.sh with no mode for it)
# With --check first (deps.sh --check bench), nothing is installed: the missing packages are
# named and the status is 1.
set -euo pipefail

check_only=false
if [[ "${1:-}" == --check ]]; then
  check_only=true
  shift
fi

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

# need_command CMD PKG: queues PKG when no CMD is on the PATH.
need_command() {
  command -v "$1" >/dev/null 2>&1 || need "$2"
}

for tool in dpkg-query apt-get; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "deps.sh: $tool not found; this script expects Debian 12" >&2
    exit 1
  fi
done

mode="${1:-all}"
case "$mode" in
  all | build | package | bench) ;;
  *)
    echo "deps.sh: unknown mode '$mode' (expected build, package, bench or none)" >&2
    exit 2
    ;;
esac

# Toolchain and build system (the CMake presets use Ninja).
need g++ cmake ninja-build pkg-config
if [[ "$mode" == all || "$mode" == package ]]; then
  # Standalone Asio, for the Windows build's event loop (the Linux program has one of its
  # own, and the generic POSIX build takes the release in third_party/asio).
  need libasio-dev
fi
if [[ "$mode" != package && "$mode" != bench ]]; then
  # GoogleTest/GoogleMock for the test suites.
  need libgtest-dev libgmock-dev
fi
if [[ "$mode" == all || "$mode" == package ]]; then
  # Packaging: dpkg-shlibdeps computes the .deb's dependencies, man renders the manual
  # page, lintian checks the .deb against Debian policy.
  need dpkg-dev man-db groff-base lintian
  # The other targets: Linux arm64 and Windows x64 (mingw-w64 with POSIX threads) are
  # cross-compiled; their tests, built with them, need GoogleTest's sources.
  need g++-aarch64-linux-gnu g++-mingw-w64-x86-64-posix googletest
fi
if [[ "$mode" == all ]]; then
  # Test and day-to-day tooling: scripts that drive the real binary, the format check.
  need python3 curl clang-format
  # Browser test (packages/echo-server/tests/browser): headless Chromium calls the server cross-origin.
  need chromium
  # Fuzzing (scripts/fuzz.sh): clang++ and the libFuzzer/sanitizer runtimes it links.
  need clang libclang-rt-14-dev
  # The generic POSIX build uses clang++ with libc++, as macOS does.
  need libc++-14-dev libc++abi-14-dev
  # The other targets' programs run here: arm64 under qemu-user, Windows under Wine.
  # The package check runs the static arm64 program in an empty chroot, where only
  # a static qemu-user (placed in the root beside it) can start.
  need qemu-user qemu-user-static wine64
fi

if [[ "$mode" == bench ]]; then
  # The load generator, the peers (nginx answers from its configuration alone, so the light
  # build does), the counters, the compiler for bench/idle_client.c and the escaper
  # microbenchmark's library. A command found elsewhere on the PATH is taken as it is.
  need_command wrk wrk
  need_command node nodejs
  need_command valgrind valgrind
  need_command strace strace
  need_command cc gcc
  need nginx-light libbenchmark-dev
fi

((${#missing[@]} == 0)) && exit 0

if $check_only; then
  echo "deps.sh: missing packages: ${missing[*]}" >&2
  exit 1
fi

if ((EUID != 0)); then
  echo "deps.sh: missing packages: ${missing[*]}" >&2
  echo "deps.sh: run as root to install them" >&2
  exit 1
fi

echo "deps.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
