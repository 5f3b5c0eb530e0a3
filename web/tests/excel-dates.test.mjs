// A stock file whose expiry cells came from Excel as a date with a time
// ("2028-02-28 00:00:00"), counted through the batch card in Chromium against
// the real host, then settled: the date alone on the card, on the counted
// line and in the general stock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { RealHost, launchChromium, screenshot } from './real-host.mjs';

const PANADOL = { code: '1001', gtin: '06221111000011', ean: '6221111000011' };
const CELL = '2028-02-28 00:00:00';
const DATE = '2028-02-28';

let host;
let browser;
let page;
let store;
const pageErrors = [];

before(async () => {
  host = await new RealHost().start();
  const card = { code: PANADOL.code, name_en: 'PANADOL EXTRA', name_ar: 'بنادول اكسترا', primary_barcode: PANADOL.ean, primary_gtin: PANADOL.gtin, selling_price: 25, unit_price: 18 };
  assert.equal((await host.api('POST', '/api/catalog/save', card)).body.success, true);
  // The general stock as the page uploads a sheet: detect, rows, finish.
  const rows = [
    ['Product Ref', 'Product Name', 'Batch', 'Expiry Date', 'Quantity', 'Cost Price', 'Sales Price', 'Barcode'],
    [PANADOL.code, 'PANADOL EXTRA', 'LOT7', CELL, 10, 18, 25, PANADOL.ean],
  ];
  const found = await host.api('POST', '/api/stock/upload/detect', { rows });
  assert.equal(found.body.success, true, JSON.stringify(found.body));
  const sent = await host.api('POST', '/api/stock/upload/rows', { store_no: 'GENERAL', rows: rows.slice(found.body.header_row_idx + 1), col_idx: found.body.col_idx, is_first: true, upload_id: 'xl-dates' });
  assert.equal(sent.body.success, true, JSON.stringify(sent.body));
  const done = await host.api('POST', '/api/stock/upload/finish', { store_no: 'GENERAL', total_added: sent.body.added_count, upload_id: 'xl-dates', replace_existing: true });
  assert.equal(done.body.success, true, JSON.stringify(done.body));
  const made = await host.api('POST', '/api/stock/stores/create', { store_name: 'رف التواريخ' });
  store = made.body.store_no;

  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  await page.goto(host.url + '/', { waitUntil: 'networkidle' });
  await page.click('#nav-btn-stocktake');
  await page.evaluate((s) => window.selectActiveStockStore(s, 'رف التواريخ'), store);
  await page.waitForFunction((s) => document.getElementById('stk-active-store-display').textContent.startsWith(s), store);
});

after(async () => {
  await browser?.close();
  await host?.dispose();
});

const text = (sel) => page.locator(sel).innerText();

test('an Excel date with a time is the date alone on the batch card, the counted line and the general stock', async () => {
  await page.fill('#stk-scan-input', PANADOL.ean);
  await page.press('#stk-scan-input', 'Enter');
  await page.waitForSelector('#stk-batch-entry-card:not(.hidden)');
  const row = '#stk-bec-row-0';
  await page.waitForSelector(row);
  // The row's expiry as the card shows it, whether it is typed in or shown.
  const shown = await page.$eval(row, (tr) => {
    const input = tr.querySelector('.stk-bec-expiry-input');
    return input ? input.value : tr.cells[5].innerText.trim();
  });
  assert.equal(shown, DATE);
  assert.ok(!(await text('#stk-bec-batches-tbody')).includes('00:00'), 'no time on the card');
  await screenshot(page, 'batch-card-excel-date');

  // The quantity, then Enter on the only row commits the card.
  await page.fill(row + ' .stk-bec-qty-input', '3');
  await page.press(row + ' .stk-bec-qty-input', 'Enter');
  const expiryInput = await page.$(row + ' .stk-bec-expiry-input');
  if (expiryInput) assert.equal(await expiryInput.inputValue(), DATE);
  await page.waitForSelector('#stk-batch-entry-card.hidden', { state: 'attached' });
  await page.waitForFunction(() => document.querySelectorAll('#stk-items-table-tbody tr[data-entry-id]').length > 0);
  const lines = await page.$$eval('#stk-items-table-tbody tr[data-entry-id]', (trs) => trs.map((r) => ({ batch: r.cells[5].innerText, expiry: r.cells[6].innerText })));
  assert.deepEqual(lines, [{ batch: 'LOT7', expiry: DATE }]);

  const counted = await host.api('GET', '/api/stock/store/details?store_no=' + store);
  assert.deepEqual(counted.body.items.map((it) => [it.batch_number, it.expiry_date, it.counted_qty]), [['LOT7', DATE, 3]]);

  const settled = await host.api('POST', '/api/stock/settle', { store_no: store });
  assert.equal(settled.body.success, true, JSON.stringify(settled.body));
  const general = await host.api('POST', '/api/export/data', { kind: 'stocktake', params: { store_no: store } });
  const dump = JSON.stringify(general.body);
  assert.ok(!dump.includes('00:00'), 'no time in the stocktake export: ' + dump);
  assert.ok(dump.includes(DATE), dump);
  assert.deepEqual(pageErrors, []);
});
