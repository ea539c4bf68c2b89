#!/usr/bin/env bash
# Installs what is missing, builds the release binary and the Debian package.
# Build output goes to standard error; standard output carries only the path of
# the .deb, so `deb=$(./scripts/package.sh)` works.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

outdir=build/release/package

bash scripts/deps.sh package >&2
cmake --preset release >&2
cmake --build --preset release >&2

# Start from an empty output directory so the one .deb left there is this build's.
rm -rf "$outdir"
cpack --config build/release/CPackConfig.cmake -B "$outdir" >&2

shopt -s nullglob
debs=("$outdir"/*.deb)
if ((${#debs[@]} != 1)); then
  echo "package.sh: expected one .deb in $outdir, found ${#debs[@]}" >&2
  exit 1
fi
echo "$PWD/${debs[0]}"
