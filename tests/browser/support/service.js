'use strict';

// Runs the service binary for browser tests: a fresh working folder, an
// environment made here (no .env), the forecast and Gemini stand-ins, and
// optionally a faked wall clock so a daily run comes within seconds.

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const webpush = require('web-push');
const { REPO_ROOT, tempDir, freePort, spawnOwned } = require('./processes');
const { startStandin, startPushStandin } = require('./standins');

// SUNUP_BINARY picks another build (the sanitizer one, say).
const serviceBinary = () => process.env.SUNUP_BINARY || path.join(REPO_ROOT, 'build', 'sunup');

function libfaketime() {
  for (const dir of ['/usr/lib/x86_64-linux-gnu', '/usr/lib/aarch64-linux-gnu', '/usr/lib']) {
    const lib = path.join(dir, 'faketime', 'libfaketimeMT.so.1');
    if (fs.existsSync(lib)) return lib;
  }
  throw new Error('libfaketime is not installed (the faketime package; scripts/install-deps.sh installs it)');
}

// Parts of an instant as the wall clock of `zone` shows it.
function wallClock(zone, ms) {
  const f = new Intl.DateTimeFormat('en-CA', {
    timeZone: zone, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
  });
  const p = Object.fromEntries(f.formatToParts(new Date(ms)).map((x) => [x.type, x.value]));
  return { y: +p.year, mo: +p.month, d: +p.day, h: +p.hour, mi: +p.minute, s: +p.second, text: `${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute}:${p.second}` };
}

// The instant whose wall clock in `zone` reads the given civil time.
function instantOf(zone, y, mo, d, h, mi, s) {
  const asUTC = Date.UTC(y, mo - 1, d, h, mi, s);
  const offset = (t) => {
    const w = wallClock(zone, t);
    return Date.UTC(w.y, w.mo - 1, w.d, w.h, w.mi, w.s) - t;
  };
  const first = asUTC - offset(asUTC);
  return asUTC - offset(first);
}

// The wall-clock text ("YYYY-MM-DD HH:MM:SS", in `zone`) `leadSeconds`
// before the occurrence of `time` nearest to now. Nearest, so the faked clock
// stays within 12 hours of the real one and VAPID tokens made under it still
// pass a push service's expiry check.
function fakeClockBefore(time = '07:00:00', { zone = 'Europe/London', leadSeconds = 10, now = Date.now() } = {}) {
  const [h, mi, s] = time.split(':').map(Number);
  const today = wallClock(zone, now);
  let best = null;
  for (const shift of [-1, 0, 1]) {
    const day = new Date(Date.UTC(today.y, today.mo - 1, today.d + shift));
    const at = instantOf(zone, day.getUTCFullYear(), day.getUTCMonth() + 1, day.getUTCDate(), h, mi, s) - leadSeconds * 1000;
    if (best === null || Math.abs(at - now) < Math.abs(best - now)) best = at;
  }
  return wallClock(zone, best).text;
}

// The variables that start a process's wall clock at `fakeClock`
// ("YYYY-MM-DD HH:MM:SS", read in the process's TZ) and let it run on.
function fakeClockEnv(fakeClock) {
  if (!/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(fakeClock)) throw new Error(`fake clock ${JSON.stringify(fakeClock)} is not "YYYY-MM-DD HH:MM:SS"`);
  return {
    LD_PRELOAD: libfaketime(),
    FAKETIME: `@${fakeClock}`,
    // A faked monotonic clock makes condition-variable waits on steady_clock
    // sleep far too long (libfaketime 0.9.10, glibc 2.36).
    FAKETIME_DONT_FAKE_MONOTONIC: '1',
    // The sanitizer runtime would refuse to start behind a preloaded library.
    ASAN_OPTIONS: ['verify_asan_link_order=0', process.env.ASAN_OPTIONS].filter(Boolean).join(':'),
  };
}

// The start-up line comes just before the socket is bound: connect until it is.
async function acceptsConnections(port, proc, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const error = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(null); });
      socket.once('error', resolve);
    });
    if (error === null) return;
    if (proc.child.exitCode !== null || proc.child.signalCode !== null) throw new Error('the process ended');
    if (Date.now() > deadline) throw new Error(`port ${port} refused connections for ${timeoutMs} ms: ${error.message}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

async function ownStandin(given, name, owned) {
  if (given) return given;
  const s = await startStandin(name);
  owned.push(s);
  return s;
}

// Starts build/sunup and waits for "INFO server starting". Options:
//   forecast, gemini   running stand-ins (or {origin}) to use; started here,
//                      and stopped with the service, when not given
//   env                variables to add or replace (undefined removes one)
//   tz                 TZ of the service (default Europe/London)
//   fakeClock          "YYYY-MM-DD HH:MM:SS" wall-clock time in `tz` the
//                      service's clock starts at (see fakeClockBefore); it then
//                      runs at the normal rate
//   readyTimeoutMs     (default 30000)
//   readyLog           a log pattern to wait for instead of "INFO server
//                      starting"; then the public port is not waited for
//                      (its number is still `port`), and the matching line
//                      is `readyLine`
//   binary             the executable (default: serviceBinary())
//   args(port)         its arguments (default: -port PORT)
//   workDir            a folder to run in, kept on stop (default: a fresh one)
// Returns {origin, port, dir, env, vapid {publicKey, privateKey}, forecast,
// gemini, logs(), waitForLog(pattern, {timeoutMs}), readyLine, exited,
// signal(name), stop()}.
async function startService(options = {}) {
  const { env: extraEnv = {}, tz = 'Europe/London', fakeClock = null, readyTimeoutMs = 30000, readyLog = null } = options;
  const binary = options.binary || serviceBinary();
  if (!fs.existsSync(binary)) {
    throw new Error(`the service binary ${binary} does not exist: build it first (cmake -S . -B build && cmake --build build)`);
  }

  const owned = [];
  const stopOwned = async () => { for (const s of owned.splice(0).reverse()) await s.stop(); };
  let dir = null;
  try {
    const forecast = await ownStandin(options.forecast, 'forecast', owned);
    const gemini = await ownStandin(options.gemini, 'gemini', owned);
    dir = options.workDir ? { path: options.workDir, remove() {} } : tempDir('service');
    const port = await freePort();
    const vapid = webpush.generateVAPIDKeys();
    const env = {
      PATH: '/usr/bin:/bin',
      HOME: dir.path,
      TZ: tz,
      GEMINI_API_KEY: 'test-gemini-key',
      MET_API_USER_AGENT: 'sunup-tests/1.0 weather@example.org',
      VAPID_SUBJECT: 'weather@example.org',
      VAPID_PUBLIC_KEY_BASE64: vapid.publicKey,
      VAPID_PRIVATE_KEY_BASE64: vapid.privateKey,
      MET_API_BASE_URL: forecast.origin,
      GOOGLE_GEMINI_BASE_URL: gemini.origin,
      PUSH_ALLOW_PRIVATE_ENDPOINTS: '1',
      HTTP_LISTEN_ADDRESS: '127.0.0.1',
    };
    if (fakeClock !== null) Object.assign(env, fakeClockEnv(fakeClock));
    for (const [k, v] of Object.entries(extraEnv)) {
      if (v === undefined) delete env[k];
      else env[k] = String(v);
    }

    const args = options.args ? options.args(port) : ['-port', String(port)];
    const proc = spawnOwned(binary, args, { cwd: dir.path, env });
    const logs = () => proc.stderr.text + (proc.stdout.text ? `\nstdout:\n${proc.stdout.text}` : '');
    const stop = async () => {
      await proc.stop();
      await stopOwned();
      dir.remove();
    };
    let line;
    try {
      line = await proc.stderr.waitFor(readyLog || / INFO server starting\b/, { timeoutMs: readyTimeoutMs, child: proc.child, what: 'log' });
    } catch (e) {
      await stop();
      throw new Error(`the service did not start: ${e.message}\n${logs()}`);
    }
    const shown = readyLog ? null : / port=(\d+)/.exec(line);
    const actualPort = shown ? Number(shown[1]) : port;
    if (!readyLog) {
      try {
        await acceptsConnections(actualPort, proc, readyTimeoutMs);
      } catch (e) {
        await stop();
        throw new Error(`the service did not start: ${e.message}\n${logs()}`);
      }
    }
    return {
      origin: `http://127.0.0.1:${actualPort}`,
      port: actualPort,
      dir: dir.path,
      env,
      vapid,
      forecast,
      gemini,
      logs,
      readyLine: line,
      waitForLog: (pattern, { timeoutMs = 15000 } = {}) => proc.stderr.waitFor(pattern, { timeoutMs, child: proc.child, what: 'log' }),
      exited: proc.exited,
      signal: (name) => proc.child.kill(name),
      stop,
    };
  } catch (e) {
    if (dir) dir.remove();
    await stopOwned();
    throw e;
  }
}

// The push and Gemini stand-ins and a service whose clock starts
// `leadSeconds` before 07:00 in London, each stopped after test `t`; resolves
// once London's daily job is scheduled. Returns {push, gemini, service}.
// `env`: variables to add to the service's (DATABASE_URL).
async function startBeforeLondonMorning(t, leadSeconds, env = {}) {
  const push = await startPushStandin();
  t.after(() => push.stop());
  const gemini = await startStandin('gemini');
  t.after(() => gemini.stop());
  const service = await startService({ gemini, env, fakeClock: fakeClockBefore('07:00:00', { zone: 'Europe/London', leadSeconds }) });
  t.after(() => service.stop());
  await service.waitForLog(/ INFO update job scheduled location=london$/);
  return { push, gemini, service };
}

module.exports = { startService, startBeforeLondonMorning, serviceBinary, fakeClockBefore, fakeClockEnv };
