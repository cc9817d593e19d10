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

const TITLE = 'Sunup weather summary';

// What the worker's registration holds; read only after the daemon has
// shown them (an earlier read makes Chrome drop a notification).
function notificationsOf(page) {
  return page.evaluate(async () => {
    const reg = await navigator.serviceWorker.ready;
    return (await reg.getNotifications()).map((n) => ({
      title: n.title, body: n.body, data: n.data, tag: n.tag, icon: n.icon, badge: n.badge, image: n.image, actions: n.actions.length,
    }));
  });
}

const plain = (body, data) => ({ title: TITLE, body, data, tag: '', icon: '', badge: '', image: '', actions: 0 });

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
  const push = (summary, location) => channel.deliver(JSON.stringify({ summary, location }));
  return { daemon, context, page, channel, push };
}

test('service worker notifications', async (t) => {
  await t.test('a push shows the summary as a notification carrying the location', async (tt) => {
    const { daemon, page, channel, push } = await site(tt);
    const summary = 'London: "dry" & bright <b>today</b>, 14°C — light winds.';
    await push(summary, 'london');
    const shown = await daemon.waitForShown(1);
    assert.equal(shown.title, TITLE);
    assert.equal(shown.text, summary);
    assert.deepEqual(await notificationsOf(page), [plain(summary, 'london')]);
    assert.deepEqual(channel.errors, []);
  });

  await t.test('a push without data shows nothing', async (tt) => {
    const { daemon, page, channel, push } = await site(tt);
    await channel.deliver('');
    await push('barrier', 'paris');
    const shown = await daemon.waitForShown(1);
    assert.equal(shown.text, 'barrier');
    assert.equal(daemon.shown.length, 1);
    assert.deepEqual(await notificationsOf(page), [plain('barrier', 'paris')]);
    assert.deepEqual(channel.errors, []);
  });

  await t.test('a push whose data is not JSON shows its text', async (tt) => {
    const { daemon, page, channel } = await site(tt);
    const texts = ['Rain at 9, then sun.', '{"summary": "cut off'];
    for (const text of texts) await channel.deliver(text);
    await daemon.waitForShown(texts.length);
    assert.deepEqual(daemon.shown.map((n) => [n.title, n.text]), texts.map((text) => [TITLE, text]));
    const byBody = (a, b) => a.body.localeCompare(b.body);
    assert.deepEqual((await notificationsOf(page)).sort(byBody), texts.map((text) => plain(text, null)).sort(byBody));
    assert.deepEqual(channel.errors, []);
  });

  await t.test('pushes for two locations show two notifications', async (tt) => {
    const { daemon, page, push } = await site(tt);
    await push('Rain in London.', 'london');
    await push('Sun in Paris.', 'paris');
    await daemon.waitForShown(2);
    assert.deepEqual(daemon.shown.map((n) => [n.title, n.text]), [[TITLE, 'Rain in London.'], [TITLE, 'Sun in Paris.']]);
    assert.notEqual(daemon.shown[0].id, daemon.shown[1].id);
    const held = await notificationsOf(page);
    assert.deepEqual(held.sort((a, b) => a.data.localeCompare(b.data)), [plain('Rain in London.', 'london'), plain('Sun in Paris.', 'paris')]);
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
