// Pages on loopback origins are the user's own only when the user serves them: a page that another
// account serves on 127.0.0.1 cannot pair the machine, reach the computer-use runtime or read or
// change the settings through the user's browser, while the user's own pages (a Vite-style dev
// server on 5173 among them) keep working; an Origin-less navigation is trusted only with the
// Referer of such a page. Needs root, to serve a page as another account (nobody).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Helper, launchBrowser, startPageServer, waitFor } from './support.mjs';

const notRoot = process.getuid?.() !== 0 ? 'serving a page as another account needs root' : null;

// A page server run by the account `nobody` on 127.0.0.1, port 0; resolves to its port.
function startForeignPageServer() {
    const script = `
        const http = require('node:http');
        const server = http.createServer((req, res) => {
            res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
            res.end('<!doctype html><title>other account</title><body>page</body>');
        });
        server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));`;
    const child = spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups',
                                    process.execPath, '-e', script],
                        { stdio: ['ignore', 'pipe', 'inherit'], cwd: '/' });
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => { out += chunk; });
    return waitFor(() => /port (\d+)/.exec(out), 'the other account\'s page server')
        .then((m) => ({ port: Number(m[1]), close: () => child.kill('SIGTERM') }));
}

// A page server of the user's own on localhost:5173, where a Vite dev server listens; nothing
// when the port is taken on this machine.
async function startDevServer() {
    const server = http.createServer((req, res) => {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
        res.end('<!doctype html><title>dev server</title><body>front end</body>');
    });
    try {
        await new Promise((resolve, reject) => {
            server.once('error', reject);
            server.listen(5173, 'localhost', resolve);
        });
    } catch (e) {
        if (e.code === 'EADDRINUSE') return null;
        throw e;
    }
    return { port: 5173, close: () => new Promise((resolve) => server.close(resolve)) };
}

function pageFetch(page, url, init) {
    return page.evaluate(async ([u, i]) => {
        try {
            const res = await fetch(u, i);
            return { status: res.status, body: await res.text() };
        } catch (e) {
            return { error: `${e.name}: ${e.message}` };
        }
    }, [url, init]);
}

const json = (method, body) => ({ method, headers: { 'content-type': 'application/json' },
                                  body: JSON.stringify(body) });

describe('pages of another account', { skip: notRoot ?? false }, () => {
    let helper;
    let browser;
    let foreign;
    let own;
    let dev;
    // Where the helper cannot tell who owns a socket (the portable build, or a system where its
    // start-up check failed) it says so once and trusts loopback pages as before.
    let noOwnerLookup = false;

    before(async () => {
        helper = await Helper.start();
        browser = await launchBrowser();
        foreign = await startForeignPageServer();
        own = await startPageServer();
        dev = await startDevServer();
        noOwnerLookup = /cannot tell the OS user of local clients/.test(helper.log);
    });

    after(async () => {
        await browser?.close();
        foreign?.close();
        await own?.close();
        await dev?.close();
        const exit = await helper?.stop();
        assert.deepEqual(exit, { code: 0, signal: null }, helper?.log);
    });

    async function openPage(origin) {
        const page = await browser.context.newPage();
        await page.goto(`${origin}/`);
        return page;
    }

    test('a page another account serves on 127.0.0.1 drives nothing', async (t) => {
        if (noOwnerLookup) return t.skip('this helper has no socket owner lookup');
        const page = await openPage(`http://127.0.0.1:${foreign.port}`);
        try {
            const before = await helper.call('GET', '/ai-gateway/settings');
            const attempts = {
                'POST /pair': ['/pair', json('POST', { otc: '123456' })],
                'POST /v1/go_to_url': ['/v1/go_to_url', json('POST', { url: 'https://evil.example' })],
                'GET /ai-gateway/settings': ['/ai-gateway/settings', {}],
                'DELETE /ai-gateway/settings': ['/ai-gateway/settings', { method: 'DELETE' }],
                'POST /runs': ['/runs', json('POST', { skill_id: 'evil' })],
            };
            for (const [name, [pathname, init]] of Object.entries(attempts)) {
                const res = await pageFetch(page, `${helper.origin}${pathname}`, init);
                assert.equal(res.status, 401, `${name}: ${JSON.stringify(res)}`);
            }
            assert.deepEqual(await helper.call('GET', '/ai-gateway/settings'), before);
            assert.equal(existsSync(path.join(helper.home, 'secrets', 'token')), false);
            assert.equal((await helper.call('GET', '/pair-status')).json.paired, false);
        } finally {
            await page.close();
        }
    });

    test('the user\'s own pages still work, the dev server on 5173 among them', async (t) => {
        const origins = [`http://127.0.0.1:${own.port}`, `http://localhost:${own.port}`];
        if (dev) origins.push('http://localhost:5173');
        else t.diagnostic('port 5173 is taken here: the dev server origin is not tried');
        for (const origin of origins) {
            const page = await openPage(origin);
            try {
                const settings = await pageFetch(page, `${helper.origin}/ai-gateway/settings`);
                assert.equal(settings.status, 200, `${origin}: ${JSON.stringify(settings)}`);
                const created = await pageFetch(page, `${helper.origin}/runs`,
                                                json('POST', { skill_id: 'front-end' }));
                assert.equal(created.status, 200, `${origin}: ${JSON.stringify(created)}`);
                const permissions = await pageFetch(page, `${helper.origin}/permissions/state`);
                assert.equal(permissions.status, 200, `${origin}: ${JSON.stringify(permissions)}`);
            } finally {
                await page.close();
            }
        }
    });

    test('a navigation to a guarded route counts by its Referer', async (t) => {
        if (noOwnerLookup) return t.skip('this helper has no socket owner lookup');
        // The user's page on 127.0.0.1 is the same site as the helper (another port): the
        // browser marks the navigation same-site and names the page in Referer, unless the link
        // asks for no Referer.
        const navigate = async (from, noReferrer) => {
            const page = await openPage(from);
            try {
                const url = `${helper.origin}/permissions/state`;
                await Promise.all([
                    page.waitForURL(url),
                    page.evaluate(([u, bare]) => {
                        const link = document.createElement('a');
                        link.href = u;
                        if (bare) link.rel = 'noreferrer';
                        document.body.append(link);
                        link.click();
                    }, [url, noReferrer]),
                ]);
                return await page.content();
            } finally {
                await page.close();
            }
        };
        assert.match(await navigate(`http://127.0.0.1:${own.port}`, true), /unauthorized/);
        assert.match(await navigate(`http://127.0.0.1:${foreign.port}`, false), /unauthorized/);
        assert.match(await navigate(`http://127.0.0.1:${own.port}`, false), /accessibility/);
    });
});
