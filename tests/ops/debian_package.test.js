'use strict';

// The package that `make deb` builds, installed as an operator would, but by
// dpkg into a scratch root with a copy of this machine's package database:
// its dependencies are checked against what is installed here and nothing on
// the machine changes. This machine runs no systemd, so the installed binary
// is started as a plain process the way the unit would start it.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { REPO_ROOT, tempDir } = require('../browser/support/processes');
const { startService } = require('../browser/support/service');

const UNIT = 'sunup.service';
const UNIT_DIR = 'usr/lib/systemd/system';

function run(command, args, options = {}) {
  try {
    return execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });
  } catch (e) {
    throw new Error(`${command} ${args.join(' ')} failed (status ${e.status}):\n${e.stdout}${e.stderr}`);
  }
}

function findPackage() {
  if (process.env.SUNUP_DEB) return process.env.SUNUP_DEB;
  const build = process.env.SUNUP_BUILD || path.join(REPO_ROOT, 'build');
  const debs = fs.readdirSync(build).filter((f) => /^sunup_.*\.deb$/.test(f))
    .map((f) => path.join(build, f)).sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs);
  if (debs.length === 0) throw new Error(`no sunup_*.deb in ${build}: run make deb`);
  return debs[0];
}

// The [Service] settings of a unit file: key → list of values.
function serviceSettings(text) {
  const settings = new Map();
  let section = '';
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#') || line.startsWith(';')) continue;
    if (line.startsWith('[')) { section = line; continue; }
    if (section !== '[Service]') continue;
    const eq = line.indexOf('=');
    const key = line.slice(0, eq);
    settings.set(key, [...(settings.get(key) || []), line.slice(eq + 1)]);
  }
  return settings;
}

// The package names of a Depends field, alternatives and versions dropped.
const dependencyNames = (field) => new Set(field.split(/[,|]/).map((d) => d.trim().split(/[\s(]/)[0]).filter(Boolean));

let deb;
let scratch;
let root;
let admin;
let unit;

before(() => {
  deb = findPackage();
  scratch = tempDir('deb');
  root = path.join(scratch.path, 'root');
  admin = path.join(scratch.path, 'admin');
  for (const d of ['info', 'updates', 'triggers']) fs.mkdirSync(path.join(admin, d), { recursive: true });
  fs.mkdirSync(root);
  fs.copyFileSync('/var/lib/dpkg/status', path.join(admin, 'status'));
  fs.writeFileSync(path.join(admin, 'available'), '');
  run('dpkg', [`--admindir=${admin}`, `--instdir=${root}`, `--log=${path.join(scratch.path, 'dpkg.log')}`,
    '--force-not-root', '--install', deb]);
  unit = serviceSettings(fs.readFileSync(path.join(root, UNIT_DIR, UNIT), 'utf8'));
});

after(() => { if (scratch) scratch.remove(); });

test('dpkg installs the package with its dependencies met', () => {
  const status = run('dpkg-query', [`--admindir=${admin}`, '--show', '--showformat=${Status}', 'sunup']);
  assert.equal(status, 'install ok installed');
  const files = run('dpkg-query', [`--admindir=${admin}`, '--listfiles', 'sunup']).split('\n');
  for (const f of ['/usr/bin/sunup', `/${UNIT_DIR}/${UNIT}`, '/usr/share/sunup/sunup.conf',
    '/usr/share/sunup/sunup-replicas.conf', '/usr/share/sunup/Caddyfile', '/usr/share/sunup/sunup.env.example']) {
    assert.ok(files.includes(f), `the package holds no ${f}`);
  }
});

test('the dependencies name the package of every library the binary loads', () => {
  const depends = dependencyNames(run('dpkg-deb', ['--field', deb, 'Depends']));
  const needed = [...run('readelf', ['--dynamic', path.join(root, 'usr/bin/sunup')])
    .matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  assert.ok(needed.includes('libcurl.so.4'), `NEEDED: ${needed.join(', ')}`);
  // The PostgreSQL store: a package built without it could not use DATABASE_URL.
  assert.ok(needed.includes('libpq.so.5'), `NEEDED: ${needed.join(', ')}`);
  // ldd resolves each name as the loader would; dpkg says which package owns that file.
  const resolved = new Map([...run('ldd', [path.join(root, 'usr/bin/sunup')])
    .matchAll(/^\s*(\S+) => (\/\S+)/gm)].map((m) => [m[1], m[2]]));
  for (const lib of needed) {
    const file = resolved.get(lib);
    assert.ok(file, `ldd does not resolve ${lib}`);
    const candidates = [file, fs.realpathSync(file), file.replace(/^\/usr\//, '/'), `/usr${file}`];
    const owners = candidates.map((f) => {
      try { return run('dpkg-query', ['--search', f]); } catch { return ''; }
    }).join('\n');
    const packages = [...owners.matchAll(/^([^:\s,]+)(?::\S+)?(?:, [^:]+)*: /gm)].map((m) => m[1]);
    assert.ok(packages.length > 0, `no installed package owns ${file}`);
    assert.ok(packages.some((p) => depends.has(p)), `${lib} comes from ${packages.join(', ')}, not in Depends: ${[...depends].join(', ')}`);
  }
  assert.ok(depends.has('tzdata'), 'the time zones are read from tzdata at run time');
  assert.ok(depends.has('libpq5'), `libpq5 not in Depends: ${[...depends].join(', ')}`);
});

test('systemd-analyze verifies the installed unit and rates its exposure under 2.0', () => {
  // The units the service's own pulls in (sysinit.target and so on) are the machine's.
  fs.cpSync('/lib/systemd/system', path.join(root, 'lib/systemd/system'), { recursive: true, verbatimSymlinks: true });
  // A setting it cannot parse is only a warning: the status stays 0.
  const verify = spawnSync('systemd-analyze', ['verify', `--root=${root}`, `/${UNIT_DIR}/${UNIT}`], { encoding: 'utf8' });
  assert.equal(verify.status, 0, verify.stderr);
  assert.equal(verify.stdout + verify.stderr, '');
  // The threshold is in tenths.
  const report = run('systemd-analyze', ['security', '--offline=yes', `--root=${root}`, '--threshold=20',
    `/${UNIT_DIR}/${UNIT}`]);
  assert.match(report, /Overall exposure level for sunup\.service: [01]\.\d OK/);
});

test('the unit keeps its settings', () => {
  const expected = [
    ['DynamicUser', 'yes'], ['StateDirectory', 'sunup'], ['WorkingDirectory', '%S/sunup'],
    ['EnvironmentFile', '/etc/sunup/sunup.env'], ['Restart', 'on-failure'], ['ProtectSystem', 'strict'],
    ['NoNewPrivileges', 'yes'],
  ];
  for (const [key, value] of expected) assert.deepEqual(unit.get(key), [value], key);
  const nofile = Number(unit.get('LimitNOFILE')?.[0]);
  assert.ok(nofile >= 65536, `LimitNOFILE ${unit.get('LimitNOFILE')}`);
});

test('the installed binary started as the unit starts it serves / from the state directory', async () => {
  // As systemd would: %S is /var/lib, StateDirectory= makes the folder.
  const workDir = path.join(root, unit.get('WorkingDirectory')[0].replace('%S', 'var/lib'));
  fs.mkdirSync(workDir, { recursive: true });
  const unitEnv = {};
  for (const line of unit.get('Environment') || []) {
    for (const pair of line.split(/\s+/)) {
      const eq = pair.indexOf('=');
      unitEnv[pair.slice(0, eq)] = pair.slice(eq + 1);
    }
  }
  const [program, ...words] = unit.get('ExecStart')[0].split(/\s+/);
  const binary = path.join(root, program);
  const args = (port) => words.map((w) => w.replace(/\$\{(\w+)\}/g, (_, name) => {
    const value = name === 'SUNUP_PORT' ? String(port) : unitEnv[name];
    assert.notEqual(value, undefined, `ExecStart uses ${name}, which the unit does not set`);
    return value;
  }));
  // Loopback only, whatever the unit's default.
  const service = await startService({ binary, args, workDir, env: { ...unitEnv, HTTP_LISTEN_ADDRESS: '127.0.0.1' } });
  try {
    const r = await fetch(`${service.origin}/`, { signal: AbortSignal.timeout(15000) });
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8');
    // The city list gains each city's figures once its summary is made, so
    // the page is web/index.html around that list.
    const index = fs.readFileSync(path.join(REPO_ROOT, 'web', 'index.html'), 'utf8');
    const body = await r.text();
    const first = index.indexOf('<!--figures:');
    const last = index.indexOf('-->', index.lastIndexOf('<!--figures:')) + '-->'.length;
    assert.ok(first > 0, 'web/index.html has no figure markers');
    assert.ok(body.startsWith(index.slice(0, first)) && body.endsWith(index.slice(last)), 'GET / is not web/index.html');
    assert.ok(fs.existsSync(path.join(workDir, 'data', 'data.sqlite')), 'no data/data.sqlite in the working directory');
  } finally {
    await service.stop();
  }
});
