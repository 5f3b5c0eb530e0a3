// Figures of the open main page while phones count: twenty phones each
// scanning a pack a second (their events reach the page over the realtime
// connection), the page's store reloads a second, and the time its scan box
// takes to answer a keyboard scan, in Chromium against the real host.
import { RealHost, launchChromium } from '../web/tests/real-host.mjs';

const PHONES = 20;
const SECONDS = 10;
const KEY_SCANS = 20;
const GOAL_RELOADS_PER_S = 2;
const GOAL_SCAN_MS = 100;
const GTIN = '06221111000011';

const host = await new RealHost().start();
const browser = await launchChromium();
let phonesRunning = true;
try {
  await host.api('POST', '/api/catalog/save', { code: '1001', name_en: 'PANADOL EXTRA', primary_gtin: GTIN, selling_price: 25, unit_price: 18 });
  const open = (await host.api('POST', '/api/stock/stores/create', { store_name: 'Open store' })).body.store_no;
  const other = (await host.api('POST', '/api/stock/stores/create', { store_name: 'Other store' })).body.store_no;

  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(host.url + '/', { waitUntil: 'networkidle' });
  await page.click('#nav-btn-stocktake');
  await page.evaluate((no) => selectActiveStockStore(no, 'Open store'), open);
  await page.waitForFunction(() => window.KestovRealtime && window.KestovRealtime.connected);
  await page.waitForTimeout(1000);

  // The phones: half count the open store, half another one.
  let serial = 0;
  const phone = async (i) => {
    const store = i % 2 ? other : open;
    while (phonesRunning) {
      const started = Date.now();
      const code = `(01)${GTIN}(17)280131(10)LOT${i}(21)P${i}S${++serial}`;
      await host.api('POST', '/api/mobile/scan', { code, store_no: store, target: 'stocktake' }).catch(() => {});
      await new Promise((r) => setTimeout(r, Math.max(0, 1000 - (Date.now() - started))));
    }
  };
  const phones = Array.from({ length: PHONES }, (_, i) => phone(i));
  await page.waitForTimeout(2000);

  const reloads = { list: 0, lines: 0 };
  const count = (r) => {
    const u = r.url();
    if (u.includes('/api/stock/stores?')) reloads.list++;
    else if (u.includes('/api/stock/store/details?') || u.includes('/api/stock/store/search?')) reloads.lines++;
  };
  page.on('request', count);
  // The page thread's work in the window, from the browser's own counters.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const counters = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const countersBefore = await counters();
  const windowStart = Date.now();

  // The page's requests through its fetch layers (device id, offline layer),
  // timed from the outside: the scan's answer time without the page's drawing.
  await page.evaluate(() => {
    const inner = window.fetch;
    window.__scanFetchMs = [];
    // The page thread's long tasks (over 50 ms) while the phones count.
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, ms: e.duration });
    }).observe({ type: 'longtask' });
    window.fetch = async (input, init) => {
      const t0 = performance.now();
      const res = await inner(input, init);
      if (String(input).startsWith('/api/stock/scan')) window.__scanFetchMs.push(performance.now() - t0);
      return res;
    };
  });
  // Keyboard scans typed into the box meanwhile: from Enter to the result line.
  const times = [];
  for (let k = 0; k < KEY_SCANS; k++) {
    await page.fill('#stk-scan-input', `(01)${GTIN}(17)280131(10)DESK(21)K${k}`);
    const ms = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const line = document.getElementById('stk-feedback-text');
          const input = document.getElementById('stk-scan-input');
          const t0 = performance.now();
          const seen = new MutationObserver(() => {
            seen.disconnect();
            window.__keyScans = window.__keyScans || [];
            window.__keyScans.push({ enter: t0, drawn: performance.now() });
            resolve(performance.now() - t0);
          });
          seen.observe(line, { childList: true, subtree: true, characterData: true });
          input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
        }),
    );
    times.push(ms);
    await page.waitForTimeout(SECONDS * 1000 / KEY_SCANS - ms);
  }
  const elapsed = (Date.now() - windowStart) / 1000;
  const countersAfter = await counters();
  page.off('request', count);
  phonesRunning = false;
  await Promise.all(phones);

  const fetchMs = (await page.evaluate(() => window.__scanFetchMs)).slice(0, KEY_SCANS);
  const mid = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const drawMs = times.map((t, i) => t - (fetchMs[i] || 0));
  const worstAt = times.indexOf(Math.max(...times));
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  const worst = times[times.length - 1];
  const list = reloads.list / elapsed;
  const lines = reloads.lines / elapsed;
  console.log(`phones: ${PHONES} at 1 scan/s each, ${elapsed.toFixed(1)} s measured`);
  console.log(`store list reloads: ${list.toFixed(2)}/s (goal <= ${GOAL_RELOADS_PER_S}/s)`);
  console.log(`store line reloads: ${lines.toFixed(2)}/s (goal <= ${GOAL_RELOADS_PER_S}/s)`);
  console.log(`keyboard scan answered: median ${median.toFixed(1)} ms, worst ${worst.toFixed(1)} ms (goal < ${GOAL_SCAN_MS} ms)`);
  const network = await page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/stock/scan')).map((e) => e.responseEnd - e.startTime));
  console.log(`  of which on the network and in the host: median ${mid(network).toFixed(1)} ms`);
  console.log(`  of which the request through the page's fetch layers: median ${mid(fetchMs).toFixed(1)} ms; the page's own work: median ${mid(drawMs).toFixed(1)} ms`);
  console.log(`  the worst scan: ${(network[worstAt] || 0).toFixed(1)} ms on the network and in the host, ${(fetchMs[worstAt] || 0).toFixed(1)} ms through the fetch layers`);
  // The worst scan split by the browser's own timing of its request: the
  // page before the request left, the request until its answer was in, the
  // page after that.
  const split = await page.evaluate((at) => {
    const k = window.__keyScans[at];
    const r = performance.getEntriesByType('resource').find((e) => e.name.includes('/api/stock/scan') && e.startTime >= k.enter && e.startTime <= k.drawn);
    return r && { before: r.startTime - k.enter, request: r.responseEnd - r.startTime, waiting: r.responseStart - r.requestStart, after: k.drawn - r.responseEnd };
  }, worstAt);
  if (split) {
    console.log(`  the worst scan split: ${split.before.toFixed(1)} ms in the page before its request, ${split.request.toFixed(1)} ms for the request (${split.waiting.toFixed(1)} ms waiting for the host's first byte), ${split.after.toFixed(1)} ms in the page after its answer`);
  }
  const tasks = await page.evaluate(() => window.__longTasks);
  const longest = tasks.reduce((m, t) => Math.max(m, t.ms), 0);
  console.log(`  page thread: ${tasks.length} long tasks (over 50 ms) in the window, longest ${longest.toFixed(0)} ms`);
  const spent = (name) => ((countersAfter[name] - countersBefore[name]) * 1000).toFixed(0);
  const countOf = (name) => countersAfter[name] - countersBefore[name];
  console.log(`  page thread busy ${spent('TaskDuration')} ms in ${elapsed.toFixed(1)} s: script ${spent('ScriptDuration')} ms, layout ${spent('LayoutDuration')} ms (${countOf('LayoutCount')} layouts), style ${spent('RecalcStyleDuration')} ms (${countOf('RecalcStyleCount')})`);
} finally {
  phonesRunning = false;
  await browser.close();
  await host.dispose();
}
