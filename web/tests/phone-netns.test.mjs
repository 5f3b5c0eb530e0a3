// A phone on the pharmacy's network, played by Chromium inside a network
// namespace that this test makes (a veth pair, removed afterwards): it trusts
// the host's certificate authority from a throwaway certificate store, opens
// the phone page over HTTPS at the host's network address, runs as a follower
// device, and the host treats it as one. Needs root for `ip netns`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot } from './real-host.mjs';
import { PhoneNet, canRunPhone, hostForPhones } from './phone-net.mjs';

const net = new PhoneNet(0);
let host;
let browser;

before(async () => {
  if (!canRunPhone) return;
  host = await hostForPhones(net);
  browser = await net.launch();
});

after(async () => {
  await browser?.close();
  await host?.dispose();
  if (canRunPhone) net.down();
});

test('a phone opens the page over HTTPS trusting the host and counts as a follower', { skip: !canRunPhone && 'needs root and certutil' }, async () => {
  const page = await browser.newPage({ viewport: { width: 390, height: 844 }, isMobile: true });
  const phoneUrl = net.origin(host);
  // No certificate errors are ignored: the page loads only if the store trusts the host.
  await page.goto(phoneUrl + '/mobile?device_name=' + encodeURIComponent('موبايل المخزن'));
  await page.waitForFunction(() => window.KestovDevice && window.KestovOffline);
  assert.equal(await page.evaluate(() => window.KestovDevice.isHost), false);
  assert.equal(await page.evaluate(() => window.isSecureContext), true);
  assert.match(await page.evaluate(() => window.KestovDevice.id), /^d[0-9a-f]{16}$/);

  // The host sees a device that is not the main one.
  const refused = await page.evaluate(async () => {
    const res = await fetch('/api/stock/stores/create', { method: 'POST', body: JSON.stringify({ store_name: 'من الموبايل' }) });
    return { status: res.status, body: await res.json() };
  });
  assert.equal(refused.status, 403);
  assert.equal(refused.body.admin_only, true);

  await page.evaluate(() => navigator.serviceWorker.ready.then(() => true));
  await screenshot(page, 'phone-over-https');
  await page.close();
});
