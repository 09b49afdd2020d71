// What the browser tests share: starting the real server binary on a free
// port with a configuration of the test's own, launching the system's
// Chromium through playwright-core, collecting a page's failed requests, and
// decoding PNG screenshots.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';

export const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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

// Starts binary in workDir with the configuration configFor(port) gives for a
// fresh port, written to workDir/configName; retries when another process
// took the port between the probe and the bind. Returns { child, port,
// origin, output() }; the server is killed when the test process exits.
export async function startServer(binary, workDir, configFor, configName = 'config.json') {
    for (let attempt = 1; attempt <= 3; ++attempt) {
        const port = await freePort();
        fs.writeFileSync(path.join(workDir, configName), JSON.stringify(configFor(port)));
        const child = spawn(binary, [configName], { cwd: workDir, stdio: ['ignore', 'pipe', 'pipe'] });
        let output = '';
        child.stdout.on('data', (chunk) => { output += chunk; });
        child.stderr.on('data', (chunk) => { output += chunk; });
        const spawnError = new Promise((resolve) => child.once('error', resolve));
        const ready = await Promise.race([waitForPort(port, child, 10_000), spawnError]);
        if (ready === true) {
            const server = { child, port, origin: `http://127.0.0.1:${port}`, output: () => output };
            process.on('exit', () => stopServer(server));
            return server;
        }
        if (ready instanceof Error) throw new Error(`cannot start ${binary}: ${ready.message}`);
        await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
        if (!/in use/i.test(output)) {
            throw new Error(`server exited at start-up (status ${child.exitCode}):\n${output}`);
        }
    }
    throw new Error('no free port found for the server in three tries');
}

export function stopServer(server) {
    if (server && server.child.exitCode === null && server.child.signalCode === null) {
        server.child.kill('SIGKILL');
    }
}

// Stops the server and waits until it has gone.
export async function stopServerAndWait(server) {
    stopServer(server);
    if (server && server.child.exitCode === null && server.child.signalCode === null) {
        await new Promise((resolve) => server.child.once('exit', resolve));
    }
}

// The system's Chromium, headless, with a new empty profile of its own.
export function launchChromium(executablePath) {
    assert.ok(fs.existsSync(executablePath), `Chromium not found at ${executablePath} (run scripts/setup.sh)`);
    return chromium.launch({
        executablePath,
        headless: true,
        timeout: 30_000,
        args: [
            '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
        ],
    });
}

// Collects every response of status 400 or more and every failed request of
// a page, so that a missing stylesheet or icon is reported by URL.
export function watchFailures(page) {
    const failures = [];
    page.on('response', (response) => {
        if (response.status() >= 400) failures.push(`${response.status()} ${response.url()}`);
    });
    page.on('requestfailed', (request) => {
        const error = request.failure()?.errorText;
        // The browser fetches a page's icon outside its load event and drops
        // the fetch when the page is left (a click on a link before the icon
        // came): the browser's own doing, not a failed answer.
        if (error === 'net::ERR_ABORTED' && new URL(request.url()).pathname === '/7b3e91c05d.png') return;
        failures.push(`failed ${request.url()}: ${error}`);
    });
    return failures;
}

// PNG decoding (8-bit RGB or RGBA, not interlaced: what Chromium's
// screenshots and the logo are).
export function decodePng(bytes) {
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
