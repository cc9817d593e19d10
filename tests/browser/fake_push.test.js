'use strict';

// The page-side push stub against real Chrome (same refusals, same texts),
// its subscriptions from the push stand-in carrying real encrypted messages,
// and its faults on demand.

const test = require('node:test');
const assert = require('node:assert/strict');
const webpush = require('web-push');
const { launchBrowser, launchProfile } = require('./support/chromium');
const { installFakePush } = require('./support/fake_push');
const { startPushStandin, PlainHttpAgent } = require('./support/standins');
const { serveWeb } = require('./support/static_web');

// Subscribes in the page; resolves with the subscription's JSON or "Name: message".
function subscribeIn(page, options) {
  return page.evaluate(async (o) => {
    const b64 = (t) => Uint8Array.from(atob(t.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));
    const opts = { userVisibleOnly: o.userVisibleOnly };
    if (o.key !== undefined) opts.applicationServerKey = o.as === 'bytes' ? b64(o.key) : o.as === 'buffer' ? b64(o.key).buffer : o.key;
    const reg = await navigator.serviceWorker.ready;
    try {
      return JSON.parse(JSON.stringify(await reg.pushManager.subscribe(opts)));
    } catch (e) {
      return `${e.name}: ${e.message}`;
    }
  }, { userVisibleOnly: true, ...options });
}

async function openSite(context, origin, path = '/') {
  const page = await context.newPage();
  await page.goto(origin + '/');
  await page.evaluate(() => navigator.serviceWorker.ready.then(() => undefined));
  if (path !== '/') await page.goto(origin + path);
  return page;
}

test('fake push', async (t) => {
  const site = await serveWeb();
  t.after(() => site.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const push = await startPushStandin();
  t.after(() => push.stop());
  const { origin } = site;
  const key = webpush.generateVAPIDKeys().publicKey;
  const bytes = Buffer.from(key, 'base64url');

  async function fakeContext({ grant = true } = {}) {
    const context = await browser.newContext();
    t.after(() => context.close());
    if (grant) await context.grantPermissions(['notifications'], { origin });
    const fake = await installFakePush(context, { push });
    return { context, fake };
  }

  await t.test('refuses keys as Chrome does, with its texts', async () => {
    const real = await browser.newContext();
    t.after(() => real.close());
    await real.grantPermissions(['notifications'], { origin });
    const cases = [
      { name: 'key text', key },
      { name: 'key bytes', key, as: 'bytes' },
      { name: 'key buffer', key, as: 'buffer' },
      { name: 'trailing newline', key: key + '\n' },
      { name: '"=" padding', key: key + '=' },
      { name: 'standard base64', key: bytes.toString('base64') },
      { name: 'impossible length', key: key.slice(0, -2) },
      { name: '66 bytes', key: key + 'A' },
      { name: 'no 0x04 first', key: 'A' + key.slice(1) },
      { name: '64 bytes', key: bytes.subarray(1).toString('base64url'), as: 'bytes' },
      { name: 'empty', key: '' },
      { name: 'no key', key: undefined },
      { name: 'no key, page without manifest', key: undefined, path: '/nothing.txt' },
    ];
    // Refusals leave no state behind, and every accepted key is the same one:
    // one page of each kind per path serves all cases.
    const { context } = await fakeContext();
    const pages = new Map();
    for (const c of cases) {
      const path = c.path || '/';
      if (!pages.has(path)) pages.set(path, [await openSite(context, origin, path), await openSite(real, origin, path)]);
      const [fakePage, realPage] = pages.get(path);
      const fromFake = await subscribeIn(fakePage, c);
      const fromReal = await subscribeIn(realPage, c);
      if (typeof fromFake === 'object') {
        // Off the record Chrome accepts the key and only then refuses.
        assert.equal(fromReal, 'AbortError: Registration failed - permission denied', c.name);
        assert.match(fromFake.endpoint, /\/push\//, c.name);
      } else {
        assert.equal(fromFake, fromReal, c.name);
      }
    }
  });

  await t.test('without permission refuses as a real profile does', async () => {
    const profile = await launchProfile();
    t.after(() => profile.close());
    const realPage = await openSite(profile.context, origin);
    const { context } = await fakeContext({ grant: false });
    const fakePage = await openSite(context, origin);
    const cases = [
      [{ key }, 'NotAllowedError: Registration failed - permission denied'],
      [{ key, userVisibleOnly: false }, 'NotAllowedError: Registration failed - permission denied'],
      // The key is looked at before the permission.
      [{ key: undefined }, /^AbortError: Registration failed - missing applicationServerKey/],
      [{ key: key + '=' }, /^InvalidCharacterError: /],
    ];
    for (const [c, expected] of cases) {
      const fromReal = await subscribeIn(realPage, c);
      if (typeof expected === 'string') assert.equal(fromReal, expected);
      else assert.match(fromReal, expected);
      assert.equal(await subscribeIn(fakePage, c), fromReal);
    }
  });

  await t.test('one subscription per context, from the push stand-in, carrying encrypted messages', async () => {
    await push.reset();
    const { context, fake } = await fakeContext();
    const page = await openSite(context, origin);
    const sub = await subscribeIn(page, { key });
    assert.deepEqual(Object.keys(sub), ['endpoint', 'expirationTime', 'keys']);
    assert.ok(sub.endpoint.startsWith(push.origin + '/push/'));
    assert.deepEqual(sub, { ...fake.subscription, expirationTime: null });

    assert.deepEqual(await subscribeIn(page, { key, as: 'bytes' }), sub, 'same key, same subscription');
    const other = webpush.generateVAPIDKeys().publicKey;
    assert.match(await subscribeIn(page, { key: other }), /^InvalidStateError: Registration failed - A subscription with a different applicationServerKey/);

    const tab = await openSite(context, origin, '/london');
    assert.deepEqual(await tab.evaluate(async () => {
      const s = await (await navigator.serviceWorker.ready).pushManager.getSubscription();
      return [s.endpoint, new Uint8Array(s.getKey('p256dh')).length, new Uint8Array(s.options.applicationServerKey)[0]];
    }), [sub.endpoint, 65, 4]);

    const vapid = webpush.generateVAPIDKeys();
    const payload = JSON.stringify({ summary: 'Showers clearing by noon.', location: 'london' });
    await webpush.sendNotification(sub, payload, {
      TTL: 30, agent: new PlainHttpAgent(), vapidDetails: { subject: 'mailto:weather@example.org', ...vapid },
    });
    const [m] = await push.messages({ min: 1 });
    assert.equal(m.payload, payload);
    assert.equal(m.verified, true);

    assert.deepEqual(await tab.evaluate(async () => {
      const pm = (await navigator.serviceWorker.ready).pushManager;
      const unsubscribed = await (await pm.getSubscription()).unsubscribe();
      return [unsubscribed, await pm.getSubscription()];
    }), [true, null]);
    assert.equal(fake.subscription, null);
  });

  await t.test('fails or holds the next subscribe on demand', async () => {
    const { context, fake } = await fakeContext();
    const page = await openSite(context, origin);

    fake.failNextSubscribe();
    assert.equal(await subscribeIn(page, { key }), 'AbortError: Registration failed - push service error');
    fake.failNextSubscribe({ name: 'NotSupportedError', message: 'nope' });
    assert.equal(await subscribeIn(page, { key }), 'NotSupportedError: nope');

    const hold = fake.holdNextSubscribe();
    const held = subscribeIn(page, { key });
    await hold.arrived;
    assert.equal(fake.subscription, null);
    hold.fail();
    assert.equal(await held, 'AbortError: Registration failed - push service error');

    const hold2 = fake.holdNextSubscribe();
    const held2 = subscribeIn(page, { key });
    await hold2.arrived;
    hold2.release();
    assert.equal((await held2).endpoint, fake.subscription.endpoint);
    assert.equal(fake.calls.filter(([op]) => op === 'subscribe').length, 4);
  });
});
