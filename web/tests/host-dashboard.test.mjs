// The host dashboard and the shared modules it stands on, in Chromium against
// the real host: stores made from the stores tab, a general stock uploaded in
// chunks and cleared with the typed word, phones from a network namespace
// asking for a store and approved from the devices tab, the review sheet
// printed to PDF, a count exported and read back, a catalogue file imported
// and a supplier's PDF invoice read. One host serves every step, in order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';
import { RealHost, launchChromium, screenshot, SHOTS, CHROMIUM } from './real-host.mjs';
import { XLSX } from './host-worker.mjs';

const require = createRequire(import.meta.url);
const ExcelJS = require('../node_modules/exceljs');

const DESKTOP = { width: 1366, height: 900 };
const GTIN = '06221234567890';
const XSS = '<img src=x onerror="window.__xss=1">';

let host;
let browser;
let context;
let page;
const errors = [];
// Answers for the page's prompt, confirm and alert boxes, in order: a text to
// type, true to accept, null to cancel. `seen` keeps every message shown.
const replies = [];
const seen = [];

before(async () => {
  host = await new RealHost().start();
  browser = await launchChromium();
  context = await browser.newContext({ viewport: DESKTOP, acceptDownloads: true });
  page = await context.newPage();
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', async (d) => {
    seen.push(d.message());
    const r = replies.length ? replies.shift() : true;
    if (r === null) await d.dismiss();
    else await d.accept(typeof r === 'string' ? r : undefined);
  });
});
after(async () => {
  await browser?.close();
  await host?.dispose();
});

const toastText = () => page.locator('#toast').textContent();
const storeRows = () => page.$$eval('#st-body tr[data-store]', (rows) => rows.map((r) => [...r.cells].slice(0, 3).map((c) => c.textContent)));
const xlsxBuffer = (rows) => {
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet(rows), 'Sheet1');
  return XLSX.write(wb, { type: 'buffer', bookType: 'xlsx' });
};

test('stores tab: add one, add several, rename keeping the branch, delete', async () => {
  await page.goto(host.url + '/host.html#stores');
  await page.waitForSelector('#st-body td');
  assert.equal(await page.title(), 'لوحة الجهاز الرئيسي — KESTOV');
  assert.equal(await page.locator('#upd-btn').isVisible(), false, 'no update button outside the shell');

  await page.fill('#st-name', 'رف 1');
  await page.press('#st-name', 'Enter');
  await page.waitForFunction(() => document.querySelectorAll('#st-body tr[data-store]').length === 1);
  assert.equal(await toastText(), 'تمت إضافة رف 1');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'st-name');

  await page.click('summary');
  await page.fill('#st-bulk', 'مخزن الأدوية\n\n   \n' + XSS + '\nثلاجة\n');
  await page.click('#st-bulk-add');
  await page.waitForFunction(() => document.querySelectorAll('#st-body tr[data-store]').length === 4);
  assert.equal(await toastText(), 'تمت إضافة 3 استور');
  assert.equal(await page.locator('#st-count').textContent(), '(4)');

  // Rename ST-002, cancelling the branch question: the branch stays.
  replies.push('مخزن الأدوية الكبير', null);
  await page.click('#st-body tr[data-store="ST-002"] button[title="تعديل"]');
  await page.waitForFunction(() => document.querySelector('#st-body tr[data-store="ST-002"]').cells[1].textContent === 'مخزن الأدوية الكبير');
  const rows = await storeRows();
  assert.deepEqual(rows.find((r) => r[0] === 'ST-001'), ['ST-001', 'رف 1', 'الفرع الرئيسي']);
  assert.deepEqual(rows.find((r) => r[0] === 'ST-002'), ['ST-002', 'مخزن الأدوية الكبير', 'الفرع الرئيسي']);
  assert.ok(rows.some((r) => r[1] === XSS), 'a name with markup is shown as text');

  replies.push(true);
  await page.click('#st-body tr[data-store="ST-004"] button[title="حذف"]');
  await page.waitForFunction(() => !document.querySelector('#st-body tr[data-store="ST-004"]'));
  assert.match(seen[seen.length - 1], /^حذف الاستور ST-004 — ثلاجة وكل بيانات جرده ومخزونه؟\n\(بنود الجرد تتحفظ في سلة المحذوفات\)$/);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
});

test('inside the desktop shell: the update button and the page commands', async () => {
  const inShell = await context.newPage();
  await inShell.addInitScript(() => {
    window.__ipc = [];
    window.ipc = { postMessage: (text) => window.__ipc.push(JSON.parse(text).cmd) };
  });
  await inShell.goto(host.url + '/host.html');
  await inShell.waitForSelector('#st-body td');
  assert.equal(await inShell.locator('#upd-btn').isVisible(), true);
  await inShell.click('#upd-btn');
  assert.equal(await inShell.locator('#upd-label').textContent(), 'جاري البحث…');
  await inShell.evaluate(() => KestovUpdate.none());
  assert.equal(await inShell.locator('#upd-label').textContent(), 'البرنامج محدّث ✓');
  await inShell.evaluate(() => KestovUpdate.ready('2.4.0'));
  await inShell.evaluate(() => KestovUpdate.none());
  assert.equal(await inShell.locator('#upd-label').textContent(), 'تثبيت الإصدار 2.4.0', 'a ready update is not overwritten');
  await inShell.click('#upd-btn');
  await inShell.click('#open-main');
  await inShell.click('#to-devices');
  assert.deepEqual(await inShell.evaluate(() => window.__ipc), ['check_update', 'install_update', 'open_main', 'stores_done']);
  assert.equal(new URL(inShell.url()).hash, '#devices');
  assert.equal(await inShell.locator('#v-devices').isVisible(), true);
  await inShell.close();
});

test('general stock: a file with its header on row 3 goes up in 700-row chunks and is cleared with the typed word', async () => {
  const rows = [['تقرير المخزون'], [], ['Code', 'Name', 'Batch', 'Expiry', 'Qty']];
  rows.push(['1001', 'Panadol Extra', 'AB12', '2027-12-31', 5]);
  for (let i = 1; i < 1401; i++) rows.push([String(20000 + i), 'Item ' + i, 'L' + i, '2028-01-31', i % 7]);
  const chunks = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/stock/upload/rows')) chunks.push(JSON.parse(r.postData()));
  });
  await page.click('#stock-upload');
  await page.waitForSelector('#ks-modal.ks-open');
  replies.push(true);
  await page.setInputFiles('#ks-file', { name: 'stock.xlsx', mimeType: 'application/octet-stream', buffer: xlsxBuffer(rows) });
  await page.waitForFunction(() => /^(?!جاري)./.test(document.getElementById('ks-msg').textContent) && document.getElementById('ks-msg').textContent !== '', null, { timeout: 30000 });
  const msg = await page.locator('#ks-msg').textContent();
  assert.doesNotMatch(msg, /فشل/, msg);
  assert.match(seen[seen.length - 1], /^استبدال المخزون العام كله بالملف \(stock\.xlsx\)؟\nالكميات المجرودة مش هتتمسح\.$/);
  assert.deepEqual(chunks.map((c) => c.rows.length), [700, 700, 1]);
  assert.deepEqual(chunks.map((c) => c.is_first), [true, false, false]);
  assert.equal(new Set(chunks.map((c) => c.upload_id)).size, 1);
  assert.match(chunks[0].upload_id, /^up[0-9a-z]+$/);
  assert.deepEqual(chunks[0].rows[0], ['1001', 'Panadol Extra', 'AB12', '2027-12-31', 5], 'data starts on the fourth row');
  const general = (await host.api('GET', '/api/stock/general')).body;
  assert.equal(general.lines, 1401);
  await page.waitForFunction(() => /1,401/.test(document.getElementById('ks-stat').textContent));
  await page.click('#ks-close');
  await page.waitForFunction(() => /سطور المخزون: 1401/.test(document.getElementById('stock-stats').textContent));
  await screenshot(page, 'host-stores');

  // The typed confirmation: a wrong word stops; the word with blanks around it confirms.
  replies.push('تاكيد', true);
  assert.equal(await page.evaluate(() => KestovProfiles.confirmTyped('حذف المخزون العام؟')), null);
  assert.equal(seen[seen.length - 2], 'حذف المخزون العام؟\n\nللتأكيد اكتب كلمة: تأكيد');
  assert.equal(seen[seen.length - 1], 'لم يتم التنفيذ: كلمة التأكيد غير صحيحة.');
  const refused = (await host.api('POST', '/api/stock/clear-inventory', { store_no: 'ALL', clear_all: true, confirm_text: '' })).body;
  assert.equal(refused.needs_confirm, true);
  assert.equal((await host.api('GET', '/api/stock/general')).body.lines, 1401, 'nothing cleared without the word');
  // Kept for the end: the review sheet and the export need the stock.
  replies.push('  تأكيد ');
  assert.equal(await page.evaluate(() => KestovProfiles.confirmTyped('حذف المخزون العام؟')), 'تأكيد');
});

// Device requests sent from a network namespace: the host sees real followers.
const NSID = process.pid % 250;
const NS = `kwhost${process.pid}`;
const HOST_IF = `kwq${process.pid}`.slice(0, 15);
const PEER_IF = `kwr${process.pid}`.slice(0, 15);
// Its own range: the main page's tests, run at the same time, take 10.214.x
// by their own process id, which may leave the same remainder.
const HOST_IP = `10.215.${NSID}.1`;
const PEER_IP = `10.215.${NSID}.2`;
const canNetns = process.getuid?.() === 0;
const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });

function fromPhone(route, body, headers = {}) {
  const args = ['netns', 'exec', NS, 'curl', '-s', '-X', 'POST', '-H', 'Content-Type: application/json'];
  for (const [k, v] of Object.entries(headers)) args.push('-H', `${k}: ${v}`);
  args.push('--data-binary', JSON.stringify(body), `http://${HOST_IP}:${host.httpPort}${route}`);
  return JSON.parse(execFileSync('ip', args, { encoding: 'utf8' }));
}

test('devices tab: a phone asks for a busy store, the dashboard beeps once and approves it', { skip: !canNetns && 'needs root for ip netns' }, async () => {
  ip('netns', 'add', NS);
  try {
    ip('link', 'add', HOST_IF, 'type', 'veth', 'peer', 'name', PEER_IF);
    ip('link', 'set', PEER_IF, 'netns', NS);
    ip('addr', 'add', `${HOST_IP}/30`, 'dev', HOST_IF);
    ip('link', 'set', HOST_IF, 'up');
    ip('netns', 'exec', NS, 'ip', 'addr', 'add', `${PEER_IP}/30`, 'dev', PEER_IF);
    ip('netns', 'exec', NS, 'ip', 'link', 'set', PEER_IF, 'up');

    const phone = (id, name) => {
      const hello = fromPhone('/api/devices/hello', { device_id: id, name, kind: 'mobile' }, { 'X-Device-Id': id });
      assert.equal(hello.success, true, JSON.stringify(hello));
      return { 'X-Device-Id': id, 'X-Device-Secret': hello.device_secret || '' };
    };
    const first = phone('d1111111111111111', 'موبايل المخزن');
    assert.equal(fromPhone('/api/devices/claim', { store_no: 'ST-001' }, first).success, true);
    const second = phone('d2222222222222222', XSS);
    const busy = fromPhone('/api/devices/claim', { store_no: 'ST-001' }, second);
    assert.equal(busy.busy, true);
    // The main device's own routes refuse a phone.
    assert.equal(fromPhone('/api/devices/approve', { device_id: 'd2222222222222222' }, second).admin_only, true);

    await page.goto(host.url + '/host.html#devices');
    await page.evaluate(() => {
      window.__beeps = 0;
      const Real = window.AudioContext;
      window.AudioContext = function () {
        window.__beeps++;
        return new Real();
      };
    });
    await page.waitForSelector('#devs .dev');
    assert.equal(await page.locator('#v-devices').isVisible(), true, '#devices opens the devices tab');
    assert.match(await page.locator('#mobile-url').textContent(), /^https:\/\/.+:\d+\/mobile$/);
    assert.equal(await page.locator('#qr svg').count(), 1);
    assert.equal(fromPhone('/api/devices/join-request', { store_no: 'ST-001' }, second).success, true);

    await page.waitForSelector('.dev.req [data-act="approve"]', { timeout: 12000 });
    assert.equal(await page.locator('#req-badge').textContent(), '1');
    assert.equal(await toastText(), '📣 ' + XSS + ' طالب يدخل ستور ST-001 — وافق أو ارفض من كارت الجهاز');
    assert.equal(await page.evaluate(() => window.__beeps), 1);
    assert.match(await page.locator('.dev.req .ask').textContent(), /📣 عايز يدخل الستور ST-001 — رف 1 مع موبايل المخزن/);
    // The next load (here after a change pushed by the host) sees the same request: no second beep.
    await host.api('POST', '/api/stock/stores/update', { store_no: 'ST-003', store_name: 'ثلاجة الأدوية', branch_name: 'الفرع الرئيسي' });
    await page.waitForFunction(() => document.getElementById('prog-body').textContent.includes('ثلاجة الأدوية'));
    assert.equal(await page.evaluate(() => window.__beeps), 1);
    await screenshot(page, 'host-devices');

    await page.click('.dev.req [data-act="approve"]');
    await page.waitForFunction(() => !document.querySelector('.dev.req'));
    assert.equal(await toastText(), 'تمت الموافقة: الجهاز دخل الستور ST-001');
    const devices = (await host.api('GET', '/api/devices')).body.devices;
    assert.equal(devices.find((d) => d.device_id === 'd2222222222222222').status, 'working');
    assert.equal(await page.locator('#prog-body tr').first().locator('td').nth(1).textContent().then((t) => t.includes('موبايل المخزن')), true);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.locator('.dev', { hasText: XSS }).count(), 1, 'the markup name is shown as text');

    // A computer asks for backup rights: its card shows the code its own screen shows.
    const deskId = 'd3333333333333333';
    const deskHello = fromPhone('/api/devices/hello', { device_id: deskId, name: XSS + ' PC', kind: 'pc' }, { 'X-Device-Id': deskId });
    const desk = { 'X-Device-Id': deskId, 'X-Device-Secret': deskHello.device_secret || '' };
    const asked = fromPhone('/api/devices/backup-request', {}, desk);
    assert.equal(asked.backup_access, 'asking', JSON.stringify(asked));
    await page.waitForSelector('.dev.req [data-act="backup-approve"]', { timeout: 12000 });
    const deskCard = page.locator(`.dev[data-device="${deskId}"]`);
    assert.equal(await deskCard.locator('.nm').textContent(), XSS + ' PC', 'the markup name is shown as text');
    assert.match(await deskCard.locator('[data-backup="asking"]').textContent(), new RegExp('الكود: ' + asked.backup_code));
    assert.equal(await page.locator('#req-badge').textContent(), '1');
    await screenshot(page, 'host-devices-backup');
    await deskCard.locator('[data-act="backup-approve"]').click();
    await page.waitForSelector(`.dev[data-device="${deskId}"] [data-backup="approved"]`);
    const approved = (await host.api('GET', '/api/devices')).body.devices.find((d) => d.device_id === deskId);
    assert.equal(approved.backup_access, 'approved');
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    // Opened from another computer, the dashboard shows only the refusal.
    const wrapper = path.join(host.dataDir, 'chromium-in-ns');
    fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${NS} ${CHROMIUM} "$@"\n`, { mode: 0o755 });
    const far = await chromium.launch({ executablePath: wrapper, args: ['--no-sandbox', '--disable-gpu'] });
    try {
      const other = await far.newPage({ viewport: DESKTOP });
      await other.goto(`http://${HOST_IP}:${host.httpPort}/host.html`);
      await other.waitForSelector('.denied');
      assert.equal(await other.locator('main').textContent(), 'لوحة الأجهزة متاحة من الجهاز الرئيسي فقط');
      assert.equal(await other.locator('#st-body').count(), 0);
    } finally {
      await far.close();
    }
  } finally {
    try {
      ip('netns', 'del', NS);
    } catch {
      // already gone
    }
    try {
      ip('link', 'del', HOST_IF);
    } catch {
      // went with the namespace
    }
  }
});

test('review sheet: counted lines on A4, prices hidden by default, options kept', async () => {
  const saved = await host.api('POST', '/api/catalog/save', { code: '1001', name_ar: 'بنادول اكسترا', name_en: 'Panadol Extra', selling_price: 30, unit_price: 20, primary_gtin: GTIN, gtin_list: [GTIN], barcode_list: ['6221234567890'] });
  assert.equal(saved.body.success, true, JSON.stringify(saved.body));
  for (const serial of ['S1', 'S2', 'S3']) {
    const r = await host.api('POST', '/api/stock/scan', { code: `01${GTIN}17271231` + `10AB12\u001d21${serial}`, store_no: 'ST-001', force_direct: false });
    assert.equal(r.body.success, true, JSON.stringify(r.body));
  }
  const review = await context.newPage();
  const asked = [];
  review.on('request', (r) => r.url().includes('/api/') && asked.push(r.url()));
  await review.goto(host.url + '/print-review.html');
  assert.equal(await review.locator('#sheet').textContent(), 'لم يتم تحديد الستور.');
  assert.deepEqual(asked, [], 'no store, no request');
  await review.evaluate(() => localStorage.removeItem('kestov_review_opts'));
  await review.goto(host.url + '/print-review.html?store_no=ST-001');
  await review.waitForSelector('body[data-ready]');
  assert.equal(await review.title(), 'مراجعة جرد ST-001 - رف 1');
  const cells = await review.$$eval('tbody tr:first-child td', (tds) => tds.filter((t) => getComputedStyle(t).display !== 'none').map((t) => t.textContent));
  assert.deepEqual(cells.slice(0, 8), ['1', '1001', cells[2], 'AB12', '2027-12-31', '5', '3', '▼ -2']);
  assert.equal(await review.locator('.box.p-col').isVisible(), false, 'no counted-cost box without prices');
  assert.equal(await review.locator('th.p-col').first().isVisible(), false);

  await review.check('#o-prices');
  await review.selectOption('#o-size', '12');
  await review.reload();
  await review.waitForSelector('body[data-ready]');
  assert.equal(await review.locator('#o-prices').isChecked(), true, 'options come back on the next sheet');
  assert.equal(await review.locator('th.p-col').first().isVisible(), true);
  await review.uncheck('#o-prices');
  await review.selectOption('#o-size', '10.5');
  await screenshot(review, 'print-review');

  // Printed: the PDF's first page drawn to an image by the PDF reader.
  const pdf = await review.pdf({ preferCSSPageSize: true, printBackground: true });
  const image = await review.evaluate(async (b64) => {
    const lib = await import('/vendor/pdf.min.js');
    lib.GlobalWorkerOptions.workerSrc = '/vendor/pdf.worker.min.js';
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const doc = await lib.getDocument({ data: bytes, isEvalSupported: false }).promise;
    const p = await doc.getPage(1);
    const text = (await p.getTextContent()).items.map((i) => i.str).join(' ');
    const viewport = p.getViewport({ scale: 1.5 });
    const canvas = document.createElement('canvas');
    canvas.width = viewport.width;
    canvas.height = viewport.height;
    await p.render({ canvasContext: canvas.getContext('2d'), viewport, canvas }).promise;
    return { pages: doc.numPages, width: p.view[2], height: p.view[3], text, png: canvas.toDataURL('image/png').split(',')[1] };
  }, pdf.toString('base64'));
  fs.mkdirSync(SHOTS, { recursive: true });
  fs.writeFileSync(path.join(SHOTS, 'print-review-pdf.png'), Buffer.from(image.png, 'base64'));
  assert.equal(image.pages, 1);
  assert.equal(Math.round(image.width), 595, 'A4 width in points');
  assert.equal(Math.round(image.height), 842);
  assert.match(image.text, /1001/);
  await review.close();
});

test('a store count exported in the browser reads back with its layout', async () => {
  await page.goto(host.url + '/print-review.html');
  await page.addScriptTag({ url: '/excel-export.js' });
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.evaluate(() => KestovExcel.exportFromUrl('/api/stock/export-excel?store_no=ST-001&location_val=MAIN', 'fallback.xlsx')),
  ]);
  assert.match(download.suggestedFilename(), /^Stocktake_.+\.xlsx$/);
  const wb = new ExcelJS.Workbook();
  await wb.xlsx.load(fs.readFileSync(await download.path()));
  assert.deepEqual(wb.worksheets.map((w) => w.name), ['رف 1', 'AUDIT_VALUATION']);
  assert.deepEqual(wb.worksheets[0].getRow(2).values.slice(1), ['1001', wb.worksheets[0].getCell('B2').value, 'MAIN', 'AB12', '2027-12-31', 3]);
  assert.equal(wb.getWorksheet('AUDIT_VALUATION').getCell('H6').value, 3);
  assert.equal(await page.evaluate(() => KestovExcel.exportFromUrl('/api/not-an-export')), null);
});

test('a catalogue file is imported through the page', async () => {
  const file = xlsxBuffer([['قائمة'], ['Code', 'Name', 'Price', 'Barcode'], [94684, 'Brufen 400', '12.5', '111;222'], ['', 'Cream', '3', '333']]);
  const answer = await page.evaluate(async (b64) => {
    await import('/cloud-qr.js');
    const s = document.createElement('script');
    s.src = '/catalog-import.js';
    await new Promise((r) => ((s.onload = r), document.head.append(s)));
    const form = new FormData();
    form.append('file', new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'cards.xlsx'));
    const up = await (await fetch('/api/catalog/upload-excel', { method: 'POST', body: form })).json();
    const mapping = { code_col: 'Code', name_en_col: 'Name', selling_price_col: 'Price', barcode_cols: ['Barcode'] };
    const body = JSON.stringify({ file_id: up.file_id, mapping, update_existing: true });
    const preview = await (await fetch('/api/catalog/preview-import', { method: 'POST', body })).json();
    const commit = await (await fetch('/api/catalog/commit-import', { method: 'POST', body })).json();
    return { up, preview, commit };
  }, file.toString('base64'));
  assert.deepEqual(answer.up.headers, ['Code', 'Name', 'Price', 'Barcode']);
  assert.equal(answer.preview.valid_products_count, 2);
  assert.equal(answer.commit.success, true, JSON.stringify(answer.commit));
  assert.equal(answer.commit.new_count, 2);
  const card = (await host.api('GET', '/api/catalog/product?code=94684')).body;
  assert.equal(card.product.name_en, 'Brufen 400');
  assert.deepEqual(card.product.barcode_list, ['111', '222']);
});

test('a supplier PDF invoice is read, reviewed and added to the invoice', async () => {
  const maker = await context.newPage();
  const lines = ['Supplier: Delta Pharma Distribution', 'Invoice No 5521 Date 2026-12-01', 'Customer: Kestov test pharmacy, main branch', '6221234567890 Panadol Extra Tabs 25.50 3', 'Mystery Cream 50g 2', 'Thank you for your business with Delta Pharma'];
  await maker.setContent('<html><body style="font:14px sans-serif">' + lines.map((l) => `<div>${l}</div>`).join('') + '</body></html>');
  const invoicePdf = await maker.pdf({ format: 'A4' });
  await maker.close();

  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'btn-trigger-inv-upload';
    document.body.append(b);
    window.activeInvoice = null;
    window.rendered = null;
    window.renderInvoice = (inv) => (window.rendered = inv);
  });
  await page.addScriptTag({ url: '/invoice-ai.js' });
  await page.waitForSelector('#btn-ai-invoice');
  const sent = [];
  page.on('request', (r) => r.url().endsWith('/api/invoice/ai/extract') && sent.push(Object.keys(JSON.parse(r.postData()))));
  await page.setInputFiles('#ai-inv-file', { name: 'delta.pdf', mimeType: 'application/pdf', buffer: invoicePdf });
  await page.waitForFunction(() => /^(✅|❌)/.test(document.getElementById('ai-status').textContent), null, { timeout: 30000 });
  const status = await page.locator('#ai-status').textContent();
  assert.match(status, /^✅ تمت القراءة: \d+ سطر، منها 1 مطابقة مع كروت الأصناف/, status);
  assert.deepEqual(sent, [['text']], 'a PDF page with real text is sent as text');
  const panadol = await page.evaluate(() => (window.__panadol = KestovInvoiceAI.state.lines.find((l) => l.product_code === '1001')));
  assert.equal(panadol.quantity, 3);
  assert.equal(panadol.include, true);
  const mystery = await page.evaluate(() => KestovInvoiceAI.state.lines.find((l) => /Mystery/.test(l.name)));
  assert.equal(mystery.include, false, 'a line without a match starts excluded');
  await screenshot(page, 'invoice-ai');

  // Pictures shrink to 1600 pixels on the longer side; small ones keep their size.
  const sizes = await page.evaluate(async () => {
    const size = async (w, h) => {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const img = new Image();
      img.src = KestovInvoiceAI.toJpeg(c, false);
      await img.decode();
      return [img.width, img.height];
    };
    return [await size(4000, 3000), await size(800, 600)];
  });
  assert.deepEqual(sizes, [[1600, 1200], [800, 600]]);

  // A page turned upside down is read again from its picture, even when it has text.
  await page.click('#ai-rot button');
  await page.waitForFunction(() => /^(✅ تمت إعادة القراءة|❌)/.test(document.getElementById('ai-status').textContent), null, { timeout: 150000 });
  assert.match(await page.locator('#ai-status').textContent(), /^✅ تمت إعادة القراءة: \d+ سطر في صفحة 1$/);
  assert.deepEqual(sent, [['text'], ['image']]);
  // The picture's lines replaced the page's; the Panadol line is chosen again for the add below.
  await page.evaluate(() => {
    const s = KestovInvoiceAI.state;
    s.lines = s.lines.filter((l) => l.page !== 'صفحة 1').concat([{ ...window.__panadol }]);
  });

  await page.click('#ai-add');
  await page.waitForFunction(() => /^(✅|❌) /.test(document.getElementById('ai-status').textContent) && !/تمت القراءة/.test(document.getElementById('ai-status').textContent));
  assert.match(await page.locator('#ai-status').textContent(), /^✅ /);
  const invoice = await page.evaluate(() => window.rendered);
  assert.equal(invoice.lines.length, 1);
  assert.equal(invoice.lines[0].product_code, '1001');
  assert.equal(Number(invoice.lines[0].quantity), 3);

  // A scan with a thin text layer (under 200 characters) is read from its picture.
  const thin = await context.newPage();
  await thin.setContent('<div style="font:28px sans-serif">6221234567890 Panadol Extra Tabs 25.50 2</div>');
  const thinPdf = await thin.pdf({ format: 'A4' });
  await thin.close();
  sent.length = 0;
  await page.evaluate((b64) => KestovInvoiceAI.start([new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'scan.pdf', { type: 'application/pdf' })]), thinPdf.toString('base64'));
  assert.match(await page.locator('#ai-status').textContent(), /^✅ تمت القراءة/);
  assert.deepEqual(sent, [['image']]);
  assert.deepEqual(errors, []);
});
