'use strict';

// Structure of the static web files that needs no browser: head order and
// values, the index list, the template's placeholders, the manifest, the
// style rules whose order matters, and the images' PNG headers.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const WEB = path.join(__dirname, '..', '..', 'web');
const read = (name) => fs.readFileSync(path.join(WEB, name), 'utf8');
const BASE = 'https://sunup.example.org';

function decodeEntities(text) {
  return text.replace(/&(lt|gt|quot|amp|nbsp);/g,
    (_, e) => ({ lt: '<', gt: '>', quot: '"', amp: '&', nbsp: '\u00a0' })[e]);
}

function attributes(tag) {
  const attrs = {};
  for (const m of tag.matchAll(/\s([a-z:-]+)(?:="([^"]*)")?/g)) attrs[m[1]] = m[2] === undefined ? '' : decodeEntities(m[2]);
  return attrs;
}

// The head as a list of [tag, attributes], the title as ['title', text].
function headOf(html) {
  const head = html.match(/<head>([\s\S]*)<\/head>/)[1];
  const items = [];
  for (const m of head.matchAll(/<title>([^<]*)<\/title>|<(meta|link)\b([^>]*)>/g)) {
    items.push(m[1] !== undefined ? ['title', decodeEntities(m[1])] : [m[2], attributes(' ' + m[3])]);
  }
  return items;
}

function expectedHead({ title, description, url }) {
  return [
    ['title', title],
    ['meta', { name: 'title', content: title }],
    ['meta', { name: 'description', content: description }],
    ['meta', { property: 'og:type', content: 'website' }],
    ['meta', { property: 'og:url', content: url }],
    ['meta', { property: 'og:title', content: 'Sunup Weather' }],
    ['meta', { property: 'og:description', content: description }],
    ['meta', { property: 'og:image', content: BASE + '/hero.png' }],
    ['meta', { name: 'twitter:card', content: 'summary_large_image' }],
    ['meta', { name: 'twitter:url', content: url }],
    ['meta', { name: 'twitter:title', content: 'Sunup Weather' }],
    ['meta', { name: 'twitter:description', content: description }],
    ['meta', { name: 'twitter:image', content: BASE + '/hero.png' }],
    ['link', { rel: 'icon', type: 'image/png', href: '/favicon.png' }],
    ['link', { rel: 'apple-touch-icon', href: '/apple-touch-icon.png' }],
    ['link', { rel: 'manifest', href: '/manifest.json' }],
    ['meta', { name: 'theme-color', content: '#f3f4f6', media: '(prefers-color-scheme: light)' }],
    ['meta', { name: 'theme-color', content: '#030712', media: '(prefers-color-scheme: dark)' }],
    ['link', { rel: 'stylesheet', href: '/style.css' }],
    ['meta', { name: 'viewport', content: 'width=device-width, initial-scale=1.0' }],
  ];
}

const PAGES = [
  { file: 'index.html', title: 'Sunup - Daily Weather Summary',
    description: 'Daily weather summary delivered to you at Sunup.', url: BASE },
  { file: 'summary.html', title: 'Sunup weather for {{.LocationName}}',
    description: 'Weather summary for {{.LocationName}}', url: BASE + '/{{.Location}}' },
  { file: 'instructions.html', title: 'Sunup - Instructions for iOS',
    description: 'Sunup instructions for iOS users', url: BASE + '/instructions' },
];

test('pages', async (t) => {
  for (const page of PAGES) {
    await t.test(page.file, () => {
      const html = read(page.file);
      // Content sniffing labels the pages as HTML only by this prefix.
      assert.ok(html.startsWith('<!DOCTYPE html>'), 'must begin with <!DOCTYPE html>');
      assert.match(html, /<html lang="en">/);
      assert.deepEqual(headOf(html), expectedHead(page));
      assert.equal((html.match(/<div class="container">/g) || []).length, 1);
    });
  }
});

test('index lists the thirteen locations in page order, then the source link', () => {
  const html = read('index.html');
  const links = [...html.match(/<ul>([\s\S]*?)<\/ul>/)[1].matchAll(/<li><a href="([^"]*)">([^<]*)<\/a><\/li>/g)]
    .map((m) => [m[2], m[1]]);
  assert.deepEqual(links, [
    ['London', '/london'], ['San Francisco', '/sf'], ['San Jose', '/sj'], ['Los Angeles', '/la'],
    ['New York City', '/nyc'], ['Paris', '/paris'], ['Berlin', '/berlin'], ['Zurich', '/zurich'],
    ['Stockholm', '/stockholm'], ['Amsterdam', '/amsterdam'], ['Warsaw', '/warsaw'], ['Dubai', '/dubai'],
    ['Tokyo', '/tokyo'],
  ]);
  assert.match(html, /<h1>Sunup<\/h1>\s*<h2>Daily weather summary delivered to you at Sunup\.<\/h2>/);
  assert.match(html, /<main>\s*<hr class="divider">\s*<ul>/);
  assert.match(html, /<footer>\s*<p>Source code:&nbsp;<a href="https:\/\/github\.com\/sunup-weather\/sunup">GitHub<\/a><\/p>\s*<\/footer>/);
});

test('index and instructions register the worker on load with no options, from a file', () => {
  for (const file of ['index.html', 'instructions.html']) {
    assert.match(read(file), /<\/div>\s*<script src="\/register-sw\.js"><\/script>\s*<\/body>/, file);
  }
  assert.match(read('register-sw.js'), /addEventListener\('load'[\s\S]*\.register\('\/sw\.js'\);/);
});

test('no page holds inline script, style or event handlers', () => {
  for (const file of ['index.html', 'instructions.html', 'summary.html', 'no-summary.html']) {
    const html = read(file);
    for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
      assert.match(m[1], /\ssrc="\/[^"]+"/, `${file}: a script without src`);
      assert.equal(m[2], '', `${file}: a script with a body`);
    }
    assert.doesNotMatch(html, /<style|\sstyle=|\son[a-z]+=|https?:\/\/(?!sunup\.example\.org|github\.com)/, file);
  }
});

test('instructions page texts', () => {
  const html = read('instructions.html');
  const steps = [...html.match(/<ol>([\s\S]*?)<\/ol>/)[1].matchAll(/<li>([^<]*)<\/li>/g)].map((m) => decodeEntities(m[1]));
  assert.deepEqual(steps, [
    'Open the share menu in Safari (the share button is in the middle, below the address bar)',
    'Swipe up, then tap "Add to Home Screen"',
    'Tap "Add" on the top right hand corner',
    'Tap on the newly added Sunup icon.',
  ]);
  assert.match(html, /<h2>Instructions for iOS<\/h2>/);
  assert.match(html, /<main class="instructions">\s*<p>On iOS devices, you need to install Sunup as an app first before you can receive push notifications\. Follow these steps:<\/p>/);
  assert.match(html, /<\/ol>\s*<p>You should now be able to subscribe to updates and receive them via push notifications\.<\/p>\s*<a href="\/">Start using Sunup\.<\/a>\s*<\/main>/);
  assert.doesNotMatch(html, /<footer/);
});

test('summary template', () => {
  const html = read('summary.html');
  const placeholders = html.match(/\{\{[^}]*\}\}/g);
  assert.deepEqual([...new Set(placeholders)].sort(), ['{{.LocationName}}', '{{.Location}}', '{{.Summary}}']);
  assert.equal(html.split('{{').length - 1, placeholders.length, 'no other "{{" may appear');
  assert.equal(placeholders.filter((p) => p === '{{.Summary}}').length, 1);
  const main = html.match(/<main>([\s\S]*)<\/main>/)[1].trim().split(/\n\s*/);
  assert.deepEqual(main, [
    '<a class="back-link" href="/">&lt;- All locations</a>',
    '<h1>{{.LocationName}}</h1>',
    '<p class="summary">{{.Summary}}</p>',
    '<button type="button" id="get-summary-btn" data-loc="{{.Location}}">Get daily summary at Sunup</button>',
    '<a class="instructions-link" href="/instructions">Instructions for iPhone</a>',
  ]);
  // Blocking and last, so the button exists when it runs.
  assert.match(html, /<\/div>\s*<script src="\/summary\.js"><\/script>\s*<\/body>/);
  assert.doesNotMatch(html, /<header|<footer|serviceWorker/);
});

test('the not-found page of a city says when its summary comes', () => {
  const html = read('no-summary.html');
  assert.deepEqual(headOf(html), expectedHead(PAGES[1]));
  const main = html.match(/<main>([\s\S]*)<\/main>/)[1].trim().split(/\n\s*/);
  assert.deepEqual(main, [
    '<a class="back-link" href="/">&lt;- All locations</a>',
    '<h1>{{.LocationName}}</h1>',
    '<p class="summary">No summary for {{.LocationName}} yet. A new one is made every day at 07:00 {{.LocationName}} time.</p>',
  ]);
});

test('manifest members in order, without orientation', () => {
  const text = read('manifest.json');
  const manifest = JSON.parse(text);
  assert.deepEqual(Object.entries(manifest), [
    ['name', 'Sunup Weather'],
    ['short_name', 'Sunup'],
    ['theme_color', '#030712'],
    ['background_color', '#f3f4f6'],  // the icons' field
    ['display', 'standalone'],
    ['scope', '/'],
    ['start_url', '/'],
    ['description', 'Daily weather updates delivered to you at Sunup.'],
    ['icons', [
      { src: '/logo.png', sizes: '1024x1024' },
      { src: '/icon-192.png', sizes: '192x192', type: 'image/png', purpose: 'maskable' },
      { src: '/icon-512.png', sizes: '512x512', type: 'image/png', purpose: 'maskable' },
    ]],
  ]);
  assert.deepEqual(Object.keys(manifest.icons[0]), ['src', 'sizes']);
});

// Top-level rules as [prelude, body]; an at-rule's body keeps its inner rules.
function topLevelRules(css) {
  const rules = [];
  let depth = 0;
  let start = 0;
  let open = 0;
  css = css.replace(/\/\*[\s\S]*?\*\//g, '');
  for (let i = 0; i < css.length; i++) {
    if (css[i] === '{') { if (depth++ === 0) open = i; }
    else if (css[i] === '}' && --depth === 0) {
      rules.push([css.slice(start, open).trim().replace(/\s+/g, ' '), css.slice(open + 1, i)]);
      start = i + 1;
    }
  }
  return rules;
}

function declarations(body) {
  return Object.fromEntries(body.split(';').map((d) => d.trim()).filter(Boolean)
    .map((d) => [d.slice(0, d.indexOf(':')).trim(), d.slice(d.indexOf(':') + 1).trim()]));
}

test('style sheet colours, and the dark border rule after the base button rule', () => {
  const rules = topLevelRules(read('style.css'));
  const dark = rules.filter(([p]) => p === '@media (prefers-color-scheme: dark)').map(([, b]) => topLevelRules(b));
  const root = rules.find(([p]) => p === ':root');
  assert.deepEqual(declarations(root[1]), {
    '--background-color': '#f3f4f6', '--text-color': '#1f2937',
    '--button-color': '#d1d5db', '--button-text-color': '#1f2937', 'color-scheme': 'light dark',
  });
  const darkRoot = dark.flat().find(([p]) => p === ':root');
  assert.deepEqual(declarations(darkRoot[1]), {
    '--background-color': '#030712', '--text-color': '#f3f4f6',
    '--button-color': '#1f2937', '--button-text-color': '#f3f4f6',
  });
  const baseButton = rules.findIndex(([p]) => p === 'button');
  const darkButton = rules.findIndex(([p, b]) => p.startsWith('@media (prefers-color-scheme: dark)')
    && topLevelRules(b).some(([q, d]) => q === 'button' && declarations(d).border === 'none'));
  assert.ok(baseButton >= 0 && darkButton > baseButton, 'the dark button rule must come after the base one');
  assert.equal(declarations(rules[baseButton][1]).border, '1px solid #9ca3af');
});

test('images are 8-bit RGB PNG without alpha at their sizes', async (t) => {
  const images = [['favicon.png', 32, 32], ['logo.png', 1024, 1024], ['hero.png', 1200, 629],
    ['icon-192.png', 192, 192], ['icon-512.png', 512, 512], ['apple-touch-icon.png', 180, 180]];
  for (const [file, width, height] of images) {
    await t.test(file, () => {
      const png = fs.readFileSync(path.join(WEB, file));
      assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
      assert.equal(png.toString('latin1', 12, 16), 'IHDR');
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [width, height]);
      assert.equal(png[24], 8, 'bit depth');
      assert.equal(png[25], 2, 'colour type: RGB');
      assert.equal(png.indexOf('tRNS', 0, 'latin1'), -1, 'no transparency chunk');
    });
  }
});
