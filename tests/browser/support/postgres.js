'use strict';

// A PostgreSQL server of the test's own, as the C++ tests' support starts
// one: Debian's binaries, initdb into a temp folder, pg_ctl start on a Unix
// socket there and a free loopback port, run as the postgres user when we are
// root (the server refuses root), fsync off. Stopped by PID when the test ends.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, freePort } = require('./processes');

function serverBinaries() {
  const root = '/usr/lib/postgresql';
  const majors = fs.existsSync(root) ? fs.readdirSync(root).filter((d) => /^\d+$/.test(d)).sort((a, b) => b - a) : [];
  const found = majors.map((m) => path.join(root, m, 'bin')).find((bin) => fs.existsSync(path.join(bin, 'pg_ctl')));
  if (!found) throw new Error('no PostgreSQL server in /usr/lib/postgresql (scripts/install-deps.sh installs it)');
  return found;
}

function gone(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return true;
  }
  // A zombie nobody has reaped yet counts as gone.
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z';
}

// Returns {url, port, socketDir, psql(sql), stop(), start()} of a fresh
// database "sunup" on it. `listenAddresses`: the numeric addresses it listens
// on (default 127.0.0.1 alone), e.g. one end of a test's own veth pair, and
// `trustedNetworks` the client networks besides loopback it lets in.
// stop() ends the server by PID (fast shutdown) and start() brings it back on
// the same folder and port, for tests of a server that goes away.
async function startPostgres(t, { listenAddresses = ['127.0.0.1'], trustedNetworks = [] } = {}) {
  const bin = serverBinaries();
  const dir = tempDir('pg');
  const asServer = process.getuid() === 0 ? ['/usr/sbin/runuser', '-u', 'postgres', '--'] : [];
  if (asServer.length) {
    const uid = Number(execFileSync('id', ['-u', 'postgres']));
    const gid = Number(execFileSync('id', ['-g', 'postgres']));
    fs.chownSync(dir.path, uid, gid);
  }
  const run = (command, args, input) => {
    const [file, argv] = asServer.length ? [asServer[0], [...asServer.slice(1), command, ...args]] : [command, args];
    return execFileSync(file, argv, {
      cwd: dir.path, env: { PATH: '/usr/bin:/bin', LC_ALL: 'C.UTF-8' }, input, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
      timeout: 90000, maxBuffer: 64 * 1024 * 1024,
    });
  };
  const data = path.join(dir.path, 'data');
  run(path.join(bin, 'initdb'), ['-D', data, '-U', 'postgres', '-A', 'trust', '-E', 'UTF8', '--locale=C.UTF-8', '--no-sync']);
  // initdb's rules let in loopback and the socket only.
  for (const network of trustedNetworks) fs.appendFileSync(path.join(data, 'pg_hba.conf'), `host all all ${network} trust\n`);
  const port = await freePort();
  let pid = null;
  const start = () => {
    run(path.join(bin, 'pg_ctl'), ['-D', data, '-w', '-t', '60', '-s', '-l', path.join(dir.path, 'server.log'),
      '-o', `-k ${dir.path} -p ${port} -c listen_addresses=${listenAddresses.join(',')} -c fsync=off`, 'start']);
    pid = Number(fs.readFileSync(path.join(data, 'postmaster.pid'), 'utf8').split('\n')[0]);
  };
  const stop = async () => {
    if (pid === null) return;
    try { process.kill(pid, 'SIGINT'); } catch { /* already gone */ }
    const until = Date.now() + 60000;
    while (!gone(pid) && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 20));
    if (!gone(pid)) throw new Error(`PostgreSQL (pid ${pid}) did not stop within 60 s`);
    pid = null;
  };
  start();
  t.after(async () => {
    await stop().catch(() => {});
    dir.remove();
  });
  // The unaligned, tuples-only output of `sql`; `input` feeds a COPY FROM STDIN.
  const psql = (sql, { input } = {}) => run(path.join(bin, 'psql'),
    ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-h', dir.path, '-p', String(port), '-U', 'postgres', '-d', 'sunup', '-c', sql],
    input).toString('utf8');
  run(path.join(bin, 'psql'), ['-X', '-q', '-h', dir.path, '-p', String(port), '-U', 'postgres', '-c', 'CREATE DATABASE sunup', 'postgres']);
  return { url: `postgresql://postgres@127.0.0.1:${port}/sunup`, port, socketDir: dir.path, psql, stop, start };
}

module.exports = { startPostgres };
