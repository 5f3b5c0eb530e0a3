#!/usr/bin/env node
// Draws the web-app icons (web/icon-192.png, web/icon-512.png): an indigo
// field, an emerald rounded square inset by an eighth, a white card and an
// emerald check mark. RGB, 8 bits a channel, edges smoothed by 4x4 samples.
//
//   node scripts/draw-icons.mjs
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const INDIGO = [0x31, 0x2e, 0x81];
const EMERALD = [0x10, 0xb9, 0x81];
const WHITE = [0xff, 0xff, 0xff];

// Distance outside a rounded rectangle centred at (cx, cy); negative inside.
function roundedRect(x, y, cx, cy, halfW, halfH, r) {
  const qx = Math.abs(x - cx) - (halfW - r);
  const qy = Math.abs(y - cy) - (halfH - r);
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
}

function segment(x, y, ax, ay, bx, by) {
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(x - (ax + t * dx), y - (ay + t * dy));
}

// The colour of the drawing at a point of the unit square.
function colourAt(x, y) {
  const check = Math.min(segment(x, y, 0.375, 0.505, 0.462, 0.59), segment(x, y, 0.462, 0.59, 0.635, 0.41));
  if (roundedRect(x, y, 0.5, 0.5, 0.25, 0.21, 0.045) <= 0) return check <= 0.032 ? EMERALD : WHITE;
  if (roundedRect(x, y, 0.5, 0.5, 0.375, 0.375, 0.125) <= 0) return EMERALD;
  return INDIGO;
}

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

function png(size) {
  const SS = 4;
  const raw = Buffer.alloc(size * (size * 3 + 1));
  for (let py = 0; py < size; py++) {
    const row = py * (size * 3 + 1);
    raw[row] = 0;
    for (let px = 0; px < size; px++) {
      const sum = [0, 0, 0];
      for (let sy = 0; sy < SS; sy++) {
        for (let sx = 0; sx < SS; sx++) {
          const c = colourAt((px + (sx + 0.5) / SS) / size, (py + (sy + 0.5) / SS) / size);
          sum[0] += c[0];
          sum[1] += c[1];
          sum[2] += c[2];
        }
      }
      for (let i = 0; i < 3; i++) raw[row + 1 + px * 3 + i] = Math.round(sum[i] / (SS * SS));
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bits a channel
  header[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const web = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'web');
for (const size of [192, 512]) fs.writeFileSync(path.join(web, `icon-${size}.png`), png(size));
