#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/, clang, assertions live); for each
# target replays every input of fuzz/regressions/<target>/, then fuzzes for the
# given number of seconds on a copy of its seed corpus (plus the regression
# inputs). Fails when any target crashes, leaks, trips a sanitizer, an
# assertion or one of its own checks; a new input that did it is kept in
# build-fuzz/artifacts/<target>/.
#   bash scripts/fuzz.sh [seconds-per-target] [target...]
# Extra libFuzzer options can be given in FUZZ_FLAGS (e.g. FUZZ_FLAGS=-max_len=8192).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true

cxx=$(command -v clang++-14 || command -v clang++ || true)
if [[ -z $cxx ]]; then
    echo "fuzz: clang++ not found (bash scripts/setup.sh --tests --packages installs it)" >&2
    exit 1
fi
if [[ ! -f build-fuzz/build.ninja ]]; then
    cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
        -DORVANE_FUZZ=ON -DORVANE_BUILD_TESTS=OFF >/dev/null
fi
cmake --build build-fuzz

if (($#)); then
    targets=("$@")
else
    targets=()
    for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

# Stack use after return is caught too (a view into a parser's stack frame).
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=()
for target in "${targets[@]}"; do
    binary=build-fuzz/fuzz/$target
    work=build-fuzz/corpus/$target
    artifacts=build-fuzz/artifacts/$target
    rm -rf "$work"
    mkdir -p "$work" "$artifacts"
    cp fuzz/corpus/"$target"/* "$work"/

    # Each regression input on its own, so that every one that fails is named.
    corpora=("$work")
    regressions_pass=true
    for input in fuzz/regressions/"$target"/*; do
        [[ -f $input ]] || continue
        if ! "$binary" "$input" >"$artifacts/replay.log" 2>&1; then
            sed -n '/_fuzz: \|Assertion\|ERROR: \|runtime error/,/^SUMMARY/p' "$artifacts/replay.log" |
                grep -v -E '^(NOTE|      Combine)' >&2 || true
            echo "fuzz: $target fails on $input" >&2
            regressions_pass=false
        fi
    done
    if ! $regressions_pass; then
        failed+=("$target")
    elif [[ -d fuzz/regressions/$target ]]; then
        corpora+=("fuzz/regressions/$target")
    fi

    options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
             -artifact_prefix="$artifacts/")
    [[ -f fuzz/$target.dict ]] && options+=(-dict="fuzz/$target.dict")
    # fuzz/<target>.flags: libFuzzer options of that target, e.g. -max_len.
    # shellcheck disable=SC2207
    [[ -f fuzz/$target.flags ]] && options+=($(grep -v '^#' "fuzz/$target.flags" || true))
    echo "== fuzz $target for ${seconds}s"
    # New inputs go to the copy of the seed corpus.
    # shellcheck disable=SC2086
    if ! "$binary" "${options[@]}" ${FUZZ_FLAGS:-} "${corpora[@]}" >"build-fuzz/$target.log" 2>&1; then
        grep -v '^#[0-9]' "build-fuzz/$target.log" | tail -60 >&2
        echo "fuzz: $target failed; the input is in $artifacts/ (log: build-fuzz/$target.log)" >&2
        [[ ${failed[*]:-} == *"$target"* ]] || failed+=("$target")
        continue
    fi
    grep -E '^stat::number_of_executed_units' "build-fuzz/$target.log" || true
done
if ((${#failed[@]})); then
    echo "== fuzz: faults found by ${failed[*]}" >&2
    exit 1
fi
echo "== fuzz: no target found a fault"
