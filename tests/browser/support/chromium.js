'use strict';

// Debian's headless Chromium through playwright-core, kept on loopback.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const { setTimeout: delay } = require('node:timers/promises');
const { chromium } = require('playwright-core');
const { tempDir } = require('./processes');

let exe;
function chromiumPath() {
  if (exe === undefined) {
    try {
      exe = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
    } catch {
      exe = '';
    }
    if (!exe) throw new Error('chromium is not installed (scripts/install-deps.sh installs it)');
  }
  return exe;
}

// Every name but localhost and 127.0.0.1 fails at once: no lookup leaves the
// machine (the pages' web-font links among them).
const RESOLVER_RULES = '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1';

function launchOptions({ args = [], env, ...rest } = {}) {
  const opts = { executablePath: chromiumPath(), headless: true, timeout: 15000, args: [RESOLVER_RULES, ...args], ...rest };
  if (env) opts.env = { ...process.env, ...env };
  return opts;
}

// A browser for off-the-record contexts: browser.newContext() per test.
function launchBrowser(options) {
  return chromium.launch(launchOptions(options));
}

// Pids of the processes started with this profile folder: Chromium passes
// --user-data-dir to every child it starts.
function profileProcesses(dir) {
  const flag = `--user-data-dir=${dir}`;
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    let argv;
    try {
      argv = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
    } catch {
      continue; // ended while we looked
    }
    if (argv.includes(flag)) pids.push(Number(name));
  }
  return pids;
}

// Closing the context ends Chromium's main process, but its helpers (storage,
// network, zygotes) can still be writing into the profile for a moment on a
// loaded machine; removing the folder under them fails with ENOTEMPTY.
async function waitForProfileProcesses(dir, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const pids = profileProcesses(dir);
    if (pids.length === 0) return;
    if (Date.now() > deadline) {
      for (const pid of pids) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
      }
    }
    await delay(25);
  }
}

// A real profile in a fresh folder. With `bus` (from startNotificationDaemon)
// Chrome hands its notifications to that daemon, and clicks come back as
// notificationclick. Returns {context, profileDir, close()}; close() also
// removes the folder.
async function launchProfile({ bus, env, ...options } = {}) {
  const dir = tempDir('profile');
  const fullEnv = { ...env };
  if (bus) fullEnv.DBUS_SESSION_BUS_ADDRESS = bus.address;
  let context;
  try {
    context = await chromium.launchPersistentContext(dir.path, launchOptions({ ...options, env: fullEnv }));
  } catch (e) {
    dir.remove();
    throw e;
  }
  let closing;
  // Once only, whoever asks first (a test's hook or the bus stopping); the
  // folder goes even when the browser has already ended on its own.
  const close = () => {
    closing ??= (async () => {
      try {
        await context.close();
      } finally {
        await waitForProfileProcesses(dir.path);
        dir.remove();
      }
    })();
    return closing;
  };
  if (bus) bus.beforeStop(close);
  return { context, profileDir: dir.path, close };
}

module.exports = { chromiumPath, launchOptions, launchBrowser, launchProfile };
