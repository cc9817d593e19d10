'use strict';

// A group of Sunup replicas sharing one PostgreSQL server, the forecast and
// Gemini stand-ins and the push stand-in, each replica with the same
// environment and a folder and ports of its own. With `namespaces`, each
// replica runs in a network namespace of the test's own, and everything (the
// database, the stand-ins through relays) is reached at the host address of
// the first one's veth pair, by every replica alike; a test can then cut one
// replica off from the database alone.

const webpush = require('web-push');
const { startPostgres } = require('../../browser/support/postgres');
const { startStandin, startPushStandin } = require('../../browser/support/standins');
const { fakeClockEnv } = require('../../browser/support/service');
const { startReplica } = require('./replica');
const { startForwarder } = require('./forwarder');
const { makeNamespace } = require('./netns');

// The environment every replica shares.
function sharedEnv({ databaseURL, forecast, gemini, lease, fakeClock, extra }) {
  const vapid = webpush.generateVAPIDKeys();
  const env = {
    PATH: '/usr/bin:/bin',
    TZ: 'Europe/London',
    GEMINI_API_KEY: 'test-gemini-key',
    MET_API_USER_AGENT: 'sunup-tests/1.0 weather@example.org',
    VAPID_SUBJECT: 'weather@example.org',
    VAPID_PUBLIC_KEY_BASE64: vapid.publicKey,
    VAPID_PRIVATE_KEY_BASE64: vapid.privateKey,
    MET_API_BASE_URL: forecast,
    GOOGLE_GEMINI_BASE_URL: gemini,
    PUSH_ALLOW_PRIVATE_ENDPOINTS: '1',
    DATABASE_URL: databaseURL,
    ...(fakeClock ? fakeClockEnv(fakeClock) : {}),
  };
  if (lease !== null) env.CLAIM_LEASE_SECONDS = String(lease);
  for (const [k, v] of Object.entries(extra)) {
    if (v === undefined) delete env[k];
    else env[k] = String(v);
  }
  return env;
}

// Options: count (replicas, default 3), lease (CLAIM_LEASE_SECONDS, default
// 5; null leaves the service's own), fakeClock (see fakeClockBefore), pushArgs (the push stand-in's own),
// namespaces, env (more variables), prepare({pg, push, gemini, forecast})
// (run before the replicas start). Everything stops after test `t`. Returns
// {pg, push, gemini, forecast, replicas (each with its `ns` when in one),
// env, lease, pushOrigin, relay (of the push stand-in, with namespaces),
// logs()}.
async function startCluster(t, options = {}) {
  const { count = 3, lease = 5, fakeClock = null, pushArgs = [], namespaces = false, env: extra = {} } = options;
  const stoppers = [];
  const replicas = [];
  // Registered first, so it runs before the database's own stop.
  t.after(async () => {
    await Promise.all(replicas.map((r) => r.stop()));
    for (const stop of stoppers.reverse()) await stop();
  });

  const owner = { after: (fn) => stoppers.push(fn) };
  const spaces = namespaces ? Array.from({ length: count }, () => makeNamespace(owner)) : [];
  const hostAddress = namespaces ? spaces[0].hostAddress : '127.0.0.1';
  const pg = await startPostgres(t, namespaces
    ? { listenAddresses: ['127.0.0.1', hostAddress], trustedNetworks: spaces.map((n) => n.network) } : {});

  const forecast = await startStandin('forecast');
  stoppers.push(() => forecast.stop());
  const gemini = await startStandin('gemini');
  stoppers.push(() => gemini.stop());
  const push = await startPushStandin({ args: pushArgs });
  stoppers.push(() => push.stop());

  // Reached through relays on the host address when a replica is elsewhere.
  const reach = async (standin) => {
    if (!namespaces) return { origin: standin.origin };
    const relay = await startForwarder({ host: hostAddress, targetPort: standin.port });
    stoppers.push(() => relay.stop());
    return relay;
  };
  const [forecastAt, geminiAt, pushAt] = [await reach(forecast), await reach(gemini), await reach(push)];
  if (options.prepare) await options.prepare({ pg, push, gemini, forecast, pushOrigin: pushAt.origin });

  const env = sharedEnv({
    databaseURL: `postgresql://postgres@${hostAddress}:${pg.port}/sunup`,
    forecast: forecastAt.origin,
    gemini: geminiAt.origin,
    lease,
    fakeClock,
    extra,
  });
  await Promise.all(Array.from({ length: count }, async (_, i) => {
    const ns = spaces[i] || null;
    const r = await startReplica({ name: `r${i + 1}`, env, host: ns ? ns.address : '127.0.0.1', netns: ns ? ns.name : null });
    r.ns = ns;
    replicas.push(r);
  }));
  replicas.sort((a, b) => a.name.localeCompare(b.name));

  return {
    pg,
    push,
    gemini,
    forecast,
    replicas,
    env,
    lease,
    pushOrigin: pushAt.origin,
    relay: namespaces ? pushAt : null,
    logs: () => replicas.map((r) => r.logs()).join('\n'),
  };
}

module.exports = { startCluster };
