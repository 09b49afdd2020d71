// Real-browser test of password access: the real server binary, with a user
// whose stored text its own --hash-password made, opened in headless
// Chromium. With the credentials given to the browser (as a user typing them
// into its prompt would), a page loads with its stylesheet and image, and a
// listing with its built-in stylesheet; without them the answer is 401 with
// the realm's challenge; a wrong password is refused and logged.
//
// Usage: node password.test.mjs [SERVER_BINARY] [ARTEFACTS_DIR]
//   SERVER_BINARY  default $ORVANE_HTTP_BINARY, else build/orvane_http
//   ARTEFACTS_DIR  default $ORVANE_TEST_ARTIFACTS, else test-artifacts/ beside the binary
//   $CHROMIUM_PATH overrides /usr/bin/chromium.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, startServer, stopServerAndWait } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.argv[2] ?? process.env.ORVANE_HTTP_BINARY ??
                            path.join(here, '..', '..', 'build', 'orvane_http'));
const artefacts = path.resolve(process.argv[3] ?? process.env.ORVANE_TEST_ARTIFACTS ??
                               path.join(path.dirname(binary), 'test-artifacts'));
const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

const STEP_TIMEOUT = 15_000;
const USER = 'alice';
const PASSWORD = 'pa:ss w\u00f6rt';

const PAGE = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Private</title>
<link rel="stylesheet" href="/style.css"></head>
<body><h1>Private files</h1><img id="logo" src="/logo.png" alt="logo"></body></html>
`;
const STYLE = 'h1 { color: rgb(10, 120, 60); }\n';

let workDir;
let server;
let browser;

before(async () => {
    assert.ok(fs.existsSync(binary), `server binary not found: ${binary}`);
    fs.mkdirSync(artefacts, { recursive: true });
    workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-password-'));
    const www = path.join(workDir, 'www');
    fs.mkdirSync(path.join(www, 'docs'), { recursive: true });
    fs.writeFileSync(path.join(www, 'index.html'), PAGE);
    fs.writeFileSync(path.join(www, 'style.css'), STYLE);
    fs.copyFileSync(path.join(here, '..', '..', 'resources', 'logo.png'), path.join(www, 'logo.png'));
    fs.writeFileSync(path.join(www, 'docs', 'notes.txt'), 'notes\n');
    const made = spawnSync(binary, ['--hash-password'], { input: `${PASSWORD}\n`, encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    const stored = made.stdout.trim();
    assert.match(stored, /^pbkdf2-sha256\$/);
    server = await startServer(binary, workDir, (port) => ({
        serverBindings: [{ basePath: 'www', bindAddress: `127.0.0.1:${port}` }],
        directoryIndex: ['index.html'], enableDirectoryListing: true, showServerSignature: 1,
        sendContentType: true,
        basicAuth: { realm: 'Private files', users: { [USER]: stored } },
    }));
    browser = await launchChromium(chromiumPath);
}, { timeout: 60_000 });

after(async () => {
    await browser?.close().catch(() => {});
    await stopServerAndWait(server);
    if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

async function contextWith(options) {
    const context = await browser.newContext({ viewport: { width: 800, height: 500 }, ...options });
    context.setDefaultTimeout(STEP_TIMEOUT);
    context.setDefaultNavigationTimeout(STEP_TIMEOUT);
    return context;
}

test('with the credentials, a page loads with its stylesheet and image, and a listing too', { timeout: 60_000 }, async () => {
    const context = await contextWith({ httpCredentials: { username: USER, password: PASSWORD } });
    try {
        const page = await context.newPage();
        const response = await page.goto(`${server.origin}/`, { waitUntil: 'load' });
        assert.equal(response.status(), 200);
        assert.equal(await page.title(), 'Private');
        assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('h1')).color),
                     'rgb(10, 120, 60)', 'the stylesheet was not applied');
        assert.ok(await page.evaluate(() => document.getElementById('logo').naturalWidth > 0),
                  'the image did not load');
        await page.screenshot({ path: path.join(artefacts, 'password-page.png') });

        const listing = await page.goto(`${server.origin}/docs/`, { waitUntil: 'load' });
        assert.equal(listing.status(), 200);
        assert.ok(await page.locator('a', { hasText: 'notes.txt' }).count() === 1, 'no link to notes.txt');
        assert.ok(await page.evaluate(() => [...document.styleSheets].some((sheet) => sheet.cssRules.length > 0)),
                  'the listing\'s built-in stylesheet did not load');
    } finally {
        await context.close();
    }
    assert.doesNotMatch(server.output(), /wrong user name or password/);
});

test('without credentials, the answer is 401 with the realm\'s challenge', { timeout: 60_000 }, async () => {
    // Headless Chromium cancels its password prompt; the context's own
    // requests show the answer that would open it.
    const context = await contextWith({});
    try {
        for (const route of ['/', '/docs/', '/logo.png']) {
            const response = await context.request.get(`${server.origin}${route}`);
            assert.equal(response.status(), 401, route);
            assert.equal(response.headers()['www-authenticate'], 'Basic realm="Private files", charset="UTF-8"');
            assert.equal(await response.text(), 'Unauthorized');
        }
    } finally {
        await context.close();
    }
});

test('with a wrong password, the browser is refused and the attempt is logged', { timeout: 60_000 }, async () => {
    const context = await contextWith({ httpCredentials: { username: USER, password: 'nope' } });
    try {
        const page = await context.newPage();
        const response = await page.goto(`${server.origin}/`, { waitUntil: 'load' });
        assert.equal(response.status(), 401);
    } finally {
        await context.close();
    }
    assert.match(server.output(), /WARN \] Unauthorized request from 127\.0\.0\.1: wrong user name or password for user "alice"/);
    assert.doesNotMatch(server.output(), /nope/);
});
