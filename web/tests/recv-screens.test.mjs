// The receiving, catalogue, import and invoices screens of the main page in
// Chromium against the real host: an invoice received by scanning (with a
// refused duplicate and an unknown product registered on the spot),
// confirmed, exported and read back, one package returned; a product card
// edited; a generated catalogue of 1,000 rows imported through the wizard.
// One host and one browser serve every test, in order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { RealHost, launchChromium, screenshot } from './real-host.mjs';

const require = createRequire(import.meta.url);
const ExcelJS = require('exceljs');

const DESKTOP = { width: 1366, height: 768 };
const KNOWN_GTIN = '06221111000015';
const UNKNOWN_GTIN = '06229999000011';
const pack = (gtin, serial, batch = 'LOT1') => `(01)${gtin}(17)271231(10)${batch}(21)${serial}`;

let host;
let browser;
let context;
let page;
const dialogs = [];
const errors = [];

before(async () => {
  host = await new RealHost().start();
  const saved = await host.api('POST', '/api/catalog/save', {
    code: '5001', name_en: 'Panadol Extra', name_ar: 'بنادول اكسترا', selling_price: 12.5, unit_price: 9,
    gtin_list: [KNOWN_GTIN], barcode_list: ['6221111000015'],
  });
  assert.equal(saved.body.success, true);
  browser = await launchChromium();
  context = await browser.newContext({ viewport: DESKTOP, acceptDownloads: true });
  page = await context.newPage();
  page.on('pageerror', (e) => errors.push(String(e)));
  // Confirms are accepted; every alert and confirm text is kept for the asserts.
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    await d.accept();
  });
  await page.goto(host.url + '/', { waitUntil: 'networkidle' });
  await page.waitForFunction(() => typeof activeInvoice !== 'undefined' && activeInvoice && activeInvoice.id > 0);
});

after(async () => {
  await browser?.close();
  await host?.dispose();
});

async function scan(text) {
  const input = page.locator('#scan-datamatrix-input');
  await input.fill(text);
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/invoice/scan'));
  await input.press('Enter');
  await answered;
  // the scan queue settles once the answer is drawn
  await page.evaluate(() => recvScanInFlight);
}

const linesShown = () => page.locator('#invoice-lines-tbody tr[data-i]').count();
const lastDialog = () => dialogs[dialogs.length - 1] || '';

test('an invoice is received by scanning, with a refused duplicate and an unknown product registered on the spot', async () => {
  assert.match(await page.locator('#inv-header-status-badge').textContent(), /مسودة نشطة/);
  await scan(pack(KNOWN_GTIN, 'S1'));
  assert.equal(await page.locator('#info-status-badge').textContent(), 'تمت الإضافة بنجاح ✓');
  assert.equal(await linesShown(), 1);
  assert.equal(await page.locator('#scan-datamatrix-input').inputValue(), '', 'emptied for the next pack');

  // The same pack again: refused, one pack still, and the input is ready for the next.
  await scan(pack(KNOWN_GTIN, 'S1'));
  assert.equal(await page.locator('#info-status-badge').textContent(), 'سيريال مكرر ⚠️');
  assert.equal(await page.locator('#inv-total-packages').textContent(), '1');
  assert.equal(await page.locator('#scan-datamatrix-input').inputValue(), '');

  await scan(pack(KNOWN_GTIN, 'S2'));
  assert.equal(await page.locator('#inv-total-packages').textContent(), '2');

  // An unknown GTIN opens the registration box; an Arabic name alone registers it
  // and the failed pack is added without a second scan.
  await scan(pack(UNKNOWN_GTIN, 'U1', 'NEWLOT'));
  assert.equal(await page.locator('#info-status-badge').textContent(), 'صنف غير مسجل ❌');
  assert.equal(await page.locator('#unpacked-unregistered-box').isVisible(), true);
  assert.equal(await page.locator('#unreg-gtin-display').textContent(), UNKNOWN_GTIN);
  await page.fill('#quick-add-name-ar', 'شراب <b>كحة</b>');
  await page.fill('#quick-add-price', '20');
  const rescan = page.waitForResponse((r) => r.url().endsWith('/api/invoice/scan'));
  await page.click('#btn-quick-register-item');
  await rescan;
  await page.waitForFunction(() => document.querySelectorAll('#invoice-lines-tbody tr[data-i]').length === 2);
  assert.equal(await page.locator('#unpacked-unregistered-box').isVisible(), false);
  assert.equal(await page.locator('#inv-total-packages').textContent(), '3');
  // The name went in as text: the markup characters show, no bold element exists.
  assert.equal(await page.locator('#invoice-lines-tbody b').count(), 0);
  assert.match(await page.locator('#invoice-lines-tbody').textContent(), /شراب <b>كحة<\/b>/);
  const card = (await host.api('GET', '/api/catalog/products?query=' + UNKNOWN_GTIN + '&limit=5')).body.items[0];
  assert.equal(card.name_en, 'شراب <b>كحة</b>', 'the English name is sent as the Arabic one');

  // Hand entry with empty batch and expiry takes the defaults.
  await page.fill('#field-gtin', KNOWN_GTIN);
  await page.fill('#field-batch', '');
  await page.fill('#field-expiry', '');
  const manual = page.waitForRequest((r) => r.url().endsWith('/api/invoice/manual-item'));
  await page.click('#btn-manual-insert');
  const body = (await manual).postDataJSON();
  assert.equal(body.batch, 'BATCH1');
  assert.equal(body.expiry, '2027-12-31');
  await page.waitForFunction(() => document.querySelectorAll('#invoice-lines-tbody tr[data-i]').length === 3);

  // "-" on a line of quantity 1 sends nothing; "+" raises it.
  const row3 = page.locator('#invoice-lines-tbody tr[data-i="2"]');
  let sent = 0;
  const count = (r) => { if (r.url().endsWith('/api/invoice/update-line-qty')) sent++; };
  page.on('request', count);
  await row3.locator('button[data-act="minus"]').click();
  await page.waitForTimeout(200);
  assert.equal(sent, 0);
  const raised = page.waitForResponse((r) => r.url().endsWith('/api/invoice/update-line-qty'));
  await row3.locator('button[data-act="plus"]').click();
  await raised;
  page.off('request', count);
  await page.waitForFunction(() => document.querySelector('#invoice-lines-tbody tr[data-i="2"] input[data-act="qty"]').value === '2');
  // Typing 0 sends 1.
  const typed = page.waitForRequest((r) => r.url().endsWith('/api/invoice/update-line-qty'));
  const typedAnswer = page.waitForResponse((r) => r.url().endsWith('/api/invoice/update-line-qty'));
  await row3.locator('input[data-act="qty"]').fill('0');
  await row3.locator('input[data-act="qty"]').press('Enter');
  assert.equal((await typed).postDataJSON().quantity, 1);
  await typedAnswer;
  await row3.locator('button[data-act="plus"]').click();
  await page.waitForFunction(() => document.querySelector('#invoice-lines-tbody tr[data-i="2"] input[data-act="qty"]').value === '2');

  // The hand-entered line's one pack removed in the serials dialog drops the line.
  await row3.locator('button[data-act="serials"]').click();
  assert.equal(await page.locator('#modal-serials-list tr').count(), 1);
  await page.locator('#modal-serials-list button[data-serial-id]').first().click();
  await page.waitForFunction(() => document.getElementById('modal-line-serials').classList.contains('hidden'));
  await page.waitForFunction(() => document.querySelectorAll('#invoice-lines-tbody tr[data-i]').length === 2);
  await screenshot(page, 'recv-scanner');
});

test('the invoice is confirmed, exported and read back, and one package returned', async () => {
  const confirmed = page.waitForResponse((r) => r.url().endsWith('/api/invoice/confirm'));
  await page.click('#btn-confirm-invoice');
  await confirmed;
  await page.waitForFunction(() => document.getElementById('inv-header-status-badge').textContent === 'معتمدة ومقفلة');
  assert.equal(await page.locator('#invoice-lines-tbody button[data-act="delete"]').count(), 0, 'a confirmed invoice shows no delete buttons');

  // A confirmed pack scanned into a new draft is refused.
  await page.click('#btn-new-invoice');
  await page.waitForFunction(() => document.getElementById('inv-header-status-badge').textContent === 'مسودة نشطة');
  await scan(pack(KNOWN_GTIN, 'S1'));
  assert.equal(await page.locator('#info-status-badge').textContent(), 'سيريال معتمد مسبقاً ⚠️');

  // Back to the confirmed invoice from the list, then its first workbook with sheet title and location.
  await page.click('#nav-btn-invoices');
  await page.waitForSelector('#invoices-list-tbody button[data-inv-act="open"]');
  const rows = page.locator('#invoices-list-tbody tr[data-i]');
  assert.equal(await rows.count(), 2);
  await screenshot(page, 'recv-invoices');
  await rows.nth(1).locator('button[data-inv-act="open"]').click();
  await page.waitForFunction(() => activeInvoice && activeInvoice.status === 'confirmed' && !document.getElementById('tab-scanner').classList.contains('hidden'));

  await page.click('.btn-quick-cat[data-cat="MILK"]');
  await page.selectOption('#sel-sheet-order', 'num_first');
  await page.selectOption('#sel-sheet-num', '7');
  assert.equal(await page.locator('#inline-sheet-name-input').inputValue(), '7 MILK');
  await page.selectOption('#select-export-location', 'PH002/Stock');
  const download = page.waitForEvent('download');
  await page.click('#btn-export-stock-excel-table');
  const file = await download;
  assert.equal(file.suggestedFilename(), '7 MILK.xlsx');
  const book = new ExcelJS.Workbook();
  await book.xlsx.readFile(await file.path());
  const sheet = book.worksheets[0];
  assert.equal(sheet.name, '7 MILK');
  assert.deepEqual(sheet.getRow(1).values.slice(1), ['Product', 'NAME ENGLISH', 'Location', 'Lot/Serial Number', 'Expiry Date', 'Counted quantity']);
  const lines = [];
  sheet.eachRow((r, n) => { if (n > 1) lines.push(r.values.slice(1)); });
  assert.equal(lines.length, 2);
  assert.deepEqual(lines[0], ['5001', 'PANADOL EXTRA', 'PH002/Stock', 'LOT1', '2027-12-31', 2]);
  // The chosen location outlives a reload.
  assert.equal(await page.evaluate(() => localStorage.getItem('preferred_export_location')), 'PH002/Stock');

  // One package returned: the host marks it and the same serial may be received again.
  await page.click('#nav-btn-invoices');
  await page.fill('#return-serial-input', 'S2');
  await page.fill('#return-reason-input', 'تالف');
  const returned = page.waitForResponse((r) => r.url().endsWith('/api/returns/process'));
  await page.click('#btn-process-return');
  await returned;
  await page.waitForFunction(() => document.getElementById('return-serial-input').value === '');
  assert.match(lastDialog(), /تم توثيق إرجاع العبوة \(السيريال: S2\)/);
  const id = await page.evaluate(() => activeInvoice.id);
  const inv = (await host.api('GET', '/api/invoices/get?id=' + id)).body.invoice;
  const serials = inv.lines.flatMap((l) => l.serials);
  assert.equal(serials.find((s) => s.serial_number === 'S2').is_returned, 1);

  // A serial of a draft invoice is refused and the form keeps its values.
  await page.fill('#return-serial-input', 'NOPE-1');
  await page.fill('#return-reason-input', 'تالف');
  const refused = page.waitForResponse((r) => r.url().endsWith('/api/returns/process'));
  await page.click('#btn-process-return');
  await refused;
  await page.waitForTimeout(100);
  assert.equal(await page.locator('#return-serial-input').inputValue(), 'NOPE-1');
});

test('sheet titles, file names and the printable sheet follow their rules', async () => {
  const r = await page.evaluate(() => {
    const out = {};
    out.titles = [
      formatSheetTitle(' milk ', '7', 'num_first'),
      formatSheetTitle('milk', '', 'num_first'),
      formatSheetTitle('', '7', 'name_first'),
      formatSheetTitle('MEDICINE', '3', 'name_first'),
      formatSheetTitle('', '', 'name_first'),
    ];
    const num = document.getElementById('sel-sheet-num');
    const minus = document.getElementById('btn-sheet-num-minus');
    const plus = document.getElementById('btn-sheet-num-plus');
    num.value = '1'; num.dispatchEvent(new Event('change'));
    minus.click(); out.minusFrom1 = num.value;
    plus.click(); out.plusFrom50 = num.value;
    num.value = ''; num.dispatchEvent(new Event('change'));
    plus.click(); out.plusFromNone = num.value;
    out.names = [
      recvDispositionName("attachment; filename*=UTF-8''%D8%AC%D8%B1%D8%AF.xlsx"),
      recvDispositionName('attachment; filename="Invoice_1.xlsx"'),
      recvDispositionName('attachment; filename=plain.xlsx; size=3'),
      recvDispositionName("attachment; filename*=utf-8''%E0%A4%A.xlsx"),
      recvDispositionName(null),
    ];
    document.getElementById('chk-include-prices').checked = false;
    document.getElementById('chk-include-location').checked = true;
    out.noPrices = getCustomSelectedColumnSpecs().map((c) => c.field).join(',');
    document.getElementById('btn-preset-cols-invoice').click();
    out.invoicePreset = getCustomSelectedColumnSpecs().map((c) => c.header).join(',');
    return out;
  });
  assert.deepEqual(r.titles, ['7 MILK', 'MILK', '7', 'MEDICINE 3', '']);
  assert.deepEqual([r.minusFrom1, r.plusFrom50, r.plusFromNone], ['50', '1', '1']);
  assert.deepEqual(r.names, ['جرد.xlsx', 'Invoice_1.xlsx', 'plain.xlsx', '%E0%A4%A.xlsx', null]);
  assert.equal(r.noPrices, 'product_code,name_en,location,batch_number,expiry_date,quantity');
  assert.equal(r.invoicePreset, 'PRODUCT,NAME,SALES PRICE,BATCH NUMBER,QUANTITE,UNITPRICE,expiry-date');

  // The printed sheet shows a name with markup as characters and hides the total without prices.
  await page.click('#nav-btn-scanner');
  const popup = context.waitForEvent('page');
  await page.evaluate(() => printInvoiceSheet({ ...activeInvoice, lines: [{ ...activeInvoice.lines[0], name_en: 'X <b>bold</b>' }] }, { sheetTitle: 'MILK 7', initialMode: 'stock' }));
  const sheet = await popup;
  await sheet.waitForSelector('#sheet-body tr');
  assert.equal(await sheet.locator('#sheet-body b').count(), 0);
  assert.match(await sheet.locator('#sheet-body').textContent(), /X <b>bold<\/b>/);
  assert.equal(await sheet.locator('.pill', { hasText: 'الإجمالي' }).count(), 0);
  assert.equal(await sheet.locator('.centre .title').textContent(), 'MILK 7');
  await sheet.setViewportSize(DESKTOP);
  await screenshot(sheet, 'recv-print-sheet');
  await sheet.close();

  // The pre-print dialog: a category, a number from the grid and "fill with the sheet name"
  // print the title in the location column and write it back to the strip.
  await page.click('#btn-open-naming-grid');
  await page.waitForSelector('#modal-pre-print-name:not(.hidden)');
  await page.selectOption('#modal-sheet-order', 'name_first');
  assert.equal(await page.locator('#sel-sheet-order').inputValue(), 'name_first', 'the two order selects go together');
  await page.click('.btn-modal-cat[data-cat="COSMETICS"]');
  await page.click('#modal-numbers-grid button[data-num="12"]');
  assert.equal(await page.locator('#modal-sheet-name-input').inputValue(), 'COSMETICS 12');
  await page.selectOption('#modal-select-export-location', '__SHEET_NAME__');
  await page.selectOption('#modal-print-mode-select', 'stock');
  await screenshot(page, 'recv-pre-print');
  const second = context.waitForEvent('page');
  await page.click('#btn-confirm-pre-print');
  const named = await second;
  await named.waitForSelector('#sheet-body tr');
  assert.equal(await named.locator('#sheet-body tr').first().locator('td').nth(3).textContent(), 'COSMETICS 12');
  await named.close();
  assert.equal(await page.locator('#inline-sheet-name-input').inputValue(), 'COSMETICS 12');
  assert.equal(await page.evaluate(() => localStorage.getItem('preferred_export_location')), '__SHEET_NAME__');
  assert.equal(await page.evaluate(() => getSelectedExportLocation()), 'COSMETICS 12');
  await page.selectOption('#select-export-location', 'PH004/Stock');
});

test('a product card is found by its suggestions and edited', async () => {
  await page.click('#nav-btn-catalog');
  await page.fill('#catalog-search-input', 'Pana');
  await page.waitForSelector('#catalog-suggest-spacer [data-sg-row]');
  await screenshot(page, 'recv-catalog-suggestions');
  await page.locator('#catalog-suggest-spacer [data-sg="card"]').first().click();
  await page.waitForFunction(() => !document.getElementById('modal-product-card').classList.contains('hidden'));
  assert.equal(await page.locator('#modal-product-title').textContent(), 'تعديل بطاقة الصنف [5001]');
  assert.equal(await page.locator('#prod-primary-gtin').inputValue(), KNOWN_GTIN);
  assert.equal(await page.locator('#btn-modal-delete-product').isVisible(), true);
  await page.fill('#prod-selling-price', '14.75');
  // Typing a rate ticks the tax box; 0 unticks it; ticking again gives 15.
  await page.fill('#prod-tax-rate', '0');
  assert.equal(await page.locator('#prod-is-taxable').isChecked(), false);
  await page.check('#prod-is-taxable');
  assert.equal(await page.locator('#prod-tax-rate').inputValue(), '15');
  await page.click('#btn-add-extra-barcode-row');
  await page.locator('#extra-barcodes-container input').fill('999000111');
  await screenshot(page, 'recv-product-card');
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/catalog/save'));
  await page.click('#btn-save-product-card');
  await saved;
  await page.waitForFunction(() => document.getElementById('modal-product-card').classList.contains('hidden'));
  const p = (await host.api('GET', '/api/catalog/product?code=5001')).body.product;
  assert.equal(p.selling_price, 14.75);
  assert.equal(p.tax_rate, 15);
  assert.deepEqual(p.barcode_list, ['6221111000015', '999000111']);
  assert.equal(p.name_en, 'Panadol Extra', 'fields not touched stay as they were');

  // A new card right after shows no delete button.
  await page.click('#btn-open-create-product-modal');
  await page.waitForFunction(() => !document.getElementById('modal-product-card').classList.contains('hidden'));
  assert.equal(await page.locator('#btn-modal-delete-product').isVisible(), false);
  await page.click('#btn-cancel-product-modal');

  // Enter with ticked suggestions collects only those.
  await page.fill('#catalog-search-input', 'P');
  await page.waitForSelector('#catalog-suggest-spacer [data-sg-row]');
  await page.locator('#catalog-suggest-spacer [data-sg="tick"]').first().click();
  await page.locator('#catalog-search-input').press('Enter');
  await page.waitForFunction(() => isAccumulatedSearchMode && accumulatedSearchResults.size === 1);
  assert.equal(await page.locator('#catalog-products-tbody tr[data-i]').count(), 1);
  await page.click('#btn-clear-search-results');
  await page.waitForFunction(() => !isAccumulatedSearchMode);
});

async function writeCatalogue(rows) {
  const book = new ExcelJS.Workbook();
  const sheet = book.addWorksheet('Products');
  sheet.addRow(['Internal Reference', 'Name', 'Sales Price', 'Barcode', 'Customer Taxes']);
  for (let i = 0; i < rows; i++) sheet.addRow([`IMP${String(i).padStart(4, '0')}`, `Imported Item ${i}`, 5 + (i % 7), `7770000${String(i).padStart(6, '0')}`, i % 2 ? '15%' : '']);
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'kestov-import-')), 'catalogue.xlsx');
  await book.xlsx.writeFile(file);
  return file;
}

test('a generated catalogue of 1,000 rows is imported through the wizard and its cards are found', async () => {
  const file = await writeCatalogue(1000);
  await page.click('#nav-btn-import');
  await page.setInputFiles('#import-file-input', file);
  await page.waitForSelector('#import-step-mapping:not(.hidden)');
  await page.click('#btn-preview-import');
  assert.equal(lastDialog(), 'يُرجى اختيار عمود الاسم العربي أو الإنجليزي على الأقل لإتمام الربط.', 'no name column: no preview');
  await page.click('#btn-smart-suggest-mapping');
  await screenshot(page, 'recv-import-mapping');
  const mapping = await page.evaluate(() => getSelectedMapping());
  assert.deepEqual(
    { code: mapping.code_col, en: mapping.name_en_col, price: mapping.selling_price_col, tax: mapping.tax_rate_col, group: mapping.grouping_col, barcodes: mapping.barcode_cols },
    { code: 'Internal Reference', en: 'Name', price: 'Sales Price', tax: 'Customer Taxes', group: 'Internal Reference', barcodes: ['Barcode'] },
  );
  await page.click('#btn-preview-import');
  await page.waitForSelector('#import-step-preview:not(.hidden)', { timeout: 60000 });
  assert.equal(await page.locator('#prev-total-file-rows').textContent(), (1000).toLocaleString('en-US'));
  assert.equal(await page.locator('#prev-valid-count').textContent(), (1000).toLocaleString('en-US'));
  assert.equal(await page.locator('#prev-updates-label').textContent(), 'أصناف موجودة بالفعل (مش هتتغير)');
  await screenshot(page, 'recv-import-preview');
  // Back to the mapping keeps every choice.
  await page.click('#btn-back-to-mapping');
  assert.equal(await page.locator('#map-name-en').inputValue(), 'Name');
  await page.click('#btn-preview-import');
  await page.waitForSelector('#import-step-preview:not(.hidden)', { timeout: 60000 });
  await page.click('#btn-commit-import');
  await page.waitForSelector('#import-step-report:not(.hidden)', { timeout: 120000 });
  assert.match(await page.locator('#report-summary').textContent(), /تم فحص 1000 صفاً/);
  await screenshot(page, 'recv-import-report');
  const stats = (await host.api('GET', '/api/stats')).body;
  assert.equal(stats.products_count, 1002);

  await page.click('#btn-report-view-catalog');
  // The page's catalogue copy takes the new cards in the background; Enter searches again each time.
  // However long a loaded machine takes, it is the card's arrival that is waited for.
  for (let found = false; !found; ) {
    await page.fill('#catalog-search-input', 'IMP0999');
    await page.locator('#catalog-search-input').press('Enter');
    found = await page.waitForFunction(() => accumulatedSearchResults.has('IMP0999'), null, { timeout: 2000 }).then(() => true, () => false);
  }
  assert.match(await page.locator('#catalog-products-tbody').textContent(), /Imported Item 999/);
  await screenshot(page, 'recv-catalog');
});

test('cards ticked across pages are exported together, more than 50 in one request', async () => {
  await page.click('#btn-clear-search-results');
  await page.waitForFunction(() => !isAccumulatedSearchMode && currentLoadedCatalogItems.length === 25);
  // Two full pages and one card of the third: 51 codes. The offset moves at the
  // click, the rows only when the next page is drawn.
  const shown = () => page.evaluate(() => currentLoadedCatalogItems.map((p) => String(p.code)));
  for (let i = 0; i < 2; i++) {
    await page.check('#chk-select-all-catalog');
    const before = await shown();
    await page.click('#btn-catalog-next');
    await page.waitForFunction(
      (old) => currentLoadedCatalogItems.length === 25 && currentLoadedCatalogItems.every((p) => !old.includes(String(p.code))),
      before,
    );
  }
  await page.locator('#catalog-products-tbody input[data-cat-act="tick"]').first().check();
  assert.equal(await page.locator('#catalog-selected-count-badge').textContent(), '51');
  const codes = await page.evaluate(() => [...selectedCatalogCodes]);
  const asked = page.waitForRequest((r) => r.url().endsWith('/api/export/data'));
  const download = page.waitForEvent('download');
  await page.click('#btn-export-selected-direct');
  const params = (await asked).postDataJSON().params;
  assert.equal(params.scope, 'selected');
  assert.deepEqual(params.codes, codes, 'the codes go as one list, not in the address');
  const book = new ExcelJS.Workbook();
  await book.xlsx.readFile(await (await download).path());
  const sheet = book.worksheets[0];
  assert.equal(sheet.rowCount, 52);
  assert.equal(sheet.getRow(1).getCell(1).value, 'PRODUCT CODE');
  await page.click('#btn-clear-catalog-selection');
  assert.equal(await page.locator('#catalog-selection-bar').isVisible(), false);
});

test('a text file of scans fills a new draft', async () => {
  await page.click('#nav-btn-scanner');
  const before = await page.evaluate(() => (activeInvoice ? activeInvoice.id : null));
  await page.click('#btn-new-invoice');
  // The new draft, not the invoice shown before the click.
  await page.waitForFunction(
    (old) => activeInvoice && activeInvoice.id !== old && activeInvoice.status === 'draft' && !(activeInvoice.lines || []).length,
    before,
  );
  const id = await page.evaluate(() => activeInvoice.id);
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'kestov-scans-')), 'scans.txt');
  fs.writeFileSync(file, [pack(KNOWN_GTIN, 'T1'), '', pack(KNOWN_GTIN, 'T2')].join('\r\n'));
  const finished = page.waitForResponse((r) => r.url().endsWith('/api/invoice/import/finish'));
  await page.setInputFiles('#invoice-file-input', file);
  await finished;
  await page.waitForFunction(() => document.getElementById('inv-total-packages').textContent === '2');
  assert.equal(await page.evaluate(() => activeInvoice.id), id, 'the shown draft received the packs');
  assert.equal(await page.locator('#scan-message-icon').textContent(), '✅');
  assert.equal(await page.locator('#invoice-file-input').inputValue(), '', 'the same file may be chosen again');
  assert.deepEqual(errors, [], 'no script error on the page through all the tests');
});
