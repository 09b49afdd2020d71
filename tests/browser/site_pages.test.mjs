// Real-browser test of the pages a site configures for paths that name
// nothing, each served by the real server binary and opened in headless
// Chromium:
//   - fallbackPage: a single-page app (an index.html whose ES module renders
//     the route from location.pathname) opened at deep links such as
//     /app/deep/link loads and shows that route, its module and stylesheet
//     coming from their own files;
//   - notFoundPage alone: a missing file shows the 404 page, with status 404.
// Screenshots are kept as artefacts.
//
// Usage: node site_pages.test.mjs [SERVER_BINARY] [ARTEFACTS_DIR]
//   SERVER_BINARY  default $ORVANE_HTTP_BINARY, else build/orvane_http
//   ARTEFACTS_DIR  default $ORVANE_TEST_ARTIFACTS, else test-artifacts/ beside the binary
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
const artefacts = path.resolve(process.argv[3] ?? process.env.ORVANE_TEST_ARTIFACTS ??
                               path.join(path.dirname(binary), 'test-artifacts'));
const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

const STEP_TIMEOUT = 15_000;

// The app: its page links its module and stylesheet by absolute paths, as
// single-page apps do, so they load from any deep link.
const APP_PAGE = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>The app</title>
<link rel="stylesheet" href="/app/app.css">
<script type="module" src="/app/app.mjs"></script>
</head><body><h1 id="route">not rendered</h1></body></html>
`;
const APP_MODULE = `document.getElementById('route').textContent = 'Route: ' + location.pathname;
document.documentElement.dataset.state = 'done';
`;
const APP_STYLE = 'h1 { color: rgb(200, 30, 40); }\n';
const NOT_FOUND_PAGE = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Nothing here</title></head>
<body><h1>This page went missing</h1></body></html>
`;

let workDir;
let withFallback;     // fallbackPage app/index.html, with content types for the module
let withNotFoundPage; // notFoundPage 404.html and nothing else of the two
let browser;

before(async () => {
    assert.ok(fs.existsSync(binary), `server binary not found: ${binary}`);
    fs.mkdirSync(artefacts, { recursive: true });
    workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-pages-'));
    const www = path.join(workDir, 'www');
    fs.mkdirSync(path.join(www, 'app'), { recursive: true });
    fs.writeFileSync(path.join(www, 'app', 'index.html'), APP_PAGE);
    fs.writeFileSync(path.join(www, 'app', 'app.mjs'), APP_MODULE);
    fs.writeFileSync(path.join(www, 'app', 'app.css'), APP_STYLE);
    fs.writeFileSync(path.join(www, '404.html'), NOT_FOUND_PAGE);
    const binding = (port) => [{ basePath: 'www', bindAddress: `127.0.0.1:${port}` }];
    withFallback = await startServer(binary, workDir, (port) => ({
        serverBindings: binding(port), fallbackPage: 'app/index.html', sendContentType: true,
        log: { level: 'warn' },
    }), 'config-fallback.json');
    withNotFoundPage = await startServer(binary, workDir, (port) => ({
        serverBindings: binding(port), notFoundPage: '404.html', log: { level: 'warn' },
    }), 'config-not-found.json');
    browser = await launchChromium(chromiumPath);
}, { timeout: 60_000 });

after(async () => {
    await browser?.close().catch(() => {});
    await stopServerAndWait(withFallback);
    await stopServerAndWait(withNotFoundPage);
    if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

async function freshPage() {
    const context = await browser.newContext({ viewport: { width: 800, height: 500 } });
    context.setDefaultTimeout(STEP_TIMEOUT);
    context.setDefaultNavigationTimeout(STEP_TIMEOUT);
    const page = await context.newPage();
    const consoleErrors = [];
    page.on('console', (message) => { if (message.type() === 'error') consoleErrors.push(message.text()); });
    page.on('pageerror', (error) => consoleErrors.push(String(error)));
    return { context, page, consoleErrors };
}

test('with fallbackPage, the app opened at a deep link loads and shows that route', { timeout: 60_000 }, async () => {
    const { context, page, consoleErrors } = await freshPage();
    const failures = watchFailures(page);
    try {
        for (const route of ['/app/deep/link', '/users/42/settings']) {
            const response = await page.goto(`${withFallback.origin}${route}`, { waitUntil: 'load' });
            assert.equal(response.status(), 200, `${route}: status`);
            assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8', `${route}: type`);
            await page.waitForFunction(() => document.documentElement.dataset.state === 'done');
            assert.equal(page.url(), `${withFallback.origin}${route}`, 'the address changed');
            assert.equal(await page.textContent('#route'), `Route: ${route}`);
            assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('h1')).color),
                         'rgb(200, 30, 40)', `${route}: the app's stylesheet was not applied`);
        }
        await page.screenshot({ path: path.join(artefacts, 'site-pages-fallback.png') });
        assert.deepEqual(failures, [], 'requests that failed');
        assert.deepEqual(consoleErrors, [], 'console errors');
    } finally {
        await context.close();
    }
});

test('with notFoundPage only, a missing file shows the 404 page', { timeout: 60_000 }, async () => {
    const { context, page } = await freshPage();
    try {
        for (const route of ['/missing.html', '/app/deep/link']) {
            const response = await page.goto(`${withNotFoundPage.origin}${route}`, { waitUntil: 'load' });
            assert.equal(response.status(), 404, `${route}: status`);
            assert.equal(await page.title(), 'Nothing here', `${route}: the 404 page was not shown`);
            assert.equal(await page.textContent('h1'), 'This page went missing');
        }
        await page.screenshot({ path: path.join(artefacts, 'site-pages-not-found.png') });
        // The app's own files are still answered as files.
        const module = await page.goto(`${withNotFoundPage.origin}/app/app.mjs`);
        assert.equal(module.status(), 200);
        assert.equal(await module.text(), APP_MODULE);
    } finally {
        await context.close();
    }
});
