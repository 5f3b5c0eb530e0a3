// The general-stock upload in node, with the offline layer in front of a
// played main device: a file without any code column is refused before the
// stock changes, and a replace upload started while the main device is away
// is kept and later sent as the replace the user chose.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost, openPage, sleep } from './browser-env.mjs';
import { NodeWorker, xlsxFile } from './host-worker.mjs';

const host = new FakeHost();
globalThis.Worker = NodeWorker;
await openPage(host, { href: 'http://127.0.0.1:8000/' });
await import('../catalog-import.js');
await import('../profile.js');
const P = globalThis.KestovProfiles;
await globalThis.KestovCatalogImport.ready;

let added = (body) => body.rows.length;
host.on('POST', '/api/stock/upload/detect', () => [200, { success: true, header_row_idx: 0, col_idx: { code: 0 } }]);
host.on('POST', '/api/stock/upload/rows', (u, i, body) => [200, { success: true, added_count: added(body) }]);
host.on('POST', '/api/stock/upload/finish', (u, i, body) => [200, { success: true, message: 'تم رفع ' + body.total_added }]);

const sheet = () => xlsxFile('stock.xlsx', [['Code', 'Qty'], ['1001', 3], ['1002', 4]]);

test('a file in which the main device finds no product is refused and never finished', async () => {
  host.log.length = 0;
  added = () => 0;
  await assert.rejects(P.uploadStockFile(sheet(), 'ST-001', null, {}), { message: 'مالقيتش أي صنف في الملف (لازم يكون فيه عمود كود الصنف أو الباركود).' });
  assert.equal(host.calls('/api/stock/upload/finish').length, 0);
  added = (body) => body.rows.length;
});

test('an upload made while the main device is away is queued and later sent in the mode the user chose', async () => {
  for (const mode of ['replace', 'update']) {
    host.log.length = 0;
    host.down = true;
    const queued = await P.uploadStockFile(sheet(), 'ST-002', null, { mode });
    assert.equal(queued.queued, true);
    assert.equal(queued.message, '📴 الجهاز الرئيسي مش متاح دلوقتي: الملف (stock.xlsx) اتحفظ وهيترفع تلقائياً أول ما الاتصال يرجع.');
    assert.equal(globalThis.KestovOffline.pending(), 1);

    host.down = false;
    await globalThis.KestovOffline.flush(true);
    await sleep(50);
    const rows = host.calls('/api/stock/upload/rows');
    assert.deepEqual(rows.map((c) => [c.body.store_no, c.body.rows]), [['ST-002', [['1001', 3], ['1002', 4]]]]);
    const finish = host.calls('/api/stock/upload/finish');
    assert.equal(finish.length, 1, 'sent once, not queued again');
    assert.equal(finish[0].body.replace_existing, mode === 'replace', mode);
    assert.equal(finish[0].body.total_added, 2);
    assert.equal(globalThis.KestovOffline.pending(), 0);
  }
});
