// The main page's stocktake tab in Chromium against the real host, as a
// pharmacist uses it: a store created, the general stock uploaded, packs
// counted by GS1 text and by a plain barcode through the batch card, a
// repeated serial refused, lines edited and deleted, the uncounted dialog,
// the store's spreadsheet read back, the print sheet, the language switch,
// and phones counting from another device (a network namespace of the
// test's own, when run as root).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import ExcelJS from 'exceljs';
import { chromium } from 'playwright-core';
import { RealHost, CHROMIUM, launchChromium, screenshot, watchTrouble } from './real-host.mjs';
import { dataMatrixVideo } from './fake-camera.mjs';

const PANADOL = { code: '1001', gtin: '06221111000011', ean: '6221111000011' };
const AUGMENTIN = { code: '1002', gtin: '06222222000022' };
const PACK = (serial) => `(01)${PANADOL.gtin}(17)280131(10)LOT1(21)${serial}`;

// The phone's own network: a veth pair into a namespace (root only).
const nsId = process.pid % 250;
const NS = `kwmain${process.pid}`;
const HOST_IF = `kmh${process.pid}`.slice(0, 15);
const PHONE_IF = `kmp${process.pid}`.slice(0, 15);
const HOST_IP = `10.214.${nsId}.1`;
const canNetns = process.getuid?.() === 0;
const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });

let host;
let browser;
let page;
let home;
let store;
const dialogs = [];
const pageErrors = [];

before(async () => {
  if (canNetns) {
    ip('netns', 'add', NS);
    ip('link', 'add', HOST_IF, 'type', 'veth', 'peer', 'name', PHONE_IF);
    ip('link', 'set', PHONE_IF, 'netns', NS);
    ip('addr', 'add', `${HOST_IP}/30`, 'dev', HOST_IF);
    ip('link', 'set', HOST_IF, 'up');
    ip('netns', 'exec', NS, 'ip', 'addr', 'add', `10.214.${nsId}.2/30`, 'dev', PHONE_IF);
    ip('netns', 'exec', NS, 'ip', 'link', 'set', PHONE_IF, 'up');
    ip('netns', 'exec', NS, 'ip', 'link', 'set', 'lo', 'up');
  }
  host = await new RealHost().start();
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'kestov-main-'));
  for (const p of [
    { code: PANADOL.code, name_en: 'PANADOL EXTRA', name_ar: 'بنادول اكسترا', primary_barcode: PANADOL.ean, primary_gtin: PANADOL.gtin, selling_price: 25, unit_price: 18 },
    { code: AUGMENTIN.code, name_en: 'AUGMENTIN 1G', name_ar: 'اوجمنتين', primary_gtin: AUGMENTIN.gtin, selling_price: 60, unit_price: 45 },
  ]) {
    const r = await host.api('POST', '/api/catalog/save', p);
    assert.equal(r.body.success, true, JSON.stringify(r.body));
  }
  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, acceptDownloads: true });
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  // Every confirmation is accepted; a typed confirmation gets the word.
  page.on('dialog', (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    d.type() === 'prompt' ? d.accept('تأكيد') : d.accept();
  });
  await page.goto(host.url + '/', { waitUntil: 'networkidle' });
  await page.click('#nav-btn-stocktake');
});

after(async () => {
  await browser?.close();
  await host?.dispose();
  if (canNetns) {
    for (const args of [['netns', 'del', NS], ['link', 'del', HOST_IF]]) {
      try {
        ip(...args);
      } catch {
        // gone with the namespace
      }
    }
  }
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const text = (sel) => page.locator(sel).innerText();
const lines = () =>
  page.$$eval('#stk-items-table-tbody tr[data-entry-id]', (rows) =>
    rows.map((r) => ({ batch: r.cells[5].innerText, expiry: r.cells[6].innerText, qty: r.querySelector('input[data-action="qty"]').value })),
  );

async function scan(code) {
  const before = await text('#stk-feedback-text');
  await page.fill('#stk-scan-input', code);
  await page.press('#stk-scan-input', 'Enter');
  await page.waitForFunction(
    (b) => document.getElementById('stk-feedback-text').innerText !== b || !document.getElementById('stk-batch-entry-card').classList.contains('hidden'),
    before,
  );
}

test('a store chosen while a name is being typed elsewhere leaves the typing there', async () => {
  await page.evaluate(() => {
    window.selectActiveStockStore('ST-001', 'الاستور الرئيسي');
    document.getElementById('stk-new-store-input').focus();
  });
  await page.keyboard.type('رف');
  await page.waitForTimeout(400);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'stk-new-store-input');
  assert.equal(await page.inputValue('#stk-new-store-input'), 'رف');
  assert.equal(await page.inputValue('#stk-scan-input'), '');
  await page.fill('#stk-new-store-input', '');
});

test('a store is created and the general stock uploaded from a file', async () => {
  await page.fill('#stk-new-store-input', 'رف الأدوية');
  await page.click('#btn-stk-new-store');
  await page.waitForFunction(() => / \(رف الأدوية\)$/.test(document.getElementById('stk-active-store-display').textContent));
  store = (await text('#stk-active-store-display')).split(' ')[0];
  assert.match(store, /^ST-\d{3}$/);
  assert.equal(await page.evaluate(() => localStorage.getItem('qzu_active_store_no')), store);
  assert.equal(await text('#stk-current-counting-title'), store + ' (رف الأدوية)');

  // The pharmacy system's stock file (expiry dates as text cells).
  const book = new ExcelJS.Workbook();
  const sheet = book.addWorksheet('Stock');
  sheet.addRows([
    ['Pharmacy stock report'],
    ['Product Ref', 'Product Name', 'Batch', 'Expiry Date', 'Quantity', 'Cost Price', 'Sales Price', 'Barcode'],
    [PANADOL.code, 'PANADOL EXTRA', 'LOT1', '2028-01-31', 10, 18, 25, PANADOL.ean],
    [PANADOL.code, 'PANADOL EXTRA', 'LOT0', '2027-06-30', 4, 18, 25, PANADOL.ean],
    [AUGMENTIN.code, 'AUGMENTIN 1G', 'AX9', '2027-09-30', 6, 45, 60, ''],
  ]);
  const xlsx = Buffer.from(await book.xlsx.writeBuffer());
  await page.click('#btn-stk-upload-excel');
  await page.setInputFiles('#ks-file', { name: 'stock.xlsx', mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', buffer: xlsx });
  await page.waitForFunction(() => /تم رفع|فشل/.test(document.getElementById('ks-msg').textContent));
  assert.match(await text('#ks-msg'), /تم رفع/);
  await page.click('#ks-close');
  await page.waitForFunction(() => document.getElementById('stk-mid-sys-cost').textContent !== '0.00');
  // 10 + 4 packs at 18 and 6 at 45.
  assert.equal(await text('#stk-mid-sys-cost'), '522.00');
});

test('a GS1 pack counts at once, and its serial only once', async () => {
  await scan(PACK('S1'));
  assert.match(await text('#stk-feedback-text'), /✅/);
  assert.match(await text('#stk-feedback-details'), /LOT1/);
  await page.waitForFunction(() => document.querySelectorAll('#stk-items-table-tbody tr[data-entry-id]').length === 1);
  assert.deepEqual(await lines(), [{ batch: 'LOT1', expiry: '2028-01-31', qty: '1' }]);

  await scan(PACK('S2'));
  await page.waitForFunction(() => document.querySelector('#stk-items-table-tbody input[data-action="qty"]').value === '2');

  await scan(PACK('S1'));
  assert.match(await text('#stk-feedback-text'), /تم منع التكرار:/);
  assert.match(await text('#stk-feedback-text'), /S1/);
  assert.equal((await lines())[0].qty, '2');
});

test('a plain barcode is counted through the batch card', async () => {
  await scan(PANADOL.ean);
  await page.waitForSelector('#stk-batch-entry-card:not(.hidden)');
  // The two general-stock batches of the product, the counted one marked done.
  const rows = await page.$$eval('#stk-bec-batches-tbody tr', (trs) => trs.map((tr) => tr.cells[4].innerText.trim()));
  assert.equal(rows.length, 2);
  assert.equal(await text('#stk-bec-product-code'), PANADOL.code);

  // A new batch with a quantity but no expiry is stopped before anything is sent.
  await page.click('#btn-add-extra-batch-row');
  const newRow = '#stk-bec-row-2';
  // The new row's expiry gets the focus.
  await page.waitForFunction((sel) => document.activeElement === document.querySelector(sel), newRow + ' .stk-bec-expiry-input');
  assert.match(await page.inputValue(newRow + ' .stk-bec-batch-input'), /^B\d{4}-03$/);
  let saves = 0;
  page.on('request', (r) => r.url().includes('/api/stock/save-batch-qty') && saves++);
  await page.fill(newRow + ' .stk-bec-qty-input', '5');
  await page.press(newRow + ' .stk-bec-qty-input', 'Enter');
  await page.locator('#catalog-search-toast', { hasText: 'تاريخ الصلاحية' }).waitFor();
  assert.equal(saves, 0);

  await screenshot(page, 'main-batch-card');
  // Typed as a counter types it, read as a date; Enter walks to the commit.
  await page.fill(newRow + ' .stk-bec-expiry-input', '01012029');
  await page.press(newRow + ' .stk-bec-expiry-input', 'Enter');
  assert.equal(await page.inputValue(newRow + ' .stk-bec-expiry-input'), '2029-01-01');
  // The card drops an Enter that comes within its guard time of the last
  // step (a scanner's repeat); the next one waits that time out, as the page counts it.
  await page.waitForFunction(() => Date.now() - stkBatchLastStepAt >= BATCH_STEP_GUARD_MS);
  await page.press(newRow + ' .stk-bec-qty-input', 'Enter');
  await page.waitForSelector('#stk-batch-entry-card.hidden', { state: 'attached' });
  // One save per row with a quantity: the new batch, and LOT1 with its count of 2.
  assert.equal(saves, 2);
  await page.waitForFunction(() => document.getElementById('stk-items-table-tbody').innerText.includes('2029-01-01'));
  const added = (await lines()).find((l) => l.expiry === '2029-01-01');
  assert.equal(added.qty, '5');
  assert.match(added.batch, /^B\d{4}-03$/);
  assert.equal((await lines()).find((l) => l.batch === 'LOT1').qty, '2');
  // After a commit on a desktop the scan box has the focus again.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'stk-scan-input');
  await screenshot(page, 'main-stocktake');
});

test('a count redraws only its own line, and the ticks follow the selection', async () => {
  const rows = '#stk-items-table-tbody tr[data-entry-id]';
  assert.equal((await lines()).length, 2);
  await page.click(`${rows}:has-text("LOT1") [data-action="tick-line"]`);
  // Marks that only the same elements keep: properties, not attributes.
  await page.$$eval(rows, (trs) =>
    trs.forEach((tr) => {
      tr.seenAs = tr.innerText.includes('LOT1') ? 'counted' : 'other';
      tr.querySelector('input[data-action="qty"]').seenAs = tr.seenAs;
    }),
  );
  const before = (await lines()).find((l) => l.batch === 'LOT1');
  await scan(PACK('S3'));
  await page.waitForFunction(() => [...document.querySelectorAll('#stk-items-table-tbody tr[data-entry-id]')].some((r) => r.innerText.includes('LOT1') && r.querySelector('input[data-action="qty"]').value === '3'));
  const after = await page.$$eval(rows, (trs) =>
    trs.map((tr) => ({ lot1: tr.innerText.includes('LOT1'), seen: tr.seenAs || '', input: tr.querySelector('input[data-action="qty"]').seenAs || '', ticked: tr.querySelector('[data-action="tick-line"]').checked })),
  );
  // Both rows are the elements drawn before: the counted one changed in
  // place, keeping its input and its tick.
  assert.deepEqual(after.find((r) => r.lot1), { lot1: true, seen: 'counted', input: 'counted', ticked: true });
  assert.deepEqual(after.find((r) => !r.lot1), { lot1: false, seen: 'other', input: 'other', ticked: false });
  // What the patched row shows is what a row drawn anew shows.
  const patched = await page.$eval(`${rows}:has-text("LOT1")`, (tr) => tr.outerHTML);
  const fresh = await page.evaluate(() => {
    const body = document.getElementById('stk-items-table-tbody');
    const copy = body.cloneNode(false);
    copy.id = '';
    body.parentNode.appendChild(copy);
    drawTableRows(copy, drawnTableRows.get(body).html, () => false);
    const tr = [...copy.rows].find((r) => r.innerText.includes('LOT1'));
    const html = tr.outerHTML;
    copy.remove();
    return html;
  });
  assert.equal(patched, fresh);
  assert.notEqual(before.qty, '3');
  await page.click(`${rows}:has-text("LOT1") [data-action="tick-line"]`);
});

test('a line is edited, changed by its buttons and deleted', async () => {
  const row = '#stk-items-table-tbody tr[data-entry-id]:has-text("LOT1")';
  await page.click(row + ' [data-action="edit"]');
  await page.waitForSelector('#modal-edit-stock-item:not(.hidden)');
  await page.fill('#modal-edit-qty', '7');
  // A batch typed under the Arabic layout is fixed while typing.
  await page.fill('#modal-edit-batch', '');
  await page.type('#modal-edit-batch', 'ثءح1');
  assert.equal(await page.inputValue('#modal-edit-batch'), 'EXP1');
  await page.click('#btn-save-edit-stock-item');
  await page.waitForSelector('#modal-edit-stock-item.hidden', { state: 'attached' });
  await page.waitForFunction(() => [...document.querySelectorAll('#stk-items-table-tbody tr')].some((r) => r.innerText.includes('EXP1')));
  const edited = '#stk-items-table-tbody tr[data-entry-id]:has-text("EXP1")';
  assert.equal(await page.inputValue(edited + ' input[data-action="qty"]'), '7');
  await page.click(edited + ' [data-action="minus"]');
  await page.locator(edited + ' input[data-action="qty"]').and(page.locator('[value="6"]')).waitFor();

  await page.click(edited + ' [data-action="delete-line"]');
  await page.waitForFunction(() => !document.getElementById('stk-items-table-tbody').innerText.includes('EXP1'));
  assert.ok(dialogs.some((d) => d.message === 'هل تريد بالتأكيد حذف هذا الصنف من الجرد؟'));
});

test('the uncounted dialog lists what the store has not counted, filtered with its totals', async () => {
  await page.click('#btn-stk-print-uncounted');
  await page.waitForFunction(() => document.getElementById('uncounted-items-tbody').rows.length > 0 && !/جاري/.test(document.getElementById('uncounted-items-tbody').innerText));
  const codes = await page.$$eval('#uncounted-items-tbody tr', (trs) => trs.map((tr) => tr.cells[1].innerText + '/' + tr.cells[4].innerText));
  assert.deepEqual(codes.sort(), [`${AUGMENTIN.code}/AX9`, `${PANADOL.code}/LOT0`, `${PANADOL.code}/LOT1`].sort());
  assert.equal(await text('#uncounted-stat-count'), '3 صنف');
  await page.fill('#uncounted-search-input', 'ax9');
  assert.equal(await text('#uncounted-stat-count'), '1 صنف');
  assert.equal(await text('#uncounted-stat-qty'), '6');
  assert.equal(await text('#uncounted-stat-cost'), '270.00');
  await screenshot(page, 'main-uncounted');
  await page.click('#btn-close-uncounted-modal');
});

test('a name searches the catalogue and the stock, and the only result is picked by Enter', async () => {
  await page.fill('#stk-scan-input', 'augm');
  await page.waitForSelector('#stk-search-dropdown:not(.hidden) .stk-search-item');
  const row = await text('#stk-search-items-list .stk-search-item');
  assert.match(row, /AUGMENTIN 1G/);
  assert.match(row, /📦 /); // its general-stock holding
  // A name never goes to the count by itself; Enter on the one result does.
  let scans = 0;
  const onRequest = (r) => r.url().includes('/api/stock/scan') && scans++;
  page.on('request', onRequest);
  await page.press('#stk-scan-input', 'Enter');
  await page.waitForSelector('#stk-batch-entry-card:not(.hidden)');
  page.off('request', onRequest);
  assert.equal(scans, 1);
  assert.equal(await text('#stk-bec-product-code'), AUGMENTIN.code);
  assert.equal(await page.inputValue('#stk-scan-input'), '');
  await page.click('#btn-close-batch-entry-card');
  await page.waitForSelector('#stk-batch-entry-card.hidden', { state: 'attached' });
});

test("the store's spreadsheet carries its counted lines", async () => {
  await page.selectOption('#select-stocktake-export-location', 'PH002/Stock');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btn-stk-export-excel')]);
  const file = path.join(home, download.suggestedFilename());
  await download.saveAs(file);
  const book = new ExcelJS.Workbook();
  await book.xlsx.readFile(file);
  const sheet = book.worksheets[0];
  assert.equal(sheet.name, 'رف الأدوية');
  assert.deepEqual(sheet.getRow(1).values.slice(1), ['Product', 'NAME ENGLISH', 'Location', 'Lot/Serial Number', 'Expiry Date', 'Counted quantity']);
  const rows = [];
  sheet.eachRow((r, n) => n > 1 && rows.push(r.values.slice(1)));
  // One row per line of the store as the page shows it.
  assert.equal(rows.length, (await lines()).length);
  const counted = rows.find((r) => r[5] === 5);
  assert.deepEqual(counted.slice(0, 3), [PANADOL.code, 'PANADOL EXTRA', 'PH002/Stock']);
  assert.match(counted[3], /^B\d{4}-03$/);
  assert.equal(counted[4], '2029-01-01');
  assert.ok(book.getWorksheet('AUDIT_VALUATION'));
});

test('the print sheet of the store opens in its own window and its title can be changed', async () => {
  const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#btn-stk-print')]);
  await popup.waitForLoadState();
  await popup.waitForSelector('tbody tr');
  assert.equal(await popup.title(), 'رف الأدوية');
  const rows = await popup.$$eval('tbody tr', (trs) => trs.map((tr) => tr.cells[4].innerText + '/' + tr.cells[7].innerText));
  assert.deepEqual(rows.sort(), (await lines()).map((l) => l.batch + '/' + l.qty).sort());
  assert.match(await popup.locator('tfoot').innerText(), /Grand Totals/);
  await popup.fill('#interactive-title-input', 'MEDICINE 2');
  assert.equal(await popup.title(), 'MEDICINE 2');
  assert.deepEqual(await popup.$$eval('.sheet-title', (els) => els.map((e) => e.textContent)), ['MEDICINE 2']);
  // The sheet is dated by the pharmacy's own clock.
  const today = await page.evaluate(() => {
    const d = new Date();
    return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
  });
  assert.match(await popup.locator('.store-line').innerText(), new RegExp(today));
  await screenshot(popup, 'main-print-store');
  await popup.close();
});

test('the page switches to English and back, also for texts drawn meanwhile', async () => {
  await page.click('#btn-toggle-lang');
  assert.equal(await page.evaluate(() => document.documentElement.dir), 'ltr');
  assert.equal(await text('#nav-btn-stocktake'), 'Physical Count & Matching');
  assert.equal(await text('#lang-btn-label'), 'العربية');
  assert.equal(await page.getAttribute('#stk-new-store-input', 'placeholder'), 'Type the store name here...');
  // A text drawn while English is on is translated too, and restored later.
  const stores = (await text('#stk-created-stores-count')).split(' ')[0];
  await page.evaluate(() => loadStocktakeStores());
  await page.waitForFunction((n) => document.getElementById('stk-created-stores-count').textContent === n + ' Stores', stores);
  await screenshot(page, 'main-stocktake-english');
  await page.click('#btn-toggle-lang');
  assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
  assert.equal(await text('#nav-btn-stocktake'), 'الجرد الفعلي والمطابقة');
  assert.equal(await text('#stk-created-stores-count'), stores + ' استور');
  assert.equal(await page.getAttribute('#stk-new-store-input', 'placeholder'), 'اكتب اسم الاستور هنا...');
  assert.equal(await text('#lang-btn-label'), 'English');
});

test('packs counted on a phone appear on the page at once', { skip: !canNetns && 'needs root for a network namespace' }, async () => {
  const ca = path.join(home, 'ca.crt');
  fs.writeFileSync(ca, Buffer.from(await (await fetch(host.url + '/ca.crt')).arrayBuffer()));
  // The phone: registers, takes the store and scans two packs over HTTPS.
  const phone = `
    const base = process.argv[1];
    const id = 'd' + 'feedc0de12345678';
    const h = { 'Content-Type': 'application/json', 'X-Device-Id': id };
    const post = async (p, b) => (await fetch(base + p, { method: 'POST', headers: h, body: JSON.stringify(b) })).json();
    const hello = await post('/api/devices/hello', { device_id: id, name: 'موبايل المخزن', kind: 'mobile' });
    if (hello.device_secret) h['X-Device-Secret'] = hello.device_secret;
    const claim = await post('/api/devices/claim', { store_no: process.argv[3] });
    if (!claim.success) throw new Error('claim: ' + JSON.stringify(claim));
    for (const s of ['P1', 'P2']) {
      const a = await post('/api/mobile/scan', { code: process.argv[2].replace('SER', s), store_no: process.argv[3], target: 'stocktake' });
      if (!a.success) throw new Error('scan: ' + JSON.stringify(a));
    }`;
  execFileSync('ip', ['netns', 'exec', NS, process.execPath, '-e', phone, `https://${HOST_IP}:${host.httpsPort}`, PACK('SER'), store], {
    env: { ...process.env, NODE_EXTRA_CA_CERTS: ca },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  await page.waitForFunction(
    () => [...document.querySelectorAll('#stk-items-table-tbody tr[data-entry-id]')].some((r) => r.cells[5].innerText === 'LOT1' && r.querySelector('input[data-action="qty"]').value === '2'),
    null,
    // The page hears of the scans live, or by its poll once the live link is down.
    { timeout: 30000 },
  );
  await page.waitForFunction(() => /📱 جرد فوري من الموبايل: /.test(document.getElementById('catalog-search-toast')?.textContent || ''));
  await screenshot(page, 'main-phone-scans');
});

test('events of one frame sound one tone of each kind and show the last toast', async () => {
  const shown = await page.evaluate(async () => {
    const tones = [];
    const toasts = [];
    const beep = window.playAppScannerBeep;
    const toast = window.showCatalogToast;
    window.playAppScannerBeep = (ok) => tones.push(ok);
    window.showCatalogToast = (message, warning) => {
      toasts.push([message, !!warning]);
      toast(message, warning);
    };
    try {
      const scan = (name, success) => ({ type: 'mobile_scan', payload: { target: 'invoice', product_name: name, success } });
      handleDesktopSyncData({ events: [scan('A', true), scan('B', false), scan('C', true)] });
      const merged = { tones: [...tones], toasts: [...toasts] };
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      // One event in a frame of its own is told in that frame.
      handleDesktopSyncData({ events: [scan('D', false)] });
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return { merged, tones, toasts, text: document.getElementById('catalog-search-toast').textContent };
    } finally {
      window.playAppScannerBeep = beep;
      window.showCatalogToast = toast;
    }
  });
  // Nothing is told before the frame.
  assert.deepEqual(shown.merged, { tones: [], toasts: [] });
  assert.deepEqual(shown.tones, [true, false, false]);
  assert.deepEqual(shown.toasts, [
    ['📱 جرد فوري من الموبايل: C', false],
    ['📱 جرد فوري من الموبايل: D', true],
  ]);
  assert.match(shown.text, /📱 جرد فوري من الموبايل: D/);
});

test("a typed scan's answer comes first: other devices' notices and a store load answered meanwhile wait until it is drawn", async () => {
  // The scan's answer is held on its way until the page has had its other work.
  let release;
  const gate = new Promise((r) => (release = r));
  let reached;
  const atHost = new Promise((r) => (reached = r));
  await page.route('**/api/stock/scan', async (route) => {
    reached();
    await gate;
    await route.continue();
  });
  try {
    await page.evaluate(() => {
      window.__told = [];
      const told = window.__told;
      const beep = window.playAppScannerBeep;
      const toast = window.showCatalogToast;
      const render = window.renderCurrentStoreDetails;
      window.__undo = () => Object.assign(window, { playAppScannerBeep: beep, showCatalogToast: toast, renderCurrentStoreDetails: render });
      window.playAppScannerBeep = (ok) => told.push('beep ' + ok);
      window.showCatalogToast = (message, warning) => {
        told.push('toast ' + message);
        toast(message, warning);
      };
      window.renderCurrentStoreDetails = (details, search) => {
        told.push('lines');
        render(details, search);
      };
      new MutationObserver(() => told.push('answer')).observe(document.getElementById('stk-feedback-text'), { childList: true, subtree: true, characterData: true });
    });
    await page.fill('#stk-scan-input', PACK('H1'));
    await page.press('#stk-scan-input', 'Enter');
    await atHost;
    const meanwhile = await page.evaluate(async () => {
      handleDesktopSyncData({ events: [{ type: 'mobile_scan', payload: { target: 'invoice', product_name: 'X', success: true } }] });
      await loadCurrentStoreItems();
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 150)));
      return [...window.__told];
    });
    assert.deepEqual(meanwhile, []);
    release();
    // Once the scan is drawn, the notice is told and the store load asked for again.
    await page.waitForFunction(() => window.__told.filter((t) => t === 'lines').length >= 2 && window.__told.some((t) => t.startsWith('toast')));
    const told = await page.evaluate(() => window.__told);
    // The scan's own answer and lines first, in its one turn.
    assert.deepEqual(told.slice(0, 2).sort(), ['answer', 'lines'], told.join(' | '));
    assert.ok(told.indexOf('toast 📱 جرد فوري من الموبايل: X') > 1, told.join(' | '));
    assert.ok(told.indexOf('lines', 2) > 1, told.join(' | '));
    assert.ok(told.includes('beep true'), told.join(' | '));
    assert.match(await text('#stk-feedback-text'), /✅/);
  } finally {
    release();
    await page.unroute('**/api/stock/scan');
    await page.evaluate(() => window.__undo && window.__undo());
  }
});

test('the connection banner waits for three failed checks and clears at the first healthy probe', async () => {
  // The banner as the page shows it once `calls` (page functions, one after
  // the other) are done, read before anything else runs: any usable answer of
  // the page's own reloads meanwhile would rightly end a lost state.
  const banner = (calls = []) => page.evaluate(async (calls) => {
    for (const c of calls) await window[c]();
    const b = document.getElementById('kestov-conn-banner');
    return b && b.style.display !== 'none' ? b.innerText.replace(/\s+/g, ' ').trim() : '';
  }, calls);
  // A 503 with a message shows it at once; the next healthy check ends it.
  await page.route('**/api/stats', (r) => r.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ success: false, message: 'قاعدة البيانات غير متاحة حالياً: بياناتك محفوظة ولم تُمسح.' }) }));
  assert.equal(await banner(['refreshSystemStats']), '⏳ قاعدة البيانات غير متاحة حالياً: بياناتك محفوظة ولم تُمسح.');
  await page.unroute('**/api/stats');
  assert.equal(await page.evaluate(() => checkServerHealthSilent()), true);
  assert.equal(await banner(), '✅ تم استعادة الاتصال بالسيرفر وقاعدة البيانات بنجاح');
  await page.waitForFunction(() => document.getElementById('kestov-conn-banner').style.display === 'none');

  // Health checks that fail (the offline layer answers for a host that is
  // unreachable, so a failing host is played by its answers).
  await page.route('**/api/health', (r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"success":false}' }));
  assert.equal(await page.evaluate(() => checkServerHealthSilent()), false);
  assert.equal(await banner(), '');
  assert.equal(await banner(['checkServerHealthSilent', 'checkServerHealthSilent']), '⏳ جاري تجديد الاتصال بالسيرفر المحلي... بياناتك محفوظة بأمان ولن تُمسح');
  await page.unroute('**/api/health');
  // The page's next probe, however late a loaded machine runs it.
  await page.waitForFunction(() => /تم استعادة الاتصال/.test(document.getElementById('kestov-conn-banner').innerText), null, { timeout: 60000 });
});

test('a phone opening the main page is sent to the phone page, unless it asked for the desktop one', async () => {
  const context = await browser.newContext({
    viewport: { width: 390, height: 844 },
    isMobile: true,
    hasTouch: true,
    userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1',
  });
  const phone = await context.newPage();
  await phone.goto(host.url + '/?from=qr', { waitUntil: 'commit' });
  await phone.waitForURL(/\/mobile\?from=qr$/, { waitUntil: 'commit' });
  await phone.goto(host.url + '/?desktop=1', { waitUntil: 'domcontentloaded' });
  await phone.goto(host.url + '/', { waitUntil: 'domcontentloaded' });
  assert.equal(new URL(phone.url()).pathname, '/');
  assert.equal(await phone.evaluate(() => !!document.getElementById('tab-stocktake')), true);
  await context.close();
});

test('the phone companion shows the phone page address as a QR code', async () => {
  await page.click('#btn-stk-open-mobile-link');
  await page.waitForSelector('#mobile-companion-qr-box svg');
  const info = (await host.api('GET', '/api/network-info')).body;
  assert.equal(await text('#mobile-companion-url-text'), info.mobile_url);
  assert.equal(await text('#mobile-ca-url-text'), info.ca_url);
  assert.match(await text('#mobile-devices-text'), /أجهزة متصلة الآن:/);
  await screenshot(page, 'main-phone-companion');
  await page.click('#btn-close-mobile-companion');
});

test("the camera counts a filmed pack into the store and keeps scanning", async () => {
  const filmed = '(01)' + PANADOL.gtin + '(17)270630(10)LOT7(21)SN0042';
  const video = await dataMatrixVideo(browser, host.url, filmed, path.join(home, 'pack.y4m'));
  const camera = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${video}`],
  });
  try {
    const desk = await camera.newPage({ viewport: { width: 1440, height: 900 } });
    const trouble = watchTrouble(desk);
    await desk.goto(host.url + '/', { waitUntil: 'networkidle' });
    await desk.click('#nav-btn-stocktake');
    await desk.evaluate((no) => selectActiveStockStore(no, 'رف الأدوية'), store).catch((e) => {
      throw trouble.explain(e);
    });
    await desk.click('#btn-stk-open-camera');
    assert.equal(await desk.locator('#camera-target-badge').innerText(), '📦 الجرد (' + store + ')');
    await desk.waitForFunction(
      () => [...document.querySelectorAll('#stk-items-table-tbody tr[data-entry-id]')].some((r) => r.cells[5].innerText === 'LOT7'),
      null,
      { timeout: 20000 },
    );
    // The same pack still in view is not counted again: the dialog stays open.
    await desk.waitForTimeout(1500);
    assert.equal(await desk.locator('#modal-camera-scanner').isVisible(), true);
    const qty = await desk.$$eval('#stk-items-table-tbody tr[data-entry-id]', (rows) => rows.filter((r) => r.cells[5].innerText === 'LOT7').map((r) => r.querySelector('input[data-action="qty"]').value));
    assert.deepEqual(qty, ['1']);
    await screenshot(desk, 'main-camera');
    await desk.click('#btn-close-camera');
    await desk.waitForSelector('#modal-camera-scanner.hidden', { state: 'attached' });
  } finally {
    await camera.close();
  }
});

test('no script error on the page', () => {
  assert.deepEqual(pageErrors, []);
});
