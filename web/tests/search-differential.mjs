// Compares the local search of this web/offline.js with an earlier one (e.g.
// main's, from `git show main:web/offline.js > /tmp/old-offline.js`) on random
// catalogues: every prefix of the queries, both modes, several pages, whole
// answers. Usage: node web/tests/search-differential.mjs OLD_OFFLINE_JS
// Each side runs in a process of its own, with the offline layer beside a
// copy of the node page stand-in (browser-env.mjs).
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const here = import.meta.dirname;
const CONFIGS = [[300, 'desc'], [300, 'asc'], [300, 'rand'], [1000, 'desc'], [500, 'rand'], [200, 'desc'], [400, 'asc'], [600, 'desc']];

// A fixed pseudo-random sequence, so that both sides see the same catalogues.
let seed = 12345;
const rnd = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 4294967296);
const pick = (a) => a[Math.floor(rnd() * a.length)];
const VOC = ['Panadol', 'PANADOL', 'panadol', 'Extra', 'Tab', 'Ωmega', 'ΟΔΟΣ', 'بنادول', 'بَنادُول', 'أوجمنتين', 'اوجمنتين', 'إيبوبروفين', 'مدرسة', 'مدرسه', 'كـولد', 'على', 'علي', 'vitamin\u00a0c', 'zinc', '12', '500mg', 'co', 'a  b', ' lead', 'trail '];
// Names of one to three words: Arabic letter forms, diacritics, tatweel,
// sigma, a no-break space, doubled spaces and tabs.
const word = () => Array.from({ length: 1 + Math.floor(rnd() * 3) }, () => pick(VOC)).join(pick([' ', ' ', '  ', '\t']));
const COLS = ['id', 'code', 'name_en', 'name_ar', 'name', 'scientific_name', 'company', 'category', 'selling_price', 'cost_price', 'gtin', 'barcode', 'unit'];
// A rows-form snapshot of n cards, ids newest first, oldest first or mixed;
// codes with leading zeros, GTIN and barcode lists, barcode triples.
function catalogue(n, order) {
  const rows = [];
  for (let i = 0; i < n; i++) {
    const id = order === 'desc' ? n - i : order === 'asc' ? i + 1 : Math.floor(rnd() * n * 3);
    const code = pick([String(i), String(i).padStart(5, '0'), String(i).padStart(10, '0'), 'C' + i, '00' + (i % 50)]);
    const gtin = pick(['', null, '0622' + String(i * 37).padStart(10, '0'), '622' + String(i).padStart(10, '0') + ',5' + i, '']);
    const barcode = pick(['', '', null, '99' + i, String(i * 7).padStart(13, '0') + ' 12' + i, gtin]);
    rows.push([id, code, rnd() < 0.1 ? null : word(), rnd() < 0.2 ? null : word(), rnd() < 0.5 ? '' : word(), pick(['', null, 'Paracetamol']), pick(['Co 1', 'Co 2', 'GSK', null]), pick(['pain', null, '']), 10 + (i % 7), 5.5, gtin, barcode, 'علبة']);
  }
  const barcodes = [];
  for (let k = 0; k < n / 10; k++) barcodes.push([String(rows[Math.floor(rnd() * n)][1]), '7' + Math.floor(rnd() * 1e6), rnd() < 0.5 ? 1 : 0]);
  return { generated_at: 1765000000000, count: n, cols: COLS, products: rows, barcodes };
}
// Every prefix of 120 texts taken from the cards (or made up), with a mode,
// a page size and an offset each.
function queries(snap) {
  const out = [];
  for (let k = 0; k < 120; k++) {
    const row = pick(snap.products);
    const src = pick([row[2], row[3], row[1], row[10], row[11], word(), '0', '12', '062', '0622']) || 'x';
    const s = String(src);
    const q = s.slice(0, 1 + Math.floor(rnd() * s.length));
    const mode = pick(['contains', 'start', '']);
    const limit = pick([5, 25, 50]);
    const offset = pick([0, 0, 3, 10, -2]);
    for (let j = 1; j <= q.length; j++) out.push([q.slice(0, j), mode, limit, offset]);
  }
  return out;
}

// One side: the answers of the layer in `dir` for catalogue number k.
async function side(dir, k) {
  const env = await import(path.join(dir, 'tests', 'browser-env.mjs'));
  seed += k * 7919;
  const [n, order] = CONFIGS[k];
  let snap = null;
  const host = new env.FakeHost().on('GET', '/base-catalog.json', () => [200, snap]);
  const off = await env.openPage(host);
  snap = catalogue(n, order);
  await off.downloadCatalog();
  const out = [];
  for (const [q, mode, limit, offset] of queries(snap)) {
    const r = await env.getJson(`/api/catalog/products?mode=${mode}&limit=${limit}&offset=${offset}&query=${encodeURIComponent(q)}`);
    out.push([q, mode, limit, offset, JSON.stringify(r.body)]);
  }
  return out;
}

if (process.argv[2] === '--side') {
  writeFileSync(process.argv[5], JSON.stringify(await side(process.argv[3], Number(process.argv[4]))));
  process.exit(0);
}

const old = process.argv[2];
if (!old) throw new Error('usage: node web/tests/search-differential.mjs OLD_OFFLINE_JS');
const work = mkdtempSync(path.join(os.tmpdir(), 'search-diff-'));
const sides = { old: path.resolve(old), new: path.join(here, '..', 'offline.js') };
for (const [name, file] of Object.entries(sides)) {
  mkdirSync(path.join(work, name, 'tests'), { recursive: true });
  copyFileSync(file, path.join(work, name, 'offline.js'));
  copyFileSync(path.join(here, '..', 'cloud-qr.js'), path.join(work, name, 'cloud-qr.js'));
  copyFileSync(path.join(here, 'browser-env.mjs'), path.join(work, name, 'tests', 'browser-env.mjs'));
}
let total = 0;
let differences = 0;
try {
  for (let k = 0; k < CONFIGS.length; k++) {
    const answers = {};
    for (const name of Object.keys(sides)) {
      const file = path.join(work, `${name}-${k}.json`);
      execFileSync(process.execPath, [import.meta.filename, '--side', path.join(work, name), String(k), file], { stdio: 'inherit' });
      answers[name] = JSON.parse(readFileSync(file, 'utf8'));
    }
    for (let i = 0; i < answers.old.length; i++) {
      total++;
      if (answers.old[i][4] === answers.new[i][4]) continue;
      if (++differences <= 3) console.log('differs:', answers.old[i].slice(0, 4), '\n  old', answers.old[i][4].slice(0, 300), '\n  new', answers.new[i][4].slice(0, 300));
    }
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
console.log(`${total} queries on ${CONFIGS.length} catalogues, ${differences} differences`);
process.exit(differences ? 1 : 0);
