'use strict';

// A reverse proxy in front of the service on loopback: started on free ports
// (again on others when one was taken meanwhile) and asked through TLS for the
// public host name HOST.

const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const { freePort, spawnOwned } = require('../../browser/support/processes');

const HOST = 'sunup.test';

// One request to the proxy, as a browser on https://HOST:PORT/ makes it (or
// on plain http with `plain`). Resolves {status, headers, body (Buffer)}.
function request(front, route, { ca, method = 'GET', body, headers = {}, plain = false, timeoutMs = 15000 } = {}) {
  const port = plain ? front.httpPort : front.httpsPort;
  const options = {
    host: '127.0.0.1', port, path: route, method, agent: false, timeout: timeoutMs,
    headers: { host: `${HOST}:${port}`, ...headers },
  };
  if (!plain) Object.assign(options, { servername: HOST, ca });
  return new Promise((resolve, reject) => {
    const req = (plain ? http : https).request(options, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${route}: no answer within ${timeoutMs} ms`)));
    req.on('error', reject);
    req.end(body);
  });
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// `configure({httpPort, httpsPort})` writes the proxy's files and returns
// {command, args, env?, logFile?}. Ready once /vapid answers `expectVapid`
// under a certificate from `ca`: only our proxy in front of our service can.
// Returns {httpPort, httpsPort, logs(), stop()}.
async function startOnFreePorts(name, configure, { ca, expectVapid, attempts = 5, timeoutMs = 30000 }) {
  for (let attempt = 1; attempt <= attempts; attempt++) {
    const httpPort = await freePort();
    let httpsPort;
    do httpsPort = await freePort(); while (httpsPort === httpPort);
    const run = configure({ httpPort, httpsPort });
    const proc = spawnOwned(run.command, run.args, { env: { ...process.env, ...run.env } });
    const logs = () => [proc.stdout.text, proc.stderr.text,
      run.logFile && fs.existsSync(run.logFile) ? fs.readFileSync(run.logFile, 'utf8') : ''].join('\n');
    const front = { httpPort, httpsPort, logs, stop: () => proc.stop() };
    const deadline = Date.now() + timeoutMs;
    let lastError = null;
    for (;;) {
      if (proc.child.exitCode !== null || proc.child.signalCode !== null) {
        if (/address already in use/i.test(logs())) break;
        throw new Error(`${name} ended before it served:\n${logs()}`);
      }
      try {
        const r = await request(front, '/vapid', { ca, timeoutMs: 5000 });
        if (r.status === 200 && r.body.toString('utf8') === expectVapid) return front;
        lastError = new Error(`/vapid answered ${r.status}`);
      } catch (e) {
        lastError = e;
      }
      if (Date.now() > deadline) {
        await proc.stop();
        throw new Error(`${name} did not serve within ${timeoutMs} ms (${lastError && lastError.message}):\n${logs()}`);
      }
      await pause(50);
    }
    await proc.stop();
  }
  throw new Error(`${name}: its ports were taken ${attempts} times`);
}

module.exports = { HOST, request, startOnFreePorts };
