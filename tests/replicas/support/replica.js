'use strict';

// One Sunup process of a group sharing a database: its own working folder,
// public port and operator's address, optionally inside a network namespace
// of the test's own.

const http = require('node:http');
const { tempDir, freePort, spawnOwned } = require('../../browser/support/processes');
const { serviceBinary } = require('../../browser/support/service');
const { until } = require('./poll');

const IP = '/usr/sbin/ip';

// One request on a connection of its own, bounded in time.
function call(origin, method, path, { body, timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${origin}${path}`, { method, agent: false, timeout: timeoutMs,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${origin}${path}: no answer within ${timeoutMs} ms`)));
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// The sum of the samples of `name` whose labels include `labels`, read
// loosely from the text format for polling (tests that check the format
// itself read it with Prometheus' own parser).
function metricSum(text, name, labels = {}) {
  let sum = 0;
  for (const line of text.split('\n')) {
    const m = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$/.exec(line);
    if (!m || m[1] !== name) continue;
    const has = Object.entries(labels).every(([k, v]) => (m[2] || '').includes(`${k}="${v}"`));
    if (has) sum += Number(m[3]);
  }
  return sum;
}

// Starts the binary with `env` (the group's shared environment) and waits
// until both its public and its operator's listeners are up. `host`: the
// address it listens on; `netns`: the namespace it runs in.
async function startReplica({ name, env, host = '127.0.0.1', netns = null, readyTimeoutMs = 60000 }) {
  const dir = tempDir(`replica-${name}`);
  const port = await freePort();
  const own = { ...env, HOME: dir.path, HTTP_LISTEN_ADDRESS: host, ADMIN_LISTEN_ADDRESS: `${host}:0` };
  const argv = [serviceBinary(), '-port', String(port)];
  const proc = netns ? spawnOwned(IP, ['netns', 'exec', netns, ...argv], { cwd: dir.path, env: own })
    : spawnOwned(argv[0], argv.slice(1), { cwd: dir.path, env: own });
  const logs = () => `--- replica ${name} (pid ${proc.child.pid}) ---\n${proc.stderr.text}` +
    (proc.stdout.text ? `\nstdout:\n${proc.stdout.text}` : '');
  const waitForLog = (pattern, { timeoutMs = 15000 } = {}) =>
    proc.stderr.waitFor(pattern, { timeoutMs, child: proc.child, what: `log of replica ${name}` });
  let admin;
  try {
    await waitForLog(/ INFO server starting\b/, { timeoutMs: readyTimeoutMs });
    const line = await waitForLog(/ INFO admin server listening port=\d+$/, { timeoutMs: readyTimeoutMs });
    admin = `http://${host}:${/ port=(\d+)$/.exec(line)[1]}`;
  } catch (e) {
    await proc.stop();
    dir.remove();
    throw new Error(`replica ${name} did not start: ${e.message}\n${logs()}`);
  }
  const origin = `http://${host}:${port}`;
  const alive = () => proc.child.exitCode === null && proc.child.signalCode === null;
  const replica = {
    name,
    origin,
    admin,
    pid: proc.child.pid,
    logs,
    waitForLog,
    alive,
    exited: proc.exited,
    // Lines of its log matching `pattern`.
    lines: (pattern) => proc.stderr.text.split('\n').filter((l) => pattern.test(l)),
    get: (path, options) => call(origin, 'GET', path, options),
    post: (path, body, options) => call(origin, 'POST', path, { ...options, body }),
    adminCall: (method, path, options) => call(admin, method, path, options),
    metricsText: async () => {
      const res = await call(admin, 'GET', '/metrics');
      if (res.status !== 200) throw new Error(`replica ${name}: /metrics answered ${res.status}`);
      return res.text;
    },
    metric: async (metricName, labels) => metricSum(await replica.metricsText(), metricName, labels),
    signal: (sig) => proc.child.kill(sig),
    // SIGKILL, and resolves once it is gone.
    kill: async () => {
      proc.child.kill('SIGKILL');
      await proc.exited;
    },
    stop: async () => {
      if (alive()) proc.child.kill('SIGCONT');
      await proc.stop(5000);
      dir.remove();
    },
  };
  return replica;
}

// Waits until every replica's log has a line matching `pattern`.
async function allLogged(replicas, pattern, { timeoutMs = 30000 } = {}) {
  await Promise.all(replicas.map((r) => r.waitForLog(pattern, { timeoutMs })));
}

// Waits until `replica` answers GET `path` with 200 and a body containing `text`.
function serves(replica, path, text, { timeoutMs = 30000, intervalMs = 50 } = {}) {
  return until(async () => {
    const res = await replica.get(path);
    return res.status === 200 && res.text.includes(text);
  }, { timeoutMs, intervalMs, what: `replica ${replica.name} serving ${JSON.stringify(text)} on ${path}`, context: replica.logs });
}

module.exports = { startReplica, allLogged, serves, call, metricSum };
