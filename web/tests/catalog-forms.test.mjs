// The catalogue copy read from the host's column form answers every search
// exactly as the copy read from the rows form (what older hosts send and
// older pages stored): the same products, fields, ranks and totals, also
// after the change feed has been applied and when read back from the device.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { RealHost, launchChromium, screenshot } from './real-host.mjs';

let host;
let browser;

before(async () => {
  host = new RealHost();
  await host.start();
  await host.stop();
  // Arabic with diacritics, tatweel and hamza forms, nulls, shared values,
  // codes with leading zeros, a GTIN per card and some without.
  execFileSync('sqlite3', [path.join(host.dataDir, 'kestov.db')], {
    input: `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)
INSERT INTO products (code, gtin, name, name_en, name_ar, company, category, scientific_name, selling_price, cost_price, unit)
SELECT printf('%05d', i), CASE WHEN i % 7 = 0 THEN NULL WHEN i % 5 = 0 THEN '' ELSE printf('0622%010d', i * 37) END,
  CASE WHEN i % 3 = 0 THEN 'Name ' || i ELSE '' END,
  CASE WHEN i % 11 = 0 THEN NULL ELSE 'Panadol ' || (i % 13) || ' Tab  ' || i END,
  CASE i % 4 WHEN 0 THEN 'بَنادُول أكسترا ' || i WHEN 1 THEN 'اوجمنتيـن ' || i WHEN 2 THEN 'إيبوبروفين مدرسة ' || i ELSE NULL END,
  'Company ' || (i % 9), CASE WHEN i % 2 = 0 THEN 'pain' ELSE NULL END, CASE WHEN i % 6 = 0 THEN 'Paracetamol' ELSE '' END,
  10 + i % 17, 5.25 + i % 3, 'علبة' FROM n;`,
  });
  await host.start();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await host?.dispose();
});

// What a user types, each prefix as the search box sends it, in both modes
// and on a later page.
const WORDS = ['panadol 1', 'بنادول', 'أوجمنتين', 'ايبوبروفين مدرسه', 'company 3 tab', '0622', '00012', '12', 'pain', 'paracetamol', 'name 3'];
const QUERIES = [];
for (const word of WORDS) for (let i = 1; i <= word.length; i++) QUERIES.push(['contains', word.slice(0, i), 25, 0]);
for (const word of WORDS) QUERIES.push(['start', word, 10, 0], ['contains', word, 7, 14]);

async function copyAndSearch(context, { rowsForm = false } = {}) {
  if (rowsForm) {
    // The host answers the rows form, as an older one does.
    const rows = await (await fetch(host.url + '/base-catalog.json')).text();
    await context.route('**/base-catalog.json?form=columns', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: rows }));
  }
  const page = await context.newPage();
  await page.goto(host.url + '/mobile');
  await page.waitForFunction(() => window.KestovOffline);
  return { page, answers: await searchAll(page) };
}

const searchAll = (page) =>
  page.evaluate(async (queries) => {
    await window.KestovOffline.downloadCatalog();
    const out = [];
    for (const [mode, q, limit, offset] of queries) {
      const res = await fetch(`/api/catalog/products?mode=${mode}&limit=${limit}&offset=${offset}&query=${encodeURIComponent(q)}`);
      out.push([mode, q, await res.json()]);
    }
    return out;
  }, QUERIES);

test('the copy answers the same with its index worker and without one, at once and once its indexes are made', async () => {
  // Without a worker the page makes the search text, the codes text and
  // every index itself, after the load; with one they come from the worker.
  const withWorker = await browser.newContext();
  const withoutWorker = await browser.newContext();
  await withoutWorker.addInitScript(() => delete window.Worker);
  const a = await copyAndSearch(withWorker);
  const b = await copyAndSearch(withoutWorker);
  assert.equal(await b.page.evaluate(() => typeof window.Worker), 'undefined');
  assert.deepEqual(a.answers, b.answers);
  // Asked again once the indexes are made (the searches of the first round
  // ran while they were being made).
  await a.page.waitForTimeout(1500);
  const again = await searchAll(a.page);
  assert.deepEqual(again, a.answers);
  await withWorker.close();
  await withoutWorker.close();
});

test('the column form and the rows form give the same answers, before and after changes and read back', async () => {
  const columns = await browser.newContext();
  const rows = await browser.newContext();
  const a = await copyAndSearch(columns);
  const b = await copyAndSearch(rows, { rowsForm: true });
  assert.deepEqual(a.answers, b.answers);
  const found = Object.fromEntries(a.answers.filter(([mode]) => mode === 'start').map(([, q, body]) => [q, body.total]));
  assert.equal(found['بنادول'], 100);
  assert.equal(found.pain, 200);
  assert.ok(a.answers.every(([, , body]) => Array.isArray(body.items)));

  // A change of two cards (one new) reaches both copies through the feed.
  for (const card of [
    { code: '00012', name_en: 'Renamed Panadol', name_ar: 'بنادول جديد', primary_gtin: '06229999999999' },
    { code: 'N1', name_en: 'New 12 card', company: 'Company 3', selling_price: 4 },
  ])
    assert.equal((await host.api('POST', '/api/catalog/save', card)).body.success, true);
  const a2 = await searchAll(a.page);
  assert.deepEqual(a2, await searchAll(b.page));
  assert.notDeepEqual(a2, a.answers);

  // A new page reads the copy kept on the device, without the host's file.
  await columns.route('**/base-catalog.json*', (route) => route.abort());
  const again = await columns.newPage();
  await again.goto(host.url + '/mobile');
  await again.waitForFunction(() => window.KestovOffline);
  assert.deepEqual(await searchAll(again), a2);
  // The phone's catalogue search shows the changed card from that copy.
  await again.setViewportSize({ width: 390, height: 844 });
  await again.evaluate(() => document.querySelector('[data-view="catalog"]:not([hidden])')?.click());
  await again.evaluate(() => {
    const box = document.getElementById('mobile-catalog-search-input');
    box.value = 'بنادول';
    box.dispatchEvent(new Event('input'));
  });
  await again.waitForFunction(() => document.getElementById('mobile-catalog-results').textContent.includes('Renamed Panadol'));
  await screenshot(again, 'mobile-catalog-copy-search');
  await columns.close();
  await rows.close();
});
