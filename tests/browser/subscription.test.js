'use strict';

// The summary page's script against the running service: starting and
// stopping updates city by city, what it sends and stores, and how it copes
// with a lost push subscription, a forgotten registration, a failing
// "/vapid" and a browser without service workers. The push manager is the
// stub, with subscriptions from the push stand-in.

const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('./support/chromium');
const { installFakePush } = require('./support/fake_push');
const { startPushStandin } = require('./support/standins');
const { startService } = require('./support/service');
const { openSummaryPage, OFFERING, SUBSCRIBED } = require('./support/summary_page');
const { registrationOf, deleteRegistration } = require('./support/registrations');

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// The subscription as the page serialises it.
const pageForm = (sub) => ({ endpoint: sub.endpoint, expirationTime: null, keys: { ...sub.keys } });

test('subscription script', async (t) => {
  const push = await startPushStandin();
  t.after(() => push.stop());
  const service = await startService();
  t.after(() => service.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const { origin } = service;

  async function freshBrowser(tt, { init } = {}) {
    const context = await browser.newContext();
    tt.after(() => context.close());
    await context.grantPermissions(['notifications'], { origin });
    if (init) await context.addInitScript(init);
    const fake = await installFakePush(context, { push });
    return { context, fake };
  }

  // A browser whose first press on /<key> succeeded; returns its page too.
  async function subscribedTo(tt, key) {
    const b = await freshBrowser(tt);
    const page = await openSummaryPage(b.context, origin, key);
    await page.press({ response: ['POST', '/registrations'], label: SUBSCRIBED });
    return { ...b, page, id: JSON.parse(await page.stored()).id };
  }

  const bodyOf = (r) => ({ text: r.body, type: r.headers['content-type'] });

  await t.test('the first subscription registers with a POST and stores the answer', async (tt) => {
    const { context, fake } = await freshBrowser(tt);
    const page = await openSummaryPage(context, origin, 'london');
    assert.equal(await page.label(), OFFERING);
    assert.equal(await page.stored(), null);

    // Held at the push manager: the button shows the subscribing state.
    const hold = fake.holdNextSubscribe();
    const pressed = page.press({ response: ['POST', '/registrations'], label: SUBSCRIBED });
    await hold.arrived;
    assert.equal(await page.label(), 'Subscribing');
    assert.equal(await page.enabled(), false);
    hold.release();
    await pressed;

    const sub = fake.subscription;
    assert.ok(sub.endpoint.startsWith(push.origin + '/push/'), sub.endpoint);
    assert.deepEqual(page.requests.map((r) => `${r.method} ${r.path}`), ['GET /vapid', 'POST /registrations']);
    assert.deepEqual(bodyOf(page.requests[1]),
      { text: JSON.stringify({ subscription: pageForm(sub), locations: ['london'] }), type: 'application/json' });
    const stored = await page.stored();
    const { id } = JSON.parse(stored);
    assert.match(id, UUID);
    assert.equal(stored, JSON.stringify({ id, locations: ['london'] }));
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(await registrationOf(origin, id, sub), { status: 200, body: { id, locations: ['london'] } });
  });

  await t.test('a second city from its own page is added with a PATCH', async (tt) => {
    const { context, fake, id } = await subscribedTo(tt, 'london');
    const paris = await openSummaryPage(context, origin, 'paris');
    assert.equal(await paris.label(), OFFERING);
    await paris.press({ response: ['PATCH', `/registrations/${id}`], label: SUBSCRIBED });

    assert.deepEqual(paris.requests.map((r) => `${r.method} ${r.path}`), ['GET /vapid', `PATCH /registrations/${id}`]);
    assert.deepEqual(bodyOf(paris.requests[1]),
      { text: JSON.stringify({ subscription: pageForm(fake.subscription), locations: ['paris'] }), type: 'application/json' });
    assert.equal(await paris.stored(), JSON.stringify({ id, locations: ['london', 'paris'] }));
    assert.deepEqual(await registrationOf(origin, id, fake.subscription), { status: 200, body: { id, locations: ['london', 'paris'] } });
  });

  await t.test('stopping one of two cities patches it away and keeps the push subscription', async (tt) => {
    const { context, fake, id } = await subscribedTo(tt, 'london');
    const paris = await openSummaryPage(context, origin, 'paris');
    await paris.press({ response: ['PATCH', `/registrations/${id}`], label: SUBSCRIBED });
    const sub = fake.subscription;
    paris.requests.length = 0;

    await paris.press({ response: ['PATCH', `/registrations/${id}`], label: OFFERING });
    assert.deepEqual(paris.requests.map((r) => `${r.method} ${r.path}`), [`PATCH /registrations/${id}`]);
    assert.deepEqual(bodyOf(paris.requests[0]),
      { text: JSON.stringify({ subscription: pageForm(sub), removeLocations: ['paris'] }), type: 'application/json' });
    assert.equal(await paris.stored(), JSON.stringify({ id, locations: ['london'] }));
    assert.deepEqual(fake.subscription, sub);
    assert.ok(!fake.calls.some(([op]) => op === 'unsubscribe'));
    assert.deepEqual(await registrationOf(origin, id, sub), { status: 200, body: { id, locations: ['london'] } });

    const london = await openSummaryPage(context, origin, 'london');
    assert.equal(await london.label(), SUBSCRIBED);
  });

  await t.test('stopping the last city unsubscribes, deletes the registration and clears storage', async (tt) => {
    const { context, fake, page, id } = await subscribedTo(tt, 'london');
    const sub = fake.subscription;
    page.requests.length = 0;

    await page.press({ response: ['DELETE', `/registrations/${id}`], label: OFFERING });
    assert.deepEqual(page.requests.map((r) => `${r.method} ${r.path}`), [`DELETE /registrations/${id}`]);
    assert.equal(page.requests[0].body, null);
    assert.equal(page.requests[0].headers['content-type'], undefined);
    assert.equal(await page.stored(), null);
    assert.equal(fake.subscription, null);
    assert.deepEqual(fake.calls.filter(([op]) => op === 'unsubscribe'), [['unsubscribe', sub.endpoint]]);
    assert.equal((await registrationOf(origin, id, sub)).status, 404);

    for (const key of ['london', 'paris']) {
      const other = await openSummaryPage(context, origin, key);
      assert.equal(await other.label(), OFFERING, key);
    }
  });

  await t.test('storage lists the city but the push subscription is gone: a press subscribes again', async (tt) => {
    const { fake, page, id } = await subscribedTo(tt, 'london');
    const old = fake.subscription;
    fake.forget();
    await page.reload();
    assert.equal(await page.label(), SUBSCRIBED);
    page.requests.length = 0;

    await page.press({ response: ['PATCH', `/registrations/${id}`], label: SUBSCRIBED });
    const sub = fake.subscription;
    assert.notEqual(sub.endpoint, old.endpoint);
    assert.deepEqual(page.requests.map((r) => `${r.method} ${r.path}`), ['GET /vapid', `PATCH /registrations/${id}`]);
    assert.deepEqual(bodyOf(page.requests[1]),
      { text: JSON.stringify({ subscription: pageForm(sub), locations: ['london'] }), type: 'application/json' });
    assert.equal(await page.stored(), JSON.stringify({ id, locations: ['london'] }));
    assert.deepEqual(await registrationOf(origin, id, sub), { status: 200, body: { id, locations: ['london'] } });
  });

  await t.test('a registration the service no longer has is replaced by a new one', async (tt) => {
    const { context, fake, id: gone } = await subscribedTo(tt, 'london');
    assert.equal((await deleteRegistration(origin, gone)).status, 204);

    const paris = await openSummaryPage(context, origin, 'paris');
    await paris.press({ response: ['POST', '/registrations'], label: SUBSCRIBED });
    const sub = fake.subscription;
    assert.deepEqual(paris.requests.map((r) => `${r.method} ${r.path}`), ['GET /vapid', `PATCH /registrations/${gone}`, 'POST /registrations']);
    assert.deepEqual(bodyOf(paris.requests[2]),
      { text: JSON.stringify({ subscription: pageForm(sub), locations: ['paris'] }), type: 'application/json' });
    const stored = await paris.stored();
    const { id } = JSON.parse(stored);
    assert.match(id, UUID);
    assert.notEqual(id, gone);
    assert.equal(stored, JSON.stringify({ id, locations: ['paris'] }));
    assert.deepEqual(paris.dialogs, []);
    assert.deepEqual(await registrationOf(origin, id, sub), { status: 200, body: { id, locations: ['paris'] } });
    assert.equal((await registrationOf(origin, gone, sub)).status, 404);
  });

  await t.test('a failing "/vapid" alerts and leaves the page offering updates', async (tt) => {
    const { context, fake } = await freshBrowser(tt);
    await context.route('**/vapid', (r) => r.fulfill({ status: 405, body: '' }));
    const page = await openSummaryPage(context, origin, 'london');

    await page.press({ alert: true, label: OFFERING });
    assert.deepEqual(page.dialogs, ['Error when trying to subscribe to updates: Error: 405']);
    assert.equal(await page.enabled(), true);
    assert.deepEqual(page.requests.map((r) => `${r.method} ${r.path}`), ['GET /vapid']);
    assert.equal(await page.stored(), null);
    assert.equal(fake.subscription, null);
  });

  await t.test('a browser without service workers never shows the button', async (tt) => {
    const { context } = await freshBrowser(tt, { init: () => { delete Navigator.prototype.serviceWorker; } });
    const page = await context.newPage();
    await page.goto(`${origin}/london`, { waitUntil: 'load' });
    const seen = await page.evaluate(() => {
      const b = document.getElementById('get-summary-btn');
      return { workers: 'serviceWorker' in navigator, display: getComputedStyle(b).display, label: b.textContent };
    });
    assert.deepEqual(seen, { workers: false, display: 'none', label: 'Get daily summary at Sunup' });
  });
});
