// Requests that a page on another site sends without an Origin (no-cors fetch, image, navigation,
// window.open) are refused before any handler runs. With the fake native framework loaded, its
// call log shows that none of them reached the native library, while the same requests from a
// page on the helper's own site do.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Helper, fakeFramework, launchBrowser, startPageServer, waitFor } from './support.mjs';

const foreignHost = 'foreign.test';
const missing = fakeFramework ? null : 'ORVANTEL_FAKE_CU_FULL is not set (ctest sets it)';

let helper;
let pages;
let browser;

before(async () => {
    if (missing) return;
    helper = await Helper.start({ withFakeFramework: true });
    // At start-up the helper hands the main thread to the framework's event loop, which the fake
    // returns from at once; nothing else calls the library until a request does.
    await waitFor(async () => (await helper.frameworkCalls()).includes('event_loop_returned'),
                  'the fake event loop to return');
    pages = await startPageServer();
    browser = await launchBrowser({ hostRules: `MAP ${foreignHost} 127.0.0.1` });
});

after(async () => {
    await browser?.close();
    await pages?.close();
    const exit = await helper?.stop();
    if (helper) assert.deepEqual(exit, { code: 0, signal: null }, helper.log);
});

// How a page sends an Origin-less request to `url`; each resolves once the request is on its way.
const sends = {
    'no-cors fetch': (page, url, method) => page.evaluate(
        ([u, m]) => fetch(u, { method: m, mode: 'no-cors' }).catch(() => {}), [url, method]),
    image: (page, url) => page.evaluate((u) => new Promise((resolve) => {
        const image = new Image();
        image.onload = image.onerror = () => resolve();
        image.src = u;
    }), url),
    navigation: (page, url) => Promise.all([
        page.waitForURL(url),
        page.evaluate((u) => { window.location.href = u; }, url),
    ]),
    'window.open': async (page, url) => {
        const [popup] = await Promise.all([
            page.context().waitForEvent('page'),
            page.evaluate((u) => { window.open(u); }, url),
        ]);
        await popup.waitForURL(url);
        await popup.close();
    },
};

const cases = [
    { method: 'GET', pathname: '/bcu/state', how: 'no-cors fetch' },
    { method: 'HEAD', pathname: '/bcu/state', how: 'no-cors fetch' },
    { method: 'GET', pathname: '/v1/screenshot', how: 'image' },
    { method: 'GET', pathname: '/v1/routes', how: 'navigation' },
    { method: 'GET', pathname: '/bcu/state', how: 'window.open' },
];

// Sends each case from a fresh page on `pageOrigin` and answers the access-log line of each.
async function sendAll(pageOrigin, list) {
    const lines = [];
    for (const { method, pathname, how } of list) {
        const page = await browser.context.newPage();
        try {
            await page.goto(`${pageOrigin}/`);
            const { lines: [line] } = await helper.accessOf(
                method, pathname, undefined,
                () => sends[how](page, `${helper.origin}${pathname}`, method));
            lines.push({ how, method, pathname, line });
        } finally {
            await page.close();
        }
    }
    return lines;
}

test('cross-site requests to native routes are refused without calling the library', async (t) => {
    if (missing) return t.skip(missing);
    const calls = await helper.frameworkCalls();
    for (const { how, method, pathname, line } of await sendAll(`http://${foreignHost}:${pages.port}`, cases)) {
        assert.match(line, / -> 401 .* origin=- /, `${how} ${method} ${pathname}: ${line}`);
    }
    // Each refusal was logged after its answer was written, and no handler ran before it.
    assert.deepEqual(await helper.frameworkCalls(), calls);
});

test('the same requests from a page on the helper\'s own site reach the library', async (t) => {
    // The control for the test above: a same-site page (127.0.0.1 on another port) sends them
    // Origin-less too, marked Sec-Fetch-Site: same-site, so each /bcu/state one runs its handler,
    // which asks the library for the permissions.
    if (missing) return t.skip(missing);
    const bcuCases = cases.filter((c) => c.pathname === '/bcu/state').concat(
        { method: 'GET', pathname: '/bcu/state', how: 'navigation' });
    const before = (await helper.frameworkCalls()).length;
    for (const { how, method, pathname, line } of await sendAll(`http://127.0.0.1:${pages.port}`, bcuCases)) {
        assert.match(line, / -> 200 .* origin=- /, `${how} ${method} ${pathname}: ${line}`);
    }
    const added = (await helper.frameworkCalls()).slice(before);
    assert.equal(added.filter((c) => c === 'permissions_state').length, bcuCases.length,
                 added.join('\n'));
});
