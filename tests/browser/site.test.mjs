// Real-browser test of a small website: the repository's sample/site (an ES
// module importing another, an SVG image, a WebAssembly module instantiated by
// streaming, a JSON fetch, relative links everywhere), served twice by the
// real server binary and opened in headless Chromium:
//   - with the repository's config.json (content types, HEAD, validators,
//     folder redirects and natural listing order on): /site lands on /site/,
//     everything on the page works, and a revisit is answered with 304s;
//   - with those keys absent: the listing's folder link (which ends with "/")
//     leads to /site/, where relative links resolve inside the folder, while
//     what needs a content type fails as browsers require.
// Screenshots are kept as artefacts.
//
// Usage: node site.test.mjs [SERVER_BINARY] [ARTEFACTS_DIR]
//   SERVER_BINARY  default $ORVANE_HTTP_BINARY, else build/orvane_http
//   ARTEFACTS_DIR  default $ORVANE_TEST_ARTIFACTS, else test-artifacts/ beside the binary
//   $CHROMIUM_PATH overrides /usr/bin/chromium.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { decodePng, delay, launchChromium, startServer, stopServerAndWait, watchFailures } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repository = path.join(here, '..', '..');
const binary = path.resolve(process.argv[2] ?? process.env.ORVANE_HTTP_BINARY ??
                            path.join(repository, 'build', 'orvane_http'));
const artefacts = path.resolve(process.argv[3] ?? process.env.ORVANE_TEST_ARTIFACTS ??
                               path.join(path.dirname(binary), 'test-artifacts'));
const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

const STEP_TIMEOUT = 15_000;
const MODULE_TEXT = 'Hello from the module that another module imported';
const WASM_TEXT = 'add(2, 40) = 42';
const JSON_TEXT = /^6 items: index\.html, about\.html,/;

let workDir;
let withKeys;     // the repository's config.json, on a port of its own
let withoutKeys;  // listings and index files, the website keys absent
let browser;

before(async () => {
    assert.ok(fs.existsSync(binary), `server binary not found: ${binary}`);
    fs.mkdirSync(artefacts, { recursive: true });

    // The site is copied, so that its files are as fresh as a site just
    // published (a browser's heuristic freshness is a tenth of their age).
    workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-site-'));
    fs.cpSync(path.join(repository, 'sample', 'site'), path.join(workDir, 'www', 'site'), { recursive: true });

    const repositoryConfig = JSON.parse(fs.readFileSync(path.join(repository, 'config.json'), 'utf8'));
    for (const key of ['sendContentType', 'answerHead', 'conditionalRequests', 'redirectFolders']) {
        assert.equal(repositoryConfig[key], true, `the repository's config.json does not turn ${key} on`);
    }
    const binding = (port) => [{ basePath: 'www', bindAddress: `127.0.0.1:${port}` }];
    withKeys = await startServer(binary, workDir, (port) => ({
        ...repositoryConfig, serverBindings: binding(port), log: { level: 'warn' },
    }), 'config-with-keys.json');
    withoutKeys = await startServer(binary, workDir, (port) => ({
        serverBindings: binding(port),
        enableDirectoryListing: true,
        directoryIndex: ['index.html', 'index.htm'],
        showServerSignature: 1,
        log: { level: 'warn' },
    }), 'config-without-keys.json');
    browser = await launchChromium(chromiumPath);
}, { timeout: 60_000 });

after(async () => {
    await browser?.close().catch(() => {});
    await stopServerAndWait(withKeys);
    await stopServerAndWait(withoutKeys);
    if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

// A page in a fresh browser context (an empty cache), with its failed
// requests and console errors collected.
async function freshPage() {
    const context = await browser.newContext({ viewport: { width: 1000, height: 700 }, deviceScaleFactor: 1 });
    context.setDefaultTimeout(STEP_TIMEOUT);
    context.setDefaultNavigationTimeout(STEP_TIMEOUT);
    const page = await context.newPage();
    const failures = watchFailures(page);
    const consoleErrors = [];
    page.on('console', (message) => { if (message.type() === 'error') consoleErrors.push(message.text()); });
    page.on('pageerror', (error) => consoleErrors.push(String(error)));
    return { context, page, failures, consoleErrors };
}

// The page's three results once its module has finished (or the texts it
// started with when the module never ran).
async function results(page, moduleRuns) {
    if (moduleRuns) await page.waitForFunction(() => document.documentElement.dataset.state === 'done');
    else await page.waitForLoadState('networkidle');
    return page.evaluate(() => Object.fromEntries(
        [...document.querySelectorAll('output')].map((o) => [o.id, { text: o.textContent, ok: o.className === 'ok' }])));
}

// Whether the SVG logo was decoded and drawn: its natural size, and a
// screenshot holding both of its colours (blue circle, yellow bolt).
async function logoDrawn(page, where) {
    const logo = page.locator('img').first();
    await page.waitForFunction((img) => img.complete, await logo.elementHandle());
    const width = await logo.evaluate((img) => img.naturalWidth);
    if (width === 0) return false;
    assert.equal(width, 96, `${where}: the SVG's natural width`);
    const image = decodePng(await logo.screenshot());
    assert.ok(image.pixels, `${where}: unexpected screenshot format`);
    let blue = 0, yellow = 0;
    for (let i = 0; i < image.width * image.height; ++i) {
        const [r, g, b] = image.pixels.subarray(i * image.channels, i * image.channels + 3);
        if (b > 150 && r < 90) ++blue;
        if (r > 200 && g > 160 && b < 90) ++yellow;
    }
    const area = image.width * image.height;
    assert.ok(blue > 0.3 * area && yellow > 0.05 * area,
              `${where}: the SVG is not drawn (${blue} blue, ${yellow} yellow of ${area} pixels)`);
    return true;
}

test('with the repository config.json, /site lands on /site/ and the module, SVG, wasm streaming and JSON work', { timeout: 60_000 }, async () => {
    const { context, page, failures, consoleErrors } = await freshPage();
    try {
        const response = await page.goto(`${withKeys.origin}/site`, { waitUntil: 'load' });
        assert.equal(page.url(), `${withKeys.origin}/site/`, 'the folder was not redirected to its path with a slash');
        assert.equal(response.status(), 200);
        const redirect = await response.request().redirectedFrom()?.response();
        assert.equal(redirect?.status(), 301, 'no 301 before /site/');
        assert.equal(redirect.headers().location, 'site/');

        const found = await results(page, true);
        assert.deepEqual(found.module, { text: MODULE_TEXT, ok: true }, 'the ES module and its import');
        assert.deepEqual(found.wasm, { text: WASM_TEXT, ok: true }, 'WebAssembly.instantiateStreaming');
        assert.ok(found.json.ok && JSON_TEXT.test(found.json.text), `the JSON fetch: ${found.json.text}`);
        assert.ok(await logoDrawn(page, '/site/'), '/site/: the SVG image is broken');
        await page.screenshot({ path: path.join(artefacts, 'site-with-keys.png'), fullPage: true });

        // Relative links lead inside the folder and back.
        await page.click('text=About this site');
        await page.waitForLoadState('load');
        assert.equal(page.url(), `${withKeys.origin}/site/about.html`);
        assert.equal(await page.title(), 'About this site');
        assert.ok(await logoDrawn(page, '/site/about.html'), '/site/about.html: the SVG image is broken');
        await page.click('text=back to the start');
        await page.waitForLoadState('load');
        assert.equal(page.url(), `${withKeys.origin}/site/`);
        assert.equal((await results(page, true)).wasm.text, WASM_TEXT);

        assert.deepEqual(failures, [], 'requests that failed');
        assert.deepEqual(consoleErrors, [], 'console errors');
    } finally {
        await context.close();
    }
});

test('with the repository config.json, a revisit is answered with 304s', { timeout: 60_000 }, async () => {
    const { context, page, failures } = await freshPage();
    try {
        await page.goto(`${withKeys.origin}/site/`, { waitUntil: 'load' });
        await results(page, true);
        await page.waitForLoadState('networkidle');
        // The files are seconds old: a browser takes a tenth of that age as
        // their freshness, so by now it must validate what it keeps (and
        // may still take from its cache what it deems fresh).
        await delay(2500);

        // What came over the wire, from the browser's network layer: the
        // status as received (the page sees a validated answer as 200), or
        // the browser's memory or disk cache that served a request instead.
        const cdp = await context.newCDPSession(page);
        await cdp.send('Network.enable');
        // The extra information may come before the request's own event.
        const requests = new Map();
        const update = (event, change) => {
            const request = requests.get(event.requestId) ?? { url: '', wire: null, cache: null, bytes: 0 };
            requests.set(event.requestId, Object.assign(request, change));
        };
        cdp.on('Network.requestWillBeSent', (event) => update(event, { url: event.request.url }));
        cdp.on('Network.responseReceivedExtraInfo', (event) => update(event, { wire: event.statusCode }));
        cdp.on('Network.requestServedFromCache', (event) => update(event, { cache: 'memory' }));
        cdp.on('Network.responseReceived', (event) => {
            if (event.response.fromDiskCache) update(event, { cache: 'disk' });
        });
        cdp.on('Network.loadingFinished', (event) => update(event, { bytes: event.encodedDataLength }));
        await page.reload({ waitUntil: 'load' });
        const found = await results(page, true);
        await page.waitForLoadState('networkidle');
        await delay(200);  // the last extra-info events

        assert.equal(found.wasm.text, WASM_TEXT, 'the revisited page does not work');
        const seen = [...requests.values()].filter((r) => r.url.startsWith(`${withKeys.origin}/site/`));
        const summary = seen.map((r) => `${r.url.slice(withKeys.origin.length)} ` +
                                       (r.cache ? `${r.cache} cache` : `${r.wire} (${r.bytes} bytes)`));
        console.log(`# revisit with the keys: ${summary.join(', ')}`);
        const document304 = seen.find((r) => r.url === `${withKeys.origin}/site/`);
        assert.equal(document304?.wire, 304, `the page itself was not validated with a 304: ${summary}`);
        for (const request of seen) {
            assert.ok(request.cache || request.wire === 304, `downloaded again on a revisit: ${summary}`);
        }
        for (const name of ['app.mjs', 'lib/greeting.mjs', 'images/logo.svg', 'add.wasm', 'data.json', 'style.css']) {
            assert.ok(seen.some((r) => r.url.endsWith(`/site/${name}`)), `${name} not asked for on the revisit: ${summary}`);
        }
        assert.deepEqual(failures, [], 'requests that failed');
    } finally {
        await context.close();
    }
});

test('without the keys, the listing click-through keeps relative links working; typed content fails', { timeout: 60_000 }, async () => {
    const { context, page, failures, consoleErrors } = await freshPage();
    try {
        await page.goto(`${withoutKeys.origin}/`, { waitUntil: 'load' });
        assert.equal(await page.title(), 'Directory listing of /');
        await page.click('a:text-is("site/")');
        await page.waitForLoadState('load');
        assert.equal(page.url(), `${withoutKeys.origin}/site/`, 'the folder link of the listing does not end with /');
        const found = await results(page, false);
        // Relative links resolve inside the folder: the stylesheet and the
        // modules are found (no 404), and the link to the next page works.
        const styleColour = await page.evaluate(() => getComputedStyle(document.querySelector('h1')).color);
        assert.equal(styleColour, 'rgb(44, 62, 80)', 'the relative stylesheet was not applied');
        // What needs a content type fails as browsers require it to: the
        // module is refused, so nothing of it runs, and the SVG is broken.
        assert.deepEqual(found.module, { text: 'did not run', ok: false });
        assert.deepEqual(found.wasm, { text: 'did not run', ok: false });
        assert.ok(consoleErrors.some((e) => /MIME type/.test(e)), `no MIME type error: ${consoleErrors}`);
        assert.equal(await logoDrawn(page, '/site/'), false, 'the SVG drew without a content type');
        console.log(`# without the keys, /site/: module ${found.module.text}, wasm ${found.wasm.text}, ` +
                    `SVG broken; console: ${consoleErrors.join(' | ')}`);
        await page.screenshot({ path: path.join(artefacts, 'site-without-keys.png'), fullPage: true });
        assert.deepEqual(failures, [], 'requests that failed under /site/');

        await page.click('text=About this site');
        await page.waitForLoadState('load');
        assert.equal(page.url(), `${withoutKeys.origin}/site/about.html`);
        assert.equal(await page.title(), 'About this site');
        assert.deepEqual(failures, [], 'requests that failed');

        // Typed by hand without the slash, the folder is answered as it is,
        // and its relative links resolve against / (404).
        await page.goto(`${withoutKeys.origin}/site`, { waitUntil: 'load' });
        await page.waitForLoadState('networkidle');
        assert.equal(page.url(), `${withoutKeys.origin}/site`);
        assert.ok(failures.includes(`404 ${withoutKeys.origin}/style.css`), `relative links of /site: ${failures}`);
        console.log(`# without the keys, /site: ${failures.join(', ')}`);
    } finally {
        await context.close();
    }
});
