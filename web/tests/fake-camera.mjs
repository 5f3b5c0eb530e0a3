// A camera for the browser tests: a short video of a DataMatrix code that
// Chromium plays as its only camera (--use-file-for-fake-video-capture). The
// code is drawn by ZXing's writer (the WebAssembly shipped beside the
// barcode-detector polyfill) in a page of the test's own browser.
import fs from 'node:fs';
import path from 'node:path';
import { launchChromium } from './real-host.mjs';

const WIDTH = 640;
const HEIGHT = 480;
const FRAMES = 10;

function zxingDir() {
  const root = path.resolve(import.meta.dirname, '..', 'node_modules');
  for (const dir of [path.join(root, 'barcode-detector', 'node_modules', 'zxing-wasm'), path.join(root, 'zxing-wasm')]) {
    if (fs.existsSync(path.join(dir, 'dist', 'iife', 'writer', 'index.js'))) return dir;
  }
  throw new Error('zxing-wasm writer not installed');
}

// Draws `text` as a DataMatrix on a white 640x480 frame; returns its luma bytes.
async function drawFrame(browser, origin, text) {
  const dir = zxingDir();
  const page = await browser.newPage();
  await page.route(origin + '/__writer/**', (route) => {
    const file = route.request().url().endsWith('.wasm') ? path.join(dir, 'dist', 'writer', 'zxing_writer.wasm') : path.join(dir, 'dist', 'iife', 'writer', 'index.js');
    route.fulfill({ body: fs.readFileSync(file), contentType: file.endsWith('.wasm') ? 'application/wasm' : 'text/javascript' });
  });
  await page.route(origin + '/__camera', (route) => route.fulfill({ body: '<!DOCTYPE html><canvas></canvas>', contentType: 'text/html' }));
  await page.goto(origin + '/__camera');
  await page.addScriptTag({ url: '/__writer/writer.js' });
  const luma = await page.evaluate(
    async ({ text, w, h }) => {
      ZXingWASM.setZXingModuleOverrides({ locateFile: (p) => '/__writer/' + p });
      const out = await ZXingWASM.writeBarcode(text, { format: 'DataMatrix', scale: 10 });
      if (out.error) throw new Error(out.error);
      const img = new Image();
      img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(out.svg);
      await img.decode();
      const canvas = document.querySelector('canvas');
      canvas.width = w;
      canvas.height = h;
      const ctx = canvas.getContext('2d');
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, w, h);
      const side = Math.min(w, h) * 0.6;
      ctx.drawImage(img, (w - side) / 2, (h - side) / 2, side, side);
      const { data } = ctx.getImageData(0, 0, w, h);
      const y = new Uint8Array(w * h);
      for (let i = 0; i < w * h; i++) y[i] = Math.round(0.299 * data[4 * i] + 0.587 * data[4 * i + 1] + 0.114 * data[4 * i + 2]);
      return Array.from(y);
    },
    { text, w: WIDTH, h: HEIGHT },
  );
  await page.close();
  return Buffer.from(luma);
}

// Writes a video file of that code and returns its path. Chromium plays it in
// a loop; `blank` white frames before the code's frames make the pack come
// into view once per loop.
export async function dataMatrixVideo(browser, origin, text, file, { fps = 10, frames = FRAMES, blank = 0 } = {}) {
  const y = await drawFrame(browser, origin, text);
  const white = Buffer.alloc(WIDTH * HEIGHT, 255);
  const chroma = Buffer.alloc((WIDTH / 2) * (HEIGHT / 2), 128);
  const parts = [Buffer.from(`YUV4MPEG2 W${WIDTH} H${HEIGHT} F${fps}:1 Ip A1:1 C420jpeg\n`)];
  for (let f = 0; f < blank; f++) parts.push(Buffer.from('FRAME\n'), white, chroma, chroma);
  for (let f = 0; f < frames; f++) parts.push(Buffer.from('FRAME\n'), y, chroma, chroma);
  fs.writeFileSync(file, Buffer.concat(parts));
  return file;
}

// A phone's browser on `net` (a PhoneNet) whose only camera films `text` as a
// DataMatrix; the video is written to `file`, drawn on the host at `origin`.
export async function filmingPhone(net, origin, text, file) {
  const drawer = await launchChromium();
  const video = await dataMatrixVideo(drawer, origin, text, file);
  await drawer.close();
  return net.launch(['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${video}`]);
}
