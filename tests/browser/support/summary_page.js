'use strict';

// A summary page of the running service, driven as a visitor would: its
// button, its alerts, its local storage, and the requests its script sends.

const BUTTON = '#get-summary-btn';
const OFFERING = 'Get daily updates at Sunup';
const SUBSCRIBED = 'Stop updates';

// Opens origin + '/' + key in a new page of `context` (or in `page`) and
// waits for the button to show. Returns {page, requests, dialogs, label(), stored(),
// press(opts), reload()}; `requests` lists {method, path, body, headers} of
// the script's calls to "/vapid" and "/registrations", `dialogs` the alert
// texts (each one accepted).
async function openSummaryPage(context, origin, key, { page = null } = {}) {
  if (page === null) page = await context.newPage();
  const requests = [];
  const dialogs = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.origin !== origin || !(url.pathname === '/vapid' || url.pathname.startsWith('/registrations'))) return;
    requests.push({ method: r.method(), path: url.pathname, body: r.postData(), headers: r.headers() });
  });
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });

  const shown = async () => {
    await page.locator(BUTTON).waitFor({ state: 'visible' });
  };
  await page.goto(`${origin}/${key}`);
  await shown();

  return {
    page,
    requests,
    dialogs,
    label: () => page.locator(BUTTON).textContent(),
    enabled: () => page.locator(BUTTON).isEnabled(),
    stored: () => page.evaluate(() => localStorage.getItem('subscription')),
    async reload() {
      await page.reload();
      await shown();
    },
    // Presses the button and waits until the press is over: the answer to
    // `response` ([method, path]) or an alert has come, and the button shows
    // `label` and is enabled. Labels alone cannot tell: a press may end on
    // the label it started from. An alert nobody expected fails at once.
    async press({ response, alert = false, label }) {
      const waits = [];
      if (response) {
        const [method, path] = response;
        waits.push(page.waitForResponse((r) => r.request().method() === method && new URL(r.url()).pathname === path, { timeout: 10000 }));
      }
      if (alert) waits.push(page.waitForEvent('dialog', { timeout: 10000 }));
      let onDialog = null;
      const unexpected = new Promise((_, reject) => {
        if (alert) return;
        onDialog = (d) => reject(new Error(`unexpected alert: ${d.message()}`));
        page.on('dialog', onDialog);
      });
      for (const w of waits) w.catch(() => {});
      try {
        await page.click(BUTTON);
        await Promise.race([Promise.all(waits), unexpected]);
      } finally {
        if (onDialog) page.off('dialog', onDialog);
      }
      await page.waitForFunction(([sel, text]) => {
        const b = document.querySelector(sel);
        return b.textContent === text && !b.disabled;
      }, [BUTTON, label], { timeout: 5000 });
    },
  };
}

module.exports = { openSummaryPage, OFFERING, SUBSCRIBED };
