#!/usr/bin/env bash
# Installs what is missing, builds the release binaries and their packages: from
# the build machine's release build (preset release; amd64 on x86-64) its Debian
# package and the tarball of the fully static program for any other Linux, the
# same two for arm64 (linux-arm64, a cross build from x86-64), and the Windows
# ZIP (windows-x64, a cross build). A build's static program is its objects
# linked once more, so the tarball costs no build of its own.
#
#   scripts/package.sh [PRESET...]     default: release linux-arm64 windows-x64
#
# Build output goes to standard error; standard output carries only the paths of
# the packages, one a line, in the order of the presets (for release and
# linux-arm64, the .deb, then the tarball).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

(($# > 0)) || set -- release linux-arm64 windows-x64

# The packages each preset makes: the CPack configuration in its build directory,
# and the file name it writes (release: for the build machine's architecture).
declare -A packages=(
  [release]="CPackConfig.cmake:*.deb CPackTarballConfig.cmake:*.tar.gz"
  [linux-arm64]="CPackConfig.cmake:*_arm64.deb CPackTarballConfig.cmake:*-linux-aarch64.tar.gz"
  [windows-x64]="CPackConfig.cmake:*.zip"
)
for preset in "$@"; do
  if [[ -z "${packages[$preset]:-}" ]]; then
    echo "package.sh: no package for preset '$preset' (known: ${!packages[*]})" >&2
    exit 2
  fi
done

bash scripts/deps.sh package >&2

for preset in "$@"; do
  outdir=build/$preset/package
  cmake --preset "$preset" >&2
  cmake --build --preset "$preset" >&2
  # Start from an empty output directory so the packages left there are this build's.
  rm -rf "$outdir"
  read -ra list <<<"${packages[$preset]}"
  for package in "${list[@]}"; do
    config=${package%%:*} pattern=${package#*:}
    cpack --config "build/$preset/$config" -B "$outdir" >&2

    shopt -s nullglob
    # shellcheck disable=SC2206 # the pattern is meant to expand here
    found=("$outdir"/$pattern)
    shopt -u nullglob
    if ((${#found[@]} != 1)); then
      echo "package.sh: expected one $pattern in $outdir, found ${#found[@]}" >&2
      exit 1
    fi
    echo "$PWD/${found[0]}"
  done
done
