'use strict';

// Watching a fan-out shared by replicas: at the push stand-in (run with
// --count-ids) and in each replica's metrics.

const assert = require('node:assert/strict');
const { until } = require('./poll');
const { metricSum } = require('./replica');

// Ids a shard covers, and how often a holder records how far it got.
const SHARD_SIZE = 2000;
const PROGRESS_EVERY = 250;
// Messages one replica has on their way to one push service over HTTP/1.1
// at most: the connections it opens to one origin (the transport's
// maxH1ConnectionsPerOrigin), one request each.
const WINDOW = 64;

// Repeats a replica that vanished while holding `held` shards may cause:
// per shard, the ids past its last recorded progress that had gone out,
// that is those finished since the record (fewer than PROGRESS_EVERY) and
// those finished ahead of the contiguous watermark when it was recorded
// (fewer than WINDOW, as the next id was still on its way); and, over all
// its shards, those on their way when it vanished (at most WINDOW).
const repeatBound = (held) => held * (PROGRESS_EVERY + WINDOW) + WINDOW;

// How many messages have arrived at the stand-in so far, repeats included.
async function arrivals(push) {
  const records = await push.messages();
  return records.length === 0 ? 0 : records[records.length - 1].seq;
}

// Waits until the stand-in has answered every one of `count` subscriptions.
// Returns {ids, arrived, repeats} as they are then: call it once nothing is
// sending any more (the delivery is over, the replica that may still send
// has said it stopped).
async function allDelivered(push, count, { timeoutMs, context }) {
  let last = null;
  await until(async () => {
    last = await push.stats();
    return last.ids >= count;
  }, { timeoutMs, intervalMs: 200, what: `answers to all ${count} subscriptions`, context: () => `${JSON.stringify(last)}\n${context()}` });
  const arrived = await arrivals(push);
  return { ids: last.ids, arrived, repeats: arrived - count };
}

// Each replica's shard counters, read from its metrics.
async function shardCounts(replicas) {
  return Promise.all(replicas.map(async (r) => {
    if (!r.alive()) return { replica: r, claimed: 0, completed: 0, takenOver: 0, held: 0 };
    const text = await r.metricsText();
    const claimed = metricSum(text, 'sunup_shards_claimed_total');
    const completed = metricSum(text, 'sunup_shards_completed_total');
    return { replica: r, claimed, completed, takenOver: metricSum(text, 'sunup_shards_taken_over_total'), held: claimed - completed };
  }));
}

// Waits until every one of `shards` shards is claimed and the fan-out is
// under way (at least `minArrived` messages answered), then picks the replica
// holding the most unfinished shards. Fails when the fan-out is already
// over. Returns {victim, held}.
async function shardHolder(cluster, shards, { minArrived = 500, timeoutMs = 60000 } = {}) {
  const found = await until(async () => {
    const counts = await shardCounts(cluster.replicas);
    const claimed = counts.reduce((s, c) => s + c.claimed, 0);
    if (claimed < shards || (await cluster.push.stats()).answered < minArrived) return null;
    const best = counts.reduce((a, b) => (b.held > a.held ? b : a));
    return best.held > 0 ? best : null;
  }, { timeoutMs, intervalMs: 50, what: `all ${shards} shards claimed and ${minArrived} messages in`, context: cluster.logs });
  const left = (await cluster.push.stats()).ids;
  assert.ok(left < shards * SHARD_SIZE - SHARD_SIZE / 2,
    `the fan-out was nearly over (${left} subscriptions answered) before a holder could be picked: raise the push delay`);
  return { victim: found.replica, held: found.held };
}

// The line the replica finishing a delivery logs.
const pushedLine = (count, location = 'london') =>
  new RegExp(` INFO pushed weather summary to subscribers count=${count} location=${location}$`);

// Resolves with the first of `replicas` to log a line matching `pattern`.
function firstToLog(replicas, pattern, { timeoutMs, context }) {
  return Promise.any(replicas.map((r) => r.waitForLog(pattern, { timeoutMs }).then(() => r)))
    .catch(() => assert.fail(`no replica logged ${pattern} within ${timeoutMs} ms\n${context()}`));
}

module.exports = { SHARD_SIZE, PROGRESS_EVERY, WINDOW, repeatBound, arrivals, allDelivered, shardCounts, shardHolder, pushedLine, firstToLog };
