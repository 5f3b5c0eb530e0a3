// The phone page's store views on the main device (a phone-sized Chromium on
// loopback): the counted lines with their differences and filters, quantity
// steps, the result card's steps, the catalogue search, and a new store; and
// how its camera reads a filmed pack.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { RealHost, launchChromium, screenshot } from './real-host.mjs';
import { dataMatrixVideo } from './fake-camera.mjs';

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
  // The update is sent when the page gets to it, which a loaded machine delays.
  const told = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/stock/update-qty');
  await zero.locator('.mp-step[data-step="-1"]').tap();
  assert.equal(JSON.parse((await told).postData()).quantity, 0);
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
  // The badge reads 1 before any scan: the card's batch tells the answer is in.
  await page.locator('#scan-product-batch', { hasText: 'L-CARD' }).waitFor();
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
  // The store is chosen as the list is drawn; the message follows the reload of its lines.
  for (const until = Date.now() + 10000; dialogs.at(-1) !== '✓ تم إنشاء المستودع بنجاح (ST-002)' && Date.now() < until; ) await page.waitForTimeout(50);
  assert.equal(dialogs.at(-1), '✓ تم إنشاء المستودع بنجاح (ST-002)');
  await page.tap('#ms-bottom [data-section=items]');
  await list.locator('p', { hasText: 'لا توجد أصناف تطابق البحث الحالي' }).waitFor();
  assert.equal(await page.textContent('#count-all'), '0');
  await context.close();
});

// The part of a camera frame the page reads, as [frame, video element's box,
// object-fit, aiming frame's box (or none), the part read and the size it is
// shrunk to]. Boxes are {left, top, width, height} on the screen.
const CROPS = [
  // The test camera's 4:3 picture, wholly inside the aiming frame: all of it.
  [[640, 480], [0, 100, 400, 300], 'contain', [25, 75, 350, 350], { x: 0, y: 0, w: 640, h: 480, dw: 640, dh: 480 }],
  // A wide phone camera cut to a square box, a small aiming frame in its middle.
  [[1920, 1080], [0, 0, 400, 400], 'cover', [100, 100, 200, 200], { x: 636, y: 216, w: 648, h: 648, dw: 640, dh: 640 }],
  // Letterboxed: the aiming frame covers the whole picture, which is shrunk.
  [[1280, 720], [0, 0, 400, 400], 'contain', [25, 25, 350, 350], { x: 0, y: 0, w: 1280, h: 720, dw: 640, dh: 360 }],
  // Stretched to its box.
  [[1280, 960], [0, 0, 400, 300], 'fill', [100, 50, 200, 200], { x: 256, y: 96, w: 768, h: 768, dw: 640, dh: 640 }],
  // No aiming frame on the screen (another section), or one off the picture: the whole frame.
  [[1920, 1080], [0, 0, 400, 400], 'cover', null, { x: 0, y: 0, w: 1920, h: 1080, dw: 640, dh: 360 }],
  [[640, 480], [0, 100, 400, 300], 'contain', [600, 600, 100, 100], { x: 0, y: 0, w: 640, h: 480, dw: 640, dh: 480 }],
];

test('the camera reads the aiming frame of each frame in its worker, one at a time, drawing nothing on the page', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestov-mobile-camera-'));
  const drawer = await launchChromium();
  // Half a second of white, then the pack for a second, in a loop.
  const video = await dataMatrixVideo(drawer, host.url, '(01)06221111000011(10)L-CAM(21)CAM1', path.join(dir, 'pack.y4m'), { fps: 25, blank: 12, frames: 25 });
  await drawer.close();
  const camera = await launchChromium(['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${video}`]);
  try {
    // The worker reads the camera's track itself where the browser can hand
    // it over; elsewhere the page hands it frame after frame.
    for (const mode of ['track', 'frames']) {
      const context = await camera.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, locale: 'ar-EG' });
      // Counts, on the page's thread: frames handed to a worker and not yet
      // answered (and the most at once), frames read, the parts asked for,
      // and video frames drawn or pixels read back.
      await context.addInitScript((mode) => {
        if (mode === 'frames') delete window.MediaStreamTrackProcessor;
        const seen = { sent: 0, open: 0, most: 0, read: 0, crops: [], tracks: 0, videoDraws: 0, readBacks: 0, libraryReads: 0 };
        window.cameraSeen = seen;
        const post = Worker.prototype.postMessage;
        Worker.prototype.postMessage = function (m, ...rest) {
          if (m && m.frame) {
            seen.sent++;
            seen.open++;
            seen.most = Math.max(seen.most, seen.open);
          }
          if (m && m.readable) seen.tracks++;
          if (m && m.crop) seen.crops.push(m.crop);
          return post.call(this, m, ...rest);
        };
        const on = Object.getOwnPropertyDescriptor(Worker.prototype, 'onmessage');
        Object.defineProperty(Worker.prototype, 'onmessage', {
          get() {
            return on.get.call(this);
          },
          set(fn) {
            on.set.call(this, (e) => {
              if (e.data && e.data.id) seen.open--;
              if (e.data && e.data.ms !== undefined) seen.read++;
              return fn(e);
            });
          },
        });
        const draw = CanvasRenderingContext2D.prototype.drawImage;
        CanvasRenderingContext2D.prototype.drawImage = function (src, ...rest) {
          if (src instanceof HTMLVideoElement) seen.videoDraws++;
          return draw.call(this, src, ...rest);
        };
        const read = CanvasRenderingContext2D.prototype.getImageData;
        CanvasRenderingContext2D.prototype.getImageData = function (...args) {
          seen.readBacks++;
          return read.apply(this, args);
        };
      }, mode);
      const page = await context.newPage();
      await page.goto(host.url + '/mobile');

      if (mode === 'track') {
        const crops = await page.evaluate((cases) => cases.map(([[width, height], [left, top, w, h], fit, aim]) =>
          mpFrameCrop({ width, height }, { left, top, width: w, height: h }, fit, aim && { left: aim[0], top: aim[1], width: aim[2], height: aim[3] })), CROPS);
        crops.forEach((c, i) => assert.deepEqual(c, CROPS[i][4], 'crop case ' + i));
      }

      // The filmed pack is read, and then the camera keeps reading the frames
      // as they come, one in the worker at a time, none drawn on the page.
      await page.waitForFunction(() => String(mpScan.lastCode).includes('06221111000011'), null, { timeout: 30000 });
      // The library may read a frame or two of its own before the track is handed over.
      if (mode === 'track') await page.waitForFunction(() => mpReader.streaming, null, { timeout: 30000 });
      await page.evaluate(() => {
        // The library's own reads: of its canvas, through the page's detector.
        const detect = BarcodeDetector.prototype.detect;
        BarcodeDetector.prototype.detect = function (source, ...rest) {
          if (source instanceof HTMLCanvasElement) window.cameraSeen.libraryReads++;
          return detect.call(this, source, ...rest);
        };
        Object.assign(window.cameraSeen, { sent: 0, most: window.cameraSeen.open, read: 0, videoDraws: 0, readBacks: 0, libraryReads: 0 });
      });
      // Five more frames read (however slow the machine is), then the counts.
      await page.waitForFunction(() => window.cameraSeen.read >= 5, null, { timeout: 30000 });
      const seen = await page.evaluate(() => window.cameraSeen);
      // The library's loop rests while the worker reads the track, and goes
      // on beside the page's own loop where the page hands the frames over.
      if (mode === 'track') assert.equal(seen.libraryReads, 0, mode + ': reads of the library');
      else assert.ok(seen.libraryReads > 0, mode + ': reads of the library');
      assert.equal(seen.videoDraws, 0, mode + ': video frames drawn on the page');
      assert.equal(seen.readBacks, 0, mode + ': pixels read back on the page');
      assert.equal(seen.tracks, mode === 'track' ? 1 : 0, mode + ': camera tracks handed to the worker');
      // Handed frame by frame, never more than one in the worker; from the
      // track, no frame at all.
      if (mode === 'track') assert.equal(seen.sent, 0, mode + ': frames handed to the worker');
      else assert.equal(seen.most, 1, mode + ': frames in the worker at once');
      // The camera's frames are read from their brightness plane, not drawn.
      assert.equal(await page.evaluate(() => mpReader.lastVia), 'luma', mode);
      // The test camera's whole 4:3 picture lies inside the aiming frame.
      assert.deepEqual(seen.crops.at(-1), { x: 0, y: 0, w: 640, h: 480, dw: 640, dh: 480 }, mode);
      if (mode === 'track') {
        // A worker that cannot read the track any more hands the reading back
        // to the page, and the library's loop goes on again.
        await page.evaluate(() => mpCam.stream.fallBack());
        await page.waitForFunction(() => !mpReader.streaming && window.cameraSeen.sent > 0 && window.cameraSeen.libraryReads > 0, null, { timeout: 30000 });
      }
      await context.close();
    }
  } finally {
    await camera.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
