'use strict';

// Child processes and temp folders owned by one test process: whatever a test
// forgets, or a failed run leaves behind, is ended and removed on exit.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const REPO_ROOT = path.resolve(__dirname, '..', '..', '..');
const MAX_LOG = 256 * 1024;

const children = new Set();
const folders = new Set();

process.on('exit', () => {
  for (const child of children) {
    try { process.kill(child.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });
});

// A fresh folder under the system temp dir, removed by remove() or on exit.
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `sunup-${prefix}-`));
  folders.add(dir);
  return {
    path: dir,
    remove() {
      folders.delete(dir);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A port nothing listens on right now (the caller binds it soon after).
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Keeps the last MAX_LOG characters of a stream and lets callers wait for a line.
class LineLog {
  constructor(stream) {
    this.text = '';
    this.pending = '';
    this.lines = [];
    this.waiters = new Set();
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      this.text = (this.text + chunk).slice(-MAX_LOG);
      const parts = (this.pending + chunk).split('\n');
      this.pending = parts.pop();
      for (const line of parts) {
        this.lines.push(line);
        if (this.lines.length > 10000) this.lines.shift();
        for (const w of this.waiters) w(line);
      }
    });
  }

  // Resolves with the first line, already seen or to come, that matches.
  waitFor(pattern, { timeoutMs = 15000, child, what = 'output' } = {}) {
    const seen = this.lines.find((l) => pattern.test(l));
    if (seen !== undefined) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const done = (fn, v) => {
        clearTimeout(timer);
        this.waiters.delete(check);
        if (child) child.off('exit', onExit);
        fn(v);
      };
      const check = (line) => { if (pattern.test(line)) done(resolve, line); };
      const onExit = (code, signal) => done(reject,
        new Error(`process ended (${signal || `status ${code}`}) before its ${what} matched ${pattern}`));
      const timer = setTimeout(() => done(reject,
        new Error(`no line of its ${what} matched ${pattern} within ${timeoutMs} ms`)), timeoutMs);
      this.waiters.add(check);
      if (child) {
        if (child.exitCode !== null || child.signalCode !== null) onExit(child.exitCode, child.signalCode);
        else child.on('exit', onExit);
      }
    });
  }
}

// setpriv makes the kernel kill the child when this process dies, even by
// SIGKILL, when no exit handler runs.
const SETPRIV = ['/usr/bin/setpriv', '/bin/setpriv'].find((p) => fs.existsSync(p));

// Spawns a child that is killed when this process exits. Returns
// {child, stdout, stderr (LineLogs), exited (a promise), stop()}.
function spawnOwned(command, args, options = {}) {
  const [cmd, argv] = SETPRIV ? [SETPRIV, ['--pdeathsig', 'KILL', '--', command, ...args]] : [command, args];
  const child = spawn(cmd, argv, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  children.add(child);
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      children.delete(child);
      resolve({ code, signal });
    });
    child.on('error', (e) => {
      children.delete(child);
      resolve({ code: null, signal: null, error: e });
    });
  });
  const stdout = new LineLog(child.stdout);
  const stderr = new LineLog(child.stderr);
  // Asks politely, then insists; resolves once the child is gone.
  async function stop(graceMs = 2000) {
    if (child.exitCode === null && child.signalCode === null && child.pid !== undefined) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
      await exited;
      clearTimeout(timer);
    }
    return exited;
  }
  return { child, stdout, stderr, exited, stop };
}

module.exports = { REPO_ROOT, tempDir, freePort, spawnOwned };
