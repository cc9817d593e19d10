// Lighthouse (accessibility, best practices, SEO) on the service's pages,
// each as a phone and as a desktop sees it, run with Debian's chromium against the built service on loopback with the
// forecast and Gemini stand-ins. Test-only: `make lighthouse`. Prints each
// page's scores and every failing audit; exits 1 when a score is below 100
// or a request left the origin.
//   SUNUP_LIGHTHOUSE_JSON=dir   also writes each page's full report there

import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import lighthouse from 'lighthouse';
import * as chromeLauncher from 'chrome-launcher';
import desktopConfig from 'lighthouse/core/config/desktop-config.js';

const require = createRequire(import.meta.url);
const { startService } = require('../browser/support/service.js');
const { chromiumPath } = require('../browser/support/chromium.js');
const { tempDir } = require('../browser/support/processes.js');

// The not-found page is audited as the file it is: served at an unknown
// path its 404 status fails the SEO audit "http-status-code" by design.
const PAGES = ['/', '/london', '/instructions', '/not-found.html'];
const FORM_FACTORS = { mobile: undefined, desktop: desktopConfig };
const CATEGORIES = ['accessibility', 'best-practices', 'seo'];

const started = Date.now();
const service = await startService();
const profile = tempDir('lighthouse');
let chrome;
let failed = false;
try {
  chrome = await chromeLauncher.launch({
    chromePath: chromiumPath(),
    userDataDir: profile.path,
    chromeFlags: ['--headless=new', '--no-sandbox', '--disable-gpu',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'],
  });
  for (const [form, config] of Object.entries(FORM_FACTORS)) for (const page of PAGES) {
    const url = service.origin + page;
    const run = await lighthouse(url, { port: chrome.port, onlyCategories: CATEGORIES, logLevel: 'error', output: 'json' },
      config && { ...config, settings: { ...config.settings, onlyCategories: CATEGORIES } });
    const { lhr } = run;
    if (process.env.SUNUP_LIGHTHOUSE_JSON) {
      fs.mkdirSync(process.env.SUNUP_LIGHTHOUSE_JSON, { recursive: true });
      fs.writeFileSync(path.join(process.env.SUNUP_LIGHTHOUSE_JSON, `${page.slice(1) || 'index'}-${form}.json`), run.report);
    }
    const scores = CATEGORIES.map((c) => [c, Math.round(lhr.categories[c].score * 100)]);
    console.log(`${form.padEnd(8)} ${page.padEnd(16)} ${scores.map(([c, s]) => `${c} ${s}`).join(', ')}`);
    if (lhr.configSettings.formFactor !== form) {
      console.log(`  audited as ${lhr.configSettings.formFactor}, not ${form}`);
      failed = true;
    }
    if (lhr.runtimeError) {
      console.log(`  runtime error: ${lhr.runtimeError.code} ${lhr.runtimeError.message}`);
      failed = true;
    }
    for (const [c, s] of scores) {
      if (s === 100) continue;
      failed = true;
      for (const ref of lhr.categories[c].auditRefs) {
        const audit = lhr.audits[ref.id];
        if (ref.weight > 0 && audit.score !== null && audit.score < 1) console.log(`  ${c}: ${ref.id}: ${audit.title}`);
      }
    }
    const log = run.artifacts.DevtoolsLog || run.artifacts.devtoolsLogs?.defaultPass || [];
    const urls = log.filter((e) => e.method === 'Network.requestWillBeSent').map((e) => e.params.request.url);
    if (!urls.includes(url)) {
      failed = true;
      console.log('  the DevTools log shows no request for the page itself');
    }
    const foreign = urls.filter((u) => !u.startsWith(service.origin + '/'));
    if (foreign.length) {
      failed = true;
      console.log(`  requests that left the origin: ${foreign.join(' ')}`);
    }
  }
} finally {
  if (chrome) await chrome.kill();
  await service.stop();
  profile.remove();
}
console.log(`${failed ? 'FAILED' : 'all 100'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failed ? 1 : 0);
