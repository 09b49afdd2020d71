#!/usr/bin/env bash
# Builds and runs the whole test suite twice: an optimised build (build/) and a
# build with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/),
# then the Windows program's suite under Wine (build-windows/,
# scripts/test-windows.sh), then each fuzz target for a short while
# (build-fuzz/, scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests

jobs=$(nproc)
echo "== optimised build"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== sanitizer build"
if [[ ! -f build-asan/build.ninja ]]; then
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=ON >/dev/null
fi
cmake --build build-asan
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== Windows program under Wine"
bash scripts/test-windows.sh

echo "== fuzz targets"
bash scripts/fuzz.sh 20

# The .deb, installed with dpkg, started and purged again: in CI only, since
# it installs into the machine (elsewhere: bash scripts/package-check.sh).
if [[ "${CI:-}" == true ]]; then
    echo "== package check"
    bash scripts/package-check.sh
fi
echo "== all tests passed"
