// A page in a real browser calls the helper across origins: what the browser sends (preflights),
// what it lets the page read, and what it refuses, for a loopback page and for a foreign one; and
// the front end's own calls from every origin it is served from.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Helper, launchBrowser, recordNetwork, startHttpsPageServer, startPageServer, waitFor } from './support.mjs';

const foreignHost = 'foreign.test';
// The configured web application origin (https, default port), e.g. https://app.orvantel.com.
const webApp = process.env.ORVANTEL_WEB_APP_ORIGIN ?? 'https://app.orvantel.com';
const webAppHost = /^https:\/\/([a-z0-9.-]+)$/.exec(webApp)?.[1];

let helper;
let pages;
let browser;
// The page server on ::1, or why there is none.
let pagesV6;
let noIpv6;
// The web application's https page server and a browser that takes it for the real site, or why
// there are none.
let tls;
let appBrowser;
let noWebApp;

before(async () => {
    helper = await Helper.start();
    pages = await startPageServer();
    browser = await launchBrowser({ hostRules: `MAP ${foreignHost} 127.0.0.1` });
    try {
        pagesV6 = await startPageServer('::1');
    } catch (e) {
        if (!['EADDRNOTAVAIL', 'EAFNOSUPPORT'].includes(e.code)) throw e;
        noIpv6 = `this machine has no IPv6 loopback (${e.code})`;
    }
    if (!webAppHost) {
        noWebApp = `the web application origin ${webApp} is not https on port 443`;
        return;
    }
    tls = await startHttpsPageServer(webAppHost);
    if (!tls) {
        noWebApp = 'openssl is not installed';
        return;
    }
    // The browser reaches the web application's name on port 443 at the local TLS server, and
    // treats that server as a public address, as the real site is.
    appBrowser = await launchBrowser({
        hostRules: `MAP ${webAppHost}:443 127.0.0.1:${tls.port}`,
        extraArgs: [`--ip-address-space-overrides=127.0.0.1:${tls.port}=public`],
        ignoreHTTPSErrors: true,
    });
    // Chromium asks the user before a public site may reach a loopback address; granted up front
    // for the calls below, as a user of the web application would have.
    await appBrowser.context.grantPermissions(['local-network-access'], { origin: webApp });
});

after(async () => {
    // Browsers first: a page server closes once the browser's connections to it are gone.
    await appBrowser?.close();
    await browser?.close();
    await tls?.close();
    await pagesV6?.close();
    await pages?.close();
    const exit = await helper?.stop();
    assert.deepEqual(exit, { code: 0, signal: null }, helper?.log);
});

async function openPage(origin, inBrowser = browser) {
    const page = await inBrowser.context.newPage();
    const network = await recordNetwork(inBrowser.context, page);
    await page.goto(`${origin}/`);
    return { page, network };
}

// Runs fetch in the page; answers what the page can see: the status and body, or the error.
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

const jsonPost = (body) => ({ method: 'POST', headers: { 'content-type': 'application/json' },
                              body: JSON.stringify(body) });

describe('a page on a loopback origin', () => {
    let page;
    let network;
    let pageOrigin;

    before(async () => {
        pageOrigin = `http://localhost:${pages.port}`;
        ({ page, network } = await openPage(pageOrigin));
    });
    after(() => page.close());

    test('reads /health across origins', async () => {
        // Readable only because the answer echoes the page's origin in allow-origin.
        const res = await pageFetch(page, `${helper.origin}/health`);
        assert.equal(res.status, 200, JSON.stringify(res));
        assert.equal(JSON.parse(res.body).ok, true);
        const seen = network.requests().find((r) => r.url === `${helper.origin}/health`);
        assert.equal(seen?.responseHeaders?.['access-control-allow-origin'], pageOrigin);
        assert.equal(seen.responseHeaders['access-control-allow-private-network'], 'true');
    });

    test('registers a run after a preflight that allows it, then follows it to the end', async () => {
        const created = await pageFetch(page, `${helper.origin}/runs`,
                                        jsonPost({ skill_id: 'browser-skill' }));
        assert.equal(created.status, 200, JSON.stringify(created));
        const { run_id: runId, stream_token: token, ok } = JSON.parse(created.body);
        assert.equal(ok, true);

        // The JSON content type makes the POST non-simple: Chromium asked first, from this origin.
        // The helper's log reaches this process through a pipe, so log lines are waited for.
        const preflight = await helper.waitForAccess('OPTIONS', '/runs');
        assert.equal(preflight.length, 1, helper.log);
        assert.match(preflight[0], new RegExp(`-> 200 .* origin=${pageOrigin} peer=127\\.0\\.0\\.1:`));
        const seen = network.requests().find((r) => r.method === 'OPTIONS' &&
                                                    r.url === `${helper.origin}/runs`);
        assert.ok(seen, JSON.stringify(network.requests()));
        assert.equal(seen.requestHeaders['access-control-request-method'], 'POST');
        assert.equal(seen.requestHeaders['access-control-request-headers'], 'content-type');
        assert.equal(seen.responseHeaders['access-control-allow-private-network'], 'true');
        assert.equal(seen.responseHeaders['access-control-allow-origin'], pageOrigin);
        assert.equal(seen.responseHeaders['access-control-allow-methods'], 'GET,POST,DELETE,OPTIONS');

        // Follow the run with EventSource, cancel it with DELETE (another preflighted request),
        // and collect what the stream delivers until "done".
        const events = await page.evaluate(async ([base, id, tok]) => {
            const source = new EventSource(`${base}/runs/${id}/events?token=${tok}`);
            const got = [];
            const finished = new Promise((resolve, reject) => {
                source.addEventListener('line', (e) => got.push({ type: 'line', data: e.data }));
                source.addEventListener('done', (e) => {
                    got.push({ type: 'done', data: JSON.parse(e.data) });
                    // The server ends the stream after "done"; without close() EventSource would
                    // reconnect and be sent the same history again.
                    source.close();
                    resolve();
                });
                source.onerror = () => reject(new Error(`EventSource error, state ${source.readyState}`));
            });
            await new Promise((resolve) => { source.onopen = resolve; });
            const res = await fetch(`${base}/runs/${id}`, { method: 'DELETE' });
            got.push({ type: 'delete', status: res.status, body: await res.json() });
            await finished;
            return got;
        }, [helper.origin, runId, token]);

        const deleted = events.find((e) => e.type === 'delete');
        assert.deepEqual(deleted, { type: 'delete', status: 200,
                                    body: { ok: true, run_id: runId, status: 'cancelled' } });
        assert.deepEqual(events.filter((e) => e.type !== 'delete'), [
            { type: 'line', data: 'Run cancelled.' },
            { type: 'done', data: { exit_code: null, note: 'Run cancelled by the user.',
                                    status: 'cancelled', type: 'done' } },
        ]);
        assert.equal((await helper.waitForAccess('OPTIONS', `/runs/${runId}`)).length, 1);
        assert.equal((await helper.waitForAccess('GET', `/runs/${runId}/events`)).length, 1);
    });

    test('cannot send PUT /ai-gateway/settings: the preflight does not allow PUT', async () => {
        const before = await helper.call('GET', '/ai-gateway/settings');
        const res = await pageFetch(page, `${helper.origin}/ai-gateway/settings`, {
            method: 'PUT', headers: { 'content-type': 'application/json' },
            body: JSON.stringify({ account_id: 'from-the-page', cloudflare_api_token: 'x' }),
        });
        assert.match(res.error ?? '', /^TypeError: Failed to fetch/, JSON.stringify(res));
        await helper.waitForAccess('OPTIONS', '/ai-gateway/settings');
        assert.equal(helper.accessLines('PUT', '/ai-gateway/settings').length, 0, helper.log);
        const after = await helper.call('GET', '/ai-gateway/settings');
        assert.deepEqual(after, before);
    });
});

describe('a page on a foreign origin', () => {
    let page;
    let pageOrigin;

    before(async () => {
        pageOrigin = `http://${foreignHost}:${pages.port}`;
        ({ page } = await openPage(pageOrigin));
    });
    after(() => page.close());

    test('cannot read the helper: no allow-origin for it', async () => {
        const res = await pageFetch(page, `${helper.origin}/health`);
        assert.match(res.error ?? '', /^TypeError: Failed to fetch/, JSON.stringify(res));
        // The request was answered; the browser hid the answer from the page.
        const [line] = await helper.waitForAccess('GET', '/health', pageOrigin);
        assert.match(line, / -> 200 /);
    });

    test('cannot register a run: the preflight fails and the POST is never sent', async () => {
        const runsBefore = helper.accessLines('POST', '/runs').length;
        const res = await pageFetch(page, `${helper.origin}/runs`, jsonPost({ skill_id: 'x' }));
        assert.match(res.error ?? '', /^TypeError: Failed to fetch/, JSON.stringify(res));
        await helper.waitForAccess('OPTIONS', '/runs', pageOrigin);
        assert.equal(helper.accessLines('POST', '/runs').length, runsBefore, helper.log);
    });

    test('a simple cross-site POST reaches the helper and is refused by the sender check', async () => {
        // no-cors with no body needs no preflight, like a form post: the browser sends it blind.
        const res = await pageFetch(page, `${helper.origin}/permissions/request`,
                                    { method: 'POST', mode: 'no-cors' });
        assert.equal(res.status, 0, JSON.stringify(res)); // opaque
        const [line] = await helper.waitForAccess('POST', '/permissions/request', pageOrigin);
        assert.match(line, / -> 401 /);
    });

    test('Origin-less requests from the page (no-cors GET, HEAD, image, navigation) are refused', async () => {
        // The browser sends these without an Origin, only Sec-Fetch-Site: cross-site.
        const refused = async (method, pathname, send) => {
            const before = helper.accessLines(method, pathname).length;
            await send(`${helper.origin}${pathname}`);
            const lines = await waitFor(() => {
                const all = helper.accessLines(method, pathname);
                return all.length > before && all.slice(before);
            }, `the access-log line of ${method} ${pathname}`);
            assert.match(lines[0], / -> 401 /, lines[0]);
            assert.match(lines[0], / origin=- /, lines[0]);
        };
        await refused('GET', '/permissions/state',
                      (url) => pageFetch(page, url, { mode: 'no-cors' }));
        await refused('HEAD', '/bcu/state',
                      (url) => pageFetch(page, url, { method: 'HEAD', mode: 'no-cors' }));
        await refused('GET', '/v1/screenshot', (url) => page.evaluate((u) => new Promise((resolve) => {
            const image = new Image();
            image.onload = image.onerror = () => resolve();
            image.src = u;
        }), url));
        const navigating = await browser.context.newPage();
        try {
            await navigating.goto(`${pageOrigin}/`);
            await refused('GET', '/ai-gateway/settings', (url) => Promise.all([
                navigating.waitForURL(url),
                navigating.evaluate((u) => { window.location.href = u; }, url),
            ]));
            assert.match(await navigating.content(), /unauthorized/);
        } finally {
            await navigating.close();
        }
    });

    test('cannot follow a run without its stream token', async () => {
        const created = await helper.call('POST', '/runs', { skill_id: 'secret-run' });
        const runId = created.json.run_id;
        const outcome = await page.evaluate((url) => new Promise((resolve) => {
            const source = new EventSource(url);
            source.onopen = () => { source.close(); resolve('opened'); };
            source.onerror = () => { source.close(); resolve('refused'); };
        }), `${helper.origin}/runs/${runId}/events`);
        assert.equal(outcome, 'refused');
        const [line] = await helper.waitForAccess('GET', `/runs/${runId}/events`, pageOrigin);
        assert.match(line, / -> 401 /);
    });

    test('a page served under a rebound name on the helper\'s own port is refused', async () => {
        // DNS rebinding: the page's origin is the helper's address under a foreign name, so its
        // same-origin requests carry no Origin header, only that Host, which is not a local name:
        // misdirected, the page itself included.
        const rebound = `http://${foreignHost}:${helper.port}`;
        const rebind = await browser.context.newPage();
        try {
            const page = await rebind.goto(`${rebound}/pair-status`);
            assert.equal(page.status(), 421);
            const res = await pageFetch(rebind, '/ai-gateway/settings');
            assert.equal(res.status, 421, JSON.stringify(res));
            assert.deepEqual(JSON.parse(res.body), { error: 'misdirected_request', ok: false });
        } finally {
            await rebind.close();
        }
    });
});

describe('the web application on its https origin, from a public address', () => {
    test('registers a run once the user allowed local network access', async (t) => {
        if (noWebApp) return t.skip(noWebApp);
        // Chromium asks the user before a public site may reach a loopback address.
        await appBrowser.context.grantPermissions(['local-network-access'], { origin: webApp });
        const page = await appBrowser.context.newPage();
        try {
            await page.goto(`${webApp}/`);
            const res = await pageFetch(page, `${helper.origin}/runs`,
                                        jsonPost({ skill_id: 'from-the-web-app' }));
            assert.equal(res.status, 200, JSON.stringify(res));
            assert.equal(JSON.parse(res.body).ok, true);
            const [preflight] = await helper.waitForAccess('OPTIONS', '/runs', webApp);
            assert.match(preflight, / -> 200 /);
            const [post] = await helper.waitForAccess('POST', '/runs', webApp);
            assert.match(post, / -> 200 /);
        } finally {
            await page.close();
        }
    });
});

describe('the front end\'s own calls, from each origin it is served from', () => {
    // Where the front end runs: its page origin and the browser that shows it, or why not here.
    const origins = {
        'http://localhost': () => ({ origin: `http://localhost:${pages.port}`, inBrowser: browser }),
        'http://127.0.0.1': () => ({ origin: `http://127.0.0.1:${pages.port}`, inBrowser: browser }),
        'http://[::1]': () => noIpv6 ? { missing: noIpv6 }
                                     : { origin: `http://[::1]:${pagesV6.port}`, inBrowser: browser },
        'the web application': () => noWebApp ? { missing: noWebApp }
                                              : { origin: webApp, inBrowser: appBrowser },
    };

    // Each call as the front end makes it, with what must follow; `origin` is the page's.
    const calls = {
        'GET /permissions/state': async ({ page, origin }) => {
            const { sent, lines } = await helper.accessOf('GET', '/permissions/state', origin,
                () => pageFetch(page, `${helper.origin}/permissions/state`));
            assert.equal(sent.status, 200, JSON.stringify(sent));
            assert.equal(JSON.parse(sent.body).ok, true);
            assert.match(lines[0], / -> 200 /);
        },

        'POST /runs': async ({ page, origin }) => {
            const { sent, lines } = await helper.accessOf('POST', '/runs', origin,
                () => pageFetch(page, `${helper.origin}/runs`, jsonPost({ skill_id: 'front-end' })));
            assert.equal(sent.status, 200, JSON.stringify(sent));
            const created = JSON.parse(sent.body);
            assert.equal(created.ok, true);
            assert.match(lines[0], / -> 200 /);
            // Registered: it can be cancelled.
            const cancelled = await helper.call('DELETE', `/runs/${created.run_id}`);
            assert.equal(cancelled.json?.status, 'cancelled', cancelled.text);
        },

        'DELETE /runs/:id': async ({ page, origin }) => {
            const runId = (await helper.call('POST', '/runs', { skill_id: 'front-end' })).json.run_id;
            const pathname = `/runs/${runId}`;
            const { sent, lines } = await helper.accessOf('DELETE', pathname, origin,
                () => pageFetch(page, `${helper.origin}${pathname}`, { method: 'DELETE' }));
            assert.equal(sent.status, 200, JSON.stringify(sent));
            assert.deepEqual(JSON.parse(sent.body), { ok: true, run_id: runId, status: 'cancelled' });
            assert.match(lines[0], / -> 200 /);
            // DELETE is not a simple method: allowed by a preflight first.
            const [preflight] = await helper.waitForAccess('OPTIONS', pathname, origin);
            assert.match(preflight, / -> 200 /);
        },

        'PUT /ai-gateway/settings': async ({ page, network, origin }) => {
            // The preflight answer allows GET, POST, DELETE and OPTIONS only, so the browser never
            // sends the PUT: pages cannot replace the gateway settings, local programs can.
            const before = await helper.call('GET', '/ai-gateway/settings');
            const url = `${helper.origin}/ai-gateway/settings`;
            const { sent, lines } = await helper.accessOf('OPTIONS', '/ai-gateway/settings', origin,
                () => pageFetch(page, url, {
                    method: 'PUT', headers: { 'content-type': 'application/json' },
                    body: JSON.stringify({ account_id: 'from-the-page', cloudflare_api_token: 'x' }),
                }));
            assert.match(sent.error ?? '', /^TypeError: Failed to fetch/, JSON.stringify(sent));
            assert.match(lines[0], / -> 200 /);
            const preflight = network.requests().findLast((r) => r.method === 'OPTIONS' && r.url === url);
            assert.equal(preflight?.requestHeaders?.['access-control-request-method'], 'PUT');
            assert.equal(preflight.responseHeaders['access-control-allow-methods'], 'GET,POST,DELETE,OPTIONS');
            assert.equal(preflight.responseHeaders['access-control-allow-origin'], origin);
            assert.equal(helper.accessLines('PUT', '/ai-gateway/settings').length, 0, helper.log);
            assert.deepEqual(await helper.call('GET', '/ai-gateway/settings'), before);
        },

        'EventSource /runs/:id/events': async ({ page, origin }) => {
            const created = (await helper.call('POST', '/runs', { skill_id: 'front-end' })).json;
            const pathname = `/runs/${created.run_id}/events`;
            // Opened first, so the events below arrive live; the run is then cancelled by a local
            // program, which puts them on the stream.
            const { lines } = await helper.accessOf('GET', pathname, origin, () => page.evaluate(
                (url) => new Promise((resolve, reject) => {
                    const source = new EventSource(url);
                    window.frontEndEvents = [];
                    window.frontEndStream = new Promise((done) => {
                        source.addEventListener('line', (e) => window.frontEndEvents.push(e.data));
                        source.addEventListener('done', (e) => {
                            window.frontEndEvents.push(JSON.parse(e.data).status);
                            source.close();
                            done(window.frontEndEvents);
                        });
                    });
                    source.onopen = resolve;
                    source.onerror = () => reject(new Error(`EventSource error, state ${source.readyState}`));
                }),
                `${helper.origin}${pathname}?token=${created.stream_token}`));
            assert.match(lines[0], / -> 200 /);
            assert.equal((await helper.call('DELETE', `/runs/${created.run_id}`)).status, 200);
            assert.deepEqual(await page.evaluate(() => window.frontEndStream),
                             ['Run cancelled.', 'cancelled']);
        },
    };

    const opened = new Map();
    after(() => Promise.all([...opened.values()].map(({ page }) => page.close())));

    for (const [where, place] of Object.entries(origins)) {
        for (const [call, check] of Object.entries(calls)) {
            test(`${where}: ${call}`, async (t) => {
                const { origin, inBrowser, missing } = place();
                if (missing) return t.skip(missing);
                if (!opened.has(where)) opened.set(where, await openPage(origin, inBrowser));
                await check({ ...opened.get(where), origin });
            });
        }
    }
});
