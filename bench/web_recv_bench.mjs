// Figures of the main page's catalogue and import screens beside their goals:
// the suggestion list for a 2-letter term over 100,000 cards (fetched from the
// page's catalogue copy and drawn), and 10,000 cards imported through the
// wizard (upload, preview, commit) with the longest stall of the page while
// it runs. Chromium at desktop size against the real host.
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { RealHost, launchChromium } from '../web/tests/real-host.mjs';

const require = createRequire(new URL('../web/package.json', import.meta.url));
const ExcelJS = require('exceljs');

const PRODUCTS = 100000;
const IMPORT_ROWS = 10000;
const GOAL_SUGGEST_MS = 100;
const GOAL_IMPORT_MS = 15000;
// The page counts as responsive while no task holds it longer than this.
const GOAL_STALL_MS = 200;
const TERMS = ['PR', 'صن', 'CO', '06', 'OD', 'TA'];

const host = new RealHost();
await host.start();
await host.stop();
execFileSync('sqlite3', [path.join(host.dataDir, 'kestov.db')], {
  input: `BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${PRODUCTS})
INSERT INTO products (code, gtin, name, name_en, name_ar, company, selling_price, cost_price)
SELECT printf('%06d', i), printf('0622%010d', i), 'Product ' || i, 'PRODUCT ' || i || ' TAB', 'صنف رقم ' || i, 'Company ' || (i % 300), 10 + i % 90, 5 + i % 40 FROM n;
COMMIT;`,
});
await host.start();

const book = new ExcelJS.Workbook();
const sheet = book.addWorksheet('Products');
sheet.addRow(['Internal Reference', 'Name', 'Name (AR)', 'Sales Price', 'Barcode', 'Customer Taxes']);
for (let i = 0; i < IMPORT_ROWS; i++) sheet.addRow([`NEW${i}`, `New Item ${i}`, `صنف جديد ${i}`, 3 + (i % 50), `88${String(i).padStart(11, '0')}`, i % 3 ? '15%' : '']);
const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'kestov-bench-')), 'catalogue.xlsx');
await book.xlsx.writeFile(file);

const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  page.on('dialog', (d) => d.accept());
  await page.goto(host.url + '/');
  await page.waitForFunction(() => window.KestovOffline && typeof recvFetchSuggestions === 'function');
  await page.evaluate(() => window.KestovOffline.downloadCatalog());
  await page.click('#nav-btn-catalog');

  // From the keystroke's request to the first rows drawn (and to the full list),
  // for each term; the first round warms the copy's index.
  const suggest = await page.evaluate(async (terms) => {
    const input = document.getElementById('catalog-search-input');
    const dd = document.getElementById('catalog-autocomplete-dropdown');
    const first = [];
    const full = [];
    let shown = 0;
    for (const round of [0, 1]) {
      for (const t of terms) {
        input.value = t;
        const t0 = performance.now();
        let drawn = 0;
        const seen = new MutationObserver(() => {
          if (!drawn && dd.querySelector('[data-sg-row]')) drawn = performance.now();
        });
        seen.observe(dd, { childList: true, subtree: true });
        await recvFetchSuggestions();
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        seen.disconnect();
        if (round) {
          first.push(drawn - t0);
          full.push(performance.now() - t0);
        }
        shown = Math.max(shown, catalogSuggest.results.length);
      }
    }
    const sorted = (a) => a.slice().sort((x, y) => x - y);
    return { first: sorted(first), full: sorted(full), shown };
  }, TERMS);

  // The longest gap between ticks of a 20 ms timer while the import runs.
  await page.evaluate(() => {
    window.__stall = { max: 0, last: performance.now() };
    window.__stallTimer = setInterval(() => {
      const now = performance.now();
      window.__stall.max = Math.max(window.__stall.max, now - window.__stall.last - 20);
      window.__stall.last = now;
    }, 20);
  });
  // The host's share of the commit: each chunk request from sending to the last byte of its answer.
  const chunkMs = [];
  page.on('requestfinished', (req) => {
    if (!req.url().endsWith('/api/catalog/import/commit')) return;
    const t = req.timing();
    if (t.responseEnd > 0) chunkMs.push(t.responseEnd - Math.max(0, t.requestStart));
  });
  await page.click('#nav-btn-import');
  const t0 = Date.now();
  await page.setInputFiles('#import-file-input', file);
  await page.waitForSelector('#import-step-mapping:not(.hidden)', { timeout: 120000 });
  const t1 = Date.now();
  const stallOf = () => page.evaluate(() => { const m = window.__stall.max; window.__stall.max = 0; return m; });
  const stalls = [await stallOf()];
  await page.click('#btn-smart-suggest-mapping');
  // the suggestion's alert holds the page by design until it is closed
  await stallOf();
  await page.click('#btn-preview-import');
  await page.waitForSelector('#import-step-preview:not(.hidden)', { timeout: 120000 });
  const t2 = Date.now();
  stalls.push(await stallOf());
  await page.click('#btn-commit-import');
  await page.waitForSelector('#import-step-report:not(.hidden)', { timeout: 300000 });
  stalls.push(await stallOf());
  const importMs = Date.now() - t0;
  const phases = `upload ${t1 - t0}, preview ${t2 - t1}, commit ${Date.now() - t2} ms`;
  await page.evaluate(() => clearInterval(window.__stallTimer));
  const stallMs = Math.max(...stalls);
  const after = (await host.api('GET', '/api/stats')).body.products_count;
  if (after !== PRODUCTS + IMPORT_ROWS) throw new Error(`catalogue holds ${after} cards after the import`);

  const line = (what, value, unit, goal) => console.log(`web: ${what}: ${value.toFixed(1)} ${unit} (goal under ${goal} ${unit})${value < goal ? '' : '  ** over the goal **'}`);
  console.log(`web: ${PRODUCTS} cards in the catalogue, ${suggest.shown} suggestions drawn at most`);
  const worst = (a) => a[a.length - 1];
  const mid = (a) => a[Math.floor(a.length / 2)];
  line(`suggestions for a 2-letter term drawn, slowest of ${TERMS.length} (p50 ${mid(suggest.first).toFixed(1)})`, worst(suggest.first), 'ms', GOAL_SUGGEST_MS);
  console.log(`web: the full list of up to 2000 behind it: p50 ${mid(suggest.full).toFixed(1)} ms, slowest ${worst(suggest.full).toFixed(1)} ms`);
  line(`import of ${IMPORT_ROWS} cards through the wizard (${phases})`, importMs, 'ms', GOAL_IMPORT_MS);
  const chunks = chunkMs.slice().sort((x, y) => x - y);
  if (chunks.length) {
    const sum = chunks.reduce((a, b) => a + b, 0);
    console.log(`web: ${chunks.length} commit requests of 150 cards: p50 ${mid(chunks).toFixed(0)} ms, slowest ${worst(chunks).toFixed(0)} ms, ${sum.toFixed(0)} ms in all`);
  }
  line(`longest stall of the page during the import (upload ${stalls[0].toFixed(0)}, preview ${stalls[1].toFixed(0)}, commit ${stalls[2].toFixed(0)} ms)`, stallMs, 'ms', GOAL_STALL_MS);
} finally {
  await browser.close();
  await host.dispose();
}
