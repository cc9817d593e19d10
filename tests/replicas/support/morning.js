'use strict';

// A group of replicas through London's 07:00 with thousands of London
// registrations stored before it: the day's run and its shared fan-out.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { fakeClockBefore } = require('../../browser/support/service');
const { startCluster } = require('./cluster');
const { standinSubscriptions, storeRegistrations } = require('./seed');
const { setMode, clearRequests, geminiText } = require('./standin_calls');
const { SHARD_SIZE } = require('./fanout');

// Seconds of the replicas' clock before 07:00: start-ups and storing the
// registrations fit within them, also under the sanitizer build.
const LEAD_SECONDS = 15;
const LEASE = 5;
// Three shards; the stand-in's answers take long enough that the fan-out
// lasts several seconds (a replica has at most 64 messages on their way:
// 320 a second at 200 ms each).
const REGISTRATIONS = 3 * SHARD_SIZE;
const PUSH_ARGS = ['--delay-ms', '200', '--count-ids'];

const morning = () => fakeClockBefore('07:00:00', { zone: 'Europe/London', leadSeconds: LEAD_SECONDS });

const summaryText = () => `Run ${crypto.randomBytes(4).toString('hex')}: a grey start, brighter by noon, and a dry evening.`;

// The group (startCluster's `options` besides), with Gemini answering `text`
// and no request of the start-ups left in the stand-ins' records.
async function morningWithSubscribers(t, text, options = {}) {
  let subs;
  const c = await startCluster(t, {
    lease: LEASE,
    fakeClock: morning(),
    pushArgs: PUSH_ARGS,
    ...options,
    prepare: async ({ push }) => { subs = await standinSubscriptions(push, REGISTRATIONS); },
  });
  storeRegistrations(c.pg, subs, { endpointOrigin: c.relay ? c.pushOrigin : null });
  await setMode(c.gemini, geminiText(text));
  await clearRequests(c.gemini);
  await clearRequests(c.forecast);
  assert.ok(!c.logs().includes('pushing weather summary'), 'the run began before the registrations were in: raise LEAD_SECONDS');
  return c;
}

// The stand-in's last records carry `text` for London, and pass its checks
// (`checked`: false when the endpoints name a relay, not the stand-in).
async function assertPayloads(push, text, { checked = true } = {}) {
  for (const r of await push.messages()) {
    const p = JSON.parse(r.payload);
    assert.deepEqual([p.summary, p.location], [text, 'london'], JSON.stringify(r));
    if (checked) assert.deepEqual([r.verified, r.errors], [true, []], JSON.stringify(r));
  }
}

module.exports = { LEAD_SECONDS, LEASE, REGISTRATIONS, PUSH_ARGS, morning, summaryText, morningWithSubscribers, assertPayloads };
