'use strict';

// Registrations in bulk, straight into PostgreSQL's subscriptions table:
// each a subscription the push stand-in made (so it decrypts and checks what
// arrives), with an id of the form the service makes (version-7 UUIDs,
// ascending).

const crypto = require('node:crypto');

// An id for the i-th of a batch made at `ms`: 48 bits of milliseconds, the
// version, then `i` in the 12 bits of rand_a and 62 random bits.
function registrationId(ms, i) {
  const hex = ms.toString(16).padStart(12, '0') + '7' + (i % 4096).toString(16).padStart(3, '0') +
    (8 + crypto.randomInt(4)).toString(16) + crypto.randomBytes(8).toString('hex').slice(1);
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20, 32)}`;
}

// Makes `count` stand-in subscriptions, `parallel` requests at a time.
async function standinSubscriptions(push, count, parallel = 16) {
  const out = new Array(count);
  let next = 0;
  const worker = async () => {
    while (next < count) {
      const i = next++;
      out[i] = await push.subscribe();
    }
  };
  await Promise.all(Array.from({ length: Math.min(parallel, count) }, worker));
  return out;
}

// Stores a registration for `locations` (a list) of each of `subs` (from
// standinSubscriptions) in `pg`, whose tables the service has made.
// `endpointOrigin` replaces the stand-in's own origin in the endpoints (a
// relay the test runs, say). Returns [{id, pushId, endpoint}] in id order.
function storeRegistrations(pg, subs, { locations = ['london'], endpointOrigin = null } = {}) {
  const count = subs.length;
  // Milliseconds apart, so that the ids ascend whatever the random bits.
  const start = Date.now() - count - 60000;
  const rows = subs.map((sub, i) => {
    const pushId = sub.endpoint.split('/').pop();
    const endpoint = endpointOrigin ? `${endpointOrigin}/push/${pushId}` : sub.endpoint;
    const json = JSON.stringify({ endpoint, keys: { auth: sub.keys.auth, p256dh: sub.keys.p256dh } });
    return { id: registrationId(start + i, i), pushId, endpoint, json };
  });
  // COPY's text format: nothing here needs escaping (no tab, newline or backslash).
  for (const r of rows) {
    if (/[\t\n\\]/.test(r.json)) throw new Error(`a subscription needs escaping for COPY: ${r.json}`);
  }
  const input = rows.map((r) => `${r.id}\t${locations.join(',')}\t${r.json}\n`).join('');
  pg.psql('COPY subscriptions (id, locations, subscription_json) FROM STDIN', { input });
  return rows.map(({ id, pushId, endpoint }) => ({ id, pushId, endpoint }));
}

module.exports = { standinSubscriptions, storeRegistrations, registrationId };
