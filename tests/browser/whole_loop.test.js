'use strict';

// The whole road of one morning: a visitor subscribes on London's page, the
// service's clock reaches 07:00 in London, the daily run makes a new summary
// and pushes it, encrypted and signed, to the subscription; the push service
// stand-in checks and decrypts it, and the decrypted payload, handed to the
// page's service worker, becomes the notification.

const test = require('node:test');
const assert = require('node:assert/strict');
const { launchProfile } = require('./support/chromium');
const { installFakePush } = require('./support/fake_push');
const { startNotificationDaemon } = require('./support/notifications');
const { openPushChannel } = require('./support/devtools_push');
const { startStandin, startPushStandin, subscriptionId } = require('./support/standins');
const { startService, fakeClockBefore } = require('./support/service');
const { openSummaryPage, SUBSCRIBED } = require('./support/summary_page');
const { assertMorningDelivery } = require('./support/delivery_headers');

// Seconds of the service's clock before 07:00: enough for its start-up and
// one press in a fresh profile, also under the sanitizer build.
const LEAD_SECONDS = 5;

const MORNING = 'Fresh at seven: London stays dry and bright, 15°C by noon.\nA light breeze from the west.';

// A generation answer carrying `text`.
const geminiAnswer = (text) => ({
  candidates: [{ content: { parts: [{ text }], role: 'model' }, finishReason: 'STOP' }],
  modelVersion: 'gemini-2.0-flash',
});

test('subscribe, then the 07:00 run pushes London\'s new summary to the browser', async (t) => {
  const push = await startPushStandin();
  t.after(() => push.stop());
  const gemini = await startStandin('gemini');
  t.after(() => gemini.stop());
  const daemon = await startNotificationDaemon();
  t.after(() => daemon.stop());
  const profile = await launchProfile({ bus: daemon });
  t.after(() => profile.close());
  const { context } = profile;
  const fake = await installFakePush(context, { push });
  const first = context.pages()[0] || await context.newPage();

  // The browser is up first: the lead need only cover the service's start and one press.
  const sevenAt = Date.now() + LEAD_SECONDS * 1000;
  const service = await startService({ gemini, fakeClock: fakeClockBefore('07:00:00', { zone: 'Europe/London', leadSeconds: LEAD_SECONDS }) });
  t.after(() => service.stop());
  const { origin } = service;
  await service.waitForLog(/ INFO update job scheduled location=london$/);
  const before = await (await fetch(`${origin}/london`)).text();
  assert.ok(!before.includes('Fresh at seven'), 'the start-up summary is another one');

  // From now on generation answers with the morning's text.
  const mode = await fetch(`${gemini.origin}/__mode`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ mode: 'raw', status: 200, body: geminiAnswer(MORNING) }),
  });
  assert.equal(mode.status, 200);

  await context.grantPermissions(['notifications'], { origin });
  const channel = await openPushChannel(first, origin);
  const london = await openSummaryPage(context, origin, 'london', { page: first });
  await london.press({ response: ['POST', '/registrations'], label: SUBSCRIBED });
  const sub = fake.subscription;
  assert.ok(sub.endpoint.startsWith(`${push.origin}/push/`), sub.endpoint);
  assert.deepEqual(JSON.parse(london.requests.at(-1).body).subscription.keys, sub.keys);
  const lateBy = Date.now() - sevenAt;
  t.diagnostic(`subscribed ${-lateBy} ms before 07:00 on the service's clock`);
  assert.ok(lateBy < -500, `the press ended ${lateBy + 500} ms too close to 07:00 on the service's clock: raise LEAD_SECONDS`);

  const [message] = await push.messages({ id: subscriptionId(sub.endpoint), min: 1, timeoutMs: LEAD_SECONDS * 1000 + 15000 });
  assert.deepEqual({ verified: message.verified, errors: message.errors, bodyLength: message.bodyLength, status: message.status },
    { verified: true, errors: [], bodyLength: 4096, status: 201 });
  assertMorningDelivery(message.headers);
  assert.ok(Date.now() >= sevenAt - 1000, 'the push came before 07:00');

  // The page is rendered from the new summary too, and the title carries the
  // day's low and high that it shows.
  const after = await (await fetch(`${origin}/london`)).text();
  assert.ok(after.includes('Fresh at seven: London stays dry and bright, 15°C by noon.'), 'the page shows the new summary');
  const degrees = (term) => after.match(new RegExp(`<dt>${term}</dt><dd>(-?\\d+)°C`))[1];
  const title = degrees('Low') === degrees('High') ? `London: ${degrees('High')} °C` : `London: ${degrees('Low')}–${degrees('High')} °C`;
  assert.equal(message.payload, JSON.stringify({ summary: MORNING, location: 'london', title }));

  await channel.deliver(message.payload);
  const shown = await daemon.waitForShown(1);
  assert.deepEqual([shown.title, shown.text], [title, MORNING]);
  const held = await first.evaluate(async () => (await (await navigator.serviceWorker.ready).getNotifications())
    .map((n) => [n.title, n.body, n.data, n.tag]));
  assert.deepEqual(held, [[title, MORNING, 'london', 'london']]);
  assert.deepEqual(channel.errors, []);
});
