#!/usr/bin/env bash
# Cross-builds the native Windows program on Debian with MinGW-w64 into
# build-windows/ (build-windows/orvane_http.exe, one self-contained file),
# installing the Debian packages it needs first (as root, or through sudo).
#   scripts/build-windows.sh             everything
#   scripts/build-windows.sh TARGET...   only those targets
set -euo pipefail
cd "$(dirname "$0")/.."

# The toolchain (POSIX-thread variant), Boost's headers, GoogleTest's
# sources, and Wine to run the tests.
packages=(cmake ninja-build g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libboost1.81-dev googletest wine wine64)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "build-windows: installing ${missing[*]}"
    sudo=""
    if [[ $(id -u) != 0 ]]; then sudo="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    if ! $sudo apt-get install -y -q "${missing[@]}" >/tmp/orvane-apt-windows.log 2>&1; then
        $sudo apt-get update -q >>/tmp/orvane-apt-windows.log 2>&1
        $sudo apt-get install -y -q "${missing[@]}" >>/tmp/orvane-apt-windows.log 2>&1 ||
            { cat /tmp/orvane-apt-windows.log >&2; echo "build-windows: apt-get failed" >&2; exit 1; }
    fi
fi

if [[ ! -f build-windows/build.ninja ]]; then
    cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-x86_64.cmake >/dev/null
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build build-windows -j "$(nproc)" "${targets[@]}"
