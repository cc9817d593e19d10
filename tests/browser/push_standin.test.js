'use strict';

// The push stand-in against independent senders: web-push as a whole, and
// messages shaped like the service's (one 4096-byte record) built from
// http_ece and web-push's VAPID headers, with one fault at a time.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const ece = require('http_ece');
const webpush = require('web-push');
const { startPushStandin, subscriptionId, PlainHttpAgent } = require('./support/standins');

const SUBJECT = 'mailto:weather@example.org';
const PAYLOAD = JSON.stringify({ summary: 'Sunny, 21°C at noon \u2600', location: 'london' });

function sendWithWebPush(subscription, vapid, extra = {}) {
  return webpush.sendNotification(subscription, PAYLOAD, {
    TTL: 30,
    agent: new PlainHttpAgent(),
    vapidDetails: { subject: SUBJECT, publicKey: vapid.publicKey, privateKey: vapid.privateKey },
    ...extra,
  });
}

// One aes128gcm record padded so the body is exactly 4096 bytes.
function paddedBody(subscription, payload = PAYLOAD) {
  const plain = Buffer.from(payload);
  const sender = crypto.createECDH('prime256v1');
  sender.generateKeys();
  return ece.encrypt(plain, {
    version: 'aes128gcm',
    dh: subscription.keys.p256dh,
    privateKey: sender,
    authSecret: subscription.keys.auth,
    rs: 4096,
    pad: 4096 - 86 - 16 - 1 - plain.length,
  });
}

// A VAPID token signed here, for claims web-push refuses to make.
function signedToken(claims, vapid) {
  const enc = (v) => Buffer.from(JSON.stringify(v)).toString('base64url');
  const input = `${enc({ typ: 'JWT', alg: 'ES256' })}.${enc(claims)}`;
  const pub = Buffer.from(vapid.publicKey, 'base64url');
  const key = crypto.createPrivateKey({
    key: { kty: 'EC', crv: 'P-256', d: vapid.privateKey, x: pub.subarray(1, 33).toString('base64url'), y: pub.subarray(33).toString('base64url') },
    format: 'jwk',
  });
  const sig = crypto.sign('sha256', Buffer.from(input), { key, dsaEncoding: 'ieee-p1363' });
  return `vapid t=${input}.${sig.toString('base64url')}, k=${vapid.publicKey}`;
}

async function post(endpoint, headers, body) {
  const res = await fetch(endpoint, { method: 'POST', headers, body });
  await res.arrayBuffer();
  return res.status;
}

const now = () => Math.floor(Date.now() / 1000);

test('push stand-in', async (t) => {
  const push = await startPushStandin();
  t.after(() => push.stop());
  const vapid = webpush.generateVAPIDKeys();
  const audience = push.origin;
  const goodHeaders = (endpointVapid = vapid) => ({
    'Content-Encoding': 'aes128gcm',
    'Content-Type': 'application/octet-stream',
    TTL: '30',
    ...webpush.getVapidHeaders(audience, SUBJECT, endpointVapid.publicKey, endpointVapid.privateKey, 'aes128gcm'),
  });

  await t.test('decrypts and verifies a message from web-push', async () => {
    await push.reset();
    const sub = await push.subscribe();
    assert.match(sub.endpoint, new RegExp(`^${push.origin}/push/[A-Za-z0-9_-]+$`));
    assert.equal(Buffer.from(sub.keys.p256dh, 'base64url').length, 65);
    assert.equal(Buffer.from(sub.keys.auth, 'base64url').length, 16);

    const before = now();
    const res = await sendWithWebPush(sub, vapid);
    assert.equal(res.statusCode, 201);

    const [m] = await push.messages({ min: 1 });
    assert.equal(m.id, subscriptionId(sub.endpoint));
    assert.equal(m.known, true);
    assert.equal(m.payload, PAYLOAD);
    assert.equal(m.verified, true);
    assert.equal(m.headers.ttl, '30');
    assert.equal(m.jwtClaims.aud, push.origin);
    assert.equal(m.jwtClaims.sub, SUBJECT);
    assert.ok(m.jwtClaims.exp >= before + 12 * 3600 && m.jwtClaims.exp <= now() + 12 * 3600, `exp ${m.jwtClaims.exp}`);
    // web-push sends the shortest record, not a full 4096-byte one: the only complaint.
    assert.deepEqual(m.errors, [`the body is ${m.bodyLength} bytes, not 4096`]);
  });

  await t.test('a message shaped like the service\'s passes every check', async () => {
    await push.reset();
    const sub = await push.subscribe();
    const body = paddedBody(sub);
    assert.equal(body.length, 4096);
    assert.equal(await post(sub.endpoint, goodHeaders(), body), 201);
    const [m] = await push.messages({ min: 1 });
    assert.deepEqual(m.errors, []);
    assert.equal(m.verified, true);
    assert.equal(m.bodyLength, 4096);
    assert.equal(m.payload, PAYLOAD);
  });

  await t.test('names each fault of a message', async () => {
    const other = webpush.generateVAPIDKeys();
    const otherSub = await push.subscribe();
    const cases = [
      { name: 'content coding', headers: { 'Content-Encoding': 'aesgcm' }, error: /^Content-Encoding is "aesgcm"/, verified: true },
      { name: 'content type', headers: { 'Content-Type': 'text/plain' }, error: /^Content-Type is "text\/plain"/, verified: true },
      { name: 'no TTL', headers: { TTL: undefined }, error: /^no TTL header$/, verified: true },
      { name: 'TTL not a number', headers: { TTL: '30s' }, error: /^TTL is "30s"/, verified: true },
      {
        name: 'token signed by another key',
        headers: (h) => ({ Authorization: h.Authorization.replace(/k=.*$/, `k=${other.publicKey}`) }),
        error: /signature does not verify/, verified: false,
      },
      {
        name: 'padded key',
        headers: (h) => ({ Authorization: h.Authorization.replace(/k=.*$/, `k=${Buffer.from(vapid.publicKey, 'base64url').toString('base64')}`) }),
        error: /"k" key is not unpadded base64url/, verified: false,
      },
      {
        name: 'another audience',
        headers: () => webpush.getVapidHeaders('http://127.0.0.1:1', SUBJECT, vapid.publicKey, vapid.privateKey, 'aes128gcm'),
        error: /"aud" is "http:\/\/127\.0\.0\.1:1"/, verified: false,
      },
      {
        name: 'expired token',
        headers: () => webpush.getVapidHeaders(audience, SUBJECT, vapid.publicKey, vapid.privateKey, 'aes128gcm', now() - 60),
        error: /token expired/, verified: false,
      },
      {
        name: 'expiry more than a day ahead',
        headers: () => ({ Authorization: signedToken({ aud: audience, exp: now() + 25 * 3600, sub: SUBJECT }, vapid) }),
        error: /more than 24 hours ahead/, verified: false,
      },
      {
        name: 'subject without a scheme',
        headers: () => ({ Authorization: signedToken({ aud: audience, exp: now() + 3600, sub: 'weather@example.org' }, vapid) }),
        error: /"sub" is "weather@example\.org"/, verified: false,
      },
      { name: 'encrypted for another subscription', body: () => paddedBody(otherSub), error: /^decryption failed/, verified: true },
    ];
    for (const c of cases) {
      await push.reset();
      const sub = await push.subscribe();
      const base = goodHeaders();
      const headers = { ...base, ...(typeof c.headers === 'function' ? c.headers(base) : c.headers) };
      for (const k of Object.keys(headers)) if (headers[k] === undefined) delete headers[k];
      const body = c.body ? c.body(sub) : paddedBody(sub);
      assert.equal(await post(sub.endpoint, headers, body), 201, c.name);
      const [m] = await push.messages({ min: 1 });
      assert.equal(m.errors.length, 1, `${c.name}: ${JSON.stringify(m.errors)}`);
      assert.match(m.errors[0], c.error, c.name);
      assert.equal(m.verified, c.verified, c.name);
    }
  });

  await t.test('answers by the mode set, for all or one subscription', async () => {
    await push.reset();
    const a = await push.subscribe();
    const b = await push.subscribe();
    const statusOf = (sub) => sendWithWebPush(sub, vapid).then((r) => r.statusCode, (e) => e.statusCode);

    for (const mode of [404, 410, 500, 201]) {
      await push.setMode(mode);
      assert.equal(await statusOf(a), mode, `global ${mode}`);
    }
    await push.setMode(410, { endpoint: b.endpoint });
    assert.deepEqual([await statusOf(a), await statusOf(b)], [201, 410]);
    await push.setMode(null, { endpoint: b.endpoint });
    assert.equal(await statusOf(b), 201);

    const unknown = { ...a, endpoint: `${push.origin}/push/no-such-id` };
    assert.equal(await statusOf(unknown), 404);
    const records = await push.messages();
    const last = records[records.length - 1];
    assert.deepEqual([last.id, last.known, last.status, last.verified], ['no-such-id', false, 404, true]);
    assert.deepEqual(last.errors.filter((e) => !/bytes, not 4096/.test(e)), ['no such subscription']);
  });

  await t.test('holds a message unanswered until reset', async () => {
    await push.reset();
    const sub = await push.subscribe();
    await push.setMode('hang', { endpoint: sub.endpoint });
    const sent = sendWithWebPush(sub, vapid).then(() => 'answered', (e) => e.code || e.message);
    const [m] = await push.messages({ id: subscriptionId(sub.endpoint), min: 1 });
    assert.equal(m.status, 'hang');
    assert.equal(m.payload, PAYLOAD);
    await push.reset();
    assert.equal(await sent, 'ECONNRESET');
    assert.deepEqual(await push.messages(), []);
    assert.equal((await sendWithWebPush(sub, vapid)).statusCode, 201);
  });

  await t.test('refuses unknown modes', async () => {
    await assert.rejects(push.setMode(302), /status 400/);
    await assert.rejects(push.setMode(201, { id: 'no-such-id' }), /status 404/);
  });
});
