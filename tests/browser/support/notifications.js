'use strict';

// A stand-in desktop notification daemon (org.freedesktop.Notifications) on
// a private D-Bus. Chromium on Linux, headless too, shows notifications
// through it, and its ActionInvoked signal makes Chrome dispatch a real
// notificationclick in a real profile.

const path = require('node:path');
const dbus = require('dbus-next');
const { tempDir, spawnOwned } = require('./processes');

const { Interface } = dbus.interface;
const OBJECT_PATH = '/org/freedesktop/Notifications';
const NAME = 'org.freedesktop.Notifications';

class Notifications extends Interface {
  constructor(onNotify, onClose) {
    super(NAME);
    this.onNotify = onNotify;
    this.onClose = onClose;
  }

  GetCapabilities() { return ['body', 'actions']; }

  GetServerInformation() { return ['sunup-tests', 'sunup', '1.0', '1.2']; }

  Notify(app, replaces, icon, title, body, actions, hints) {
    return this.onNotify({ app, replaces, title, body, actions, hints: Object.keys(hints) });
  }

  CloseNotification(id) { this.onClose(id); }

  // Signals: calling one emits it.
  ActionInvoked(id, action) { return [id, action]; }

  NotificationClosed(id, reason) { return [id, reason]; }
}

Interface.configureMembers.call(Notifications, {
  methods: {
    GetCapabilities: { outSignature: 'as' },
    GetServerInformation: { outSignature: 'ssss' },
    Notify: { inSignature: 'susssasa{sv}i', outSignature: 'u' },
    CloseNotification: { inSignature: 'u' },
  },
  signals: {
    ActionInvoked: { signature: 'us' },
    NotificationClosed: { signature: 'uu' },
  },
});

// Waits until `find()` gives a value, looking again on every change.
function waitUntil(find, listeners, what, timeoutMs) {
  const found = find();
  if (found !== undefined) return Promise.resolve(found);
  return new Promise((resolve, reject) => {
    const check = () => {
      const v = find();
      if (v === undefined) return;
      clearTimeout(timer);
      listeners.delete(check);
      resolve(v);
    };
    const timer = setTimeout(() => {
      listeners.delete(check);
      reject(new Error(`notification daemon: ${what} did not happen within ${timeoutMs} ms`));
    }, timeoutMs);
    listeners.add(check);
  });
}

// Starts dbus-daemon on a socket in a fresh folder and serves the
// notification interface on it. Returns
//   address                     for DBUS_SESSION_BUS_ADDRESS (launchProfile({bus}))
//   shown                       [{id, app, title, body, text, actions, hints}];
//                               `text` is the body after Chrome's origin line
//                               and the blank line that follows it
//   closed                      ids closed through CloseNotification
//   waitForShown(match, opts)   the first notification matching (a predicate,
//                               or a count n: the n-th one); opts {timeoutMs}
//   waitForClosed(id, opts)
//   click(id, action)           emits ActionInvoked (action "default")
//   dismiss(id, reason)         emits NotificationClosed (reason 2: by the user)
//   beforeStop(fn)              fn runs (awaited) before the bus goes
//   stop()
async function startNotificationDaemon({ timeoutMs = 10000 } = {}) {
  const dir = tempDir('dbus');
  const address = `unix:path=${path.join(dir.path, 'bus')}`;
  const daemon = spawnOwned('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address', `--address=${address}`]);
  try {
    await daemon.stdout.waitFor(/^unix:/, { timeoutMs, child: daemon.child, what: 'address line' });
  } catch (e) {
    await daemon.stop();
    dir.remove();
    throw new Error(`dbus-daemon did not start: ${e.message}\n${daemon.stderr.text}`);
  }

  const shown = [];
  const closed = [];
  const beforeStop = [];
  const listeners = new Set();
  const changed = () => { for (const l of [...listeners]) l(); };
  let next = 0;
  const iface = new Notifications((n) => {
    const id = n.replaces || ++next;
    const blank = n.body.indexOf('\n\n');
    shown.push({ id, app: n.app, title: n.title, body: n.body, text: blank < 0 ? n.body : n.body.slice(blank + 2), actions: n.actions, hints: n.hints });
    setImmediate(changed);
    return id;
  }, (id) => {
    closed.push(id);
    setImmediate(changed);
  });

  const bus = dbus.sessionBus({ busAddress: address });
  try {
    bus.export(OBJECT_PATH, iface);
    await bus.requestName(NAME, 0);
  } catch (e) {
    bus.disconnect();
    await daemon.stop();
    dir.remove();
    throw new Error(`notification daemon: cannot take the bus name: ${e.message}`);
  }

  return {
    address,
    shown,
    closed,
    waitForShown(match = 1, { timeoutMs: ms = 10000 } = {}) {
      const find = typeof match === 'number' ? () => shown[match - 1] : () => shown.find(match);
      return waitUntil(find, listeners, typeof match === 'number' ? `notification ${match}` : 'a matching notification', ms);
    },
    waitForClosed(id, { timeoutMs: ms = 10000 } = {}) {
      return waitUntil(() => (closed.includes(id) ? id : undefined), listeners, `closing notification ${id}`, ms);
    },
    click(id, action = 'default') { iface.ActionInvoked(id, action); },
    dismiss(id, reason = 2) { iface.NotificationClosed(id, reason); },
    // Runs `fn` first when the daemon stops: a browser on this bus must close
    // before the bus goes, or it may end abruptly and leave its helpers behind.
    beforeStop(fn) { beforeStop.push(fn); },
    async stop() {
      try {
        for (const fn of beforeStop.splice(0)) await fn();
      } finally {
        bus.disconnect();
        await daemon.stop();
        dir.remove();
      }
    },
  };
}

module.exports = { startNotificationDaemon };
