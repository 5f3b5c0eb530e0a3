// A phone on the pharmacy's network for the browser tests: a network namespace
// made by the test (a veth pair with its own /30, removed afterwards), and
// Chromium started inside it with a throwaway certificate store that trusts
// the host's certificate authority, so the phone page loads over HTTPS at the
// host's network address with no certificate error ignored. Needs root for
// `ip netns` and certutil for the store.
import { execFileSync } from 'node:child_process';
import { before, after } from 'node:test';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { CHROMIUM, RealHost } from './real-host.mjs';
import { filmingPhone } from './fake-camera.mjs';

export const canRunPhone = process.getuid?.() === 0 && fs.existsSync('/usr/bin/certutil');

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });

export class PhoneNet {
  // `tag` keeps the names of two test files running at once apart; `bits` is
  // the link's prefix length (a /24 carries the host's beacon, which goes to
  // each of its addresses' a.b.c.255).
  constructor(tag, { bits = 30 } = {}) {
    this.bits = bits;
    const id = (process.pid + tag) % 250;
    this.ns = `kw${tag}p${process.pid}`;
    this.hostIf = `kwh${tag}${process.pid}`.slice(0, 15);
    this.phoneIf = `kwp${tag}${process.pid}`.slice(0, 15);
    this.hostIp = `10.${213 + tag}.${id}.1`;
    this.phoneIp = `10.${213 + tag}.${id}.2`;
    this.home = null;
  }

  // Makes the namespace; the host must start after this, so that its
  // certificate names the new address. Neither end gets an IPv6 link-local
  // address: the kernel would add it about a second and a half after the link
  // comes up, once its duplicate check ends, and Chromium drops every request
  // it has in flight when an address of its namespace changes
  // (ERR_NETWORK_CHANGED), which a loaded machine made land on the page load.
  up() {
    ip('netns', 'add', this.ns);
    ip('link', 'add', this.hostIf, 'type', 'veth', 'peer', 'name', this.phoneIf);
    ip('link', 'set', this.phoneIf, 'netns', this.ns);
    ip('link', 'set', this.hostIf, 'addrgenmode', 'none');
    ip('netns', 'exec', this.ns, 'ip', 'link', 'set', this.phoneIf, 'addrgenmode', 'none');
    ip('addr', 'add', `${this.hostIp}/${this.bits}`, 'dev', this.hostIf);
    ip('link', 'set', this.hostIf, 'up');
    ip('netns', 'exec', this.ns, 'ip', 'addr', 'add', `${this.phoneIp}/${this.bits}`, 'dev', this.phoneIf);
    ip('netns', 'exec', this.ns, 'ip', 'link', 'set', this.phoneIf, 'up');
    ip('netns', 'exec', this.ns, 'ip', 'link', 'set', 'lo', 'up');
  }

  // A certificate store trusting the running host's authority.
  async trust(host) {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'kestov-phone-'));
    const ca = path.join(this.home, 'ca.crt');
    fs.writeFileSync(ca, Buffer.from(await (await fetch(host.url + '/ca.crt')).arrayBuffer()));
    const db = 'sql:' + path.join(this.home, '.pki', 'nssdb');
    fs.mkdirSync(path.join(this.home, '.pki', 'nssdb'), { recursive: true });
    execFileSync('certutil', ['-d', db, '-N', '--empty-password']);
    execFileSync('certutil', ['-d', db, '-A', '-t', 'C,,', '-n', 'Kestov test CA', '-i', ca]);
    const wrapper = path.join(this.home, 'chromium-in-ns');
    fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${this.ns} env HOME=${this.home} ${CHROMIUM} "$@"\n`, { mode: 0o755 });
    this.wrapper = wrapper;
  }

  // Chromium inside the namespace, with extra command-line switches.
  launch(args = []) {
    return chromium.launch({ executablePath: this.wrapper, args: ['--no-sandbox', ...args] });
  }

  // The phone's address of the host's HTTPS listener.
  origin(host) {
    return `https://${this.hostIp}:${host.httpsPort}`;
  }

  // The phone's packets to the host are dropped on the phone: requests on
  // open connections go unanswered, new connections fail. mend() undoes it.
  cut() {
    ip('netns', 'exec', this.ns, 'ip', 'route', 'add', 'blackhole', `${this.hostIp}/32`);
  }

  // The host's packets to the phone are dropped on the host: what the phone
  // sends still arrives and is answered, but no answer reaches it.
  muteHost() {
    ip('route', 'add', 'blackhole', `${this.phoneIp}/32`);
  }

  // The link carries both ways again.
  mend() {
    for (const args of [['netns', 'exec', this.ns, 'ip', 'route', 'del', 'blackhole', `${this.hostIp}/32`], ['route', 'del', 'blackhole', `${this.phoneIp}/32`]]) {
      try {
        ip(...args);
      } catch {
        // that side was not cut
      }
    }
  }

  down() {
    try {
      ip('netns', 'del', this.ns);
    } catch {
      // already gone
    }
    try {
      ip('link', 'del', this.hostIf);
    } catch {
      // removed with the namespace
    }
    if (this.home) fs.rmSync(this.home, { recursive: true, force: true });
  }
}

// A phone's screen: 390 by 844 with touch, in Arabic.
export const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, locale: 'ar-EG' };

// The host for phones on `net`: the namespace is made first, so that the
// host's certificate names its address there, and the phones trust it.
export async function hostForPhones(net) {
  net.up();
  const host = await new RealHost().start();
  await net.trust(host);
  return host;
}

// The pack the phone tests count: one product card, and the stores named.
export const GTIN = '06221111000011';
export async function seedPharmacy(host, storeNames) {
  assert.equal((await host.api('POST', '/api/catalog/save', { code: '5001', name_en: 'Panadol Extra', name_ar: 'بنادول اكسترا', primary_gtin: GTIN, selling_price: 30 })).body.success, true);
  for (const name of storeNames) assert.equal((await host.api('POST', '/api/stock/stores/create', { store_name: name })).body.success, true);
}

// A pharmacy for a test file: the host, seeded with the pack's product and
// `storeNames`, and two phones on its network (tag `tag`), one whose camera
// films `pack` and one without a camera; made before the file's tests and
// removed after them. Its fields are set once the tests run.
export function twoPhones(tag, storeNames, pack) {
  const f = { net: new PhoneNet(tag), host: null, cameraBrowser: null, plainBrowser: null };
  let dir = null;
  before(async () => {
    if (!canRunPhone) return;
    f.host = await hostForPhones(f.net);
    await seedPharmacy(f.host, storeNames);
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestov-phones-'));
    f.cameraBrowser = await filmingPhone(f.net, f.host.url, pack, path.join(dir, 'pack.y4m'));
    f.plainBrowser = await f.net.launch();
  });
  after(async () => {
    await f.cameraBrowser?.close();
    await f.plainBrowser?.close();
    await f.host?.dispose();
    if (canRunPhone) f.net.down();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });
  return f;
}
