// The service worker in Chromium with the real host: once the phone page was
// opened with the host, it opens again with the host stopped and the offline
// layer serves the store from the device; API answers never enter the cache.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { RealHost, launchChromium, screenshot } from './real-host.mjs';

let host;
let browser;
before(async () => {
  host = await new RealHost().start();
  await host.api('POST', '/api/stock/stores/create', { store_name: 'مخزن الدور الأرضي' });
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await host?.dispose();
});

test('the phone page reopens without the host and answers from the device', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(host.url + '/mobile');
  await page.evaluate(() => navigator.serviceWorker.ready.then(() => true));
  await page.waitForFunction(() => navigator.serviceWorker.controller);

  // The catalogue's version file always comes from the host: a cached one would
  // hide a changed catalogue from the offline layer.
  const count = () => page.evaluate(async () => (await (await fetch('/base-catalog.version.json', { cache: 'no-store' })).json()).count);
  const before = await count();
  await host.api('POST', '/api/catalog/save', { code: '9001', name_en: 'Zinc 50' });
  assert.equal(await count(), before + 1);
  await page.evaluate(() => fetch('/api/stock/store/details?store_no=ST-001'));
  // The worker is told which files the page loaded 3 s after the load.
  await page.waitForFunction(async () => {
    const cache = await caches.open('kestov-local-v1');
    const keys = (await cache.keys()).map((r) => r.url);
    return keys.some((u) => u.includes('/devices.js?v=')) && keys.some((u) => u.includes('/vendor/fonts/cairo.css'));
  }, null, { timeout: 15000, polling: 500 });

  await host.stop();
  await page.reload();
  await page.waitForFunction(() => window.KestovOffline);
  assert.equal(await page.title(), 'نظام الجرد الذكي المحلي | تحكم كامل ومزامنة لحظية');
  const details = await page.evaluate(async () => (await fetch('/api/stock/store/details?store_no=ST-001')).json());
  assert.equal(details.offline_mode, true);
  assert.equal(details.store.store_name, 'مخزن الدور الأرضي');
  await screenshot(page, 'mobile-reopened-offline');

  const cached = await page.evaluate(async () => (await (await caches.open('kestov-local-v1')).keys()).map((r) => new URL(r.url).pathname));
  assert.deepEqual(cached.filter((p) => p.startsWith('/api/')), []);
  await host.start();
  await context.close();
});
