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

// Returns {url} of a fresh database "sunup" on it.
async function startPostgres(t) {
  const bin = serverBinaries();
  const dir = tempDir('pg');
  const asServer = process.getuid() === 0 ? ['/usr/sbin/runuser', '-u', 'postgres', '--'] : [];
  if (asServer.length) {
    const uid = Number(execFileSync('id', ['-u', 'postgres']));
    const gid = Number(execFileSync('id', ['-g', 'postgres']));
    fs.chownSync(dir.path, uid, gid);
  }
  const run = (command, args) => {
    const [file, argv] = asServer.length ? [asServer[0], [...asServer.slice(1), command, ...args]] : [command, args];
    return execFileSync(file, argv,
      { cwd: dir.path, env: { PATH: '/usr/bin:/bin', LC_ALL: 'C.UTF-8' }, stdio: ['ignore', 'pipe', 'pipe'], timeout: 90000 });
  };
  const data = path.join(dir.path, 'data');
  run(path.join(bin, 'initdb'), ['-D', data, '-U', 'postgres', '-A', 'trust', '-E', 'UTF8', '--locale=C.UTF-8', '--no-sync']);
  const port = await freePort();
  run(path.join(bin, 'pg_ctl'), ['-D', data, '-w', '-t', '60', '-s', '-l', path.join(dir.path, 'server.log'),
    '-o', `-k ${dir.path} -p ${port} -c listen_addresses=127.0.0.1 -c fsync=off`, 'start']);
  const pid = Number(fs.readFileSync(path.join(data, 'postmaster.pid'), 'utf8').split('\n')[0]);
  t.after(async () => {
    try { process.kill(pid, 'SIGINT'); } catch { /* already gone */ }
    const until = Date.now() + 60000;
    while (!gone(pid) && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 20));
    dir.remove();
  });
  run(path.join(bin, 'psql'), ['-X', '-q', '-h', dir.path, '-p', String(port), '-U', 'postgres', '-c', 'CREATE DATABASE sunup', 'postgres']);
  return { url: `postgresql://postgres@127.0.0.1:${port}/sunup` };
}

module.exports = { startPostgres };
