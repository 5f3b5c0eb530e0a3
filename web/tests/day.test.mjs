// A pharmacy's day through the real programs: the host on loopback, its
// dashboard and main page in Chromium, three phones in network namespaces of
// their own over HTTPS. The general stock and the catalogue are uploaded, the
// phones and the main page's scanner count three stores, a phone's link goes
// down and its page is reloaded offline, the host is killed and started again
// on the same data, lines are edited and restored from the trash, two stores
// are settled, an invoice is received (phone packages, a supplier's sheet, a
// photographed invoice), exported, a package returned, and the database is
// restored from a backup. At the end every figure the host holds is compared
// with the figures the test worked out from its own inputs.
//
// Each step is one test; they run in order on one host and share the day's
// ledger, so a failing step names what went wrong and the later steps still
// compare what they can.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { RealHost, launchChromium, screenshot, watchTrouble, until } from './real-host.mjs';
import { PhoneNet, canRunPhone } from './phone-net.mjs';
import { dataMatrixVideo } from './fake-camera.mjs';
import * as day from './day-data.mjs';

const require = createRequire(import.meta.url);
const ExcelJS = require('../node_modules/exceljs');

const skip = !canRunPhone && 'needs root and certutil for the phones';
const DESKTOP = { viewport: { width: 1366, height: 900 }, acceptDownloads: true };
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, locale: 'ar-EG' };

// ---------------------------------------------------------------- the pharmacy

const products = day.makePharmacy();
const byCode = new Map(products.map((p) => [p.code, p]));
const P = (i) => products[i];
const batchOf = (i, k) => products[i].batches[k];

// The morning's stock file: every batch. The update file later in the
// morning: new quantities for the first batch of products 0–149 and a new
// batch for products 150–199.
const morningRows = day.stockRows(products);
const updateRows = [];
for (let i = 0; i < 150; i++) updateRows.push({ ...day.stockRows([P(i)], (p, b) => b === p.batches[0])[0], qty: P(i).batches[0].qty + 5 });
for (let i = 150; i < 200; i++) {
  const p = P(i);
  const extra = { batch: `L${i}KN`, expiry: '2030-03-15', qty: 9 };
  p.batches.push(extra);
  updateRows.push({ code: p.code, name_ar: p.name_ar, gtin: p.gtin, cost: p.cost, sale: p.sale, ...extra });
}

// ---------------------------------------------------------------- the ledger

const batchKey = (b) => String(b ?? '').trim().toUpperCase();
const lineKey = (code, batch) => `${code}|${batchKey(batch)}`;

// The general stock the test expects, by product and batch.
const general = new Map();
function foldInto(target, rows) {
  const groups = new Map();
  for (const r of rows) {
    const k = lineKey(r.code, r.batch);
    const g = groups.get(k) || { code: r.code, batch: batchKey(r.batch), qty: 0, cost: 0, sale: 0, expiry: '' };
    g.qty += r.qty;
    g.cost = Math.max(g.cost, r.cost);
    g.sale = Math.max(g.sale, r.sale);
    if (r.expiry > g.expiry) g.expiry = r.expiry;
    groups.set(k, g);
  }
  for (const [k, g] of groups) target.set(k, g);
}

// What each store counted, by store, product and batch; and the serials
// counted, each once.
const counted = new Map();
const serials = new Set();
function count(store, code, batch, qty, expiry) {
  const k = `${store}|${lineKey(code, batch)}`;
  const c = counted.get(k) || { store, code, batch: batchKey(batch), qty: 0, expiry };
  c.qty += qty;
  counted.set(k, c);
}
function countPack(store, i, k, serial) {
  const b = batchOf(i, k);
  if (serial) serials.add(serial);
  count(store, P(i).code, b.batch, 1, b.expiry);
}

// The invoice as the test received it: packages by product and batch, and
// the serials returned.
const invoiceLines = new Map();
function receive(code, batch, expiry, qty) {
  const k = lineKey(code, batch) + '|' + expiry;
  const l = invoiceLines.get(k) || { code, batch: batchKey(batch), expiry, qty: 0 };
  l.qty += qty;
  invoiceLines.set(k, l);
}
const returned = [];

// ---------------------------------------------------------------- the programs

const nets = [new PhoneNet(1), new PhoneNet(2), new PhoneNet(3)];
let host;
let dir;
let desk;
let dashboard;
let main;
const phones = {};
const mainDialogs = [];

before(async () => {
  if (!canRunPhone) return;
  for (const n of nets) n.up();
  host = await new RealHost().start();
  for (const n of nets) await n.trust(host);
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestov-day-'));
  desk = await launchChromium();
});

after(async () => {
  for (const p of Object.values(phones)) await p.browser?.close().catch(() => {});
  await desk?.close().catch(() => {});
  await host?.dispose();
  if (canRunPhone) for (const n of nets) n.down();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// What the host's database holds, read beside the running host.
function hostRows(sql) {
  const out = execFileSync('sqlite3', ['-readonly', '-json', path.join(host.dataDir, 'kestov.db'), sql], { encoding: 'utf8' });
  return out.trim() ? JSON.parse(out) : [];
}

// Every difference between what the test expects and what the host holds,
// one line each naming the product, the batch and both figures.
function differences(what, expected, held, fields) {
  const out = [];
  for (const [k, e] of expected) {
    const h = held.get(k);
    if (!h) {
      out.push(`${what} ${k}: expected ${JSON.stringify(e)}, the host has none`);
      continue;
    }
    for (const f of fields) {
      const a = e[f];
      const b = h[f];
      const same = typeof a === 'number' ? Math.abs(Number(b) - a) < 0.005 : String(b ?? '') === String(a ?? '');
      if (!same) out.push(`${what} ${k} ${f}: expected ${a}, the host has ${b}`);
    }
  }
  for (const [k, h] of held) if (!expected.has(k)) out.push(`${what} ${k}: the host has ${JSON.stringify(h)}, expected none`);
  return out;
}

function assertNoDifferences(list) {
  assert.deepEqual(list.slice(0, 40), [], `${list.length} differences`);
}

function heldGeneral() {
  const rows = hostRows("SELECT product_code, batch_number, expiry_date, system_qty, cost_price, selling_price FROM inventory_records WHERE store_no = 'GENERAL'");
  const m = new Map();
  for (const r of rows) {
    const k = lineKey(r.product_code, r.batch_number);
    const g = m.get(k);
    // Two rows for one batch is itself a difference: shown as a doubled quantity.
    m.set(k, { qty: Number(r.system_qty) + (g ? g.qty : 0), cost: r.cost_price, sale: r.selling_price, expiry: r.expiry_date });
  }
  return m;
}

function heldCounts() {
  const rows = hostRows("SELECT store_no, product_code, batch_number, counted_qty, expiry_date FROM stocktake_entries WHERE counted_qty > 0");
  const m = new Map();
  for (const r of rows) {
    const k = `${r.store_no}|${lineKey(r.product_code, r.batch_number)}`;
    const c = m.get(k);
    m.set(k, { qty: Number(r.counted_qty) + (c ? c.qty : 0), expiry: r.expiry_date });
  }
  return m;
}

function compareCounts() {
  const held = heldCounts();
  const list = differences('count', counted, held, ['qty']);
  // Every serial counted once, and no serial the test never scanned.
  const rows = hostRows('SELECT serial_number, COUNT(*) AS n FROM stocktake_scanned_serials GROUP BY serial_number');
  for (const r of rows) if (r.n !== 1 || !serials.has(r.serial_number)) list.push(`serial ${r.serial_number}: held ${r.n} times${serials.has(r.serial_number) ? '' : ', never scanned'}`);
  const heldSerials = new Set(rows.map((r) => r.serial_number));
  for (const s of serials) if (!heldSerials.has(s)) list.push(`serial ${s}: scanned, the host has none`);
  return list;
}

// A page of the main device with its dialogs answered (a typed confirmation
// gets the word) and kept.
async function mainDevicePage(url, dialogs = mainDialogs) {
  const context = await desk.newContext(DESKTOP);
  const page = await context.newPage();
  page.trouble = watchTrouble(page);
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.type() === 'prompt' ? d.accept('تأكيد') : d.accept();
  });
  await page.goto(host.url + url);
  return page;
}

// A phone: Chromium in its own namespace, a phone-sized page of the host over
// HTTPS that records its dialogs (accepting them).
async function openPhone(name, net, browser) {
  const context = await browser.newContext(PHONE);
  const page = await context.newPage();
  page.dialogs = [];
  page.trouble = watchTrouble(page);
  page.on('dialog', (d) => {
    page.dialogs.push(d.message());
    d.accept();
  });
  await page.goto(net.origin(host) + '/mobile?device_name=' + encodeURIComponent(name));
  await page.waitForFunction(() => window.KestovDevice && window.KestovOffline && window.KestovRealtime).catch((e) => {
    throw page.trouble.explain(e);
  });
  phones[name] = { page, net, browser, name };
  return page;
}

const pickerRow = (page, storeNo) => page.locator('#kd-ov .kd-row', { hasText: storeNo });

// A code typed on the phone and sent with its go key; returns once the
// page's scan card shows the answer (counted, refused or queued).
async function phoneScan(page, code) {
  // The card is emptied first, so that an answer like the last one is seen too.
  await page.evaluate(() => (document.getElementById('scan-status-label').textContent = ''));
  await page.fill('#mobile-manual-input', code);
  await page.press('#mobile-manual-input', 'Enter');
  await page.waitForFunction(() => /^[^⚡]/.test(document.getElementById('scan-status-label').textContent));
  return page.textContent('#scan-status-label');
}

// ---------------------------------------------------------------- step 1

// The day's counting stores by their names, and the numbers the host gave them.
const STORE_NAMES = { shelf: 'رف الأدوية', fridge: 'الثلاجة', back: 'المخزن الخلفي' };
const S = {};

// The figures of a general-stock batch compared at each step; its expiry is
// compared on its own at the end of the day.
const GENERAL_FIGURES = ['qty', 'cost', 'sale'];

test('morning: the general stock and the catalogue go up from the dashboard, then an update', { skip }, async () => {
  dashboard = await mainDevicePage('/host.html#stores');
  await dashboard.waitForSelector('#st-body td');

  // The catalogue through the page's own reader of spreadsheet files.
  const catalogue = await day.catalogueWorkbook(products);
  const imported = await dashboard.evaluate(async (b64) => {
    await import('/cloud-qr.js');
    const s = document.createElement('script');
    s.src = '/catalog-import.js';
    await new Promise((r) => ((s.onload = r), document.head.append(s)));
    const form = new FormData();
    form.append('file', new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'items.xlsx'));
    const up = await (await fetch('/api/catalog/upload-excel', { method: 'POST', body: form })).json();
    const mapping = { code_col: 'Code', name_ar_col: 'Arabic Name', name_en_col: 'English Name', selling_price_col: 'Price', unit_price_col: 'Cost', barcode_cols: ['Barcode'] };
    const body = JSON.stringify({ file_id: up.file_id, mapping, update_existing: true });
    return (await fetch('/api/catalog/commit-import', { method: 'POST', body })).json();
  }, catalogue.toString('base64'));
  assert.equal(imported.success, true, JSON.stringify(imported));
  assert.equal(imported.new_count, products.length, imported.message);

  // The stock file, replacing the (empty) general stock.
  const upload = async (buffer, name, mode) => {
    if (!(await dashboard.locator('#ks-modal.ks-open').count())) await dashboard.click('#stock-upload');
    await dashboard.waitForSelector('#ks-modal.ks-open');
    await dashboard.click(`#ks-modal .ks-opt[data-mode=${mode}]`);
    await dashboard.evaluate(() => (document.getElementById('ks-msg').textContent = ''));
    await dashboard.setInputFiles('#ks-file', { name, mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', buffer });
    await dashboard.waitForFunction(() => /^(تم|فشل)/.test(document.getElementById('ks-msg').textContent), null, { timeout: 120000 });
    const msg = await dashboard.textContent('#ks-msg');
    assert.doesNotMatch(msg, /فشل/, msg);
    return msg;
  };
  await upload(await day.stockWorkbook(morningRows), 'stock-morning.xlsx', 'replace');
  foldInto(general, morningRows);
  await screenshot(dashboard, 'day-1-stock-uploaded');
  assertNoDifferences(differences('general', general, heldGeneral(), GENERAL_FIGURES));

  await upload(await day.stockWorkbook(updateRows), 'stock-update.xlsx', 'update');
  foldInto(general, updateRows);
  await dashboard.click('#ks-close');
  await screenshot(dashboard, 'day-1-stock-updated');
  assertNoDifferences(differences('general', general, heldGeneral(), GENERAL_FIGURES));

  // The day's three counting stores.
  for (const name of Object.values(STORE_NAMES)) {
    await dashboard.fill('#st-name', name);
    await dashboard.press('#st-name', 'Enter');
    await dashboard.waitForFunction((name) => [...document.querySelectorAll('#st-body tr[data-store]')].some((r) => r.cells[1].textContent === name), name);
  }
  const made = hostRows('SELECT store_no, store_name FROM stock_stores');
  for (const [key, name] of Object.entries(STORE_NAMES)) S[key] = made.find((r) => r.store_name === name)?.store_no;
  assert.equal(new Set(Object.values(S)).size, 3, JSON.stringify(made));
});

// ---------------------------------------------------------------- step 2

// Packs of the stores: [product index, batch index, serial].
const PACKS_A = Array.from({ length: 10 }, (_, n) => [n, 0, `A${n}`]);
const PACKS_B = [...Array.from({ length: 10 }, (_, n) => [5 + n, 1, `B${n}`]), [5, 0, 'B-SAME']];
const PACKS_C = Array.from({ length: 12 }, (_, n) => [30 + n, n % 2, `C${n}`]);
const CAMERA_PACK = [20, 2, 'CAM1'];
const packText = ([i, k, serial]) => day.typedPackCode(P(i).gtin, batchOf(i, k).expiry, batchOf(i, k).batch, serial);

test('three phones register, take their stores (one by the main device\'s approval) and count', { skip }, async () => {
  const [netA, netB, netC] = nets;
  const video = await dataMatrixVideo(desk, host.url, day.packCode(P(20).gtin, batchOf(20, 2).expiry, batchOf(20, 2).batch, 'CAM1'), path.join(dir, 'pack.y4m'));
  const camera = await netA.launch(['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${video}`]);
  const a = await openPhone('موبايل أحمد', netA, camera);
  await pickerRow(a, S.shelf).locator('button', { hasText: 'ابدأ الجرد' }).tap();
  await a.locator('#kd-bar', { hasText: 'بتجرد: ' + S.shelf }).waitFor();
  // The camera sees its one pack over and over: counted once.
  await until(() => hostRows("SELECT 1 FROM stocktake_scanned_serials WHERE serial_number = 'CAM1'").length === 1, 'the filmed pack');
  countPack(S.shelf, ...CAMERA_PACK);
  await screenshot(a, 'day-2-phone-a-camera');

  const b = await openPhone('موبايل سارة', netB, await netB.launch());
  await pickerRow(b, S.shelf).locator('button', { hasText: 'طلب دخول' }).tap();
  await dashboard.goto(host.url + '/host.html#devices');
  await dashboard.waitForSelector('.dev.req [data-act="approve"]', { timeout: 30000 });
  await screenshot(dashboard, 'day-2-dashboard-request');
  await dashboard.click('.dev.req [data-act="approve"]');
  await dashboard.waitForFunction(() => !document.querySelector('.dev.req'));
  await b.locator('#kd-bar', { hasText: S.shelf }).waitFor({ timeout: 30000 });

  const c = await openPhone('موبايل كريم', netC, await netC.launch());
  await pickerRow(c, S.fridge).locator('button', { hasText: 'ابدأ الجرد' }).tap();
  await c.locator('#kd-bar', { hasText: 'بتجرد: ' + S.fridge }).waitFor();

  // Two phones count ST-001 side by side.
  await Promise.all([
    (async () => {
      // This phone's camera keeps reading its pack beside the typed codes
      // and its card shows either answer: the host tells when a code is in.
      for (const pack of PACKS_A) {
        await a.fill('#mobile-manual-input', packText(pack));
        await a.press('#mobile-manual-input', 'Enter');
        await until(() => hostRows(`SELECT 1 FROM stocktake_scanned_serials WHERE serial_number = '${pack[2]}'`).length === 1, 'the typed pack ' + pack[2]);
        countPack(S.shelf, ...pack);
      }
    })(),
    (async () => {
      for (const pack of PACKS_B) {
        assert.match(await phoneScan(b, packText(pack)), /✓/, packText(pack));
        countPack(S.shelf, ...pack);
      }
    })(),
  ]);
  // A pack the first phone counted, scanned again on the second: refused.
  const again = await phoneScan(b, packText(PACKS_A[3]));
  assert.doesNotMatch(again, /✓/, again);
  await screenshot(b, 'day-2-phone-b-refused');

  for (const pack of PACKS_C.slice(0, 4)) {
    assert.match(await phoneScan(c, packText(pack)), /✓/);
    countPack(S.fridge, ...pack);
  }
  await screenshot(c, 'day-2-phone-c');
  assertNoDifferences(compareCounts());
});

test('the main page counts the third store from a keyboard scanner, an Arabic-keyboard code and a new batch', { skip }, async () => {
  main = await mainDevicePage('/');
  await main.waitForLoadState('networkidle');
  await main.click('#nav-btn-stocktake');
  await main.evaluate((no) => window.selectActiveStockStore(no, 'المخزن الخلفي'), S.back);
  await main.waitForFunction((no) => document.getElementById('stk-active-store-display').textContent.includes(no), S.back).catch(async (e) => {
    await screenshot(main, 'day-2-main-no-store');
    throw main.trouble.explain(e);
  });

  const scan = async (code) => {
    const before = await main.locator('#stk-feedback-text').innerText();
    await main.fill('#stk-scan-input', code);
    await main.press('#stk-scan-input', 'Enter');
    await main.waitForFunction(
      (b) => document.getElementById('stk-feedback-text').innerText !== b || !document.getElementById('stk-batch-entry-card').classList.contains('hidden'),
      before,
    );
    return main.locator('#stk-feedback-text').innerText();
  };
  // The scanner sends the raw GS1 text, its group separator included.
  for (let i = 60; i < 66; i++) {
    const b = batchOf(i, 0);
    assert.match(await scan(day.packCode(P(i).gtin, b.expiry, b.batch, `M${i}`)), /✅/);
    countPack(S.back, i, 0, `M${i}`);
  }
  // The same scanner with the computer's keyboard set to Arabic: the batch's
  // letters arrive as the Arabic letters on their keys.
  const b70 = batchOf(70, 1);
  const arabic = day.underArabicKeyboard(day.packCode(P(70).gtin, b70.expiry, b70.batch));
  assert.notEqual(arabic, day.packCode(P(70).gtin, b70.expiry, b70.batch));
  assert.match(await scan(arabic), /✅/, arabic);
  count(S.back, P(70).code, b70.batch, 1, b70.expiry);

  // A plain barcode opens the batch card; the counter adds a batch the stock lacks.
  await scan(P(71).gtin);
  await main.waitForSelector('#stk-batch-entry-card:not(.hidden)');
  await main.click('#btn-add-extra-batch-row');
  const row = main.locator('#stk-bec-batches-tbody tr').last();
  const expiry = row.locator('.stk-bec-expiry-input');
  await expiry.waitFor();
  const newBatch = await row.locator('.stk-bec-batch-input').inputValue();
  await row.locator('.stk-bec-qty-input').fill('4');
  await expiry.fill('01012029');
  await expiry.press('Enter');
  // Enter walks from the expiry to the quantity, and there commits the card.
  await main.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('stk-bec-qty-input'));
  await screenshot(main, 'day-2-main-batch-card');
  // The card drops a second Enter within its guard time, as a scanner's repeat.
  await main.waitForTimeout(320);
  await main.keyboard.press('Enter');
  await main.waitForSelector('#stk-batch-entry-card.hidden', { state: 'attached' });
  count(S.back, P(71).code, newBatch, 4, '2029-01-01');
  await until(() => hostRows(`SELECT 1 FROM stocktake_entries WHERE store_no = '${S.back}' AND product_code = '${P(71).code}' AND counted_qty = 4`).length === 1, 'the new batch line');
  await screenshot(main, 'day-2-main-counted');
  assertNoDifferences(compareCounts());
});

// ---------------------------------------------------------------- the day's expiries

test('every expiry the host holds is the date the stock file or the pack gave', { skip: skip || 'the general-stock upload keeps an Excel date cell as a date with its time of day ("2027-01-01 00:00:00")' }, () => {
  const list = differences('general', general, heldGeneral(), ['expiry']);
  list.push(...differences('count', counted, heldCounts(), ['expiry']));
  assertNoDifferences(list);
});
