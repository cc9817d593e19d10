'use strict';

// Runs the subscription script in a vm realm against recording fakes of the
// page, storage, service worker, push manager and fetch. Real-browser checks
// against the running service live beside it; these pin the requests, labels
// and storage of every path cheaply.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SOURCE = fs.readFileSync(path.join(__dirname, '..', '..', 'web', 'summary.js'), 'utf8');
const KEY = 'BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA';
const ID = '01890a5d-ac96-774b-bcce-b302099a8057';
const OTHER_ID = '01890a5d-ac96-774b-bcce-b302099a8058';
const ERROR_PREFIX = 'Error when trying to subscribe to updates: ';
const STOP_PREFIX = 'Error when trying to stop updates: ';
const RETRY = ' Try again in a few minutes.';
const OFFLINE = ' You seem to be offline. Try again when you are online.';

const flush = () => new Promise((resolve) => setImmediate(resolve));

class FakeSubscription {
  constructor(page) { this.page = page; this.endpoint = 'https://push.invalid/send/abc'; }
  toJSON() {
    return { endpoint: this.endpoint, expirationTime: null, keys: { p256dh: 'BPk', auth: 'au' } };
  }
  async unsubscribe() { this.page.log.push('unsubscribe'); this.page.subscription = null; return true; }
}

const SUBSCRIPTION_JSON = JSON.stringify(new FakeSubscription(null));

// routes: 'METHOD /path' -> [status, body] or a list of them, answered in turn.
// storedText: the stored value as raw text, for values that are not JSON.
async function openPage({ stored, storedText, hasPushSubscription = false, routes = {}, serviceWorkers = true, online = true } = {}) {
  const page = { log: [], requests: [], alerts: [], errors: [], storage: new Map() };
  if (stored !== undefined) page.storage.set('subscription', JSON.stringify(stored));
  if (storedText !== undefined) page.storage.set('subscription', storedText);
  page.subscription = hasPushSubscription ? new FakeSubscription(page) : null;

  let clickHandler = null;
  const attributes = (initial) => {
    const a = new Map(Object.entries(initial));
    return {
      getAttribute: (name) => (a.has(name) ? a.get(name) : null),
      setAttribute: (name, value) => { a.set(name, String(value)); },
      removeAttribute: (name) => { a.delete(name); },
    };
  };
  const region = { textContent: '', ...attributes({}) };
  const button = {
    style: {},
    textContent: 'Get daily summary at Sunup',
    disabled: false,
    ...attributes({ 'data-loc': 'london', 'data-name': 'London', 'data-zone': 'Europe/London' }),
    addEventListener: (type, handler) => { assert.equal(type, 'click'); clickHandler = handler; },
    after: (el) => { page.afterButton = el; },
  };
  const pushManager = {
    getSubscription: async () => page.subscription,
    subscribe: async (options) => {
      page.log.push(['subscribe', { ...options }]);
      page.subscription = page.subscription || new FakeSubscription(page);
      return page.subscription;
    },
  };
  const registration = { pushManager };
  const loadHandlers = [];
  const navigator = { onLine: online };
  if (serviceWorkers) {
    navigator.serviceWorker = {
      ready: Promise.resolve(registration),
      register: (...args) => { page.log.push(['register', ...args]); return Promise.resolve(registration); },
    };
  }
  const answers = Object.fromEntries(Object.entries(routes).map(([k, v]) => [k, Array.isArray(v[0]) ? [...v] : [v]]));
  const fetch = async (url, init = {}) => {
    const request = { method: init.method || 'GET', url };
    if (init.headers !== undefined) request.headers = { ...init.headers };
    if (init.body !== undefined) request.body = init.body;
    request.labelWhileSent = button.textContent;
    request.disabledWhileSent = button.disabled;
    request.busyWhileSent = button.getAttribute('aria-busy');
    page.requests.push(request);
    const queue = answers[`${request.method} ${url}`];
    if (!queue || queue.length === 0) throw new TypeError('Failed to fetch');
    const [status, body] = queue.length > 1 ? queue.shift() : queue[0];
    return {
      status,
      text: async () => body,
      json: async () => JSON.parse(body),
    };
  };
  const context = {
    document: {
      getElementById: (id) => (id === 'get-summary-btn' ? button : null),
      createElement: (tag) => { assert.equal(tag, 'p'); return region; },
    },
    navigator,
    window: {
      addEventListener: (type, handler) => { if (type === 'load') loadHandlers.push(handler); },
      PushManager: function PushManager() {},
      Notification: function Notification() {},
    },
    setTimeout,
    clearTimeout,
    AbortController,
    localStorage: {
      getItem: (k) => (page.storage.has(k) ? page.storage.get(k) : null),
      setItem: (k, v) => { page.storage.set(k, String(v)); },
      removeItem: (k) => { page.storage.delete(k); },
    },
    fetch,
    alert: (message) => { page.alerts.push(message); },
    console: { error: (err) => { page.errors.push(String(err)); }, log: () => {} },
  };
  vm.runInNewContext(SOURCE, context, { filename: 'summary.js' });
  loadHandlers.forEach((h) => h());
  await flush();

  page.button = button;
  page.region = region;
  page.status = () => region.textContent;
  page.hasClickHandler = () => clickHandler !== null;
  page.press = async () => { await clickHandler(); };
  page.stored = () => (page.storage.has('subscription') ? JSON.parse(page.storage.get('subscription')) : undefined);
  // Requests without the bookkeeping fields, for exact comparisons.
  page.sent = () => page.requests.map(({ labelWhileSent, disabledWhileSent, busyWhileSent, ...r }) => r);
  return page;
}

const JSON_HEADERS = { 'Content-Type': 'application/json' };
const vapidOK = { 'GET /vapid': [200, KEY] };

test('start', async (t) => {
  await t.test('without service workers the button stays hidden and nothing is registered', async () => {
    const page = await openPage({ serviceWorkers: false, stored: { id: ID, locations: ['london'] } });
    assert.equal(page.button.style.display, 'none');
    assert.equal(page.button.textContent, 'Get daily summary at Sunup');
    assert.equal(page.hasClickHandler(), false);
    assert.deepEqual(page.log, []);
  });

  const cases = [
    { name: 'no stored registration offers updates', stored: undefined, label: 'Get daily updates at Sunup' },
    { name: 'a stored list without the location offers updates', stored: { id: ID, locations: ['nyc'] }, label: 'Get daily updates at Sunup' },
    { name: 'a stored registration without a list offers updates', stored: { id: ID }, label: 'Get daily updates at Sunup' },
    { name: 'a stored list with the location and a push subscription offers to stop',
      stored: { id: ID, locations: ['nyc', 'london'] }, hasPushSubscription: true, label: 'Stop updates' },
    { name: 'a stored list with the location but no push subscription offers updates',
      stored: { id: ID, locations: ['nyc', 'london'] }, label: 'Get daily updates at Sunup' },
    { name: 'a stored value that is not JSON is dropped and offers updates',
      storedText: '{"id":', hasPushSubscription: true, label: 'Get daily updates at Sunup', dropped: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(c);
      assert.equal(page.button.textContent, c.label);
      if (c.dropped) assert.equal(page.storage.has('subscription'), false);
      assert.equal(page.button.style.display, 'block');
      assert.equal(page.afterButton, page.region);
      assert.equal(page.region.getAttribute('role'), 'status');
      assert.equal(page.status(), '');
      assert.equal(page.hasClickHandler(), true);
      assert.deepEqual(page.log, [['register', '/sw.js']]);
    });
  }

});

test('subscribe', async (t) => {
  await t.test('a fresh browser POSTs subscription then locations and stores the answer', async () => {
    const answer = { id: ID, locations: ['london'] };
    const page = await openPage({ routes: { ...vapidOK, 'POST /registrations': [200, JSON.stringify(answer)] } });
    await page.press();
    assert.deepEqual(page.sent(), [
      { method: 'GET', url: '/vapid' },
      { method: 'POST', url: '/registrations', headers: JSON_HEADERS,
        body: `{"subscription":${SUBSCRIPTION_JSON},"locations":["london"]}` },
    ]);
    assert.deepEqual(page.log.slice(1), [['subscribe', { userVisibleOnly: true, applicationServerKey: KEY }]]);
    assert.equal(page.requests[0].labelWhileSent, 'Subscribing');
    assert.equal(page.requests[0].disabledWhileSent, true);
    assert.equal(page.requests[0].busyWhileSent, 'true');
    assert.deepEqual(page.stored(), answer);
    assert.equal(page.button.textContent, 'Stop updates');
    assert.equal(page.button.disabled, false);
    assert.equal(page.button.getAttribute('aria-busy'), null);
    assert.match(page.status(), /^You will get London's summary every day at 07:00 London time \((GMT|BST)\)\.$/);
    assert.deepEqual(page.alerts, []);
  });

  await t.test('a stored registration is PATCHed with this location only', async () => {
    const answer = { id: ID, locations: ['nyc', 'london'] };
    const page = await openPage({
      stored: { id: ID, locations: ['nyc'] }, hasPushSubscription: true,
      routes: { ...vapidOK, [`PATCH /registrations/${ID}`]: [200, JSON.stringify(answer)] },
    });
    await page.press();
    assert.deepEqual(page.sent()[1], { method: 'PATCH', url: `/registrations/${ID}`, headers: JSON_HEADERS,
      body: `{"subscription":${SUBSCRIPTION_JSON},"locations":["london"]}` });
    assert.equal(page.sent().length, 2);
    assert.deepEqual(page.stored(), answer);
    assert.equal(page.button.textContent, 'Stop updates');
  });

  await t.test('storage lists the location but the push subscription is gone: subscribes again', async () => {
    const answer = { id: ID, locations: ['london'] };
    const page = await openPage({
      stored: { id: ID, locations: ['london'] }, hasPushSubscription: false,
      routes: { ...vapidOK, [`PATCH /registrations/${ID}`]: [200, JSON.stringify(answer)] },
    });
    assert.equal(page.button.textContent, 'Get daily updates at Sunup');
    await page.press();
    assert.deepEqual(page.sent().map((r) => `${r.method} ${r.url}`), ['GET /vapid', `PATCH /registrations/${ID}`]);
    assert.equal(page.button.textContent, 'Stop updates');
  });

  await t.test('a PATCH answered 404 forgets the registration and POSTs afresh', async () => {
    const answer = { id: OTHER_ID, locations: ['london'] };
    const page = await openPage({
      stored: { id: ID, locations: ['nyc'] },
      routes: { ...vapidOK, [`PATCH /registrations/${ID}`]: [404, ''], 'POST /registrations': [200, JSON.stringify(answer)] },
    });
    await page.press();
    assert.deepEqual(page.sent().slice(1), [
      { method: 'PATCH', url: `/registrations/${ID}`, headers: JSON_HEADERS,
        body: `{"subscription":${SUBSCRIPTION_JSON},"locations":["london"]}` },
      { method: 'POST', url: '/registrations', headers: JSON_HEADERS,
        body: `{"subscription":${SUBSCRIPTION_JSON},"locations":["london"]}` },
    ]);
    assert.deepEqual(page.stored(), answer);
    assert.equal(page.button.textContent, 'Stop updates');
    assert.deepEqual(page.alerts, []);
  });

  await t.test('after a 404 whose fresh POST fails, the next press POSTs straight away', async () => {
    const answer = { id: OTHER_ID, locations: ['london'] };
    const page = await openPage({
      stored: { id: ID, locations: ['nyc'] },
      routes: { ...vapidOK, [`PATCH /registrations/${ID}`]: [404, ''],
        'POST /registrations': [[500, ''], [200, JSON.stringify(answer)]] },
    });
    await page.press();
    assert.equal(page.status(), ERROR_PREFIX + 'Error: server returned status 500' + RETRY);
    assert.equal(page.stored(), undefined);
    await page.press();
    assert.deepEqual(page.sent().slice(3).map((r) => `${r.method} ${r.url}`), ['GET /vapid', 'POST /registrations']);
    assert.deepEqual(page.stored(), answer);
  });

  const failures = [
    { name: 'a /vapid status other than 200', routes: { 'GET /vapid': [405, ''] },
      status: 'Error: 405' + RETRY, requests: 1 },
    { name: 'a PATCH status other than 200 or 404', stored: { id: ID, locations: ['nyc'] },
      routes: { ...vapidOK, [`PATCH /registrations/${ID}`]: [500, ''] },
      status: 'Error: server returned status 500' + RETRY, requests: 2 },
    { name: 'a POST answered 201', routes: { ...vapidOK, 'POST /registrations': [201, '{"id":"x","locations":["london"]}'] },
      status: 'Error: server returned status 201' + RETRY, requests: 2 },
    { name: 'a network failure', routes: { ...vapidOK },
      status: 'TypeError: Failed to fetch' + OFFLINE, requests: 2 },
    { name: 'a browser that knows it is offline', routes: { 'GET /vapid': [405, ''] }, online: false,
      status: 'Error: 405' + OFFLINE, requests: 1 },
  ];
  for (const c of failures) {
    await t.test(`${c.name} is said in the status region and changes nothing`, async () => {
      const page = await openPage({ stored: c.stored, routes: c.routes, online: c.online });
      const before = page.storage.get('subscription');
      await page.press();
      assert.equal(page.status(), ERROR_PREFIX + c.status);
      assert.deepEqual(page.alerts, []);
      assert.equal(page.errors.length, 1);
      assert.equal(page.requests.length, c.requests);
      assert.equal(page.storage.get('subscription'), before);
      assert.equal(page.button.textContent, 'Get daily updates at Sunup');
      assert.equal(page.button.disabled, false);
    });
  }
});

test('stop', async (t) => {
  await t.test('with other locations left, PATCHes removeLocations and keeps the push subscription', async () => {
    const answer = { id: ID, locations: ['nyc'] };
    const page = await openPage({
      stored: { id: ID, locations: ['nyc', 'london'] }, hasPushSubscription: true,
      routes: { [`PATCH /registrations/${ID}`]: [200, JSON.stringify(answer)] },
    });
    await page.press();
    assert.deepEqual(page.sent(), [{ method: 'PATCH', url: `/registrations/${ID}`, headers: JSON_HEADERS,
      body: `{"subscription":${SUBSCRIPTION_JSON},"removeLocations":["london"]}` }]);
    assert.deepEqual(page.stored(), answer);
    assert.notEqual(page.subscription, null);
    assert.equal(page.requests[0].disabledWhileSent, true);
    assert.equal(page.requests[0].labelWhileSent, 'Stopping');
    assert.equal(page.requests[0].busyWhileSent, 'true');
    assert.equal(page.button.textContent, 'Get daily updates at Sunup');
    assert.equal(page.button.disabled, false);
    assert.equal(page.status(), 'Stopped: no more daily summaries for London.');
  });

  await t.test('the last location unsubscribes, DELETEs without body or headers and clears storage', async () => {
    const page = await openPage({
      stored: { id: ID, locations: ['london'] }, hasPushSubscription: true,
      routes: { [`DELETE /registrations/${ID}`]: [500, ''] },
    });
    await page.press();
    assert.deepEqual(page.log.slice(1), ['unsubscribe']);
    assert.deepEqual(page.sent(), [{ method: 'DELETE', url: `/registrations/${ID}` }]);
    assert.equal(page.stored(), undefined);
    assert.equal(page.button.textContent, 'Get daily updates at Sunup');
  });

  await t.test('a failed PATCH is said in the status region and leaves label and storage', async () => {
    const stored = { id: ID, locations: ['nyc', 'london'] };
    const page = await openPage({ stored, hasPushSubscription: true,
      routes: { [`PATCH /registrations/${ID}`]: [500, ''] } });
    await page.press();
    assert.equal(page.status(), STOP_PREFIX + 'Error: server returned status 500' + RETRY);
    assert.deepEqual(page.alerts, []);
    assert.deepEqual(page.errors, ['Error: server returned status 500']);
    assert.deepEqual(page.stored(), stored);
    assert.equal(page.button.textContent, 'Stop updates');
    assert.equal(page.button.disabled, false);
  });
});
