// Real-browser test of header rules: a page that needs cross-origin isolation
// (SharedArrayBuffer, as fast WebAssembly storage uses) served by the real
// server binary and opened in headless Chromium, once with rules that give
// its folder the opener and embedder policies and once without them. With
// the rules the page reports crossOriginIsolated and can share memory with a
// worker; without them it cannot.
//
// Usage: node header_rules.test.mjs [SERVER_BINARY]
//   SERVER_BINARY  default $ORVANE_HTTP_BINARY, else build/orvane_http
//   $CHROMIUM_PATH overrides /usr/bin/chromium.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, startServer, stopServerAndWait, watchFailures } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.argv[2] ?? process.env.ORVANE_HTTP_BINARY ??
                            path.join(here, '..', '..', 'build', 'orvane_http'));
const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

// The page counts in a SharedArrayBuffer from a module worker, which only an
// isolated page may create and share.
const PAGE = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Isolated</title>
<script type="module" src="app.mjs"></script></head><body><p id="out">not run</p></body></html>
`;
const MODULE = `const out = document.getElementById('out');
if (!crossOriginIsolated) {
    out.textContent = 'not isolated';
} else {
    const shared = new Int32Array(new SharedArrayBuffer(4));
    const worker = new Worker('worker.mjs', { type: 'module' });
    worker.onmessage = () => { out.textContent = 'isolated, worker counted ' + Atomics.load(shared, 0); };
    worker.postMessage(shared);
}
`;
const WORKER = `onmessage = (event) => { Atomics.add(event.data, 0, 42); postMessage('done'); };
`;

let workDir;
let withRules;
let withoutRules;
let browser;

before(async () => {
    assert.ok(fs.existsSync(binary), `server binary not found: ${binary}`);
    workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-rules-'));
    const folder = path.join(workDir, 'www', 'isolated');
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'index.html'), PAGE);
    fs.writeFileSync(path.join(folder, 'app.mjs'), MODULE);
    fs.writeFileSync(path.join(folder, 'worker.mjs'), WORKER);
    const settings = (port) => ({
        serverBindings: [{ basePath: 'www', bindAddress: `127.0.0.1:${port}` }],
        directoryIndex: ['index.html'], indexWithoutListing: true, sendContentType: true,
        log: { level: 'warn' },
    });
    withRules = await startServer(binary, workDir, (port) => ({
        ...settings(port),
        headerRules: [
            { path: '/isolated/**', fields: { 'Cross-Origin-Opener-Policy': 'same-origin',
                                              'Cross-Origin-Embedder-Policy': 'require-corp' } },
            { extensions: ['mjs'], fields: { 'Cache-Control': 'no-cache' } },
        ],
    }), 'config-rules.json');
    withoutRules = await startServer(binary, workDir, settings, 'config-plain.json');
    browser = await launchChromium(chromiumPath);
}, { timeout: 60_000 });

after(async () => {
    await browser?.close().catch(() => {});
    await stopServerAndWait(withRules);
    await stopServerAndWait(withoutRules);
    if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

async function open(origin) {
    const context = await browser.newContext();
    context.setDefaultTimeout(15_000);
    const page = await context.newPage();
    const failures = watchFailures(page);
    const response = await page.goto(`${origin}/isolated/`, { waitUntil: 'load' });
    await page.waitForFunction(() => document.getElementById('out').textContent !== 'not run');
    return { context, page, response, failures };
}

test('with the rules the page is cross-origin isolated and shares memory with a worker', { timeout: 60_000 }, async () => {
    const { context, page, response, failures } = await open(withRules.origin);
    try {
        assert.equal(response.headers()['cross-origin-opener-policy'], 'same-origin');
        assert.equal(response.headers()['cross-origin-embedder-policy'], 'require-corp');
        assert.equal(response.headers()['cache-control'], undefined, 'an .mjs rule matched the page');
        assert.equal(await page.evaluate(() => crossOriginIsolated), true);
        assert.equal(await page.textContent('#out'), 'isolated, worker counted 42');
        assert.deepEqual(failures, [], 'requests that failed');
    } finally {
        await context.close();
    }
});

test('without the rules the same page is not isolated', { timeout: 60_000 }, async () => {
    const { context, page, response } = await open(withoutRules.origin);
    try {
        assert.equal(response.headers()['cross-origin-opener-policy'], undefined);
        assert.equal(await page.evaluate(() => crossOriginIsolated), false);
        assert.equal(await page.textContent('#out'), 'not isolated');
    } finally {
        await context.close();
    }
});
