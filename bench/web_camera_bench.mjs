// Figures of the phone page's camera loop beside their goals: how long after a
// pack comes into view the page has it counted, and, with the CPU slowed 4x as
// on a phone, the frame rate of the camera picture and of the page while it
// counts. The camera films white, then a DataMatrix pack, in a loop.
//
// What is measured, and by what:
// - "came into view": a worker of the bench reads every frame the camera
//   delivers (a copy of the page's camera track) and notes when the middle of
//   the picture turns dark. It runs off the page's thread, so it neither
//   loads the page nor misses frames when the page is slow.
// - "counted": the page's submitScannedCode is wrapped; the time the code was
//   read (the call) and the time the user sees it counted: the next frame
//   painted after the scan card shows the pack counted with its count. The
//   time between is split by the browser's own timing of the scan request:
//   before it was sent, on the wire, and after its answer came.
// - camera frames shown: the frames the compositor presented from the video
//   (the video frame callback's presentedFrames), beside the frames the
//   camera delivered (the track's own count) in the same seconds. The video
//   frame callbacks themselves run on the page's thread at most once per
//   page frame, so their count (also printed) is what the page's thread saw,
//   not what the screen showed.
// - page frames painted: animation frames of the page.
// The reference is the same page and camera with no code reading at all,
// measured in the same run.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { RealHost, launchChromium } from '../web/tests/real-host.mjs';
import { dataMatrixVideo } from '../web/tests/fake-camera.mjs';

const THROTTLE = 4;
const FPS = 25;
const GOAL_COUNTED_MS = 300;
const GOAL_FPS = 25;
const MEASURE_MS = 15000;
const REFERENCE_MS = 5000;
const GTIN = '06221111000011';

const host = await new RealHost().start();
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestov-camera-bench-'));
let browser;
try {
  await host.api('POST', '/api/catalog/save', { code: '5001', name_en: 'Panadol Extra', primary_gtin: GTIN });
  await host.api('POST', '/api/stock/stores/create', { store_name: 'الرف الأول' });
  const drawer = await launchChromium();
  // Two seconds of white, then one second of the pack. The pack names its
  // batch and no serial, so each time it comes into view it is counted once
  // more (a serial would be turned away as counted already).
  const video = await dataMatrixVideo(drawer, host.url, `(01)${GTIN}(10)LOT1`, path.join(dir, 'pack.y4m'), { fps: FPS, blank: 2 * FPS, frames: FPS });
  await drawer.close();
  browser = await launchChromium(['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${video}`]);
  const page = await browser.newPage({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  await page.goto(host.url + '/mobile');
  await page.waitForFunction(() => {
    const v = document.querySelector('#mobile-camera-viewport video');
    return v && v.readyState >= 2 && !v.paused;
  }, null, { timeout: 30000 });
  const cdp = await page.context().newCDPSession(page);

  // The probe: a worker reading a copy of the camera track, frame by frame.
  const probe = await page.evaluate(() => {
    if (typeof MediaStreamTrackProcessor !== 'function') return 'no MediaStreamTrackProcessor in this browser';
    const video = document.querySelector('#mobile-camera-viewport video');
    const track = video.srcObject.getVideoTracks()[0].clone();
    const { readable } = new MediaStreamTrackProcessor({ track });
    const src = `
      onmessage = async (e) => {
        const reader = e.data.readable.getReader();
        let dark = false;
        for (;;) {
          const { value: frame, done } = await reader.read();
          if (done) return;
          try {
            const rect = { x: (frame.codedWidth / 2 - 40) & ~1, y: (frame.codedHeight / 2 - 40) & ~1, width: 80, height: 80 };
            const buf = new Uint8Array(frame.allocationSize({ rect }));
            await frame.copyTo(buf, { rect });
            let sum = 0;
            for (let i = 0; i < 6400; i++) sum += buf[i];
            const now = sum / 6400 < 200;
            if (now && !dark) postMessage({ at: performance.timeOrigin + performance.now() });
            dark = now;
          } catch (err) {
            postMessage({ failure: String(err) });
          } finally {
            frame.close();
          }
        }
      };`;
    const worker = new Worker(URL.createObjectURL(new Blob([src], { type: 'text/javascript' })));
    window.benchSeen = [];
    window.benchFailure = '';
    worker.onmessage = (e) => {
      if (e.data.failure) window.benchFailure = window.benchFailure || e.data.failure;
      else window.benchSeen.push(e.data.at - performance.timeOrigin);
    };
    worker.postMessage({ readable }, [readable]);
    const submit = window.submitScannedCode;
    window.benchCounted = [];
    // Cards drawn showing a pack counted.
    const card = window.mpCard;
    let countedCards = 0;
    window.mpCard = function (status, ...rest) {
      if (String(status).startsWith('✓')) countedCards++;
      return card.call(this, status, ...rest);
    };
    window.submitScannedCode = async function (code) {
      // Noted in the order read; a code seen again within a second ends first.
      const entry = { readAt: performance.now(), doneAt: Infinity };
      window.benchCounted.push(entry);
      const cards = countedCards;
      await submit.call(this, code);
      // Counted is what the user sees: this call's card showing the pack
      // counted, with its count, in the next frame the page paints.
      if (countedCards > cards && document.getElementById('scan-badge-qty').textContent !== '') requestAnimationFrame(() => (entry.doneAt = performance.now()));
    };
    return '';
  });
  if (probe) throw new Error('camera probe: ' + probe);

  const measure = (ms) => page.evaluate(async (ms) => {
    const video = document.querySelector('#mobile-camera-viewport video');
    const track = video.srcObject.getVideoTracks()[0];
    const start = performance.now();
    window.benchSeen.length = 0;
    window.benchCounted.length = 0;
    const delivered0 = track.stats ? track.stats.deliveredFrames : NaN;
    let first = null;
    let last = null;
    let callbacks = 0;
    let pageFrames = 0;
    let running = true;
    const onFrame = (now, meta) => {
      if (!running) return;
      if (!first) first = meta;
      last = meta;
      callbacks++;
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
    const onPaint = () => {
      if (!running) return;
      pageFrames++;
      requestAnimationFrame(onPaint);
    };
    requestAnimationFrame(onPaint);
    const readMs = [];
    const pixelsMs = [];
    const sampler = setInterval(() => {
      if (typeof mpReader === 'undefined' || !mpReader.lastMs) return;
      readMs.push(mpReader.lastMs);
      pixelsMs.push(mpReader.lastPixelsMs);
    }, 250);
    await new Promise((r) => setTimeout(r, ms));
    running = false;
    clearInterval(sampler);
    const seconds = (performance.now() - start) / 1000;
    const span = first && last ? (last.presentationTime - first.presentationTime) / 1000 : seconds;
    // Each pack that came into view, and the first count after it (before the next one came).
    const seen = window.benchSeen.slice();
    const counted = window.benchCounted.map((c) => ({ ...c }));
    const requests = performance.getEntriesByType('resource').filter((e) => e.startTime >= start && new URL(e.name).pathname === '/api/mobile/scan');
    performance.clearResourceTimings();
    const packs = [];
    seen.forEach((at, i) => {
      const until = i + 1 < seen.length ? seen[i + 1] : Infinity;
      const hit = counted.find((c) => c.readAt >= at && c.readAt < until);
      // The scan request on the wire (sent to answer received), from the browser's own timing.
      const wire = hit && requests.find((e) => e.startTime >= hit.readAt);
      if (at < start + ms - 1500) {
        packs.push(hit
          ? { read: hit.readAt - at, counted: hit.doneAt - at, wire: wire ? wire.responseEnd - wire.startTime : NaN, before: wire ? wire.startTime - hit.readAt : NaN, after: wire ? hit.doneAt - wire.responseEnd : NaN }
          : { read: Infinity, counted: Infinity, wire: NaN, before: NaN, after: NaN });
      }
    });
    return {
      failure: window.benchFailure,
      packs,
      shownFps: first && last && span > 0 ? (last.presentedFrames - first.presentedFrames) / span : 0,
      callbackFps: callbacks / seconds,
      cameraFps: (track.stats ? track.stats.deliveredFrames - delivered0 : NaN) / seconds,
      pageFps: pageFrames / seconds,
      readMs,
      pixelsMs,
    };
  }, ms);

  const median = (list) => {
    const sorted = list.slice().sort((a, b) => a - b);
    return sorted.length ? sorted[Math.floor(sorted.length / 2)] : Infinity;
  };
  const worst = (list) => (list.length ? Math.max(...list) : Infinity);
  const ms = (v) => (Number.isFinite(v) ? v.toFixed(0) + ' ms' : 'never');
  const under = (v, goal) => (v < goal ? '' : '  ** over the goal **');
  const over = (v, goal) => (v >= goal - 0.5 ? '' : '  ** under the goal **');

  // Measured once the reader has read its first frame (it loads its
  // WebAssembly while the camera starts).
  await page.waitForFunction(() => mpReader.lastMs > 0, null, { timeout: 30000 });
  await page.waitForTimeout(1000);
  const plain = await measure(MEASURE_MS);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: THROTTLE });
  await page.waitForTimeout(1000);
  const slowed = await measure(MEASURE_MS);
  // The same camera with no code reading at all, in the same run: the machine
  // is shared, so the ratio to it holds where an absolute rate does not.
  await page.evaluate(() => {
    mpCam.loop = false;
    if (mpCam.stream) mpCam.stream.end();
    mpCam.instance.pause(false);
  });
  await page.waitForTimeout(500);
  const idle = await measure(REFERENCE_MS);

  for (const r of [plain, slowed, idle]) if (r.failure) console.log('web: camera probe failed: ' + r.failure);
  const figures = (r) => {
    const counted = r.packs.map((p) => p.counted);
    const read = r.packs.map((p) => p.read);
    const each = r.packs.map((p) => (Number.isFinite(p.counted) ? `${p.read.toFixed(0)}/${Number.isFinite(p.wire) ? p.wire.toFixed(0) : '-'}/${p.counted.toFixed(0)}` : 'never')).join(', ');
    const wire = r.packs.map((p) => p.wire).filter(Number.isFinite);
    const before = r.packs.map((p) => p.before).filter(Number.isFinite);
    const after = r.packs.map((p) => p.after).filter(Number.isFinite);
    return `median ${ms(median(counted))}, worst ${ms(worst(counted))} (median: read ${ms(median(read))} after coming into view, ${ms(median(before))} from the read to the scan request sent, ${ms(median(wire))} on the wire, ${ms(median(after))} from the answer to the count shown; ${r.packs.length} packs as read/on the wire/counted: ${each} ms; the worker reads a frame in ${ms(median(r.readMs))}, ${ms(median(r.pixelsMs))} of it taking the frame's pixels)`;
  };
  const plainCounted = plain.packs.map((p) => p.counted);
  console.log(`web: camera loop on a filmed DataMatrix pack, ${FPS} fps camera, ${MEASURE_MS / 1000} s per phase`);
  console.log(`web: pack counted after coming into view: ${figures(plain)} (goal under ${GOAL_COUNTED_MS} ms)${under(worst(plainCounted), GOAL_COUNTED_MS)}`);
  console.log(`web: the same with the page's CPU slowed ${THROTTLE}x (the reading worker is not slowed by the emulation): ${figures(slowed)}`);
  console.log(`web: CPU slowed ${THROTTLE}x, camera frames shown while counting: ${slowed.shownFps.toFixed(1)} fps (goal ${GOAL_FPS} fps; the camera delivered ${slowed.cameraFps.toFixed(1)} fps; ${idle.shownFps.toFixed(1)} fps shown with no code reading; the page's thread was told of ${slowed.callbackFps.toFixed(1)} of them a second, ${idle.callbackFps.toFixed(1)} with no code reading)${over(slowed.shownFps, Math.min(GOAL_FPS, slowed.cameraFps))}`);
  console.log(`web: CPU slowed ${THROTTLE}x, page frames painted while counting: ${slowed.pageFps.toFixed(1)} fps (goal at least ${GOAL_FPS} fps; ${idle.pageFps.toFixed(1)} fps with no code reading)${over(slowed.pageFps, GOAL_FPS)}`);
} finally {
  await browser?.close();
  await host.dispose();
  fs.rmSync(dir, { recursive: true, force: true });
}
