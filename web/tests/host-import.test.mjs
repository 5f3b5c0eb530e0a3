// Catalogue and invoice-file import in the browser, in node: real .xlsx files
// read by the sheet worker, the header found by its words, the mapping turned
// into products, and the chunks the main device (a fake one here) receives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost } from './browser-env.mjs';
import { NodeWorker, xlsxFile } from './host-worker.mjs';

const host = new FakeHost();
globalThis.location = new URL('http://127.0.0.1:8000/');
globalThis.fetch = host.fetch;
globalThis.Worker = NodeWorker;
await import('../catalog-import.js');
const CI = globalThis.KestovCatalogImport;
await CI.ready;

const CARD = { code: '0000094684', name: 'بنادول', name_ar: 'بنادول', name_en: 'Panadol', selling_price: 10, cost_price: 6, tax_rate: 0, barcode_list: ['111'], gtin_list: [] };
host.on('POST', '/api/catalog/import/lookup', (u, i, body) => {
  const products = body.codes.includes('0000094684') ? { '0000094684': CARD } : {};
  const barcodes = body.barcodes.includes('999') ? { 999: '55' } : {};
  return [200, { success: true, products, barcodes, max_code: 94684 }];
});
host.on('GET', '/api/catalog/next-code', () => [200, { code: 94685 }]);
host.on('GET', '/api/stats', () => [200, { products_count: 1 }]);
host.on('POST', '/api/catalog/import/commit', (u, i, body) => [200, { success: true, updated_count: body.items.filter((x) => x.code).length, new_count: body.items.filter((x) => !x.code).length, skipped_existing_count: 0 }]);
host.on('POST', '/api/catalog/import/finish', () => [200, { success: true }]);

// A sheet with a title row and a blank row above the header, repeated and unnamed columns.
const SHEET = [
  ['قائمة أصناف الصيدلية'],
  [],
  ['Code', 'Name', 'Price', 'Barcode', 'Barcode', null, 'Tax'],
  [94684, 'Panadol Extra', '12', '123;456/789', '', 'x', '15%'],
  [94684, '', '0', '222', '', '', ''],
  ['', 'New cream', '5,000.5', '999', '06221234567890', '', 'exempt'],
  ['', '', '3', '', '', '', ''],
  ['A-7 x', 'Tea', 'abc', 'true', '', '', 'VAT 5'],
];
const MAPPING = { code_col: 'Code', name_en_col: 'Name', selling_price_col: 'Price', tax_rate_col: 'Tax', barcode_cols: ['Barcode', 'Barcode.1'] };

test('the header row is found by its words and the columns are named', async () => {
  const table = await CI.readDataframe(xlsxFile('cards.xlsx', SHEET));
  assert.equal(table.header_row_idx, 2);
  assert.deepEqual(table.columns, ['Code', 'Name', 'Price', 'Barcode', 'Barcode.1', 'عمود_6', 'Tax']);
  assert.equal(table.rows.length, 5);
  assert.equal(table.rows[0].Code, '94684', 'whole numbers as integer text');
  assert.equal(table.rows[3].Name, '', 'blank rows inside the data are kept');

  const grid = CI.tableFromGrid([['a', 'b'], ['x', 'Unnamed: 1', 'nan', 'x'], ['1', '2', '3', '4', '5']]);
  assert.deepEqual(grid.columns, ['x', 'عمود_2', 'عمود_3', 'x.1', 'عمود_5']);
});

test('number, date and boolean cells come out as the texts the mapping sees', async () => {
  const file = xlsxFile('cells.xlsx', [['code', 'name'], [1e16, 0.00001], [1.5, true], [45292.75, 0.5]], (ws) => {
    ws.A4.z = 'yyyy-mm-dd hh:mm';
    ws.B4.z = 'hh:mm:ss';
  });
  const { rows } = await CI.readDataframe(file);
  assert.deepEqual(rows.map((r) => [r.code, r.name]), [
    ['1e+16', '1e-05'],
    ['1.5', 'True'],
    ['2024-01-01 18:00:00', '12:00:00'],
  ]);
});

test('tax cells', () => {
  const cases = [
    ['15%', true, 15],
    ['0.15', true, 15],
    [0.15, true, 15],
    ['VAT 5', true, 5],
    ['exempt', true, 0],
    ['معفى', true, 0],
    ['خاضع', true, 15],
    ['tax included', true, 15],
    ['', false, 0],
    ['<NA>', false, 0],
    ['hello', false, 0],
  ];
  for (const [cell, has, rate] of cases) assert.deepEqual(CI.parseTaxRateCell(cell), { has, rate }, String(cell));
});

test('products from the mapping: padding, splitting, grouping, skipping, conflicts', async () => {
  const table = await CI.readDataframe(xlsxFile('cards.xlsx', SHEET));
  const r = await CI.parseAndValidate(table, MAPPING);
  const [panadol, cream, tea] = r.items;
  assert.equal(r.items.length, 3);
  assert.equal(panadol.code, '0000094684', 'the number 94684 matches the 10-digit card');
  assert.equal(panadol.is_update, true);
  assert.deepEqual(panadol.barcode_list, ['123', '456', '789', '222'], 'split cells and the merged row');
  assert.equal(panadol.selling_price, 12, 'the first non-zero price wins');
  assert.equal(panadol.tax_rate, 15);
  assert.equal(cream.code, '55', 'a code found by a barcode registered on the host');
  assert.deepEqual(cream.gtin_list, ['06221234567890']);
  assert.equal(cream.selling_price, 5000.5);
  assert.equal(cream.tax_rate, 0);
  assert.ok(cream.mapped_fields.includes('tax_rate'));
  assert.equal(tea.code, 'A-7 x');
  assert.deepEqual(tea.barcode_list, [], '"true" is not a barcode');
  assert.equal(tea.tax_rate, 5);
  assert.deepEqual(r.skipped, [{ row_number: 7, reason: 'اسم الصنف فارغ (لم يتم العثور على اسم عربي أو إنجليزي في هذا الصف).' }]);
  assert.equal(r.conflicts, 0, 'a barcode registered for the product the item became is no conflict');
  assert.deepEqual(panadol.mapped_fields, ['code', 'name_en', 'selling_price', 'tax_rate', 'barcode']);

  const noTax = await CI.parseAndValidate(CI.tableFromGrid([['Code', 'Name', 'Tax', 'Barcode'], ['1', 'A', '', '77'], ['2', 'B', '', '77']]), { code_col: 'Code', name_en_col: 'Name', tax_rate_col: 'Tax', barcode_cols: ['Barcode'] });
  assert.ok(!noTax.items[0].mapped_fields.includes('tax_rate'), 'an empty tax cell leaves the card rate alone');
  assert.equal(noTax.conflicts, 1, 'one barcode claimed by two names');
});

test('preview compares updates with the card; only-new mode shows no diff', async () => {
  const table = await CI.readDataframe(xlsxFile('cards.xlsx', SHEET));
  const p = await CI.preview(table, MAPPING, true, 50, false);
  assert.equal(p.existing_count, 1);
  assert.equal(p.new_count, 2);
  assert.equal(p.skipped_count, 1);
  assert.equal(p.total_file_rows, 5);
  const [first, second, third] = p.preview_items;
  assert.equal(first.system_code_preview, '0000094684');
  assert.equal(third.system_code_preview, 'A-7 x');
  assert.equal(second.system_code_preview, '55');
  assert.deepEqual(Object.keys(first.diff), ['selling_price', 'tax_rate', 'name_en', 'barcodes']);
  assert.deepEqual(first.diff.selling_price, { label: 'سعر البيع', old: 10, new: 12 });
  assert.deepEqual([first.diff.tax_rate.old, first.diff.tax_rate.new], ['غير خاضع (0%)', '15% (VAT)']);
  assert.equal(first.diff.name_en.new, 'Panadol Extra');
  assert.deepEqual(first.diff.barcodes, { label: 'الباركودات (وضع الاستبدال)', added: ['123', '456', '789', '222'], removed: ['111'] });
  const onlyNew = await CI.preview(table, MAPPING, false, 50, true);
  assert.equal(onlyNew.updates_count, 0);
  assert.deepEqual(onlyNew.preview_items[0].diff, {});
});

test('commit sends 150 products a request and reports the counts', async () => {
  host.log.length = 0;
  const rows = [['Code', 'Name']];
  for (let i = 1; i <= 301; i++) rows.push([String(100000 + i), 'Item ' + i]);
  const table = CI.tableFromGrid(rows);
  const seen = [];
  const r = await CI.commit(table, { code_col: 'Code', name_en_col: 'Name' }, false, 'big.xlsx', (d, a) => seen.push([d, a]));
  assert.deepEqual(host.calls('/api/catalog/import/commit').map((c) => c.body.items.length), [150, 150, 1]);
  assert.deepEqual(seen, [[150, 301], [300, 301], [301, 301]]);
  assert.equal(host.calls('/api/catalog/import/finish')[0].body.file_name, 'big.xlsx');
  assert.equal(r.message, 'تمت إضافة 0 صنف جديد وتحديث 301 صنف موجود. كارت الصنف كان 1 صنف وبقى 1 صنف. مفيش أي صنف اتمسح.');

  // A refused chunk ends the commit: no finish call.
  host.log.length = 0;
  let calls = 0;
  host.on('POST', '/api/catalog/import/commit', () => (++calls === 2 ? [400, { success: false, message: 'مرفوض' }] : [200, { success: true, new_count: 150 }]));
  await assert.rejects(CI.commit(table, { code_col: 'Code', name_en_col: 'Name' }, false, 'x.xlsx'), /مرفوض/);
  assert.equal(host.calls('/api/catalog/import/finish').length, 0);
});

test('the wizard addresses are answered in the page', async () => {
  const form = new FormData();
  form.append('file', xlsxFile('cards.xlsx', SHEET));
  const up = await (await fetch('/api/catalog/upload-excel', { method: 'POST', body: form })).json();
  assert.equal(up.success, true);
  assert.match(up.file_id, /^catalog_[0-9a-f]{8}_cards\.xlsx$/);
  assert.equal(up.headers.length, 7);

  const preview = await fetch('/api/catalog/preview-import', { method: 'POST', body: JSON.stringify({ file_id: up.file_id, mapping: MAPPING, update_existing: true }) });
  assert.equal((await preview.json()).valid_products_count, 3);

  const stale = await fetch('/api/catalog/preview-import', { method: 'POST', body: JSON.stringify({ file_id: 'catalog_00000000_x.xlsx' }) });
  assert.equal(stale.status, 400);
  assert.equal((await stale.json()).message, 'انتهت صلاحية الملف المرفوع، يرجى رفعه مرة أخرى.');
  const none = await fetch('/api/catalog/upload-excel', { method: 'POST', body: new FormData() });
  assert.equal(none.status, 400);
  assert.equal((await none.json()).message, 'لم يتم إرسال ملف Excel. يرجى اختيار ملف صالح.');
});

test('a text file of 200 scans reaches the invoice import in 80, 80 and 40 rows', async () => {
  host.log.length = 0;
  host.on('POST', '/api/invoice/import/rows', (u, i, body) => [200, { success: true, invoice_id: 42, imported_count: body.rows.length, skipped_count: 0 }]);
  host.on('POST', '/api/invoice/import/finish', (u, i, body) => [200, { success: true, message: 'ok', imported_count: body.imported_count, invoice: { id: 42 } }]);
  const scans = Array.from({ length: 200 }, (_, i) => ' 0106221234567890211000' + i + ' ').join('\r\n') + '\n\n';
  const form = new FormData();
  form.append('file', new File([scans], 'SCANS.TXT'));
  form.append('invoice_id', 'abc');
  const answer = await (await fetch('/api/invoice/upload-file', { method: 'POST', body: form })).json();
  const sent = host.calls('/api/invoice/import/rows');
  assert.deepEqual(sent.map((c) => [c.body.rows.length, c.body.idx_offset, c.body.invoice_id]), [[80, 0, ''], [80, 80, '42'], [40, 160, '42']]);
  assert.deepEqual(sent[0].body.columns, ['qr_code']);
  assert.equal(sent[0].body.rows[0].qr_code, '01062212345678902110000');
  assert.equal(sent[0].body.user_name, 'المسؤول');
  assert.equal(host.calls('/api/invoice/import/finish')[0].body.imported_count, 200);
  assert.equal(answer.invoice.id, 42);

  const empty = new FormData();
  empty.append('file', new File(['\n \n'], 'a.txt'));
  const refused = await fetch('/api/invoice/upload-file', { method: 'POST', body: empty });
  assert.equal(refused.status, 400);
  assert.equal((await refused.json()).message, 'الملف النصي فارغ.');
});
