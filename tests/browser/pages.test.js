'use strict';

// Structure of the static web files that needs no browser: what every head
// must hold and that all heads agree, the index against the catalogue, the
// template's placeholders and the elements the page script needs, the
// manifest against its icons and the style sheet's colours, the style rules
// whose order matters, and the images' PNG headers. Texts themselves are the
// pages' business, not copied here.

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

const ORIGIN = 'https://sunup.example.org';
const PAGE_FILES = ['index.html', 'summary.html', 'instructions.html', 'no-summary.html', 'not-found.html'];

// The head's items by kind: the one value each must have at most once.
function headItems(html) {
  const byKey = new Map();
  for (const [tag, a] of headOf(html)) {
    const key = tag === 'title' ? 'title' : tag === 'link' ? `link ${a.rel} ${a.media || ''}`
      : `meta ${a.name || a.property} ${a.media || ''}`;
    assert.ok(!byKey.has(key), `${key} appears twice`);
    byKey.set(key, tag === 'title' ? a : (tag === 'link' ? a.href : a.content));
  }
  return byKey;
}

test('pages', async (t) => {
  const shapes = [];
  for (const file of PAGE_FILES) {
    await t.test(file, () => {
      const html = read(file);
      // Content sniffing labels the pages as HTML only by this prefix.
      assert.ok(html.startsWith('<!DOCTYPE html>'), 'must begin with <!DOCTYPE html>');
      assert.match(html, /<html lang="en">/);
      assert.equal((html.match(/<div class="container">/g) || []).length, 1);
      const items = headItems(html);
      for (const key of ['title', 'meta description ', 'meta viewport ', 'link icon ', 'link manifest ',
        'link stylesheet ', 'link apple-touch-icon ', 'meta og:image ', 'meta twitter:image ']) {
        assert.ok(items.get(key), `${key.trim()} is missing`);
      }
      assert.equal(items.get('meta title '), items.get('title'), 'the title meta repeats the title');
      assert.equal(items.get('meta og:description '), items.get('meta description '));
      assert.equal(items.get('meta twitter:url '), items.get('meta og:url '));
      // Link previews need absolute image addresses; everything else stays on the site.
      for (const [key, value] of items) {
        if (/^meta (og|twitter):(image|url) /.test(key)) assert.ok(value.startsWith(ORIGIN), `${key}: ${value}`);
        else if (key.startsWith('link ')) assert.match(value, /^\/[^/]/, `${key}: ${value}`);
      }
      shapes.push([file, [...items.keys()]]);
    });
  }
  await t.test('every head holds the same items in the same order', () => {
    for (const [file, keys] of shapes) assert.deepEqual(keys, shapes[0][1], file);
  });
});

test('index lists every catalogue location once, by its display name', () => {
  const catalogue = [...fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'core', 'locations.cpp'), 'utf8')
    .matchAll(/\{"([a-z]+)", loc\([^"]*"[^"]+", "([^"]+)"\)\}/g)].map((m) => [m[2], '/' + m[1]]);
  assert.equal(catalogue.length, 13, 'the catalogue could not be read');
  const html = read('index.html');
  const links = [...html.match(/<ul>([\s\S]*?)<\/ul>/)[1].matchAll(/<li><a href="\/([a-z]+)">([^<]*)<\/a><!--figures:\1--><\/li>/g)]
    .map((m) => [m[2], '/' + m[1]]);
  const byName = (a, b) => a[0].localeCompare(b[0]);
  assert.deepEqual([...links].sort(byName), [...catalogue].sort(byName));
  assert.equal((html.match(/<h1>/g) || []).length, 1, 'one heading of the first level');
});

test('index and instructions register the worker on load with no options, from a file', () => {
  for (const file of ['index.html', 'instructions.html']) {
    assert.match(read(file), /<\/div>\s*<script src="\/register-sw\.js"><\/script>\s*<\/body>/, file);
  }
  assert.match(read('register-sw.js'), /addEventListener\('load'[\s\S]*\.register\('\/sw\.js'\);/);
});

test('no page holds inline script, style or event handlers', () => {
  for (const file of ['index.html', 'instructions.html', 'summary.html', 'no-summary.html', 'not-found.html', 'offline.html']) {
    const html = read(file);
    for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
      assert.match(m[1], /\ssrc="\/[^"]+"/, `${file}: a script without src`);
      assert.equal(m[2], '', `${file}: a script with a body`);
    }
    assert.doesNotMatch(html, /<style|\sstyle=|\son[a-z]+=|https?:\/\/(?!sunup\.example\.org|github\.com|api\.met\.no\/doc\/License")/, file);
  }
});

test('instructions page: numbered steps and a way back', () => {
  const html = read('instructions.html');
  const steps = [...html.match(/<ol>([\s\S]*?)<\/ol>/)[1].matchAll(/<li>([^<]+)<\/li>/g)];
  assert.ok(steps.length >= 2, 'the steps are an ordered list');
  assert.match(html, /<main class="instructions">[\s\S]*<a href="\/">[^<]+<\/a>\s*<\/main>/);
});

test('summary template', () => {
  const html = read('summary.html');
  const placeholders = html.match(/\{\{[^}]*\}\}/g);
  assert.deepEqual([...new Set(placeholders)].sort(),
    ['{{.Chart}}', '{{.Glance}}', '{{.LocationName}}', '{{.Location}}', '{{.Summary}}', '{{.TimeZone}}']);
  assert.equal(html.split('{{').length - 1, placeholders.length, 'no other "{{" may appear');
  for (const once of ['{{.Summary}}', '{{.Glance}}', '{{.Chart}}']) assert.equal(placeholders.filter((p) => p === once).length, 1, once);
  const main = html.match(/<main>([\s\S]*)<\/main>/)[1];
  // What the page script and the style sheet look for.
  assert.match(main, /<h1>\{\{\.LocationName\}\}<\/h1>/);
  assert.match(main, /<h1>\{\{\.LocationName\}\}<\/h1>\s*\{\{\.Glance\}\}\s*<p class="summary">\{\{\.Summary\}\}<\/p>\s*\{\{\.Chart\}\}/);
  assert.match(main, /<button type="button" id="get-summary-btn" data-loc="\{\{\.Location\}\}" data-name="\{\{\.LocationName\}\}" data-zone="\{\{\.TimeZone\}\}">[^<]+<\/button>/);
  assert.match(main, /<a class="back-link" href="\/">/);
  // Blocking and last, so the button exists when it runs.
  assert.match(html, /<\/div>\s*<script src="\/summary\.js"><\/script>\s*<\/body>/);
  assert.doesNotMatch(html, /<header|serviceWorker/);
  // The credits the data's licence asks for, and who wrote the text.
  const footer = html.match(/<\/main>\s*<footer class="credits">([\s\S]*)<\/footer>/)[1];
  assert.match(footer, /Forecast data: <a href="https:\/\/api\.met\.no\/doc\/License">MET Norway \(CC BY 4\.0\)<\/a>/);
  assert.match(footer, /Summary written by a language model/);
});

test('the not-found page of a city names it and has no button', () => {
  const html = read('no-summary.html');
  const main = html.match(/<main>([\s\S]*)<\/main>/)[1];
  assert.match(main, /<h1>\{\{\.LocationName\}\}<\/h1>/);
  assert.match(main, /<p class="summary">[^<]*\{\{\.LocationName\}\}[^<]*<\/p>/);
  assert.doesNotMatch(html, /<button|<script/);
});

test('manifest: an installable app whose icons exist at their sizes', () => {
  const manifest = JSON.parse(read('manifest.json'));
  for (const key of ['name', 'short_name', 'description']) assert.equal(typeof manifest[key], 'string', key);
  assert.deepEqual([manifest.display, manifest.scope, manifest.start_url], ['standalone', '/', '/']);
  assert.equal(manifest.orientation, undefined, 'the app turns with the device');
  for (const size of [192, 512]) {
    assert.ok(manifest.icons.some((i) => i.sizes === `${size}x${size}` && i.purpose === 'maskable'), `maskable ${size}`);
  }
  for (const icon of manifest.icons) {
    const png = fs.readFileSync(path.join(WEB, icon.src));
    assert.equal(`${png.readUInt32BE(16)}x${png.readUInt32BE(20)}`, icon.sizes, icon.src);
  }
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

test('theme colours follow the style sheet; both schemes set every colour of the button and chart', () => {
  const rules = topLevelRules(read('style.css'));
  const dark = rules.filter(([p]) => p === '@media (prefers-color-scheme: dark)').map(([, b]) => topLevelRules(b));
  const light = declarations(rules.find(([p]) => p === ':root')[1]);
  const darkRoot = declarations(dark.flat().find(([p]) => p === ':root')[1]);
  assert.equal(light['color-scheme'], 'light dark');
  const items = headItems(read('index.html'));
  assert.equal(items.get('meta theme-color (prefers-color-scheme: light)'), light['--background-color']);
  assert.equal(items.get('meta theme-color (prefers-color-scheme: dark)'), darkRoot['--background-color']);
  const manifest = JSON.parse(read('manifest.json'));
  for (const key of ['theme_color', 'background_color']) {
    assert.ok([light['--background-color'], darkRoot['--background-color']].includes(manifest[key]), key);
  }
  // A variable only one scheme sets would leave the other with the wrong colour.
  const names = (d) => Object.keys(d).filter((k) => k.startsWith('--')).sort();
  assert.deepEqual(names(darkRoot), names(light));
  for (const key of ['--button-color', '--button-disabled-color', '--chart-temperature-color', '--chart-rain-color']) {
    assert.ok(light[key] && darkRoot[key], key);
  }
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

test('the not-found page leads back to the start page and has no button', () => {
  const html = read('not-found.html');
  const main = html.match(/<main>([\s\S]*)<\/main>/)[1];
  assert.match(main, /<a class="back-link" href="\/">/);
  assert.match(main, /<h1>[^<]+<\/h1>/);
  assert.doesNotMatch(html, /<button|<script|\{\{/);
});
