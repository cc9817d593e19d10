'use strict';

// A summary page of the running service, driven as a visitor would: its
// button, its status region, its local storage, and the requests its script
// sends. The script never alerts: every dialog is recorded, and one during a
// press fails it.

const BUTTON = '#get-summary-btn';
const STATUS = '#subscription-status[role="status"]';
const FAILED = /^Error when trying to (subscribe to|stop) updates: /;
const OFFERING = 'Get daily updates at Sunup';
const SUBSCRIBED = 'Stop updates';

// Opens origin + '/' + key in a new page of `context` (or in `page`) and
// waits for the button to show. Returns {page, requests, dialogs, label(), status(),
// stored(), press(opts), reload()}; `requests` lists {method, path, body, headers} of
// the script's calls to "/vapid" and "/registrations", `dialogs` the alert
// texts (each one accepted), status() the text of the live region.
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
    status: () => page.locator(STATUS).textContent(),
    enabled: () => page.locator(BUTTON).isEnabled(),
    stored: () => page.evaluate(() => localStorage.getItem('subscription')),
    async reload() {
      await page.reload();
      await shown();
    },
    // Presses the button and waits until the press is over: the answer to
    // `response` ([method, path]) has come or, with `failed`, the status
    // region tells of a failure; and the button shows `label` and is
    // enabled. Labels alone cannot tell: a press may end on the label it
    // started from. An alert fails at once.
    async press({ response, failed = false, label }) {
      const waits = [];
      if (response) {
        const [method, path] = response;
        waits.push(page.waitForResponse((r) => r.request().method() === method && new URL(r.url()).pathname === path, { timeout: 10000 }));
      }
      let onDialog = null;
      const unexpected = new Promise((_, reject) => {
        onDialog = (d) => reject(new Error(`unexpected alert: ${d.message()}`));
        page.on('dialog', onDialog);
      });
      for (const w of waits) w.catch(() => {});
      try {
        await page.click(BUTTON);
        await Promise.race([Promise.all(waits), unexpected]);
        await Promise.race([page.waitForFunction(([sel, status, text, failure, failedSource]) => {
          const b = document.querySelector(sel);
          const said = document.querySelector(status)?.textContent ?? '';
          return b.textContent === text && !b.disabled && new RegExp(failedSource).test(said) === failure;
        }, [BUTTON, STATUS, label, failed, FAILED.source], { timeout: 10000 }), unexpected]);
      } finally {
        page.off('dialog', onDialog);
      }
    },
  };
}

module.exports = { openSummaryPage, OFFERING, SUBSCRIBED, STATUS };
