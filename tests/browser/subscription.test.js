'use strict';

// The summary page's script against the running service: starting and
// stopping updates city by city, what it sends and stores, and how it copes
// with a lost push subscription, a forgotten registration, a failing
// "/vapid", a failing stop, a double press, a push service that never
// answers, a stored value that is not JSON and browsers without service
// workers or push. The push manager is the stub, with subscriptions from the
// push stand-in.

const { test, before, after } = require('node:test');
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

// One push stand-in, service and browser for every test of this file.
let push;
let service;
let browser;
let origin;
before(async () => {
  push = await startPushStandin();
  service = await startService();
  browser = await launchBrowser();
  ({ origin } = service);
});
after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
  if (push) await push.stop();
});

async function freshBrowser(tt, { init, fakePush = true, contextOptions } = {}) {
  const context = await browser.newContext(contextOptions);
  tt.after(() => context.close());
  await context.grantPermissions(['notifications'], { origin });
  if (init) await context.addInitScript(init);
  const fake = fakePush ? await installFakePush(context, { push }) : null;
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

test('subscription script', async (t) => {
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

  await t.test('storage lists the city but the push subscription is gone: the page offers updates and a press subscribes again', async (tt) => {
    const { fake, page, id } = await subscribedTo(tt, 'london');
    const old = fake.subscription;
    fake.forget();
    await page.reload();
    assert.equal(await page.label(), OFFERING);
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

});

test('stopping updates', async (t) => {
  await t.test('a double press on "Stop updates" stops once and leaves the browser unsubscribed', async (tt) => {
    const { context, fake, page, id } = await subscribedTo(tt, 'london');
    page.requests.length = 0;
    // The first request waits here, so the second press falls inside the stop path.
    let hold;
    const arrived = new Promise((r) => { hold = r; });
    await context.route(`**/registrations/${id}`, (route) => {
      if (hold === null) return route.continue();
      hold(route);
      hold = null;
      return undefined;
    });

    await page.page.locator('#get-summary-btn').dblclick();
    const route = await arrived;
    assert.equal(await page.enabled(), false);
    await route.continue();
    await page.page.waitForFunction(([text]) => {
      const b = document.getElementById('get-summary-btn');
      return b.textContent === text && !b.disabled;
    }, [OFFERING], { timeout: 10000 });

    assert.deepEqual(page.requests.map((r) => `${r.method} ${r.path}`), [`DELETE /registrations/${id}`]);
    assert.equal(await page.stored(), null);
    assert.equal(fake.subscription, null);
    assert.deepEqual(page.dialogs, []);
  });

  // A stop whose request fails: alerted, storage kept, and the label says
  // what the next press will do.
  const stopFailures = [
    { name: 'a PATCH without an answer', cities: ['london', 'paris'], method: 'PATCH', fail: (r) => r.abort(),
      alert: 'TypeError: Failed to fetch', label: SUBSCRIBED, keepsPush: true },
    { name: 'a PATCH answered 500', cities: ['london', 'paris'], method: 'PATCH', fail: (r) => r.fulfill({ status: 500, body: '' }),
      alert: 'Error: server returned status 500', label: SUBSCRIBED, keepsPush: true },
    { name: 'a DELETE without an answer', cities: ['london'], method: 'DELETE', fail: (r) => r.abort(),
      alert: 'TypeError: Failed to fetch', label: OFFERING, keepsPush: false },
  ];
  for (const c of stopFailures) {
    await t.test(`a stop with ${c.name} alerts and keeps storage`, async (tt) => {
      const { context, fake, page, id } = await subscribedTo(tt, c.cities[0]);
      let stopping = page;
      for (const key of c.cities.slice(1)) {
        stopping = await openSummaryPage(context, origin, key);
        await stopping.press({ response: ['PATCH', `/registrations/${id}`], label: SUBSCRIBED });
      }
      const errors = [];
      stopping.page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
      const before = await stopping.stored();
      const sub = fake.subscription;
      await context.route(`**/registrations/${id}`, (r) => (r.request().method() === c.method ? c.fail(r) : r.continue()));

      await stopping.press({ alert: true, label: c.label });
      assert.deepEqual(stopping.dialogs, [`Error when trying to stop updates: ${c.alert}`]);
      // Chrome logs the failed load too: count the script's own line.
      assert.equal(errors.filter((e) => e.startsWith(c.alert)).length, 1, errors.join('\n'));
      assert.equal(await stopping.stored(), before);
      assert.equal(await stopping.enabled(), true);
      assert.deepEqual(fake.subscription, c.keepsPush ? sub : null);
    });
  }

});

test('subscribe and start faults', async (t) => {
  await t.test('a subscribe the push service never answers fails after 30 s and changes nothing', async (tt) => {
    const { context, fake } = await freshBrowser(tt);
    const tab = await context.newPage();
    await tab.clock.install();
    const page = await openSummaryPage(context, origin, 'london', { page: tab });
    const hold = fake.holdNextSubscribe();
    const pressed = page.press({ alert: true, label: OFFERING });
    await hold.arrived;
    await tab.clock.fastForward(29000);
    assert.equal(await page.label(), 'Subscribing');
    await tab.clock.fastForward(1000);
    await pressed;
    assert.deepEqual(page.dialogs, ["Error when trying to subscribe to updates: Error: the browser's push service did not answer within 30 s"]);
    assert.equal(await page.stored(), null);

    // The late answer registers nothing; the next press does, once.
    hold.release();
    await page.press({ response: ['POST', '/registrations'], label: SUBSCRIBED });
    assert.deepEqual(page.requests.map((r) => `${r.method} ${r.path}`), ['GET /vapid', 'GET /vapid', 'POST /registrations']);
    assert.deepEqual(JSON.parse(await page.stored()).locations, ['london']);
    assert.equal(page.dialogs.length, 1);
  });

  await t.test('a stored value that is not JSON is dropped and the page offers updates', async (tt) => {
    const { context } = await freshBrowser(tt, {
      init: () => {
        // Once per tab: a reload must not bring it back.
        if (sessionStorage.getItem('seeded') === null) {
          sessionStorage.setItem('seeded', '1');
          localStorage.setItem('subscription', '{"id": "0189');
        }
      },
    });
    const page = await openSummaryPage(context, origin, 'london');
    assert.equal(await page.label(), OFFERING);
    assert.equal(await page.stored(), null);
    await page.press({ response: ['POST', '/registrations'], label: SUBSCRIBED });
    assert.deepEqual(page.requests.map((r) => `${r.method} ${r.path}`), ['GET /vapid', 'POST /registrations']);
  });

});

test('browsers without push or service workers', async (t) => {
  const IPHONE = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1';
  const noPush = [
    { name: 'no PushManager on an iPhone', remove: 'push', userAgent: IPHONE, link: true },
    { name: 'no PushManager on a desktop', remove: 'push', link: false },
    { name: 'no Notification on a desktop', remove: 'notification', link: false },
  ];
  for (const c of noPush) {
    await t.test(`a browser with workers but ${c.name} says so in place of the button`, async (tt) => {
      const { context } = await freshBrowser(tt, {
        fakePush: false,
        contextOptions: c.userAgent ? { userAgent: c.userAgent } : undefined,
        init: c.remove === 'push'
          ? () => { delete window.PushManager; delete ServiceWorkerRegistration.prototype.pushManager; }
          : () => { delete window.Notification; },
      });
      const page = await context.newPage();
      const thrown = [];
      page.on('pageerror', (e) => thrown.push(e.message));
      await page.goto(`${origin}/london`, { waitUntil: 'load' });
      await page.locator('p.no-push').waitFor({ state: 'visible' });
      const seen = await page.evaluate(() => {
        const b = document.getElementById('get-summary-btn');
        const note = document.querySelector('p.no-push');
        const link = note.querySelector('a');
        return {
          button: getComputedStyle(b).display,
          afterButton: b.nextElementSibling === note,
          text: note.textContent,
          link: link && link.getAttribute('href'),
        };
      });
      const text = 'This browser cannot receive the daily summary here.'
        + (c.link ? ' On iPhone and iPad, add Sunup to your Home Screen first.' : '');
      assert.deepEqual(seen, { button: 'none', afterButton: true, text, link: c.link ? '/instructions' : null });
      assert.deepEqual(thrown, []);
    });
  }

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
