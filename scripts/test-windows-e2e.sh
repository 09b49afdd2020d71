#!/usr/bin/env bash
# Runs the end-to-end tests (the ones that start the server program) against a
# Windows build of the server under Wine, from the Linux test binary:
#   bash scripts/test-windows-e2e.sh path/to/orvane_http.exe [REGEX]
# REGEX narrows the tests further (ctest -R, matched against Suite.Test).
# One temporary Wine prefix serves the whole run; its wineserver stays up
# meanwhile so that each start of the program takes a fraction of a second.
# Exits non-zero when a test fails. ORVANE_WINE_JOBS sets ctest's -j (1).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -lt 1 || $# -gt 2 || ! -f "$1" || "$1" != *.exe ]]; then
    echo "usage: $0 path/to/orvane_http.exe [REGEX]" >&2
    exit 2
fi
exe=$(realpath "$1")
narrow=${2:-}

bash scripts/setup.sh --wine
cmake --build build --target orvane_tests

work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-wine-XXXXXX")
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "== the tests' Windows helper"
x86_64-w64-mingw32-g++-posix -O2 -static -o "$work/system_message.exe" tests/wine/system_message.cpp

echo "== Wine prefix $WINEPREFIX"
mkdir -p "$WINEPREFIX"
# Its report of objects still open when it ends is of no use here.
wineserver -p >/dev/null 2>&1
wineboot -i >/dev/null 2>&1

# The suites of the test files that start the program.
mapfile -t files < <(grep -l -E 'ServerProcess|run_to_exit\(' tests/e2e/*_test.cpp)
suites=$(grep -h -o -E '^TEST(_F)?\(\w+' "${files[@]}" | sed -E 's/^TEST(_F)?\(//' | sort -u | paste -sd'|')
if [[ -z "$suites" ]]; then
    echo "no end-to-end suites found" >&2
    exit 1
fi

echo "== end-to-end tests against $exe"
ORVANE_TEST_SERVER="$exe" ORVANE_TEST_SYSTEM_MESSAGES="$work/system_message.exe" \
    ctest --test-dir build --output-on-failure --no-tests=error -j "${ORVANE_WINE_JOBS:-1}" \
    ${ORVANE_JUNIT_DIR:+--output-junit "$ORVANE_JUNIT_DIR/windows-e2e.xml"} \
    -R "^($suites)\\.${narrow:+.*($narrow)}"
