// A pharmacy's day through the real programs: the host on loopback, its
// dashboard and main page in Chromium, three phones in network namespaces of
// their own over HTTPS. The general stock and the catalogue are uploaded, the
// phones and the main page's scanner count three stores, a phone's link goes
// down and its page is reloaded offline, the host is killed and started again
// on the same data, lines are edited and restored from the trash, two stores
// are settled, an invoice is received (phone packages, a supplier's sheet, a
// photographed invoice), exported, a package returned, and the database is
// restored from a backup; last, the secondary desktop program in a network of
// its own finds the host by its beacon, shows its main page and pulls a copy.
// At each step every figure the host holds is compared with the figures the
// test worked out from its own inputs.
//
// Each step is one test; they run in order on one host and share the day's
// ledger, so a failing step names what went wrong and the later steps still
// compare what they can.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { RealHost, HOST_BIN, launchChromium, screenshot, watchTrouble, until, SHOTS } from './real-host.mjs';
import { PhoneNet, PHONE, canRunPhone } from './phone-net.mjs';
import { filmingPhone } from './fake-camera.mjs';
import * as day from './day-data.mjs';

const require = createRequire(import.meta.url);
const ExcelJS = require('../node_modules/exceljs');

const skip = !canRunPhone && 'needs root and certutil for the phones';

// The secondary desktop's step needs the desktop program, a virtual display,
// a session bus and a screen grabber, and a network of the test's own: the
// host's beacon, kept on for it, is broadcast on every link it has.
const DESKTOP_BIN = process.env.KESTOV_DESKTOP || path.join(path.dirname(HOST_BIN), 'kestov');
const installed = (program) => {
  try {
    execFileSync('sh', ['-c', `command -v ${program}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};
// A network of its own holds only its loopback before the test adds its links.
const ownNetwork = (() => {
  try {
    const links = execFileSync('ip', ['-o', 'link', 'show'], { encoding: 'utf8' }).trim().split('\n');
    return links.length === 1 && /^\d+: lo:/.test(links[0]);
  } catch {
    return false;
  }
})();
const deskSkip =
  skip ||
  (!fs.existsSync(DESKTOP_BIN) && 'the desktop program is not built (GTK 3, WebKitGTK 4.1 or AppIndicator missing)') ||
  (!installed('Xvfb') && 'Xvfb is not installed') ||
  (!installed('dbus-run-session') && 'dbus-run-session is not installed') ||
  (!installed('import') && "ImageMagick's import is not installed") ||
  (!ownNetwork && "not in a network of its own, where the host's beacon would stay") ||
  // The desktop's copies now go under its page's identity, which needs a name
  // typed into its window and the main device's approval of its backups; no
  // driver reaches the desktop's web view from this test yet.
  "the desktop's first copy waits for a name typed into its own window, which this test cannot reach";
const DESKTOP = { viewport: { width: 1366, height: 900 }, acceptDownloads: true };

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
// The secondary desktop's link: a /24, whose a.b.c.255 the beacon reaches.
const deskNet = new PhoneNet(4, { bits: 24 });
let secondary;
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
  host = await new RealHost({ beacon: !deskSkip }).start();
  for (const n of nets) await n.trust(host);
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestov-day-'));
  desk = await launchChromium();
});

after(async () => {
  secondary?.stop();
  for (const p of Object.values(phones)) await p.browser?.close().catch(() => {});
  await desk?.close().catch(() => {});
  await host?.dispose();
  if (canRunPhone) for (const n of [...nets, deskNet]) n.down();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// What a database file holds: rows of `sql` as objects.
function rowsOf(file, sql) {
  const out = execFileSync('sqlite3', ['-readonly', '-json', file, sql], { encoding: 'utf8' });
  return out.trim() ? JSON.parse(out) : [];
}

// What the host's database holds, read beside the running host.
const hostRows = (sql) => rowsOf(path.join(host.dataDir, 'kestov.db'), sql);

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

function heldGeneral(read = hostRows) {
  const rows = read("SELECT product_code, batch_number, expiry_date, system_qty, cost_price, selling_price FROM inventory_records WHERE store_no = 'GENERAL'");
  const m = new Map();
  for (const r of rows) {
    const k = lineKey(r.product_code, r.batch_number);
    const g = m.get(k);
    // Two rows for one batch is itself a difference: shown as a doubled quantity.
    m.set(k, { qty: Number(r.system_qty) + (g ? g.qty : 0), cost: r.cost_price, sale: r.selling_price, expiry: r.expiry_date });
  }
  return m;
}

function heldCounts(read = hostRows) {
  const rows = read("SELECT store_no, product_code, batch_number, counted_qty, expiry_date FROM stocktake_entries WHERE counted_qty > 0");
  const m = new Map();
  for (const r of rows) {
    const k = `${r.store_no}|${lineKey(r.product_code, r.batch_number)}`;
    const c = m.get(k);
    m.set(k, { qty: Number(r.counted_qty) + (c ? c.qty : 0), expiry: r.expiry_date });
  }
  return m;
}

function compareCounts(read = hostRows) {
  const held = heldCounts(read);
  const list = differences('count', counted, held, ['qty', 'expiry']);
  // Every serial counted once, and no serial the test never scanned.
  const rows = read('SELECT serial_number, COUNT(*) AS n FROM stocktake_scanned_serials GROUP BY serial_number');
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

// The figures of a general-stock batch compared at each step.
const GENERAL_FIGURES = ['qty', 'cost', 'sale', 'expiry'];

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
  const camera = await filmingPhone(netA, host.url, day.packCode(P(20).gtin, batchOf(20, 2).expiry, batchOf(20, 2).batch, 'CAM1'), path.join(dir, 'pack.y4m'));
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
  // The card drops an Enter within its guard time of the last step, as a scanner's repeat.
  await main.waitForFunction(() => Date.now() - stkBatchLastStepAt >= BATCH_STEP_GUARD_MS);
  await main.keyboard.press('Enter');
  await main.waitForSelector('#stk-batch-entry-card.hidden', { state: 'attached' });
  count(S.back, P(71).code, newBatch, 4, '2029-01-01');
  await until(() => hostRows(`SELECT 1 FROM stocktake_entries WHERE store_no = '${S.back}' AND product_code = '${P(71).code}' AND counted_qty = 4`).length === 1, 'the new batch line');
  await screenshot(main, 'day-2-main-counted');
  assertNoDifferences(compareCounts());
});

// ---------------------------------------------------------------- step 3

// Whether the phone page holds what it needs to count without the host: the
// catalogue copy, its store's lines and the page itself in the service
// worker's cache.
const readyOffline = (page, store) =>
  page.evaluate(async ({ store, products }) => {
    const kv = (key) =>
      new Promise((resolve) => {
        const open = indexedDB.open('kestov-offline', 1);
        open.onerror = () => resolve(null);
        open.onsuccess = () => {
          try {
            const get = open.result.transaction('kv').objectStore('kv').get(key);
            get.onsuccess = () => resolve(get.result ?? null);
            get.onerror = () => resolve(null);
          } catch {
            resolve(null);
          }
        };
      });
    const meta = await kv('catalog_meta');
    const details = await kv('details:1:' + store);
    const cached = await caches.open('kestov-local-v1').then((c) => c.match(location.origin + '/mobile'));
    return !!(meta && meta.count >= products && details && cached);
  }, { store, products: products.length });

// The counter taps the pill of counts waiting on the phone until none waits.
const sendOutbox = (page) =>
  until(async () => {
    const pill = page.locator('#kestov-offline-pill');
    if (await pill.isVisible()) await pill.tap().catch(() => {});
    return (await page.evaluate(() => KestovOffline.pending())) === 0;
  }, 'the phone to send what it counted', 60000);
const serialHeld = (serial) => hostRows(`SELECT 1 FROM stocktake_scanned_serials WHERE serial_number = '${serial}'`).length === 1;

test("a phone's link goes down while it counts, its page is reloaded offline, and its counts reach the host once the link is back", { skip }, async () => {
  const { page: c, net } = phones['موبايل كريم'];
  await until(() => readyOffline(c, S.fridge), 'the phone to hold its offline copy', 60000);
  net.cut();
  try {
    for (const pack of PACKS_C.slice(4, 8)) {
      assert.match(await phoneScan(c, packText(pack)), /✓|📴/, packText(pack));
      countPack(S.fridge, ...pack);
    }
    await screenshot(c, 'day-3-phone-c-offline');
    // Reloaded without the host: the page comes from the phone's own cache
    // and keeps counting into the store the host gave it.
    await c.reload();
    await c.waitForFunction(() => window.KestovOffline && typeof mpScan !== 'undefined');
    await c.waitForFunction((store) => currentStoreNo === store, S.fridge, { timeout: 20000 });
    for (const pack of PACKS_C.slice(8)) {
      assert.match(await phoneScan(c, packText(pack)), /✓|📴/, packText(pack));
      countPack(S.fridge, ...pack);
    }
    assert.ok((await c.evaluate(() => KestovOffline.pending())) >= 1);
    await screenshot(c, 'day-3-phone-c-reloaded-offline');
  } finally {
    net.mend();
  }
  // Back on the network, the queue empties into the host.
  await sendOutbox(c);
  for (const [, , serial] of PACKS_C) assert.ok(serialHeld(serial), serial);
  assertNoDifferences(compareCounts());
});

const PACKS_B2 = Array.from({ length: 8 }, (_, n) => [15 + n, 2, `K${n}`]);

test('the host is killed while a phone counts and comes back on the same data; an open page goes on counting', { skip }, async () => {
  const { page: b } = phones['موبايل سارة'];
  const { page: a } = phones['موبايل أحمد'];
  for (const [n, pack] of PACKS_B2.entries()) {
    if (n === 3) await host.kill();
    const said = await phoneScan(b, packText(pack));
    assert.doesNotMatch(said, /مسبق|⚠️ ⚠️/, said);
    countPack(S.shelf, ...pack);
  }
  await screenshot(b, 'day-3-phone-b-host-down');
  await host.start();
  await sendOutbox(b);
  for (const [, , serial] of PACKS_B2) assert.ok(serialHeld(serial), serial);

  // The first phone's page stayed open across the restart and counts on.
  const pack = [25, 0, 'A-AFTER'];
  await a.fill('#mobile-manual-input', packText(pack));
  await a.press('#mobile-manual-input', 'Enter');
  await until(() => serialHeld('A-AFTER'), 'the pack counted after the restart', 60000);
  countPack(S.shelf, ...pack);
  await screenshot(a, 'day-3-phone-a-after-restart');
  assertNoDifferences(compareCounts());
});

// ---------------------------------------------------------------- step 4

// The expected general stock once `stores` are settled: every product
// counted in one of them gets one row per batch counted anywhere, holding
// what every store counted of it.
function settle(stores) {
  const settled = new Set(stores);
  const products = new Set([...counted.values()].filter((c) => settled.has(c.store) && c.qty > 0).map((c) => c.code));
  for (const [k, g] of general) if (products.has(g.code)) general.delete(k);
  const rows = [...counted.values()].filter((c) => products.has(c.code) && c.qty > 0).map((c) => ({ code: c.code, batch: c.batch, qty: c.qty, cost: byCode.get(c.code).cost, sale: byCode.get(c.code).sale, expiry: c.expiry }));
  foldInto(general, rows);
}

test('lines are edited, one deleted and restored from the trash; the uncounted report; the review sheet printed; two stores settled', { skip }, async () => {
  const rows = '#stk-items-table-tbody tr[data-entry-id]';
  const row = (batch) => main.locator(`${rows}:has-text("${batch}")`).first();
  // The main page was open across the restart: its lines come back.
  await main.evaluate(() => loadCurrentStoreItems());
  await row(batchOf(61, 0).batch).waitFor();

  await row(batchOf(61, 0).batch).locator('[data-action="edit"]').click();
  await main.waitForSelector('#modal-edit-stock-item:not(.hidden)');
  await main.fill('#modal-edit-qty', '7');
  await main.click('#btn-save-edit-stock-item');
  await main.waitForSelector('#modal-edit-stock-item.hidden', { state: 'attached' });
  count(S.back, P(61).code, batchOf(61, 0).batch, 6, batchOf(61, 0).expiry);
  await main.locator(`${rows}:has-text("${batchOf(61, 0).batch}") input[data-action="qty"][value="7"]`).waitFor();

  await row(batchOf(62, 0).batch).locator('[data-action="delete-line"]').click();
  await main.waitForFunction((b) => !document.getElementById('stk-items-table-tbody').innerText.includes(b), batchOf(62, 0).batch);
  assert.equal(hostRows(`SELECT 1 FROM stocktake_entries WHERE store_no = '${S.back}' AND batch_number = '${batchOf(62, 0).batch}'`).length, 0);
  const trash = (await host.api('GET', '/api/stock/trash?store_no=' + S.back)).body;
  assert.equal(trash.batches.length, 1, JSON.stringify(trash));
  const restored = await host.api('POST', '/api/stock/trash/restore', { store_no: S.back, batch_id: trash.batches[0].batch_id });
  assert.equal(restored.body.success, true, JSON.stringify(restored.body));
  await row(batchOf(62, 0).batch).waitFor();
  await screenshot(main, 'day-4-main-edited');
  assertNoDifferences(compareCounts());

  // What the day has not counted yet: every general batch no store holds a count of.
  await main.click('#btn-stk-print-uncounted');
  await main.waitForFunction(() => document.getElementById('uncounted-items-tbody').rows.length > 0 && !/جاري/.test(document.getElementById('uncounted-items-tbody').innerText));
  const countedAnywhere = new Set([...counted.values()].filter((c) => c.qty > 0).map((c) => lineKey(c.code, c.batch)));
  const uncounted = [...general].filter(([k]) => !countedAnywhere.has(k)).map(([, g]) => g);
  // The dialog lists some 3,000 rows: the visible part is what the user sees.
  fs.mkdirSync(SHOTS, { recursive: true });
  await main.screenshot({ path: path.join(SHOTS, 'day-4-uncounted.png') });
  assert.equal(await main.locator('#uncounted-stat-count').innerText(), `${uncounted.length} صنف`);
  const shownQty = Number((await main.locator('#uncounted-stat-qty').innerText()).replace(/,/g, ''));
  assert.equal(shownQty, uncounted.reduce((a, g) => a + g.qty, 0));
  await main.click('#btn-close-uncounted-modal');

  // The review sheet of the shelf store, printed to PDF.
  const review = await main.context().newPage();
  await review.goto(host.url + '/print-review.html?store_no=' + S.shelf);
  await review.waitForSelector('body[data-ready]');
  // One row per batch the store counted.
  const sheetRows = await review.locator('tbody tr:not(.unlisted)').count();
  assert.equal(sheetRows, [...counted.values()].filter((c) => c.store === S.shelf && c.qty > 0).length);
  await screenshot(review, 'day-4-review-sheet');
  const pdf = await review.pdf({ preferCSSPageSize: true, printBackground: true });
  assert.equal(pdf.subarray(0, 5).toString(), '%PDF-');
  await review.close();

  // The shelf and the fridge are done: ticked in the stores panel and settled together.
  await main.evaluate(() => loadStocktakeStores());
  for (const no of [S.shelf, S.fridge]) await main.check(`input[data-action="tick"][data-store-no="${no}"]`);
  const settled = main.waitForResponse((r) => r.url().endsWith('/api/stock/commit-bulk'));
  await main.click('#btn-stk-commit-selected-stores');
  const answer = await (await settled).json();
  assert.equal(answer.success, true, JSON.stringify(answer));
  assert.deepEqual([...answer.settled_stores].sort(), [S.shelf, S.fridge].sort());
  await screenshot(main, 'day-4-settled');
  settle([S.shelf, S.fridge]);
  assertNoDifferences(differences('general', general, heldGeneral(), GENERAL_FIGURES));
  assert.deepEqual(hostRows("SELECT store_no FROM stock_stores WHERE status = 'completed' ORDER BY store_no").map((r) => r.store_no), [S.shelf, S.fridge].sort());
});

// ---------------------------------------------------------------- step 5

let invoiceId;
// Products of the invoice: packages filmed by a phone, lines of the supplier's
// sheet, lines of the photographed invoice.
const INV_PACKS = [[100, 0, 'R1'], [100, 0, 'R2'], [100, 0, 'R3'], [101, 1, 'R4']];
const SHEET_LINES = [102, 103, 104].map((i, n) => ({ code: P(i).code, name_en: P(i).name_en, batch: `S${i}`, expiry: '2028-03-31', qty: 5 + n }));
const PHOTO_LINES = [105, 106, 107].map((i, n) => ({ code: P(i).code, barcode: P(i).gtin.slice(1), name_en: P(i).name_en.replace(/ (\d+) /, ' $1mg ').replace(/ \d+$/, ''), price: P(i).sale, qty: 2 + n }));

test('receiving: a draft, packages from a phone, a supplier sheet, an invoice photo, confirmed, one package returned', { skip }, async () => {
  await main.click('#nav-btn-scanner');
  invoiceId = await (await main.waitForFunction(() => typeof activeInvoice !== 'undefined' && activeInvoice && activeInvoice.id > 0 && activeInvoice.id)).jsonValue();
  const number = hostRows(`SELECT invoice_number FROM invoices WHERE id = ${invoiceId} AND status = 'draft'`)[0]?.invoice_number;
  assert.ok(number, 'the main page holds a draft');

  // A phone adds packages to the same draft.
  const { page: c } = phones['موبايل كريم'];
  await c.tap('#ms-bottom [data-section=invoice]');
  await c.locator('#ms-inv-no', { hasText: number }).waitFor();
  for (const [n, pack] of INV_PACKS.entries()) {
    await c.fill('#ms-inv-code', packText(pack));
    await c.tap('#ms-inv-code-go');
    await c.locator('#ms-inv-packs', { hasText: String(n + 1) }).waitFor();
    const [i, k] = pack;
    receive(P(i).code, batchOf(i, k).batch, batchOf(i, k).expiry, 1);
  }
  await screenshot(c, 'day-5-phone-invoice');

  // The supplier's spreadsheet, read by the page and sent to the draft.
  const sheet = await day.supplierWorkbook(SHEET_LINES);
  const imported = await main.evaluate(async ({ b64, id }) => {
    const form = new FormData();
    form.append('file', new File([Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0))], 'delta-7731.xlsx'));
    form.append('invoice_id', String(id));
    return (await fetch('/api/invoice/upload-file', { method: 'POST', body: form })).json();
  }, { b64: sheet.toString('base64'), id: invoiceId });
  assert.equal(imported.success, true, JSON.stringify(imported).slice(0, 400));
  for (const l of SHEET_LINES) receive(l.code, l.batch, l.expiry, l.qty);

  // The invoice photographed a little turned, read on the host.
  const photo = await day.invoicePhoto(desk, PHOTO_LINES);
  fs.mkdirSync(SHOTS, { recursive: true });
  fs.writeFileSync(path.join(SHOTS, 'day-5-invoice-photo.png'), photo);
  await main.setInputFiles('#ai-inv-file', { name: 'invoice.png', mimeType: 'image/png', buffer: photo });
  await main.waitForFunction(() => /^(✅|❌)/.test(document.getElementById('ai-status').textContent), null, { timeout: 180000 });
  assert.match(await main.textContent('#ai-status'), /^✅/);
  await screenshot(main, 'day-5-invoice-read');
  const chosen = await main.evaluate(() => KestovInvoiceAI.state.lines.filter((l) => l.include && l.product_code).map((l) => ({ code: l.product_code, qty: Number(l.quantity) })));
  // Every line the host matched is a line of the invoice, with its quantity.
  for (const m of chosen) {
    const truth = PHOTO_LINES.find((l) => l.code === m.code);
    assert.ok(truth, `the photo's line matched to ${m.code} is on no line of the invoice`);
    assert.equal(m.qty, truth.qty, `quantity read for ${m.code}`);
  }
  assert.ok(chosen.length >= 1, 'no line of the photo was matched');
  await main.click('#ai-add');
  await main.waitForFunction(() => /^(✅|❌) /.test(document.getElementById('ai-status').textContent) && !/تمت القراءة/.test(document.getElementById('ai-status').textContent));
  assert.match(await main.textContent('#ai-status'), /^✅ /);
  for (const m of chosen) receive(m.code, null, null, m.qty);
  // Adding the lines may already close the reading window.
  const closeReading = main.locator('#ai-inv .ai-head button', { hasText: 'إغلاق' });
  if (await closeReading.isVisible()) await closeReading.click();
  await main.locator('#ai-inv .ai-head').waitFor({ state: 'hidden' });

  compareInvoice();
  await main.click('#btn-confirm-invoice');
  await main.locator('#inv-header-status-badge', { hasText: 'معتمدة ومقفلة' }).waitFor();
  assert.equal(hostRows(`SELECT status FROM invoices WHERE id = ${invoiceId}`)[0].status, 'confirmed');
  await screenshot(main, 'day-5-invoice-confirmed');

  // One package goes back to the supplier, by its serial.
  await main.click('#nav-btn-invoices');
  await main.fill('#return-serial-input', 'R2');
  await main.fill('#return-reason-input', 'علبة تالفة');
  const answered = main.waitForResponse((r) => r.url().endsWith('/api/returns/process'));
  await main.click('#btn-process-return');
  assert.equal((await (await answered).json()).success, true);
  returned.push('R2');
  const again = await host.api('POST', '/api/returns/process', { serial_number: 'R2' });
  assert.equal(again.body.success, false, 'a package is returned once');
  await screenshot(main, 'day-5-package-returned');
  compareInvoice();
});

// The invoice's lines by product (and batch where the test gave one), its
// totals, its status and its returns, against what the test received.
function compareInvoice() {
  const list = [];
  const lines = hostRows(`SELECT product_code, batch_number, expiry_date, quantity, sales_price FROM invoice_lines WHERE invoice_id = ${invoiceId}`);
  const byProduct = (rows, batchOf) => {
    const m = new Map();
    for (const r of rows) {
      const k = r.code;
      const e = m.get(k) || { qty: 0, batches: new Set() };
      e.qty += r.qty;
      if (batchOf(r)) e.batches.add(batchOf(r));
      m.set(k, e);
    }
    return m;
  };
  // A batch the test gave is compared with its expiry.
  const expected = byProduct([...invoiceLines.values()], (l) => l.batch && `${l.batch} ${l.expiry}`);
  const held = byProduct(lines.map((l) => ({ code: l.product_code, qty: Number(l.quantity), batch: `${batchKey(l.batch_number)} ${l.expiry_date}` })), (l) => l.batch);
  for (const [code, e] of expected) {
    const h = held.get(code);
    if (!h) list.push(`invoice ${code}: expected ${e.qty} packages, the host has none`);
    else {
      if (h.qty !== e.qty) list.push(`invoice ${code}: expected ${e.qty} packages, the host has ${h.qty}`);
      for (const b of e.batches) if (!h.batches.has(b)) list.push(`invoice ${code} batch ${b}: expected, the host has ${[...h.batches].join(', ')}`);
    }
  }
  for (const code of held.keys()) if (!expected.has(code)) list.push(`invoice ${code}: the host has ${held.get(code).qty} packages, expected none`);
  const [inv] = hostRows(`SELECT total_items, total_packages, total_amount FROM invoices WHERE id = ${invoiceId}`);
  const packages = [...expected.values()].reduce((a, e) => a + e.qty, 0);
  if (inv.total_packages !== packages) list.push(`invoice total packages: expected ${packages}, the host has ${inv.total_packages}`);
  if (inv.total_items !== lines.length) list.push(`invoice total items: ${lines.length} lines, the host has ${inv.total_items}`);
  const amount = lines.reduce((a, l) => a + Number(l.quantity) * Number(l.sales_price), 0);
  if (Math.abs(inv.total_amount - amount) > 0.01) list.push(`invoice total amount: expected ${amount}, the host has ${inv.total_amount}`);
  for (const l of lines) {
    const p = byCode.get(l.product_code);
    if (p && Math.abs(Number(l.sales_price) - p.sale) > 0.005) list.push(`invoice ${l.product_code} sales price: expected ${p.sale}, the host has ${l.sales_price}`);
  }
  const rets = hostRows('SELECT serial_number FROM returns_log ORDER BY id').map((r) => r.serial_number);
  if (JSON.stringify(rets) !== JSON.stringify(returned)) list.push(`returns: expected ${returned.join(', ') || 'none'}, the host has ${rets.join(', ') || 'none'}`);
  const marked = hostRows(`SELECT serial_number FROM scanned_serials WHERE invoice_id = ${invoiceId} AND is_returned = 1`).map((r) => r.serial_number);
  if (JSON.stringify(marked.sort()) !== JSON.stringify([...returned].sort())) list.push(`returned packages: expected ${returned.join(', ') || 'none'}, marked ${marked.join(', ') || 'none'}`);
  assertNoDifferences(list);
}

// ---------------------------------------------------------------- step 6

// A spreadsheet the main page builds in the browser, saved and read back.
async function exported(url, name) {
  const [download] = await Promise.all([main.waitForEvent('download', { timeout: 60000 }), main.evaluate(({ url, name }) => KestovExcel.exportFromUrl(url, name), { url, name })]);
  const book = new ExcelJS.Workbook();
  await book.xlsx.load(fs.readFileSync(await download.path()));
  const sheet = book.worksheets[0];
  const rows = [];
  sheet.eachRow((r, n) => rows.push(r.values.slice(1).map((v) => (v && typeof v === 'object' && 'result' in v ? v.result : v))));
  return rows;
}

const column = (header, ...names) => header.findIndex((h) => names.some((n) => new RegExp(n, 'i').test(String(h ?? ''))));

test('exports of the catalogue, the invoice and a stocktake read back with their rows', { skip }, async () => {
  // The back store's stocktake: one row per line, its counted quantity.
  const stock = await exported(`/api/stock/export-excel?store_no=${S.back}&location_val=MAIN`, 'stocktake.xlsx');
  assert.deepEqual(stock[0], ['Product', 'NAME ENGLISH', 'Location', 'Lot/Serial Number', 'Expiry Date', 'Counted quantity']);
  const rowsOut = new Map();
  for (const r of stock.slice(1)) {
    const k = `${S.back}|${lineKey(r[0], r[3])}`;
    if (Number(r[5]) > 0) rowsOut.set(k, { qty: (rowsOut.get(k)?.qty || 0) + Number(r[5]), expiry: r[4] });
  }
  const expectedBack = new Map([...counted].filter(([, c]) => c.store === S.back && c.qty > 0));
  assertNoDifferences(differences('stocktake export', expectedBack, rowsOut, ['qty', 'expiry']));

  // The invoice: its packages by product.
  const inv = await exported(`/api/invoice/export-excel?id=${invoiceId}`, 'invoice.xlsx');
  const head = inv.findIndex((r) => column(r, 'product|code|كود') >= 0 && column(r, 'qty|quantit|كمية|الكمية') >= 0);
  assert.ok(head >= 0, 'the invoice sheet has a product and a quantity column: ' + JSON.stringify(inv.slice(0, 3)));
  const [codeCol, qtyCol] = [column(inv[head], 'product|code|كود'), column(inv[head], 'qty|quantit|كمية|الكمية')];
  const perProduct = new Map();
  for (const r of inv.slice(head + 1)) if (r[codeCol]) perProduct.set(String(r[codeCol]), (perProduct.get(String(r[codeCol])) || 0) + Number(r[qtyCol]));
  const wanted = new Map();
  for (const l of invoiceLines.values()) wanted.set(l.code, (wanted.get(l.code) || 0) + l.qty);
  assert.deepEqual(new Map([...perProduct].sort()), new Map([...wanted].sort()), 'invoice export: packages by product');

  // The catalogue: every card once, with its names and sale price.
  const cat = await exported('/api/catalog/export-excel?scope=all', 'catalogue.xlsx');
  const ch = cat.findIndex((r) => column(r, '^code$|product|كود') >= 0);
  const codeAt = column(cat[ch], '^code$|product|كود');
  const codes = cat.slice(ch + 1).map((r) => String(r[codeAt] ?? '')).filter(Boolean);
  assert.equal(codes.length, products.length, 'catalogue export rows: ' + JSON.stringify(cat.slice(0, 2)));
  assert.deepEqual(new Set(codes), new Set(products.map((p) => p.code)));
});

test('a backup is made, the database restored from it at the next start, and the day checked again', { skip }, async () => {
  const made = await host.api('POST', '/api/backup/create');
  assert.equal(made.body.success, true, JSON.stringify(made.body));
  const find = (d) => fs.readdirSync(d, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? find(path.join(d, e.name)) : e.name === path.basename(String(made.body.file)) ? [path.join(d, e.name)] : []));
  const [file] = find(host.dataDir);
  assert.ok(file, 'the backup file ' + made.body.file);

  // A pack counted after the backup is gone once the backup is restored.
  const { page: a } = phones['موبايل أحمد'];
  await a.fill('#mobile-manual-input', packText([26, 0, 'AFTER-BACKUP']));
  await a.press('#mobile-manual-input', 'Enter');
  await until(() => serialHeld('AFTER-BACKUP'), 'the pack counted after the backup', 60000);

  // The desktop's restore stages the chosen copy; the host swaps it in as it starts.
  await host.stop();
  fs.copyFileSync(file, path.join(host.dataDir, 'restore_pending.db'));
  await host.start();
  assert.equal(fs.existsSync(path.join(host.dataDir, 'restore_pending.db')), false, 'the staged copy was taken in');
  assert.equal(serialHeld('AFTER-BACKUP'), false);
  assertNoDifferences([...compareCounts(), ...differences('general', general, heldGeneral(), GENERAL_FIGURES)]);
  compareInvoice();
  await dashboard.goto(host.url + '/host.html#stores');
  await dashboard.reload();
  await dashboard.waitForSelector('#st-body tr[data-store]');
  await screenshot(dashboard, 'day-6-after-restore');
});

// ---------------------------------------------------------------- step 7

// The desktop program as a follower device: a virtual display of its own, and
// the program in the desktop's network namespace with its own settings folder
// and session bus. stop() ends both.
async function startSecondary(home) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1366x900x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let xlog = '';
  xvfb.stderr.on('data', (d) => (xlog += d));
  const display = await new Promise((resolve, reject) => {
    let got = '';
    xvfb.stdio[3].on('data', (d) => {
      got += d;
      if (got.includes('\n')) resolve(':' + got.trim());
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb exited (${code}):\n${xlog}`)));
  });
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'share'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    DISPLAY: display,
  };
  const vars = Object.entries(env).map(([k, v]) => `${k}=${v}`);
  // A process group of its own: the bus, the program and its web processes end together.
  const proc = spawn('ip', ['netns', 'exec', deskNet.ns, 'env', ...vars, 'dbus-run-session', '--', DESKTOP_BIN, '--auto-client'], {
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  const it = { display, proc, log: '' };
  proc.stderr.on('data', (d) => (it.log = (it.log + d).slice(-20000)));
  it.stop = () => {
    try {
      process.kill(-proc.pid, 'SIGKILL');
    } catch {
      // already gone
    }
    xvfb.kill('SIGKILL');
  };
  return it;
}

// The connections a process of the desktop's web view holds to the host's port.
function viewConnections() {
  const out = execFileSync('ip', ['netns', 'exec', deskNet.ns, 'ss', '-tnpH', 'state', 'established', 'dst', `${deskNet.hostIp}:${host.httpPort}`], { encoding: 'utf8' });
  return out.split('\n').filter((l) => /WebKit/.test(l));
}

test('the secondary desktop finds the host by its beacon, shows its main page and pulls a copy holding the day', { skip: deskSkip }, async () => {
  deskNet.up();
  const home = fs.mkdtempSync(path.join(dir, 'desktop-'));
  const appData = path.join(home, 'config', 'KESTOV');
  fs.mkdirSync(appData, { recursive: true });
  fs.mkdirSync(path.join(home, 'run'), { mode: 0o700 });
  // The desktop followed this host before: it knows the host's id, not where the host is now.
  const hostId = fs.readFileSync(path.join(host.dataDir, 'host_id.txt'), 'utf8').trim();
  const configFile = path.join(appData, 'config.json');
  fs.writeFileSync(configFile, JSON.stringify({ role: 'client', host_id: hostId, last_url: '', firewall_done: true, data_dir: path.join(home, 'data') }, null, 2));
  const settings = () => JSON.parse(fs.readFileSync(configFile, 'utf8'));

  secondary = await startSecondary(home);
  const explain = (e) => {
    e.message += '\nthe desktop program said:\n' + secondary.log.slice(-4000);
    return e;
  };
  try {
    const where = `http://${deskNet.hostIp}:${host.httpPort}/`;
    await until(() => settings().last_url === where, `the desktop to follow the beacon to ${where}`, 60000);
    assert.notEqual(settings().last_host_name, '', 'the name the beacon announced');
    // Its web view loads the host's page from there.
    await until(() => viewConnections().length > 0, "the desktop's web view to reach the host", 60000);

    // The first copy is pulled a minute after the follower starts.
    const copies = path.join(appData, 'host-copies');
    const name = await until(() => fs.existsSync(copies) && fs.readdirSync(copies).find((f) => f.endsWith('.db')), "the desktop's copy of the host's database", 180000);
    const copy = path.join(copies, name);
    const read = (sql) => rowsOf(copy, sql);
    assert.deepEqual(read('PRAGMA integrity_check'), [{ integrity_check: 'ok' }]);
    assertNoDifferences([...compareCounts(read), ...differences('general (desktop copy)', general, heldGeneral(read), GENERAL_FIGURES)]);
    // The host knows the desktop as a device of its own.
    assert.ok(hostRows("SELECT COUNT(*) AS n FROM devices WHERE kind = 'pc'")[0].n >= 1, 'the desktop registered with the host');

    fs.mkdirSync(SHOTS, { recursive: true });
    execFileSync('import', ['-display', secondary.display, '-window', 'root', path.join(SHOTS, 'day-7-secondary-desktop.png')]);
  } catch (e) {
    throw explain(e);
  }
});
