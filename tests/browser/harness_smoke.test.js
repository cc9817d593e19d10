'use strict';

// The browser harness end to end without the service: web/ served as files,
// a DevTools push to sw.js in a real profile, the notification seen by the
// stand-in daemon, and its click opening the location's page.

const test = require('node:test');
const assert = require('node:assert/strict');
const { launchProfile } = require('./support/chromium');
const { startNotificationDaemon } = require('./support/notifications');
const { openPushChannel } = require('./support/devtools_push');
const { serveWeb } = require('./support/static_web');

test('a pushed summary shows as a notification whose click opens the location page', async (t) => {
  const daemon = await startNotificationDaemon();
  t.after(() => daemon.stop());
  const site = await serveWeb();
  t.after(() => site.stop());
  const profile = await launchProfile({ bus: daemon });
  t.after(() => profile.close());
  const { context } = profile;
  const { origin } = site;

  await context.grantPermissions(['notifications'], { origin });
  const page = context.pages()[0] || await context.newPage();
  const channel = await openPushChannel(page, origin);
  await page.goto(origin + '/');
  await page.evaluate(() => navigator.serviceWorker.ready.then(() => undefined));

  const summary = 'Dry and bright, 14°C by noon, light winds. "Quotes" & <tags> stay as they are.';
  await channel.deliver(JSON.stringify({ summary, location: 'london' }));
  const shown = await daemon.waitForShown(1);
  assert.equal(shown.title, 'Sunup weather summary');
  assert.equal(shown.text, summary);

  const opened = context.waitForEvent('page');
  daemon.click(shown.id);
  const win = await opened;
  await win.waitForURL(origin + '/london');
  await daemon.waitForClosed(shown.id);
  assert.deepEqual(channel.errors, []);
});
