#!/usr/bin/env node
'use strict';
// Local stand-in for a browser vendor's Web Push service. One file past 400
// lines: the checks a real push service makes and the fault modes the tests
// steer share the routes' state, and splitting them would pass it around.
//
//   node tools/standins/push.js --port 0 [--host 127.0.0.1] [--exit-on-stdin-close]
//        [--tls-cert FILE --tls-key FILE [--http1-only] [--max-streams N]]
//        [--delay-ms N] [--no-checks] [--workers N] [--count-ids] [--window BYTES] [--idle-ms N]
//
// Prints "listening 127.0.0.1:PORT" first. With a certificate it also serves
// the same routes over TLS, HTTP/2 with HTTP/1.1 by ALPN (only HTTP/1.1 with
// --http1-only), prints "tls localhost:PORT" second, and the endpoints it
// makes point there. --max-streams sets SETTINGS_MAX_CONCURRENT_STREAMS.
// --delay-ms holds every push answer that long; --no-checks skips decryption
// and token checks and answers unknown ids like known ones (for benches).
// --workers N serves from N processes sharing the ports, so that a bench's
// sender, not this stand-in, is what runs out of cores; each has its own
// subscriptions, records, modes and stats, so it is for benches only.
// --count-ids keeps every answered id, for /__stats to tell how many got
// more than one answer. --window gives each HTTP/2 connection a receive
// window of that many bytes instead of 64 KiB, as large push services do.
// --idle-ms N ends an HTTP/2 connection quiet for that long with GOAWAY
// (NO_ERROR), as Go's servers do with an idle timeout.
// Routes:
//   POST /__subscriptions  makes a subscription and answers its W3C JSON form,
//                          {"endpoint": ".../push/<id>", "keys": {"p256dh", "auth"}};
//                          the receiver's private key and auth secret stay here
//   POST /push/<id>        a push message: checked, decrypted and recorded, then
//                          answered by the mode in force (unknown ids get 404)
//   GET  /__messages       the records, oldest first; ?id=<id> keeps one
//                          subscription's, ?min=N&timeoutMs=T waits (at most 30 s)
//                          until at least N records are there
//   POST /__mode           {"mode": 201|404|410|429|500|503|"hang"|"refuse"|"goaway"|"drop"|"settings"}
//                          for every subscription, or with "id" (or "endpoint")
//                          for one; "mode": null drops a subscription's own
//                          mode. "retryAfter" gives 429/503 a Retry-After value;
//                          "times": N goes back to 201 after N uses. "refuse"
//                          resets the stream with REFUSED_STREAM; "goaway" sends
//                          GOAWAY naming this stream as the last one processed,
//                          and leaves later ones unanswered (refused); "drop" destroys
//                          the connection without an answer (HTTP/2 only); "settings"
//                          sends SETTINGS_MAX_CONCURRENT_STREAMS = "streams" on the
//                          message's connection, then answers 201
//   GET  /__stats          {peakInFlight, peakStreams, sessions, answered, peakAfterSettings}:
//                          most push requests held at once, most on one connection;
//                          most streams open on a connection when one began after
//                          the client acknowledged a "settings" mode's SETTINGS;
//                          with --count-ids also {ids, repeats}: distinct ids
//                          answered, and answers to an id already answered
//   POST /__reset          forgets the records, modes and stats, ends held requests
//
// A record: {seq, at, id, known, status, answered, version, headers, bodyLength,
// payload, jwtClaims, verified, errors}; `at` is the arrival in ms since the
// epoch, `answered` says the answer went out. `verified` says the VAPID token is sound (ES256 signature
// by the "k" key, audience, expiry, subject); `errors` lists every check that
// failed, the body length of 4096 bytes among them. The answer follows the
// mode whatever the checks found, so a test sees both what a sender did wrong
// and how it copes with each answer.

const cluster = require('node:cluster');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const http2 = require('node:http2');
const https = require('node:https');
const ece = require('http_ece');
const { parseArgs, serve } = require('./common');

const MAX_BODY = 1024 * 1024;
const MAX_RECORDS = 1000;
const MAX_SUBSCRIPTIONS = 10000;
const MAX_WAIT_MS = 30000;
const MAX_EXPIRY_SECONDS = 24 * 60 * 60;
const BODY_LENGTH = 4096;
const MODES = new Set([201, 404, 410, 429, 500, 503, 'hang', 'refuse', 'goaway', 'drop', 'settings']);

const B64URL = /^[A-Za-z0-9_-]*$/;

function fromB64url(text, what, errors) {
  if (!B64URL.test(text)) {
    errors.push(`${what} is not unpadded base64url`);
    return null;
  }
  return Buffer.from(text, 'base64url');
}

// "vapid t=<token>, k=<key>" (RFC 8292 section 3).
function parseAuthorization(value, errors) {
  const m = /^vapid\s+(.*)$/i.exec(value || '');
  if (!m) {
    errors.push(value ? 'Authorization is not of the "vapid" scheme' : 'no Authorization header');
    return null;
  }
  const params = {};
  for (const part of m[1].split(',')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    params[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  if (!params.t) errors.push('Authorization has no "t" parameter');
  if (!params.k) errors.push('Authorization has no "k" parameter');
  return params.t && params.k ? params : null;
}

// Checks the VAPID token; true when signature and claims are all sound.
function verifyVapid(authorization, audience, nowSeconds, record) {
  const errors = record.errors;
  const before = errors.length;
  const auth = parseAuthorization(authorization, errors);
  if (!auth) return false;

  const key = fromB64url(auth.k, 'the "k" key', errors);
  let publicKey = null;
  if (key) {
    if (key.length !== 65 || key[0] !== 4) {
      errors.push(`the "k" key is ${key.length} bytes, not an uncompressed P-256 point`);
    } else {
      try {
        publicKey = crypto.createPublicKey({
          key: { kty: 'EC', crv: 'P-256', x: key.subarray(1, 33).toString('base64url'), y: key.subarray(33).toString('base64url') },
          format: 'jwk',
        });
      } catch (e) {
        errors.push(`the "k" key is not a P-256 point: ${e.message}`);
      }
    }
  }

  const parts = auth.t.split('.');
  if (parts.length !== 3) {
    errors.push(`the token has ${parts.length} parts, not 3`);
    return false;
  }
  const [h, c, s] = parts.map((p, i) => fromB64url(p, ['the token header', 'the token claims', 'the token signature'][i], errors));
  let header = null;
  try {
    header = h && JSON.parse(h.toString('utf8'));
    record.jwtClaims = c && JSON.parse(c.toString('utf8'));
  } catch (e) {
    errors.push(`the token is not JSON: ${e.message}`);
  }
  if (header) {
    if (header.alg !== 'ES256') errors.push(`the token's "alg" is ${JSON.stringify(header.alg)}, not "ES256"`);
    if (header.typ !== undefined && header.typ !== 'JWT') errors.push(`the token's "typ" is ${JSON.stringify(header.typ)}`);
  }
  if (s && s.length !== 64) errors.push(`the token signature is ${s.length} bytes, not 64`);
  else if (s && publicKey) {
    const ok = crypto.verify('sha256', Buffer.from(`${parts[0]}.${parts[1]}`), { key: publicKey, dsaEncoding: 'ieee-p1363' }, s);
    if (!ok) errors.push('the token signature does not verify with the "k" key');
  }

  const claims = record.jwtClaims;
  if (claims && typeof claims === 'object') {
    if (claims.aud !== audience) errors.push(`the token's "aud" is ${JSON.stringify(claims.aud)}, not ${JSON.stringify(audience)}`);
    if (!Number.isInteger(claims.exp)) errors.push(`the token's "exp" is ${JSON.stringify(claims.exp)}, not a whole number`);
    else if (claims.exp <= nowSeconds) errors.push(`the token expired ${nowSeconds - claims.exp} s ago`);
    else if (claims.exp > nowSeconds + MAX_EXPIRY_SECONDS) errors.push(`the token's "exp" is more than 24 hours ahead`);
    if (typeof claims.sub !== 'string' || !/^(mailto:|https:)/.test(claims.sub)) {
      errors.push(`the token's "sub" is ${JSON.stringify(claims.sub)}, not a mailto: or https: address`);
    }
  } else if (c) {
    errors.push('the token claims are not a JSON object');
  }
  return errors.length === before;
}

function checkHeaders(headers, errors) {
  if (headers['content-encoding'] !== 'aes128gcm') {
    errors.push(`Content-Encoding is ${JSON.stringify(headers['content-encoding'] ?? null)}, not "aes128gcm"`);
  }
  if (headers['content-type'] !== 'application/octet-stream') {
    errors.push(`Content-Type is ${JSON.stringify(headers['content-type'] ?? null)}, not "application/octet-stream"`);
  }
  if (headers.ttl === undefined) errors.push('no TTL header');
  else if (!/^[0-9]+$/.test(headers.ttl)) errors.push(`TTL is ${JSON.stringify(headers.ttl)}, not a number of seconds`);
  // RFC 8030 sections 5.3 and 5.4.
  if (headers.urgency !== undefined && !['very-low', 'low', 'normal', 'high'].includes(headers.urgency)) {
    errors.push(`Urgency is ${JSON.stringify(headers.urgency)}, not one of very-low, low, normal and high`);
  }
  if (headers.topic !== undefined && !/^[A-Za-z0-9_-]{1,32}$/.test(headers.topic)) {
    errors.push(`Topic is ${JSON.stringify(headers.topic)}, not 1 to 32 characters of the URL-safe base64 alphabet`);
  }
}

// RFC 8188 section 2.1 header block, then the records (RFC 8291).
function decryptBody(body, sub, errors) {
  if (body.length < 21 || body.length < 21 + body[20]) {
    errors.push('the body is too short for an aes128gcm header');
    return null;
  }
  const rs = body.readUInt32BE(16);
  if (rs !== BODY_LENGTH) errors.push(`the record size is ${rs}, not ${BODY_LENGTH}`);
  if (body[20] !== 65) errors.push(`the key id is ${body[20]} bytes, not a 65-byte public key`);
  try {
    return ece.decrypt(body, { version: 'aes128gcm', privateKey: sub.ecdh, authSecret: sub.auth }).toString('utf8');
  } catch (e) {
    errors.push(`decryption failed: ${e.message}`);
    return null;
  }
}

// The stand-in's own options, then the shared ones.
function splitArgs(argv) {
  const own = { cert: null, key: null, http1Only: false, maxStreams: null, delayMs: 0, checks: true, workers: 1, countIds: false, window: 0, idleMs: 0 };
  const rest = [];
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--tls-cert') own.cert = argv[++i];
    else if (a === '--tls-key') own.key = argv[++i];
    else if (a === '--http1-only') own.http1Only = true;
    else if (a === '--max-streams') own.maxStreams = Number(argv[++i]);
    else if (a === '--delay-ms') own.delayMs = Number(argv[++i]);
    else if (a === '--no-checks') own.checks = false;
    else if (a === '--workers') own.workers = Number(argv[++i]);
    else if (a === '--count-ids') own.countIds = true;
    else if (a === '--window') own.window = Number(argv[++i]);
    else if (a === '--idle-ms') own.idleMs = Number(argv[++i]);
    else rest.push(a);
  }
  return { own, args: parseArgs(rest) };
}

function main() {
  const { own, args } = splitArgs(process.argv.slice(2));
  const subscriptions = new Map(); // id -> {ecdh, auth, mode}
  let globalMode = 201;
  let records = [];
  let seq = 0;
  let origin = '';
  let pushOrigin = '';
  const held = new Set();
  const stats = { inFlight: 0, peakInFlight: 0, peakStreams: 0, sessions: 0, answered: 0, repeats: 0, peakAfterSettings: 0 };
  const answeredIds = new Set();
  const waiters = new Set();

  const sendJSON = (res, status, value) => {
    const data = Buffer.from(JSON.stringify(value));
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': data.length });
    res.end(data);
  };
  const sendText = (res, status, text, headers = {}) => {
    const data = Buffer.from(text);
    res.writeHead(status, Object.assign({ 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': data.length }, headers));
    res.end(data);
  };

  function wake() {
    for (const w of waiters) w.check();
  }

  function messagesRoute(url, res) {
    const id = url.searchParams.get('id');
    const min = Number(url.searchParams.get('min') || 0);
    const timeoutMs = Math.min(Number(url.searchParams.get('timeoutMs') || 0), MAX_WAIT_MS);
    const pick = () => (id === null ? records : records.filter((r) => r.id === id));
    if (pick().length >= min || !(timeoutMs > 0)) return sendJSON(res, 200, pick());
    const w = {
      check() {
        if (pick().length < min) return;
        done();
      },
    };
    const timer = setTimeout(() => done(), timeoutMs);
    const done = () => {
      clearTimeout(timer);
      waiters.delete(w);
      if (!res.writableEnded && !res.destroyed) sendJSON(res, 200, pick());
    };
    res.on('close', () => { clearTimeout(timer); waiters.delete(w); });
    waiters.add(w);
  }

  function modeRoute(body, res) {
    let m;
    try {
      m = JSON.parse(body.toString('utf8'));
    } catch (e) {
      return sendJSON(res, 400, { error: `not JSON: ${e.message}` });
    }
    if (!m || typeof m !== 'object') return sendJSON(res, 400, { error: 'expected an object' });
    const mode = typeof m.mode === 'string' && /^[0-9]+$/.test(m.mode) ? Number(m.mode) : m.mode;
    let id = m.id;
    if (id === undefined && typeof m.endpoint === 'string') id = m.endpoint.split('/').pop();
    if (id !== undefined) {
      const sub = subscriptions.get(id);
      if (!sub) return sendJSON(res, 404, { error: `no subscription ${JSON.stringify(id)}` });
      if (mode !== null && !MODES.has(mode)) return sendJSON(res, 400, { error: `unknown mode ${JSON.stringify(m.mode)}` });
      if (mode === 'settings' && !(Number.isInteger(m.streams) && m.streams >= 0)) {
        return sendJSON(res, 400, { error: 'mode "settings" needs "streams", a whole number' });
      }
      sub.mode = mode;
      sub.retryAfter = m.retryAfter === undefined ? null : String(m.retryAfter);
      sub.times = Number.isInteger(m.times) ? m.times : null;
      sub.streams = Number.isInteger(m.streams) ? m.streams : null;
      return sendJSON(res, 200, { id, mode });
    }
    if (!MODES.has(mode)) return sendJSON(res, 400, { error: `unknown mode ${JSON.stringify(m.mode)}` });
    globalMode = mode;
    return sendJSON(res, 200, { mode });
  }

  // The mode for one message of `sub`; a mode given for a number of times
  // runs out.
  function takeMode(sub) {
    // Benches post to ids the stand-in never made.
    if (!sub) return { mode: own.checks ? 404 : globalMode };
    if (sub.mode === null || sub.mode === undefined) return { mode: globalMode };
    const taken = { mode: sub.mode, retryAfter: sub.retryAfter, streams: sub.streams };
    if (sub.times !== null && sub.times !== undefined && --sub.times <= 0) {
      sub.mode = null;
      sub.times = null;
    }
    return taken;
  }

  function pushRoute(id, req, body, res) {
    const sub = subscriptions.get(id);
    const stream = req.stream;
    const session = stream && stream.session;
    // Past a GOAWAY's last-stream-id nothing is processed.
    const dropped = () => session && session.lastProcessed !== undefined && stream.id > session.lastProcessed;
    // Node's binding must not reset a stream or end a session while it is
    // still reading frames: the reset sends at once, and a GOAWAY waiting to
    // go out then frees streams the read is still using (heap corruption
    // that ends this process). So both wait for the next turn of the loop.
    const refuse = () => setImmediate(() => {
      if (!stream.destroyed && !stream.closed) stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
    });
    if (dropped()) return refuse();
    const { mode, retryAfter, streams } = takeMode(sub);
    if (mode === 'refuse' && stream) return refuse();

    const record = {
      seq: ++seq,
      at: Date.now(),
      id,
      known: Boolean(sub),
      status: null,
      answered: false,
      version: req.httpVersion,
      headers: req.headers,
      bodyLength: body.length,
      payload: null,
      jwtClaims: null,
      verified: false,
      errors: [],
    };
    if (own.checks) {
      checkHeaders(req.headers, record.errors);
      record.verified = verifyVapid(req.headers.authorization, pushOrigin || origin, Math.floor(Date.now() / 1000), record);
      if (body.length !== BODY_LENGTH) record.errors.push(`the body is ${body.length} bytes, not ${BODY_LENGTH}`);
      if (sub) record.payload = decryptBody(body, sub, record.errors);
      else record.errors.push('no such subscription');
    }
    record.status = mode;
    if (records.length >= MAX_RECORDS) records.shift();
    records.push(record);
    wake();

    if (mode === 'hang') {
      held.add(res);
      res.on('close', () => held.delete(res));
      return;
    }
    if (mode === 'drop' && session) return setImmediate(() => session.destroy());
    // Once per value and connection: Node ends a session that has too many
    // unacknowledged SETTINGS. Counted from the acknowledgement, as the
    // client may begin streams under the old limit until it reads the new.
    if (mode === 'settings' && session && !session.destroyed && session.sentStreams !== streams) {
      session.sentStreams = streams;
      session.settings({ maxConcurrentStreams: streams }, () => { session.settingsAcked = true; });
    }
    if (mode === 'goaway' && session && !session.destroyed) {
      // Streams above this one are dropped unanswered, even those begun.
      session.lastProcessed = stream.id;
      session.goaway(http2.constants.NGHTTP2_NO_ERROR, stream.id);
    }
    stats.inFlight++;
    stats.peakInFlight = Math.max(stats.peakInFlight, stats.inFlight);
    if (session) {
      session.open = (session.open || 0) + 1;
      stats.peakStreams = Math.max(stats.peakStreams, session.open);
    }
    const answer = () => {
      stats.inFlight--;
      if (session) session.open--;
      if (dropped()) return refuse();
      if (res.destroyed || res.writableEnded || (stream && (stream.destroyed || stream.closed))) return;
      record.answered = true;
      stats.answered++;
      if (own.countIds) {
        if (answeredIds.has(id)) stats.repeats++;
        else answeredIds.add(id);
      }
      const status = mode === 'goaway' || mode === 'settings' ? 201 : mode;
      if (status === 201) return sendText(res, 201, '', { Location: `/message/${record.seq}` });
      const texts = { 404: 'no such subscription\n', 410: 'push subscription has unsubscribed or expired\n', 429: 'slow down\n',
        500: 'internal error\n', 503: 'unavailable\n' };
      return sendText(res, status, texts[status], retryAfter ? { 'Retry-After': retryAfter } : {});
    };
    if (own.delayMs > 0) setTimeout(answer, own.delayMs);
    else answer();
  }

  const handle = (req, res) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        sendText(res, 413, 'body too large\n');
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => {
      if (size > MAX_BODY) return;
      const body = Buffer.concat(chunks);
      let url;
      let pushId = null;
      try {
        url = new URL(req.url, origin);
        const push = /^\/push\/([^/]+)$/.exec(url.pathname);
        if (push) pushId = decodeURIComponent(push[1]);
      } catch (e) {
        return sendText(res, 400, `bad request target: ${e.message}\n`);
      }
      if (pushId !== null && req.method === 'POST') return pushRoute(pushId, req, body, res);
      if (url.pathname === '/__subscriptions' && req.method === 'POST') {
        if (subscriptions.size >= MAX_SUBSCRIPTIONS) return sendJSON(res, 503, { error: 'too many subscriptions' });
        const id = crypto.randomBytes(16).toString('base64url');
        const ecdh = crypto.createECDH('prime256v1');
        ecdh.generateKeys();
        const auth = crypto.randomBytes(16);
        subscriptions.set(id, { ecdh, auth, mode: null });
        return sendJSON(res, 200, {
          endpoint: `${pushOrigin || origin}/push/${id}`,
          keys: { p256dh: ecdh.getPublicKey().toString('base64url'), auth: auth.toString('base64url') },
        });
      }
      if (url.pathname === '/__messages' && req.method === 'GET') return messagesRoute(url, res);
      if (url.pathname === '/__stats' && req.method === 'GET') {
        const counted = own.countIds ? { ids: answeredIds.size, repeats: stats.repeats } : {};
        return sendJSON(res, 200, Object.assign({ peakInFlight: stats.peakInFlight, peakStreams: stats.peakStreams,
          sessions: stats.sessions, answered: stats.answered, peakAfterSettings: stats.peakAfterSettings }, counted));
      }
      if (url.pathname === '/__mode' && req.method === 'POST') return modeRoute(body, res);
      if (url.pathname === '/__reset' && req.method === 'POST') {
        records = [];
        globalMode = 201;
        Object.assign(stats, { peakInFlight: 0, peakStreams: 0, sessions: 0, answered: 0, repeats: 0, peakAfterSettings: 0 });
        answeredIds.clear();
        for (const sub of subscriptions.values()) sub.mode = null;
        for (const r of held) r.destroy();
        return sendJSON(res, 200, {});
      }
      return sendText(res, 404, 'not found\n');
    });
  };

  const server = http.createServer(handle);
  let secure = null;
  if (own.cert) {
    const tls = { cert: fs.readFileSync(own.cert), key: fs.readFileSync(own.key) };
    if (own.http1Only) {
      secure = https.createServer(tls, handle);
    } else {
      const settings = own.maxStreams ? { maxConcurrentStreams: own.maxStreams } : {};
      secure = http2.createSecureServer(Object.assign({ allowHTTP1: true, settings }, tls), handle);
    }
    secure.on('connection', (socket) => {
      stats.sessions++;
      // Answers go out as they are made, not held for the peer's ACK.
      socket.setNoDelay(true);
    });
    // A client that resets streams or goes away mid-answer is no reason to
    // end the stand-in: errors of sessions and streams are dropped.
    secure.on('session', (session) => {
      if (own.window) session.setLocalWindowSize(own.window);
      session.on('error', () => {});
      // Every stream from its HEADERS to its close, as the protocol counts
      // it: never more than the client counts.
      session.live = 0;
      session.on('stream', (stream) => {
        stream.on('error', () => {});
        session.live++;
        if (session.settingsAcked) stats.peakAfterSettings = Math.max(stats.peakAfterSettings, session.live);
        stream.on('close', () => { session.live--; });
      });
    });
    secure.on('tlsClientError', () => {});
    if (own.idleMs > 0 && !own.http1Only) {
      secure.setTimeout(own.idleMs);
      secure.on('timeout', (session) => { if (!session.destroyed && !session.closed) session.close(); });
    }
  }

  serve(server, args, 'push stand-in', {
    onListening: (host, port) => {
      origin = `http://${host}:${port}`;
      if (!secure) return;
      // The second line follows the first: serve prints it after this.
      secure.listen(0, args.host, () => {
        pushOrigin = `https://localhost:${secure.address().port}`;
        process.stdout.write(`tls localhost:${secure.address().port}\n`);
      });
    },
    cleanup: () => { for (const r of held) r.destroy(); },
  });
}

// Forks the workers and passes on the first one's address lines (every
// worker's are the same: the ports are shared); ends them when it ends.
function primary(workers, lines) {
  cluster.setupPrimary({ silent: true });
  let relayed = false;
  const children = [];
  for (let i = 0; i < workers; i++) {
    const w = cluster.fork();
    children.push(w);
    w.process.stderr.pipe(process.stderr);
    let text = '';
    w.process.stdout.on('data', (chunk) => {
      if (relayed) return;
      text += chunk;
      if (text.split('\n').length <= lines) return;
      relayed = true;
      process.stdout.write(text.split('\n').slice(0, lines).join('\n') + '\n');
    });
    w.on('exit', (code, signal) => {
      if (stopping) return;
      process.stderr.write(`push stand-in: a worker ended (${signal || code})\n`);
      stop(1);
    });
  }
  let stopping = false;
  const stop = (code = 0) => {
    stopping = true;
    for (const w of children) w.process.kill();
    process.exit(code);
  };
  process.on('SIGTERM', () => stop());
  process.on('SIGINT', () => stop());
  if (process.argv.includes('--exit-on-stdin-close')) {
    process.stdin.on('end', () => stop());
    process.stdin.on('error', () => stop());
    process.stdin.resume();
  }
}

const { own } = splitArgs(process.argv.slice(2));
if (own.workers > 1 && cluster.isPrimary) primary(own.workers, own.cert ? 2 : 1);
else main();
