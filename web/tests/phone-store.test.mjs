// A new phone and its store, on the pharmacy's network against the real host:
// its camera films a pack from the start, yet nothing is scanned before the
// phone has a store; its open store picker shows another phone's claim as it
// happens.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot } from './real-host.mjs';
import { GTIN, PHONE, canRunPhone, twoPhones } from './phone-net.mjs';

const PACK = `(01)${GTIN}(17)270630(10)LOT5(21)SN0500`;
const skip = !canRunPhone && 'needs root and certutil';

const pharmacy = twoPhones(3, ['الرف الأول', 'الثلاجة'], PACK);

const row = (page, storeNo) => page.locator('#kd-ov .kd-row', { hasText: storeNo });

test('the camera waits for the store, and the open picker shows a claim as it happens', { skip }, async () => {
  const page = await (await pharmacy.cameraBrowser.newContext(PHONE)).newPage();
  const scans = [];
  page.on('request', (r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/mobile/scan' && scans.push(r.url()));
  await page.goto(pharmacy.net.origin(pharmacy.host) + '/mobile');
  await page.waitForFunction(() => window.KestovDevice && window.KestovOffline);

  // The name is asked first; the pack in front of the camera is not read meanwhile.
  await page.locator('#kd-ov input').waitFor();
  await page.waitForTimeout(2500);
  assert.equal(await page.evaluate(() => mpCam.instance), null, 'no camera before the phone has a store');
  await page.fill('#kd-ov input', 'موبايل جديد');
  await page.locator('#kd-ov button', { hasText: 'حفظ' }).tap();
  await row(page, 'ST-001').filter({ hasText: 'متاح' }).waitFor();
  await page.waitForTimeout(1500);
  assert.equal(await page.evaluate(() => mpCam.instance), null, 'no camera while the store is being picked');

  // Another phone claims ST-001 while this one's picker is open.
  const other = await (await pharmacy.plainBrowser.newContext(PHONE)).newPage();
  await other.goto(pharmacy.net.origin(pharmacy.host) + '/mobile?device_name=' + encodeURIComponent('موبايل سارة'));
  await row(other, 'ST-001').locator('button', { hasText: 'ابدأ الجرد' }).tap();
  await other.locator('#kd-bar', { hasText: 'بتجرد: ST-001' }).waitFor();
  const claimedAt = Date.now();
  await row(page, 'ST-001').filter({ hasText: '🔒 شغال عليه: موبايل سارة' }).waitFor({ timeout: 10000 });
  const followed = Date.now() - claimedAt;
  assert.equal(await row(page, 'ST-001').locator('button').textContent(), 'طلب دخول');
  await screenshot(page, 'phone-picker-followed');
  assert.equal(scans.length, 0, 'nothing was scanned before the phone had a store');

  // With its own store the camera starts and the pack is counted there.
  await row(page, 'ST-002').locator('button', { hasText: 'ابدأ الجرد' }).tap();
  await page.locator('#kd-bar', { hasText: 'بتجرد: ST-002' }).waitFor();
  await page.locator('#scan-status-label', { hasText: '✓ تم السحب والمزامنة بنجاح' }).waitFor({ timeout: 30000 });
  const lines = (await pharmacy.host.api('GET', '/api/stock/store/details?store_no=ST-002')).body.items;
  assert.deepEqual(lines.map((l) => [l.batch_number, Number(l.counted_qty)]), [['LOT5', 1]]);
  assert.ok(followed < 10000, `the picker followed the claim in ${followed} ms`);
});
