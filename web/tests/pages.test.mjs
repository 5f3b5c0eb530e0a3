// The served pages and browser libraries in Chromium with the real host: each
// page draws right to left in Cairo, the libraries load under their names, the
// barcode reader runs on its local WebAssembly, and nothing is asked of any
// address but the host. Screenshots go to the build folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { RealHost, launchChromium, screenshot } from './real-host.mjs';

let host;
let browser;
before(async () => {
  host = await new RealHost().start();
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await host?.dispose();
});

// A page that records every request it makes and every script error.
async function watchedPage(options) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  const requests = [];
  const errors = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('pageerror', (e) => errors.push(String(e)));
  return { context, page, requests, errors };
}

// What a page asked of anything but its host: the page's own object and data
// URLs (the catalogue copy's index worker, a drawn image) are no fetch at all.
function fromElsewhere(requests) {
  const own = (u) => u.startsWith(host.url) || u.startsWith('blob:' + host.url + '/') || u.startsWith('data:') || u.startsWith('ws://127.0.0.1');
  return requests.filter((u) => !own(u));
}

const PAGES = [
  { path: '/', shot: 'index', viewport: { width: 1366, height: 768 } },
  { path: '/mobile', shot: 'mobile', viewport: { width: 390, height: 844 }, isMobile: true },
  { path: '/host.html', shot: 'host', viewport: { width: 1366, height: 768 } },
];

test('every page draws right to left in Cairo and asks only the host', async () => {
  for (const p of PAGES) {
    const { context, page, requests, errors } = await watchedPage({ viewport: p.viewport, isMobile: !!p.isMobile });
    await page.goto(host.url + p.path, { waitUntil: 'networkidle' });
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl', p.path);
    await screenshot(page, p.shot);
    assert.deepEqual(errors, [], p.path);
    assert.deepEqual(fromElsewhere(requests), [], p.path);
    await context.close();
  }
});

test('the browser libraries load from the host and work', async () => {
  const { context, page, requests, errors } = await watchedPage();
  await page.goto(host.url + '/');
  for (const lib of ['qrcode.js', 'barcode-polyfill.min.js', 'html5-qrcode.min.js', 'exceljs.min.js', 'xlsx.full.min.js']) {
    await page.addScriptTag({ url: '/vendor/' + lib });
  }
  const fontsReady = await page.evaluate(async () => {
    await document.fonts.ready;
    return document.fonts.check('16px Cairo', 'كيستوف');
  });
  assert.equal(fontsReady, true);

  // A QR code drawn by the generator is read back by the barcode reader.
  const read = await page.evaluate(async () => {
    const qr = qrcode(0, 'M');
    qr.addData('(01)06221111000011(10)LOT1(21)S1');
    qr.make();
    const img = new Image();
    img.src = qr.createDataURL(8, 16);
    await img.decode();
    const found = await new BarcodeDetector({ formats: ['qr_code', 'data_matrix'] }).detect(img);
    return found.map((b) => b.rawValue);
  });
  assert.deepEqual(read, ['(01)06221111000011(10)LOT1(21)S1']);

  const libs = await page.evaluate(async () => {
    const pdf = await import('/vendor/pdf.min.js');
    pdf.GlobalWorkerOptions.workerSrc = '/vendor/pdf.worker.min.js';
    const wb = XLSX.utils.book_new();
    XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([['كود', 'الاسم'], ['5001', 'بنادول']]), 'Sheet1');
    const back = XLSX.read(XLSX.write(wb, { type: 'array', bookType: 'xlsx' }), { type: 'array' });
    const book = new ExcelJS.Workbook();
    book.addWorksheet('جرد').addRow(['5001', 3]);
    const bytes = await book.xlsx.writeBuffer();
    return {
      pdf: typeof pdf.getDocument,
      html5: typeof Html5Qrcode,
      xlsx: XLSX.utils.sheet_to_json(back.Sheets.Sheet1)[0]['الاسم'],
      exceljs: bytes.byteLength > 1000,
    };
  });
  assert.deepEqual(libs, { pdf: 'function', html5: 'function', xlsx: 'بنادول', exceljs: true });
  assert.ok(requests.some((u) => u === host.url + '/vendor/zxing_reader.wasm'), 'the reader fetched its own WebAssembly');
  assert.deepEqual(fromElsewhere(requests), []);
  assert.deepEqual(errors, []);
  await context.close();
});
