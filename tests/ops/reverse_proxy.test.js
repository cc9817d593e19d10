'use strict';

// The built service behind the reverse-proxy configurations of contrib/, each
// used as shipped with only the host name, ports and certificate changed, in
// a scratch folder on loopback. A self-signed certificate made by openssl
// stands in for the real one; Node's TLS client checks it.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { REPO_ROOT, tempDir } = require('../browser/support/processes');
const { startService } = require('../browser/support/service');
const { startPostgres } = require('../browser/support/postgres');
const { HOST, startOnFreePorts, request } = require('./support/front');

// Applies each [pattern, replacement] to `text`; a pattern that matches
// nothing means the shipped file changed shape and the test no longer tests it.
function edit(text, replacements) {
  for (const [pattern, replacement] of replacements) {
    assert.match(text, pattern, `the shipped configuration no longer holds ${pattern}`);
    text = text.replace(pattern, replacement);
  }
  return text;
}

const shipped = (file) => fs.readFileSync(path.join(REPO_ROOT, 'contrib', file), 'utf8');

// `upstreams`: how the shipped upstream servers become those of the test,
// as edit() pairs; by default the one service on `upstreamPort`.
function nginx({ dir, cert, key, upstreamPort, httpPort, httpsPort, file = 'nginx/sunup.conf', upstreams }) {
  const site = edit(shipped(file), [
    [/listen 80;/, `listen 127.0.0.1:${httpPort};`],
    [/listen \[::\]:80;/, ''],
    [/listen 443 ssl http2;/, `listen 127.0.0.1:${httpsPort} ssl http2;`],
    [/listen \[::\]:443 ssl http2;/, ''],
    ...(upstreams || [[/server 127\.0\.0\.1:8080;/, `server 127.0.0.1:${upstreamPort};`]]),
    [/\/etc\/letsencrypt\/live\/your\.domain\/fullchain\.pem/, cert],
    [/\/etc\/letsencrypt\/live\/your\.domain\/privkey\.pem/, key],
    [/your\.domain/g, HOST],
  ]);
  fs.writeFileSync(path.join(dir, 'sunup.conf'), site);
  // One process: no worker that drops to another user and loses access here.
  const temp = (name) => `${name}_temp_path ${path.join(dir, `${name}_temp`)};`;
  fs.writeFileSync(path.join(dir, 'nginx.conf'), `daemon off;
master_process off;
pid ${path.join(dir, 'nginx.pid')};
error_log ${path.join(dir, 'error.log')} notice;
events { worker_connections 64; }
http {
  access_log ${path.join(dir, 'access.log')};
  ${['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map(temp).join('\n  ')}
  include ${path.join(dir, 'sunup.conf')};
}
`);
  return {
    command: 'nginx',
    args: ['-p', `${dir}/`, '-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'error.log')],
    logFile: path.join(dir, 'error.log'),
  };
}

function caddy({ dir, cert, key, upstreamPort, httpPort, httpsPort }) {
  const site = edit(shipped('caddy/Caddyfile'), [
    [/^your\.domain \{$/m, `https://${HOST}:${httpsPort} {\n\tbind 127.0.0.1\n\ttls ${cert} ${key}`],
    [/reverse_proxy 127\.0\.0\.1:8080/, `reverse_proxy 127.0.0.1:${upstreamPort}`],
  ]);
  // No admin endpoint, no trust-store changes, no listener off loopback.
  const global = `{
\tadmin off
\tskip_install_trust
\tauto_https disable_redirects
\thttp_port ${httpPort}
\thttps_port ${httpsPort}
\tstorage file_system ${path.join(dir, 'storage')}
}
`;
  fs.writeFileSync(path.join(dir, 'Caddyfile'), global + site);
  return {
    command: 'caddy',
    args: ['run', '--adapter', 'caddyfile', '--config', path.join(dir, 'Caddyfile')],
    env: { HOME: dir, XDG_DATA_HOME: path.join(dir, 'data'), XDG_CONFIG_HOME: path.join(dir, 'config') },
  };
}

const PROXIES = [
  { name: 'nginx', configure: nginx, redirectsPlainHttp: true },
  { name: 'caddy', configure: caddy, redirectsPlainHttp: false },
];

let service;
let certDir;
let tls;

before(async () => {
  service = await startService();
  certDir = tempDir('cert');
  tls = { cert: path.join(certDir.path, 'cert.pem'), key: path.join(certDir.path, 'key.pem') };
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-days', '2', '-subj', `/CN=${HOST}`, '-addext', `subjectAltName=DNS:${HOST}`,
    '-keyout', tls.key, '-out', tls.cert], { stdio: ['ignore', 'ignore', 'pipe'] });
  tls.ca = fs.readFileSync(tls.cert);
});

after(async () => {
  if (service) await service.stop();
  if (certDir) certDir.remove();
});

const direct = (route) => fetch(service.origin + route, { signal: AbortSignal.timeout(15000) })
  .then(async (r) => ({ status: r.status, body: Buffer.from(await r.arrayBuffer()) }));

function newSubscription() {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  return {
    endpoint: `http://127.0.0.1:9/push/${crypto.randomUUID()}`,
    keys: { p256dh: ecdh.getPublicKey().toString('base64url'), auth: crypto.randomBytes(16).toString('base64url') },
  };
}

for (const proxy of PROXIES) {
  test(`the service behind ${proxy.name}`, async (t) => {
    const dir = tempDir(proxy.name);
    const front = await startOnFreePorts(proxy.name, (ports) => proxy.configure({
      dir: dir.path, ...tls, upstreamPort: service.port, ...ports,
    }), { ca: tls.ca, expectVapid: service.vapid.publicKey });
    t.after(async () => { await front.stop(); dir.remove(); });
    const get = (route, options) => request(front, route, { ca: tls.ca, ...options });

    const pages = [
      { route: '/', type: 'text/html; charset=utf-8' },
      { route: '/london', type: 'text/html; charset=utf-8', holds: 'London' },
      { route: '/sw.js', type: 'text/javascript; charset=utf-8' },
    ];
    for (const page of pages) {
      await t.test(`GET ${page.route} comes through unchanged`, async () => {
        const [viaProxy, own] = await Promise.all([get(page.route), direct(page.route)]);
        assert.equal(own.status, 200);
        assert.equal(viaProxy.status, 200, front.logs());
        assert.equal(viaProxy.headers['content-type'], page.type);
        assert.ok(viaProxy.body.equals(own.body), `the body through ${proxy.name} differs from the service's own`);
        if (page.holds) assert.ok(viaProxy.body.toString('utf8').includes(page.holds));
      });
    }

    await t.test('GET /vapid answers the configured public key', async () => {
      const r = await get('/vapid');
      assert.equal(r.status, 200);
      assert.equal(r.body.toString('utf8'), service.vapid.publicKey);
    });

    await t.test('POST /registrations stores a registration that can then be deleted', async () => {
      const body = JSON.stringify({ subscription: newSubscription(), locations: ['london'] });
      const r = await get('/registrations', { method: 'POST', body, headers: { 'content-type': 'application/json' } });
      assert.equal(r.status, 200, r.body.toString('utf8'));
      const answer = JSON.parse(r.body.toString('utf8'));
      assert.match(answer.id, /^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.deepEqual(answer.locations, ['london']);
      // Only a stored registration can be deleted, and only once.
      assert.equal((await get(`/registrations/${answer.id}`, { method: 'DELETE' })).status, 204);
      assert.equal((await get(`/registrations/${answer.id}`, { method: 'DELETE' })).status, 404);
    });

    await t.test('the redirect to the clean path keeps the public host and scheme', async () => {
      const r = await get('//london?x=1');
      assert.equal(r.status, 301);
      const target = new URL(r.headers.location, `https://${HOST}:${front.httpsPort}//london?x=1`);
      assert.equal(target.href, `https://${HOST}:${front.httpsPort}/london?x=1`);
    });

    if (proxy.redirectsPlainHttp) {
      await t.test('plain HTTP is sent to HTTPS on the same host', async () => {
        const r = await request(front, '/london', { plain: true });
        assert.equal(r.status, 301);
        const target = new URL(r.headers.location);
        assert.equal(target.protocol, 'https:');
        assert.equal(target.hostname, HOST);
        assert.equal(target.pathname, '/london');
      });
    }
  });
}

// Two replicas on one PostgreSQL database behind contrib's upstream of
// replicas: requests reach both, a row one stored the other deletes, and
// once one has stopped nginx passes its share to the other unseen.
test('nginx in front of two replicas on one database', async (t) => {
  const { url } = await startPostgres(t);
  const first = await startService({ env: { DATABASE_URL: url } });
  let second = null;
  const dir = tempDir('nginx-replicas');
  let front = null;
  try {
    // The same environment as the first, as every host of a deployment has.
    second = await startService({
      forecast: first.forecast, gemini: first.gemini,
      env: { DATABASE_URL: url, VAPID_PUBLIC_KEY_BASE64: first.vapid.publicKey, VAPID_PRIVATE_KEY_BASE64: first.vapid.privateKey },
    });
    const upstreams = [
      [/server 10\.0\.0\.11:8080 /, `server 127.0.0.1:${first.port} `],
      [/server 10\.0\.0\.12:8080 /, `server 127.0.0.1:${second.port} `],
      [/ *server 10\.0\.0\.13:8080 [^\n]*\n/, ''],
    ];
    front = await startOnFreePorts('nginx', (ports) => nginx({
      dir: dir.path, ...tls, ...ports, file: 'nginx/sunup-replicas.conf', upstreams,
    }), { ca: tls.ca, expectVapid: first.vapid.publicKey });
    const get = (route, options) => request(front, route, { ca: tls.ca, ...options });
    const register = async () => {
      const body = JSON.stringify({ subscription: newSubscription(), locations: ['london'] });
      const r = await get('/registrations', { method: 'POST', body, headers: { 'content-type': 'application/json' } });
      assert.equal(r.status, 200, r.body.toString('utf8'));
      return JSON.parse(r.body.toString('utf8')).id;
    };
    const registered = (service) => service.logs().split('\n').filter((l) => l.includes(' INFO new web push registration ')).length;

    const ids = [];
    for (let i = 0; i < 4; i++) ids.push(await register());
    assert.ok(registered(first) > 0 && registered(second) > 0,
      `round robin reached one replica only: ${registered(first)} and ${registered(second)} registrations`);
    for (const id of ids) assert.equal((await get(`/registrations/${id}`, { method: 'DELETE' })).status, 204);

    await second.stop();
    second = null;
    for (let i = 0; i < 4; i++) {
      const r = await get('/london');
      assert.equal(r.status, 200, front.logs());
    }
    await register();
  } finally {
    if (front) await front.stop();
    if (second) await second.stop();
    await first.stop();
    dir.remove();
  }
});
