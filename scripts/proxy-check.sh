#!/usr/bin/env bash
# Runs the README's proxy recipes (packaging/nginx-orvane-http.conf and
# packaging/haproxy-orvane-http.cfg) against two instances of build/orvane_http
# on 127.0.0.1:8081 and :8082, with the proxies on loopback ports instead of
# port 80: files are fetched through each proxy from both instances, both
# proxies keep connections to them open, and haproxy's health check marks both
# up, then the one that was stopped down. Behind nginx under a path prefix
# (location /files/), a folder asked for without its slash is redirected
# inside the prefix, wget --mirror --no-parent fetches every file of a
# folder through its listings, and a click-through in headless Chromium stays
# in the prefix with the listing's stylesheet. By hand only; needs nginx,
# haproxy, curl, wget and ss (apt-get install nginx haproxy curl wget
# iproute2), and for the click-through scripts/setup.sh --tests.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in nginx haproxy curl wget ss; do
    command -v "$tool" >/dev/null || PATH="$PATH:/usr/sbin:/sbin"
    command -v "$tool" >/dev/null || { echo "proxy-check: $tool is missing" >&2; exit 1; }
done
[[ -x build/orvane_http ]] || { echo "proxy-check: build build/orvane_http first" >&2; exit 1; }
binary=$PWD/build/orvane_http
nginx_port=18080
prefix_port=18082
haproxy_port=18081
stats_port=18404

work=$(mktemp -d /tmp/orvane-proxy.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "proxy-check: $*" >&2; exit 1; }
wait_for() { for _ in $(seq 100); do curl -s -o /dev/null "$1" && return 0; sleep 0.1; done; fail "nothing answers $1"; }

declare -A instance_pid
for n in 1 2; do
    port=$((8080 + n))
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" && fail "port $port is in use"
    mkdir -p "$work/orvane$n/www"
    echo "<h1>instance $n</h1>" >"$work/orvane$n/www/index.html"
    echo "served by instance $n" >"$work/orvane$n/www/who.txt"
    mkdir -p "$work/orvane$n/www/tree/deep"
    echo "deep file" >"$work/orvane$n/www/tree/deep/f.txt"
    echo "another" >"$work/orvane$n/www/tree/deep/g.txt"
    echo "top file" >"$work/orvane$n/www/tree/a.txt"
    cat >"$work/orvane$n/config.json" <<JSON
{"serverBindings": [{"basePath": "www", "bindAddress": "127.0.0.1:$port"}],
 "enableDirectoryListing": true, "directoryIndex": ["index.html"], "log": {"level": "warn"},
 "redirectFolders": true, "relativeListingLinks": true, "showServerSignature": 1}
JSON
    (cd "$work/orvane$n" && exec "$binary" config.json >out.log 2>err.log) &
    instance_pid[$n]=$!
    pids+=($!)
    wait_for "http://127.0.0.1:$port/"
done

# Fetches who.txt through a proxy n times; both instances must have answered.
fetch_through() {
    local url=$1 n=$2 seen=""
    for _ in $(seq "$n"); do
        body=$(curl -sf "$url/who.txt") || fail "no 200 for $url/who.txt"
        seen+="$body"$'\n'
    done
    printf '%s' "$seen" | sort | uniq -c | sed 's/^/    /'
    grep -q 'instance 1' <<<"$seen" && grep -q 'instance 2' <<<"$seen" || fail "not both instances through $url"
}

echo "== nginx $(nginx -v 2>&1 | sed 's/.*\///')"
mkdir -p "$work/nginx/logs"
sed "s/listen 80;/listen 127.0.0.1:$nginx_port;/" packaging/nginx-orvane-http.conf >"$work/nginx/site.conf"
cat >"$work/nginx/nginx.conf" <<CONF
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events {}
http {
    access_log $work/nginx/logs/access.log;
    include $work/nginx/site.conf;
    # The usual way to publish a file server under a site: a path prefix.
    server {
        listen 127.0.0.1:$prefix_port;
        location /files/ { proxy_pass http://127.0.0.1:8081/; }
    }
}
CONF
nginx -t -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" 2>&1 | sed 's/^/    /'
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" -g 'daemon off;' &
pids+=($!)
wait_for "http://127.0.0.1:$nginx_port/"
fetch_through "http://127.0.0.1:$nginx_port" 6
index=$(curl -sf "http://127.0.0.1:$nginx_port/") || fail "no 200 for / through nginx"
echo "    GET / through nginx: $index"
# Connections a proxy process holds open to the instances.
kept_by() { ss -Htnp state established '( dport = :8081 or dport = :8082 )' | grep -c "\"$1\"" || true; }
kept=$(kept_by nginx)
echo "    connections nginx keeps open to the instances after the requests: $kept"
((kept > 0)) || fail "nginx kept no connection open"
location=$(curl -s -o /dev/null -w '%{redirect_url}' "http://127.0.0.1:$prefix_port/files/tree/deep?x=1")
echo "    /files/tree/deep?x=1 through the prefix is redirected to $location"
[[ $location == "http://127.0.0.1:$prefix_port/files/tree/deep/?x=1" ]] ||
    fail "the folder redirect left the prefix: $location"
page=$(curl -sfL "http://127.0.0.1:$prefix_port/files/tree/deep") || fail "no page after the redirect"
grep -q 'f.txt' <<<"$page" || fail "the page after the redirect is not the folder's listing"
(cd "$work" && wget -q --mirror --no-parent -nH "http://127.0.0.1:$prefix_port/files/tree/") ||
    fail "wget --mirror through the prefix failed"
mirrored=$(cd "$work/files/tree" && find . -type f ! -name 'index.html*' | sort | tr '\n' ' ')
echo "    wget --mirror --no-parent /files/tree/ through the prefix fetched: $mirrored"
[[ $mirrored == "./a.txt ./deep/f.txt ./deep/g.txt " ]] || fail "the mirror missed files"
# A visitor's click-through in headless Chromium: from the prefixed listing
# into the folder and on to a file, the listing's stylesheet applied on the way.
if [[ -d tests/browser/node_modules/playwright-core ]] && command -v node >/dev/null; then
    clicked=$(PREFIX_URL="http://127.0.0.1:$prefix_port/files/tree/" node --input-type=module -e "
        import { chromium } from './tests/browser/node_modules/playwright-core/index.mjs';
        const browser = await chromium.launch({ executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium' });
        const page = await browser.newPage();
        const styles = [];
        page.on('response', (r) => { if (r.url().endsWith('.css')) styles.push(r.status() + ' ' + new URL(r.url()).pathname); });
        await page.goto(process.env.PREFIX_URL);
        await page.click('text=deep');
        await page.waitForURL(/deep\/\$/);
        await page.click('text=f.txt');
        console.log(new URL(page.url()).pathname + ' says \'' + (await page.textContent('body')).trim() + '\', stylesheets: ' + styles.join(', '));
        await browser.close();") || fail "the click-through failed"
    echo "    click-through in Chromium: $clicked"
    [[ $clicked == "/files/tree/deep/f.txt says 'deep file', stylesheets: 200 /files/7b3e91c05d.css, 200 /files/7b3e91c05d.css" ]] ||
        fail "the click-through left the prefix or lost the stylesheet"
else
    echo "    (no click-through: tests/browser has no playwright-core; scripts/setup.sh --tests installs it)"
fi

echo "== haproxy $(haproxy -v | head -1 | awk '{print $3}')"
mkdir -p "$work/haproxy"
sed "s/bind :80$/bind 127.0.0.1:$haproxy_port/" packaging/haproxy-orvane-http.cfg >"$work/haproxy/haproxy.cfg"
cat >>"$work/haproxy/haproxy.cfg" <<CFG

listen stats
    bind 127.0.0.1:$stats_port
    stats enable
    stats uri /stats
CFG
haproxy -c -f "$work/haproxy/haproxy.cfg" | sed 's/^/    /'
haproxy -db -f "$work/haproxy/haproxy.cfg" >"$work/haproxy/out.log" 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$haproxy_port/who.txt"
# Server status and last check of each backend server, from the stats CSV.
states() { curl -s "http://127.0.0.1:$stats_port/stats;csv" | awk -F, '$1 == "orvane_http" && $2 ~ /^orvane/ {print "    " $2 ": " $18 " (" $37 ")"}'; }
for _ in $(seq 50); do
    [[ $(states | grep -c ': UP (L7OK)') == 2 ]] && break
    sleep 0.2
done
states
[[ $(states | grep -c ': UP (L7OK)') == 2 ]] || fail "health check did not mark both instances up"
fetch_through "http://127.0.0.1:$haproxy_port" 6
kept=$(kept_by haproxy)
echo "    connections haproxy keeps open to the instances after the requests: $kept"
((kept > 0)) || fail "haproxy kept no connection open"

kill "${instance_pid[2]}"
for _ in $(seq 100); do
    states | grep -q 'orvane2: DOWN' && break
    sleep 0.2
done
echo "    after instance 2 stopped:"
states
states | grep -q 'orvane2: DOWN' || fail "haproxy did not mark the stopped instance down"
for _ in 1 2 3 4; do
    [[ $(curl -sf "http://127.0.0.1:$haproxy_port/who.txt") == "served by instance 1" ]] || fail "not served by instance 1"
done
echo "    4 requests served by instance 1 alone"
echo "proxy-check: passed"
