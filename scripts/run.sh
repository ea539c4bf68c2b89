#!/usr/bin/env bash
# Installs what is missing, builds the release binary and starts the server.
# The port comes from the PORT environment variable (default 9922).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Build chatter goes to standard error so standard output carries only the server's own output.
bash scripts/deps.sh build >&2
cmake --workflow --preset release >&2

exec build/release/packages/echo-server/echo-server
