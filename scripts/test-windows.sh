#!/usr/bin/env bash
# The Windows suite: builds orvane_http.exe and the Windows platform layer's
# tests (scripts/build-windows.sh), runs those tests under Wine in a Wine
# prefix of their own, made for this run and removed after it, then runs the
# end-to-end tests against orvane_http.exe under Wine
# (scripts/test-windows-e2e.sh). Exits non-zero when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-windows.sh

prefix=$(mktemp -d /tmp/orvane-wine.XXXXXX)
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all
# The first start of a prefix sets it up, which takes several seconds; done
# here so that no test's time limit pays for it.
wine cmd /c exit >/dev/null 2>&1 || true
ctest --test-dir build-windows --output-on-failure \
    ${ORVANE_JUNIT_DIR:+--output-junit "$ORVANE_JUNIT_DIR/windows-unit.xml"}
wineserver -k >/dev/null 2>&1 || true

bash scripts/test-windows-e2e.sh build-windows/orvane_http.exe
