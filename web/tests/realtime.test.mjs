// The realtime client in Chromium against a hub played by the test: a small
// WebSocket server on loopback that serves the page and the module too, so the
// socket goes to the page's own origin. The hub is stopped and started again
// on the same port to play a restart of the main device.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { launchChromium } from './real-host.mjs';

const MODULE = fs.readFileSync(new URL('../realtime.js', import.meta.url));
const PAGE = `<!DOCTYPE html><html dir="rtl"><head><meta charset="utf-8">
<script>window.KestovProfiles = { currentId: 1 }; window.got = []; window.vers = [];
addEventListener('kestov:ver', (e) => vers.push(e.detail.ver));</script>
<script src="/realtime.js"></script>
<script>KestovRealtime.onEvent(() => { throw new Error('first handler fails'); });
KestovRealtime.onEvent((e) => got.push(e));</script></head>
<body><span id="header-sync-pill"><span id="header-sync-text"></span></span></body></html>`;

// A WebSocket text frame from the server (unmasked; short texts only).
function frame(text) {
  const data = Buffer.from(text);
  const head = data.length < 126 ? Buffer.from([0x81, data.length]) : Buffer.from([0x81, 126, data.length >> 8, data.length & 255]);
  return Buffer.concat([head, data]);
}

class FakeHub {
  constructor() {
    this.sockets = new Set();
    this.opens = 0;
    this.port = 0;
  }
  listen() {
    this.server = http.createServer((req, res) => {
      if (req.url === '/realtime.js') res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(MODULE);
      else res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(PAGE);
    });
    this.server.on('upgrade', (req, socket) => {
      const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
      socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
      this.opens++;
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
      socket.on('error', () => {});
    });
    return new Promise((r) => this.server.listen(this.port, '127.0.0.1', () => r((this.port = this.server.address().port))));
  }
  send(obj) {
    for (const s of this.sockets) s.write(frame(typeof obj === 'string' ? obj : JSON.stringify(obj)));
  }
  async stop() {
    for (const s of this.sockets) s.destroy();
    await new Promise((r) => this.server.close(r));
  }
}

let hub;
let browser;
before(async () => {
  hub = new FakeHub();
  await hub.listen();
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await hub?.stop().catch(() => {});
});

const types = (page) => page.evaluate(() => window.got.map((e) => e.type));

test('events reach the handlers; the version goes on as an event; other profiles are dropped', async () => {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${hub.port}/`);
  await page.waitForFunction(() => window.KestovRealtime.connected);
  assert.deepEqual(await types(page), ['__resync'], 'one resync at the open, even though the first handler throws');

  hub.send({ type: '__meta', ver: 0, peers: 2 });
  hub.send({ type: '__meta', ver: 7, peers: 3 });
  hub.send('pong');
  hub.send('not json');
  hub.send({ id: 'a', type: 'stock_scan', payload: {}, profile_id: 2 });
  hub.send({ id: 'b', type: 'profiles_changed', payload: {}, profile_id: 2 });
  hub.send({ id: 'c', type: 'stock_scan', payload: { store_no: 'ST-001' }, profile_id: 0 });
  hub.send({ id: 'd', type: 'stock_scan', payload: {}, profile_id: 1 });
  await page.waitForFunction(() => window.got.length >= 4);
  assert.deepEqual(await page.evaluate(() => window.got.map((e) => e.id || e.type)), ['__resync', 'b', 'c', 'd']);
  assert.deepEqual(await page.evaluate(() => window.vers), [7], 'version 0 fires nothing');
  assert.equal(await page.textContent('#header-sync-text'), 'مزامنة محلية ⚡ · 3 جهاز');
  await page.close();
});

test('after the main device restarts the page reconnects and every handler gets one resync', async () => {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${hub.port}/`);
  await page.waitForFunction(() => window.KestovRealtime.connected);
  const opensBefore = hub.opens;

  await hub.stop();
  await page.waitForFunction(() => !window.KestovRealtime.connected);
  assert.equal(await page.textContent('#header-sync-text'), 'جاري الاتصال بالجهاز الرئيسي…');
  // Waiting shows as a grey pill (a faded one could not be read).
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('header-sync-pill')).backgroundColor), 'rgb(71, 85, 105)');
  // Away long enough for several failed attempts (1 s, 2 s, 4 s apart).
  await page.waitForTimeout(4000);
  await hub.listen();
  await page.waitForFunction(() => window.KestovRealtime.connected, null, { timeout: 15000 });
  await page.waitForTimeout(300);
  assert.deepEqual(await types(page), ['__resync', '__resync'], 'exactly one more resync for the reconnect');
  assert.equal(hub.opens, opensBefore + 1);
  await page.close();
});
