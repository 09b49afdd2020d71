#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only those that
# are missing), then configures and builds the optimised build in build/.
#   scripts/setup.sh            packages + optimised build
#   scripts/setup.sh --packages packages only
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build libboost1.81-dev googletest libgtest-dev curl)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    sudo=""
    if [[ $(id -u) != 0 ]]; then sudo="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    if ! $sudo apt-get install -y -q "${missing[@]}" >/tmp/orvane-apt.log 2>&1; then
        $sudo apt-get update -q >>/tmp/orvane-apt.log 2>&1
        $sudo apt-get install -y -q "${missing[@]}" >>/tmp/orvane-apt.log 2>&1 ||
            { cat /tmp/orvane-apt.log >&2; echo "setup: apt-get failed" >&2; exit 1; }
    fi
fi
[[ "${1:-}" == "--packages" ]] && exit 0

if [[ ! -f build/build.ninja ]]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build build
