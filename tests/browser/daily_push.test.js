'use strict';

// The 07:00 run of the real service against the push stand-in, without a
// browser: every London subscriber gets the summary once, a full-size
// payload still fits, and the push service's answers are acted on (404 and
// 410 remove the registration, 500 is a logged failure).

const test = require('node:test');
const assert = require('node:assert/strict');
const { subscriptionId } = require('./support/standins');
const { startBeforeLondonMorning } = require('./support/service');
const { registrationOf } = require('./support/registrations');
const { assertMorningDelivery } = require('./support/delivery_headers');
const { startPostgres } = require('./support/postgres');

// Seconds of the service's clock before 07:00: its start-up and the six
// registrations fit well within them, also under the sanitizer build.
const LEAD_SECONDS = 8;

// {"summary":"…","location":"london","title":"London"} is 51 bytes around
// the text: this payload is the largest one a record holds. The forecast of
// the run has no hours, so the title is the city's name alone (with a day's
// figures it gains the day's range).
const LONGEST = 'Dry and bright. '.repeat(250).slice(0, 3993 - 51);

// On either store: the run reads the registrations, stores the summary and
// removes the refused ones through it.
async function morningRun(t, env) {
  const { push, gemini, service } = await startBeforeLondonMorning(t, LEAD_SECONDS, env);
  const { origin } = service;

  const answer = {
    candidates: [{ content: { parts: [{ text: LONGEST }], role: 'model' }, finishReason: 'STOP' }],
    modelVersion: 'gemini-2.0-flash',
  };
  const set = await fetch(`${gemini.origin}/__mode`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ mode: 'raw', status: 200, body: answer }),
  });
  assert.equal(set.status, 200);
  const noHours = await fetch(`${service.forecast.origin}/__mode`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ mode: 'emptyseries' }),
  });
  assert.equal(noHours.status, 200);

  // The mode each subscriber's push service answers with, and its cities.
  const plan = [
    { mode: 201, locations: ['london'] },
    { mode: 201, locations: ['paris', 'london'] },
    { mode: 404, locations: ['london'] },
    { mode: 410, locations: ['london', 'paris'] },
    { mode: 500, locations: ['london'] },
    { mode: 201, locations: ['paris'] },
  ];
  const subscribers = [];
  for (const p of plan) {
    const sub = await push.subscribe();
    const subscription = { endpoint: sub.endpoint, expirationTime: null, keys: sub.keys };
    const res = await fetch(`${origin}/registrations`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ subscription, locations: p.locations }),
    });
    assert.equal(res.status, 200);
    const { id } = await res.json();
    if (p.mode !== 201) await push.setMode(p.mode, { endpoint: sub.endpoint });
    subscribers.push({ ...p, id, subscription, pushId: subscriptionId(sub.endpoint) });
  }

  assert.ok(!service.logs().includes('pushing weather summary'), 'the run started before the registrations were in: raise LEAD_SECONDS');
  const londoners = subscribers.filter((s) => s.locations.includes('london'));
  await service.waitForLog(/ INFO pushed weather summary to subscribers count=5 location=london$/,
    { timeoutMs: LEAD_SECONDS * 1000 + 20000 });

  const records = await push.messages();
  assert.deepEqual(records.map((r) => r.id).sort(), londoners.map((s) => s.pushId).sort(), 'one message per London subscriber');
  for (const r of records) {
    const s = londoners.find((l) => l.pushId === r.id);
    assert.deepEqual({ status: r.status, verified: r.verified, errors: r.errors, bodyLength: r.bodyLength },
      { status: s.mode, verified: true, errors: [], bodyLength: 4096 });
    assert.equal(r.payload, JSON.stringify({ summary: LONGEST, location: 'london', title: 'London' }));
    assertMorningDelivery(r.headers);
    assert.equal(Buffer.byteLength(r.payload), 3993);
  }

  const logs = service.logs();
  for (const s of londoners) {
    const removed = logs.includes(`INFO removed expired web push subscription id=${s.id} location=london`);
    const failed = logs.includes(`WARN unable to send web push to subscription id=${s.id} location=london ` +
      'error="push service answered 500 Internal Server Error"');
    assert.deepEqual([removed, failed], [s.mode === 404 || s.mode === 410, s.mode === 500], `subscriber answering ${s.mode}`);
    const held = await registrationOf(origin, s.id, s.subscription);
    assert.equal(held.status, s.mode === 404 || s.mode === 410 ? 404 : 200, `registration of the ${s.mode} subscriber`);
  }
}

test('the 07:00 run pushes to every subscriber of the city and acts on the answers (SQLite)', async (t) => {
  await morningRun(t, {});
});

test('the 07:00 run pushes to every subscriber of the city and acts on the answers (PostgreSQL)', async (t) => {
  const { url } = await startPostgres(t);
  await morningRun(t, { DATABASE_URL: url });
});
