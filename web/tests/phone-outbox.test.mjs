// What a phone counts reaches the host once, or stays on the phone until the
// counter lets it go: phones in a network namespace over HTTPS against the
// real host, their link to it cut (the phone's packets dropped on the phone)
// or muted (the host's answers dropped on the host) while they count.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, until } from './real-host.mjs';
import { GTIN, PhoneNet, PHONE, canRunPhone, hostForPhones, seedPharmacy } from './phone-net.mjs';

const pack = (batch, serial) => `(01)${GTIN}(10)${batch}` + (serial ? `(21)${serial}` : '');
const SMALL = { width: 360, height: 640 };
const skip = !canRunPhone && 'needs root and certutil';

const net = new PhoneNet(2);
let host;
let browser;

before(async () => {
  if (!canRunPhone) return;
  host = await hostForPhones(net);
  await seedPharmacy(host, ['الرف الأول', 'الثلاجة', 'المخزن', 'الصيدلية الداخلية']);
  browser = await net.launch();
});

after(async () => {
  await browser?.close();
  await host?.dispose();
  if (canRunPhone) {
    net.mend();
    net.down();
  }
});


const card = (page) => page.locator('#scan-status-label');
const pill = (page) => page.locator('#kestov-offline-pill');
const pending = (page) => page.evaluate(() => window.KestovOffline.pending());

// A phone named `name` that claimed `storeNo` and holds the catalogue and
// the store's copy, so that it can count without the host.
async function countingPhone(name, storeNo, contextOptions = {}) {
  const context = await browser.newContext({ ...PHONE, ...contextOptions });
  const page = await context.newPage();
  page.on('dialog', (d) => d.accept());
  await page.goto(net.origin(host) + '/mobile?device_name=' + encodeURIComponent(name));
  await page.waitForFunction(() => window.KestovDevice && window.KestovOffline);
  await page.locator('#kd-ov .kd-row', { hasText: storeNo }).locator('button', { hasText: 'ابدأ الجرد' }).tap();
  await page.locator('#kd-bar', { hasText: 'بتجرد: ' + storeNo }).waitFor();
  await until(async () => (await page.inputValue('#mobile-sel-store')) === storeNo, 'the select to follow the claim');
  await page.evaluate(() => window.KestovOffline.downloadCatalog());
  await page.waitForFunction(
    (key) =>
      new Promise((resolve) => {
        const open = indexedDB.open('kestov-offline', 1);
        open.onerror = () => resolve(false);
        open.onsuccess = () => {
          const get = open.result.transaction('kv').objectStore('kv').get(key);
          get.onsuccess = () => resolve(!!get.result);
          get.onerror = () => resolve(false);
        };
      }),
    'details:1:' + storeNo,
    { polling: 200 },
  );
  return page;
}

async function typeCode(page, code) {
  await page.fill('#mobile-manual-input', code);
  await page.press('#mobile-manual-input', 'Enter');
}

// Types each code and waits until the phone has counted it on its own.
async function countOffline(page, codes) {
  const from = await pending(page);
  for (const [i, code] of codes.entries()) {
    await typeCode(page, code);
    await page.waitForFunction((n) => window.KestovOffline.pending() === n, from + i + 1, { timeout: 15000 });
    await card(page).filter({ hasText: '📴 تم الجرد على الجهاز' }).waitFor();
    await page.locator('#scan-product-exp', { hasText: 'هيتزامن تلقائياً' }).waitFor();
  }
}

async function lines(storeNo) {
  return (await host.api('GET', '/api/stock/store/details?store_no=' + storeNo)).body.items;
}
const countedIn = async (storeNo, batch) => (await lines(storeNo)).filter((l) => l.batch_number === batch).reduce((a, l) => a + Number(l.counted_qty), 0);

// The codes the host counted, as its change events name them, one per count.
async function scannedCodes() {
  const { body } = await host.api('GET', '/api/sync/events?since=0');
  return body.events.filter((e) => e.type === 'mobile_scan' && e.payload.success).map((e) => e.payload.code);
}

test('a phone reloaded without the host counts into its own store, and every pack reaches the host once', { skip }, async () => {
  const page = await countingPhone('موبايل المخزن', 'ST-003');
  // The worker holds the page and its scripts once it was told of them.
  await page.waitForFunction(async () => {
    const keys = (await (await caches.open('kestov-local-v1')).keys()).map((r) => r.url);
    return ['/devices.js?v=', '/offline.js?v=', '/mobile-sections.js?v=', '/cloud-qr.js?v='].every((f) => keys.some((u) => u.includes(f)));
  }, null, { timeout: 20000, polling: 500 });

  net.cut();
  await page.reload();
  await page.waitForFunction(() => window.KestovDevice && window.KestovOffline);
  // The store the host gave, and its bar, from the phone's own record.
  await page.locator('#kd-bar', { hasText: 'بتجرد: ST-003' }).waitFor();
  assert.equal(await page.inputValue('#mobile-sel-store'), 'ST-003');
  assert.equal(await page.evaluate(() => window.KestovActiveStore()), 'ST-003');

  const codes = ['R1', 'R2', 'R3', 'R4', 'R5', 'R6'].map((s) => pack('LOTR', s));
  await countOffline(page, codes);
  await pill(page).filter({ hasText: '(6 عملية في الانتظار)' }).waitFor();
  const badge = page.locator('#header-sync-pill');
  assert.equal(await badge.textContent(), '📴 غير متصل — الجرد على الجهاز');
  await screenshot(page, 'phone-offline-card-390');
  await page.setViewportSize(SMALL);
  await screenshot(page, 'phone-offline-card-360');
  await page.setViewportSize(PHONE.viewport);

  // Back on the network the phone sends them by itself.
  net.mend();
  await until(async () => (await countedIn('ST-003', 'LOTR')) === 6, 'the six packs to reach the host', 60000);
  await until(async () => (await pending(page)) === 0, 'the outbox to empty');
  const sent = (await scannedCodes()).filter((c) => codes.includes(c));
  assert.deepEqual(sent.sort(), [...codes].sort(), 'each pack counted once');
  for (const other of ['ST-001', 'ST-002']) assert.equal(await countedIn(other, 'LOTR'), 0, other);
  await badge.filter({ hasText: 'متزامن لحظياً ⚡' }).waitFor({ timeout: 30000 });
  await page.context().close();
});

test('counts the host refuses are kept and shown until the counter sends them again or lets them go', { skip }, async () => {
  const page = await countingPhone('موبايل الرف', 'ST-001');
  net.cut();
  // The main device takes the store back while the phone counts without it.
  const device = (await host.api('GET', '/api/devices')).body.devices.find((d) => d.name === 'موبايل الرف');
  assert.equal((await host.api('POST', '/api/devices/release', { device_id: device.device_id })).body.success, true);
  const codes = ['K1', 'K2', 'K3'].map((s) => pack('LOTK', s));
  await countOffline(page, codes);
  net.mend();

  // The replay meets the lock: nothing is dropped.
  await pill(page).filter({ hasText: '⚠️ 3 عملية جرد رفضها الجهاز الرئيسي' }).waitFor({ timeout: 60000 });
  assert.equal(await countedIn('ST-001', 'LOTK'), 0);
  assert.equal(await page.textContent('#header-sync-pill'), '⚠️ 3 عملية مرفوضة');
  await pill(page).tap();
  const panel = page.locator('#kestov-kept-panel');
  const rows = panel.locator('.kestov-kept-row');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 3);
  for (const [i, code] of codes.entries()) {
    const text = await rows.nth(i).textContent();
    assert.ok(text.includes(code) && text.includes('ST-001') && text.includes('اختار الستور اللي هتجرده الأول'), text);
  }
  await screenshot(page, 'phone-kept-list-390');
  await page.setViewportSize(SMALL);
  await screenshot(page, 'phone-kept-list-360');
  // Every control of the list can be reached on the small screen.
  for (const label of ['إعادة إرسال الكل', 'تجاهل الكل', 'إغلاق']) {
    const b = panel.locator('button', { hasText: label }).first();
    assert.equal(await b.evaluate((e) => { const r = e.getBoundingClientRect(); return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === e; }), true, label);
  }
  await page.setViewportSize(PHONE.viewport);

  // The list survives a reload.
  await page.reload();
  await page.waitForFunction(() => window.KestovOffline && window.KestovOffline.state.held === 3);

  // Letting one go, then sending the others again once the phone has the store.
  await pill(page).tap();
  await rows.filter({ hasText: codes[0] }).locator('button', { hasText: 'تجاهل' }).tap();
  await until(async () => (await rows.count()) === 2, 'the discarded entry to go');
  await panel.locator('button', { hasText: 'إغلاق' }).tap();
  await page.locator('#kd-ov .kd-row', { hasText: 'ST-001' }).locator('button', { hasText: 'ابدأ الجرد' }).tap();
  await page.locator('#kd-bar', { hasText: 'بتجرد: ST-001' }).waitFor();
  await pill(page).tap();
  await panel.locator('button', { hasText: 'إعادة إرسال الكل' }).tap();
  await until(async () => (await countedIn('ST-001', 'LOTK')) === 2, 'the two sent again to be counted');
  await panel.waitFor({ state: 'detached' });
  await pill(page).waitFor({ state: 'hidden' });
  assert.deepEqual((await scannedCodes()).filter((c) => codes.includes(c)).sort(), codes.slice(1));
  await page.context().close();
});

test('a replay that meets a database away keeps every count until the host takes them', { skip }, async () => {
  // The worker is kept out so that the test's stand-in sees the page's requests.
  const page = await countingPhone('موبايل الثلاجة', 'ST-002', { serviceWorkers: 'block' });
  const away = (route) => route.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ success: false, offline_reconnecting: true, db_unavailable: true, message: 'قاعدة البيانات غير متاحة حالياً' }) });
  await page.context().route('**/api/mobile/scan', away);
  const codes = ['D1', 'D2'].map((s) => pack('LOTD', s));
  await countOffline(page, codes);
  assert.equal(await page.evaluate(() => window.KestovOffline.flush(true)), false);
  assert.equal(await pending(page), 2, 'a 503 keeps the counts queued');

  await page.context().unroute('**/api/mobile/scan', away);
  assert.equal(await page.evaluate(() => window.KestovOffline.flush(true)), true);
  assert.equal(await countedIn('ST-002', 'LOTD'), 2);
  assert.equal(await page.evaluate(() => window.KestovOffline.state.held), 0);
  await page.context().close();
});

test('a scan whose answer never comes is counted on the phone at once and by the host once', { skip }, async () => {
  const page = await countingPhone('موبايل الكاونتر', 'ST-004');
  // The host receives the scan and counts it; its answer is lost on the way.
  net.muteHost();
  const started = Date.now();
  await typeCode(page, pack('LOTH'));
  await card(page).filter({ hasText: '⚡ سحب العبوة...' }).waitFor();
  await card(page).filter({ hasText: '📴 تم الجرد على الجهاز' }).waitFor({ timeout: 8000 });
  assert.ok(Date.now() - started < 8000);
  assert.equal(await pending(page), 1);
  // The first sending went out on the phone's open connection and was counted.
  assert.equal(await countedIn('ST-004', 'LOTH'), 1, 'the host had the scan whose answer was lost');
  net.mend();
  await until(() => page.evaluate(() => window.KestovOffline.flush(true)), 'the replay to get through');
  assert.equal(await countedIn('ST-004', 'LOTH'), 1);
  await page.waitForTimeout(1000);
  assert.equal(await countedIn('ST-004', 'LOTH'), 1, 'counted once');
  await page.context().close();
});
