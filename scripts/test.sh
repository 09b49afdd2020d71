#!/usr/bin/env bash
# Builds and runs the whole test suite, stage by stage: an optimised build
# (build/), a build with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/), the Windows program's suite under Wine (build-windows/,
# scripts/test-windows.sh), each fuzz target for a short while (build-fuzz/,
# scripts/fuzz.sh), the layout check (clang-format), a check that the README's
# Layout section names every module, the container image check (as root,
# scripts/image-check.sh) and, in CI, the package check. Every stage runs even when one before it failed; the end is a
# summary per stage (passed, failed and skipped tests, each skip's reason)
# and a non-zero status when any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests || exit 1

jobs=$(nproc)
reports=$(mktemp -d /tmp/orvane-test-reports.XXXXXX)
trap 'rm -rf "$reports"' EXIT
export ORVANE_JUNIT_DIR=$reports
summary=()
failed=0

# Counts and skip reasons of the CTest runs whose JUnit reports match glob.
describe_tests() {
    local files=("$reports"/$1)
    [[ -e ${files[0]} ]] || return 0
    local tests skipped failures
    tests=$(cat "${files[@]}" | grep -c '<testcase ')
    failures=$(cat "${files[@]}" | grep -c '<failure')
    skipped=$(cat "${files[@]}" | grep -c '<skipped')
    summary+=("    $((tests - failures - skipped)) passed, $failures failed, $skipped skipped")
    # A skipped GoogleTest test says why on the line after "FILE:LINE: Skipped".
    while IFS= read -r line; do summary+=("    skipped $line"); done < <(
        awk '/: Skipped$/ { getline reason }
             /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ { print $4 ": " reason; reason = "(no reason given)" }' \
            "${files[@]}" | sort -u)
}

# stage NAME JUNIT-GLOB COMMAND...: runs the command, records its outcome.
stage() {
    local name=$1 junit=$2
    shift 2
    echo "== $name"
    local start=$SECONDS outcome=passed
    if ! "$@"; then
        outcome=FAILED
        failed=1
    fi
    summary+=("$name: $outcome ($((SECONDS - start)) s)")
    [[ -n $junit ]] && describe_tests "$junit"
}

optimised() {
    ctest --test-dir build --output-on-failure -j "$jobs" --output-junit "$reports/optimised.xml"
}

sanitizer() {
    if [[ ! -f build-asan/build.ninja ]]; then
        cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=ON >/dev/null
    fi
    cmake --build build-asan || return 1
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --test-dir build-asan --output-on-failure -j "$jobs" --output-junit "$reports/sanitizer.xml"
}

# The README's Layout section has an entry for every folder of src/ (a line
# starting "- `src/FOLDER/`", with its indented lines), and that entry names
# every module of the folder (a source or header file's name without its
# extension) in backquotes.
readme_layout() {
    local section entry folder module missing=0
    section=$(sed -n '/^## Layout/,/^## /p' README.md)
    while IFS=/ read -r folder module; do
        entry=$(awk -v head="- \`src/$folder/\`" \
            'index($0, head) == 1 { on = 1; print; next } on && /^- / { on = 0 } on' <<<"$section")
        if [[ -z "$entry" ]]; then
            echo "README's Layout section has no entry for src/$folder/" >&2
            missing=1
        elif ! grep -qF "\`$module\`" <<<"$entry"; then
            echo "README's Layout entry for src/$folder/ does not name module $module" >&2
            missing=1
        fi
    done < <(git ls-files 'src/*/*.cpp' 'src/*/*.hpp' |
        sed -E 's|^src/([^/]+)/(.*/)?([^/]+)\.[ch]pp$|\1/\3|' | sort -u)
    return $missing
}

# Every C++ file of the repository's own code laid out as .clang-format says.
layout() {
    git ls-files -z 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'fuzz/*.cpp' |
        xargs -0 clang-format --dry-run -Werror
}

stage "optimised build" "optimised.xml" optimised
stage "sanitizer build" "sanitizer.xml" sanitizer
stage "Windows program under Wine (unit and end-to-end)" "windows-*.xml" bash scripts/test-windows.sh
stage "fuzz targets" "" bash scripts/fuzz.sh 20
stage "layout (clang-format)" "" layout
stage "README names every folder and module" "" readme_layout
# The static program and the image built from nothing around it, run with a
# folder mounted where podman can run containers, else the program directly.
if [[ $(id -u) == 0 ]]; then
    stage "container image" "" bash scripts/image-check.sh
else
    summary+=("container image: skipped (needs root for buildah and podman; run sudo bash scripts/image-check.sh)")
fi
# The .deb, installed with dpkg, started and purged again: in CI only, since
# it installs into the machine (elsewhere: bash scripts/package-check.sh).
if [[ "${CI:-}" == true ]]; then
    stage "package check" "" bash scripts/package-check.sh
else
    summary+=("package check: skipped (CI is not set: it installs into this machine; run bash scripts/package-check.sh)")
fi

echo "== summary"
printf '%s\n' "${summary[@]}"
if ((failed)); then
    echo "== some stages failed"
    exit 1
fi
echo "== all tests passed"
