'use strict';

// The installed app without a network: after one visit online, the shell
// comes from the worker's cache, a city opened before shows its saved copy
// (saying so, with its date), an unvisited city the offline page, and a
// notification tapped offline opens the saved page.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, launchProfile } = require('./support/chromium');
const { startNotificationDaemon } = require('./support/notifications');
const { openPushChannel } = require('./support/devtools_push');
const { startService } = require('./support/service');

const CSP = "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

let service;
let origin;
let browser;
before(async () => {
  service = await startService();
  ({ origin } = service);
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

// Opens "/" until the worker controls it, then `visited` pages through it;
// returns what each of those answered online.
async function visitOnline(context, page, visited) {
  await page.goto(origin + '/');
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
  const online = {};
  for (const p of visited) {
    const response = await page.goto(origin + p);
    online[p] = { date: response.headers().date, summary: await page.locator('p.summary').textContent() };
  }
  return online;
}

const savedNote = (page) => page.locator('p.saved-copy').evaluateAll((els) => els.map((e) => ({
  text: e.textContent, datetime: e.querySelector('time')?.getAttribute('datetime') ?? null,
})));

test('offline after one visit', async (t) => {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  const violations = [];
  page.on('console', (m) => { if (/Content Security Policy/.test(m.text())) violations.push(m.text()); });
  const online = await visitOnline(context, page, ['/london']);
  await context.setOffline(true);

  await t.test('"/" is its saved copy, styled from the shell', async () => {
    const response = await page.goto(origin + '/');
    assert.equal(response.status(), 200);
    assert.equal(await page.locator('h1').textContent(), 'Sunup');
    assert.match(await page.locator('a[href="/paris"]').textContent(), /Paris/);
    assert.equal((await savedNote(page)).length, 1);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).display), 'flex', 'the style sheet is there');
  });

  await t.test('"/instructions", never opened, is the copy installed with the shell', async () => {
    const response = await page.goto(origin + '/instructions');
    assert.equal(response.status(), 200);
    assert.equal(await page.locator('h2').textContent(), 'Instructions for iOS');
    assert.equal((await savedNote(page)).length, 1);
  });

  await t.test('the visited city is its saved copy, saying so with the date it was fetched', async () => {
    const response = await page.goto(origin + '/london');
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-security-policy'], CSP);
    assert.equal(await page.locator('p.summary').textContent(), online['/london'].summary);
    const [note, ...more] = await savedNote(page);
    assert.deepEqual(more, []);
    assert.match(note.text, /^Saved copy from .+\. Sunup cannot be reached just now, so this page may be out of date\.$/);
    assert.equal(Date.parse(note.datetime), Date.parse(online['/london'].date));
    const shown = await page.evaluate((iso) => new Intl.DateTimeFormat('en-GB', { dateStyle: 'long', timeStyle: 'short' })
      .format(new Date(iso)), note.datetime);
    assert.ok(note.text.includes(shown), `${note.text} names ${shown}`);
  });

  await t.test('an unvisited city is the offline page', async () => {
    const response = await page.goto(origin + '/paris');
    assert.equal(response.status(), 200);
    assert.equal(await page.locator('h1').textContent(), 'Offline');
    assert.match(await page.locator('p.summary').textContent(), /has not been opened on this device yet/);
    assert.deepEqual(await savedNote(page), []);
  });

  await t.test('the key and the registrations are never cached', async () => {
    const kept = await page.evaluate(async () => {
      const urls = [];
      for (const name of await caches.keys()) {
        const cache = await caches.open(name);
        for (const r of await cache.keys()) urls.push(new URL(r.url).pathname);
      }
      return urls;
    });
    assert.ok(kept.includes('/london') && kept.includes('/style.css'), kept.join(' '));
    assert.deepEqual(kept.filter((p) => p === '/vapid' || p.startsWith('/registrations')), []);
    const vapid = await page.evaluate(() => fetch('/vapid').then((r) => `status ${r.status}`, (e) => e.name));
    assert.equal(vapid, 'TypeError');
  });

  await t.test('online again, the city page is the network\'s, with no note', async () => {
    await context.setOffline(false);
    await page.goto(origin + '/london');
    assert.deepEqual(await savedNote(page), []);
    assert.deepEqual(violations, []);
  });
});

test('a notification tapped offline opens the saved page', async (t) => {
  const daemon = await startNotificationDaemon();
  t.after(() => daemon.stop());
  const profile = await launchProfile({ bus: daemon });
  t.after(() => profile.close());
  const { context } = profile;
  await context.grantPermissions(['notifications'], { origin });
  const page = context.pages()[0] || await context.newPage();
  const channel = await openPushChannel(page, origin);
  const online = await visitOnline(context, page, ['/london']);
  await page.goto(origin + '/');
  await channel.registrationId();
  await context.setOffline(true);

  await channel.deliver(JSON.stringify({ summary: 'Showers later.', location: 'london', title: 'London' }));
  const shown = await daemon.waitForShown(1);
  assert.equal(shown.title, 'London');
  const opened = context.waitForEvent('page');
  daemon.click(shown.id);
  const win = await opened;
  await win.waitForURL(origin + '/london');
  await win.locator('p.saved-copy').waitFor();
  assert.equal(await win.locator('p.summary').textContent(), online['/london'].summary);
});
