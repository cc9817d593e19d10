'use strict';

// The pages as served, under their Content-Security-Policy: every request
// stays on the site's origin, the text is set in the site's own Geist, no
// policy violation is reported on any page, and subscribing and a click on a
// notification still work under the policy.

const test = require('node:test');
const assert = require('node:assert/strict');
const { launchProfile } = require('./support/chromium');
const { installFakePush } = require('./support/fake_push');
const { startNotificationDaemon } = require('./support/notifications');
const { openPushChannel } = require('./support/devtools_push');
const { startService } = require('./support/service');
const { startStandin } = require('./support/standins');
const { openSummaryPage, SUBSCRIBED } = require('./support/summary_page');

const PAGES = ['/', '/london', '/instructions'];

// The page's text is set in the site's Geist, and the page saw no violation.
async function expectOwnGeistAndNoViolation(page) {
  await page.waitForLoadState('load');
  const face = await page.evaluate(async () => {
    await document.fonts.ready;
    const geist = [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Geist');
    return {
      family: getComputedStyle(document.body).fontFamily,
      loaded: geist.filter((f) => f.status === 'loaded').length,
      usable: document.fonts.check('1em Geist', 'Sunup'),
    };
  });
  assert.match(face.family, /^"?Geist"?, sans-serif$/);
  assert.ok(face.loaded >= 1 && face.usable, `Geist was not loaded: ${JSON.stringify(face)}`);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
}

// Collects what leaves the origin and what the pages report.
async function watchContext(context) {
  const requests = [];
  context.on('request', (r) => requests.push(r.url()));
  const problems = [];
  const watch = (page) => {
    page.on('console', (m) => {
      if (m.type() === 'error' || /Content.Security.Policy/i.test(m.text())) problems.push(`${page.url()}: ${m.text()}`);
    });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
  };
  context.on('page', watch);
  context.pages().forEach(watch);
  // Each violation is also an event in the page; the console line above is
  // what a person sees, the event is what cannot be missed.
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return {
    requests,
    problems,
    expectClean(origin) {
      assert.deepEqual(requests.filter((u) => !u.startsWith(origin + '/')), [], 'requests that left the origin');
      assert.ok(requests.some((u) => /\/fonts\/geist-latin\.[0-9a-f]{10}\.woff2$/.test(u)), 'the font came from the site');
      assert.deepEqual(problems, []);
    },
  };
}

test('pages stay on their origin, in Geist, with no policy violation', async (t) => {
  const service = await startService();
  t.after(() => service.stop());
  const { origin } = service;
  const daemon = await startNotificationDaemon();
  t.after(() => daemon.stop());
  const profile = await launchProfile({ bus: daemon });
  t.after(() => profile.close());
  const { context } = profile;
  await installFakePush(context, {});
  await context.grantPermissions(['notifications'], { origin });

  const seen = await watchContext(context);

  const page = context.pages()[0] || await context.newPage();
  const channel = await openPushChannel(page, origin);
  for (const path of PAGES) {
    await t.test(path, async () => {
      const answer = await page.goto(origin + path);
      assert.equal(answer.status(), 200);
      await expectOwnGeistAndNoViolation(page);
    });
  }
  await page.evaluate(() => navigator.serviceWorker.ready.then(() => undefined));

  await t.test('subscribing on a city page', async () => {
    const london = await openSummaryPage(context, origin, 'london');
    await london.press({ response: ['POST', '/registrations'], label: SUBSCRIBED });
    assert.deepEqual(london.dialogs, []);
    assert.deepEqual(await london.page.evaluate(() => window.__violations), []);
    await london.page.close();
  });

  await t.test('a click on a notification opens the page', async () => {
    await channel.registrationId();
    const opened = context.waitForEvent('page');
    await channel.deliver(JSON.stringify({ summary: 'Rain by noon.', location: 'paris' }));
    const shown = await daemon.waitForShown(1);
    daemon.click(shown.id);
    const win = await opened;
    await win.waitForURL(origin + '/paris');
    await win.waitForLoadState('load');
    assert.deepEqual(await win.evaluate(() => window.__violations), []);
  });

  seen.expectClean(origin);
});

test('the page of a city without a summary: 404, on its origin, in Geist', async (t) => {
  const gemini = await startStandin('gemini');
  t.after(() => gemini.stop());
  const mode = await fetch(`${gemini.origin}/__mode`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ mode: 'status', status: 500 }),
  });
  assert.equal(mode.status, 200);
  const service = await startService({ gemini });
  t.after(() => service.stop());
  const profile = await launchProfile();
  t.after(() => profile.close());
  const seen = await watchContext(profile.context);
  const page = profile.context.pages()[0] || await profile.context.newPage();
  const answer = await page.goto(`${service.origin}/london`);
  assert.equal(answer.status(), 404);
  assert.equal(await page.locator('h1').textContent(), 'London');
  assert.equal(await page.locator('p').textContent(),
    'No summary for London yet. A new one is made every day at 07:00 London time.');
  await expectOwnGeistAndNoViolation(page);
  // Chromium reports the 404 itself as a console error: that one is expected.
  seen.problems.splice(0, seen.problems.length, ...seen.problems.filter((p) => !/status of 404/.test(p)));
  seen.expectClean(service.origin);
});
