'use strict';

// SIGTERM during the 07:00 fan-out: the service stops accepting, lets the
// fan-out end (here: when the push stand-in lets go of the held request),
// closes and exits 0; a second signal ends it at once.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startBeforeLondonMorning } = require('./support/service');

// Seconds of the service's clock before 07:00, for start-up and one registration.
const LEAD_SECONDS = 8;

// A service whose London fan-out is under way and held by the push stand-in.
async function serviceInFanOut(t) {
  const { push, service } = await startBeforeLondonMorning(t, LEAD_SECONDS);

  const sub = await push.subscribe();
  const res = await fetch(`${service.origin}/registrations`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ subscription: { endpoint: sub.endpoint, keys: sub.keys }, locations: ['london'] }),
  });
  assert.equal(res.status, 200);
  await push.setMode('hang', { endpoint: sub.endpoint });
  await service.waitForLog(/ INFO pushing weather summary to subscribers count=1 location=london$/,
    { timeoutMs: LEAD_SECONDS * 1000 + 20000 });
  await push.messages({ min: 1 });  // the message is at the stand-in, its answer held
  return { service, push };
}

test('SIGTERM waits for the running fan-out, then exits 0', async (t) => {
  const { service, push } = await serviceInFanOut(t);
  let exited = null;
  service.exited.then((e) => { exited = e; });

  service.signal('SIGTERM');
  await service.waitForLog(/ INFO shutting down$/);
  // New connections are refused once the server has stopped accepting.
  await assert.rejects(async () => {
    for (;;) {
      await fetch(`${service.origin}/`);
      await new Promise((r) => setImmediate(r));
    }
  });
  assert.equal(exited, null, 'the service ended while its fan-out was still held');

  await push.reset();  // lets go of the held request: the send fails, the fan-out ends
  const { code, signal } = await service.exited;
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, service.logs());
  const logs = service.logs();
  const order = [' INFO shutting down', ' INFO pushed weather summary to subscribers count=1 location=london', ' INFO stopped']
    .map((line) => logs.indexOf(line));
  assert.ok(order.every((i) => i >= 0) && order[0] < order[1] && order[1] < order[2], logs);
});

test('a second SIGTERM ends the service at once', async (t) => {
  const { service } = await serviceInFanOut(t);
  service.signal('SIGTERM');
  await service.waitForLog(/ INFO shutting down$/);
  service.signal('SIGTERM');
  const { signal } = await service.exited;
  assert.equal(signal, 'SIGTERM');
  assert.ok(!service.logs().includes(' INFO stopped'), service.logs());
});
