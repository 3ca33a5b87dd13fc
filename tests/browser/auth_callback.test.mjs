// The browser sign-in ends on the helper's /auth/callback page: a real browser renders each
// outcome, and the screenshots are kept under the build directory.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Helper, launchBrowser, startFakeCloud, startPageServer } from './support.mjs';

const artefacts = process.env.ORVANTEL_BROWSER_ARTEFACTS;
const foreignHost = 'foreign.test';

let cloud;
let helper;
let pages;
let browser;
let page;

before(async () => {
    assert.ok(artefacts, 'ORVANTEL_BROWSER_ARTEFACTS is not set');
    cloud = await startFakeCloud(({ url, body }) => {
        const { otc } = JSON.parse(body);
        if (url !== '/api/v1/auth/pairings/exchange' || otc !== 'good-code')
            return { status: 401, json: { error: 'invalid_code' } };
        return { status: 200, json: { token: 'pt-from-the-browser', email: 'you@example.com' } };
    });
    helper = await Helper.start({ env: { ORVANTEL_API_URL: cloud.url } });
    pages = await startPageServer();
    browser = await launchBrowser({ hostRules: `MAP ${foreignHost} 127.0.0.1` });
    page = await browser.context.newPage();
});

after(async () => {
    await browser?.close();
    await pages?.close();
    await helper?.stop();
    await cloud?.close();
});

async function startSignIn(on = helper) {
    const res = await on.call('POST', '/auth/start');
    assert.equal(res.status, 200, res.text);
    assert.equal(res.json.callback_url, `${on.origin}/auth/callback`);
    return res.json;
}

// Opens the callback; what the browser shows, and a screenshot named after `shot`.
async function visit(url, shot) {
    return shownBy(page, await page.goto(url), shot);
}

// What `shownPage` shows for the navigation answered by `response`.
async function shownBy(shownPage, response, shot) {
    const shown = await shownPage.evaluate(() => ({
        title: document.title,
        charset: document.characterSet,
        heading: document.querySelector('h1')?.textContent,
        sentence: document.querySelector('p')?.textContent,
        text: document.body.innerText,
        scripts: document.scripts.length,
    }));
    await shownPage.screenshot({ path: path.join(artefacts, `auth-callback-${shot}.png`) });
    return { status: response.status(), type: response.headers()['content-type'], ...shown };
}

function assertPage(shown, status, sentence) {
    assert.equal(shown.status, status, JSON.stringify(shown));
    assert.equal(shown.type, 'text/html; charset=utf-8');
    assert.equal(shown.charset, 'UTF-8');
    assert.equal(shown.title, 'Orvantel');
    assert.equal(shown.heading, 'Orvantel');
    assert.equal(shown.sentence, sentence);
    assert.equal(shown.text, `Orvantel\n\n${sentence}`);
    assert.equal(shown.scripts, 0);
}

test('each sign-in outcome renders its page', async () => {
    assertPage(await visit(`${helper.origin}/auth/callback`, 'missing-parameters'),
               400, 'Missing sign-in parameters.');

    const refused = await startSignIn();
    assertPage(await visit(`${refused.callback_url}?state=${refused.state}&otc=bad-code`,
                           'exchange-failed'),
               400, 'Sign-in failed or expired. Please try again from Orvantel.');
    assert.equal((await helper.call('GET', '/pair-status')).json.paired, false);

    const accepted = await startSignIn();
    const signedIn = `${accepted.callback_url}?state=${accepted.state}&otc=good-code`;
    assertPage(await visit(signedIn, 'signed-in'),
               200, 'This device is signed in. You can return to Orvantel.');
    assert.equal((await helper.call('GET', '/pair-status')).json.paired, true);
    assert.deepEqual(JSON.parse(cloud.requests.at(-1).body).otc, 'good-code');

    // The same link again (a reload, or a copy in another tab): its state was used up.
    assertPage(await visit(signedIn, 'state-used'),
               403, 'Sign-in could not be verified. Please try again.');

    const again = await startSignIn();
    const before = cloud.requests.length;
    assertPage(await visit(`${again.callback_url}?state=${again.state}&otc=good-code`,
                           'already-signed-in'),
               200, 'This device is already signed in. You can return to Orvantel.');
    assert.equal(cloud.requests.length, before);
});

test('a page on another site sending the browser to the callback signs in', async () => {
    // The sign-in link may be followed from the cloud's pages: a top-level navigation that the
    // browser marks Sec-Fetch-Site: cross-site. The callback is open to it; its state is the check.
    const fresh = await Helper.start({ env: { ORVANTEL_API_URL: cloud.url } });
    const foreignPage = await browser.context.newPage();
    try {
        const signIn = await startSignIn(fresh);
        const exchanges = cloud.requests.length;
        await foreignPage.goto(`http://${foreignHost}:${pages.port}/`);
        const url = `${signIn.callback_url}?state=${signIn.state}&otc=good-code`;
        const [response] = await Promise.all([
            foreignPage.waitForResponse(url),
            foreignPage.waitForURL(url),
            foreignPage.evaluate((u) => { window.location.href = u; }, url),
        ]);
        const sent = await response.request().allHeaders();
        assert.equal(sent['sec-fetch-site'], 'cross-site', JSON.stringify(sent));
        assert.equal(sent.origin, undefined, JSON.stringify(sent));
        assertPage(await shownBy(foreignPage, response, 'signed-in-from-another-site'),
                   200, 'This device is signed in. You can return to Orvantel.');
        assert.equal((await fresh.call('GET', '/pair-status')).json.paired, true);
        assert.equal(cloud.requests.length, exchanges + 1);
        assert.equal(JSON.parse(cloud.requests.at(-1).body).otc, 'good-code');
    } finally {
        await foreignPage.close();
        await fresh.stop();
    }
});
