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

const SUBSCRIBE_FAILED = 'Error when trying to subscribe to updates: ';
const STOP_FAILED = 'Error when trying to stop updates: ';
const RETRY = ' Try again in a few minutes.';
const OFFLINE = ' You seem to be offline. Try again when you are online.';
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

  await t.test('a failing "/vapid" is said in the status region and leaves the page offering updates', async (tt) => {
    const { context, fake } = await freshBrowser(tt);
    await context.route('**/vapid', (r) => r.fulfill({ status: 405, body: '' }));
    const page = await openSummaryPage(context, origin, 'london');

    await page.press({ failed: true, label: OFFERING });
    assert.equal(await page.status(), `${SUBSCRIBE_FAILED}Error: 405${RETRY}`);
    assert.deepEqual(page.dialogs, []);
    assert.equal(await page.enabled(), true);
    assert.deepEqual(page.requests.map((r) => `${r.method} ${r.path}`), ['GET /vapid']);
    assert.equal(await page.stored(), null);
    assert.equal(fake.subscription, null);
  });

});

test('what the status region says', async (t) => {
  // The city's own zone, named as English names it at this time of year.
  const successes = [
    { key: 'london', name: 'London', zone: /\((GMT|BST)\)/ },
    { key: 'nyc', name: 'New York City', zone: /\((EST|EDT)\)/ },
    { key: 'tokyo', name: 'Tokyo', zone: /\(GMT\+9\)/ },
  ];
  for (const c of successes) {
    await t.test(`after subscribing on /${c.key}: when the summary comes, in the city's time`, async (tt) => {
      const { context } = await freshBrowser(tt);
      const page = await openSummaryPage(context, origin, c.key);
      assert.equal(await page.status(), '');
      await page.press({ response: ['POST', '/registrations'], label: SUBSCRIBED });
      const said = await page.status();
      assert.ok(said.startsWith(`You will get ${c.name}'s summary every day at 07:00 ${c.name} time (`), said);
      assert.match(said, c.zone);
      assert.deepEqual(page.dialogs, []);
    });
  }

  const subscribeFailures = [
    { name: 'denied permission: how to allow notifications', setup: ({ context }) => context.clearPermissions(),
      text: 'NotAllowedError: Registration failed - permission denied Notifications are blocked for this site.'
        + " Allow them in the browser's site settings (the icon at the left of the address bar), then press the button again." },
    { name: 'offline: try again when online', setup: ({ context }) => context.setOffline(true),
      text: `TypeError: Failed to fetch${OFFLINE}` },
    { name: 'a push service error', setup: ({ fake }) => fake.failNextSubscribe(),
      text: `AbortError: Registration failed - push service error${RETRY}` },
    { name: 'a registration refused', setup: ({ context }) => context.route('**/registrations', (r) => r.fulfill({ status: 503, body: '' })),
      text: `Error: server returned status 503${RETRY}` },
  ];
  for (const c of subscribeFailures) {
    await t.test(`a subscribe failing with ${c.name}`, async (tt) => {
      const b = await freshBrowser(tt);
      const page = await openSummaryPage(b.context, origin, 'london');
      await c.setup(b);
      await page.press({ failed: true, label: OFFERING });
      assert.equal(await page.status(), SUBSCRIBE_FAILED + c.text);
      assert.equal(await page.stored(), null);
      assert.deepEqual(page.dialogs, []);
    });
  }

  await t.test('a stop that never finishes fails after 30 s, busy until then', async (tt) => {
    const b = await freshBrowser(tt);
    const tab = await b.context.newPage();
    await tab.clock.install();
    const page = await openSummaryPage(b.context, origin, 'london', { page: tab });
    await page.press({ response: ['POST', '/registrations'], label: SUBSCRIBED });
    const before = await page.stored();
    let held;
    const arrived = new Promise((r) => { held = r; });
    await b.context.route('**/registrations/*', (route) => held(route));
    const pressed = page.press({ failed: true, label: OFFERING });
    const route = await arrived;
    await tab.clock.fastForward(29000);
    assert.equal(await page.label(), 'Stopping');
    assert.equal(await tab.locator('#get-summary-btn').getAttribute('aria-busy'), 'true');
    assert.equal(await page.enabled(), false);
    await tab.clock.fastForward(1000);
    await pressed;
    assert.equal(await page.status(), `${STOP_FAILED}Error: stopping did not finish within 30 s${RETRY}`);
    assert.equal(await tab.locator('#get-summary-btn').getAttribute('aria-busy'), null);
    // The browser's subscription ended first; the service was never told.
    assert.equal(await page.stored(), before);
    assert.equal(b.fake.subscription, null);
    await route.abort().catch(() => {});
    assert.deepEqual(page.dialogs, []);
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

  // A stop whose request fails: said in the status region, storage kept,
  // and the label says what the next press will do.
  const stopFailures = [
    { name: 'a PATCH without an answer', cities: ['london', 'paris'], method: 'PATCH', fail: (r) => r.abort(),
      error: 'TypeError: Failed to fetch', advice: OFFLINE, label: SUBSCRIBED, keepsPush: true },
    { name: 'a PATCH answered 500', cities: ['london', 'paris'], method: 'PATCH', fail: (r) => r.fulfill({ status: 500, body: '' }),
      error: 'Error: server returned status 500', advice: RETRY, label: SUBSCRIBED, keepsPush: true },
    { name: 'a DELETE without an answer', cities: ['london'], method: 'DELETE', fail: (r) => r.abort(),
      error: 'TypeError: Failed to fetch', advice: OFFLINE, label: OFFERING, keepsPush: false },
  ];
  for (const c of stopFailures) {
    await t.test(`a stop with ${c.name} is said in the status region and keeps storage`, async (tt) => {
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

      await stopping.press({ failed: true, label: c.label });
      assert.equal(await stopping.status(), STOP_FAILED + c.error + c.advice);
      assert.deepEqual(stopping.dialogs, []);
      // Chrome logs the failed load too: count the script's own line.
      assert.equal(errors.filter((e) => e.startsWith(c.error)).length, 1, errors.join('\n'));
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
    const pressed = page.press({ failed: true, label: OFFERING });
    await hold.arrived;
    await tab.clock.fastForward(29000);
    assert.equal(await page.label(), 'Subscribing');
    assert.equal(await page.page.locator('#get-summary-btn').getAttribute('aria-busy'), 'true');
    await tab.clock.fastForward(1000);
    await pressed;
    assert.equal(await page.status(), `${SUBSCRIBE_FAILED}Error: the browser's push service did not answer within 30 s`
      + " The browser's push service did not answer. Try again in a few minutes.");
    assert.deepEqual(page.dialogs, []);
    assert.equal(await page.stored(), null);

    // The late answer registers nothing; the next press does, once.
    hold.release();
    await page.press({ response: ['POST', '/registrations'], label: SUBSCRIBED });
    assert.deepEqual(page.requests.map((r) => `${r.method} ${r.path}`), ['GET /vapid', 'GET /vapid', 'POST /registrations']);
    assert.deepEqual(JSON.parse(await page.stored()).locations, ['london']);
    assert.deepEqual(page.dialogs, []);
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
    // The Home Screen steps are Safari's.
    { name: 'no PushManager in Chrome on an iPhone', remove: 'push', userAgent: IPHONE.replace('Version/17.5', 'CriOS/126.0.6478.54'), link: false },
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
