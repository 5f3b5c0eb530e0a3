// The sheet reader's Web Worker in node: catalog-import.js run in a context of
// its own with `importScripts` loading SheetJS from node_modules, so the tests
// read real .xlsx files through the same code the pages use.
import fs from 'node:fs';
import vm from 'node:vm';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const readerSource = fs.readFileSync(require.resolve('../node_modules/xlsx/dist/xlsx.full.min.js'), 'utf8');
const moduleSource = fs.readFileSync(new URL('../catalog-import.js', import.meta.url), 'utf8');
export const XLSX = require('../node_modules/xlsx');

export class NodeWorker {
  constructor() {
    const ctx = {
      TextDecoder,
      Uint8Array,
      ArrayBuffer,
      Date,
      console,
      postMessage: (data) => setImmediate(() => this.onmessage && this.onmessage({ data: structuredClone(data) })),
      importScripts: () => vm.runInContext(readerSource, ctx),
    };
    ctx.self = ctx;
    vm.createContext(ctx);
    vm.runInContext(moduleSource, ctx);
    this.ctx = ctx;
  }
  postMessage(data) {
    setImmediate(() => this.ctx.onmessage({ data }));
  }
}

// An .xlsx File from rows of cell values (SheetJS array-of-arrays).
export function xlsxFile(name, rows, edit) {
  const ws = XLSX.utils.aoa_to_sheet(rows);
  if (edit) edit(ws);
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, ws, 'Sheet1');
  return new File([XLSX.write(wb, { type: 'buffer', bookType: 'xlsx' })], name);
}
