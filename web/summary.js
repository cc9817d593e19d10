'use strict';

// Turns the summary page's button into an on/off switch for this location's
// daily push. One registration per browser serves every location; its id and
// location list live in local storage, shared by all pages of the site.

const KEY_SUBSCRIPTION = 'subscription';

const LABEL_OFFERING = 'Get daily updates at Sunup';
const LABEL_SUBSCRIBING = 'Subscribing';
const LABEL_SUBSCRIBED = 'Stop updates';

const canReceiveUpdates = 'serviceWorker' in navigator;
const getSummaryButton = document.getElementById('get-summary-btn');
const loc = getSummaryButton.getAttribute('data-loc');

function setLabel(text) {
  getSummaryButton.textContent = text;
}

// Read afresh each time: another tab may have changed it.
function readStoredRegistration() {
  const text = localStorage.getItem(KEY_SUBSCRIPTION);
  return text === null ? null : JSON.parse(text);
}

function storeRegistration(registration) {
  localStorage.setItem(KEY_SUBSCRIPTION, JSON.stringify(registration));
}

function listsLocation(stored) {
  return stored !== null && Array.isArray(stored.locations) && stored.locations.includes(loc);
}

function registrationPath(stored) {
  return '/registrations/' + encodeURIComponent(stored.id);
}

function sendJSON(method, path, body) {
  return fetch(path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

async function jsonOrThrow(response) {
  if (response.status !== 200) {
    throw new Error('server returned status ' + response.status);
  }
  return response.json();
}

async function fetchVapidKey() {
  const response = await fetch('/vapid');
  if (response.status !== 200) {
    throw new Error(String(response.status));
  }
  return response.text();
}

async function registerLocation(subscription, stored) {
  const body = { subscription, locations: [loc] };
  if (stored !== null) {
    const response = await sendJSON('PATCH', registrationPath(stored), body);
    if (response.status !== 404) {
      return jsonOrThrow(response);
    }
    // The service no longer holds that registration: patching it would fail
    // on every press, so forget it and start a new one.
    localStorage.removeItem(KEY_SUBSCRIPTION);
  }
  return jsonOrThrow(await sendJSON('POST', '/registrations', body));
}

async function subscribe(stored) {
  setLabel(LABEL_SUBSCRIBING);
  getSummaryButton.disabled = true;
  const registration = await navigator.serviceWorker.ready;
  try {
    const applicationServerKey = await fetchVapidKey();
    const subscription = await registration.pushManager.subscribe({
      userVisibleOnly: true,
      applicationServerKey,
    });
    storeRegistration(await registerLocation(subscription, stored));
    setLabel(LABEL_SUBSCRIBED);
  } catch (err) {
    console.error(err);
    alert('Error when trying to subscribe to updates: ' + err);
    setLabel(LABEL_OFFERING);
  } finally {
    getSummaryButton.disabled = false;
  }
}

// Unguarded on purpose: a failure leaves label and storage as they were and
// shows up in the console only.
async function stopUpdates(registration, subscription, stored) {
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
}

// Decides by storage and the browser's push subscription at the moment of the
// press, not by the label.
async function onButtonClick() {
  const registration = await navigator.serviceWorker.ready;
  const subscription = await registration.pushManager.getSubscription();
  const stored = readStoredRegistration();
  if (listsLocation(stored) && subscription) {
    await stopUpdates(registration, subscription, stored);
  } else {
    await subscribe(stored);
  }
}

async function start() {
  getSummaryButton.style.display = 'none';
  if (!canReceiveUpdates) {
    return;
  }
  window.addEventListener('load', () => {
    navigator.serviceWorker.register('/sw.js');
  });
  await navigator.serviceWorker.ready;
  setLabel(listsLocation(readStoredRegistration()) ? LABEL_SUBSCRIBED : LABEL_OFFERING);
  getSummaryButton.addEventListener('click', onButtonClick);
  getSummaryButton.style.display = 'block';
}

start();
