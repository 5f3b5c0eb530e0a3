// Figures of the phone's catalogue copy beside their goals: first load of a
// 100,000-product catalogue, local search per keystroke and the page's memory,
// in Chromium with the CPU slowed 4x as on a phone, against the real host.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { RealHost, launchChromium } from '../web/tests/real-host.mjs';

const PRODUCTS = 100000;
const THROTTLE = 4;
const GOAL_LOAD_MS = 3000;
const GOAL_KEY_MS = 16;
const GOAL_MEMORY_MB = 150;

const host = new RealHost();
await host.start();
await host.stop();
execFileSync('sqlite3', [path.join(host.dataDir, 'kestov.db')], {
  input: `BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${PRODUCTS})
INSERT INTO products (code, gtin, name, name_en, name_ar, company, selling_price, cost_price)
SELECT printf('%06d', i), printf('0622%010d', i), 'Product ' || i, 'PRODUCT ' || i || ' TAB', 'صنف رقم ' || i, 'Company ' || (i % 300), 10 + i % 90, 5 + i % 40 FROM n;
COMMIT;`,
});
await host.start();
// The host builds its snapshot as it starts; a phone arrives later. The
// phone's figures below are taken once that build is done, and the build
// itself is printed on its own line.
const hostStarted = Date.now();
const hostSnapshot = await fetch(host.url + '/base-catalog.json?form=columns', { headers: { 'Accept-Encoding': 'gzip' } });
const snapshotBytes = (await hostSnapshot.arrayBuffer()).byteLength;
const hostSnapshotMs = Date.now() - hostStarted;
const browser = await launchChromium();
// A reference offline layer (an earlier web/offline.js, e.g. main's) served
// in place of this build's in a page of its own, measured in the same run.
const REF_OFFLINE = process.env.KESTOV_REF_OFFLINE || '';

// One page's figures: its first load of the copy, the keystrokes, its memory.
async function figures(offlineScript) {
  const context = await browser.newContext();
  if (offlineScript) await context.route('**/offline.js*', (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: offlineScript }));
  const page = await context.newPage();
  await page.goto(host.url + '/mobile');
  await page.waitForFunction(() => window.KestovOffline);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: THROTTLE });
  await cdp.send('Performance.enable');

  const loadMs = await page.evaluate(async () => {
    const t0 = performance.now();
    await window.KestovOffline.downloadCatalog();
    const res = await fetch('/api/catalog/products?query=&limit=1');
    const body = await res.json();
    if (body.total < 100000) throw new Error('catalogue copy holds ' + body.total);
    return performance.now() - t0;
  });

  // The same run's yardstick: the bytes of the snapshot made into values
  // with nothing else (the bytes read first), which no load can beat; beside
  // it the same for the rows form, which pages copied before.
  const parseOf = (form) =>
    page.evaluate(async (form) => {
      const bytes = await (await (await fetch('/base-catalog.json?form=' + form)).blob()).arrayBuffer();
      const t0 = performance.now();
      JSON.parse(new TextDecoder().decode(bytes));
      return performance.now() - t0;
    }, form);
  const parseMs = await parseOf('columns');
  const rowsParseMs = await parseOf('rows');

  // Each prefix of what a user types, as the search box sends it.
  const keys = await page.evaluate(async () => {
    const times = [];
    const typed = [];
    for (const word of ['product 12', 'صنف رقم 45', '0622000009', 'company 7 tab']) {
      for (let i = 1; i <= word.length; i++) {
        const t0 = performance.now();
        await (await fetch('/api/catalog/products?mode=contains&limit=25&query=' + encodeURIComponent(word.slice(0, i)))).json();
        times.push(performance.now() - t0);
        typed.push(word.slice(0, i));
      }
    }
    const first = times[0];
    // The slowest keystrokes with what had been typed, slowest first.
    const slowest = times.map((t, k) => [t, typed[k]]).sort((a, b) => b[0] - a[0]).slice(0, 3);
    times.sort((a, b) => a - b);
    return { first, p50: times[Math.floor(times.length / 2)], p95: times[Math.floor(times.length * 0.95)], max: times[times.length - 1], n: times.length, slowest };
  });

  await cdp.send('HeapProfiler.collectGarbage');
  const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  await context.close();
  return { loadMs, parseMs, rowsParseMs, keys, heapMb: metrics.JSHeapUsedSize / 1048576 };
}

try {
  const refScript = REF_OFFLINE ? readFileSync(REF_OFFLINE, 'utf8') : '';
  const ours = await figures(null);
  const ref = refScript ? await figures(refScript) : null;

  const line = (what, value, unit, goal, refValue) =>
    console.log(
      `web: ${what}: ${value.toFixed(1)} ${unit} (goal under ${goal} ${unit}${refValue === undefined ? '' : `; reference offline layer ${refValue.toFixed(1)} ${unit}`})${value < goal ? '' : '  ** over the goal **'}`,
    );
  console.log(`web: ${PRODUCTS} products, CPU slowed ${THROTTLE}x${ref ? `; reference: ${REF_OFFLINE}, its page measured after this build's` : ''}`);
  console.log(`web: host's snapshot (column form) ready ${hostSnapshotMs} ms after its start (${(snapshotBytes / 1048576).toFixed(1)} MB of JSON)`);
  line('catalogue copy first load', ours.loadMs, 'ms', GOAL_LOAD_MS, ref?.loadMs);
  console.log(`web:   same run, the snapshot's bytes decoded and parsed alone: column form ${ours.parseMs.toFixed(1)} ms (the load is ${(ours.loadMs / ours.parseMs).toFixed(1)}x that), rows form ${ours.rowsParseMs.toFixed(1)} ms`);
  const k = ours.keys;
  line(`local search per keystroke, p95 of ${k.n} (p50 ${k.p50.toFixed(1)}, first ${k.first.toFixed(1)}, max ${k.max.toFixed(1)})`, k.p95, 'ms', GOAL_KEY_MS, ref?.keys.p95);
  const slowest = (keys) => keys.slowest.map(([t, q]) => `${JSON.stringify(q)} ${t.toFixed(1)}`).join(', ');
  console.log(`web:   slowest keystrokes: ${slowest(k)} ms`);
  if (ref) console.log(`web:   reference keystrokes: p50 ${ref.keys.p50.toFixed(1)}, first ${ref.keys.first.toFixed(1)}, max ${ref.keys.max.toFixed(1)} ms; slowest ${slowest(ref.keys)} ms`);
  line('page memory (JS heap after the load)', ours.heapMb, 'MB', GOAL_MEMORY_MB, ref?.heapMb);
} finally {
  await browser.close();
  await host.dispose();
}
