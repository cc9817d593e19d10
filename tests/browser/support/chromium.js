'use strict';

// Debian's headless Chromium through playwright-core, kept on loopback.

const { execFileSync } = require('node:child_process');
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
  return {
    context,
    profileDir: dir.path,
    async close() {
      try {
        await context.close();
      } finally {
        dir.remove();
      }
    },
  };
}

module.exports = { chromiumPath, launchOptions, launchBrowser, launchProfile };
