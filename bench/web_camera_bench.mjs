// Figures of the phone page's camera loop beside their goals: how long after a
// pack comes into view the page has it counted, and the frame rate of the
// video and of the page while it counts, with the CPU slowed 4x as on a
// phone. The camera films white, then a DataMatrix pack, in a loop.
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
  // Two seconds of white, then one second of the pack.
  const video = await dataMatrixVideo(drawer, host.url, `(01)${GTIN}(10)LOT1(21)BENCH1`, path.join(dir, 'pack.y4m'), { fps: FPS, blank: 2 * FPS, frames: FPS });
  await drawer.close();
  browser = await launchChromium(['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${video}`]);
  const page = await browser.newPage({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  await page.goto(host.url + '/mobile');
  await page.waitForFunction(() => {
    const v = document.querySelector('#mobile-camera-viewport video');
    return v && v.readyState >= 2 && !v.paused;
  }, null, { timeout: 30000 });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: THROTTLE });
  await page.waitForTimeout(1000);
  const measure = (ms) => page.evaluate(async (ms) => {
    const video = document.querySelector('#mobile-camera-viewport video');
    let inView = false;
    let seenAt = 0;
    const latencies = [];
    let videoFrames = 0;
    let pageFrames = 0;
    let running = true;
    let failure = '';
    // The middle of each camera frame, read from the frame itself (an 80-pixel
    // square of its luma plane, no drawing): dark while the pack is in view.
    const onFrame = async () => {
      if (!running) return;
      video.requestVideoFrameCallback(onFrame);
      videoFrames++;
      const frame = new VideoFrame(video);
      try {
        const rect = { x: (frame.codedWidth / 2 - 40) & ~1, y: (frame.codedHeight / 2 - 40) & ~1, width: 80, height: 80 };
        const buf = new Uint8Array(frame.allocationSize({ rect }));
        await frame.copyTo(buf, { rect });
        let sum = 0;
        for (let i = 0; i < 6400; i++) sum += buf[i];
        const dark = sum / 6400 < 200;
        if (dark && !inView) seenAt = performance.now();
        inView = dark;
      } catch (err) {
        failure = failure || String(err);
      } finally {
        frame.close();
      }
    };
    video.requestVideoFrameCallback(onFrame);
    const onPaint = () => {
      if (!running) return;
      pageFrames++;
      requestAnimationFrame(onPaint);
    };
    requestAnimationFrame(onPaint);
    const submit = window.submitScannedCode;
    window.submitScannedCode = async function (code) {
      const at = seenAt;
      seenAt = 0;
      await submit.call(this, code);
      if (at) latencies.push(performance.now() - at);
    };
    await new Promise((r) => setTimeout(r, ms));
    running = false;
    return { failure, latencies, videoFps: (videoFrames * 1000) / ms, pageFps: (pageFrames * 1000) / ms };
  }, ms);

  const result = await measure(MEASURE_MS);
  // The same camera with no code reading at all, measured in the same run: the
  // machine is shared, so the ratio to it holds where an absolute rate does not.
  await page.evaluate(() => {
    mpCam.loop = false;
    mpCam.instance.pause(false);
  });
  const idle = await measure(REFERENCE_MS);

  if (result.failure) console.log('web: camera probe failed: ' + result.failure);
  const sorted = result.latencies.slice().sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)] ?? Infinity;
  const worst = sorted[sorted.length - 1] ?? Infinity;
  const under = (v, goal) => (v < goal ? '' : '  ** over the goal **');
  const over = (v, goal) => (v >= goal - 0.5 ? '' : '  ** under the goal **');
  console.log(`web: camera loop, CPU slowed ${THROTTLE}x, ${sorted.length} packs came into view in ${MEASURE_MS / 1000} s`);
  console.log(`web: pack counted after coming into view, median: ${median.toFixed(0)} ms, worst ${worst.toFixed(0)} ms (goal under ${GOAL_COUNTED_MS} ms)${under(worst, GOAL_COUNTED_MS)}`);
  console.log(`web: camera frames shown while counting: ${result.videoFps.toFixed(1)} fps (goal ${GOAL_FPS} fps; ${idle.videoFps.toFixed(1)} fps with no code reading)${over(result.videoFps, GOAL_FPS)}`);
  console.log(`web: page frames painted while counting: ${result.pageFps.toFixed(1)} fps (goal at least ${GOAL_FPS} fps; ${idle.pageFps.toFixed(1)} fps with no code reading)${over(result.pageFps, GOAL_FPS)}`);
} finally {
  await browser?.close();
  await host.dispose();
  fs.rmSync(dir, { recursive: true, force: true });
}
