// The export workbooks, built from sheet data as the main device answers it,
// written as .xlsx and read back with ExcelJS: the layouts other systems
// import (headers, column order, number formats, sheet names) must hold.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import './browser-env.mjs';

const require = createRequire(import.meta.url);
const ExcelJS = require('../node_modules/exceljs');
// The page's own file-saving function, which the module puts itself in front of.
const pageSaves = [];
globalThis.downloadAndTriggerSave = async (...args) => {
  pageSaves.push(args);
  return 'page';
};
const alerts = [];
globalThis.alert = (text) => alerts.push(text);
await import('../excel-export.js');
const X = globalThis.KestovExcel;
await X.ready;

// Builds the workbook of `data`, writes it and reads the file back.
async function roundTrip(data) {
  const buffer = await X.build(ExcelJS, data).xlsx.writeBuffer();
  const wb = new ExcelJS.Workbook();
  await wb.xlsx.load(buffer);
  return wb;
}
const rowValues = (ws, n) => ws.getRow(n).values.slice(1);

test('pyRound rounds ties to even on the decimal expansion', () => {
  const cases = [
    [2.675, 2, 2.67], // the stored double lies below the tie
    [0.125, 2, 0.12],
    [0.375, 2, 0.38],
    [-1.5, 0, -2],
    [2.5, 0, 2],
    [1.005, 2, 1],
    [Infinity, 2, Infinity],
  ];
  for (const [n, d, want] of cases) assert.equal(X.pyRound(n, d), want, `${n} to ${d}`);
});

test('invoice sheet: headers, formats, zebra, widths and a cleaned sheet name', async () => {
  const wb = await roundTrip({
    kind: 'invoice',
    sheet_title: ' Pharma/2026:Dec ',
    rows: [
      { product_code: '000123', name_en: 'PANADOL EXTRA 24 TABS', sales_price: 12, batch_number: 'B1', quantity: 3, unit_price: 8.5, expiry_date: '2027-05-31' },
      { product_code: '77', name_en: '<img src=x onerror=alert(1)>', sales_price: 0, batch_number: '', quantity: 1, unit_price: 0, expiry_date: '' },
    ],
  });
  const ws = wb.getWorksheet('Pharma_2026_Dec');
  assert.ok(ws, 'sheet name with / and : replaced');
  assert.deepEqual(rowValues(ws, 1), ['PRODUCT', 'NAME', 'SALES PRICE', 'BATCH NUMBER', 'QUANTITE', 'UNITPRICE', 'expiry-date']);
  assert.equal(ws.getCell('A2').value, '000123', 'codes stay texts with their zeros');
  assert.equal(ws.getCell('C2').value, 12);
  assert.equal(ws.getCell('C2').numFmt, '#,##0.00');
  assert.equal(ws.getCell('E2').numFmt, '#,##0');
  assert.equal(ws.getCell('E2').font.bold, true);
  assert.equal(ws.getCell('C2').alignment.horizontal, 'right');
  assert.equal(ws.getCell('B2').alignment.horizontal, 'left');
  assert.equal(ws.getCell('B3').value, '<img src=x onerror=alert(1)>');
  assert.equal(ws.getCell('D3').value, null, 'an empty text is an empty cell');
  assert.equal(ws.getCell('A1').fill.fgColor.argb, 'FF1E3A8A');
  assert.equal(ws.getCell('A1').font.color.argb, 'FFFFFFFF');
  assert.equal(ws.getCell('A2').fill.fgColor.argb, 'FFF8FAFC', 'even rows are striped');
  assert.notEqual(ws.getCell('A3').fill?.pattern, 'solid', 'odd rows are not');
  assert.equal(ws.getCell('A3').border.top.color.argb, 'FFCBD5E1');
  assert.equal(ws.getRow(1).height, 28);
  assert.equal(ws.getRow(2).height, 22);
  assert.equal(ws.views[0].state, 'frozen');
  assert.equal(ws.views[0].ySplit, 1);
  // The longest name, "<img src=x onerror=alert(1)>", is 28 characters.
  assert.equal(ws.getColumn(2).width, 32);
  assert.equal(ws.getColumn(3).width, 15, 'header "SALES PRICE" + 4 beats the minimum 14');
  assert.equal(ws.getColumn(1).width, 14);
});

test('sheet names: 40 characters are cut to 31, an empty title takes the kind default', async () => {
  const long = 'A'.repeat(40);
  const cases = [
    [{ kind: 'invoice', sheet_title: long }, 'A'.repeat(31)],
    [{ kind: 'invoice', sheet_title: '  ' }, 'INVOICE'],
    [{ kind: 'invoice_stock', sheet_title: '' }, 'STOCK_COUNT'],
    [{ kind: 'invoice_custom', sheet_title: '', columns: [{ field: 'quantity' }] }, 'INVOICE_EXPORT'],
    [{ kind: 'uncounted', store_no: 'ST-004', data: { store: {}, items: [] } }, 'NOT_FOUND_ST-004'],
    [{ kind: 'uncounted', data: { store: {}, items: [] } }, 'ESTIMATED_NOT_FOUND'],
    [{ kind: 'stocktake', store_no: 'ST-002', details: { store: { store_name: 'رف [1]?' }, items: [], stats: {} } }, 'رف _1__'],
  ];
  for (const [data, name] of cases) {
    const wb = await roundTrip({ rows: [], ...data });
    assert.equal(wb.worksheets[0].name, name, JSON.stringify(data));
  }
});

test('custom invoice without columns is the plain invoice workbook', async () => {
  const rows = [{ product_code: '5', name_en: 'X', sales_price: 1.5, batch_number: 'b', quantity: 2, unit_price: 1, expiry_date: '2028-01-01' }];
  const plain = await roundTrip({ kind: 'invoice', rows });
  const custom = await roundTrip({ kind: 'invoice_custom', rows, columns: [] });
  assert.equal(custom.worksheets[0].name, 'INVOICE');
  for (const n of [1, 2]) assert.deepEqual(rowValues(custom.worksheets[0], n), rowValues(plain.worksheets[0], n));
  assert.equal(custom.worksheets[0].getCell('C2').numFmt, '#,##0.00');

  const chosen = await roundTrip({
    kind: 'invoice_custom',
    location_val: ' Shelf 9 ',
    rows: [{ ...rows[0], location: 'own' }],
    columns: [{ field: 'quantity', header: 'QTY' }, { field: 'location' }, { field: 'mystery' }, {}],
  });
  const ws = chosen.worksheets[0];
  assert.deepEqual(rowValues(ws, 1), ['QTY', 'location', 'mystery', 'COLUMN']);
  assert.equal(ws.getCell('A2').value, 2);
  assert.equal(ws.getCell('A2').font.bold, true);
  assert.equal(ws.getCell('B2').value, 'Shelf 9', 'the sent location wins over the row');
  assert.equal(ws.getCell('C2').value, null, 'unknown fields are empty');
});

test('stock count of an invoice carries the location on every row', async () => {
  const wb = await roundTrip({
    kind: 'invoice_stock',
    sheet_title: 'عد',
    location_val: '  WH-1 ',
    rows: [
      { product_code: '1', name_en: 'A', batch_number: 'L1', expiry_date: '2027-01-01', quantity: 4 },
      { product_code: '2', name_en: 'B', batch_number: 'L2', expiry_date: '2027-02-01', quantity: 1 },
    ],
  });
  const ws = wb.getWorksheet('عد');
  assert.deepEqual(rowValues(ws, 1), ['Product', 'NAME ENGLISH', 'Location', 'Lot/Serial Number', 'Expiry Date', 'Counted quantity']);
  assert.deepEqual(rowValues(ws, 3), ['2', 'B', 'WH-1', 'L2', '2027-02-01', 1]);
  assert.equal(ws.getCell('A1').fill.fgColor.argb, 'FF0F766E');
  assert.equal(ws.getColumn(1).width, 16);
});

test('stocktake: the count sheet and the valuation sheet', async () => {
  const wb = await roundTrip({
    kind: 'stocktake',
    store_no: 'ST-003',
    location_val: 'MAIN',
    details: {
      store: { store_no: 'ST-003', store_name: 'مخزن الأدوية' },
      stats: { system_cost: 1234.5, system_sale: 2000, counted_cost: 1000.125, counted_sale: 1500, diff_cost: -234.375, diff_sale: 0, counted_qty: 1234.6 },
      items: [
        { product_code: '10', product_name: 'Amoxil 500', batch_number: 'ab12', expiry_date: '2027-03-31', counted_qty: 5, system_qty: 3, cost_price: 2.5, selling_price: 4, gtin: '06221234567890', barcode: '', is_new_batch: 0 },
        { product_code: '11', product_name: 'Brufen', batch_number: 'x9', expiry_date: 0, counted_qty: 1.5, system_qty: 0, cost_price: 1.333, selling_price: 2, gtin: '', barcode: '622999', is_new_batch: 1 },
        { product_code: '12', product_name: 'C', batch_number: null, expiry_date: null, counted_qty: 'x', system_qty: 2, cost_price: 0, selling_price: 0 },
      ],
    },
  });
  assert.deepEqual(wb.worksheets.map((w) => w.name), ['مخزن الأدوية', 'AUDIT_VALUATION']);
  const ws = wb.worksheets[0];
  assert.deepEqual(rowValues(ws, 2), ['10', 'Amoxil 500', 'MAIN', 'AB12', '2027-03-31', 5]);
  assert.equal(ws.getCell('F2').numFmt, '#,##0');
  assert.equal(ws.getCell('F3').numFmt, '#,##0.00', 'fractional counts get decimals');
  assert.equal(ws.getCell('E3').value, null, 'a zero expiry is empty');
  assert.equal(ws.getCell('F4').value, 0, 'a count that is not a number is 0');

  const audit = wb.getWorksheet('AUDIT_VALUATION');
  assert.equal(audit.views[0].rightToLeft, true);
  assert.equal(audit.getCell('A1').value, 'تقرير مطابقة الجرد والتكلفة وسعر البيع – مخزن الأدوية (ST-003)');
  assert.equal(audit.getCell('A1').font.size, 13);
  assert.ok(audit.getCell('N1').isMerged);
  assert.equal(audit.getCell('A3').value, 'تكلفة المخزون: 1,234.50 ر.س | بيع: 2,000.00 ر.س');
  assert.equal(audit.getCell('D3').value, 'تكلفة الاستور: 1,000.12 ر.س | بيع: 1,500.00 ر.س');
  assert.equal(audit.getCell('G3').value, 'فرق التكلفة: -234.38 ر.س | فرق البيع: +0.00 ر.س');
  assert.equal(audit.getCell('J3').value, 'إجمالي الكمية الفعلية: 1,235 عبوة');
  assert.equal(audit.getCell('A5').value, 'م');
  assert.equal(audit.getCell('N5').value, 'حالة الباتش');
  assert.deepEqual(rowValues(audit, 6), [1, '10', 'Amoxil 500', '06221234567890', 'AB12', '2027-03-31', 3, 5, 2, 2.5, 4, 12.5, 20, 'مطابق']);
  assert.equal(audit.getCell('D7').value, '622999', 'barcode when there is no GTIN');
  assert.equal(audit.getCell('L7').value, 2, '1.5 × 1.333 rounded to 2 decimals');
  assert.equal(audit.getCell('N7').value, '⚠️ باتش جديد');
  assert.equal(audit.getCell('A7').fill.fgColor.argb, 'FFFEF3C7');
  assert.equal(audit.getCell('H6').font.bold, true);
  assert.equal(audit.getCell('B6').alignment.horizontal, 'right');
  assert.equal(audit.getColumn(3).width, 32);

  const nameless = await roundTrip({ kind: 'stocktake', store_no: 'ST-9', details: { store: {}, items: [], stats: {} } });
  assert.equal(nameless.worksheets[0].name, 'ST-9');
  assert.equal(nameless.getWorksheet('AUDIT_VALUATION').getCell('A1').value, 'تقرير مطابقة الجرد والتكلفة وسعر البيع – None (ST-9)');
});

test('uncounted items: red header, pink zebra, store as location', async () => {
  const wb = await roundTrip({
    kind: 'uncounted',
    store_no: 'ST-001',
    sheet_title: '',
    data: {
      store: { store_name: 'الرف الأول' },
      items: [{ product_code: '7', product_name: 'Zyrtec', batch_number: 'z1', expiry_date: '2026-12-31', system_qty: 4, cost_price: 3, selling_price: 5, total_cost: 12, total_sale: 20 }],
    },
  });
  const ws = wb.getWorksheet('NOT_FOUND_ST-001');
  assert.deepEqual(rowValues(ws, 1), ['Product', 'NAME ENGLISH', 'Location', 'Lot/Serial Number', 'Expiry Date', 'Uncounted quantity', 'Cost Price', 'Sales Price', 'Total Cost', 'Total Sale']);
  assert.deepEqual(rowValues(ws, 2), ['7', 'Zyrtec', 'الرف الأول', 'Z1', '2026-12-31', 4, 3, 5, 12, 20]);
  assert.equal(ws.getCell('A1').fill.fgColor.argb, 'FF991B1B');
  assert.equal(ws.getCell('A2').fill.fgColor.argb, 'FFFFF1F2');
  assert.equal(ws.getCell('F2').numFmt, '#,##0.00');
  assert.ok(!ws.getCell('G2').font.bold);
  assert.equal(ws.getCell('I2').font.bold, true);
});

test('catalogue: chosen fields, text codes, zero rates and fixed widths', async () => {
  assert.deepEqual(X.catalogFields([' Code ', 'code', 'nonsense']), ['code']);
  assert.deepEqual(X.catalogFields('name_ar, BARCODE,extra_gtins'), ['name_ar', 'barcode', 'extra_gtins']);
  assert.equal(X.catalogFields([]).length, 10);

  const wb = await roundTrip({
    kind: 'catalog',
    fields: ['code', 'name_en', 'tax_rate', 'unit_divisions', 'unit', 'category', 'cost_price', 'barcode', 'extra_barcodes', 'all_gtins'],
    rows: [
      { code: '0000094684', name: 'بنادول', name_en: '', tax_rate: 0, unit_divisions: '', unit: '', category: '', unit_price: 3.25, barcode_list: ['0622', '0777', '0888'], gtin_list: [], gtin: '06221111111111' },
      { code: '12', name_en: 'Aspirin', tax_rate: 15, unit_divisions: 0, unit: 'شريط', category: 'مسكن', cost_price: 2, barcode: '5000', gtin_list: ['1', '2'] },
    ],
  });
  const ws = wb.getWorksheet('PRODUCTS_CATALOG');
  assert.deepEqual(rowValues(ws, 1), ['PRODUCT CODE', 'NAME ENGLIS', 'TAX RATE', 'UNIT DIVISIONS', 'UNIT', 'CATEGORY', 'COST PRICE', 'PRIMARY BARCODE', 'EXTRA BARCODES', 'ALL GTINS']);
  const r2 = ws.getRow(2);
  assert.equal(r2.getCell(1).value, '0000094684');
  assert.equal(r2.getCell(1).numFmt, '@');
  assert.equal(r2.getCell(1).font.bold, true);
  assert.equal(r2.getCell(2).value, 'بنادول', 'English name falls back to the name');
  assert.equal(r2.getCell(3).value, 0, 'a zero rate is written as 0');
  assert.equal(r2.getCell(4).value, null, 'empty divisions stay empty');
  assert.equal(r2.getCell(5).value, 'علبة');
  assert.equal(r2.getCell(6).value, 'دواء');
  assert.equal(r2.getCell(7).value, 3.25, 'cost falls back to the unit price');
  assert.equal(r2.getCell(8).value, '0622');
  assert.equal(r2.getCell(9).value, '0777, 0888');
  assert.equal(r2.getCell(10).value, '06221111111111');
  assert.equal(r2.getCell(1).fill.fgColor.argb, 'FFF8FAFC');
  const r3 = ws.getRow(3);
  assert.equal(r3.getCell(4).value, null, 'zero divisions are empty');
  assert.equal(r3.getCell(8).value, '5000');
  assert.equal(r3.getCell(10).value, '1, 2');
  assert.equal(ws.getColumn(2).width, 36);
  assert.equal(ws.getRow(2).height, 20);
  assert.equal(ws.views[0].ySplit, 1);
});

test('an unknown kind is refused', () => {
  assert.throws(() => X.build(ExcelJS, { kind: 'what' }), /نوع تصدير غير معروف/);
});

test("the page's download function: known addresses are built here, others reach it unchanged", async () => {
  assert.equal(globalThis.downloadAndTriggerSave.__kestovHooked, true);
  assert.equal(await globalThis.downloadAndTriggerSave('/api/returns/export?id=3', 'r.xlsx', { a: 1 }), 'page');
  assert.deepEqual(pageSaves, [['/api/returns/export?id=3', 'r.xlsx', { a: 1 }]]);

  const realFetch = globalThis.fetch;
  globalThis.fetch = async () => new Response(JSON.stringify({ success: false, detail: 'نوع تصدير غير معروف' }), { status: 200 });
  try {
    assert.equal(await globalThis.downloadAndTriggerSave('/api/stock/export-excel?store_no=ST-001', 's.xlsx'), false);
  } finally {
    globalThis.fetch = realFetch;
  }
  assert.deepEqual(alerts, ['تعذر إنشاء ملف الإكسيل: نوع تصدير غير معروف']);
  assert.equal(pageSaves.length, 1, 'a refused export does not fall back to the page');
});

test('the catalogue comes page by page into one sheet', async () => {
  const cards = Array.from({ length: 5 }, (_, i) => ({ code: String(i + 1), name_en: 'Card ' + (i + 1) }));
  const offsets = [];
  const toasts = [];
  const saved = [];
  const realFetch = globalThis.fetch;
  const realDocument = globalThis.document;
  globalThis.fetch = async (url, init) => {
    const { kind, params } = JSON.parse(init.body);
    offsets.push(params.offset);
    const rows = kind === 'catalog' ? cards.slice(params.offset, params.offset + 2) : [];
    return new Response(JSON.stringify({ kind, file_name: 'Products_Catalog_x.xlsx', fields: params.fields, rows, total: 5, limit: 2, offset: params.offset }));
  };
  globalThis.showCatalogToast = (t) => toasts.push(t);
  globalThis.ExcelJS = ExcelJS;
  globalThis.document = {
    ...realDocument,
    body: { appendChild: (a) => saved.push(a) },
    createElement: () => ({ style: {}, click() {}, remove() {} }),
  };
  try {
    assert.equal(await X.exportFromUrl('/api/catalog/export-excel?scope=all&fields=code,name_en', 'x.xlsx'), true);
  } finally {
    globalThis.fetch = realFetch;
    globalThis.document = realDocument;
    delete globalThis.showCatalogToast;
  }
  assert.deepEqual(offsets, [0, 2, 4]);
  assert.deepEqual(toasts, ['⏳ جاري تجهيز دليل الأصناف… 2 / 5', '⏳ جاري تجهيز دليل الأصناف… 4 / 5', '✅ تم حفظ ملف الإكسيل في التنزيلات']);
  assert.equal(saved[0].download, 'Products_Catalog_x.xlsx');
  const wb = new ExcelJS.Workbook();
  await wb.xlsx.load(await (await fetch(saved[0].href)).arrayBuffer());
  const ws = wb.getWorksheet('PRODUCTS_CATALOG');
  assert.deepEqual(ws.getColumn(1).values.slice(1), ['PRODUCT CODE', '1', '2', '3', '4', '5']);
});
