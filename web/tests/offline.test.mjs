// The offline layer in node against a main device played by the test: local
// search ranking, which reads the device copy answers, the version cache, the
// outbox and its replay with every kind of answer the main device can give.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost, openPage, post, getJson, sleep } from './browser-env.mjs';

const settle = (ms = 30) => sleep(ms);

const COLS = ['id', 'code', 'name_en', 'name_ar', 'name', 'scientific_name', 'company', 'category', 'selling_price', 'cost_price', 'gtin', 'barcode'];
const PRODUCTS = [
  [1, '00123', 'Panadol Extra', 'بنادول اكسترا', '', 'paracetamol', 'GSK', 'pain', 30, 20, '', '6221111000011'],
  [2, '0000000456', 'Augmentin 1g', 'أوجمنتين', '', '', '', '', 90, 70, '06222222000022', ''],
  [3, '789', 'Vitamin C Panadol', '', '', '', '', '', 10, 5, '', ''],
  [4, '1000', 'Cold Relief', 'كولد', '', '', 'panadol co', '', 15, 9, '', '5551234999'],
  [5, '2000', 'Zinc', '', '', '', '', '', 12, 8, '', '9991234000'],
  [6, '12345', 'Aspirin', '', '', '', '', '', 8, 4, '', ''],
];
const SNAPSHOT = { generated_at: 1765000000000, count: PRODUCTS.length, cols: COLS, products: PRODUCTS, barcodes: [] };
const STORE = { store_no: 'ST-001', store_name: 'الرف الأول', status: 'new' };

const ok = (json, headers) => [200, json, headers];

function mainDevice() {
  return new FakeHost()
    .on('GET', '/base-catalog.json', () => ok(SNAPSHOT))
    .on('GET', '/api/stock/store/details', () => ok({ success: true, store: { ...STORE }, items: [], stats: { store_no: 'ST-001', system_cost: 0, system_sale: 0 } }))
    .on('GET', '/api/stock/offline-pack', () => ok({ success: true, inventory: [] }))
    .on('POST', '/api/stock/scan', (url, init, body) => ok({ success: true, echo: body }));
}

// A page with the catalogue copy and the copy of store ST-001.
async function readyPage(host, options) {
  const offline = await openPage(host, options);
  await offline.downloadCatalog();
  await getJson('/api/stock/store/details?store_no=ST-001');
  await settle();
  return offline;
}

// A request the main device never answers: it ends only when the sender gives
// up on it. The sleep keeps the test process alive meanwhile (the page's own
// timers do not).
function unanswered(init) {
  sleep(6000);
  return new Promise((resolve, reject) => init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
}

const packCode = (serial) => `(01)06221111000011(10)B1(21)${serial}`;

test('local search ranks codes, names and barcodes in the order the host does', async () => {
  const host = mainDevice();
  await readyPage(host);
  const rows = [
    ['00123', 'start', ['00123']], // exact code
    ['123', 'start', ['12345', '00123']], // code start, and the code without its leading zeros; newer first
    ['panadol', 'start', ['00123', '1000', '789']], // English name start, then a field start and a word start
    ['adol', 'start', []], // start mode never matches inside a word
    ['adol', 'contains', ['1000', '789', '00123']], // inside a word: no name starts with it, newest first
    ['pan ext', 'start', ['00123']], // first word at a start, second anywhere
    ['بنادول', 'start', ['00123']], // Arabic name start
    ['اوجمنتين', 'start', ['0000000456']], // hamza forms read as one alef
    ['1234', 'start', ['12345']], // a barcode start is not a barcode inside
    ['1234', 'contains', ['12345', '2000', '1000']], // barcodes containing the digits, after the code match
    ['6221111000011', 'start', ['00123']], // a whole barcode
  ];
  for (const [query, mode, want] of rows) {
    const { body } = await getJson(`/api/catalog/products?query=${encodeURIComponent(query)}&mode=${mode}`);
    assert.deepEqual(body.items.map((p) => p.code), want, `${query} (${mode})`);
    assert.equal(body.total, want.length);
  }
  assert.equal(host.calls('/api/catalog/products').length, 0, 'catalogue searches never reach the main device');
});

test('stock search and product lookup use the copy only while the main device is away', async () => {
  const host = mainDevice()
    .on('GET', '/api/catalog/product', (url) => ok({ success: true, product: { code: url.searchParams.get('code') } }))
    .on('GET', '/api/stock/preinventory-search', () => ok({ items: [{ code: '00123', pre_inventory_stores: [{ store_no: 'ST-001' }] }], total: 1 }));
  await readyPage(host);

  // Reachable: a code the copy lacks may be new on the main device.
  const fresh = await getJson('/api/catalog/product?code=999');
  assert.equal(fresh.status, 200);
  assert.equal(fresh.body.product.code, '999');
  const stock = await getJson('/api/stock/preinventory-search?query=pan');
  assert.ok(stock.body.items[0].pre_inventory_stores, 'stock quantities come from the main device');

  host.down = true;
  const missing = await getJson('/api/catalog/product?code=999');
  assert.equal(missing.status, 404);
  assert.equal(missing.body.message, 'الصنف غير موجود في النسخة المحفوظة على الجهاز');
  const found = await getJson('/api/catalog/product?code=123');
  assert.equal(found.body.product.code, '00123');
  assert.equal(found.body.offline_mode, true);
  const local = await getJson('/api/stock/preinventory-search?query=pan');
  assert.deepEqual(local.body.items.map((p) => p.code), ['00123', '1000', '789']);
});

test('repeated reads come from the cache until the data version moves', async () => {
  let ver = 5;
  const host = mainDevice()
    .on('GET', '/api/sync/version', () => ok({ success: true, ver }))
    .on('GET', '/api/stats', () => ok({ products_count: host.calls('/api/stats').length }, { 'X-Kestov-Ver': String(ver) }))
    .on('GET', '/api/stock/stores', () => ok({ success: true, created_stores: [], counted_stores: [], summary: {} }))
    .on('POST', '/api/catalog/save', () => ok({ success: true, code: '7' }, { 'X-Kestov-Ver': String(++ver) }));
  await openPage(host);

  assert.equal((await getJson('/api/stats')).body.products_count, 1);
  await settle();
  assert.equal((await getJson('/api/stats')).body.products_count, 1, 'same version: the cached answer');
  assert.equal(host.calls('/api/stats').length, 1);

  await post('/api/catalog/save', { code: '7', name_en: 'New' });
  assert.equal((await getJson('/api/stats')).body.products_count, 2, 'a write moved the version: asked again');

  await getJson('/api/stock/stores?q=ST');
  await settle();
  await getJson('/api/stock/stores?q=ST');
  assert.equal(host.calls('/api/stock/stores').length, 2, 'a filtered stores list is never cached');
});

test('scans counted on the device while the main device is away', async () => {
  const host = mainDevice();
  const offline = await readyPage(host);
  host.down = true;

  const first = await (await post('/api/stock/scan', { code: packCode('S1'), store_no: 'ST-001' })).json();
  assert.equal(first.offline_mode, true);
  assert.equal(first.direct_scan, true);
  assert.equal(first.counted_qty, 1);
  assert.ok(first.entry_id < 0, 'a line made on the device has a temporary id');
  const second = await (await post('/api/stock/scan', { code: packCode('S2'), store_no: 'ST-001' })).json();
  assert.equal(second.counted_qty, 2);
  assert.equal(second.store_details.stats.counted_qty, 2);
  assert.equal(second.store_details.stats.counted_sale, 60);

  const again = await (await post('/api/stock/scan', { code: packCode('S1'), store_no: 'ST-001' })).json();
  assert.equal(again.is_duplicate_serial, true, 'a pack counted on this device is refused a second time');

  // A plain 13-digit EAN finds the product stored with the 14-digit GTIN, and asks for the batch.
  const ean = await (await post('/api/stock/scan', { code: '6222222000022', store_no: 'ST-001' })).json();
  assert.equal(ean.requires_batch_entry, true);
  assert.equal(ean.product.code, '0000000456');

  const other = await post('/api/stock/stores/create', { store_name: 'x' });
  assert.equal(other.status, 503, 'other writes need the main device');
  assert.equal(offline.state.offline, true);
  assert.equal(offline.pending(), 2, 'the two counted packs wait; the batch choice queues nothing');
});

// What the main device answers to each replayed scan, in order, and what the
// outbox must hold afterwards: `left` entries still queued, `held` kept as
// refused for the user to send again or let go.
const REPLAYS = [
  { what: 'all accepted', answers: [[200, { success: true }]], left: 0, held: 0, sent: 3, error: '' },
  { what: 'a pack already counted elsewhere goes; the rest still go',
    answers: [[200, { success: true }], [200, { success: false, is_duplicate_serial: true, message: 'العبوة اتجردت من جهاز تاني' }], [200, { success: true }]],
    left: 0, held: 0, sent: 3, error: 'العبوة اتجردت من جهاز تاني' },
  { what: 'a refusal in a success status is kept; the rest still go',
    answers: [[200, { success: true }], [200, { success: false, is_unregistered: true, message: 'الصنف غير مسجل' }], [200, { success: true }]],
    left: 0, held: 1, sent: 3, error: 'الصنف غير مسجل' },
  { what: 'a device-lock refusal is kept', answers: [[403, { success: false, device_locked: true, message: 'مقفول' }], [200, { success: true }]], left: 0, held: 1, sent: 3, error: 'مقفول' },
  { what: 'a store-busy refusal is kept', answers: [[409, { success: false, busy: true, message: 'مشغول' }]], left: 0, held: 3, sent: 3, error: 'مشغول' },
  { what: 'a refusal without a message is kept with its status', answers: [[404, {}]], left: 0, held: 3, sent: 3, error: 'الجهاز الرئيسي رفض العملية (HTTP 404)' },
  { what: 'a batch asked for counted nothing: kept', answers: [[200, { success: true, requires_batch_entry: true }], [200, { success: true }]], left: 0, held: 1, sent: 3, error: 'الجهاز الرئيسي طلب تحديد التشغيلة: اجرد العبوة تاني من الصفحة' },
  { what: 'database away: this and all later entries stay', answers: [[200, { success: true }], [503, { success: false, db_unavailable: true }]], left: 2, held: 0, sent: 2, error: '' },
  { what: 'a failure inside the main device keeps the count', answers: [[500, { success: false, message: 'فشل حفظ العملية' }]], left: 3, held: 0, sent: 1, error: '' },
  { what: 'a gateway failure keeps the count', answers: [[502, {}]], left: 3, held: 0, sent: 1, error: '' },
  { what: 'busy main device keeps the count', answers: [[429, {}]], left: 3, held: 0, sent: 1, error: '' },
  { what: 'connection lost midway', answers: [[200, { success: true }], 'down'], left: 2, held: 0, sent: 2, error: '' },
  { what: 'no answer in time keeps the count', answers: [[200, { success: true }], 'hang'], left: 2, held: 0, sent: 2, error: '' },
];

test('replay sends in order and never loses a count the main device did not take', async () => {
  for (const c of REPLAYS) {
    const host = mainDevice();
    const offline = await readyPage(host);
    host.down = true;
    for (const s of ['S1', 'S2', 'S3']) await post('/api/stock/scan', { code: packCode(s), store_no: 'ST-001' });
    assert.equal(offline.pending(), 3, c.what);

    host.down = false;
    let n = 0;
    host.on('POST', '/api/stock/scan', (url, init, body) => {
      const a = c.answers[Math.min(n++, c.answers.length - 1)];
      if (a === 'down') {
        host.down = true;
        throw new TypeError('Failed to fetch');
      }
      if (a === 'hang') return unanswered(init);
      return [a[0], a[1]];
    });
    const done = await offline.flush(true);
    const sent = host.calls('/api/stock/scan');
    assert.deepEqual(sent.map((x) => x.body.code), ['S1', 'S2', 'S3'].slice(0, c.sent).map(packCode), c.what);
    assert.equal(offline.pending(), c.left, c.what);
    assert.equal(offline.state.held, c.held, c.what);
    assert.equal((await offline.kept()).length, c.held, c.what);
    assert.equal(done, c.left === 0, c.what);
    assert.equal(offline.state.lastError, c.error, c.what);
    assert.equal(offline.state.offline, c.left > 0, c.what);
    for (const x of sent) {
      assert.equal(x.headers.get('Content-Type'), 'application/json', c.what);
      assert.equal(x.headers.get('X-Profile-Id'), '1', c.what);
      assert.match(x.headers.get('X-Entry-Id'), /^[A-Za-z0-9_-]{1,64}$/, c.what);
    }
    assert.equal(new Set(sent.map((x) => x.headers.get('X-Entry-Id'))).size, sent.length, `${c.what}: one id per count`);
  }
});

test('a refused count stays until the user sends it again or lets it go', async () => {
  const host = mainDevice();
  const offline = await readyPage(host);
  host.down = true;
  for (const s of ['S1', 'S2', 'S3']) await post('/api/stock/scan', { code: packCode(s), store_no: 'ST-001' });
  host.down = false;
  let locked = true;
  host.on('POST', '/api/stock/scan', () => (locked ? [403, { success: false, device_locked: true, message: '🔒 الجهاز ده شغال على الستور (ST-003)' }] : ok({ success: true })));
  await offline.flush(true);
  const kept = await offline.kept();
  assert.deepEqual(kept.map((e) => [e.body.code, e.store_no, e.held.status, e.held.message]), ['S1', 'S2', 'S3'].map((s) => [packCode(s), 'ST-001', 403, '🔒 الجهاز ده شغال على الستور (ST-003)']));
  assert.equal(offline.pending(), 0, 'nothing waits to be sent by itself');
  const firstIds = host.calls('/api/stock/scan').map((x) => x.headers.get('X-Entry-Id'));

  // Kept entries do not hold later counts back.
  const live = await (await post('/api/stock/scan', { code: packCode('S4'), store_no: 'ST-001' })).json();
  assert.equal(live.offline_mode, undefined);
  assert.equal(offline.state.held, 3);

  // Letting one go; sending the others again once the host takes them.
  await offline.discard(kept[0].seq);
  assert.equal(offline.state.held, 2);
  // The pack let go was never counted: scanned again on the device, it counts.
  host.down = true;
  const rescanned = await (await post('/api/stock/scan', { code: packCode('S1'), store_no: 'ST-001' })).json();
  assert.equal(rescanned.success, true, rescanned.message);
  assert.equal(offline.pending(), 1);
  host.down = false;
  locked = false;
  const before = host.calls('/api/stock/scan').length;
  assert.equal(await offline.resend(), true);
  const again = host.calls('/api/stock/scan').slice(before);
  assert.deepEqual(again.map((x) => x.body.code), [packCode('S2'), packCode('S3'), packCode('S1')], 'in the order they were counted');
  // The host refused the first sendings: sent again, each is a new write to it.
  const againIds = again.map((x) => x.headers.get('X-Entry-Id'));
  for (const id of againIds) assert.ok(id && !firstIds.includes(id), 'a count sent again goes under a new id');
  assert.equal(new Set(againIds).size, againIds.length);
  assert.equal(offline.state.held, 0);
  assert.equal((await offline.kept()).length, 0);
});

test('a counting write left unanswered is counted on the device and replayed under the same id', async () => {
  const host = mainDevice();
  const offline = await readyPage(host);
  let hang = true;
  host.on('POST', '/api/stock/scan', (url, init) =>
    hang ? unanswered(init) : ok({ success: true }),
  );
  const started = Date.now();
  const answer = await (await post('/api/stock/scan', { code: packCode('S1'), store_no: 'ST-001' })).json();
  const waited = Date.now() - started;
  assert.equal(answer.offline_mode, true);
  assert.equal(answer.counted_qty, 1);
  assert.ok(waited < 8000, `answered after ${waited} ms`);
  assert.equal(offline.pending(), 1);
  // The next scan right after does not wait on the link again.
  const next = Date.now();
  assert.equal((await (await post('/api/stock/scan', { code: packCode('S2'), store_no: 'ST-001' })).json()).offline_mode, true);
  assert.ok(Date.now() - next < 1000, 'counted on the device at once');

  hang = false;
  assert.equal(await offline.flush(true), true);
  const calls = host.calls('/api/stock/scan');
  const ids = calls.map((x) => x.headers.get('X-Entry-Id'));
  assert.deepEqual(calls.map((x) => x.body.code), [packCode('S1'), packCode('S1'), packCode('S2')]);
  assert.equal(ids[1], ids[0], 'the replay carries the id of the first sending');
  assert.notEqual(ids[2], ids[0]);
});

test('a new scan first replays the waiting ones and then goes to the main device', async () => {
  const host = mainDevice();
  const handlers = [];
  const offline = await readyPage(host, { realtime: { connected: false, onEvent: (h) => handlers.push(h) } });
  host.down = true;
  await post('/api/stock/scan', { code: packCode('S1'), store_no: 'ST-001' });
  await post('/api/stock/scan', { code: packCode('S2'), store_no: 'ST-001' });
  host.down = false;
  host.on('POST', '/api/stock/scan', (url, init, body) =>
    body.light
      ? ok({ success: true, light: true, entry: { id: 41, product_code: '00123', batch_number: 'b1', counted_qty: 3, cost_price: 20, selling_price: 30 } })
      : ok({ success: true }),
  );
  const answer = await (await post('/api/stock/scan', { code: packCode('S3'), store_no: 'ST-001' })).json();
  assert.deepEqual(host.calls('/api/stock/scan').map((x) => [x.body.code, !!x.body.light]), [
    [packCode('S1'), false],
    [packCode('S2'), false],
    [packCode('S3'), true],
  ]);
  assert.equal(offline.pending(), 0);
  assert.equal(answer.light, undefined);
  assert.equal(answer.entry, undefined);
  // The line from the main device replaces the ones made on the device.
  assert.deepEqual(answer.store_details.items.map((l) => [l.id, l.batch_number, l.product_name]), [[41, 'B1', 'Panadol Extra']]);
  assert.equal(answer.store_details.stats.counted_qty, 3);

  // Within a minute of its own write the page reads the store from the device,
  // until another device or tab changes that store.
  const details = await getJson('/api/stock/store/details?store_no=ST-001');
  assert.equal(details.body.from_device, true);
  const own = globalThis.sessionStorage.getItem('kestov_client_id');
  for (const h of handlers) h({ type: 'stock_scan', payload: { store_no: 'ST-001', client_id: own }, profile_id: 1 });
  assert.equal((await getJson('/api/stock/store/details?store_no=ST-001')).body.from_device, true, 'its own write changes nothing');
  for (const h of handlers) h({ type: 'stock_scan', payload: { store_no: 'ST-001', client_id: 'cother123' }, profile_id: 1 });
  assert.equal((await getJson('/api/stock/store/details?store_no=ST-001')).body.from_device, undefined);
});

test("a count answered in short carries the store's book figures of what it now counts", async () => {
  const inventory = [
    { product_code: '00123', batch_number: 'B1', system_qty: 5, cost_price: 20, selling_price: 30 },
    { product_code: '00123', batch_number: 'B2', system_qty: 3, cost_price: 21, selling_price: 31 },
    { product_code: '789', batch_number: 'X', system_qty: 2, cost_price: 5, selling_price: 10 },
  ];
  const line = (qty) => ({ id: 41, product_code: '00123', batch_number: 'B1', counted_qty: qty, cost_price: 20, selling_price: 30 });
  const host = mainDevice()
    .on('GET', '/api/stock/offline-pack', () => ok({ success: true, inventory }))
    .on('GET', '/api/stock/stores', () => ok({ success: true, created_stores: [{ store_no: 'ST-001', system_cost: 0, system_sale: 0 }], summary: {} }))
    .on('POST', '/api/stock/scan', (url, init, body) => ok({ success: true, light: body.light, entry: line(1) }))
    .on('POST', '/api/stock/update-qty', (url, init, body) => ok({ success: true, light: body.light, entry: line(body.quantity) }));
  await readyPage(host);
  await getJson('/api/stock/stores');
  const figures = (s) => [s.system_qty, s.system_cost, s.system_sale, s.counted_cost, s.diff_cost];

  const counted = await (await post('/api/stock/scan', { code: packCode('S1'), store_no: 'ST-001' })).json();
  assert.equal(host.calls('/api/stock/scan')[0].body.light, true);
  // Both batches of the product, not the other product.
  assert.deepEqual(figures(counted.store_details.stats), [8, 163, 243, 20, -143]);
  // The stores list read from the copies: the product's quantity at its highest price.
  const list = (await getJson('/api/stock/stores')).body;
  assert.deepEqual([list.created_stores[0].system_cost, list.created_stores[0].system_sale, list.summary.total_system_cost], [168, 248, 168]);

  const zeroed = await (await post('/api/stock/update-qty', { store_no: 'ST-001', entry_id: 41, quantity: 0 })).json();
  assert.deepEqual(figures(zeroed.store_details.stats), [0, 0, 0, 0, 0], 'a line counted back to zero leaves the book');

  // Without a general stock copy the whole answer is asked for.
  const bare = mainDevice().on('GET', '/api/stock/offline-pack', () => [500, { success: false }]);
  await readyPage(bare);
  await post('/api/stock/scan', { code: packCode('S2'), store_no: 'ST-001' });
  assert.equal(bare.calls('/api/stock/scan')[0].body.light, undefined);
});

test("a count's answer reads the same from its text and its body, whichever way the main device answered", async () => {
  const inventory = [{ product_code: '00123', batch_number: 'B1', system_qty: 5, cost_price: 20, selling_price: 30 }];
  const cases = [
    // [what the main device answers, status, whether the layer hands its text]
    [{ success: true, light: true, entry: { id: 41, product_code: '00123', batch_number: 'B1', counted_qty: 2, cost_price: 20, selling_price: 30 } }, 200, true],
    [{ success: false, is_duplicate_serial: true, serial: 'S1', message: 'مكرر' }, 200, true], // a refusal, handed on as it came
    [{ success: true, requires_batch_entry: true, product_code: '00123' }, 200, true], // a full answer, not a light one
    [{ success: false, message: 'not allowed' }, 403, false], // not a success status: the host's own answer
  ];
  for (const [reply, status, made] of cases) {
    const host = mainDevice()
      .on('GET', '/api/stock/offline-pack', () => ok({ success: true, inventory }))
      .on('POST', '/api/stock/scan', () => [status, reply, { 'X-Kestov-Ver': '77' }]);
    const offline = await readyPage(host);
    const res = await post('/api/stock/scan', { code: packCode('S1'), store_no: 'ST-001' });
    const text = offline.answerText(res);
    const body = await res.text();
    const what = JSON.stringify(reply);
    assert.equal(host.calls('/api/stock/scan')[0].body.light, true, what);
    assert.equal(res.status, status, what);
    assert.equal(res.headers.get('X-Kestov-Ver'), '77', what);
    assert.equal(text !== null, made, what);
    if (made) assert.equal(text, body, what);
    const answer = JSON.parse(body);
    if (reply.light) assert.equal(answer.store_details.items[0].id, 41, what);
    else assert.deepEqual(answer, reply, what);
  }
});

test("an answer the layer made reads as any answer's body: once, by json() or text(), a clone only before", async () => {
  const host = mainDevice();
  const offline = await readyPage(host);
  const url = '/api/catalog/products?mode=contains&query=panadol';
  const want = (await (await fetch(url)).clone().json()).items.map((p) => p.code);
  assert.deepEqual(want, ['00123', '1000', '789']);
  // [how the body is read first, then second]
  const reads = [
    ['json', 'json'],
    ['text', 'json'],
    ['json', 'text'],
    ['clone', 'json'],
  ];
  for (const [first, second] of reads) {
    const res = await fetch(url);
    const text = offline.answerText(res);
    assert.equal(res.bodyUsed, false, first);
    if (first === 'clone') {
      assert.deepEqual(JSON.parse(await res.clone().text()), JSON.parse(text), first);
      assert.equal(res.bodyUsed, false, 'a clone leaves the answer unread');
    } else {
      const got = await res[first]();
      assert.deepEqual((first === 'json' ? got : JSON.parse(got)).items.map((p) => p.code), want, first);
      assert.equal(res.bodyUsed, true, first);
      assert.throws(() => res.clone(), TypeError, `${first}: no clone of a read answer`);
      await assert.rejects(res[second](), TypeError, `${first} then ${second}: read once`);
    }
    if (first === 'clone') assert.deepEqual((await res[second]()).items.map((p) => p.code), want);
    assert.equal(offline.answerText(res), text, 'the text stays for the page');
  }
  assert.equal(offline.answerText(new Response('{}')), null, 'an answer from the network has no made text');
});

test('the general stock copy is dropped when the general stock changes', async () => {
  const handlers = [];
  const host = mainDevice().on('POST', '/api/stock/upload/finish', () => ok({ success: true, store_details: null }));
  await readyPage(host);
  assert.equal(host.calls('/api/stock/offline-pack').length, 1);
  await getJson('/api/stock/store/details?store_no=ST-001');
  await settle();
  assert.equal(host.calls('/api/stock/offline-pack').length, 1, 'a day-old pack is kept');

  await post('/api/stock/upload/finish', { store_no: 'ST-002', upload_id: 'u1' });
  await settle();
  await getJson('/api/stock/store/details?store_no=ST-001');
  await settle();
  assert.equal(host.calls('/api/stock/offline-pack').length, 2, 'an upload to any store drops the pack');

  globalThis.KestovRealtime = { connected: false, onEvent: (h) => handlers.push(h) };
  await settle(1600);
  assert.ok(handlers.length >= 1, 'the layer hooks the realtime module that loaded after it');
  for (const h of handlers) h({ type: 'inventory_cleared', payload: {}, profile_id: 1 });
  await settle();
  await getJson('/api/stock/store/details?store_no=ST-001');
  await settle();
  assert.equal(host.calls('/api/stock/offline-pack').length, 3, 'a general-stock event of another device drops it too');
});

test('offline batch choice from the general stock, and saves that the main device can place', async () => {
  const inventory = [
    { product_code: '00123', barcode: '6221111000011', batch_number: 'b1', expiry_date: '2027-01-31', system_qty: 5, cost_price: 20, selling_price: 30 },
    { product_code: '00123', barcode: '6221111000011', batch_number: 'B2', expiry_date: '2028-03-31', system_qty: 3, cost_price: 21, selling_price: 31 },
  ];
  const host = mainDevice()
    .on('GET', '/api/stock/offline-pack', () => ok({ success: true, inventory }))
    .on('GET', '/api/stock/store/details', () =>
      ok({
        success: true,
        store: { ...STORE },
        items: [{ id: 7, product_code: '00123', batch_number: 'B1', expiry_date: '2027-01-31', system_qty: 5, counted_qty: 2, cost_price: 20, selling_price: 30, is_new_batch: 0 }],
        stats: { store_no: 'ST-001', system_cost: 160, system_sale: 243 },
      }),
    );
  const offline = await readyPage(host);
  host.down = true;

  // A plain barcode: the batches of the general stock, the counted one filled in.
  const choice = await (await post('/api/stock/scan', { code: '6221111000011', store_no: 'ST-001' })).json();
  assert.equal(choice.requires_batch_entry, true);
  assert.deepEqual(choice.batches.map((b) => [b.batch_number, b.system_qty, b.counted_qty, b.entry_id]), [
    ['B1', 5, 2, 7],
    ['B2', 3, 0, null],
  ]);
  assert.equal(offline.pending(), 0, 'a batch choice queues nothing');

  // A new batch saved on the device: its line has a temporary id, which the
  // main device cannot know, so the queued save names product and batch only.
  const saved = await (await post('/api/stock/save-batch-qty', { store_no: 'ST-001', product_code: '00123', entry_id: null, batch_number: 'new9', expiry_date: '12/2029', counted_qty: 4 })).json();
  assert.ok(saved.entry_id < 0);
  const again = await (await post('/api/stock/save-batch-qty', { store_no: 'ST-001', product_code: '00123', entry_id: saved.entry_id, batch_number: 'NEW9', counted_qty: 6 })).json();
  assert.equal(again.entry_id, saved.entry_id);
  const line = again.store_details.items.find((l) => l.id === saved.entry_id);
  assert.equal(line.counted_qty, 6);
  assert.equal(line.is_new_batch, 1);
  const updated = await (await post('/api/stock/update-qty', { store_no: 'ST-001', entry_id: saved.entry_id, quantity: 8 })).json();
  assert.equal(updated.store_details.stats.counted_qty, 10);
  const onHostLine = await (await post('/api/stock/update-qty', { store_no: 'ST-001', entry_id: 7, quantity: 3 })).json();
  assert.equal(onHostLine.store_details.stats.counted_qty, 11);

  host.down = false;
  host.on('POST', '/api/stock/save-batch-qty', () => ok({ success: true })).on('POST', '/api/stock/update-qty', () => ok({ success: true }));
  await offline.flush(true);
  const sent = host.log.filter((c) => c.method === 'POST').map((c) => [c.path, c.body.entry_id, c.body.counted_qty]);
  assert.deepEqual(sent, [
    ['/api/stock/save-batch-qty', null, 4], // as the page sent it
    ['/api/stock/save-batch-qty', undefined, 6], // the temporary id left out
    ['/api/stock/save-batch-qty', undefined, 8],
    ['/api/stock/update-qty', 7, undefined],
  ]);
});

test('a catalogue-wide change page moves the cursor on and leaves the copy as it is', async () => {
  const since = [];
  const pages = [
    { success: true, full_reset: true, changed_codes: [], cols: COLS, products: [], barcodes: [], max_ts: 1765000100, more: true },
    { success: true, changed_codes: ['789'], cols: ['code', 'name_en', 'id'], products: [['789', 'Vitamin C 1000', 3]], barcodes: [['789', '7000000000001', 0]], max_ts: 1765000200, more: false },
  ];
  const host = mainDevice()
    .on('GET', '/base-catalog.version.json', () => ok({ generated_at: SNAPSHOT.generated_at, count: PRODUCTS.length }))
    .on('GET', '/api/catalog/changes', (url) => {
      since.push(Number(url.searchParams.get('since_ts')));
      return ok(pages[since.length - 1] || { success: true, changed_codes: [], products: [], max_ts: 1765000200, more: false });
    });
  const offline = await readyPage(host);
  assert.deepEqual(since, [SNAPSHOT.generated_at / 1000, 1765000100], 'the reset page is skipped and the next one asked from its time');
  const { body } = await getJson('/api/catalog/products?query=vitamin');
  assert.deepEqual(body.items.map((p) => [p.code, p.name_en, p.barcode_list]), [['789', 'Vitamin C 1000', ['7000000000001']]]);
  await offline.downloadCatalog();
  assert.equal(since.at(-1), 1765000200);
});

test('a catalogue whose products have codes only is searched by its codes, before and after its word index is made', async () => {
  const products = [[2, '5001', null, '', null, null, null, null, 1, 1, '6220000000022', ''], [1, '5002', '', null, '', '', '', '', 1, 1, '', '']];
  const host = new FakeHost().on('GET', '/base-catalog.json', () => ok({ ...SNAPSHOT, count: products.length, products }));
  await readyPage(host);
  for (const [query, want] of [['500', ['5001', '5002']], ['a', []], ['62200000', ['5001']]]) {
    const { body } = await getJson(`/api/catalog/products?query=${query}&mode=contains`);
    assert.deepEqual(body.items.map((p) => p.code), want, query);
  }
});

test('searches read the same from the search indexes as from the texts before the indexes are made', async () => {
  // 64 cards: every English name holds "tab" (a long list of products), the
  // numbers of the names share digits (one-letter searches), every card a
  // GTIN of 14 digits; the odd ones an Arabic name, ids newest first.
  const products = [];
  for (let i = 64; i >= 1; i--) {
    products.push([i, String(i).padStart(5, '0'), `Tab ${i}`, i % 2 ? 'بنادول' : 'شراب', '', '', '', '', 1, 1, '06221234' + String(i).padStart(6, '0'), '']);
  }
  const host = new FakeHost().on('GET', '/base-catalog.json', () => ok({ ...SNAPSHOT, count: products.length, products }));
  const offline = await openPage(host);
  await offline.downloadCatalog();
  const codes = (...ids) => ids.map((i) => String(i).padStart(5, '0'));
  const range = (from, to) => Array.from({ length: from - to + 1 }, (_, k) => from - k);
  const rows = [
    ['t', 'contains', 64, codes(64, 63, 62)], // every name_en starts with it
    ['ب', 'start', 32, codes(63, 61, 59)], // the Arabic name of the odd ones
    ['ب', 'contains', 64, codes(63, 61, 59)], // the odd ones rank before the others, whose name holds it inside
    ['tab 1', 'contains', 16, codes(61, 51, 41)], // a long list and a letter in many words
    ['ta', 'start', 64, codes(64, 63, 62)],
    ['0622123400001', 'start', 10, codes(...range(19, 17))], // digits past the twelfth
    ['1234000011', 'contains', 1, codes(11)], // inside a GTIN
    ['1234000011', 'start', 0, []], // only at the start of a code in start mode
    ['23400006', 'contains', 5, codes(64, 63, 62)],
    ['6', 'contains', 11, codes(6, 64, 63)], // a code starting with it first, then the names holding it (one digit is no barcode search)
  ];
  // At once (the indexes are not made yet) and after the page has made them.
  for (const when of ['before', 'after']) {
    if (when === 'after') await settle(500);
    for (const [query, mode, total, first] of rows) {
      const { body } = await getJson(`/api/catalog/products?query=${encodeURIComponent(query)}&mode=${mode}&limit=3`);
      assert.deepEqual([body.total, body.items.map((p) => p.code)], [total, first], `${query} (${mode}, ${when})`);
    }
  }
});
