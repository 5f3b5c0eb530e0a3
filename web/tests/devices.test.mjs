// The device module in Chromium against a main device played by the test. The
// page is opened under a name that Chromium maps to loopback, so it runs as a
// follower device; opened on 127.0.0.1 it runs as the main device.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { chromium } from 'playwright-core';
import { CHROMIUM, screenshot } from './real-host.mjs';

const MODULE = fs.readFileSync(new URL('../devices.js', import.meta.url));
const PAGE = `<!DOCTYPE html><html dir="rtl" lang="ar"><head><meta charset="utf-8"><script src="/devices.js"></script></head>
<body><header><span id="header-sync-pill"></span></header>
<select id="mobile-sel-store"><option value="ST-001">ST-001</option><option value="ST-002">ST-002</option></select>
<button id="btn-open-new-store">new</button></body></html>`;

// What the played main device answers; `calls` records every API request.
const main = {
  calls: [],
  device: { device_id: '', name: '', status: 'waiting', assigned_store: '', requested_store: '' },
  stores: [],
  claim: { success: true },
};

function answer(req, body) {
  const path = new URL(req.url, 'http://x').pathname;
  const me = () => ({ success: true, registered: true, device: main.device, backup_access: main.backup || '', backup_code: main.backup ? '123-456' : null, store: main.device.assigned_store ? main.stores.find((s) => s.store_no === main.device.assigned_store) : null, stores: main.stores });
  if (path === '/api/devices/hello') return { ...me(), device_secret: 'sekrit-123' };
  if (path === '/api/devices/me') return me();
  if (path === '/api/devices/claim') return main.claim;
  if (path === '/api/devices/backup-request') {
    main.backup = 'asking';
    return { success: true, backup_access: 'asking', backup_code: '123-456' };
  }
  if (path === '/api/devices/join-request') return { success: true, message: 'تم إرسال الطلب' };
  return { success: false };
}

let server;
let port;
let browser;
before(async () => {
  server = http.createServer((req, res) => {
    let data = '';
    req.on('data', (d) => (data += d));
    req.on('end', () => {
      if (req.url.startsWith('/api/')) {
        const body = data ? JSON.parse(data) : null;
        main.calls.push({ path: new URL(req.url, 'http://x').pathname, headers: req.headers, body });
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(answer(req, body)));
      } else if (req.url.startsWith('/devices.js')) {
        res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(MODULE);
      } else {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(PAGE);
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  port = server.address().port;
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--host-resolver-rules=MAP phone.kestov.test 127.0.0.1'],
  });
});
after(async () => {
  await browser?.close();
  await new Promise((r) => server.close(r));
});

async function follower(query = '') {
  main.calls = [];
  const page = await browser.newPage();
  await page.goto(`http://phone.kestov.test:${port}/mobile${query}`);
  await page.waitForFunction(() => window.KestovDevice);
  return page;
}

const STORES = [
  { store_no: 'ST-001', store_name: 'الرف الأول', counted_lines: 3, working_ids: '', working_devices: '' },
  { store_no: 'ST-002', store_name: '<img src=x onerror="window.pwned=1">', counted_lines: 0, working_ids: 'dother', working_devices: 'موبايل سارة' },
];

test('a follower named in its address registers under that name and picks among the stores', async () => {
  main.stores = STORES;
  main.device = { status: 'waiting', assigned_store: '' };
  const page = await follower('?device_name=' + encodeURIComponent('موبايل أحمد'));
  await page.waitForSelector('#kd-ov');
  const hello = main.calls.find((c) => c.path === '/api/devices/hello');
  assert.equal(hello.body.name, 'موبايل أحمد', 'no name dialog: the name from the address');
  assert.equal(hello.body.kind, 'pc');
  // Outside a secure page there is no UUID maker: a random base-36 id with the time.
  assert.match(hello.headers['x-device-id'], /^d[0-9a-z]{8,}$/);
  assert.equal(hello.headers['content-type'], 'application/json');

  // The store held by another device is busy; data shows as text only.
  const rows = await page.$$eval('#kd-ov .kd-row', (rs) => rs.map((r) => [r.querySelector('b').textContent, r.querySelector('button').textContent]));
  assert.deepEqual(rows, [
    ['ST-001 — الرف الأول', 'ابدأ الجرد'],
    ['ST-002 — <img src=x onerror="window.pwned=1">', 'طلب دخول'],
  ]);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await screenshot(page, 'follower-store-picker');
  assert.equal(await page.isHidden('#btn-open-new-store'), true, 'store management is the main device’s');

  // A secret handed out at hello goes with every later call and is never shown.
  await page.evaluate(() => fetch('/api/devices/me'));
  const me = main.calls.filter((c) => c.path === '/api/devices/me').pop();
  assert.equal(me.headers['x-device-secret'], 'sekrit-123');
  assert.equal(await page.evaluate(() => JSON.stringify(window.KestovDevice.state).includes('sekrit')), false);
  await page.close();
});

test('a busy store asks before a join request, and cancelling sends none', async () => {
  main.stores = STORES;
  main.device = { status: 'waiting', assigned_store: '' };
  main.claim = { success: false, busy: true, message: 'الستور ده عليه جهاز تاني' };
  const page = await follower('?device_name=x');
  await page.waitForSelector('#kd-ov');
  let asked = '';
  page.once('dialog', (d) => {
    asked = d.message();
    d.dismiss();
  });
  await page.click('#kd-ov .kd-row >> text=ابدأ الجرد');
  await page.waitForTimeout(300);
  assert.equal(asked, 'الستور ده عليه جهاز تاني\n\nتبعت طلب للجهاز الرئيسي؟');
  assert.equal(main.calls.filter((c) => c.path === '/api/devices/join-request').length, 0);
  main.claim = { success: true };
  await page.close();
});

test('the assigned store is held: a hand change of the store select is undone', async () => {
  main.stores = STORES;
  main.device = { status: 'working', assigned_store: 'ST-001' };
  const page = await follower('?device_name=x');
  await page.waitForSelector('#kd-bar');
  assert.match(await page.textContent('#kd-bar'), /📦 بتجرد: ST-001 — الرف الأول · مجرود: 3 سطر/);
  await screenshot(page, 'follower-store-bar');
  assert.equal(await page.$eval('#mobile-sel-store', (s) => [s.value, s.disabled].join()), 'ST-001,true');
  await page.$eval('#mobile-sel-store', (s) => {
    s.disabled = false;
    s.value = 'ST-002';
  });
  await page.waitForFunction(() => document.getElementById('mobile-sel-store').value === 'ST-001', null, { timeout: 2000 });
  assert.equal(await page.evaluate(() => localStorage.getItem('qzu_active_store_no')), 'ST-001');
  await page.close();
});

test('on the main device only the panel button appears', async () => {
  main.calls = [];
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${port}/mobile`);
  await page.waitForSelector('#kd-host-btn');
  assert.equal(await page.$('#kd-bar'), null);
  assert.equal(await page.$('#kd-ov'), null);
  assert.equal(await page.isVisible('#btn-open-new-store'), true);
  assert.equal(main.calls.length, 0, 'the main device registers nothing');
  await page.close();
});

test('inside the desktop program the computer hands its identity to the program and asks for backup rights once', async () => {
  main.stores = STORES;
  main.backup = '';
  main.device = { device_id: 'x', name: 'مكتب المدير', status: 'waiting', assigned_store: '', requested_store: '' };
  main.calls = [];
  const page = await browser.newPage();
  await page.addInitScript(() => {
    window.__ipc = [];
    window.ipc = { postMessage: (text) => window.__ipc.push(JSON.parse(text)) };
    localStorage.setItem('kestov_device_name', 'مكتب المدير');
  });
  await page.goto(`http://phone.kestov.test:${port}/mobile?device_kind=pc`);
  await page.waitForSelector('#kd-backup');
  assert.equal(await page.locator('#kd-backup').textContent(), '🔐 النسخ الاحتياطي على الكمبيوتر ده مستني موافقة الجهاز الرئيسي — الكود: 123-456');
  const identity = (await page.evaluate(() => window.__ipc)).find((m) => m.cmd === 'device_identity');
  assert.equal(identity.device_secret, 'sekrit-123');
  assert.equal(identity.device_id, await page.evaluate(() => KestovDevice.id));
  await page.click('text=متابعة بدون جرد');
  await screenshot(page, 'desktop-backup-waiting');
  // A second hello (a new name) asks nothing more: the request stands.
  await page.evaluate(() => KestovDevice.askName(false));
  await page.fill('#kd-ov input', 'مكتب الحسابات');
  await page.click('#kd-ov >> text=حفظ');
  await page.waitForFunction(() => window.__ipc.filter((m) => m.cmd === 'device_identity').length === 2);
  assert.equal(main.calls.filter((c) => c.path === '/api/devices/backup-request').length, 1);
  await page.close();
  main.backup = '';
});

test('outside the desktop program a follower asks for no backup rights', async () => {
  main.stores = STORES;
  main.backup = '';
  const page = await follower('?device_name=' + encodeURIComponent('موبايل'));
  await page.waitForFunction(() => window.KestovDevice.state);
  assert.equal(main.calls.filter((c) => c.path === '/api/devices/backup-request').length, 0);
  assert.equal(await page.locator('#kd-backup').count(), 0);
  await page.close();
});
