// Real-browser test of precompressed siblings: a page whose ES module
// big.js (about 200 KB of JavaScript) is stored beside itself as big.js.br
// (made with Node's zlib, which is the brotli library), served by the real
// server binary twice and opened in headless Chromium:
//   - with precompressedEncodings ["br"]: big.js arrives brotli-encoded, fewer
//     bytes than its size cross the wire, and the module runs;
//   - with the key absent: the whole file crosses, and the module runs too.
// Bytes on the wire are read from the browser's network layer (CDP).
//
// Usage: node precompressed.test.mjs [SERVER_BINARY]
//   SERVER_BINARY  default $ORVANE_HTTP_BINARY, else build/orvane_http
//   $CHROMIUM_PATH overrides /usr/bin/chromium.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { launchChromium, startServer, stopServerAndWait, watchFailures } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repository = path.join(here, '..', '..');
const binary = path.resolve(process.argv[2] ?? process.env.ORVANE_HTTP_BINARY ??
                            path.join(repository, 'build', 'orvane_http'));
const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

// A module of about 200 KB: a list of words and what the page shows of it.
const words = Array.from({ length: 13000 }, (_, i) => `word${i}-${(i * 7919) % 10007}`);
const BIG_JS = `const words = ${JSON.stringify(words)};\n` +
    'export const summary = `${words.length}:${words[words.length - 1]}:${words.join("").length}`;\n';
const EXPECTED = `${words.length}:${words[words.length - 1]}:${words.join('').length}`;
const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>big module</title></head>
<body><output id="summary">did not run</output>
<script type="module">
import { summary } from './big.js';
document.getElementById('summary').textContent = summary;
document.documentElement.dataset.state = 'done';
</script></body></html>
`;

let workDir;
let withKey;
let withoutKey;
let browser;
let bigSize;
let brSize;

before(async () => {
    assert.ok(fs.existsSync(binary), `server binary not found: ${binary}`);
    workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-precompressed-'));
    const www = path.join(workDir, 'www');
    fs.mkdirSync(www);
    fs.writeFileSync(path.join(www, 'index.html'), PAGE);
    fs.writeFileSync(path.join(www, 'big.js'), BIG_JS);
    const encoded = zlib.brotliCompressSync(Buffer.from(BIG_JS), {
        params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 },
    });
    fs.writeFileSync(path.join(www, 'big.js.br'), encoded);
    bigSize = Buffer.byteLength(BIG_JS);
    brSize = encoded.length;
    assert.ok(bigSize > 190_000, `big.js is only ${bigSize} bytes`);

    const settings = (port) => ({
        serverBindings: [{ basePath: 'www', bindAddress: `127.0.0.1:${port}` }],
        directoryIndex: ['index.html'],
        indexWithoutListing: true,
        sendContentType: true,
        log: { level: 'warn' },
    });
    withKey = await startServer(binary, workDir, (port) => ({ ...settings(port), precompressedEncodings: ['br'] }),
                                'config-with-key.json');
    withoutKey = await startServer(binary, workDir, settings, 'config-without-key.json');
    browser = await launchChromium(chromiumPath);
}, { timeout: 60_000 });

after(async () => {
    await browser?.close().catch(() => {});
    await stopServerAndWait(withKey);
    await stopServerAndWait(withoutKey);
    if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

// Opens the page in a fresh context (an empty cache) and returns what the
// module showed and, for big.js, the request's Accept-Encoding, the
// response's fields and the bytes that crossed the wire.
async function load(server) {
    const context = await browser.newContext();
    context.setDefaultTimeout(15_000);
    try {
        const page = await context.newPage();
        const failures = watchFailures(page);
        const errors = [];
        page.on('pageerror', (error) => errors.push(String(error)));
        const cdp = await context.newCDPSession(page);
        await cdp.send('Network.enable');
        const ids = new Map();  // request id -> url
        const finished = new Map();  // request id -> encodedDataLength
        cdp.on('Network.requestWillBeSent', (event) => ids.set(event.requestId, event.request.url));
        cdp.on('Network.loadingFinished', (event) => finished.set(event.requestId, event.encodedDataLength));
        const bigResponse = page.waitForResponse((response) => response.url() === `${server.origin}/big.js`);

        await page.goto(`${server.origin}/`, { waitUntil: 'load' });
        await page.waitForFunction(() => document.documentElement.dataset.state === 'done');
        const summary = await page.locator('#summary').textContent();
        const response = await bigResponse;
        await response.finished();
        const bigId = [...ids].find(([, url]) => url === `${server.origin}/big.js`)?.[0];
        for (let i = 0; i < 50 && !finished.has(bigId); ++i) await new Promise((r) => setTimeout(r, 20));
        return {
            summary,
            acceptEncoding: (await response.request().allHeaders())['accept-encoding'],
            fields: await response.allHeaders(),
            wireBytes: finished.get(bigId),
            failures,
            errors,
        };
    } finally {
        await context.close();
    }
}

test('with precompressedEncodings ["br"], big.js crosses brotli-encoded and runs', { timeout: 60_000 }, async () => {
    const seen = await load(withKey);
    console.log(`# with the key: Accept-Encoding "${seen.acceptEncoding}", ` +
                `content-encoding ${seen.fields['content-encoding']}, ${seen.wireBytes} bytes on the wire ` +
                `(big.js ${bigSize}, big.js.br ${brSize})`);
    assert.match(seen.acceptEncoding ?? '', /\bbr\b/, 'Chromium did not offer br');
    assert.equal(seen.summary, EXPECTED, 'the module did not run as written');
    assert.equal(seen.fields['content-encoding'], 'br');
    assert.equal(seen.fields['content-type'], 'text/javascript; charset=utf-8');
    assert.equal(seen.fields.vary, 'accept-encoding');
    assert.equal(Number(seen.fields['content-length']), brSize);
    assert.ok(seen.wireBytes < bigSize / 4, `${seen.wireBytes} bytes crossed for a ${bigSize}-byte file`);
    assert.ok(seen.wireBytes >= brSize, `${seen.wireBytes} bytes crossed, fewer than big.js.br's ${brSize}`);
    assert.deepEqual(seen.failures, []);
    assert.deepEqual(seen.errors, []);
});

test('with the key absent, the whole of big.js crosses', { timeout: 60_000 }, async () => {
    const seen = await load(withoutKey);
    console.log(`# without the key: ${seen.wireBytes} bytes on the wire (big.js ${bigSize})`);
    assert.equal(seen.summary, EXPECTED);
    assert.equal(seen.fields['content-encoding'], undefined);
    assert.equal(seen.fields.vary, undefined);
    assert.ok(seen.wireBytes >= bigSize, `${seen.wireBytes} bytes crossed for a ${bigSize}-byte file`);
    assert.deepEqual(seen.failures, []);
    assert.deepEqual(seen.errors, []);
});
