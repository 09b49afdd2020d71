// Real-browser test of the directory listing page and the built-in manual.
//
// Starts the real server binary on a fixture tree with awkward file names,
// opens its pages in headless Chromium (the system's /usr/bin/chromium, driven
// by playwright-core) and checks what a visitor gets: the stylesheet applied,
// the icons drawn, every link answering with the right file or page, and the
// manual with its contents and logo. Screenshots are kept as artefacts.
//
// Usage: node listing.test.mjs [SERVER_BINARY] [ARTEFACTS_DIR]
//   SERVER_BINARY  default $ORVANE_HTTP_BINARY, else build/orvane_http
//   ARTEFACTS_DIR  default $ORVANE_TEST_ARTIFACTS, else test-artifacts/ beside the binary
//   $CHROMIUM_PATH overrides /usr/bin/chromium.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.argv[2] ?? process.env.ORVANE_HTTP_BINARY ??
                            path.join(here, '..', '..', 'build', 'orvane_http'));
const artefacts = path.resolve(process.argv[3] ?? process.env.ORVANE_TEST_ARTIFACTS ??
                               path.join(path.dirname(binary), 'test-artifacts'));
const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

const MANUAL_PATH = '/7b3e91c05d.html';
const STYLESHEET_PATH = '/7b3e91c05d.css';
const LOGO_PATH = '/7b3e91c05d.png';
const LINK_COLOUR = 'rgb(52, 152, 219)';

// The fixture: folders (relative to the base folder) and the files in them.
// Every file's content names its own path, so a link that reaches the wrong
// file shows.
const FOLDERS = ['sub', 'sub dir', 'sub dir/nested'];
const FILES = [
    'plain.txt', 'a&b.txt', '50%41.txt', 'a#b.txt', 'a b.txt', 'q?.txt', 'é.txt',
    'sub/inside.txt',
    'sub dir/inner file.txt', 'sub dir/r&d #2?.txt',
    'sub dir/nested/deep.txt',
];
const contentOf = (relative) => `content of /${relative}\n`;

const STEP_TIMEOUT = 15_000;

let workDir;
let server;      // { child, port, output() }
let browser;
let context;
let origin;

// ---------------------------------------------------------------------------
// Server process

function freePort() {
    return new Promise((resolve, reject) => {
        const probe = net.createServer();
        probe.unref();
        probe.on('error', reject);
        probe.listen(0, '127.0.0.1', () => {
            const { port } = probe.address();
            probe.close(() => resolve(port));
        });
    });
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves true once port accepts a connection, false when the child exits
// first; rejects after limitMs.
async function waitForPort(port, child, limitMs) {
    const deadline = Date.now() + limitMs;
    while (Date.now() < deadline) {
        if (child.exitCode !== null || child.signalCode !== null) return false;
        const connected = await new Promise((resolve) => {
            const socket = net.connect({ host: '127.0.0.1', port });
            socket.once('connect', () => { socket.destroy(); resolve(true); });
            socket.once('error', () => { socket.destroy(); resolve(false); });
        });
        if (connected) return true;
        await delay(50);
    }
    throw new Error(`server did not accept connections on port ${port} within ${limitMs} ms`);
}

// Starts the binary in workDir with a config for a fresh port; retries when
// another process took the port between the probe and the bind.
async function startServer() {
    for (let attempt = 1; attempt <= 3; ++attempt) {
        const port = await freePort();
        const config = {
            serverBindings: [{ basePath: 'www', bindAddress: `127.0.0.1:${port}` }],
            enableDirectoryListing: true,
            showServerSignature: 1,
            showLastModified: true,
            log: { level: 'warn' },
        };
        fs.writeFileSync(path.join(workDir, 'config.json'), JSON.stringify(config));
        const child = spawn(binary, ['config.json'], { cwd: workDir, stdio: ['ignore', 'pipe', 'pipe'] });
        let output = '';
        child.stdout.on('data', (chunk) => { output += chunk; });
        child.stderr.on('data', (chunk) => { output += chunk; });
        const spawnError = new Promise((resolve) => child.once('error', resolve));
        const ready = await Promise.race([waitForPort(port, child, 10_000), spawnError]);
        if (ready === true) return { child, port, output: () => output };
        if (ready instanceof Error) throw new Error(`cannot start ${binary}: ${ready.message}`);
        await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
        if (!/in use/i.test(output)) {
            throw new Error(`server exited at start-up (status ${child.exitCode}):\n${output}`);
        }
    }
    throw new Error('no free port found for the server in three tries');
}

function stopServer() {
    if (server && server.child.exitCode === null && server.child.signalCode === null) {
        server.child.kill('SIGKILL');
    }
}

// ---------------------------------------------------------------------------
// PNG decoding (8-bit RGB or RGBA, not interlaced: what Chromium's screenshots
// and the logo are)

function decodePng(bytes) {
    const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.ok(bytes.subarray(0, 8).equals(signature), 'not a PNG: the signature is missing');
    let width = 0, height = 0, bitDepth = 0, colourType = 0, interlace = 0;
    const data = [];
    for (let pos = 8; pos + 8 <= bytes.length;) {
        const length = bytes.readUInt32BE(pos);
        const type = bytes.toString('latin1', pos + 4, pos + 8);
        const body = bytes.subarray(pos + 8, pos + 8 + length);
        if (type === 'IHDR') {
            width = body.readUInt32BE(0);
            height = body.readUInt32BE(4);
            bitDepth = body[8];
            colourType = body[9];
            interlace = body[12];
        } else if (type === 'IDAT') {
            data.push(body);
        } else if (type === 'IEND') {
            break;
        }
        pos += 12 + length;
    }
    if (bitDepth !== 8 || interlace !== 0 || (colourType !== 2 && colourType !== 6)) {
        return { width, height, colourType, pixels: null };
    }
    const channels = colourType === 6 ? 4 : 3;
    const raw = zlib.inflateSync(Buffer.concat(data));
    const stride = width * channels;
    const pixels = Buffer.alloc(stride * height);
    for (let y = 0; y < height; ++y) {
        const filter = raw[y * (stride + 1)];
        const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
        for (let x = 0; x < stride; ++x) {
            const a = x >= channels ? pixels[y * stride + x - channels] : 0;
            const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
            const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
            let predictor = 0;
            if (filter === 1) predictor = a;
            else if (filter === 2) predictor = b;
            else if (filter === 3) predictor = (a + b) >> 1;
            else if (filter === 4) {
                const p = a + b - c;
                const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
                predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            pixels[y * stride + x] = (line[x] + predictor) & 0xff;
        }
    }
    return { width, height, colourType, channels, pixels };
}

const parseRgb = (text) => {
    const match = /^rgba?\((\d+), (\d+), (\d+)/.exec(text);
    assert.ok(match, `not an rgb() colour: ${text}`);
    return match.slice(1, 4).map(Number);
};

// ---------------------------------------------------------------------------
// Page helpers

// Collects every response of status 400 or more and every failed request of a
// page, so that a missing stylesheet or icon is reported by URL.
function watchFailures(page) {
    const failures = [];
    page.on('response', (response) => {
        if (response.status() >= 400) failures.push(`${response.status()} ${response.url()}`);
    });
    page.on('requestfailed', (request) => {
        failures.push(`failed ${request.url()}: ${request.failure()?.errorText}`);
    });
    return failures;
}

async function openPage(urlPath) {
    const page = await context.newPage();
    const failures = watchFailures(page);
    const response = await page.goto(origin + encodeURI(urlPath), { waitUntil: 'load' });
    assert.ok(response, `no response for ${urlPath}`);
    assert.equal(response.status(), 200, `GET ${urlPath} answered ${response.status()}`);
    await page.waitForLoadState('networkidle');
    return { page, failures };
}

// The stylesheet's rules as seen by the browser: link colour, h1 size and
// spacing (the browser's own defaults differ on each).
async function checkStylesheetApplied(page, where) {
    const sheet = await page.evaluate((href) => {
        const found = [...document.styleSheets].find((s) => s.href && new URL(s.href).pathname === href);
        return found ? { rules: found.cssRules.length } : null;
    }, STYLESHEET_PATH);
    assert.ok(sheet, `${where}: the stylesheet ${STYLESHEET_PATH} is not among the page's style sheets`);
    assert.ok(sheet.rules > 0, `${where}: the stylesheet ${STYLESHEET_PATH} loaded with no rules`);

    const style = await page.evaluate(() => {
        const link = document.querySelector('a');
        const h1 = document.querySelector('h1');
        const l = getComputedStyle(link);
        const h = getComputedStyle(h1);
        return {
            linkColour: l.color, linkDecoration: l.textDecorationLine,
            h1Size: h.fontSize, h1MarginTop: h.marginTop, h1PaddingTop: h.paddingTop,
            h1LetterSpacing: h.letterSpacing,
        };
    });
    assert.equal(style.linkColour, LINK_COLOUR, `${where}: link colour`);
    assert.equal(style.linkDecoration, 'none', `${where}: link text decoration`);
    assert.equal(style.h1Size, '32px', `${where}: h1 font size`);
    assert.equal(style.h1MarginTop, '0px', `${where}: h1 margin`);
    assert.equal(style.h1PaddingTop, '6.4px', `${where}: h1 padding (0.4rem)`);
    assert.equal(style.h1LetterSpacing, '0.96px', `${where}: h1 letter spacing (0.03em)`);
}

// Checks that the first element matching selector draws its icon: the
// ::before box is masked by an SVG and has a size, and a screenshot of the
// element holds strokes of the text colour that cover some but not most of
// the icon square (an unmasked ::before is a solid square of that colour).
// Returns the screenshot.
async function checkIconDrawn(page, selector, where) {
    const icon = page.locator(selector).first();
    assert.ok(await icon.count() > 0, `${where}: no ${selector} element on the page`);
    const before = await icon.evaluate((element) => {
        const own = getComputedStyle(element);
        const pseudo = getComputedStyle(element, '::before');
        return {
            colour: own.color,
            content: pseudo.content,
            display: pseudo.display,
            width: parseFloat(pseudo.width),
            height: parseFloat(pseudo.height),
            mask: pseudo.maskImage,
            webkitMask: pseudo.webkitMaskImage,
        };
    });
    const mask = before.mask && before.mask !== 'none' ? before.mask : before.webkitMask;
    assert.ok(mask && mask !== 'none',
              `${where}: ${selector}::before has no mask image (mask-image ${before.mask}, ` +
              `-webkit-mask-image ${before.webkitMask})`);
    assert.match(mask, /data:image\/svg\+xml/, `${where}: ${selector}::before mask is not an inline SVG`);
    assert.notEqual(before.content, 'none', `${where}: ${selector}::before has no content`);
    assert.equal(before.display, 'block', `${where}: ${selector}::before display`);
    assert.ok(before.width > 0 && before.height > 0,
              `${where}: ${selector}::before box is ${before.width}x${before.height}`);

    const box = await icon.boundingBox();
    assert.ok(box && box.width > 0 && box.height > 0, `${where}: ${selector} has no box on screen`);
    const shot = await icon.screenshot({ animations: 'disabled' });
    const image = decodePng(shot);
    assert.ok(image.pixels, `${where}: unexpected screenshot format (colour type ${image.colourType})`);

    // Coverage of each pixel: 0 at the background colour, 1 at the text colour.
    const text = parseRgb(before.colour);
    const at = (x, y) => {
        const i = (y * image.width + x) * image.channels;
        return [image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]];
    };
    const background = at(image.width - 1, 0);  // inside the right padding
    const span = text.map((t, k) => t - background[k]);
    const spanSquared = span.reduce((sum, d) => sum + d * d, 0);
    assert.ok(spanSquared > 100 * 100,
              `${where}: ${selector} text colour ${before.colour} too close to the background ${background}`);
    let ink = 0, solid = 0;
    for (let y = 0; y < image.height; ++y) {
        for (let x = 0; x < image.width; ++x) {
            const p = at(x, y);
            const projection = p.reduce((sum, v, k) => sum + (v - background[k]) * span[k], 0) / spanSquared;
            const coverage = Math.min(1, Math.max(0, projection));
            ink += coverage;
            if (coverage >= 0.5) ++solid;
        }
    }
    const square = before.width * before.height;
    assert.ok(solid >= 4 && ink >= 0.03 * square,
              `${where}: ${selector} is not drawn (ink ${ink.toFixed(1)} px, ${solid} solid pixels)`);
    assert.ok(ink <= 0.6 * square,
              `${where}: ${selector} is a filled block, not an icon (ink ${ink.toFixed(1)} of ${square} px)`);
    return shot;
}

// The page's links as the browser resolved them.
async function linksOf(page) {
    return page.$$eval('a', (anchors) => anchors.map((a) => ({
        text: a.textContent,
        attribute: a.getAttribute('href'),
        href: a.href,
    })));
}

// Opens one link in page and checks what it answers: the file's
// bytes, or a listing or the manual with the right title. A listing reached
// this way has its parent link checked too.
async function followLink(page, link, target, where) {
    const label = `${where}: link "${link.text}" (href="${link.attribute}", resolved ${link.href})`;
    const url = new URL(link.href);
    assert.equal(url.origin, origin, `${label} leaves the server`);
    assert.equal(url.search, '', `${label} carries a query: a "?" in the name was not encoded`);
    assert.equal(url.hash, '', `${label} carries a fragment: a "#" in the name was not encoded`);
    assert.equal(decodeURIComponent(url.pathname), target.path, `${label} names the wrong path`);

    const response = await page.goto(link.href, { waitUntil: 'load' });
    assert.ok(response, `${label}: no response`);
    assert.equal(response.status(), 200, `${label} answered ${response.status()}`);
    if (target.content !== undefined) {
        // The browser decodes a text body by its own charset guess (no
        // content type is sent), so the bytes are compared as fetched.
        const fetched = await context.request.get(link.href);
        assert.equal(fetched.status(), 200, `${label} answered ${fetched.status()} when fetched`);
        assert.equal((await fetched.body()).toString('utf8'), target.content,
                     `${label} answered other content`);
    } else {
        assert.equal(await page.title(), target.title, `${label} led to another page`);
    }
    if (target.parent !== undefined) {
        const parent = page.locator('a', { hasText: '[parent folder]' });
        assert.equal(await parent.count(), 1, `${label}: the listing has no single parent row`);
        const parentHref = await parent.evaluate((a) => a.href);
        assert.equal(decodeURIComponent(new URL(parentHref).pathname), target.parent,
                     `${label}: the listing's parent link leads to the wrong folder`);
    }
}

// What each link of a listing of folder (relative, '' for the base) must lead
// to, by its link text: every entry, the parent row and the manual.
function expectedLinks(folder) {
    const prefix = folder === '' ? '' : `${folder}/`;
    const parentOf = (relative) => (relative.includes('/') ? relative.slice(0, relative.lastIndexOf('/')) : '');
    // Folder links end with "/" (the base folder's is "/" alone).
    const folderPath = (relative) => (relative === '' ? '/' : `/${relative}/`);
    const listing = (relative) => ({
        path: folderPath(relative),
        title: `Directory listing of /${relative}`,
        parent: relative === '' ? undefined : folderPath(parentOf(relative)),
    });
    const expected = new Map();
    if (folder !== '') expected.set('[parent folder]', listing(parentOf(folder)));
    for (const sub of FOLDERS) {
        if (sub.startsWith(prefix) && !sub.slice(prefix.length).includes('/')) {
            expected.set(`${sub.slice(prefix.length)}/`, listing(sub));
        }
    }
    for (const file of FILES) {
        if (file.startsWith(prefix) && !file.slice(prefix.length).includes('/')) {
            expected.set(file.slice(prefix.length), { path: `/${file}`, content: contentOf(file) });
        }
    }
    expected.set('User manual', { path: MANUAL_PATH, title: 'OrvaneHTTP user manual' });
    return expected;
}

async function checkEveryLink(urlPath, folder) {
    const { page } = await openPage(urlPath);
    try {
        const links = await linksOf(page);
        const expected = expectedLinks(folder);
        assert.deepEqual(links.map((l) => l.text).sort(), [...expected.keys()].sort(),
                         `${urlPath}: the page's links are not the folder's entries, parent row and manual`);
        for (const link of links) await followLink(page, link, expected.get(link.text), urlPath);
    } finally {
        await page.close();
    }
}

// ---------------------------------------------------------------------------
// Set-up and tear-down

before(async () => {
    assert.ok(fs.existsSync(binary), `server binary not found: ${binary}`);
    assert.ok(fs.existsSync(chromiumPath), `Chromium not found at ${chromiumPath} (run scripts/setup.sh)`);
    fs.mkdirSync(artefacts, { recursive: true });

    // The working directory holds no resources/ folder, so the built-in
    // copies of the manual, stylesheet and logo are the ones served.
    workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-browser-'));
    const base = path.join(workDir, 'www');
    for (const folder of FOLDERS) fs.mkdirSync(path.join(base, folder), { recursive: true });
    for (const file of FILES) fs.writeFileSync(path.join(base, file), contentOf(file));

    server = await startServer();
    origin = `http://127.0.0.1:${server.port}`;
    process.on('exit', stopServer);

    // launch() gives Chromium a new empty profile folder of its own.
    browser = await chromium.launch({
        executablePath: chromiumPath,
        headless: true,
        timeout: 30_000,
        args: [
            '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
        ],
    });
    context = await browser.newContext({ viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 });
    context.setDefaultTimeout(STEP_TIMEOUT);
    context.setDefaultNavigationTimeout(STEP_TIMEOUT);
}, { timeout: 60_000 });

after(async () => {
    await browser?.close().catch(() => {});
    stopServer();
    if (server && server.child.exitCode === null && server.child.signalCode === null) {
        await new Promise((resolve) => server.child.once('exit', resolve));
    }
    if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

// ---------------------------------------------------------------------------
// Tests. The two listing tests take their screenshots before any link is
// followed, so no link shows in its visited colour.

test('listing of / is styled, draws the folder icon and names the PNG page icon', { timeout: 30_000 }, async () => {
    const { page, failures } = await openPage('/');
    try {
        assert.equal(await page.title(), 'Directory listing of /');
        await checkStylesheetApplied(page, 'listing of /');
        const folderIcon = await checkIconDrawn(page, 'i.iconoir-folder', 'listing of /');
        fs.writeFileSync(path.join(artefacts, 'icon-folder.png'), folderIcon);
        assert.equal(await page.locator('i.iconoir-arrow-up').count(), 0, 'listing of / has a parent row');

        const icon = await page.$eval('link[rel="icon"]', (l) => ({ href: l.href, type: l.type }));
        assert.equal(icon.href, origin + LOGO_PATH, 'listing of /: page icon link');
        assert.equal(icon.type, 'image/png', 'listing of /: page icon type');
        const logo = await context.request.get(icon.href);
        assert.equal(logo.status(), 200, `page icon ${icon.href} answered ${logo.status()}`);
        const decoded = decodePng(await logo.body());
        assert.deepEqual([decoded.width, decoded.height], [256, 256], 'page icon size');

        assert.deepEqual(failures, [], 'listing of /: requests that failed');
        await page.screenshot({ path: path.join(artefacts, 'listing-root.png'), fullPage: true });
    } finally {
        await page.close();
    }
});

test('listing of /sub dir is styled and draws the folder and parent icons', { timeout: 30_000 }, async () => {
    const { page, failures } = await openPage('/sub dir');
    try {
        assert.equal(await page.title(), 'Directory listing of /sub dir');
        await checkStylesheetApplied(page, 'listing of /sub dir');
        const folderIcon = await checkIconDrawn(page, 'i.iconoir-folder', 'listing of /sub dir');
        const arrowIcon = await checkIconDrawn(page, 'i.iconoir-arrow-up', 'listing of /sub dir');
        fs.writeFileSync(path.join(artefacts, 'icon-arrow-up.png'), arrowIcon);
        assert.ok(!folderIcon.equals(arrowIcon), 'the folder and arrow-up icons are drawn alike');
        assert.deepEqual(failures, [], 'listing of /sub dir: requests that failed');
        await page.screenshot({ path: path.join(artefacts, 'listing-sub-dir.png'), fullPage: true });
    } finally {
        await page.close();
    }
});

test('every link of the listings of / and /sub dir answers 200 with the right content', { timeout: 60_000 }, async () => {
    await checkEveryLink('/', '');
    await checkEveryLink('/sub dir', 'sub dir');
});

test('manual has its title, a visible table of contents, the 256x256 logo and the stylesheet', { timeout: 30_000 }, async () => {
    const { page, failures } = await openPage(MANUAL_PATH);
    try {
        assert.equal(await page.title(), 'OrvaneHTTP user manual');
        assert.equal(await page.locator('h1').first().textContent(), 'OrvaneHTTP user manual');

        const toc = page.locator('nav.toc');
        await toc.waitFor({ state: 'visible' });
        const tocBox = await toc.boundingBox();
        assert.ok(tocBox && Math.abs(tocBox.width - 200) <= 1,
                  `table of contents is ${tocBox?.width} px wide at 1280 px, not 200`);
        const anchors = await toc.locator('a').evaluateAll((list) =>
            list.map((a) => ({ href: a.getAttribute('href'), found: !!document.getElementById(a.hash.slice(1)) })));
        assert.ok(anchors.length >= 5, `table of contents has only ${anchors.length} links`);
        for (const anchor of anchors) {
            assert.ok(anchor.found, `table of contents link ${anchor.href} names no section`);
        }

        const logo = page.locator('img').first();
        await page.waitForFunction((img) => img.complete, await logo.elementHandle());
        const image = await logo.evaluate((img) => ({
            src: img.currentSrc, width: img.naturalWidth, height: img.naturalHeight,
        }));
        assert.equal(image.src, origin + LOGO_PATH, 'manual logo source');
        assert.deepEqual([image.width, image.height], [256, 256],
                         `manual logo did not load as a 256x256 image (${image.width}x${image.height})`);

        await checkStylesheetApplied(page, 'manual');
        assert.deepEqual(failures, [], 'manual: requests that failed');
        await page.screenshot({ path: path.join(artefacts, 'manual.png') });
    } finally {
        await page.close();
    }
});
