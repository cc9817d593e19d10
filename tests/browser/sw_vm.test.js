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

// network(request) answers the worker's fetches; `stored` seeds caches as
// {cacheName: {url: Response}}; with `timersFire`, every timer fires at once
// (a network slower than any time limit).
function loadWorker({ windows = [], canOpenWindows = true, network = null, stored = {}, timersFire = false } = {}) {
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
  // Records what is opened and stored.
  const store = new Map(Object.entries(stored).map(([name, entries]) => [name, new Map(Object.entries(entries))]));
  const cacheOf = (name) => { if (!store.has(name)) store.set(name, new Map()); return store.get(name); };
  const caches = {
    open: async (name) => {
      calls.push(['open', name]);
      return {
        addAll: async (requests) => { calls.push(['addAll', requests.map((r) => [r.url, r.cache])]); },
        put: async (url, response) => { calls.push(['put', name, url]); cacheOf(name).set(url, response); },
      };
    },
    // The shell's cache name is the build's: "shell" stands for it.
    match: async (key, { cacheName }) => {
      const url = typeof key === 'string' ? key : key.url;
      const name = cacheName.startsWith('sunup-shell-') && store.has('shell') ? 'shell' : cacheName;
      return (store.get(name) && store.get(name).get(url)) || undefined;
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
    Response,
    Headers,
    fetch: (request) => { calls.push(['fetch', request.url]); return network(request); },
    setTimeout: timersFire ? (fn) => { fn(); return 0; } : setTimeout,
    clearTimeout,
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
  // A fetch event: what the worker answered with, or null when it left the
  // request to the browser.
  async function fetchEvent(url, { method = 'GET', mode = 'navigate' } = {}) {
    let answer = null;
    // Not awaited: a network that never answers keeps its waitUntil open.
    handlers.fetch({ request: { url, method, mode }, respondWith: (p) => { answer = p; }, waitUntil: () => {} });
    return answer;
  }
  return { calls, handlers, dispatch, fetchEvent, store };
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

test('pages come from the network first, and their last copy without one', async (t) => {
  const CSP = "default-src 'self'";
  const page = (body, status = 200) => new Response(body, { status,
    headers: { 'Content-Type': 'text/html; charset=utf-8', 'Content-Encoding': 'gzip', 'Content-Security-Policy': CSP,
      Date: 'Fri, 01 Jan 2027 07:05:00 GMT' } });
  const SAVED = '<html><body><main class="city"><h1>London</h1></main></body></html>';
  const OFFLINE = '<html><body><main><h1>Offline</h1></main></body></html>';
  const seeded = () => ({ 'sunup-pages': { [`${ORIGIN}/london`]: page(SAVED) }, shell: { '/offline.html': page(OFFLINE) } });
  const NOTE = '<p class="saved-copy" role="note">Saved copy from <time datetime="2027-01-01T07:05:00.000Z">';

  await t.test('a page that loads is answered and kept under its path', async () => {
    const worker = loadWorker({ network: async () => page('fresh') });
    const response = await worker.fetchEvent(`${ORIGIN}/london?from=push`);
    assert.equal(await response.text(), 'fresh');
    assert.deepEqual(worker.calls.filter((c) => c[0] === 'put'), [['put', 'sunup-pages', `${ORIGIN}/london`]]);
  });

  await t.test('an answer other than 200 is passed on and not kept', async () => {
    const worker = loadWorker({ network: async () => page('no summary yet', 404) });
    const response = await worker.fetchEvent(`${ORIGIN}/paris`);
    assert.equal(response.status, 404);
    assert.deepEqual(worker.calls.filter((c) => c[0] === 'put'), []);
  });

  const fallbacks = [
    { name: 'without network, the kept copy says it is one', network: async () => { throw new TypeError('Failed to fetch'); },
      url: '/london', saved: true },
    { name: 'past the time limit, the kept copy', network: () => new Promise(() => {}), timersFire: true, url: '/london', saved: true },
    { name: 'without network and without a copy, the offline page', network: async () => { throw new TypeError('Failed to fetch'); },
      url: '/paris', saved: false },
  ];
  for (const c of fallbacks) {
    await t.test(c.name, async () => {
      const worker = loadWorker({ network: c.network, timersFire: c.timersFire, stored: seeded() });
      const response = await worker.fetchEvent(ORIGIN + c.url);
      const html = await response.text();
      if (c.saved) {
        assert.ok(html.startsWith('<html><body><main class="city">' + NOTE), html);
        assert.ok(html.endsWith('.</p><h1>London</h1></main></body></html>'), html);
        assert.equal(response.headers.get('Content-Security-Policy'), CSP);
        assert.equal(response.headers.get('Content-Encoding'), null);
      } else {
        assert.equal(html, OFFLINE);
      }
    });
  }

  await t.test('the key, the registrations, other methods and other origins are left to the browser', async () => {
    const worker = loadWorker({ network: async () => page('x') });
    for (const [url, init] of [[`${ORIGIN}/vapid`, { mode: 'cors' }], [`${ORIGIN}/registrations`, { mode: 'cors' }],
      [`${ORIGIN}/registrations/01890a5d-ac96-774b-bcce-b302099a8057`, {}], [`${ORIGIN}/london`, { method: 'POST' }],
      ['http://elsewhere.example/london', {}], [`${ORIGIN}/unknown.js`, { mode: 'no-cors' }]]) {
      assert.equal(await worker.fetchEvent(url, init), null, url);
    }
    assert.deepEqual(worker.calls, []);
  });

  await t.test('the shell\'s files come from its cache', async () => {
    const css = new Response('body {}');
    const worker = loadWorker({ network: async () => { throw new Error('no network wanted'); }, stored: { shell: { [`${ORIGIN}/style.css`]: css } } });
    assert.equal(await worker.fetchEvent(`${ORIGIN}/style.css`, { mode: 'no-cors' }), css);
  });
});
