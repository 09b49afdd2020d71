#!/usr/bin/env bash
# Builds the Windows platform layer's tests (scripts/build-windows.sh) and
# runs them under Wine in a Wine prefix of their own, made for this run and
# removed after it. Exits non-zero when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-windows.sh platform_windows_test

prefix=$(mktemp -d /tmp/orvane-wine.XXXXXX)
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all
# The first start of a prefix sets it up, which takes several seconds; done
# here so that no test's time limit pays for it.
wine cmd /c exit >/dev/null 2>&1 || true
ctest --test-dir build-windows --output-on-failure
