'use strict';

// Turns the summary page's button into an on/off switch for this location's
// daily push. One registration per browser serves every location; its id and
// location list live in local storage, shared by all pages of the site.

const KEY_SUBSCRIPTION = 'subscription';

const LABEL_OFFERING = 'Get daily updates at Sunup';
const LABEL_SUBSCRIBING = 'Subscribing';
const LABEL_STOPPING = 'Stopping';
const LABEL_SUBSCRIBED = 'Stop updates';

const SUBSCRIBE_FAILED = 'Error when trying to subscribe to updates: ';
const STOP_FAILED = 'Error when trying to stop updates: ';

// A push service or a network that never answers would leave the button
// disabled for good; stopping waits on both too.
const TIME_LIMIT_MS = 30000;
const PUSH_SERVICE_SILENT = `the browser's push service did not answer within ${TIME_LIMIT_MS / 1000} s`;
const STOP_UNFINISHED = `stopping did not finish within ${TIME_LIMIT_MS / 1000} s`;

// The daily run's local time (the scheduler's).
const RUN_TIME = '07:00';

const canReceiveUpdates = 'serviceWorker' in navigator;
// Safari on iPhone before the site is on the Home Screen has workers but neither of these.
const canReceivePush = 'PushManager' in window && 'Notification' in window;
const getSummaryButton = document.getElementById('get-summary-btn');
const loc = getSummaryButton.getAttribute('data-loc');
const cityName = getSummaryButton.getAttribute('data-name') || loc;
const cityZone = getSummaryButton.getAttribute('data-zone');

// Outcomes are said here, politely, rather than in alerts that stop the page.
const statusRegion = document.createElement('p');
statusRegion.id = 'subscription-status';
statusRegion.className = 'subscription-status';
statusRegion.setAttribute('role', 'status');

function setLabel(text) {
  getSummaryButton.textContent = text;
}

function say(text) {
  statusRegion.textContent = text;
}

// The label says which work; aria-busy lets assistive technology and the
// style sheet say that it is under way.
function setBusy(label) {
  getSummaryButton.disabled = label !== null;
  if (label === null) {
    getSummaryButton.removeAttribute('aria-busy');
  } else {
    getSummaryButton.setAttribute('aria-busy', 'true');
    setLabel(label);
  }
}

// "BST", "CEST", "PDT": English names these in British or American use
// only, so both are asked; a zone with no common abbreviation keeps its
// offset ("GMT+9").
function zoneAbbreviation(zone, when) {
  const names = ['en-GB', 'en-US'].map((locale) => {
    const parts = new Intl.DateTimeFormat(locale, { timeZone: zone, timeZoneName: 'short' }).formatToParts(when);
    return parts.find((p) => p.type === 'timeZoneName').value;
  });
  return names.find((n) => !/^GMT[+-]/.test(n)) || names[0];
}

function scheduleText() {
  let abbreviation = '';
  try {
    abbreviation = cityZone ? zoneAbbreviation(cityZone, new Date()) : '';
  } catch (err) {
    console.error('unknown time zone', cityZone, err);
  }
  return `You will get ${cityName}'s summary every day at ${RUN_TIME} ${cityName} time`
    + (abbreviation ? ` (${abbreviation}).` : '.');
}

// Plain advice after the error's own text, for the failures a visitor can act on.
function adviceFor(err) {
  const text = String(err);
  if (err && err.name === 'NotAllowedError') {
    return 'Notifications are blocked for this site. Allow them in the browser\'s site settings'
      + ' (the icon at the left of the address bar), then press the button again.';
  }
  if (err && err.name === 'AbortError' && /permission denied/.test(text)) {
    return 'This browser refuses push messages in this window; private windows never allow them.'
      + ' Try a normal window.';
  }
  if (!navigator.onLine || (err && err.name === 'TypeError' && /fetch/i.test(text))) {
    return 'You seem to be offline. Try again when you are online.';
  }
  if (text.includes(PUSH_SERVICE_SILENT)) {
    return 'The browser\'s push service did not answer. Try again in a few minutes.';
  }
  return 'Try again in a few minutes.';
}

function sayFailure(prefix, err) {
  console.error(err);
  say(`${prefix}${err} ${adviceFor(err)}`);
}

// Read afresh each time: another tab may have changed it. A value that is not
// JSON names no registration we could use, so it is dropped.
function readStoredRegistration() {
  const text = localStorage.getItem(KEY_SUBSCRIPTION);
  if (text === null) {
    return null;
  }
  try {
    return JSON.parse(text);
  } catch (err) {
    console.error('dropping a stored registration that is not JSON:', err);
    localStorage.removeItem(KEY_SUBSCRIPTION);
    return null;
  }
}

function storeRegistration(registration) {
  localStorage.setItem(KEY_SUBSCRIPTION, JSON.stringify(registration));
}

function listsLocation(stored) {
  return stored !== null && Array.isArray(stored.locations) && stored.locations.includes(loc);
}

// The one rule for "on", shared by the label and the press.
function updatesOn(stored, subscription) {
  return listsLocation(stored) && Boolean(subscription);
}

function registrationPath(stored) {
  return '/registrations/' + encodeURIComponent(stored.id);
}

function sendJSON(method, path, body, signal) {
  return fetch(path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal,
  });
}

async function jsonOrThrow(response) {
  if (response.status !== 200) {
    throw new Error('server returned status ' + response.status);
  }
  return response.json();
}

async function fetchVapidKey(signal) {
  const response = await fetch('/vapid', { signal });
  if (response.status !== 200) {
    throw new Error(String(response.status));
  }
  return response.text();
}

async function registerLocation(subscription, stored, signal) {
  const body = { subscription, locations: [loc] };
  if (stored !== null) {
    const response = await sendJSON('PATCH', registrationPath(stored), body, signal);
    if (response.status !== 404) {
      return jsonOrThrow(response);
    }
    // The service no longer holds that registration: patching it would fail
    // on every press, so forget it and start a new one.
    localStorage.removeItem(KEY_SUBSCRIPTION);
  }
  return jsonOrThrow(await sendJSON('POST', '/registrations', body, signal));
}

// Runs steps(signal) and fails with `message` once `ms` have passed; the
// signal then aborts their requests, and steps check it after every wait
// that cannot be aborted, so a late answer changes nothing.
async function withTimeLimit(ms, message, steps) {
  const controller = new AbortController();
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => {
      const err = new Error(message);
      controller.abort(err);
      reject(err);
    }, ms);
  });
  try {
    return await Promise.race([steps(controller.signal), expired]);
  } finally {
    clearTimeout(timer);
  }
}

async function subscribe(registration, stored) {
  setBusy(LABEL_SUBSCRIBING);
  say('');
  try {
    await withTimeLimit(TIME_LIMIT_MS, PUSH_SERVICE_SILENT, async (signal) => {
      const applicationServerKey = await fetchVapidKey(signal);
      const subscription = await registration.pushManager.subscribe({
        userVisibleOnly: true,
        applicationServerKey,
      });
      signal.throwIfAborted();
      const answer = await registerLocation(subscription, stored, signal);
      signal.throwIfAborted();
      storeRegistration(answer);
      setLabel(LABEL_SUBSCRIBED);
      say(scheduleText());
    });
  } catch (err) {
    sayFailure(SUBSCRIBE_FAILED, err);
    setLabel(LABEL_OFFERING);
  }
}

// The last city: the browser's own subscription ends first, then the
// service is told. The DELETE answer is not examined, and storage is cleared
// whatever it says: with the browser's subscription gone no push can reach
// this browser, and a registration the service still holds is removed when
// its push service answers the next push with 404 or 410.
async function stopLast(registration, stored, signal) {
  const current = await registration.pushManager.getSubscription();
  if (current) {
    await current.unsubscribe();
  }
  signal.throwIfAborted();
  await fetch(registrationPath(stored), { method: 'DELETE', signal });
  signal.throwIfAborted();
  localStorage.removeItem(KEY_SUBSCRIPTION);
}

// Storage is written only once the service has answered, so a failure leaves
// it as it was; the label then says what the next press would do.
async function stopUpdates(registration, subscription, stored) {
  setBusy(LABEL_STOPPING);
  say('');
  try {
    await withTimeLimit(TIME_LIMIT_MS, STOP_UNFINISHED, async (signal) => {
      const remaining = stored.locations.slice();
      remaining.splice(remaining.indexOf(loc), 1);
      if (remaining.length === 0) {
        await stopLast(registration, stored, signal);
      } else {
        const response = await sendJSON('PATCH', registrationPath(stored), {
          subscription,
          removeLocations: [loc],
        }, signal);
        const answer = await jsonOrThrow(response);
        signal.throwIfAborted();
        storeRegistration(answer);
      }
    });
    setLabel(LABEL_OFFERING);
    say(`Stopped: no more daily summaries for ${cityName}.`);
  } catch (err) {
    sayFailure(STOP_FAILED, err);
    const now = await registration.pushManager.getSubscription();
    setLabel(updatesOn(readStoredRegistration(), now) ? LABEL_SUBSCRIBED : LABEL_OFFERING);
  }
}

// Decides by storage and the browser's push subscription at the moment of the
// press, not by the label. The button stays disabled until the press is over,
// so a second press cannot start an overlapping run.
async function onButtonClick() {
  getSummaryButton.disabled = true;
  try {
    const registration = await navigator.serviceWorker.ready;
    const subscription = await registration.pushManager.getSubscription();
    const stored = readStoredRegistration();
    if (updatesOn(stored, subscription)) {
      await stopUpdates(registration, subscription, stored);
    } else {
      await subscribe(registration, stored);
    }
  } catch (err) {
    console.error(err);
  } finally {
    setBusy(null);
  }
}

// Shown in place of the button; the Home Screen hint only where it helps.
function showNoPushNote() {
  const note = document.createElement('p');
  note.className = 'no-push';
  note.append('This browser cannot receive the daily summary here.');
  // The steps there are Safari's; other browsers on iOS name themselves.
  const ua = navigator.userAgent;
  const apple = /iPhone|iPad|iPod/.test(ua) || (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1);
  if (apple && /Safari\//.test(ua) && !/CriOS|FxiOS|EdgiOS|OPiOS|GSA\//.test(ua)) {
    const link = document.createElement('a');
    link.href = '/instructions';
    link.textContent = 'add Sunup to your Home Screen';
    note.append(' On iPhone and iPad, ', link, ' first.');
  }
  getSummaryButton.after(note);
}

async function start() {
  getSummaryButton.style.display = 'none';
  if (!canReceiveUpdates) {
    return;
  }
  if (!canReceivePush) {
    showNoPushNote();
    return;
  }
  window.addEventListener('load', () => {
    navigator.serviceWorker.register('/sw.js');
  });
  const registration = await navigator.serviceWorker.ready;
  const subscription = await registration.pushManager.getSubscription();
  setLabel(updatesOn(readStoredRegistration(), subscription) ? LABEL_SUBSCRIBED : LABEL_OFFERING);
  getSummaryButton.addEventListener('click', onButtonClick);
  getSummaryButton.after(statusRegion);
  getSummaryButton.style.display = 'block';
}

start();
