'use strict';

// A city's day at a glance as Chrome shows it, at a phone's and a desktop's
// size, light and dark: the figures are those of the forecast the stand-in
// served, the chart is drawn and named, nothing overflows sideways, the
// button is a 44 px control in the page's type, and the policy refuses
// nothing. Also: the index rows, the page without scripts, the not-found page.

const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('./support/chromium');
const { startService } = require('./support/service');
const { startStandin } = require('./support/standins');

const VIEWPORTS = { phone: { width: 390, height: 844 }, desktop: { width: 1440, height: 900 } };
const LONDON = { lat: 51.50735, lon: -0.127758, zone: 'Europe/London' };

// Halves away from zero, as the service rounds.
const whole = (x) => {
  const r = Math.sign(x) * Math.round(Math.abs(x));
  return r === 0 ? 0 : r;
};
const temperature = (c) => `${whole(c)}°C (${whole((c * 9) / 5 + 32)}°F)`;
const rain = (mm) => {
  const tenths = Math.round(mm * 10) / 10;
  return `${Number.isInteger(tenths) ? tenths.toFixed(0) : tenths.toFixed(1)} mm`;
};
const dateText = (ms, zone) => new Intl.DateTimeFormat('en-GB', { timeZone: zone, weekday: 'long', day: 'numeric', month: 'long' })
  .format(new Date(ms)).replace(',', '');

// The start of the London day holding `ms`: London is never more than an
// hour ahead of UTC, so its midnight is UTC's less the hour its clock reads then.
function londonMidnight(ms) {
  const [d, m, y] = new Intl.DateTimeFormat('en-GB', { timeZone: LONDON.zone, day: '2-digit', month: '2-digit', year: 'numeric' })
    .format(new Date(ms)).split('/').map(Number);
  const utcMidnight = Date.UTC(y, m - 1, d);
  const hour = Number(new Intl.DateTimeFormat('en-GB', { timeZone: LONDON.zone, hour: '2-digit', hourCycle: 'h23' })
    .format(new Date(utcMidnight)));
  return utcMidnight - hour * 3600000;
}

// The figures of the day the page names, worked out from the stand-in's
// own document rather than from the service.
async function expectedFigures(forecastOrigin, pageDate) {
  const url = `${forecastOrigin}/weatherapi/locationforecast/2.0/compact?lat=${LONDON.lat}&lon=${LONDON.lon}`;
  const doc = await (await fetch(url, { headers: { 'User-Agent': 'sunup-test' } })).json();
  const hours = doc.properties.timeseries.filter((e) => dateText(Date.parse(e.time), LONDON.zone) === pageDate);
  assert.ok(hours.length >= 20, `the stand-in's forecast has ${hours.length} hours of ${pageDate}`);
  const temps = hours.map((e) => e.data.instant.details.air_temperature);
  let mm = 0;
  for (const e of hours) if (e.data.next_1_hours) mm += e.data.next_1_hours.details.precipitation_amount;
  return {
    High: temperature(Math.max(...temps)),
    Low: temperature(Math.min(...temps)),
    Rain: rain(mm),
    Wind: `up to ${whole(Math.max(...hours.map((e) => e.data.instant.details.wind_speed)))} m/s`,
    hours: hours.length,
  };
}

// What the page shows, as the visitor's browser lays it out.
function shown() {
  const css = (el) => getComputedStyle(el);
  const button = document.querySelector('#get-summary-btn');
  const box = (el) => el.getBoundingClientRect();
  return {
    overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
    date: document.querySelector('.day-date')?.textContent,
    madeAt: document.querySelector('.made-at')?.textContent,
    figures: Object.fromEntries([...document.querySelectorAll('.glance-figures > div')]
      .map((d) => [d.querySelector('dt').textContent, d.querySelector('dd').textContent])),
    symbol: (() => {
      const img = document.querySelector('.glance-symbol');
      return img && { alt: img.alt, loaded: img.complete && img.naturalWidth > 0 };
    })(),
    chart: (() => {
      const svg = document.querySelector('svg.chart');
      return svg && { width: box(svg).width, height: box(svg).height, points: svg.querySelector('polyline').points.length };
    })(),
    tableRows: document.querySelectorAll('.day-chart table tbody tr').length,
    button: button && { height: box(button).height, font: css(button).fontFamily, size: css(button).fontSize },
    bodyFont: css(document.body).fontFamily,
    bodySize: css(document.body).fontSize,
    backLink: box(document.querySelector('.back-link')).height,
    credits: document.querySelector('footer.credits')?.textContent.replace(/\s+/g, ' ').trim(),
    violations: window.__violations,
  };
}

async function newContext(browser, options) {
  const context = await browser.newContext(options);
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  return context;
}

test('a city page shows its day at a glance', async (t) => {
  // The stand-in serves the forecast made at the start of the London day
  // for the whole test: the test reads the very forecast the service read,
  // and it holds every hour of the day the page covers, whatever the hour
  // the test runs at (made "now", it would hold only the hours left).
  const forecast = await startStandin('forecast');
  t.after(() => forecast.stop());
  const setMode = await fetch(`${forecast.origin}/__mode`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ mode: 'ok', now: new Date(londonMidnight(Date.now())).toISOString() }),
  });
  assert.equal(setMode.status, 200);
  const service = await startService({ forecast });
  t.after(() => service.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());

  for (const scheme of ['light', 'dark']) {
    for (const [size, viewport] of Object.entries(VIEWPORTS)) {
      await t.test(`${size} ${scheme}`, async (tt) => {
        const context = await newContext(browser, { colorScheme: scheme, viewport });
        tt.after(() => context.close());
        const page = await context.newPage();
        assert.equal((await page.goto(`${service.origin}/london`)).status(), 200);
        await page.locator('#get-summary-btn').waitFor({ state: 'visible' });
        await page.waitForFunction(() => document.querySelector('.glance-symbol')?.complete);
        const seen = await page.evaluate(shown);

        assert.equal(seen.overflow, 0, 'the page scrolls sideways');
        const want = await expectedFigures(forecast.origin, seen.date);
        assert.deepEqual(seen.figures, { High: want.High, Low: want.Low, Rain: want.Rain, Wind: want.Wind });
        assert.match(seen.madeAt, /^Made at \d\d:\d\d (GMT|BST)$/);
        assert.ok(seen.symbol.alt.length > 0 && seen.symbol.loaded, `symbol ${JSON.stringify(seen.symbol)}`);
        assert.equal(seen.tableRows, want.hours);
        assert.equal(seen.chart.points, want.hours);
        assert.ok(seen.chart.width > 280 && seen.chart.height > 100, `chart ${JSON.stringify(seen.chart)}`);
        const chart = page.getByRole('img', { name: /\S/ }).and(page.locator('svg.chart'));
        assert.ok(await chart.isVisible(), 'the chart has no accessible name, or is hidden');
        assert.ok(seen.button.height >= 44, `the button is ${seen.button.height}px tall`);
        assert.equal(seen.button.font, seen.bodyFont);
        assert.equal(seen.button.size, seen.bodySize);
        assert.ok(seen.backLink >= 44, `the back link is ${seen.backLink}px tall`);
        assert.equal(seen.credits, 'Forecast data: MET Norway (CC BY 4.0) Summary written by a language model');
        assert.deepEqual(seen.violations, []);

        // The button grows with the root size.
        await page.evaluate(() => { document.documentElement.style.fontSize = '200%'; });
        const large = await page.evaluate(() => document.querySelector('#get-summary-btn').getBoundingClientRect().height);
        assert.ok(large >= 88, `at twice the root size the button is ${large}px tall`);
      });
    }
  }
});

test('index rows, the column, the page without scripts and the not-found page', async (t) => {
  const service = await startService();
  t.after(() => service.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());

  await t.test('every city row has its symbol and high and low, in links 44 px tall', async (tt) => {
    const context = await newContext(browser, { viewport: VIEWPORTS.phone });
    tt.after(() => context.close());
    const page = await context.newPage();
    await page.goto(`${service.origin}/`);
    const rows = await page.evaluate(() => [...document.querySelectorAll('main ul li')].map((li) => ({
      link: li.querySelector('a').getBoundingClientRect().height,
      symbol: li.querySelector('.city-symbol')?.alt,
      temperatures: li.querySelector('.city-temperatures')?.textContent,
    })));
    assert.equal(rows.length, 13);
    for (const r of rows) {
      assert.ok(r.link >= 44, `a city link is ${r.link}px tall`);
      assert.ok(r.symbol, 'a row without a symbol');
      assert.match(r.temperatures, /^high -?\d+°, low -?\d+°$/);
    }
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth), 0);
  });

  await t.test('the column has one place and width on every page', async (tt) => {
    const context = await newContext(browser, { viewport: VIEWPORTS.desktop });
    tt.after(() => context.close());
    const page = await context.newPage();
    const places = [];
    for (const p of ['/', '/london', '/instructions', '/nowhere']) {
      await page.goto(service.origin + p);
      const r = await page.evaluate(() => document.querySelector('.container').getBoundingClientRect());
      places.push([p, r.left, r.width]);
    }
    for (const [p, left, width] of places) assert.deepEqual([p, left, width], [p, places[0][1], places[0][2]]);
    assert.ok(places[0][2] >= 600, `the column is ${places[0][2]}px wide on a desktop`);
  });

  await t.test('without scripts the button is hidden and the page says why', async (tt) => {
    const context = await newContext(browser, { javaScriptEnabled: false, viewport: VIEWPORTS.phone });
    tt.after(() => context.close());
    const page = await context.newPage();
    await page.goto(`${service.origin}/london`);
    assert.equal(await page.locator('#get-summary-btn').isVisible(), false);
    const note = page.locator('p.no-script');
    assert.equal(await note.isVisible(), true);
    assert.equal(await note.textContent(), 'Daily updates need JavaScript.');
  });

  await t.test('an unknown path gets a page in the site\'s style that leads to /', async (tt) => {
    const context = await newContext(browser, { viewport: VIEWPORTS.phone });
    tt.after(() => context.close());
    const page = await context.newPage();
    for (const p of ['/nowhere', '/London']) {
      const answer = await page.goto(service.origin + p);
      assert.equal(answer.status(), 404);
      assert.equal(await page.locator('h1').textContent(), 'Page not found');
      assert.match(await page.evaluate(() => getComputedStyle(document.body).fontFamily), /^"?Geist"?, sans-serif$/);
      const back = page.locator('a.back-link');
      assert.equal(await back.getAttribute('href'), '/');
      assert.ok((await back.boundingBox()).height >= 44);
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
    }
  });
});
