// What the browser tests stand on: the real helper binary in a child process, a static page server
// and a fake cloud on 127.0.0.1 port 0, and Debian's Chromium driven headless by playwright-core.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

export const chromiumPath = process.env.ORVANTEL_CHROMIUM ?? '/usr/bin/chromium';

// Waits for `predicate` to hold, polling; generous by default so a loaded machine does not flake.
export async function waitFor(predicate, what, timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        const value = await predicate();
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
}

// The fake native framework built with the C++ tests (its path comes from CMake), or undefined.
export const fakeFramework = process.env.ORVANTEL_FAKE_CU_FULL;

// The helper on 127.0.0.1:0 with its own home directory; `log` is everything it wrote to stderr.
// With `withFakeFramework`, the helper loads the fake native framework, which appends one line
// per call to `callsFile` (see frameworkCalls), and looks for the nested runtime's manifest in
// its home, where there is none.
export class Helper {
    static async start({ env = {}, withFakeFramework = false } = {}) {
        const binary = process.env.ORVANTEL_HELPER_BINARY;
        if (!binary) throw new Error('ORVANTEL_HELPER_BINARY is not set');
        const home = await mkdtemp(path.join(os.tmpdir(), 'orvantel-browser-home-'));
        const helper = new Helper(home);
        if (withFakeFramework) {
            if (!fakeFramework) throw new Error('ORVANTEL_FAKE_CU_FULL is not set');
            helper.callsFile = path.join(home, 'fake-framework-calls');
            env = { ORVANTEL_CU_DYLIB: fakeFramework, FAKE_CU_CALLS_FILE: helper.callsFile,
                    BACKGROUND_COMPUTER_USE_MANIFEST_PATH: path.join(home, 'no-manifest.json'),
                    ...env };
        }
        const childEnv = { ...process.env, ORVANTEL_BIND: '127.0.0.1:0', ORVANTEL_HOME: home,
                           NO_COLOR: '1', ...env };
        for (const name of ['ORVANTEL_LOG', 'ORVANTEL_LOG_JSON', 'ORVANTEL_CU_DYLIB'])
            if (!(name in env)) delete childEnv[name];
        helper.child = spawn(binary, [], { env: childEnv, stdio: ['ignore', 'ignore', 'pipe'] });
        helper.child.stderr.setEncoding('utf8');
        helper.child.stderr.on('data', (chunk) => { helper.log += chunk; });
        helper.child.on('exit', (code, signal) => { helper.exited = { code, signal }; });
        const match = await waitFor(
            () => helper.exited ? Promise.reject(new Error(`helper exited: ${helper.log}`))
                                : /listening on 127\.0\.0\.1:(\d+)/.exec(helper.log),
            'the helper to listen');
        helper.port = Number(match[1]);
        helper.origin = `http://127.0.0.1:${helper.port}`;
        return helper;
    }

    constructor(home) {
        this.home = home;
        this.log = '';
        this.exited = null;
    }

    // The fake framework's call log, one entry per call into the native library so far.
    async frameworkCalls() {
        try {
            return (await readFile(this.callsFile, 'utf8')).split('\n').filter(Boolean);
        } catch (e) {
            if (e.code === 'ENOENT') return [];
            throw e;
        }
    }

    // Access-log lines ("[helper] METHOD /path -> status (…) origin=… peer=…") for a path.
    accessLines(method, pathname) {
        const prefix = `[helper] ${method} ${pathname} -> `;
        return this.log.split('\n').filter((line) => line.includes(prefix));
    }

    // Waits for access-log lines of a path (from `origin`, when given) beyond the first `skip`
    // ones, and returns those.
    waitForAccess(method, pathname, origin, skip = 0) {
        const lines = () => this.accessLines(method, pathname)
                                .filter((l) => !origin || l.includes(` origin=${origin} `))
                                .slice(skip);
        return waitFor(() => lines().length > 0 && lines(),
                       `the access-log line of ${method} ${pathname}`);
    }

    // Runs `send` and answers what it returned (`sent`) and the access-log lines of
    // `method pathname` from `origin` (any, when undefined) added since (`lines`).
    async accessOf(method, pathname, origin, send) {
        const count = () => this.accessLines(method, pathname)
                                .filter((l) => !origin || l.includes(` origin=${origin} `)).length;
        const before = count();
        const sent = await send();
        return { sent, lines: await this.waitForAccess(method, pathname, origin, before) };
    }

    // Calls the helper from this process (no Origin header: a trusted local program).
    async call(method, pathname, body) {
        const init = { method, headers: {} };
        if (body !== undefined) {
            init.headers['content-type'] = 'application/json';
            init.body = JSON.stringify(body);
        }
        const res = await fetch(`${this.origin}${pathname}`, init);
        const text = await res.text();
        return { status: res.status, text, json: text ? JSON.parse(text) : null };
    }

    async stop() {
        if (!this.exited) {
            this.child.kill('SIGTERM');
            await waitFor(() => this.exited, 'the helper to exit');
        }
        await rm(this.home, { recursive: true, force: true });
        return this.exited;
    }
}

async function listen(server, host = '127.0.0.1') {
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, host, () => {
            server.off('error', reject);
            resolve();
        });
    });
    return server.address().port;
}

// Serves one blank HTML page at every path; the tests run their scripts in it. The same server
// is reached as http://localhost:<port> (a loopback origin) and under a foreign host name that
// the browser maps to 127.0.0.1.
function servePage(req, res) {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><html><head><title>page</title></head><body>page</body></html>');
}

// Listens on `host` (127.0.0.1 or ::1); rejects when that address is missing.
export async function startPageServer(host = '127.0.0.1') {
    const server = http.createServer(servePage);
    const port = await listen(server, host);
    return { port, close: () => new Promise((resolve) => server.close(resolve)) };
}

// The same page over TLS for `host`, with a throw-away self-signed certificate made by the
// openssl command; nothing when openssl is missing.
export async function startHttpsPageServer(host) {
    const dir = await mkdtemp(path.join(os.tmpdir(), 'orvantel-browser-tls-'));
    try {
        execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
                                 '-subj', `/CN=${host}`, '-addext', `subjectAltName=DNS:${host}`,
                                 '-keyout', path.join(dir, 'key.pem'),
                                 '-out', path.join(dir, 'cert.pem')],
                     { stdio: 'ignore' });
    } catch {
        await rm(dir, { recursive: true, force: true });
        return null;
    }
    const server = https.createServer({ key: await readFile(path.join(dir, 'key.pem')),
                                        cert: await readFile(path.join(dir, 'cert.pem')) },
                                      servePage);
    await rm(dir, { recursive: true, force: true });
    const port = await listen(server);
    return { port, close: () => new Promise((resolve) => server.close(resolve)) };
}

// The cloud's pairing exchange: answers `answer(body)` ({status, json}) and records each request.
export async function startFakeCloud(answer) {
    const requests = [];
    const server = http.createServer((req, res) => {
        let body = '';
        req.setEncoding('utf8');
        req.on('data', (chunk) => { body += chunk; });
        req.on('end', () => {
            requests.push({ method: req.method, url: req.url, body });
            const { status, json } = answer({ method: req.method, url: req.url, body });
            res.writeHead(status, { 'content-type': 'application/json' });
            res.end(JSON.stringify(json));
        });
    });
    const port = await listen(server);
    return { url: `http://127.0.0.1:${port}`, requests,
             close: () => new Promise((resolve) => server.close(resolve)) };
}

// Headless Chromium with a fresh profile. `hostRules` become --host-resolver-rules (e.g.
// "MAP foreign.test 127.0.0.1"); `extraArgs` are added as they are.
export async function launchBrowser({ hostRules, extraArgs = [], ignoreHTTPSErrors = false } = {}) {
    const profile = await mkdtemp(path.join(os.tmpdir(), 'orvantel-browser-profile-'));
    const args = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                  '--disable-background-networking', '--disable-component-update',
                  '--disable-sync', ...extraArgs];
    if (hostRules) args.push(`--host-resolver-rules=${hostRules}`);
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: chromiumPath, headless: true, args, ignoreHTTPSErrors,
    });
    return {
        context,
        async close() {
            await context.close();
            await rm(profile, { recursive: true, force: true });
        },
    };
}

// Records, through the DevTools protocol, every request the page's network stack sends and the raw
// headers of every answer, CORS preflights included (which page-level events do not show).
export async function recordNetwork(context, page) {
    const cdp = await context.newCDPSession(page);
    const requests = new Map();
    cdp.on('Network.requestWillBeSent', (e) => {
        requests.set(e.requestId, { ...requests.get(e.requestId), method: e.request.method,
                                    url: e.request.url, type: e.type });
    });
    cdp.on('Network.requestWillBeSentExtraInfo', (e) => {
        requests.set(e.requestId, { ...requests.get(e.requestId), requestHeaders: lowerKeys(e.headers) });
    });
    cdp.on('Network.responseReceivedExtraInfo', (e) => {
        requests.set(e.requestId, { ...requests.get(e.requestId), status: e.statusCode,
                                    responseHeaders: lowerKeys(e.headers) });
    });
    await cdp.send('Network.enable');
    return { requests: () => [...requests.values()] };
}

function lowerKeys(headers) {
    return Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
}
