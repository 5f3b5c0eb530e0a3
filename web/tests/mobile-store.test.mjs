// The phone page's store views on the main device (a phone-sized Chromium on
// loopback): the counted lines with their differences and filters, quantity
// steps, the result card's steps, the catalogue search, and a new store.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { RealHost, launchChromium, screenshot } from './real-host.mjs';

let host;
let browser;

// Counted lines as [batch, counted, system]: a surplus of 2, a deficit of 3, a match at 0.
const LINES = [
  ['L-SURPLUS', 5, 3],
  ['L-DEFICIT', 1, 4],
  ['L-ZERO', 0, 0],
];

before(async () => {
  host = await new RealHost().start();
  assert.equal((await host.api('POST', '/api/catalog/save', { code: '5001', name_en: 'Panadol Extra', name_ar: 'بنادول اكسترا', primary_gtin: '06221111000011' })).body.success, true);
  assert.equal((await host.api('POST', '/api/stock/stores/create', { store_name: 'الرف الأول' })).body.store_no, 'ST-001');
  for (const [batch, counted, system] of LINES) {
    const a = await host.api('POST', '/api/stock/save-batch-qty', { store_no: 'ST-001', product_code: '5001', entry_id: null, batch_number: batch, expiry_date: '2028-01-01', counted_qty: counted, system_qty: system });
    assert.equal(a.body.success, true, a.body.message);
  }
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await host?.dispose();
});

test('the counted lines show their differences, filter, step and a new store starts empty', async () => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, locale: 'ar-EG' });
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  const updates = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/stock/update-qty') updates.push(JSON.parse(r.postData()));
  });
  await page.goto(host.url + '/mobile?section=items');
  const list = page.locator('#stocktake-items-container');
  await list.locator('.mp-line').nth(2).waitFor();

  // Per filter: how many lines it counts, and the batches it shows.
  const FILTERS = [
    ['all', 3, ['L-SURPLUS', 'L-DEFICIT', 'L-ZERO']],
    ['diff', 2, ['L-SURPLUS', 'L-DEFICIT']],
    ['surplus', 1, ['L-SURPLUS']],
    ['deficit', 1, ['L-DEFICIT']],
    ['match', 1, ['L-ZERO']],
  ];
  for (const [filter, count, batches] of FILTERS) {
    assert.equal(await page.textContent('#count-' + filter), String(count), filter);
    await page.tap(`#items-filter-bar [data-filter=${filter}]`);
    const shown = await list.locator('.mp-line').allTextContents();
    assert.deepEqual(batches.map((b) => shown.some((t) => t.includes(b))), batches.map(() => true), filter);
    assert.equal(shown.length, batches.length, filter);
  }
  await page.tap('#items-filter-bar [data-filter=all]');
  assert.match(await list.locator('.mp-line', { hasText: 'L-SURPLUS' }).textContent(), /\+2 زيادة/);
  assert.match(await list.locator('.mp-line', { hasText: 'L-DEFICIT' }).textContent(), /-3 عجز/);
  assert.match(await list.locator('.mp-line', { hasText: 'L-ZERO' }).textContent(), /مطابق ✓/);
  // The store's book quantity is its general stock, which holds none here.
  assert.equal(await page.textContent('#stat-diff-qty'), '+٦');
  assert.match(await page.getAttribute('#stat-diff-qty', 'class'), /text-emerald-400/);
  await screenshot(page, 'mobile-items');

  // "−" on a line counted 0 keeps 0 and still tells the main device.
  const zero = list.locator('.mp-line', { hasText: 'L-ZERO' });
  await zero.locator('.mp-step[data-step="-1"]').tap();
  await page.waitForTimeout(300);
  assert.equal(await zero.locator('.mp-counted').textContent(), '0');
  assert.equal(updates.at(-1).quantity, 0);
  const surplus = list.locator('.mp-line', { hasText: 'L-SURPLUS' });
  await surplus.locator('.mp-step[data-step="1"]').tap();
  await page.locator('#stat-counted-qty', { hasText: '٧' }).waitFor();
  const counted = (await host.api('GET', '/api/stock/store/details?store_no=ST-001')).body.items.find((l) => l.batch_number === 'L-SURPLUS').counted_qty;
  assert.equal(Number(counted), 6);

  // The catalogue waits for two letters.
  await page.tap('#ms-bottom [data-section=catalog]');
  await page.fill('#mobile-catalog-search-input', 'P');
  await page.locator('#mobile-catalog-results', { hasText: 'اكتب حرفين أو أكثر للبحث في الكتالوج' }).waitFor();
  await page.fill('#mobile-catalog-search-input', 'Pan');
  await page.locator('#mobile-catalog-results .mp-cat-add[data-code="5001"]').waitFor();

  // The card's "+" and "−" set the last counted line to the number shown.
  await page.tap('#ms-bottom [data-section=scanner]');
  await page.fill('#mobile-manual-input', '(01)06221111000011(10)L-CARD(21)C1');
  await page.press('#mobile-manual-input', 'Enter');
  await page.locator('#scan-badge-qty', { hasText: '1' }).waitFor();
  const cardLine = async () => Number((await host.api('GET', '/api/stock/store/details?store_no=ST-001')).body.items.find((l) => l.batch_number === 'L-CARD').counted_qty);
  await page.tap('#btn-hud-qty-inc');
  await page.locator('#scan-badge-qty', { hasText: '2' }).waitFor();
  await page.waitForFunction(() => document.getElementById('stat-hud-total-qty').textContent === '٩');
  assert.equal(await cardLine(), 2);
  for (let i = 0; i < 3; i++) await page.tap('#btn-hud-qty-dec');
  await page.locator('#scan-badge-qty', { hasText: '0' }).waitFor();
  await page.waitForFunction(() => document.getElementById('stat-hud-total-qty').textContent === '٧');
  assert.equal(await cardLine(), 0);

  // A new store becomes the current one, with its empty list.
  await page.tap('#btn-open-new-store');
  await page.fill('#modal-store-name', 'الثلاجة');
  await page.tap('#btn-save-new-store');
  await page.waitForFunction(() => document.getElementById('mobile-sel-store').value === 'ST-002');
  assert.equal(dialogs.at(-1), '✓ تم إنشاء المستودع بنجاح (ST-002)');
  await page.tap('#ms-bottom [data-section=items]');
  await list.locator('p', { hasText: 'لا توجد أصناف تطابق البحث الحالي' }).waitFor();
  assert.equal(await page.textContent('#count-all'), '0');
  await context.close();
});
