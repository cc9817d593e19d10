'use strict';

// The service worker in a real profile, served by the service: pushes
// delivered through DevTools become notifications at the stand-in daemon,
// and the daemon's clicks focus or open the location's page.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchProfile } = require('./support/chromium');
const { startNotificationDaemon } = require('./support/notifications');
const { openPushChannel } = require('./support/devtools_push');
const { startService } = require('./support/service');

// Titles as the service makes them; a payload without one (not the
// service's) gets the generic title.
const TITLES = { london: 'London', paris: 'Paris' };
const FALLBACK_TITLE = 'Sunup weather summary';

// What the worker's registration holds; read only after the daemon has
// shown them (an earlier read makes Chrome drop a notification).
function notificationsOf(page) {
  return page.evaluate(async () => {
    const reg = await navigator.serviceWorker.ready;
    return (await reg.getNotifications()).map((n) => ({
      title: n.title, body: n.body, data: n.data, tag: n.tag, renotify: n.renotify, icon: n.icon, badge: n.badge, image: n.image, actions: n.actions.length,
    }));
  });
}

// A notification as the worker shows it: the city's title, tagged by its
// key, with the site's icon and badge.
const shownFor = (body, key, title = TITLES[key]) => ({
  title, body, data: key, tag: key, renotify: false, icon: `${origin}/icon-192.png`, badge: `${origin}/badge-96.png`, image: '', actions: 0,
});
const untagged = (body) => ({ ...shownFor(body, null, FALLBACK_TITLE), tag: '' });

// One service for every test of this file.
let service;
let origin;
before(async () => {
  service = await startService();
  ({ origin } = service);
});
after(() => service && service.stop());

// A fresh profile with its own daemon, the index page open and the worker
// active.
async function site(tt) {
  const daemon = await startNotificationDaemon();
  tt.after(() => daemon.stop());
  const profile = await launchProfile({ bus: daemon });
  tt.after(() => profile.close());
  const { context } = profile;
  await context.grantPermissions(['notifications'], { origin });
  const page = context.pages()[0] || await context.newPage();
  const channel = await openPushChannel(page, origin);
  await page.goto(origin + '/');
  await page.evaluate(() => navigator.serviceWorker.ready.then(() => undefined));
  await channel.registrationId();
  // As the service writes them: the title names the city.
  const push = (summary, location, title = TITLES[location]) => channel.deliver(JSON.stringify({ summary, location, title }));
  return { daemon, context, page, channel, push, origin };
}

test('service worker notifications', async (t) => {
  await t.test('a push shows the summary under the city\'s name, tagged by location', async (tt) => {
    const { daemon, page, channel, push } = await site(tt);
    const summary = 'London: "dry" & bright <b>today</b>, 14°C — light winds.';
    await push(summary, 'london');
    const shown = await daemon.waitForShown(1);
    assert.equal(shown.title, 'London');
    assert.equal(shown.text, summary);
    assert.deepEqual(await notificationsOf(page), [shownFor(summary, 'london')]);
    assert.deepEqual(channel.errors, []);
  });

  await t.test('a push without data shows nothing', async (tt) => {
    const { daemon, page, channel, push } = await site(tt);
    await channel.deliver('');
    await push('barrier', 'paris');
    const shown = await daemon.waitForShown(1);
    assert.equal(shown.text, 'barrier');
    assert.equal(daemon.shown.length, 1);
    assert.deepEqual(await notificationsOf(page), [shownFor('barrier', 'paris')]);
    assert.deepEqual(channel.errors, []);
  });

  await t.test('a push whose data is not JSON shows its text under the generic title', async (tt) => {
    const { daemon, page, channel } = await site(tt);
    const texts = ['Rain at 9, then sun.', '{"summary": "cut off'];
    for (const text of texts) await channel.deliver(text);
    await daemon.waitForShown(texts.length);
    assert.deepEqual(daemon.shown.map((n) => [n.title, n.text]), texts.map((text) => [FALLBACK_TITLE, text]));
    const byBody = (a, b) => a.body.localeCompare(b.body);
    assert.deepEqual((await notificationsOf(page)).sort(byBody), texts.map(untagged).sort(byBody));
    assert.deepEqual(channel.errors, []);
  });

  await t.test('a payload without a title gets the generic one', async (tt) => {
    const { daemon, page, channel } = await site(tt);
    await channel.deliver(JSON.stringify({ summary: 'Fog.', location: 'london' }));
    const shown = await daemon.waitForShown(1);
    assert.equal(shown.title, FALLBACK_TITLE);
    assert.deepEqual(await notificationsOf(page), [shownFor('Fog.', 'london', FALLBACK_TITLE)]);
  });

  await t.test('pushes for two cities show two notifications with their own titles and tags', async (tt) => {
    const { daemon, page, push } = await site(tt);
    await push('Rain in London.', 'london');
    await push('Sun in Paris.', 'paris');
    await daemon.waitForShown(2);
    assert.deepEqual(daemon.shown.map((n) => [n.title, n.text]), [['London', 'Rain in London.'], ['Paris', 'Sun in Paris.']]);
    assert.notEqual(daemon.shown[0].id, daemon.shown[1].id);
    const held = await notificationsOf(page);
    assert.deepEqual(held.sort((a, b) => a.data.localeCompare(b.data)), [shownFor('Rain in London.', 'london'), shownFor('Sun in Paris.', 'paris')]);
  });

  await t.test('a second push for the same city replaces the first', async (tt) => {
    const { daemon, page, push } = await site(tt);
    await push('Yesterday: fog.', 'london');
    const first = await daemon.waitForShown(1);
    await push('Today: sun.', 'london');
    const second = await daemon.waitForShown(2);
    assert.equal(second.id, first.id, 'the daemon was asked to replace the first');
    assert.equal(second.text, 'Today: sun.');
    assert.deepEqual(await notificationsOf(page), [shownFor('Today: sun.', 'london')]);
  });
});

test('notification clicks', async (t) => {
  // Windows open besides the index page, and what a click on London's
  // notification must do: focus one of them or open a new one.
  const clicks = [
    { name: 'the location page open: it is focused and loaded afresh, and no window opens', open: ['/london'], focused: '/london' },
    { name: 'only the index page open: the location page opens', open: [], opened: '/london' },
    { name: 'the location page open with a query: the location page opens', open: ['/london?from=test'], opened: '/london' },
  ];
  for (const c of clicks) {
    await t.test(`a click with ${c.name}`, async (tt) => {
      const { daemon, context, page, push } = await site(tt);
      const others = [];
      for (const p of c.open) {
        const other = await context.newPage();
        await other.goto(origin + p);
        await other.waitForFunction(() => navigator.serviceWorker.controller !== null);
        others.push(other);
      }
      // The open location page was loaded a day earlier: its text is stale.
      const summaryOf = (p) => p.locator('p.summary').textContent();
      const today = others.length > 0 ? await summaryOf(others[0]) : 'Showers later.';
      const STALE = 'Yesterday: fog all day.';
      if (c.focused) await others[0].evaluate((t) => { document.querySelector('p.summary').textContent = t; }, STALE);
      const worker = context.serviceWorkers().find((w) => w.url() === origin + '/sw.js');
      assert.ok(worker, 'the worker runs');
      // Focus cannot be seen from a page: watch the worker's calls instead.
      await worker.evaluate(() => {
        const spy = { focused: [], opened: [] };
        let settle;
        spy.handled = new Promise((r) => { settle = r; });
        const { focus } = WindowClient.prototype;
        WindowClient.prototype.focus = function spyFocus() {
          spy.focused.push(this.url);
          return focus.call(this).finally(settle);
        };
        const { openWindow } = Clients.prototype;
        Clients.prototype.openWindow = function spyOpenWindow(url) {
          spy.opened.push(String(url));
          return openWindow.call(this, url).finally(settle);
        };
        spy.navigated = [];
        const { navigate } = WindowClient.prototype;
        WindowClient.prototype.navigate = function spyNavigate(url) {
          spy.navigated.push(String(url));
          return navigate.call(this, url);
        };
        self.__clickSpy = spy;
      });
      const pages = [];
      context.on('page', (p) => pages.push(p));
      const opened = context.waitForEvent('page');

      await push(today, 'london');
      const shown = await daemon.waitForShown(1);
      daemon.click(shown.id);
      await daemon.waitForClosed(shown.id);
      if (c.focused) {
        // Loaded afresh: it shows what the notification announced.
        await others[0].waitForFunction(([t]) => document.querySelector('p.summary')?.textContent === t, [today], { timeout: 10000 });
      }
      const calls = await worker.evaluate(async () => {
        await self.__clickSpy.handled;
        // A further call would follow within this turn.
        await new Promise((r) => setTimeout(r, 0));
        return { focused: self.__clickSpy.focused, opened: self.__clickSpy.opened, navigated: self.__clickSpy.navigated };
      });

      if (c.focused) {
        assert.deepEqual(calls, { focused: [origin + c.focused], opened: [], navigated: [origin + c.focused] });
        assert.deepEqual(pages, []);
        assert.equal(await summaryOf(others[0]), today);
        opened.catch(() => {});
      } else {
        assert.deepEqual(calls, { focused: [], opened: [c.opened], navigated: [] });
        const win = await opened;
        await win.waitForURL(origin + c.opened);
        assert.equal(pages.length, 1);
        const text = await win.locator('p.summary').textContent();
        assert.ok(text.length > 0, 'the opened page shows the summary');
      }
      assert.deepEqual(await notificationsOf(page), []);
    });
  }
});
