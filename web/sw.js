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

self.addEventListener('push', (event) => {
  if (!event.data) {
    return;
  }
  const payload = event.data.json();
  event.waitUntil(self.registration.showNotification(NOTIFICATION_TITLE, {
    body: payload.summary,
    data: payload.location,
  }));
});

async function showLocationPage(key) {
  const windows = await self.clients.matchAll({ type: 'window' });
  const pageURL = self.location.origin + '/' + key;
  for (const client of windows) {
    if (client.url === pageURL) {
      return client.focus();
    }
  }
  if (self.clients.openWindow) {
    return self.clients.openWindow('/' + key);
  }
  return undefined;
}

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  event.waitUntil(showLocationPage(event.notification.data));
});
