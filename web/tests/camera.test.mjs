// The phone's camera path in Chromium with a fake camera that films a
// DataMatrix pack code: the served html5-qrcode, helped by the barcode-detector
// polyfill on its local WebAssembly, reads the code, and the browser's code
// reader parses it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { RealHost, CHROMIUM, launchChromium, screenshot } from './real-host.mjs';
import { dataMatrixVideo } from './fake-camera.mjs';

const PACK = '(01)06221111000011(17)270630(10)LOT7(21)SN0042';
let host;
let dir;
let browser;

before(async () => {
  host = await new RealHost().start();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestov-camera-'));
  const drawer = await launchChromium();
  const video = await dataMatrixVideo(drawer, host.url, PACK, path.join(dir, 'pack.y4m'));
  await drawer.close();
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${video}`],
  });
});
after(async () => {
  await browser?.close();
  await host?.dispose();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('the camera reads a DataMatrix pack code and the code reader parses it', async () => {
  const page = await browser.newPage();
  await page.goto(host.url + '/mobile');
  await page.evaluate(() => document.body.insertAdjacentHTML('beforeend', '<div id="reader" style="width:400px"></div>'));
  for (const lib of ['barcode-polyfill.min.js', 'html5-qrcode.min.js']) await page.addScriptTag({ url: '/vendor/' + lib });
  const read = await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const scanner = (window.scanner = new Html5Qrcode('reader', { formatsToSupport: [Html5QrcodeSupportedFormats.DATA_MATRIX, Html5QrcodeSupportedFormats.QR_CODE], verbose: false }));
        setTimeout(() => reject(new Error('nothing read in 20 s')), 20000);
        scanner
          .start({ facingMode: 'environment' }, { fps: 10 }, (text) => resolve(text), () => {})
          .catch(reject);
      }),
  );
  assert.equal(read, PACK);
  const parsed = await page.evaluate(async (text) => (await import('/cloud-qr.js')).parseQrCode(text), read);
  assert.equal(parsed.code, 'OK');
  assert.deepEqual([parsed.data.gtin, parsed.data.batch, parsed.data.serial, parsed.data.expiry], ['06221111000011', 'LOT7', 'SN0042', '2027-06-30']);
  await screenshot(page, 'mobile-camera');
  await page.evaluate(() => window.scanner.stop());
  await page.close();
});

test('a pack that leaves the camera and comes back is sent again; one held in view is sent once', async () => {
  await host.api('POST', '/api/catalog/save', { code: '5001', name_en: 'Panadol Extra', primary_gtin: '06221111000011' });
  await host.api('POST', '/api/stock/stores/create', { store_name: 'الرف' });
  // In view for one second, out of it for two, over and over.
  const drawer = await launchChromium();
  const video = await dataMatrixVideo(drawer, host.url, PACK, path.join(dir, 'coming-back.y4m'), { blank: 20 });
  await drawer.close();
  const comingBack = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${video}`],
  });
  try {
    const page = await comingBack.newPage({ viewport: { width: 390, height: 844 } });
    const sent = [];
    page.on('request', (r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/mobile/scan' && sent.push(Date.now()));
    await page.goto(host.url + '/mobile');
    await page.waitForFunction(() => window.KestovOffline);
    const end = Date.now() + 20000;
    while (sent.length < 3 && Date.now() < end) await page.waitForTimeout(250);
    assert.ok(sent.length >= 3, `${sent.length} sendings of a pack that came into view again and again`);
    // Each sending is a new coming into view, never a second reading of one.
    for (let i = 1; i < sent.length; i++) assert.ok(sent[i] - sent[i - 1] >= 1500, `sendings ${sent[i] - sent[i - 1]} ms apart`);
  } finally {
    await comingBack.close();
  }
});
