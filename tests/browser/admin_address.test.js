'use strict';

// The operator's address (ADMIN_LISTEN_ADDRESS) of the real service, without
// a browser: /healthz through a slow start-up, /metrics against what the test
// made happen, and POST /push/london against the push stand-in.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const { startStandin, startPushStandin, subscriptionId } = require('./support/standins');
const { startService } = require('./support/service');
const { parseMetrics, sampleValue } = require('./support/metrics_text');

// One request on a connection of its own ("Connection: close"), so that the
// service's count of open connections goes back to zero after it.
function call(origin, method, path, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${origin}${path}`, {
      method,
      agent: false,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      timeout: 30000,
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${path}: no answer`)));
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

async function setMode(standin, mode) {
  const res = await call(standin.origin, 'POST', '/__mode', mode);
  assert.equal(res.status, 200, res.text);
}

async function scrape(admin) {
  const res = await call(admin, 'GET', '/metrics');
  assert.equal(res.status, 200);
  assert.match(res.headers['content-type'], /^text\/plain; version=0\.0\.4/);
  return parseMetrics(res.text);
}

// Scrapes until `check(samples)` holds; the last failure when it never does.
async function scrapeUntil(admin, check, { timeoutMs = 20000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const samples = await scrape(admin);
    try {
      check(samples);
      return samples;
    } catch (e) {
      if (Date.now() > deadline) throw e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

const answers = (samples, cls) => sampleValue(samples, 'sunup_http_responses_total', { class: cls });
const pushes = (samples, result) => sampleValue(samples, 'sunup_push_messages_total', { result });
const openConnections = (samples) => sampleValue(samples, 'sunup_http_open_connections');

test('health, metrics and push-now on the admin address follow what happened', async (t) => {
  const push = await startPushStandin();
  t.after(() => push.stop());
  const gemini = await startStandin('gemini');
  t.after(() => gemini.stop());
  // The start-up summaries wait until the test lets them go.
  await setMode(gemini, { mode: 'hold' });
  const startedAt = Date.now() / 1000;
  const service = await startService({
    gemini,
    env: { ADMIN_LISTEN_ADDRESS: '127.0.0.1:0' },
    readyLog: / INFO admin server listening port=\d+$/,
  });
  t.after(() => service.stop());
  const admin = `http://127.0.0.1:${/ port=(\d+)$/.exec(service.readyLine)[1]}`;
  const { origin } = service;

  // Before the summaries exist.
  let health = await call(admin, 'GET', '/healthz');
  assert.equal(health.status, 503);
  assert.match(health.text, /^no summary yet for ([a-z]+, ){12}[a-z]+\n$/);
  assert.ok(health.text.includes('london'));
  assert.equal((await call(admin, 'POST', '/push/london')).status, 409);
  let samples = await scrape(admin);
  assert.equal(samples.filter((s) => s.name === 'sunup_summary_updates_total').length, 0);

  await setMode(gemini, { mode: 'ok' });
  const healthDeadline = Date.now() + 30000;
  for (;;) {
    health = await call(admin, 'GET', '/healthz');
    if (health.status === 200 || Date.now() > healthDeadline) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual([health.status, health.text], [200, 'ok\n'], service.logs());

  // After the start-up: one successful update per location, nothing else.
  samples = await scrapeUntil(admin, (s) => assert.equal(openConnections(s), 0));
  const updates = samples.filter((s) => s.name === 'sunup_summary_updates_total');
  assert.equal(updates.length, 13);
  for (const u of updates) assert.deepEqual([u.labels.result, u.value], ['success', 1], JSON.stringify(u));
  const stamps = samples.filter((s) => s.name === 'sunup_summary_last_success_timestamp_seconds');
  assert.deepEqual(stamps.map((s) => s.labels.location).sort(), updates.map((u) => u.labels.location).sort());
  for (const s of stamps) assert.ok(s.value >= Math.floor(startedAt) && s.value <= Date.now() / 1000 + 1, JSON.stringify(s));
  for (const r of ['sent', 'gone', 'failed']) assert.equal(pushes(samples, r), 0, r);
  for (const c of ['1xx', '2xx', '3xx', '4xx', '5xx']) assert.equal(answers(samples, c), 0, c);
  assert.equal(sampleValue(samples, 'sunup_registrations_stored'), 0);
  assert.equal(samples.filter((s) => s.family === 'sunup_fanout_duration_seconds').length, 0);

  // Subscribers, each with the answer its push service gives.
  const plan = [
    { mode: 201, locations: ['london'] },
    { mode: 201, locations: ['paris', 'london'] },
    { mode: 410, locations: ['london'] },
    { mode: 500, locations: ['london'] },
    { mode: 201, locations: ['london', 'nyc'] },
    { mode: 201, locations: ['paris'] },
  ];
  const londoners = [];
  for (const p of plan) {
    const sub = await push.subscribe();
    const res = await call(origin, 'POST', '/registrations', { subscription: sub, locations: p.locations });
    assert.equal(res.status, 200, res.text);
    if (p.mode !== 201) await push.setMode(p.mode, { endpoint: sub.endpoint });
    if (p.locations.includes('london')) londoners.push(subscriptionId(sub.endpoint));
  }
  assert.equal((await call(origin, 'GET', '/no-such-page')).status, 404);

  const pushed = await call(admin, 'POST', '/push/london');
  assert.deepEqual([pushed.status, pushed.text], [200, 'pushed the london summary to 5 subscribers\n']);
  const records = await push.messages({ min: londoners.length });
  assert.deepEqual(records.map((r) => r.id).sort(), [...londoners].sort(), 'one message per London subscriber');
  const payloads = records.map((r) => JSON.parse(r.payload));
  for (const p of payloads) assert.equal(p.location, 'london');
  assert.ok(payloads[0].summary.length > 0);
  assert.ok(payloads.every((p) => p.summary === payloads[0].summary), 'every subscriber gets the same summary');
  for (const r of records) assert.deepEqual([r.verified, r.errors], [true, []]);

  // After the fan-out: 3 sent, the 410 one gone and removed, the 500 one failed.
  samples = await scrapeUntil(admin, (s) => assert.equal(openConnections(s), 0));
  assert.deepEqual(['sent', 'gone', 'failed'].map((r) => pushes(samples, r)), [3, 1, 1]);
  assert.equal(sampleValue(samples, 'sunup_registrations_stored'), plan.length - 1);
  assert.equal(sampleValue(samples, 'sunup_fanout_duration_seconds_count', { location: 'london' }), 1);
  assert.ok(sampleValue(samples, 'sunup_fanout_duration_seconds_sum', { location: 'london' }) > 0);
  assert.equal(samples.filter((s) => s.name === 'sunup_fanout_duration_seconds_count').length, 1, 'only London fanned out');
  assert.deepEqual(['1xx', '2xx', '3xx', '4xx', '5xx'].map((c) => answers(samples, c)), [0, plan.length, 0, 1, 0]);
  assert.equal(samples.filter((s) => s.name === 'sunup_summary_updates_total').length, 13, 'no update since');

  // Connections held open without a request count as open, and stop counting when closed.
  const sockets = await Promise.all([1, 2].map(() => new Promise((resolve, reject) => {
    const s = net.connect(service.port, '127.0.0.1', () => resolve(s));
    s.on('error', reject);
  })));
  await scrapeUntil(admin, (s) => assert.equal(openConnections(s), 2));
  for (const s of sockets) s.destroy();
  await scrapeUntil(admin, (s) => assert.equal(openConnections(s), 0));
});

test('without ADMIN_LISTEN_ADDRESS the public port has no operator paths', async (t) => {
  const service = await startService({ env: { ADMIN_LISTEN_ADDRESS: undefined } });
  t.after(() => service.stop());
  const cases = [['GET', '/metrics', 404], ['GET', '/healthz', 404], ['POST', '/push/london', 405]];
  for (const [method, path, status] of cases) {
    assert.equal((await call(service.origin, method, path)).status, status, `${method} ${path}`);
  }
  assert.ok(!service.logs().includes('admin server'), service.logs());
});
