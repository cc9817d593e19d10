'use strict';

// Runs the service worker in a bare vm realm with a recording fake of the
// worker globals: what Chrome cannot show (exact matchAll options, a browser
// without openWindow, the order of close and focus).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

// The worker as the build stamps it, with its shell list and cache name.
const SOURCE = fs.readFileSync(
  path.resolve(__dirname, '..', '..', process.env.SUNUP_BUILD || 'build', 'generated', 'web', 'sw.js'), 'utf8');
const ORIGIN = 'http://127.0.0.1:8080';

// Copies values out of the vm realm, so deepStrictEqual compares data only.
const plain = (value) => JSON.parse(JSON.stringify(value));

function loadWorker({ windows = [], canOpenWindows = true } = {}) {
  const calls = [];
  const handlers = {};
  const clients = {
    matchAll: async (options) => {
      calls.push(['matchAll', plain(options)]);
      return windows.map((url) => ({
        url,
        focus: async () => { calls.push(['focus', url]); },
        navigate: async (to) => { calls.push(['navigate', to]); },
      }));
    },
    claim: async () => { calls.push(['claim']); },
  };
  if (canOpenWindows) {
    clients.openWindow = async (url) => { calls.push(['openWindow', url]); };
  }
  // Records what is opened and stored; every request is answered.
  const caches = {
    open: async (name) => {
      calls.push(['open', name]);
      return { addAll: async (requests) => { calls.push(['addAll', requests.map((r) => [r.url, r.cache])]); } };
    },
    keys: async () => ['sunup-shell-old', 'sunup-pages', 'other'],
    delete: async (name) => { calls.push(['delete', name]); return true; },
  };
  const self = {
    location: { origin: ORIGIN, href: ORIGIN + '/sw.js' },
    caches,
    Request: class { constructor(url, init) { this.url = url; this.cache = init.cache; } },
    Intl,
    URL,
    clients,
    registration: {
      showNotification: async (title, options) => {
        calls.push(['showNotification', title, plain(options)]);
      },
    },
    skipWaiting: async () => { calls.push(['skipWaiting']); },
    console: { warn: () => {} },
    addEventListener: (type, handler) => {
      assert.equal(handlers[type], undefined, `second ${type} handler`);
      handlers[type] = handler;
    },
  };
  self.self = self;
  vm.runInNewContext(SOURCE, self, { filename: 'sw.js' });

  // Dispatches like the browser: the event lasts until every waitUntil promise settles.
  async function dispatch(type, fields = {}) {
    const pending = [];
    const event = { ...fields, waitUntil: (p) => { pending.push(p); } };
    handlers[type](event);
    await Promise.all(pending);
    return pending.length;
  }
  return { calls, handlers, dispatch };
}

function pushData(text) {
  return { text: () => text, json: () => JSON.parse(text) };
}

function click(worker, key = 'london') {
  const notification = { data: key, close: () => { worker.calls.push(['close']); } };
  return worker.dispatch('notificationclick', { notification });
}

test('handles exactly install, activate, fetch, push and notificationclick', () => {
  const worker = loadWorker();
  assert.deepEqual(Object.keys(worker.handlers).sort(),
    ['activate', 'fetch', 'install', 'notificationclick', 'push']);
});

test('install fills the shell cache past the HTTP cache, then skips waiting; activate drops older shells, then claims', async () => {
  const worker = loadWorker();
  assert.equal(await worker.dispatch('install'), 1);
  assert.equal(await worker.dispatch('activate'), 1);
  const [open, addAll, ...rest] = worker.calls;
  assert.match(open[1], /^sunup-shell-[0-9a-f]{16}$/);
  const urls = addAll[1].map(([url, cache]) => { assert.equal(cache, 'reload'); return url; });
  for (const url of ['/', '/instructions', '/offline.html', '/style.css', '/summary.js', '/badge-96.png']) {
    assert.ok(urls.includes(url), url);
  }
  assert.ok(urls.some((u) => /^\/fonts\/geist-latin\.[0-9a-f]+\.woff2$/.test(u)), 'the typeface');
  assert.ok(!urls.includes('/vapid') && !urls.some((u) => u.startsWith('/registrations')));
  assert.deepEqual(rest, [['skipWaiting'], ['delete', 'sunup-shell-old'], ['claim']]);
});

const LOOK = { icon: '/icon-192.png', badge: '/badge-96.png' };

test('push shows the payload\'s title and summary, tagged by location', async () => {
  const worker = loadWorker();
  const lasted = await worker.dispatch('push',
    { data: pushData(JSON.stringify({ summary: 'Sunny <b>&</b> "warm"\nlater rain', location: 'london', title: 'London: 4–9 °C' })) });
  await worker.dispatch('push', { data: pushData('{"summary":"","location":"nyc","title":"New York City"}') });
  await worker.dispatch('push', { data: pushData('{"summary":"Fog.","location":"sf"}') });
  await worker.dispatch('push', { data: pushData('{"summary":"Fog.","location":"sf","title":""}') });
  assert.equal(lasted, 1, 'the push event must last until the notification is shown');
  const tagged = (key) => ({ ...LOOK, tag: key, renotify: false });
  assert.deepEqual(worker.calls, [
    ['showNotification', 'London: 4–9 °C', { body: 'Sunny <b>&</b> "warm"\nlater rain', data: 'london', ...tagged('london') }],
    ['showNotification', 'New York City', { body: '', data: 'nyc', ...tagged('nyc') }],
    ['showNotification', 'Sunup weather summary', { body: 'Fog.', data: 'sf', ...tagged('sf') }],
    ['showNotification', 'Sunup weather summary', { body: 'Fog.', data: 'sf', ...tagged('sf') }],
  ]);
});

test('push without data shows nothing', async () => {
  const worker = loadWorker();
  assert.equal(await worker.dispatch('push', { data: null }), 0);
  assert.deepEqual(worker.calls, []);
});

test('push with data that is not a JSON object shows the text, with no location', async () => {
  const texts = ['not json', '{"summary": "cut', 'null', '"quoted"', '42'];
  const worker = loadWorker();
  for (const text of texts) await worker.dispatch('push', { data: pushData(text) });
  assert.deepEqual(worker.calls, texts.map((text) => ['showNotification', 'Sunup weather summary', { body: text, data: null, ...LOOK }]));
});

test('click closes the notification first, then focuses or opens the location page', async (t) => {
  const page = ORIGIN + '/london';
  const cases = [
    { name: 'exact match among other pages is focused, then loaded afresh',
      windows: [ORIGIN + '/', ORIGIN + '/nyc', page], then: [['focus', page], ['navigate', page]] },
    { name: 'only the first of two matches is focused',
      windows: [page, page], then: [['focus', page], ['navigate', page]] },
    { name: 'query does not match', windows: [page + '?x=1'], then: [['openWindow', '/london']] },
    { name: 'fragment does not match', windows: [page + '#top'], then: [['openWindow', '/london']] },
    { name: 'trailing slash does not match', windows: [page + '/'], then: [['openWindow', '/london']] },
    { name: 'another origin does not match',
      windows: ['http://localhost:8080/london'], then: [['openWindow', '/london']] },
    { name: 'no open window opens one', windows: [], then: [['openWindow', '/london']] },
    { name: 'without openWindow nothing more happens', windows: [ORIGIN + '/'], canOpenWindows: false, then: [] },
    { name: 'without a location the index opens', key: null, windows: [page], then: [['openWindow', '/']] },
    { name: 'without a location the open index is focused',
      key: null, windows: [page, ORIGIN + '/'], then: [['focus', ORIGIN + '/'], ['navigate', ORIGIN + '/']] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const worker = loadWorker(c);
      assert.equal(await click(worker, c.key), 1, 'the click must be kept alive');
      assert.deepEqual(worker.calls, [['close'], ['matchAll', { type: 'window' }], ...c.then]);
    });
  }
});
