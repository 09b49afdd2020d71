#!/usr/bin/env bash
# Builds the server if needed and runs it; arguments go to the server
# (without one it serves the repository's own config.json).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
exec build/orvane_http "$@"
