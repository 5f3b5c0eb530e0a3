// Counting in Chromium with the main device stopped: the scans are counted on
// the phone page and queued; once the host is back they are replayed in order
// before the next scan, and every pack is counted exactly once, also when two
// tabs of the browser want to replay the same outbox.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { RealHost, launchChromium, screenshot, watchTrouble } from './real-host.mjs';

const GTIN = '06221111000011';
let host;
let browser;

before(async () => {
  host = await new RealHost().start();
  assert.equal((await host.api('POST', '/api/catalog/save', { code: '5001', name_en: 'Panadol Extra', name_ar: 'بنادول اكسترا', primary_gtin: GTIN, selling_price: 30 })).body.success, true);
  assert.equal((await host.api('POST', '/api/stock/stores/create', { store_name: 'الرف الأول' })).body.store_no, 'ST-001');
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await host?.dispose();
});

// A phone page holding the catalogue copy and the copy of the store.
async function openCountingPage(context) {
  const page = await context.newPage();
  const trouble = watchTrouble(page);
  await page.goto(host.url + '/mobile');
  await page.waitForFunction(() => window.KestovOffline && window.KestovRealtime).catch((e) => {
    throw trouble.explain(e);
  });
  await page.evaluate(async () => {
    await window.KestovOffline.downloadCatalog();
    await fetch('/api/stock/store/details?store_no=ST-001');
  });
  // The copy of the store is saved as the answer arrives, not awaited by the page.
  await page.waitForFunction(
    () =>
      new Promise((resolve) => {
        const open = indexedDB.open('kestov-offline', 1);
        open.onerror = () => resolve(false);
        open.onsuccess = () => {
          const get = open.result.transaction('kv').objectStore('kv').get('details:1:ST-001');
          get.onsuccess = () => resolve(!!get.result);
          get.onerror = () => resolve(false);
        };
      }),
    null,
    { polling: 100 },
  );
  return page;
}

const scan = (page, code) =>
  page.evaluate(async (code) => {
    const res = await fetch('/api/stock/scan', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ code, store_no: 'ST-001', force_direct: false }),
    });
    return { status: res.status, body: await res.json() };
  }, code);

async function countedOnHost() {
  const { body } = await host.api('GET', '/api/stock/store/details?store_no=ST-001');
  return body.items.reduce((a, l) => a + Number(l.counted_qty), 0);
}

test('scans counted while the host is stopped reach it once, in order, after it restarts', async () => {
  const context = await browser.newContext({ locale: 'ar-EG' });
  const page = await openCountingPage(context);
  await screenshot(page, 'mobile-online');

  await host.stop();
  const codes = ['S1', 'S2', 'S3'].map((s) => `(01)${GTIN}(10)LOT1(21)${s}`);
  for (const [i, code] of codes.entries()) {
    const a = await scan(page, code);
    assert.equal(a.status, 200);
    assert.equal(a.body.offline_mode, true);
    assert.equal(a.body.counted_qty, i + 1);
  }
  const pill = page.locator('#kestov-offline-pill');
  await assert.doesNotReject(pill.waitFor({ state: 'visible' }));
  assert.match(await pill.textContent(), /📴 .*\(3 عملية في الانتظار\)/);
  await screenshot(page, 'mobile-offline-pill');

  await host.start();
  // The next scan replays the three waiting ones first, then goes to the host itself.
  const live = await scan(page, `(01)${GTIN}(10)LOT1(21)S4`);
  assert.equal(live.status, 200);
  assert.equal(live.body.offline_mode, undefined);
  assert.equal(await page.evaluate(() => window.KestovOffline.pending()), 0);
  assert.equal(await countedOnHost(), 4);

  // The packs went in the order they were scanned.
  const { body } = await host.api('GET', '/api/sync/events?since=0');
  const scans = body.events.filter((e) => e.type === 'stock_scan').map((e) => e.payload.code);
  assert.deepEqual(scans, [...codes, `(01)${GTIN}(10)LOT1(21)S4`]);

  // A reload finds nothing left to send.
  await page.reload();
  await page.waitForFunction(() => window.KestovOffline);
  assert.equal(await page.evaluate(() => window.KestovOffline.flush(false)), true);
  assert.equal(await countedOnHost(), 4);
  await pill.waitFor({ state: 'hidden' });
  await screenshot(page, 'mobile-synced');
  await context.close();
});

test('two tabs never replay the same outbox', async () => {
  const context = await browser.newContext();
  const first = await openCountingPage(context);
  const second = await openCountingPage(context);
  const before = await countedOnHost();

  await host.stop();
  // Packs without a serial: the host would count a second sending again.
  for (let i = 0; i < 5; i++) assert.equal((await scan(first, `(01)${GTIN}(10)LOT2`)).body.offline_mode, true);
  await host.start();

  const [a, b] = await Promise.all([first, second].map((p) => p.evaluate(() => window.KestovOffline.flush(false))));
  assert.equal(a && b, true);
  assert.equal(await countedOnHost(), before + 5);
  await context.close();
});

test('a new page searches the catalogue copy kept on the device, without downloading it again', async () => {
  const context = await browser.newContext();
  await (await openCountingPage(context)).close();
  // Neither the catalogue file nor the host's own search may answer now.
  await context.route('**/base-catalog.json*', (route) => route.abort());
  await context.route('**/api/catalog/products*', (route) => route.abort());
  const page = await context.newPage();
  await page.goto(host.url + '/mobile');
  await page.waitForFunction(() => window.KestovOffline);
  const found = await page.evaluate(async () => {
    const res = await fetch('/api/catalog/products?query=' + encodeURIComponent('بنادول') + '&mode=start');
    return res.json();
  });
  assert.deepEqual(found.items.map((p) => [p.code, p.name_en, p.gtin_list]), [['5001', 'Panadol Extra', [GTIN]]]);
  assert.equal(found.total, 1);
  await context.close();
});
