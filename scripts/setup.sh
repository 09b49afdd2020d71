#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those that are missing,
# as root or through sudo), then configures and builds the optimised build in
# build/: the server alone, or with --tests or --wine every target.
#   scripts/setup.sh             build packages, then the server
#   scripts/setup.sh --tests     also what the tests need (Chromium, Node.js,
#                                curl and wget, brotli and zstd, the browser
#                                test's npm packages, clang and libFuzzer for
#                                the fuzz targets)
#   scripts/setup.sh --wine      also what building the Windows program and
#                                running its tests under Wine needs (MinGW-w64,
#                                Wine, GoogleTest's sources, curl and wget)
#   scripts/setup.sh --image     also what building the container image and its
#                                check need (buildah, podman, runc, curl, file)
#   scripts/setup.sh --packages  packages only, no build (combine with the others)
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=false
with_wine=false
with_image=false
build=true
for arg in "$@"; do
    case "$arg" in
        --tests) with_tests=true ;;
        --wine) with_wine=true ;;
        --image) with_image=true ;;
        --packages) build=false ;;
        *) echo "setup: unknown option $arg" >&2; exit 2 ;;
    esac
done

# libssl-dev: OpenSSL's libcrypto, for the password hashes of basicAuth.
packages=(g++ cmake ninja-build libboost1.81-dev libssl-dev)
if $with_tests; then
    packages+=(googletest libgtest-dev curl wget chromium nodejs)
    # The compressing tools whose files the precompressed-sibling tests serve.
    packages+=(brotli zstd)
    # The layout check of the test command.
    packages+=(clang-format)
    # clang-14 with its runtime libraries (libFuzzer, the sanitizers) for scripts/fuzz.sh.
    packages+=(clang-14 libclang-rt-14-dev)
    # npm comes inside NodeSource's nodejs package, which conflicts with
    # Debian's npm package: ask for that one only when no npm is on the path.
    command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

if $with_wine; then
    packages+=(googletest libgtest-dev curl wget wine wine64 g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev)
fi

# The container image (scripts/build-image.sh) and its check
# (scripts/image-check.sh): buildah builds it; podman runs it, through runc
# where crun refuses the machine's cgroup layout.
if $with_image; then
    packages+=(buildah podman runc curl file)
fi

# The package check (scripts/package-check.sh): CPack asks dpkg-shlibdeps
# (dpkg-dev) and file for the package's dependencies, and the unit is checked
# with systemd-analyze (systemd).
if $with_tests; then
    packages+=(dpkg-dev file systemd)
fi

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

# The browser test's Node packages: playwright-core only, which drives the
# system's Chromium, so no browser is downloaded.
if $with_tests && [[ ! -d tests/browser/node_modules || tests/browser/package-lock.json -nt tests/browser/node_modules ]]; then
    echo "setup: installing the browser test's Node packages"
    if ! (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund) >/tmp/orvane-npm.log 2>&1; then
        cat /tmp/orvane-npm.log >&2; echo "setup: npm ci failed" >&2; exit 1
    fi
    touch tests/browser/node_modules
fi
$build || exit 0

if [[ ! -f build/build.ninja ]]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
# Without tests asked for, only the server: the run command serves without
# waiting for the test suite to compile.
if $with_tests || $with_wine; then
    cmake --build build
else
    cmake --build build --target orvane_http
fi
