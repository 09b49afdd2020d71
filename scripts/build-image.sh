#!/usr/bin/env bash
# Builds the server fully statically (build-static/, ORVANE_STATIC) and an OCI
# image from nothing around it with buildah: the stripped program as
# /usr/bin/orvane_http, packaging/image/config.json as
# /etc/orvane-http/config.json (0.0.0.0:8080, serving the volume /srv/www),
# run as user and group 65534 (numeric: the image has no /etc/passwd).
# The image is kept in a container store of its own (build-static/containers,
# vfs driver, so no daemon, overlay or fuse support is needed and the
# machine's own store is left alone) and written as a docker-archive,
# build-static/orvane-http-image.tar, which `podman load` and `docker load`
# read. Needs root (buildah without user namespaces); installs buildah
# through scripts/setup.sh --image.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) != 0 ]]; then echo "build-image: needs root (buildah)" >&2; exit 1; fi
bash scripts/setup.sh --image --packages

build=build-static
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_STATIC=ON -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target orvane_http

fail() { echo "build-image: $*" >&2; exit 1; }
# The image holds nothing else: a program that needs a loader or a library
# would not start in it.
[[ $(file -b "$build/orvane_http") == *"statically linked"* ]] || fail "$build/orvane_http is not statically linked"
# ldd exits 1 on a static program, saying so.
[[ $(ldd "$build/orvane_http" 2>&1 || true) == *"not a dynamic executable"* ]] ||
    fail "ldd finds libraries in $build/orvane_http"

version=$("$build/orvane_http" --version | sed -n 's/^OrvaneHTTP version \([^ ]*\).*/\1/p')
[[ -n "$version" ]] || fail "--version printed no version"

context="$build/image"
rm -rf "$context"
mkdir -p "$context/www"
strip -o "$context/orvane_http" "$build/orvane_http"

store="$PWD/$build/containers"
buildah=(buildah --root "$store/storage" --runroot "$store/run" --storage-driver vfs)
name=localhost/orvane-http
archive="$build/orvane-http-image.tar"

container=$("${buildah[@]}" from scratch)
trap '"${buildah[@]}" rm "$container" >/dev/null 2>&1 || true' EXIT
"${buildah[@]}" copy --chmod 0755 "$container" "$context/orvane_http" /usr/bin/orvane_http >/dev/null
"${buildah[@]}" copy --chmod 0644 "$container" packaging/image/config.json /etc/orvane-http/config.json >/dev/null
# The mount point of the folder served, readable by the server's user.
"${buildah[@]}" copy --chmod 0755 "$container" "$context/www" /srv/www >/dev/null
# The program is the entry point and the configuration its default argument:
# `podman run IMAGE --version` or `... IMAGE /path/other.json` replace only
# the argument.
"${buildah[@]}" config \
    --entrypoint '["/usr/bin/orvane_http"]' \
    --cmd /etc/orvane-http/config.json \
    --user 65534:65534 \
    --workingdir / \
    --port 8080/tcp \
    --volume /srv/www \
    --stop-signal SIGTERM \
    --label org.opencontainers.image.title=OrvaneHTTP \
    --label "org.opencontainers.image.version=$version" \
    --label org.opencontainers.image.licenses=MIT \
    "$container"
"${buildah[@]}" commit -q --rm "$container" "$name:$version" >/dev/null
trap - EXIT
"${buildah[@]}" tag "$name:$version" "$name:latest"

rm -f "$archive"
"${buildah[@]}" push -q "$name:$version" "docker-archive:$archive:$name:$version" >/dev/null
"${buildah[@]}" images --filter "reference=$name" 
echo "build-image: $name:$version written to $archive ($(du -k "$archive" | cut -f1) kB)"
