'use strict';

// Three replicas of the real service on one PostgreSQL server share the
// work instead of repeating it: the start-up summaries and the 07:00 run are
// made once between them, every replica serves what one of them stored, and
// every subscriber gets the morning's message once. Nothing fails here, so
// the leases are the service's own.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { fakeClockBefore } = require('../browser/support/service');
const { parseMetrics, sampleValue } = require('../browser/support/metrics_text');
const { startCluster } = require('./support/cluster');
const { serves } = require('./support/replica');
const { until } = require('./support/poll');
const { pushedLine, firstToLog } = require('./support/fanout');
const { setMode, clearRequests, generations, forecasts, geminiText, LONDON_LAT } = require('./support/standin_calls');

const CITIES = {
  london: 'London', sf: 'San Francisco', sj: 'San Jose', la: 'Los Angeles', nyc: 'New York City', tokyo: 'Tokyo',
  warsaw: 'Warsaw', zurich: 'Zurich', berlin: 'Berlin', dubai: 'Dubai', paris: 'Paris', stockholm: 'Stockholm',
  amsterdam: 'Amsterdam',
};

// Seconds of the replicas' clock before 07:00: three start-ups and the
// registrations fit within them, also under the sanitizer build.
const LEAD_SECONDS = 15;

// A sample of a replica's metrics, read by Prometheus' own parser (0 when absent).
async function scrape(replica, name, labels = {}) {
  return sampleValue(await parseMetrics(await replica.metricsText()), name, labels) ?? 0;
}

const escapeHTML = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
  .replace(/"/g, '&#34;').replace(/'/g, '&#39;');

const storedSummaries = (pg) => JSON.parse(pg.psql(
  "SELECT coalesce(json_object_agg(location, summary), '{}') FROM summaries").trim());

test('three replicas starting together on an empty database make each city\'s summary once and all serve every city', async (t) => {
  const c = await startCluster(t, { lease: null });
  // Every replica serves (the public server is the last thing it starts),
  // so each has been through its start-up summaries.
  const made = await generations(c.gemini);
  const perCity = Object.values(CITIES).map((city) => made.filter((r) => r.body.includes(`Mention ${city} in the summary`)).length);
  assert.deepEqual(perCity, Object.values(CITIES).map(() => 1), `one generation per city, ${made.length} in all\n${c.logs()}`);

  const stored = storedSummaries(c.pg);
  assert.deepEqual(Object.keys(stored).sort(), Object.keys(CITIES).sort());
  for (const r of c.replicas) {
    for (const [key, summary] of Object.entries(stored)) {
      await serves(r, `/${key}`, escapeHTML(summary.trim()), { timeoutMs: 10000 });
    }
  }
  assert.equal((await generations(c.gemini)).length, 13, 'no generation after the start-ups');
});

test('through 07:00 three replicas make London\'s run once and all serve it within 2 s; each subscriber gets it once', async (t) => {
  const c = await startCluster(t, { lease: null, fakeClock: fakeClockBefore('07:00:00', { zone: 'Europe/London', leadSeconds: LEAD_SECONDS }) });
  const text = `Morning run ${crypto.randomBytes(4).toString('hex')}: bright spells, a light breeze and a dry evening.`;
  // Gemini keeps the run's request until the others have tried to claim it.
  await setMode(c.gemini, { mode: 'hold' });
  await clearRequests(c.gemini);
  await clearRequests(c.forecast);

  // Registered through every replica; the Paris-only ones get nothing.
  const plan = ['london', 'london,paris', 'london', 'paris', 'london', 'london', 'london,paris', 'paris', 'london'];
  const subscribers = [];
  for (const [i, list] of plan.entries()) {
    const sub = await c.push.subscribe();
    const res = await c.replicas[i % 3].post('/registrations', { subscription: sub, locations: list.split(',') });
    assert.equal(res.status, 200, res.text);
    subscribers.push({ locations: list.split(','), pushId: sub.endpoint.split('/').pop() });
  }
  const londoners = subscribers.filter((s) => s.locations.includes('london'));
  assert.equal((await generations(c.gemini, 'London')).length, 0, 'the run began before the registrations were in: raise LEAD_SECONDS');

  // The two that lost the claim say so while the third waits for Gemini.
  const held = / INFO another replica holds the day's run\b.*location=london\b/;
  await until(() => c.replicas.filter((r) => r.lines(held).length > 0).length === 2,
    { timeoutMs: LEAD_SECONDS * 1000 + 30000, what: 'two replicas finding the run held', context: c.logs });
  await until(async () => (await generations(c.gemini, 'London')).length === 1,
    { timeoutMs: 20000, what: 'the run asking Gemini', context: c.logs });
  const [runner] = c.replicas.filter((r) => r.lines(held).length === 0);
  assert.deepEqual(await Promise.all(c.replicas.map((r) => scrape(r, 'sunup_run_claims_held'))),
    c.replicas.map((r) => (r === runner ? 1 : 0)), 'the day\'s run held by the replica running it alone');
  await setMode(c.gemini, geminiText(text));

  // When each replica first shows the run's summary.
  const shown = await Promise.all(c.replicas.map((r) => serves(r, '/london', escapeHTML(text),
    { timeoutMs: 30000, intervalMs: 25 }).then(() => Date.now())));
  const spread = Math.max(...shown) - Math.min(...shown);
  assert.ok(spread <= 2000, `the last replica showed the summary ${spread} ms after the first\n${c.logs()}`);

  // Whoever sent the last shard says the delivery is over.
  await firstToLog(c.replicas, pushedLine(londoners.length), { timeoutMs: 30000, context: c.logs });
  const records = await c.push.messages({ min: londoners.length });
  assert.deepEqual(records.map((r) => r.id).sort(), londoners.map((s) => s.pushId).sort(), 'one message per London subscriber');
  for (const r of records) {
    assert.deepEqual([r.verified, r.errors], [true, []], JSON.stringify(r));
    assert.deepEqual([JSON.parse(r.payload).summary, JSON.parse(r.payload).location], [text, 'london']);
  }
  const made = c.replicas.map((r) => r.lines(/ INFO pushing weather summary to subscribers .*location=london$/).length);
  assert.deepEqual(made, c.replicas.map((r) => (r === runner ? 1 : 0)), `one delivery, by the replica that ran the day\n${c.logs()}`);
  // One shard for six registrations, sent once; no claim left held.
  await until(async () => {
    const sum = async (name, labels) => (await Promise.all(c.replicas.map((r) => scrape(r, name, labels)))).reduce((a, b) => a + b, 0);
    assert.deepEqual([await sum('sunup_shards_claimed_total'), await sum('sunup_shards_completed_total'),
      await sum('sunup_shards_taken_over_total'), await sum('sunup_push_messages_total', { result: 'sent' }),
      await sum('sunup_run_claims_held')], [1, 1, 0, londoners.length, 0]);
    return true;
  }, { timeoutMs: 10000, what: 'the replicas\' counts after the delivery', context: c.logs });
  assert.equal((await forecasts(c.forecast, LONDON_LAT)).length, 1, 'one forecast request for London');
  assert.equal((await generations(c.gemini, 'London')).length, 1, 'one generation request for London');
  assert.equal(storedSummaries(c.pg).london, text);
});
