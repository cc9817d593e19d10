'use strict';

// Replicas that die, and a database that goes away, in the middle of the
// work: whatever was left is finished by the others, every subscriber still
// gets the morning's message, and repeats stay within what the recorded
// progress allows.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startCluster } = require('./support/cluster');
const { until } = require('./support/poll');
const { standinSubscriptions, storeRegistrations } = require('./support/seed');
const { setMode, clearRequests, generations, forecasts, geminiText, LONDON_LAT } = require('./support/standin_calls');
const { LEAD_SECONDS, LEASE, REGISTRATIONS, PUSH_ARGS, morning, summaryText, morningWithSubscribers, assertPayloads } = require('./support/morning');
const { SHARD_SIZE, repeatBound, allDelivered, shardCounts, shardHolder, pushedLine, firstToLog } = require('./support/fanout');

test('a replica killed while it sends shards: the others finish them, everyone gets the message, repeats stay bounded', async (t) => {
  const text = summaryText();
  const c = await morningWithSubscribers(t, text);
  await firstToLog(c.replicas, new RegExp(` INFO pushing weather summary to subscribers count=${REGISTRATIONS} location=london$`),
    { timeoutMs: LEAD_SECONDS * 1000 + 30000, context: c.logs });

  const { victim, held } = await shardHolder(c, REGISTRATIONS / SHARD_SIZE);
  await victim.kill();
  const killedAt = Date.now();
  const survivors = c.replicas.filter((r) => r !== victim);

  // The lease runs out, then the rest of the fan-out: at most the 6,000
  // messages at two replicas' 320 a second (64 on their way, 200 ms each).
  await firstToLog(survivors, pushedLine(REGISTRATIONS), { timeoutMs: LEASE * 1000 + 60000, context: c.logs });
  const finishedAfter = Date.now() - killedAt;
  const done = await allDelivered(c.push, REGISTRATIONS, { timeoutMs: 30000, context: c.logs });
  assert.equal(done.ids, REGISTRATIONS);
  const bound = repeatBound(held);
  t.diagnostic(`${held} shards held by the killed replica, ${done.repeats} repeats, bound ${bound}; over ${finishedAfter} ms after the kill`);
  assert.ok(done.repeats <= bound, `${done.repeats} repeats, more than ${bound} for ${held} shards held by the killed replica\n${c.logs()}`);
  await assertPayloads(c.push, text);

  const counts = await shardCounts(survivors);
  assert.ok(counts.reduce((s, x) => s + x.takenOver, 0) >= 1, `no survivor counts a shard taken over\n${c.logs()}`);
  assert.ok(survivors.some((r) => r.lines(/ INFO took over a shard\b/).length > 0), c.logs());
  // Made once and reported over once, whoever sent its last shard.
  const made = new RegExp(` INFO pushing weather summary to subscribers count=${REGISTRATIONS} location=london$`);
  assert.deepEqual([c.replicas.flatMap((r) => r.lines(made)).length, c.replicas.flatMap((r) => r.lines(pushedLine(REGISTRATIONS))).length],
    [1, 1], c.logs());
  assert.equal((await generations(c.gemini, 'London')).length, 1, 'one generation for London');
});

test('the replica running the day dies while Gemini answers: another takes the run over after the lease and delivers it', async (t) => {
  const text = summaryText();
  const c = await startCluster(t, { lease: LEASE, fakeClock: morning() });
  await setMode(c.gemini, { mode: 'hang' });
  await clearRequests(c.gemini);
  await clearRequests(c.forecast);
  const subscribers = [];
  for (let i = 0; i < 6; i++) {
    const sub = await c.push.subscribe();
    const res = await c.replicas[i % 3].post('/registrations', { subscription: sub, locations: ['london'] });
    assert.equal(res.status, 200, res.text);
    subscribers.push(sub.endpoint.split('/').pop());
  }
  assert.equal((await generations(c.gemini, 'London')).length, 0, 'the run began too early: raise LEAD_SECONDS');

  // The two that lost the claim say so; the third is asking Gemini.
  const held = / INFO another replica holds the day's run\b.*location=london\b/;
  await until(() => c.replicas.filter((r) => r.lines(held).length > 0).length === 2,
    { timeoutMs: LEAD_SECONDS * 1000 + 30000, what: 'two replicas losing the claim', context: c.logs });
  await until(async () => (await generations(c.gemini, 'London')).length === 1,
    { timeoutMs: 20000, what: 'the claimant asking Gemini', context: c.logs });
  const [claimant] = c.replicas.filter((r) => r.lines(held).length === 0);
  await claimant.kill();
  await setMode(c.gemini, geminiText(text));
  const survivors = c.replicas.filter((r) => r !== claimant);

  await firstToLog(survivors, / INFO took over the day's run\b.*location=london\b/, { timeoutMs: LEASE * 1000 + 30000, context: c.logs });
  await firstToLog(survivors, pushedLine(subscribers.length), { timeoutMs: 30000, context: c.logs });
  const records = await c.push.messages({ min: subscribers.length });
  assert.deepEqual(records.map((r) => r.id).sort(), [...subscribers].sort(), 'one message per subscriber');
  await assertPayloads(c.push, text);
  const stored = JSON.parse(c.pg.psql("SELECT json_build_object('s', summary) FROM summaries WHERE location = 'london'").trim()).s;
  assert.equal(stored, text);
  assert.equal((await generations(c.gemini, 'London')).length, 2, 'the hung generation and the one after the takeover');
  assert.equal((await forecasts(c.forecast, LONDON_LAT)).length, 2);
  assert.equal(survivors.filter((r) => r.lines(/ INFO took over the day's run\b.*location=london\b/).length > 0).length, 1, c.logs());
});

test('PostgreSQL restarted in the middle of a push-now: the fan-out completes once it is back', async (t) => {
  let subs;
  const c = await startCluster(t, {
    lease: LEASE,
    pushArgs: PUSH_ARGS,
    prepare: async ({ push }) => { subs = await standinSubscriptions(push, REGISTRATIONS); },
  });
  storeRegistrations(c.pg, subs);
  const [operator] = c.replicas;
  const pushed = await operator.adminCall('POST', '/push/london');
  assert.deepEqual([pushed.status, pushed.text], [200, `pushed the london summary to ${REGISTRATIONS} subscribers\n`]);

  await shardHolder(c, REGISTRATIONS / SHARD_SIZE, { minArrived: 300 });
  await c.pg.stop();
  // Every replica says it cannot reach its store, and holders stop sending.
  for (const r of c.replicas) {
    await until(async () => (await r.adminCall('GET', '/healthz')).status === 503,
      { timeoutMs: 20000, what: `replica ${r.name}'s /healthz failing`, context: r.logs });
  }
  await firstToLog(c.replicas, / WARN stopped sending a shard: its lease could not be renewed\b/,
    { timeoutMs: LEASE * 1000 + 20000, context: c.logs });
  c.pg.start();

  await firstToLog(c.replicas, pushedLine(REGISTRATIONS), { timeoutMs: LEASE * 1000 + 90000, context: c.logs });
  const done = await allDelivered(c.push, REGISTRATIONS, { timeoutMs: 30000, context: c.logs });
  assert.equal(done.ids, REGISTRATIONS);
  assert.equal(c.replicas.flatMap((r) => r.lines(pushedLine(REGISTRATIONS))).length, 1, 'the delivery reported over once');
  for (const r of c.replicas) {
    await until(async () => (await r.adminCall('GET', '/healthz')).status === 200,
      { timeoutMs: 20000, what: `replica ${r.name}'s /healthz passing again`, context: r.logs });
  }
});
