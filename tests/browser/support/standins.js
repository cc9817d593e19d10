'use strict';

// Starts the local stand-ins of tools/standins/ (forecast, gemini, push) and
// talks to the push stand-in's control routes.

const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const { REPO_ROOT, spawnOwned } = require('./processes');

// Runs tools/standins/<name>.js on a free loopback port, with `args` of its
// own (the push stand-in's --delay-ms, say). Returns {name, origin, port,
// stop(), logs()}; the stand-in also ends when this process does (its stdin
// closes).
async function startStandin(name, { timeoutMs = 10000, args = [] } = {}) {
  const script = path.join(REPO_ROOT, 'tools', 'standins', `${name}.js`);
  if (!fs.existsSync(script)) throw new Error(`stand-in ${name}: ${script} does not exist`);
  const proc = spawnOwned(process.execPath, [script, '--port', '0', '--exit-on-stdin-close', ...args], { cwd: REPO_ROOT });
  const logs = () => `stdout:\n${proc.stdout.text}\nstderr:\n${proc.stderr.text}`;
  let line;
  try {
    line = await proc.stdout.waitFor(/^listening /, { timeoutMs, child: proc.child, what: 'first line' });
  } catch (e) {
    await proc.stop();
    throw new Error(`stand-in ${name} did not start: ${e.message}\n${logs()}`);
  }
  const m = /^listening (\S+):(\d+)$/.exec(line);
  if (!m) {
    await proc.stop();
    throw new Error(`stand-in ${name}: unexpected first line ${JSON.stringify(line)}`);
  }
  return {
    name,
    origin: `http://${m[1]}:${m[2]}`,
    port: Number(m[2]),
    stop: () => proc.stop(),
    logs,
  };
}

async function request(origin, method, route, body) {
  const res = await fetch(origin + route, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(35000),
  });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`${method} ${route}: status ${res.status}: ${text}`);
  return JSON.parse(text);
}

// The last path segment of a stand-in endpoint.
const subscriptionId = (endpoint) => endpoint.split('/').pop();

// A running push stand-in with its control routes as methods:
//   subscribe()                    -> {endpoint, keys: {p256dh, auth}}
//   messages({id, min, timeoutMs}) -> records (waits for `min` of them)
//   setMode(mode, {id|endpoint})   -> mode 201, 404, 410, 500 or 'hang', for
//                                     all or one subscription (null drops it)
//   reset()                        -> forgets records and modes
//   stats()                        -> its /__stats
// `options`: startStandin's.
async function startPushStandin(options) {
  const standin = await startStandin('push', options);
  const { origin } = standin;
  return Object.assign(standin, {
    subscribe: () => request(origin, 'POST', '/__subscriptions'),
    async messages({ id, min, timeoutMs = min === undefined ? undefined : 10000 } = {}) {
      const q = new URLSearchParams();
      if (id !== undefined) q.set('id', id);
      if (min !== undefined) q.set('min', String(min));
      if (timeoutMs !== undefined) q.set('timeoutMs', String(timeoutMs));
      const records = await request(origin, 'GET', `/__messages?${q}`);
      if (min !== undefined && records.length < min) {
        throw new Error(`push stand-in: ${records.length} of ${min} messages arrived within ${timeoutMs} ms`);
      }
      return records;
    },
    setMode(mode, { id, endpoint } = {}) {
      const body = { mode };
      if (id !== undefined) body.id = id;
      if (endpoint !== undefined) body.id = subscriptionId(endpoint);
      return request(origin, 'POST', '/__mode', body);
    },
    reset: () => request(origin, 'POST', '/__reset'),
    stats: () => request(origin, 'GET', '/__stats'),
  });
}

// web-push speaks only https; this agent hands it a plain socket, so its own
// request code reaches the plain-http stand-in unchanged:
// webpush.sendNotification(sub, payload, {agent: new PlainHttpAgent(), ...}).
class PlainHttpAgent extends https.Agent {
  createConnection(options) {
    return net.connect(options.port, options.host);
  }
}

module.exports = { startStandin, startPushStandin, subscriptionId, PlainHttpAgent };
