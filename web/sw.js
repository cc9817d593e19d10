'use strict';

// Shows the service's daily pushes as notifications and brings a click to the
// location's summary page. No fetch handling, no cache.

const NOTIFICATION_TITLE = 'Sunup weather summary';

// A changed worker takes over at once, even with old pages open.
self.addEventListener('install', (event) => {
  event.waitUntil(self.skipWaiting());
});

// Open pages come under control without a reload, so a click can find them.
self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

// Data that is not a JSON object is still shown, as text: a push that shows
// nothing makes the browser show its own notice and count it against the site.
function notificationOf(data) {
  const text = data.text();
  let payload;
  try {
    payload = JSON.parse(text);
  } catch (err) {
    console.warn('push data is not JSON, shown as text:', err);
  }
  if (payload === null || typeof payload !== 'object') {
    return { body: text, data: null };
  }
  return { body: payload.summary, data: payload.location };
}

self.addEventListener('push', (event) => {
  if (!event.data) {
    return;
  }
  event.waitUntil(self.registration.showNotification(NOTIFICATION_TITLE, notificationOf(event.data)));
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
