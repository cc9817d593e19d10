'use strict';

// Delivers push messages to a page's service worker through the DevTools
// protocol (ServiceWorker.deliverPushMessage). DevTools hands the worker
// plain text: the encryption is not in this path.

// Opens the channel on `page`; call it before the page loads the site, since
// registration events come only after ServiceWorker.enable. Returns
//   registrationId(scope, {timeoutMs})  waits for the live registration of
//                                       the scope (default origin + '/')
//   deliver(data, {scope})              data '' gives a push without data
//   errors                              ServiceWorker.workerErrorReported
//                                       messages (a push the worker threw on)
//   detach()
async function openPushChannel(page, origin) {
  const cdp = await page.context().newCDPSession(page);
  const regs = new Map();
  const listeners = new Set();
  const errors = [];
  cdp.on('ServiceWorker.workerRegistrationUpdated', (e) => {
    for (const r of e.registrations) {
      if (r.isDeleted) regs.delete(r.scopeURL);
      else regs.set(r.scopeURL, r.registrationId);
    }
    for (const l of [...listeners]) l();
  });
  cdp.on('ServiceWorker.workerErrorReported', (e) => errors.push(e.errorMessage));
  await cdp.send('ServiceWorker.enable');

  function registrationId(scope = origin + '/', { timeoutMs = 10000 } = {}) {
    if (regs.has(scope)) return Promise.resolve(regs.get(scope));
    return new Promise((resolve, reject) => {
      const check = () => {
        if (!regs.has(scope)) return;
        clearTimeout(timer);
        listeners.delete(check);
        resolve(regs.get(scope));
      };
      const timer = setTimeout(() => {
        listeners.delete(check);
        reject(new Error(`no service worker registration for ${scope} within ${timeoutMs} ms (have ${[...regs.keys()].join(', ') || 'none'})`));
      }, timeoutMs);
      listeners.add(check);
    });
  }

  return {
    registrationId,
    errors,
    async deliver(data, { scope } = {}) {
      // A wrong id is no error to DevTools (the push is dropped): always ask.
      const id = await registrationId(scope);
      await cdp.send('ServiceWorker.deliverPushMessage', { origin, registrationId: id, data });
    },
    detach: () => cdp.detach(),
  };
}

module.exports = { openPushChannel };
