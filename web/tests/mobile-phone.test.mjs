// The phone page as two counters use it on the pharmacy's network, each a
// phone-sized Chromium with touch inside a network namespace, over HTTPS with
// the host's authority trusted. The first phone films a DataMatrix pack with
// its (fake) camera; the second has no camera and types. They name
// themselves, claim stores, count, meet the device lock, count while the main
// device is away, receive packs into an invoice and look through the history.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, until } from './real-host.mjs';
import { GTIN, PHONE, canRunPhone, twoPhones } from './phone-net.mjs';

const PACK = `(01)${GTIN}(17)270630(10)LOT7(21)SN0042`;
const skip = !canRunPhone && 'needs root and certutil';

const pharmacy = twoPhones(1, ['الرف الأول', 'الثلاجة'], PACK);
let camPhone;
let typingPhone;

// A phone page that records the browser dialogs it raised (and accepts them)
// and the API posts it sent.
// `on` is a browser (a new phone) or a phone's context (another tab of it).
async function openPhone(on, query = '') {
  const context = typeof on.newContext === 'function' ? await on.newContext(PHONE) : on;
  const page = await context.newPage();
  page.dialogs = [];
  page.posts = [];
  page.on('dialog', (d) => {
    page.dialogs.push(d.message());
    d.accept();
  });
  page.on('request', (r) => {
    if (r.method() === 'POST') page.posts.push({ path: new URL(r.url()).pathname, at: Date.now() });
  });
  await page.goto(pharmacy.net.origin(pharmacy.host) + '/mobile' + query);
  await page.waitForFunction(() => window.KestovDevice && window.KestovOffline && window.renderInvoice);
  return page;
}

async function storeLines(storeNo) {
  return (await pharmacy.host.api('GET', '/api/stock/store/details?store_no=' + storeNo)).body.items;
}

const counted = async (storeNo) => (await storeLines(storeNo)).reduce((a, l) => a + Number(l.counted_qty), 0);

const pickerRow = (page, storeNo) => page.locator('#kd-ov .kd-row', { hasText: storeNo });
const card = (page) => page.locator('#scan-status-label');

async function typeCode(page, code) {
  // The phone keyboard's go key, as counters send a typed code.
  await page.fill('#mobile-manual-input', code);
  await page.press('#mobile-manual-input', 'Enter');
}

test('a phone names itself, claims a store and counts the filmed pack once', { skip }, async () => {
  camPhone = await openPhone(pharmacy.cameraBrowser);
  // No name yet: the page asks for one before anything else.
  const name = page => page.locator('#kd-ov input');
  await name(camPhone).fill('موبايل أحمد');
  await camPhone.locator('#kd-ov button', { hasText: 'حفظ' }).tap();
  await pickerRow(camPhone, 'ST-001').locator('button', { hasText: 'ابدأ الجرد' }).tap();
  await camPhone.locator('#kd-bar', { hasText: 'بتجرد: ST-001' }).waitFor();
  assert.equal(await camPhone.locator('#mobile-sel-store').isDisabled(), true);

  await until(async () => (await counted('ST-001')) === 1, 'the filmed pack to be counted');
  await card(camPhone).filter({ hasText: '✓ تم السحب والمزامنة بنجاح' }).waitFor();
  // The camera keeps seeing the pack for five seconds more: the pack never
  // left the view, so it is the same scan, sent once, with no warning.
  await camPhone.waitForTimeout(5000);
  const sent = camPhone.posts.filter((p) => p.path === '/api/mobile/scan').length;
  assert.equal(sent, 1, `${sent} scans sent for one pack held in view`);
  assert.equal(await card(camPhone).textContent(), '✓ تم السحب والمزامنة بنجاح');
  assert.match(await camPhone.getAttribute('#scan-status-dot', 'class'), /bg-emerald-500/);
  assert.equal(await counted('ST-001'), 1);
  assert.equal(await camPhone.textContent('#stat-hud-total-qty'), '١');
  const [line] = await storeLines('ST-001');
  assert.deepEqual([line.product_code, line.batch_number, line.expiry_date, line.counted_by], ['5001', 'LOT7', '2027-06-30', 'موبايل أحمد']);
  await screenshot(camPhone, 'mobile-scanner-camera');
});

test('a store held by another phone is locked, and a scan for it is refused', { skip }, async () => {
  typingPhone = await openPhone(pharmacy.plainBrowser, '?device_name=' + encodeURIComponent('موبايل سارة'));
  const held = pickerRow(typingPhone, 'ST-001');
  await held.filter({ hasText: '🔒 شغال عليه: موبايل أحمد' }).waitFor();
  assert.equal(await held.locator('button').textContent(), 'طلب دخول');
  await screenshot(typingPhone, 'mobile-store-picker');
  await pickerRow(typingPhone, 'ST-002').locator('button', { hasText: 'ابدأ الجرد' }).tap();
  await typingPhone.locator('#kd-bar', { hasText: 'بتجرد: ST-002' }).waitFor();
  await until(async () => (await typingPhone.inputValue('#mobile-sel-store')) === 'ST-002', 'the select to follow the claim');

  // Only the disabled select keeps the page on its store; a scan sent for the
  // other store anyway is refused by the main device and shown as such.
  await typingPhone.evaluate(() => (currentStoreNo = 'ST-001'));
  await typeCode(typingPhone, `(01)${GTIN}(10)LOT9(21)SN9001`);
  await card(typingPhone).filter({ hasText: '🔒 الجهاز ده شغال على الستور (ST-002)' }).waitFor();
  assert.match(await typingPhone.getAttribute('#scan-status-dot', 'class'), /bg-red-500/);
  assert.equal(await counted('ST-001'), 1);
  await typingPhone.evaluate(() => {
    currentStoreNo = 'ST-002';
  });
});

test('a pack without a batch is counted through the batch dialog', { skip }, async () => {
  const page = typingPhone;
  await typeCode(page, GTIN);
  const dialog = page.locator('#modal-mobile-batch-entry');
  await dialog.waitFor({ state: 'visible' });
  const row = dialog.locator('.mb-row').first();
  const batch = await row.locator('.mb-batch').inputValue();
  assert.match(batch, /^B\d{4}-01$/);
  await screenshot(page, 'mobile-batch-dialog');

  // A quantity without an expiry blocks the save and nothing is posted.
  await row.locator('.mb-step[data-step="1"]').tap();
  await row.locator('.mb-step[data-step="1"]').tap();
  await row.locator('.mb-step[data-step="1"]').tap();
  await row.locator('.mb-batch').fill('');
  const before = page.posts.length;
  await page.tap('#btn-confirm-mobile-batch-qty');
  assert.equal(page.dialogs.at(-1), '⚠️ يرجى إدخال تاريخ الصلاحية (الاكسبير) للصنف أولاً');
  assert.equal(page.posts.slice(before).filter((p) => p.path === '/api/stock/save-batch-qty').length, 0);

  // The expiry as counters type it; an emptied batch falls back to the default number.
  await row.locator('.mb-exp').fill('1-1-2028');
  await row.locator('.mb-qty').press('Enter');
  await dialog.waitFor({ state: 'hidden' });
  const lines = await storeLines('ST-002');
  assert.equal(lines.length, 1);
  assert.deepEqual([lines[0].batch_number, lines[0].expiry_date, Number(lines[0].counted_qty)], [batch, '2028-01-01', 3]);
  await page.locator('#stat-counted-qty', { hasText: '٣' }).waitFor();
});

test('packs filmed into the invoice are added once, confirmed, and found in the history', { skip }, async () => {
  const page = camPhone;
  await page.tap('#ms-bottom [data-section=invoice]');
  await page.locator('#ms-inv-no', { hasText: 'INV-' }).waitFor();
  assert.equal(await page.evaluate(() => mpCam.instance), null);
  await page.tap('#ms-inv-cam-btn');
  await page.locator('#ms-inv-lines .ms-line').first().waitFor();
  const from = Date.now();
  // The page's worker reads the camera's own box: the library drew no frame,
  // the part it would have drawn (a square in the middle) is what is read.
  const box = await (await page.waitForFunction(() => {
    const canvas = document.querySelector('#ms-inv-cam canvas');
    const video = document.querySelector('#ms-inv-cam video');
    const r = canvas && mpReader.regions.get(canvas);
    return r && { ...r, frame: [video.videoWidth, video.videoHeight] };
  }, null, { timeout: 20000 })).jsonValue();
  assert.ok(box.w < box.frame[0] && Math.abs(box.w - box.h) <= 2 && Math.abs(2 * box.x + box.w - box.frame[0]) <= 2 && Math.abs(2 * box.y + box.h - box.frame[1]) <= 2, JSON.stringify(box));
  await page.locator('#ms-inv-last', { hasText: '⚠️' }).waitFor();
  await page.waitForTimeout(3000);
  const sent = page.posts.filter((p) => p.path === '/api/invoice/scan' && p.at >= from).length;
  assert.ok(sent <= 3, `${sent} invoice scans in ${Date.now() - from} ms`);
  assert.equal(await page.textContent('#ms-inv-packs'), '1');
  await page.tap('#ms-inv-cam-btn');

  // A second pack typed in; its quantity stepped up and down, never below 1.
  await page.fill('#ms-inv-code', `(01)${GTIN}(17)270630(10)LOT7(21)SN0043`);
  await page.tap('#ms-inv-code-go');
  await page.locator('#ms-inv-packs', { hasText: '2' }).waitFor();
  const line = page.locator('#ms-inv-lines .ms-line').first();
  await line.locator('.ms-l-step[data-step="-1"]').tap();
  await page.locator('#ms-inv-packs', { hasText: '1' }).waitFor();
  await line.locator('.ms-l-step[data-step="-1"]').tap();
  await page.waitForTimeout(500);
  assert.equal(await line.locator('.ms-l-qty').inputValue(), '1');
  await line.locator('.ms-l-step[data-step="1"]').tap();
  await page.locator('#ms-inv-packs', { hasText: '2' }).waitFor();
  await screenshot(page, 'mobile-invoice');

  await page.tap('#ms-inv-confirm');
  await page.locator('#ms-inv-status', { hasText: 'معتمدة' }).waitFor();
  assert.match(page.dialogs.at(-1), /^اعتماد الفاتورة INV-.*؟ بعد الاعتماد مش هينفع تضيف عليها\.$/);
  assert.equal(await page.isDisabled('#ms-inv-cam-btn'), true);
  assert.equal(await page.locator('#ms-inv-lines .ms-l-step').count(), 0);
  const number = await page.textContent('#ms-inv-no');

  // The history, opened straight from the address, leaves the stock camera off.
  const history = await openPhone(page.context(), '?section=history');
  await history.locator('#ms-h-list .ms-h-card', { hasText: number }).waitFor();
  await history.waitForTimeout(800);
  assert.equal(await history.evaluate(() => mpCam.instance), null);
  assert.equal(await history.textContent('#mobile-header-title'), 'سجل الفواتير');
  await history.locator('.ms-h-tab[data-filter=draft]').tap();
  assert.equal(await history.locator('#ms-h-list .ms-h-card', { hasText: number }).count(), 0);
  await history.locator('.ms-h-tab[data-filter=confirmed]').tap();
  await history.locator('#ms-h-list .ms-h-card', { hasText: number }).tap();
  const details = history.locator('#ms-hd');
  await details.locator('.ms-sheet-title', { hasText: number }).waitFor();
  assert.match(await details.textContent(), /×2/);
  assert.equal(await details.locator('#ms-hd-open').count(), 0);
  await screenshot(history, 'mobile-history');
});

test('packs counted while the main device is away reach it once when it is back', { skip }, async () => {
  const page = typingPhone;
  await page.evaluate(async () => {
    await window.KestovOffline.downloadCatalog();
    await fetch('/api/stock/store/details?store_no=ST-002');
  });
  const before = await counted('ST-002');

  await pharmacy.host.stop();
  for (const s of ['OF1', 'OF2', 'OF3']) {
    await typeCode(page, `(01)${GTIN}(10)LOTX(21)${s}`);
    // Counted on the phone alone: the card says so, in the offline answer's words.
    await card(page).filter({ hasText: '📴 تم الجرد على الجهاز' }).waitFor();
    await page.locator('#scan-product-exp', { hasText: 'هيتزامن تلقائياً' }).waitFor();
    await page.locator('#scan-product-batch', { hasText: 'LOTX' }).waitFor();
  }
  // The same pack again is caught on the phone too.
  await page.waitForTimeout(1100);
  await typeCode(page, `(01)${GTIN}(10)LOTX(21)OF3`);
  await card(page).filter({ hasText: 'OF3' }).waitFor();
  const pill = page.locator('#kestov-offline-pill');
  await pill.filter({ hasText: '(3 عملية في الانتظار)' }).waitFor();
  await page.tap('#ms-bottom [data-section=items]');
  await page.locator('#stocktake-items-container .mp-line', { hasText: 'LOTX' }).waitFor();
  await screenshot(page, 'mobile-offline-counting');

  await pharmacy.host.start();
  await pill.tap();
  await until(async () => (await counted('ST-002')) === before + 3, 'the replay to reach the pharmacy.host');
  await pill.waitFor({ state: 'hidden' });
  await page.waitForTimeout(1000);
  assert.equal(await counted('ST-002'), before + 3);
  await page.tap('#ms-bottom [data-section=scanner]');
});

test('a batch dialog whose rows were all refused stays open with what was typed', { skip }, async () => {
  const page = typingPhone;
  await typeCode(page, GTIN);
  const dialog = page.locator('#modal-mobile-batch-entry');
  await dialog.waitFor({ state: 'visible' });
  const row = dialog.locator('.mb-row').last();
  await row.locator('.mb-qty').fill('7');
  if (await row.locator('.mb-exp').count()) await row.locator('.mb-exp').fill('2029-03');
  // The main device takes the store away while the counter is typing.
  const device = (await pharmacy.host.api('GET', '/api/devices')).body.devices.find((d) => d.name === 'موبايل سارة');
  assert.equal((await pharmacy.host.api('POST', '/api/devices/release', { device_id: device.device_id })).body.success, true);
  await row.locator('.mb-qty').press('Enter');
  await dialog.locator('#mb-batch-error').waitFor({ state: 'visible' });
  assert.match(await dialog.locator('#mb-batch-error').textContent(), /اختار الستور/);
  assert.equal(await row.locator('.mb-qty').inputValue(), '7');
  assert.equal(await dialog.isVisible(), true);
});
