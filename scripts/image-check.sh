#!/usr/bin/env bash
# Builds the container image (scripts/build-image.sh) and checks it. Where
# podman can run containers on this machine, the image is started with a
# temporary folder mounted at /srv/www and published on 127.0.0.1:18080: a
# file comes back through curl with its bytes, the log says where it listens,
# and `podman stop` (TERM, then KILL after its grace) must return within 2 s.
# Where podman cannot run containers, the check says why and runs the static
# program directly in its place: the image's configuration with the folder
# and a loopback address put in, as user and group 65534, a file fetched with
# curl, then stopped with TERM, which must end it within 2 s.
# scripts/test.sh runs this (stage "container image"); needs root.
set -uo pipefail
cd "$(dirname "$0")/.."

fail() { echo "image-check: $*" >&2; exit 1; }
if [[ $(id -u) != 0 ]]; then fail "needs root (buildah, podman)"; fi
bash scripts/build-image.sh || fail "the image was not built"

build=build-static
store="$PWD/$build/containers"
image=localhost/orvane-http:latest
port=18080
stop_limit_ms=2000
if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
    fail "port $port is already in use; stop what listens there first"
fi

work=$(mktemp -d /tmp/orvane-image-check.XXXXXX)
container=""
server_pid=""
cleanup() {
    if [[ -n "$container" ]]; then "${podman[@]}" rm -f "$container" >/dev/null 2>&1 || true; fi
    if [[ -n "$server_pid" ]]; then kill -KILL "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# The folder served: readable by user 65534, with a file whose bytes are
# checked on arrival.
mkdir "$work/www"
head -c 100000 /dev/urandom >"$work/www/data.bin"
echo "served from the mounted folder" >"$work/www/index.html"
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/"*

# fetch URL: the file's bytes must arrive unchanged, the folder's index too.
fetch() {
    local base=$1
    for _ in $(seq 100); do
        curl -s -o /dev/null "$base/" && break
        sleep 0.1
    done
    curl -sSf "$base/data.bin" -o "$work/fetched" || return 1
    cmp "$work/fetched" "$work/www/data.bin" || return 1
    [[ $(curl -sSf "$base/") == "served from the mounted folder" ]] || return 1
    echo "image-check: fetched /data.bin (100000 bytes, unchanged) and / from $base"
}

now_ms() { date +%s%3N; }

podman=(podman --root "$store/storage" --runroot "$store/run" --storage-driver vfs)
# How podman starts a container here: as it is, or else with the resource
# limits this machine allows (without CAP_SYS_RESOURCE podman's defaults
# cannot be set), or else through runc as well (crun refuses a machine with
# cgroup v1 and v2 controllers mounted side by side). The first that runs
# the image's --version wins; each failure is shown.
nofile=$(ulimit -Hn)
[[ $nofile == unlimited ]] && nofile=1048576
limits=(--ulimit "nofile=$nofile:$nofile" --ulimit nproc=4096:4096)
attempts=("" "${limits[*]}")
command -v runc >/dev/null && attempts+=("--runtime runc ${limits[*]}")
run_options=""
runs=false
for attempt in "${attempts[@]}"; do
    # shellcheck disable=SC2086 # the options are words
    if output=$(timeout 60 "${podman[@]}" run --rm $attempt "$image" --version 2>&1) &&
        [[ $output == "OrvaneHTTP version "* ]]; then
        run_options=$attempt
        runs=true
        break
    fi
    echo "image-check: podman run${attempt:+ $attempt} failed: $output"
done

if $runs; then
    echo "image-check: podman runs the image${run_options:+ with $run_options}: $output"
    # Publishing a port needs the container network as well.
    container=orvane-image-check-$$
    # shellcheck disable=SC2086
    if "${podman[@]}" run -d --name "$container" $run_options -p "127.0.0.1:$port:8080" \
        -v "$work/www:/srv/www:ro" "$image" >/dev/null 2>"$work/podman-run.err"; then
        runs=true
    else
        echo "image-check: podman run -d -p 127.0.0.1:$port:8080 failed: $(cat "$work/podman-run.err")"
        "${podman[@]}" rm -f "$container" >/dev/null 2>&1
        container=""
        runs=false
    fi
fi

if $runs; then
    fetch "http://127.0.0.1:$port" || { "${podman[@]}" logs "$container" >&2; fail "the container did not serve the folder"; }
    logs=$("${podman[@]}" logs "$container" 2>&1)
    grep -q 'Listening on http://0.0.0.0:8080' <<<"$logs" || { echo "$logs" >&2; fail "no listening line in the log"; }
    grep -q 'Serving files from: /srv/www' <<<"$logs" || { echo "$logs" >&2; fail "not serving /srv/www"; }
    # The server's process, seen from this side, belongs to user 65534.
    pid=$("${podman[@]}" inspect "$container" --format '{{.State.Pid}}')
    [[ $(stat -c %u:%g "/proc/$pid") == 65534:65534 ]] || fail "the server in the container does not run as 65534:65534"
    start=$(now_ms)
    "${podman[@]}" stop "$container" >/dev/null
    took=$(($(now_ms) - start))
    status=$("${podman[@]}" inspect "$container" --format '{{.State.ExitCode}}')
    echo "image-check: podman stop took $took ms, exit status $status"
    ((took <= stop_limit_ms)) || fail "podman stop took $took ms (more than $stop_limit_ms ms): the server did not end on TERM as PID 1"
    echo "image-check: passed (podman)"
    exit 0
fi

echo "image-check: podman cannot run containers on this machine (errors above);" \
    "running the static program $build/orvane_http directly in its place"
sed -e "s|\"/srv/www\"|\"$work/www\"|" -e "s|\"0.0.0.0:8080\"|\"127.0.0.1:$port\"|" \
    packaging/image/config.json >"$work/config.json"
grep -q "127.0.0.1:$port" "$work/config.json" || fail "the image's configuration has changed shape"
program="$PWD/$build/orvane_http"
(cd "$work" && exec setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$program" "$work/config.json" >"$work/stdout" 2>"$work/stderr") &
server_pid=$!
fetch "http://127.0.0.1:$port" || { cat "$work/stdout" "$work/stderr" >&2; fail "the program did not serve the folder"; }
grep -q "Listening on http://127.0.0.1:$port" "$work/stdout" || { cat "$work/stdout" >&2; fail "no listening line in the log"; }
# A watchdog ends the program with KILL once the limit has passed, so the
# wait below always returns; the status then tells TERM did not end it.
start=$(now_ms)
kill -TERM "$server_pid"
(sleep $((stop_limit_ms / 1000 + 1)); kill -KILL "$server_pid" 2>/dev/null) &
watchdog=$!
wait "$server_pid"
status=$?
took=$(($(now_ms) - start))
server_pid=""
kill "$watchdog" 2>/dev/null
wait "$watchdog" 2>/dev/null
echo "image-check: TERM ended the program after $took ms, exit status $status"
((status == 143)) || fail "exit status $status after TERM (expected 143)"
((took <= stop_limit_ms)) || fail "TERM took $took ms to end the program"
[[ ! -s "$work/stderr" ]] || { cat "$work/stderr" >&2; fail "standard error not empty"; }
echo "image-check: passed (the program directly; podman cannot run containers here)"
