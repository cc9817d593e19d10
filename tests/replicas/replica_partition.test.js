'use strict';

// A replica cut off from the database in the middle of the morning's
// fan-out, by being stopped (SIGSTOP) for longer than its lease or by a
// partition between it and PostgreSQL alone: it stops sending within its
// lease, the others finish its shards, and when it comes back it neither
// runs the day again nor sends more than the recorded progress allows.

const test = require('node:test');
const assert = require('node:assert/strict');
const { until } = require('./support/poll');
const { generations, forecasts, LONDON_LAT } = require('./support/standin_calls');
const { LEAD_SECONDS, LEASE, REGISTRATIONS, summaryText, morningWithSubscribers, assertPayloads } = require('./support/morning');
const { SHARD_SIZE, WINDOW, repeatBound, allDelivered, shardHolder, pushedLine, firstToLog } = require('./support/fanout');
const { unavailable } = require('./support/netns');

const STOPPED_SENDING = / WARN stopped sending a shard: its lease could not be renewed\b/;
const SHARDS = REGISTRATIONS / SHARD_SIZE;

const sent = async (r) => r.metric('sunup_push_messages_total');

// Once the delivery is made, the replica holding the most shards, after
// every shard is claimed and some messages are out.
async function holderOnceUnderWay(c) {
  await firstToLog(c.replicas, new RegExp(` INFO pushing weather summary to subscribers count=${REGISTRATIONS} location=london$`),
    { timeoutMs: LEAD_SECONDS * 1000 + 30000, context: c.logs });
  return shardHolder(c, SHARDS);
}

// The run was made once, by whoever, and nobody ran it again.
async function assertOneRun(c) {
  assert.equal((await generations(c.gemini, 'London')).length, 1, `one generation for London\n${c.logs()}`);
  assert.equal((await forecasts(c.forecast, LONDON_LAT)).length, 1, 'one forecast request for London');
}

async function healthy(r) {
  await until(async () => (await r.adminCall('GET', '/healthz')).status === 200,
    { timeoutMs: 30000, what: `replica ${r.name}'s /healthz passing`, context: r.logs });
}

test('a replica stopped (SIGSTOP) past its lease while holding shards gives them up when it resumes', async (t) => {
  const text = summaryText();
  const c = await morningWithSubscribers(t, text);
  const { victim, held } = await holderOnceUnderWay(c);
  const before = await sent(victim);
  victim.signal('SIGSTOP');
  const survivors = c.replicas.filter((r) => r !== victim);

  await firstToLog(survivors, pushedLine(REGISTRATIONS), { timeoutMs: LEASE * 1000 + 60000, context: c.logs });
  const done = await allDelivered(c.push, REGISTRATIONS, { timeoutMs: 30000, context: c.logs });
  assert.equal(done.ids, REGISTRATIONS);
  assert.ok(survivors.some((r) => r.lines(/ INFO took over a shard\b/).length > 0), c.logs());

  victim.signal('SIGCONT');
  await victim.waitForLog(STOPPED_SENDING, { timeoutMs: 30000 });
  await healthy(victim);
  const after = await allDelivered(c.push, REGISTRATIONS, { timeoutMs: 30000, context: c.logs });
  // Besides what it had on its way when stopped, at most what was ready to
  // go the moment it woke, before it saw its deadline had passed.
  const bound = repeatBound(held) + WINDOW;
  t.diagnostic(`${held} shards held by the stopped replica, ${after.repeats} repeats, bound ${bound}`);
  assert.ok(after.repeats <= bound, `${after.repeats} repeats, more than ${bound} for ${held} shards held\n${c.logs()}`);
  // Answers to what it had on its way when stopped, and to what it started
  // on waking before it saw its deadline had passed; a few more came in
  // between the scrape and the stop.
  const since = (await sent(victim)) - before;
  assert.ok(since <= 2 * WINDOW + 16, `the stopped replica counted ${since} messages after it woke\n${victim.logs()}`);
  await assertPayloads(c.push, text);
  await assertOneRun(c);
});

test('a replica cut off from PostgreSQL alone stops sending within its lease; the others finish its shards', async (t) => {
  const why = unavailable();
  if (why) {
    t.skip(why);
    return;
  }
  const text = summaryText();
  const c = await morningWithSubscribers(t, text, { namespaces: true });
  const { victim, held } = await holderOnceUnderWay(c);
  const database = new URL(c.env.DATABASE_URL);
  victim.ns.partition(database.hostname, Number(database.port));
  const cutAt = Date.now();
  const survivors = c.replicas.filter((r) => r !== victim);

  await firstToLog(survivors, pushedLine(REGISTRATIONS), { timeoutMs: LEASE * 1000 + 60000, context: c.logs });
  const done = await allDelivered(c.push, REGISTRATIONS, { timeoutMs: 30000, context: c.logs });
  assert.equal(done.ids, REGISTRATIONS);
  assert.ok(survivors.some((r) => r.lines(/ INFO took over a shard\b/).length > 0), c.logs());
  await victim.waitForLog(STOPPED_SENDING, { timeoutMs: 30000 });

  // What the cut-off replica sent, as the relay to the push stand-in saw it.
  const fromVictim = () => c.relay.noted(victim.ns.address);
  const late = fromVictim().filter((at) => at > cutAt + LEASE * 1000);
  assert.deepEqual(late.map((at) => at - cutAt), [], `messages from the cut-off replica later than its lease\n${victim.logs()}`);
  const whileCut = fromVictim().filter((at) => at > cutAt).length;

  victim.ns.heal();
  const healedAt = Date.now();
  await healthy(victim);
  const after = await allDelivered(c.push, REGISTRATIONS, { timeoutMs: 30000, context: c.logs });
  assert.deepEqual(fromVictim().filter((at) => at > healedAt), [], 'nothing sent once back: the delivery was over');
  // Besides repeats of what it had sent before the cut, those it sent
  // while cut off (within its lease, as checked above).
  const bound = repeatBound(held) + whileCut;
  t.diagnostic(`${held} shards held by the cut-off replica, ${whileCut} sent while cut off, ${after.repeats} repeats, bound ${bound}`);
  assert.ok(after.repeats <= bound,
    `${after.repeats} repeats, more than ${bound} for ${held} shards held and ${whileCut} sent while cut off\n${c.logs()}`);
  await assertPayloads(c.push, text, { checked: false });
  await assertOneRun(c);
});
