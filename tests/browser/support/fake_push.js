'use strict';

// Stands in for the browser vendor's push service on the page side: headless
// Chrome cannot make a real subscription here (it refuses off the record and
// waits for the vendor's service forever in a real profile). An init script
// replaces PushManager.prototype.subscribe and getSubscription, keeping the
// checks Chrome makes before it contacts the push service, with its texts;
// the one subscription lives in this process, shared by all pages and tabs of
// the context and kept across navigation.

const crypto = require('node:crypto');

const BINDING = '__sunupFakePush';

// Runs in the page before its own scripts.
function pageStub(binding) {
  const call = (op, arg) => window[binding](op, arg);
  const PREFIX = "Failed to execute 'subscribe' on 'PushManager': ";
  const toB64url = (bytes) => btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  const fromB64url = (text) => Uint8Array.from(atob(text.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));

  // The key as bytes, or a DOMException as Chrome raises it.
  function keyBytes(key) {
    let bytes;
    if (typeof key === 'string') {
      if (!/^[A-Za-z0-9_-]*$/.test(key) || key.length % 4 === 1) {
        throw new DOMException(PREFIX + 'The provided applicationServerKey is not encoded as base64url without padding.', 'InvalidCharacterError');
      }
      bytes = fromB64url(key);
    } else if (key instanceof ArrayBuffer) {
      bytes = new Uint8Array(key);
    } else if (ArrayBuffer.isView(key)) {
      bytes = new Uint8Array(key.buffer, key.byteOffset, key.byteLength);
    } else {
      return null;
    }
    if (bytes.length !== 65 || bytes[0] !== 0x04) {
      throw new DOMException(PREFIX + 'The provided applicationServerKey is not valid.', 'InvalidAccessError');
    }
    return bytes;
  }

  class FakePushSubscription {
    constructor(json, key) {
      this.endpoint = json.endpoint;
      this.expirationTime = null;
      this.options = { applicationServerKey: fromB64url(key).buffer, userVisibleOnly: true };
      this._json = json;
    }

    getKey(name) {
      const k = this._json.keys[name];
      return k === undefined ? null : fromB64url(k).buffer;
    }

    toJSON() {
      return { endpoint: this._json.endpoint, expirationTime: null, keys: { ...this._json.keys } };
    }

    async unsubscribe() {
      return (await call('unsubscribe', this.endpoint)).result;
    }
  }

  PushManager.prototype.subscribe = async function subscribe(options = {}) {
    const given = options.applicationServerKey;
    const bytes = given === undefined || given === null ? null : keyBytes(given);
    if (bytes === null) {
      const where = document.querySelector('link[rel~="manifest"]') ? 'gcm_sender_id not found in manifest' : 'manifest empty or missing';
      throw new DOMException(`Registration failed - missing applicationServerKey, and ${where}`, 'AbortError');
    }
    // A real profile's answer; off the record Chrome says AbortError instead.
    if (Notification.permission !== 'granted' || options.userVisibleOnly !== true) {
      throw new DOMException('Registration failed - permission denied', 'NotAllowedError');
    }
    const key = toB64url(bytes);
    const answer = await call('subscribe', key);
    if (answer.error) throw new DOMException(answer.error.message, answer.error.name);
    return new FakePushSubscription(answer.subscription, answer.key);
  };

  PushManager.prototype.getSubscription = async function getSubscription() {
    const answer = await call('get');
    return answer.subscription ? new FakePushSubscription(answer.subscription, answer.key) : null;
  };
}

// A subscription of no push service: real P-256 keys, so the service can
// encrypt for it, and an endpoint on the discard port.
function localSubscription() {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  return {
    endpoint: `http://127.0.0.1:9/push/${crypto.randomBytes(12).toString('base64url')}`,
    keys: { p256dh: ecdh.getPublicKey().toString('base64url'), auth: crypto.randomBytes(16).toString('base64url') },
  };
}

const PUSH_SERVICE_ERROR = { name: 'AbortError', message: 'Registration failed - push service error' };
const OTHER_KEY_ERROR = {
  name: 'InvalidStateError',
  message: 'Registration failed - A subscription with a different applicationServerKey (or gcm_sender_id) already exists; to change the applicationServerKey, unsubscribe then resubscribe.',
};

class FakePushService {
  // `push`: a push stand-in (startPushStandin) to take subscriptions from,
  // so messages sent to them arrive there decrypted; otherwise local ones.
  constructor({ push } = {}) {
    this.push = push;
    this.subscription = null; // {endpoint, keys}
    this.key = null; // the applicationServerKey it was made with, base64url
    this.calls = []; // [op, arg] as the pages made them
    this.faults = [];
  }

  // The next subscribe rejects with {name, message} (a push service error by default).
  failNextSubscribe(error = PUSH_SERVICE_ERROR) {
    this.faults.push({ fail: error });
  }

  // The next subscribe waits. Returns {arrived (a promise: the page asked),
  // release(), fail(error)}.
  holdNextSubscribe() {
    let arrive;
    let finish;
    const hold = {
      arrived: new Promise((r) => { arrive = r; }),
      gate: new Promise((r) => { finish = r; }),
    };
    this.faults.push({ hold, arrive });
    return {
      arrived: hold.arrived,
      release: () => finish(null),
      fail: (error = PUSH_SERVICE_ERROR) => finish(error),
    };
  }

  // Drops the subscription, as when the browser loses it.
  forget() {
    this.subscription = null;
    this.key = null;
  }

  async handle(op, arg) {
    this.calls.push([op, arg === undefined ? null : arg]);
    if (op === 'get') return { subscription: this.subscription, key: this.key };
    if (op === 'unsubscribe') {
      const had = this.subscription !== null && this.subscription.endpoint === arg;
      if (had) this.forget();
      return { result: had };
    }
    if (op !== 'subscribe') throw new Error(`fake push: unknown operation ${op}`);

    const fault = this.faults.shift();
    if (fault && fault.fail) return { error: fault.fail };
    if (fault && fault.hold) {
      fault.arrive();
      const error = await fault.hold.gate;
      if (error) return { error };
    }
    if (this.subscription !== null) {
      return this.key === arg ? { subscription: this.subscription, key: this.key } : { error: OTHER_KEY_ERROR };
    }
    const made = this.push ? await this.push.subscribe() : localSubscription();
    this.subscription = { endpoint: made.endpoint, keys: { p256dh: made.keys.p256dh, auth: made.keys.auth } };
    this.key = arg;
    return { subscription: this.subscription, key: this.key };
  }
}

// Installs the stub in every page of `context`. Returns the FakePushService:
// subscription, key, calls, failNextSubscribe(), holdNextSubscribe(), forget().
async function installFakePush(context, options) {
  const fake = new FakePushService(options);
  await context.exposeBinding(BINDING, (_source, op, arg) => fake.handle(op, arg));
  await context.addInitScript(pageStub, BINDING);
  return fake;
}

module.exports = { installFakePush, FakePushService };
