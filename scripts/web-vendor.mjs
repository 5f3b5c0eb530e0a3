#!/usr/bin/env node
// Copies the browser libraries installed by npm (web/node_modules, pinned by
// web/package-lock.json) to the names the pages load them by, under
// <out>/vendor/, and joins the main page's script from its parts in
// web/src/app/ into <out>/app.js. Run by the build before the web client is
// embedded.
//
//   node scripts/web-vendor.mjs <web folder> <out folder>
//
// The output folder is rebuilt whole (its working files go beside it, in
// <out>.work, so that only served files are inside); a missing library fails the build with
// the hint to run the install script.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const [webDir, outDir] = process.argv.slice(2).map((p) => path.resolve(p));
if (!webDir || !outDir) {
  console.error('usage: web-vendor.mjs <web folder> <out folder>');
  process.exit(1);
}

// The folder of an installed package, found the way node finds it: in the
// node_modules beside `from` or above it (package "exports" may hide
// package.json from require.resolve).
function pkgDir(name, from = webDir) {
  for (let dir = from; ; dir = path.dirname(dir)) {
    const candidate = path.join(dir, 'node_modules', name);
    if (fs.existsSync(path.join(candidate, 'package.json'))) return candidate;
    if (dir === path.dirname(dir) || dir === path.dirname(webDir)) break;
  }
  console.error(`web-vendor: ${name} is not installed; run scripts/install-deps.sh`);
  process.exit(1);
}

// A library file as served: its source-map comment dropped, since the map is
// not shipped and the browser would ask for it in vain.
function libraryText(file) {
  return fs.readFileSync(file, 'utf8').replace(/\n?\/\/# sourceMappingURL=\S+\s*$/, '\n');
}

// The main page's script: its parts in web/src/app/, joined in name order into
// one classic script, so that what one part declares at its top level the
// others (and the page's markup) see by name.
const appParts = path.join(webDir, 'src', 'app');
fs.rmSync(path.join(outDir, 'app.js'), { force: true });
if (fs.existsSync(appParts)) {
  const parts = fs.readdirSync(appParts).filter((f) => f.endsWith('.js')).sort();
  let app = "'use strict';\n";
  for (const f of parts) app += `// ---- ${f}\n` + fs.readFileSync(path.join(appParts, f), 'utf8').trimEnd() + '\n';
  // The parts share one scope: a name declared twice with let or const (or a
  // syntax error in one part) would stop the whole page, so the build stops.
  try {
    new vm.Script(app, { filename: 'app.js' });
  } catch (e) {
    console.error(`web-vendor: the joined app.js does not compile: ${e.message}`);
    process.exit(1);
  }
  fs.mkdirSync(outDir, { recursive: true });
  fs.writeFileSync(path.join(outDir, 'app.js'), app);
}

const vendor = path.join(outDir, 'vendor');
fs.rmSync(vendor, { recursive: true, force: true });
fs.mkdirSync(path.join(vendor, 'fonts'), { recursive: true });
const put = (name, content) => fs.writeFileSync(path.join(vendor, name), content);

put('exceljs.min.js', libraryText(path.join(pkgDir('exceljs'), 'dist/exceljs.min.js')));
put('xlsx.full.min.js', libraryText(path.join(pkgDir('xlsx'), 'dist/xlsx.full.min.js')));
put('html5-qrcode.min.js', libraryText(path.join(pkgDir('html5-qrcode'), 'html5-qrcode.min.js')));
put('qrcode.js', libraryText(path.join(pkgDir('qrcode-generator'), 'dist/qrcode.js')));

// PDF.js ships ES modules only: the pages load it with import() and start the
// worker as a module from /vendor/pdf.worker.min.js. The legacy build runs on
// older phone browsers too.
const pdfjs = pkgDir('pdfjs-dist');
put('pdf.min.js', libraryText(path.join(pdfjs, 'legacy/build/pdf.min.mjs')));
put('pdf.worker.min.js', libraryText(path.join(pdfjs, 'legacy/build/pdf.worker.min.mjs')));

// The barcode-detector polyfill would fetch its ZXing WebAssembly from the
// internet; the phones have none, so it is pointed at our own copy. The copy is
// the one its glue code was built with (the polyfill's own zxing-wasm).
const detector = pkgDir('barcode-detector');
const zxing = pkgDir('zxing-wasm', detector);
const polyfill = libraryText(path.join(detector, 'dist/iife/polyfill.js'));
const localWasm =
  'BarcodeDetectionAPI.setZXingModuleOverrides({locateFile:function(p,s){' +
  'return p.endsWith(".wasm")?new URL("/vendor/zxing_reader.wasm",location.href).href:s+p;}});\n';
put('barcode-polyfill.min.js', polyfill.trimEnd() + '\n' + localWasm);
fs.copyFileSync(path.join(zxing, 'dist/reader/zxing_reader.wasm'), path.join(vendor, 'zxing_reader.wasm'));

// Cairo as one variable font in three subsets: Arabic, Latin extended, Latin.
const cairo = pkgDir('@fontsource-variable/cairo');
const subsets = ['arabic', 'latin-ext', 'latin'];
const cairoCss = fs.readFileSync(path.join(cairo, 'wght.css'), 'utf8');
let css = '';
subsets.forEach((subset, i) => {
  const file = `cairo-${subset}-wght-normal.woff2`;
  fs.copyFileSync(path.join(cairo, 'files', file), path.join(vendor, 'fonts', `cairo-${i + 1}.woff2`));
  const block = cairoCss.split('@font-face').find((b) => b.includes(`/${file}`));
  const range = block && /unicode-range:\s*([^;]+);/.exec(block);
  if (!range) {
    console.error(`web-vendor: no unicode range for ${file}`);
    process.exit(1);
  }
  css +=
    `@font-face{font-family:'Cairo';font-style:normal;font-display:swap;font-weight:200 1000;` +
    `src:url(./cairo-${i + 1}.woff2) format('woff2');unicode-range:${range[1].trim()};}\n`;
});
put('fonts/cairo.css', css);

// Tailwind: the classes the pages and scripts use, compiled now and inserted by
// /vendor/tailwind.js as one style element, so a phone paints at once instead
// of running the in-browser compiler over the page first.
const tailwind = pkgDir('tailwindcss');
const cli = path.join(pkgDir('@tailwindcss/cli'), 'dist/index.mjs');
const work = `${outDir}.work`;
fs.mkdirSync(work, { recursive: true });
const input = path.join(work, 'input.css');
const output = path.join(work, 'tailwind.css');
const source = (glob) => `@source ${JSON.stringify(path.join(webDir, glob))};\n`;
fs.writeFileSync(
  input,
  `@import ${JSON.stringify(path.join(tailwind, 'index.css'))} source(none);\n` +
    source('*.html') +
    source('*.js') +
    source('src/**/*.js'),
);
try {
  execFileSync(process.execPath, [cli, '-i', input, '-o', output, '--minify'], { stdio: 'pipe' });
} catch (e) {
  console.error(`web-vendor: tailwind failed: ${e.stderr || e.message}`);
  process.exit(1);
}
const compiled = fs.readFileSync(output, 'utf8');
put(
  'tailwind.js',
  '(function(){if(document.getElementById("kestov-tailwind"))return;' +
    'var s=document.createElement("style");s.id="kestov-tailwind";s.textContent=' +
    JSON.stringify(compiled) +
    ';(document.head||document.documentElement).appendChild(s);})();\n',
);
