#!/usr/bin/env bash
# Installs what is missing, builds the release binaries and their packages: the
# Debian package for the build machine (preset release; amd64 on x86-64), the one
# for arm64 (linux-arm64, a cross build from x86-64), the tarballs of the fully
# static Linux program for any other Linux (linux-static-x64 on x86-64,
# linux-static-arm64 cross-built) and the Windows ZIP (windows-x64, a cross build).
#
#   scripts/package.sh [PRESET...]
#       default: release linux-arm64 linux-static-x64 linux-static-arm64 windows-x64
#
# Build output goes to standard error; standard output carries only the paths of
# the packages, one a line, in the order of the presets.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

(($# > 0)) || set -- release linux-arm64 linux-static-x64 linux-static-arm64 windows-x64

# The package each preset makes, by file name (release, linux-static-x64: for the
# build machine's architecture).
declare -A pattern=(
  [release]="*.deb"
  [linux-arm64]="*_arm64.deb"
  [linux-static-x64]="*.tar.gz"
  [linux-static-arm64]="*-linux-aarch64.tar.gz"
  [windows-x64]="*.zip"
)
for preset in "$@"; do
  if [[ -z "${pattern[$preset]:-}" ]]; then
    echo "package.sh: no package for preset '$preset' (known: ${!pattern[*]})" >&2
    exit 2
  fi
done

bash scripts/deps.sh package >&2

for preset in "$@"; do
  outdir=build/$preset/package
  cmake --preset "$preset" >&2
  cmake --build --preset "$preset" >&2
  # Start from an empty output directory so the one package left there is this build's.
  rm -rf "$outdir"
  cpack --config "build/$preset/CPackConfig.cmake" -B "$outdir" >&2

  shopt -s nullglob
  # shellcheck disable=SC2206 # the pattern is meant to expand here
  found=("$outdir"/${pattern[$preset]})
  shopt -u nullglob
  if ((${#found[@]} != 1)); then
    echo "package.sh: expected one ${pattern[$preset]} in $outdir, found ${#found[@]}" >&2
    exit 1
  fi
  echo "$PWD/${found[0]}"
done
