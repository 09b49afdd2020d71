#!/usr/bin/env bash
# Cross-builds the native Windows program on Debian with MinGW-w64 into
# build-windows/ (build-windows/orvane_http.exe, one self-contained file),
# installing the Debian packages it needs first (as root, or through sudo).
#   scripts/build-windows.sh             everything
#   scripts/build-windows.sh TARGET...   only those targets
set -euo pipefail
cd "$(dirname "$0")/.."

# The toolchain (POSIX-thread variant), Boost's headers, GoogleTest's
# sources, and Wine to run the tests: setup.sh's Wine set.
bash scripts/setup.sh --wine --packages

if [[ ! -f build-windows/build.ninja ]]; then
    cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-x86_64.cmake >/dev/null
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build build-windows -j "$(nproc)" "${targets[@]}"
