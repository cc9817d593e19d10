'use strict';

// Shows the service's daily pushes as notifications, brings a click to the
// location's summary page, and keeps the site usable offline: the files pages
// load come from a cache filled at install, the pages themselves from the
// network, with the last copy kept for when it cannot be reached.

// The build writes both lines (cmake/stamp_worker.cmake): the name carries a
// hash of the shell's files, so each release installs a cache of its own and
// the worker's bytes change with any of them.
const SHELL_CACHE = 'sunup-shell-unbuilt';
const SHELL_URLS = [];

// The last copy of each page opened, one per path; not tied to a release.
const PAGES_CACHE = 'sunup-pages';
const OFFLINE_PAGE = '/offline.html';
// Past this a slow network counts as none, and the saved copy is shown.
const PAGE_TIME_LIMIT_MS = 4000;

// Subscription state and keys must always be the server's own.
const NEVER_CACHED = [/^\/vapid$/, /^\/registrations(\/|$)/];

const FALLBACK_TITLE = 'Sunup weather summary';
const ICON = '/icon-192.png';
const BADGE = '/badge-96.png';

async function precacheShell() {
  const cache = await caches.open(SHELL_CACHE);
  // Past the HTTP cache: a file kept there from the last release would go
  // into this release's cache.
  await cache.addAll(SHELL_URLS.map((url) => new Request(url, { cache: 'reload' })));
}

async function dropOldShells() {
  const names = await caches.keys();
  await Promise.all(names.filter((n) => n.startsWith('sunup-shell-') && n !== SHELL_CACHE)
    .map((n) => caches.delete(n)));
}

// A changed worker takes over at once, even with old pages open.
self.addEventListener('install', (event) => {
  event.waitUntil(precacheShell().then(() => self.skipWaiting()));
});

// Open pages come under control without a reload, so a click can find them.
self.addEventListener('activate', (event) => {
  event.waitUntil(dropOldShells().then(() => self.clients.claim()));
});

const SAVED_DATE = new Intl.DateTimeFormat('en-GB', { dateStyle: 'long', timeStyle: 'short' });

function savedCopyNote(fetched) {
  const when = Number.isNaN(fetched.getTime())
    ? 'an earlier visit'
    : `<time datetime="${fetched.toISOString()}">${SAVED_DATE.format(fetched)}</time>`;
  return `<p class="saved-copy" role="note">Saved copy from ${when}. Sunup cannot be reached just now,`
    + ' so this page may be out of date.</p>';
}

// The kept page with a note at the top of its main content. The headers stay
// (the Content-Security-Policy among them) but those that described the bytes
// on the wire: the body here is already decoded.
async function markedSavedCopy(saved) {
  const html = await saved.text();
  const note = savedCopyNote(new Date(saved.headers.get('Date')));
  const at = html.search(/<main[^>]*>/);
  const end = at < 0 ? -1 : html.indexOf('>', at) + 1;
  const marked = end > 0 ? html.slice(0, end) + note + html.slice(end) : note + html;
  const headers = new Headers(saved.headers);
  headers.delete('Content-Encoding');
  headers.delete('Content-Length');
  return new Response(marked, { status: saved.status, statusText: saved.statusText, headers });
}

function withinTimeLimit(promise, ms) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

function pageKey(url) {
  return url.origin + url.pathname;
}

// The page's last copy: kept from a visit, else the one installed with the
// shell ("/", "/instructions").
async function savedPage(url) {
  return await caches.match(pageKey(url), { cacheName: PAGES_CACHE })
    || caches.match(pageKey(url), { cacheName: SHELL_CACHE });
}

// Network first, for every page: even "/" changes with each day's figures. A
// page that loaded is kept, also when it comes after the time limit. Without
// network: the kept copy, or the offline page.
async function pageFromNetworkOrCopy(event, url) {
  const network = fetch(event.request).then(async (response) => {
    if (response.status === 200) {
      const pages = await caches.open(PAGES_CACHE);
      await pages.put(pageKey(url), response.clone());
    }
    return response;
  });
  event.waitUntil(network.catch(() => undefined));
  try {
    return await withinTimeLimit(network, PAGE_TIME_LIMIT_MS);
  } catch (err) {
    const saved = await savedPage(url);
    if (saved) {
      return markedSavedCopy(saved);
    }
    const offline = await caches.match(OFFLINE_PAGE, { cacheName: SHELL_CACHE });
    if (offline) {
      return offline;
    }
    throw err;
  }
}

async function fromShell(request) {
  const cached = await caches.match(request, { cacheName: SHELL_CACHE, ignoreSearch: true });
  return cached || fetch(request);
}

self.addEventListener('fetch', (event) => {
  const { request } = event;
  const url = new URL(request.url);
  if (request.method !== 'GET' || url.origin !== self.location.origin
      || NEVER_CACHED.some((path) => path.test(url.pathname))) {
    return;
  }
  if (request.mode === 'navigate') {
    event.respondWith(pageFromNetworkOrCopy(event, url));
  } else if (SHELL_URLS.includes(url.pathname)) {
    event.respondWith(fromShell(request));
  }
});

// Data that is not a JSON object is still shown, as text: a push that shows
// nothing makes the browser show its own notice and count it against the site.
// The tag is the location: a city's new summary replaces its last one.
function notificationOf(data) {
  const text = data.text();
  let payload;
  try {
    payload = JSON.parse(text);
  } catch (err) {
    console.warn('push data is not JSON, shown as text:', err);
  }
  const look = { icon: ICON, badge: BADGE };
  if (payload === null || typeof payload !== 'object') {
    return { title: FALLBACK_TITLE, options: { body: text, data: null, ...look } };
  }
  const key = typeof payload.location === 'string' ? payload.location : null;
  const title = typeof payload.title === 'string' && payload.title !== '' ? payload.title : FALLBACK_TITLE;
  const options = { body: payload.summary, data: payload.location, ...look };
  if (key) {
    Object.assign(options, { tag: key, renotify: false });
  }
  return { title, options };
}

self.addEventListener('push', (event) => {
  if (!event.data) {
    return;
  }
  const { title, options } = notificationOf(event.data);
  event.waitUntil(self.registration.showNotification(title, options));
});

// Without a location key (a push that was not JSON) the click leads to the index.
async function showLocationPage(key) {
  const path = '/' + (typeof key === 'string' ? key : '');
  const windows = await self.clients.matchAll({ type: 'window' });
  const pageURL = self.location.origin + path;
  for (const client of windows) {
    if (client.url === pageURL) {
      // Focus first: the click's permission to focus does not last. Then load
      // it afresh, or it may show the summary of an earlier day.
      await client.focus();
      return client.navigate(pageURL);
    }
  }
  if (self.clients.openWindow) {
    return self.clients.openWindow(path);
  }
  return undefined;
}

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  event.waitUntil(showLocationPage(event.notification.data));
});
