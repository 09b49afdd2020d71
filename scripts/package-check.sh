#!/usr/bin/env bash
# Builds the .deb from the optimised build, installs it with dpkg on this
# machine (as root), and checks the installed package: the unit passes
# systemd-analyze verify, `orvane_http --version` answers, the server starts
# on the installed example configuration as an unprivileged user, serves the
# installed folder on 127.0.0.1:8081 and writes its log and access log to
# /var/log/orvane-http/; then
# it is stopped and the package purged again.
# scripts/test.sh runs this in CI (CI=true); elsewhere run it by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) != 0 ]]; then echo "package-check: needs root (dpkg -i)" >&2; exit 1; fi
bash scripts/setup.sh --tests --packages

# The package's paths are those of the /usr prefix.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build --target orvane_http
rm -rf build/package
cpack --config build/CPackConfig.cmake -B build/package >/dev/null
deb=$(ls build/package/orvane-http_*.deb)
echo "package-check: built $deb"

fail() { echo "package-check: $*" >&2; exit 1; }
info=$(dpkg-deb --info "$deb")
grep -q '^ Package: orvane-http$' <<<"$info" || fail "package name"
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
echo "package-check: Depends: $depends"
for lib in libc6 libstdc++6; do grep -q "$lib" <<<"$depends" || fail "no $lib in Depends"; done
[[ $(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles) == /etc/orvane-http/config.json ]] ||
    fail "config.json is not a conffile"

port=8081
if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
    fail "port $port is already in use; stop what listens there first"
fi

server_pid=""
made_log_dir=false
cleanup() {
    if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    if $made_log_dir; then rm -rf /var/log/orvane-http; fi
    dpkg --purge orvane-http >/dev/null 2>&1 || true
}
trap cleanup EXIT

# Another process may hold the dpkg lock for a while.
for attempt in $(seq 30); do
    if dpkg -i "$deb" >/tmp/orvane-dpkg.log 2>&1; then break; fi
    if ((attempt == 30)) || ! grep -q 'lock' /tmp/orvane-dpkg.log; then cat /tmp/orvane-dpkg.log >&2; fail "dpkg -i failed"; fi
    sleep 10
done
echo "package-check: installed"
for path in /usr/bin/orvane_http /etc/orvane-http/config.json /usr/share/orvane-http/www/index.html \
    /usr/share/doc/orvane-http/manual.html /usr/share/doc/orvane-http/README.md \
    /usr/share/doc/orvane-http/copyright /lib/systemd/system/orvane-http.service; do
    [[ -f "$path" ]] || fail "missing $path"
done
ldd /usr/bin/orvane_http

systemd-analyze verify /lib/systemd/system/orvane-http.service || fail "systemd-analyze verify"
echo "package-check: systemd-analyze verify passed"

version=$(orvane_http --version)
[[ "$version" == "OrvaneHTTP version "* ]] || fail "--version printed: $version"
echo "package-check: orvane_http --version: $version"

# As the unit would: an unprivileged user, a working folder of its own, the
# log folder that LogsDirectory= creates.
if [[ ! -d /var/log/orvane-http ]]; then made_log_dir=true; fi
install -d -o nobody -g nogroup /var/log/orvane-http
work=$(mktemp -d /tmp/orvane-package.XXXXXX)
chown nobody:nogroup "$work"
(cd "$work" && exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
    /usr/bin/orvane_http /etc/orvane-http/config.json >"$work/stdout" 2>"$work/stderr") &
server_pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/stdout" "$work/stderr" >&2; fail "server ended"; }
    sleep 0.1
done
curl -sf "http://127.0.0.1:$port/index.html" -o "$work/fetched" || fail "no answer for /index.html"
cmp "$work/fetched" /usr/share/orvane-http/www/index.html || fail "wrong body for /index.html"
curl -sf "http://127.0.0.1:$port/" -o "$work/index" || fail "no answer for /"
cmp "$work/index" /usr/share/orvane-http/www/index.html || fail "wrong body for /"
status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/missing.txt")
[[ "$status" == 404 ]] || fail "/missing.txt answered $status"
grep -q "Listening on http://127.0.0.1:$port" /var/log/orvane-http/server.log || fail "no log file lines"
grep -q 'requested path "index.html"' /var/log/orvane-http/server.log || fail "request not logged"
grep -q '"GET /index.html HTTP/1.1" 200' /var/log/orvane-http/access.log || fail "no access log line"
[[ ! -s "$work/stderr" ]] || { cat "$work/stderr" >&2; fail "standard error not empty"; }
echo "package-check: served /index.html and / through the installed configuration on 127.0.0.1:$port"

kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""
rm -rf "$work"
dpkg --purge orvane-http >/dev/null
[[ ! -e /usr/bin/orvane_http && ! -e /etc/orvane-http/config.json ]] || fail "purge left files"
echo "package-check: stopped and purged; passed"
