'use strict';

// Turns the summary page's button into an on/off switch for this location's
// daily push. One registration per browser serves every location; its id and
// location list live in local storage, shared by all pages of the site.

const KEY_SUBSCRIPTION = 'subscription';

const LABEL_OFFERING = 'Get daily updates at Sunup';
const LABEL_SUBSCRIBING = 'Subscribing';
const LABEL_SUBSCRIBED = 'Stop updates';

// A push service that never answers would leave the button disabled for good.
const SUBSCRIBE_TIME_LIMIT_MS = 30000;

const canReceiveUpdates = 'serviceWorker' in navigator;
// Safari on iPhone before the site is on the Home Screen has workers but neither of these.
const canReceivePush = 'PushManager' in window && 'Notification' in window;
const getSummaryButton = document.getElementById('get-summary-btn');
const loc = getSummaryButton.getAttribute('data-loc');

function setLabel(text) {
  getSummaryButton.textContent = text;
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
  setLabel(LABEL_SUBSCRIBING);
  try {
    await withTimeLimit(SUBSCRIBE_TIME_LIMIT_MS,
      `the browser's push service did not answer within ${SUBSCRIBE_TIME_LIMIT_MS / 1000} s`,
      async (signal) => {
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
      });
  } catch (err) {
    console.error(err);
    alert('Error when trying to subscribe to updates: ' + err);
    setLabel(LABEL_OFFERING);
  }
}

// Storage is written only once the service has answered, so a failure leaves
// it as it was; the label then says what the next press would do.
async function stopUpdates(registration, subscription, stored) {
  try {
    const remaining = stored.locations.slice();
    remaining.splice(remaining.indexOf(loc), 1);
    if (remaining.length === 0) {
      const current = await registration.pushManager.getSubscription();
      if (current) {
        await current.unsubscribe();
      }
      await fetch(registrationPath(stored), { method: 'DELETE' });
      localStorage.removeItem(KEY_SUBSCRIPTION);
    } else {
      const response = await sendJSON('PATCH', registrationPath(stored), {
        subscription,
        removeLocations: [loc],
      });
      storeRegistration(await jsonOrThrow(response));
    }
    setLabel(LABEL_OFFERING);
  } catch (err) {
    console.error(err);
    alert('Error when trying to stop updates: ' + err);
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
    getSummaryButton.disabled = false;
  }
}

// Shown in place of the button; the Home Screen hint only where it helps.
function showNoPushNote() {
  const note = document.createElement('p');
  note.className = 'no-push';
  note.append('This browser cannot receive the daily summary here.');
  const apple = /iPhone|iPad|iPod/.test(navigator.userAgent)
    || (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1);
  if (apple) {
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
  getSummaryButton.style.display = 'block';
}

start();
