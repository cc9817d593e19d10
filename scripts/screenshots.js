#!/usr/bin/env node
'use strict';
// Screenshots of the pages as a visitor sees them, for a person to look at
// after a change: a city page, the index, the instructions and the not-found
// page, light and dark, at a phone's and a desktop's size, full page. The
// service runs on the demo's stand-ins in a scratch folder, as the browser
// tests run it.
//
//   node scripts/screenshots.js [folder]     (default: screenshots/, git-ignored)

const fs = require('node:fs');
const path = require('node:path');
const { startService } = require('../tests/browser/support/service');
const { launchBrowser } = require('../tests/browser/support/chromium');

const SIZES = { phone: { width: 390, height: 844 }, desktop: { width: 1440, height: 900 } };
const PAGES = { london: '/london', tokyo: '/tokyo', index: '/', instructions: '/instructions', 'not-found': '/nowhere' };

async function main() {
  const folder = path.resolve(process.argv[2] || path.join(__dirname, '..', 'screenshots'));
  fs.mkdirSync(folder, { recursive: true });
  const service = await startService();
  const browser = await launchBrowser();
  try {
    for (const scheme of ['light', 'dark']) {
      for (const [size, viewport] of Object.entries(SIZES)) {
        const context = await browser.newContext({ colorScheme: scheme, viewport });
        const page = await context.newPage();
        for (const [name, target] of Object.entries(PAGES)) {
          await page.goto(service.origin + target);
          const file = path.join(folder, `${name}-${size}-${scheme}.png`);
          await page.screenshot({ path: file, fullPage: true });
          console.log(path.relative(process.cwd(), file));
        }
        await context.close();
      }
    }
  } finally {
    await browser.close();
    await service.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
