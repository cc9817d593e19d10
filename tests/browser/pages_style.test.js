'use strict';

// The service's pages as Chrome renders them, light and dark: the computed
// colours of the style sheet and the shape of each page; full-page
// screenshots go to SUNUP_SCREENSHOTS (a folder) for a person to look at,
// else to a temp folder removed at exit. Styles are compared, not pixels.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./support/chromium');
const { startService } = require('./support/service');
const { tempDir } = require('./support/processes');

const SCHEMES = {
  light: { background: 'rgb(243, 244, 246)', text: 'rgb(31, 41, 55)', button: 'rgb(31, 41, 55)', buttonText: 'rgb(249, 250, 251)', border: '1px solid rgb(31, 41, 55)' },
  dark: { background: 'rgb(3, 7, 18)', text: 'rgb(243, 244, 246)', button: 'rgb(229, 231, 235)', buttonText: 'rgb(3, 7, 18)', border: '1px solid rgb(229, 231, 235)' },
};

const INDEX_LINKS = [
  ['London', '/london'], ['San Francisco', '/sf'], ['San Jose', '/sj'], ['Los Angeles', '/la'], ['New York City', '/nyc'],
  ['Paris', '/paris'], ['Berlin', '/berlin'], ['Zurich', '/zurich'], ['Stockholm', '/stockholm'], ['Amsterdam', '/amsterdam'],
  ['Warsaw', '/warsaw'], ['Dubai', '/dubai'], ['Tokyo', '/tokyo'],
];

// Colours and shape of the page as rendered.
function rendered() {
  const css = (el) => getComputedStyle(el);
  const side = (s, p) => `${s[`border${p}Width`]} ${s[`border${p}Style`]}${s[`border${p}Style`] === 'none' ? '' : ` ${s[`border${p}Color`]}`}`;
  const button = document.querySelector('button');
  const divider = document.querySelector('hr.divider');
  return {
    title: document.title,
    font: css(document.body).fontFamily,
    html: [css(document.documentElement).backgroundColor, css(document.documentElement).color],
    body: [css(document.body).backgroundColor, css(document.body).color],
    links: [...new Set([...document.querySelectorAll('a')].map((a) => css(a).color))],
    divider: divider && [...new Set(['Top', 'Right', 'Bottom', 'Left'].map((p) => css(divider)[`border${p}Color`]))],
    button: button && {
      background: css(button).backgroundColor,
      color: css(button).color,
      border: [...new Set(['Top', 'Right', 'Bottom', 'Left'].map((p) => side(css(button), p)))],
      display: css(button).display,
      label: button.textContent,
    },
    main: [...document.querySelector('main').children].map((el) => el.tagName.toLowerCase() + (el.className ? `.${el.className}` : '')),
    list: [...document.querySelectorAll('main ul a')].map((a) => [a.textContent, a.getAttribute('href')]),
    summary: document.querySelector('p.summary')?.textContent ?? null,
    scheme: css(document.documentElement).colorScheme,
    canvas: (() => {
      // The browser's own colours, which its controls and dialogs use.
      const probe = document.createElement('div');
      probe.style.cssText = 'background: Canvas; color: CanvasText';
      document.body.append(probe);
      const colours = [css(probe).backgroundColor, css(probe).color];
      probe.remove();
      return colours;
    })(),
  };
}

// Each channel of an "rgb(r, g, b)" text.
const channels = (rgb) => rgb.match(/\d+/g).map(Number);

const PAGES = [
  { path: '/', title: 'Sunup - Daily Weather Summary', main: ['hr.divider', 'ul'], button: false },
  { path: '/london', title: 'Sunup weather for London', main: ['a.back-link', 'h1', 'p.day-date', 'p.made-at', 'div.glance', 'p.summary', 'figure.day-chart', 'button', 'p.subscription-status', 'noscript'], button: true, tall: true },
  { path: '/instructions', title: 'Sunup - Instructions for iOS', main: ['p', 'ol', 'p', 'a'], button: false },
];

test('pages in light and dark colour schemes', async (t) => {
  const service = await startService();
  t.after(() => service.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  let shots = process.env.SUNUP_SCREENSHOTS;
  if (shots) fs.mkdirSync(shots, { recursive: true });
  else shots = tempDir('screenshots').path;

  for (const [scheme, colours] of Object.entries(SCHEMES)) {
    for (const p of PAGES) {
      await t.test(`${p.path} ${scheme}`, async (tt) => {
        const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 800, height: 600 } });
        tt.after(() => context.close());
        const page = await context.newPage();
        const answer = await page.goto(service.origin + p.path);
        assert.equal(answer.status(), 200);
        if (p.button) await page.locator('#get-summary-btn').waitFor({ state: 'visible' });
        const seen = await page.evaluate(rendered);

        assert.equal(seen.title, p.title);
        assert.equal(seen.font, 'Geist, sans-serif');
        assert.deepEqual(seen.html, [colours.background, colours.text]);
        assert.deepEqual(seen.body, [colours.background, colours.text]);
        assert.deepEqual(seen.links, [colours.text]);
        assert.deepEqual(seen.main, p.main);
        assert.equal(seen.scheme, 'light dark');
        const [canvas, canvasText] = seen.canvas.map(channels);
        const dark = scheme === 'dark';
        assert.ok(canvas.every((v) => (dark ? v < 64 : v > 192)), `Canvas ${seen.canvas[0]} in the ${scheme} scheme`);
        assert.ok(canvasText.every((v) => (dark ? v > 192 : v < 64)), `CanvasText ${seen.canvas[1]} in the ${scheme} scheme`);
        if (p.path === '/') {
          assert.deepEqual(seen.divider, [colours.text]);
          assert.deepEqual(seen.list, INDEX_LINKS);
        }
        if (p.button) {
          assert.deepEqual(seen.button, {
            background: colours.button, color: colours.buttonText, border: [colours.border], display: 'block', label: 'Get daily updates at Sunup',
          });
          assert.match(seen.summary, /\S/);
        } else {
          assert.equal(seen.button, null);
        }
        const file = path.join(shots, `${p.path === '/' ? 'index' : p.path.slice(1)}-${scheme}.png`);
        await page.screenshot({ path: file, fullPage: true });
        assert.ok(fs.statSync(file).size > 0);
      });
    }
  }
});

// Where the column's first and last pieces sit, in page coordinates at the top.
function columnPlacement() {
  window.scrollTo(0, 0);
  const container = document.querySelector('.container');
  const parts = [...container.children];
  return {
    top: parts[0].getBoundingClientRect().top,
    bottom: parts[parts.length - 1].getBoundingClientRect().bottom,
    padding: parseFloat(getComputedStyle(container).paddingTop),
    viewport: window.innerHeight,
    page: document.documentElement.scrollHeight,
  };
}

// The column starts below its padding at every size, so all of it can be
// scrolled to; where it fits it keeps its look, the last piece at the bottom
// of the viewport.
const VIEWPORTS = [
  { name: 'a desktop window 1280×900', viewport: { width: 1280, height: 900 }, fits: true },
  { name: 'a phone in landscape 844×390', viewport: { width: 844, height: 390 }, fits: false },
  { name: '200 % zoom of a 1280×720 window', viewport: { width: 640, height: 360 }, deviceScaleFactor: 2, fits: false },
];

test('the column never overflows the top of the viewport', async (t) => {
  const service = await startService();
  t.after(() => service.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());

  for (const v of VIEWPORTS) {
    for (const p of PAGES) {
      await t.test(`${p.path} in ${v.name}`, async (tt) => {
        const context = await browser.newContext({ viewport: v.viewport, deviceScaleFactor: v.deviceScaleFactor });
        tt.after(() => context.close());
        const page = await context.newPage();
        await page.goto(service.origin + p.path);
        if (p.button) await page.locator('#get-summary-btn').waitFor({ state: 'visible' });
        const at = await page.evaluate(columnPlacement);
        assert.equal(at.top, at.padding, `the column starts ${at.top}px from the top`);
        assert.ok(at.page >= Math.floor(at.bottom), `the column ends at ${at.bottom}px, below the ${at.page}px page`);
        // A city page with its chart is taller than a desktop window.
        if (v.fits && !p.tall) assert.deepEqual([at.bottom, at.page], [at.viewport, at.viewport]);
        // The index is the tallest page: there the small viewports must overflow, or they test nothing.
        if (!v.fits && p.path === '/') assert.ok(at.bottom > at.viewport, `the index fits in ${v.name}`);
      });
    }
  }
});
