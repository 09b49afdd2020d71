// Real-browser test of the built-in files' validators: a listing page (which
// links the built-in stylesheet and icon) and the built-in manual (which
// shows the logo) are opened in headless Chromium and then reloaded.
//   - with conditionalRequests on, the built-in answers carry an ETag, and on
//     the reload the browser validates what it keeps: the manual, the
//     stylesheet and the logo come back as 304 and the pages still work;
//   - with the key off, the same reload downloads them again (200).
//
// Usage: node builtin_validators.test.mjs [SERVER_BINARY]
//   SERVER_BINARY  default $ORVANE_HTTP_BINARY, else build/orvane_http
//   $CHROMIUM_PATH overrides /usr/bin/chromium.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { delay, launchChromium, startServer, stopServerAndWait, watchFailures } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.argv[2] ?? process.env.ORVANE_HTTP_BINARY ??
                            path.join(here, '..', '..', 'build', 'orvane_http'));
const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

const STEP_TIMEOUT = 15_000;
const MANUAL_PATH = '/7b3e91c05d.html';
const STYLESHEET_PATH = '/7b3e91c05d.css';
const LOGO_PATH = '/7b3e91c05d.png';
const LINK_COLOUR = 'rgb(52, 152, 219)';

let workDir;
let withKey;
let withoutKey;
let browser;

before(async () => {
    assert.ok(fs.existsSync(binary), `server binary not found: ${binary}`);
    workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-builtins-'));
    fs.mkdirSync(path.join(workDir, 'www', 'docs'), { recursive: true });
    fs.writeFileSync(path.join(workDir, 'www', 'docs', 'note.txt'), 'note\n');
    const config = (port, more) => ({
        serverBindings: [{ basePath: 'www', bindAddress: `127.0.0.1:${port}` }],
        enableDirectoryListing: true, showServerSignature: 1, log: { level: 'warn' }, ...more,
    });
    withKey = await startServer(binary, workDir, (port) => config(port, { conditionalRequests: true }),
                                'config-with-key.json');
    withoutKey = await startServer(binary, workDir, (port) => config(port, {}), 'config-without-key.json');
    browser = await launchChromium(chromiumPath);
}, { timeout: 60_000 });

after(async () => {
    await browser?.close().catch(() => {});
    await stopServerAndWait(withKey);
    await stopServerAndWait(withoutKey);
    if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

// Opens urlPath in a fresh context, then reloads it; returns the ETag of each
// built-in answer of the first visit, and what each built-in request of the
// reload got over the wire (the status as received, or "cache" when the
// browser served it without asking).
async function visitAndReload(server, urlPath) {
    const context = await browser.newContext();
    context.setDefaultTimeout(STEP_TIMEOUT);
    context.setDefaultNavigationTimeout(STEP_TIMEOUT);
    const page = await context.newPage();
    const failures = watchFailures(page);
    try {
        const tags = {};
        page.on('response', (response) => {
            const { pathname } = new URL(response.url());
            if (pathname.startsWith('/7b3e91c05d.')) tags[pathname] = response.headers().etag ?? null;
        });
        await page.goto(server.origin + urlPath, { waitUntil: 'load' });
        await page.waitForLoadState('networkidle');

        // What came over the wire, from the browser's network layer: the page
        // itself sees a validated answer as 200.
        const cdp = await context.newCDPSession(page);
        await cdp.send('Network.enable');
        const requests = new Map();
        const update = (event, change) => {
            const request = requests.get(event.requestId) ?? { path: '', wire: null };
            requests.set(event.requestId, Object.assign(request, change));
        };
        cdp.on('Network.requestWillBeSent', (event) => update(event, { path: new URL(event.request.url).pathname }));
        cdp.on('Network.responseReceivedExtraInfo', (event) => update(event, { wire: event.statusCode }));
        cdp.on('Network.requestServedFromCache', (event) => update(event, { wire: 'cache' }));
        await page.reload({ waitUntil: 'load' });
        await page.waitForLoadState('networkidle');
        await delay(200);  // the last extra-info events
        const reload = {};
        for (const request of requests.values()) {
            if (request.path.startsWith('/7b3e91c05d.')) reload[request.path] = request.wire;
        }
        const linkColour = await page.evaluate(() => {
            const link = document.querySelector('a');
            return link ? getComputedStyle(link).color : null;
        });
        assert.deepEqual(failures, [], `${urlPath}: requests that failed`);
        return { tags, reload, linkColour };
    } finally {
        await context.close();
    }
}

test('with conditionalRequests, a reload validates the built-in files with 304s', { timeout: 90_000 }, async () => {
    const listing = await visitAndReload(withKey, '/docs/');
    console.log(`# listing: tags ${JSON.stringify(listing.tags)}, reload ${JSON.stringify(listing.reload)}`);
    assert.match(listing.tags[STYLESHEET_PATH] ?? '', /^"[0-9a-f]{16}"$/, 'the stylesheet carries no tag');
    assert.equal(listing.reload[STYLESHEET_PATH], 304, 'the stylesheet was not validated with a 304');
    assert.equal(listing.linkColour, LINK_COLOUR, 'the stylesheet is not applied after the reload');

    const manual = await visitAndReload(withKey, MANUAL_PATH);
    console.log(`# manual: tags ${JSON.stringify(manual.tags)}, reload ${JSON.stringify(manual.reload)}`);
    for (const builtin of [MANUAL_PATH, STYLESHEET_PATH, LOGO_PATH]) {
        assert.match(manual.tags[builtin] ?? '', /^"[0-9a-f]{16}"$/, `${builtin} carries no tag`);
        assert.equal(manual.reload[builtin], 304, `${builtin} was not validated with a 304`);
    }
    assert.notEqual(manual.tags[MANUAL_PATH], manual.tags[LOGO_PATH]);
});

test('without conditionalRequests, a reload downloads the built-in files again', { timeout: 90_000 }, async () => {
    const manual = await visitAndReload(withoutKey, MANUAL_PATH);
    console.log(`# manual without the key: reload ${JSON.stringify(manual.reload)}`);
    for (const builtin of [MANUAL_PATH, STYLESHEET_PATH, LOGO_PATH]) {
        assert.equal(manual.tags[builtin], null, `${builtin} carries a tag`);
        assert.equal(manual.reload[builtin], 200, `${builtin} was not downloaded again`);
    }
});
