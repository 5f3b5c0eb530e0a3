// A phone on the pharmacy's network, played by Chromium inside a network
// namespace that this test makes (a veth pair, removed afterwards): it trusts
// the host's certificate authority from a throwaway certificate store, opens
// the phone page over HTTPS at the host's network address, runs as a follower
// device, and the host treats it as one. Needs root for `ip netns`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { RealHost, CHROMIUM, screenshot } from './real-host.mjs';

const id = process.pid % 250;
const NS = `kwphone${process.pid}`;
const HOST_IF = `kwh${process.pid}`.slice(0, 15);
const PHONE_IF = `kwp${process.pid}`.slice(0, 15);
const HOST_IP = `10.213.${id}.1`;
const PHONE_IP = `10.213.${id}.2`;

const canRun = process.getuid?.() === 0 && fs.existsSync('/usr/bin/certutil');
const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });

let host;
let browser;
let home;

before(async () => {
  if (!canRun) return;
  ip('netns', 'add', NS);
  ip('link', 'add', HOST_IF, 'type', 'veth', 'peer', 'name', PHONE_IF);
  ip('link', 'set', PHONE_IF, 'netns', NS);
  ip('addr', 'add', `${HOST_IP}/30`, 'dev', HOST_IF);
  ip('link', 'set', HOST_IF, 'up');
  ip('netns', 'exec', NS, 'ip', 'addr', 'add', `${PHONE_IP}/30`, 'dev', PHONE_IF);
  ip('netns', 'exec', NS, 'ip', 'link', 'set', PHONE_IF, 'up');
  ip('netns', 'exec', NS, 'ip', 'link', 'set', 'lo', 'up');

  // Started after the veth exists, so its certificate names that address.
  host = await new RealHost().start();

  home = fs.mkdtempSync(path.join(os.tmpdir(), 'kestov-phone-'));
  const ca = path.join(home, 'ca.crt');
  fs.writeFileSync(ca, Buffer.from(await (await fetch(host.url + '/ca.crt')).arrayBuffer()));
  const db = 'sql:' + path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(path.join(home, '.pki', 'nssdb'), { recursive: true });
  execFileSync('certutil', ['-d', db, '-N', '--empty-password']);
  execFileSync('certutil', ['-d', db, '-A', '-t', 'C,,', '-n', 'Kestov test CA', '-i', ca]);

  const wrapper = path.join(home, 'chromium-in-ns');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${NS} env HOME=${home} ${CHROMIUM} "$@"\n`, { mode: 0o755 });
  browser = await chromium.launch({ executablePath: wrapper, args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  await host?.dispose();
  if (canRun) {
    try {
      ip('netns', 'del', NS);
    } catch {
      // already gone
    }
    try {
      ip('link', 'del', HOST_IF);
    } catch {
      // removed with the namespace
    }
  }
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('a phone opens the page over HTTPS trusting the host and counts as a follower', { skip: !canRun && 'needs root and certutil' }, async () => {
  const page = await browser.newPage({ viewport: { width: 390, height: 844 }, isMobile: true });
  const phoneUrl = `https://${HOST_IP}:${host.httpsPort}`;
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
