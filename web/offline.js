// The offline layer: stands between the pages and the main device's API.
// It answers catalogue searches from the device's own catalogue copy, serves
// unchanged reads from a cache keyed by the main device's data version, keeps
// a copy of every store the page opened, counts scans on the device while the
// main device cannot be reached, and replays those counts in order from an
// outbox once it answers again. Publishes KestovOffline.
(function () {
  'use strict';
  if (window.__kestovOffline) return;
  window.__kestovOffline = true;

  // Raised with every change of the served scripts: pages and this layer load
  // scripts with it, so a new page never runs with scripts kept from before.
  const WEB_VERSION = '20261217-1';

  // The device module's fetch: adds the device id (and its secret).
  const baseFetch = window.fetch.bind(window);

  const FRESH_MS = 60000;
  const VERSION_TRUST_MS = 10000;
  const VERSION_TIMEOUT_MS = 2500;
  const CATALOG_SPACING_MS = 10 * 60 * 1000;
  const PACK_MAX_AGE_MS = 24 * 60 * 60 * 1000;
  const SERIALS_KEPT = 5000;
  // A counting write whose answer has not come in this time is taken as lost
  // on a link that dropped with the request in flight: it is counted on the
  // device and queued under its entry id, which makes the host count it once
  // even when the first sending did arrive. A scan on the pharmacy's network
  // is answered in well under a second; a counter waits no longer than this.
  const WRITE_ANSWER_MS = 4000;
  // What the host takes as an entry id (the same on the first sending and on every replay).
  const ENTRY_ID = /^[A-Za-z0-9_-]{1,64}$/;
  // After a write went unanswered, counting writes behind queued ones are
  // counted on the device at once for this long, instead of each first
  // waiting out a replay on a link that just swallowed one; the replay's own
  // triggers (an answer from the host, the timers, the browser's online
  // event) go on meanwhile. A link that fails at once is simply tried again.
  const LINK_REST_MS = 10000;
  const NEEDS_ONLINE =
    'العملية دي محتاجة اتصال بالجهاز الرئيسي. الجرد (المسح وإدخال الكميات) شغال بدون اتصال وبيتزامن تلقائياً.';
  const MSG_NO_STORE_COPY = 'الاستور ده لسه متحفظش على الجهاز: افتحه مرة وانت متصل بالإنترنت.';
  const MSG_NO_CATALOG = 'دليل الأصناف لسه متحملش على الجهاز: افتح البرنامج مرة وانت متصل بالإنترنت.';

  const LOCAL_FIRST = new Set(['/api/catalog/products', '/api/stock/preinventory-search', '/api/catalog/product']);
  // Answered from the copy only while the main device is unreachable: their
  // answers carry stock data the copy does not hold, and a code missing from
  // the copy may have been added on the main device since.
  const LOCAL_ONLY_OFFLINE = new Set(['/api/stock/preinventory-search', '/api/catalog/product']);
  const VERSIONED = new Set([
    '/api/stats', '/api/profiles', '/api/invoice/active', '/api/invoices/list', '/api/invoices/get',
    '/api/stock/uncounted', '/api/stock/trash', '/api/stock/stores', '/api/stock/store/details',
  ]);
  const GENERIC_GET = new Set([
    '/api/stats', '/api/profiles', '/api/invoice/active', '/api/invoices/list', '/api/stock/uncounted',
    '/api/stock/trash', '/api/network-info',
  ]);
  const QUEUEABLE = new Set(['/api/stock/scan', '/api/mobile/scan', '/api/stock/save-batch-qty', '/api/stock/update-qty']);
  const CATALOG_WRITES = new Set(['/api/catalog/save', '/api/catalog/delete', '/api/catalog/import/finish']);
  // Events after which the general stock differs from the offline pack.
  const GENERAL_STOCK_EVENTS = new Set(['inventory_uploaded', 'inventory_cleared', 'stock_settled', 'stock_reset']);
  // This page's writes after which the general stock differs (its own events are not heard).
  const GENERAL_STOCK_WRITES = new Set([
    '/api/stock/upload/finish', '/api/stock/clear-inventory', '/api/stock/settle', '/api/stock/commit-bulk', '/api/stock/stores/commit-all',
  ]);

  // `pending`: outbox entries waiting to be sent; `held`: entries the host
  // refused, kept on the device until the user sends them again or lets them go.
  const state = { offline: false, pending: 0, held: 0, syncing: false, lastError: '' };

  // ---------------------------------------------------------------- ids

  function storedPid() {
    try {
      return localStorage.getItem('kestov_profile_id') || '1';
    } catch {
      return '1';
    }
  }

  function newClientId() {
    return 'c' + Math.random().toString(36).slice(2, 10).padEnd(8, '0');
  }
  const CLIENT_ID = (() => {
    try {
      let id = sessionStorage.getItem('kestov_client_id');
      if (!id) {
        id = newClientId();
        sessionStorage.setItem('kestov_client_id', id);
      }
      return id;
    } catch {
      return newClientId();
    }
  })();

  // The id of one counting write, made when the write is made and sent with
  // it (X-Entry-Id) on the first sending and on every replay.
  function newEntryId() {
    try {
      const bytes = crypto.getRandomValues(new Uint8Array(16));
      return 'e' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    } catch {
      return 'e' + Date.now().toString(36) + Math.random().toString(36).slice(2, 12);
    }
  }

  // ---------------------------------------------------------------- storage

  const mem = { kv: new Map(), outbox: [], seq: 1 };
  let dbPromise = null;

  function openDb() {
    if (dbPromise) return dbPromise;
    dbPromise = new Promise((resolve) => {
      try {
        if (!window.indexedDB) return resolve(null);
        const req = indexedDB.open('kestov-offline', 1);
        req.onupgradeneeded = () => {
          const db = req.result;
          if (!db.objectStoreNames.contains('kv')) db.createObjectStore('kv');
          if (!db.objectStoreNames.contains('outbox')) db.createObjectStore('outbox', { keyPath: 'seq', autoIncrement: true });
        };
        req.onsuccess = () => resolve(req.result);
        req.onerror = () => resolve(null);
        req.onblocked = () => resolve(null);
      } catch {
        resolve(null);
      }
    });
    return dbPromise;
  }

  // One operation in a transaction of its own; null when the database cannot do it.
  async function idb(storeName, mode, op) {
    const db = await openDb();
    if (!db) return { ok: false };
    return new Promise((resolve) => {
      try {
        const tx = db.transaction(storeName, mode);
        const req = op(tx.objectStore(storeName));
        let value;
        req.onsuccess = () => (value = req.result);
        tx.oncomplete = () => resolve({ ok: true, value });
        tx.onerror = () => resolve({ ok: false });
        tx.onabort = () => resolve({ ok: false });
      } catch {
        resolve({ ok: false });
      }
    });
  }

  // Values read on every count and written on every answer (store copies,
  // the stores list, the general stock copy, serials, the catalogue's
  // bookkeeping) are kept in memory as well, so that a count never waits
  // for the database: their writes go behind the answer, and of several
  // writes of one key before the database takes it only the last is made.
  // A write in another tab drops this tab's memory value (see `tabs`).
  const HOT = /^(details|laststore|stores|pack|serials):|^catalog_meta$/;
  const hot = new Map();
  const hotWrites = new Map();
  let hotChanges = 0;

  async function kvGet(key) {
    // The memory copy holds only what the database could not take.
    if (mem.kv.has(key)) return mem.kv.get(key);
    if (hot.has(key)) return hot.get(key);
    const changes = hotChanges;
    const r = await idb('kv', 'readonly', (s) => s.get(key));
    const value = r.ok && r.value !== undefined ? r.value : null;
    // A write made while the database was read is newer than what it gave.
    if (r.ok && HOT.test(key) && changes === hotChanges) hot.set(key, value);
    return hot.has(key) ? hot.get(key) : value;
  }
  async function storeValue(key, value) {
    const r = await idb('kv', 'readwrite', (s) => s.put(value, key));
    if (r.ok) mem.kv.delete(key);
    else mem.kv.set(key, value);
    if (r.ok && HOT.test(key)) tellTabs({ key });
  }
  function kvSet(key, value) {
    // Without a database everything lives in memory, from this moment.
    if (!window.indexedDB) {
      mem.kv.set(key, value);
      return Promise.resolve();
    }
    if (!HOT.test(key)) return storeValue(key, value);
    hot.set(key, value);
    hotChanges++;
    const waiting = hotWrites.get(key);
    if (waiting) {
      waiting.value = value;
      return waiting.done;
    }
    const w = { value };
    w.done = new Promise((resolve) =>
      setTimeout(() => {
        hotWrites.delete(key);
        if (w.value === undefined) return resolve();
        storeValue(key, w.value).then(resolve, resolve);
      }, 0),
    );
    hotWrites.set(key, w);
    return w.done;
  }
  async function kvDel(key) {
    mem.kv.delete(key);
    if (HOT.test(key)) {
      // Known absent from now on; a write still waiting is made first.
      hot.set(key, null);
      hotChanges++;
      const waiting = hotWrites.get(key);
      if (waiting) {
        waiting.value = undefined;
        await waiting.done;
      }
    }
    const r = await idb('kv', 'readwrite', (s) => s.delete(key));
    if (r.ok && HOT.test(key)) tellTabs({ key });
  }

  // Tabs of this browser share the database: each tells the others what it
  // wrote, and they read it from there again.
  const tabs = window.indexedDB && typeof BroadcastChannel === 'function' ? new BroadcastChannel('kestov-offline') : null;
  function tellTabs(message) {
    try {
      if (tabs) tabs.postMessage(message);
    } catch {
      // a tab that cannot be told reads its own copy
    }
  }
  if (tabs) {
    tabs.onmessage = (e) => {
      const m = (e && e.data) || {};
      if (m.key && !hotWrites.has(m.key)) {
        hot.delete(m.key);
        hotChanges++;
      }
      if (m.outbox) countOutbox();
    };
  }

  async function outboxAll() {
    const r = await idb('outbox', 'readonly', (s) => s.getAll());
    const stored = r.ok ? r.value || [] : [];
    return stored.concat(mem.outbox).sort((a, b) => a.seq - b.seq);
  }
  async function outboxAdd(entry) {
    const r = await idb('outbox', 'readwrite', (s) => s.add(entry));
    if (!r.ok) mem.outbox.push({ ...entry, seq: mem.seq++ });
    else tellTabs({ outbox: true });
  }
  // Writes an entry back after it changed (held or released).
  async function outboxPut(entry) {
    if (mem.outbox.includes(entry)) return;
    await idb('outbox', 'readwrite', (s) => s.put(entry));
    tellTabs({ outbox: true });
  }
  async function outboxDel(entry) {
    const i = mem.outbox.indexOf(entry);
    if (i >= 0) return void mem.outbox.splice(i, 1);
    await idb('outbox', 'readwrite', (s) => s.delete(entry.seq));
    tellTabs({ outbox: true });
  }

  // ---------------------------------------------------------------- answers

  // Answers this layer makes itself, with their text: read at once, by a
  // page that asks for it (answerText) as by their own json() and text(),
  // instead of a turn of the page's queue for the body, which a busy page
  // (twenty phones counting) makes long, and the text turned into bytes and
  // back on the way. Read once, as any answer's body; a clone reads the
  // body itself.
  class MadeAnswer extends Response {
    #text;
    #read = false;
    constructor(text, init) {
      super(text, init);
      this.#text = text;
    }
    static textOf(res) {
      return res !== null && typeof res === 'object' && #text in res ? res.#text : null;
    }
    get bodyUsed() {
      return this.#read || super.bodyUsed;
    }
    #take(what) {
      if (this.bodyUsed) throw new TypeError(`Failed to execute '${what}' on 'Response': body stream already read`);
      this.#read = true;
      return this.#text;
    }
    text() {
      try {
        return Promise.resolve(this.#take('text'));
      } catch (err) {
        return Promise.reject(err);
      }
    }
    json() {
      try {
        return Promise.resolve(JSON.parse(this.#take('json')));
      } catch (err) {
        return Promise.reject(err);
      }
    }
    clone() {
      if (this.#read) throw new TypeError("Failed to execute 'clone' on 'Response': Response body is already used");
      return super.clone();
    }
  }
  const madeAnswer = (text, init) => new MadeAnswer(text, init);
  // An answer of this JSON text.
  function textAnswer(text, status = 200) {
    return madeAnswer(text, {
      status,
      headers: { 'Content-Type': 'application/json; charset=utf-8' },
    });
  }
  const localAnswer = (value, status = 200) => textAnswer(JSON.stringify(value), status);
  const needsOnline = () => localAnswer({ success: false, offline_mode: true, message: NEEDS_ONLINE }, 503);
  const offline503 = (message) => localAnswer({ success: false, offline_mode: true, message }, 503);

  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };
  // Two decimals, halves upward, on the decimal text rather than the binary value.
  const round2 = (v) => Number(Math.round(Number(num(v) + 'e2')) + 'e-2');
  const nowText = () => new Date().toISOString().slice(0, 19).replace('T', ' ');
  const isOk = (res) => res && res.status >= 200 && res.status < 300;

  async function jsonOf(res) {
    try {
      return await res.clone().json();
    } catch {
      return null;
    }
  }

  // When a counting write last went unanswered within its bound.
  let linkHungAt = 0;
  function setOffline(on) {
    if (!on) linkHungAt = 0;
    if (state.offline === on) return;
    state.offline = on;
    drawPill();
  }

  // ---------------------------------------------------------------- data version

  let version = 0;
  let versionAt = 0;
  let versionRequest = null;

  function setVersion(v) {
    const n = Number(v);
    if (Number.isFinite(n) && n !== 0) {
      version = n;
      versionAt = Date.now();
    }
  }

  async function currentVersion() {
    const live = window.KestovRealtime && window.KestovRealtime.connected;
    if (version && (live || Date.now() - versionAt < VERSION_TRUST_MS)) return version;
    if (navigator.onLine === false) return null;
    if (!versionRequest) {
      versionRequest = (async () => {
        const ctl = new AbortController();
        const timer = setTimeout(() => ctl.abort(), VERSION_TIMEOUT_MS);
        try {
          const res = await baseFetch('/api/sync/version', { cache: 'no-store', signal: ctl.signal, headers: ownHeaders(storedPid()) });
          noteVersionHeader(res);
          const body = await jsonOf(res);
          if (body && body.ver) setVersion(body.ver);
        } catch {
          // the older version, or none
        } finally {
          clearTimeout(timer);
          versionRequest = null;
        }
      })();
    }
    await versionRequest;
    return version || null;
  }

  function noteVersionHeader(res) {
    try {
      const v = res.headers.get('X-Kestov-Ver');
      if (v) setVersion(v);
    } catch {
      // not a response
    }
  }

  window.addEventListener('kestov:ver', (e) => setVersion(e && e.detail && e.detail.ver));

  function ownHeaders(pid, json) {
    const h = { 'X-Profile-Id': pid };
    if (json) h['Content-Type'] = 'application/json';
    return h;
  }

  // ---------------------------------------------------------------- fresh stores

  const fresh = new Map();
  const isFresh = (pid, storeNo) => (fresh.get(pid + '|' + storeNo) || 0) > Date.now();
  const markFresh = (pid, storeNo) => fresh.set(pid + '|' + storeNo, Date.now() + FRESH_MS);

  // ---------------------------------------------------------------- store copies

  async function getDetails(pid, storeNo) {
    let no = String(storeNo === null || storeNo === undefined ? '' : storeNo).trim();
    if (!no) no = String((await kvGet('laststore:' + pid)) || '');
    if (!no) return null;
    return kvGet('details:' + pid + ':' + no);
  }

  async function saveDetails(pid, requested, details) {
    if (!details || !Array.isArray(details.items)) return;
    const req = String(requested === null || requested === undefined ? '' : requested).trim();
    const no = String((details.store && details.store.store_no) || (details.stats && details.stats.store_no) || req || '').trim();
    if (!no) return;
    const copy = { store: details.store || {}, items: details.items, stats: details.stats || {} };
    await kvSet('details:' + pid + ':' + no, copy);
    if (req && req !== no) await kvSet('details:' + pid + ':' + req, copy);
    await kvSet('laststore:' + pid, no);
    refreshPack(pid, no);
  }

  // The counted figures of a store copy from its lines; with `book` (see
  // bookFor) its book figures too: the general stock of the products it
  // counted above zero, as the main device sums them.
  function recompute(details, book) {
    const items = Array.isArray(details.items) ? details.items : [];
    const stats = details.stats && typeof details.stats === 'object' ? details.stats : (details.stats = {});
    if (book) {
      const sums = bookSums(items, book);
      stats.system_qty = round2(sums.qty);
      stats.system_cost = round2(sums.cost);
      stats.system_sale = round2(sums.sale);
    }
    const codes = new Set();
    let qty = 0;
    let cost = 0;
    let sale = 0;
    let newBatches = 0;
    for (const line of items) {
      codes.add(String(line.product_code));
      const q = num(line.counted_qty);
      qty += q;
      cost += q * num(line.cost_price);
      sale += q * num(line.selling_price);
      if (Number(line.is_new_batch) === 1) newBatches++;
    }
    stats.counted_products = codes.size;
    stats.counted_lines = items.length;
    stats.counted_qty = round2(qty);
    stats.counted_cost = round2(cost);
    stats.counted_sale = round2(sale);
    stats.diff_cost = round2(cost - num(stats.system_cost));
    stats.diff_sale = round2(sale - num(stats.system_sale));
    stats.new_batches_count = newBatches;
    return details;
  }

  // The general stock of the products a store's lines counted above zero:
  // {qty, cost, sale} as the store's details sum them, and {listCost,
  // listSale} as the stores list does (each product's quantity at its
  // highest price).
  function bookSums(items, book) {
    const sums = { qty: 0, cost: 0, sale: 0, listCost: 0, listSale: 0 };
    const codes = new Set();
    for (const line of items) if (num(line.counted_qty) > 0) codes.add(String(line.product_code));
    for (const code of codes) {
      const b = book.get(code);
      if (!b) continue;
      sums.qty += b.qty;
      sums.cost += b.cost;
      sums.sale += b.sale;
      sums.listCost += b.maxCost === null ? 0 : b.qty * b.maxCost;
      sums.listSale += b.maxSale === null ? 0 : b.qty * b.maxSale;
    }
    return sums;
  }

  // The general stock copy by product, made once per copy.
  const books = new WeakMap();
  function bookOf(pack) {
    let book = books.get(pack);
    if (book) return book;
    book = new Map();
    const most = (a, v) => (v === null || v === undefined || v === '' ? a : a === null ? num(v) : Math.max(a, num(v)));
    for (const r of pack.inventory) {
      const code = String(r.product_code);
      let b = book.get(code);
      if (!b) book.set(code, (b = { qty: 0, cost: 0, sale: 0, maxCost: null, maxSale: null }));
      const q = num(r.system_qty);
      b.qty += q;
      b.cost += q * num(r.cost_price);
      b.sale += q * num(r.selling_price);
      b.maxCost = most(b.maxCost, r.cost_price);
      b.maxSale = most(b.maxSale, r.selling_price);
    }
    books.set(pack, book);
    return book;
  }

  // The book of the profile's general stock copy, or null without one (or,
  // unless `anyAge`, with one older than a day).
  async function bookFor(pid, anyAge) {
    const pack = await kvGet(packKey(pid));
    if (!pack || !Array.isArray(pack.inventory)) return null;
    if (!anyAge && !(Date.now() - num(pack.fetched_at) < PACK_MAX_AGE_MS)) return null;
    return bookOf(pack);
  }

  // The stores list with the fresh stores' rows taken from their copies.
  async function freshStoresList(pid) {
    const stored = await kvGet('stores:' + pid);
    if (!stored || !Array.isArray(stored.created_stores)) return null;
    const list = { ...stored, created_stores: stored.created_stores.map((r) => ({ ...r })) };
    const freshRows = list.created_stores.filter((r) => isFresh(pid, r.store_no));
    if (!freshRows.length) return null;
    const book = await bookFor(pid, true);
    for (const row of freshRows) {
      const copy = await kvGet('details:' + pid + ':' + row.store_no);
      if (!copy) return null;
      if (book) {
        const sums = bookSums(Array.isArray(copy.items) ? copy.items : [], book);
        row.system_cost = round2(sums.listCost);
        row.system_sale = round2(sums.listSale);
      }
      const s = recompute({ ...copy, stats: { ...(copy.stats || {}) } }).stats;
      row.counted_items = s.counted_products;
      row.counted_qty = s.counted_qty;
      row.counted_cost = s.counted_cost;
      row.counted_sale = s.counted_sale;
      row.new_batches_count = s.new_batches_count;
      if (copy.store && copy.store.status) row.status = copy.store.status;
    }
    const rows = list.created_stores;
    const counted = rows.filter((r) => num(r.counted_qty) > 0 || r.status === 'in_progress' || r.status === 'completed');
    const sum = (key) => round2(rows.reduce((a, r) => a + num(r[key]), 0));
    const summary = { ...(list.summary || {}) };
    summary.total_stores = rows.length;
    summary.total_active_counted = counted.length;
    summary.total_counted_items = rows.reduce((a, r) => a + Math.trunc(num(r.counted_items)), 0);
    summary.total_counted_qty = sum('counted_qty');
    summary.total_system_cost = sum('system_cost');
    summary.total_system_sale = sum('system_sale');
    summary.total_counted_cost = sum('counted_cost');
    summary.total_counted_sale = sum('counted_sale');
    summary.diff_cost = round2(summary.total_counted_cost - summary.total_system_cost);
    summary.diff_sale = round2(summary.total_counted_sale - summary.total_system_sale);
    const answer = { ...list, created_stores: rows, counted_stores: counted, summary };
    await kvSet('stores:' + pid, answer);
    return answer;
  }

  // ---------------------------------------------------------------- code parser

  let parser = null;
  let parserLoad = null;
  function loadParser() {
    if (parser) return Promise.resolve(parser);
    if (!parserLoad) {
      parserLoad = import('/cloud-qr.js?v=' + WEB_VERSION).then(
        (m) => (parser = m),
        (e) => {
          parserLoad = null;
          throw e;
        },
      );
    }
    return parserLoad;
  }

  // ---------------------------------------------------------------- catalogue

  // The catalogue in memory, built from the snapshot without an object per
  // product: the snapshot's rows stay as they came, and a product's object
  // (every column, `code` as text, `gtin_list`, `barcode_list`) is made the
  // first time an answer or a lookup needs it. Searches read two flat texts
  // with one record per product in snapshot order: `text` holds the six
  // search fields normalised, `codes` all the product's codes (GTINs first,
  // then barcodes). `order` lists the positions newest id first, the order of
  // equal ranks.
  let catalog = null;
  let catalogLoad = null;
  // The snapshot as last stored; kept here so a refresh never reads it back.
  let catalogSnap = null;

  // Search text: lower case, no diacritics or tatweel, one form of alef, teh
  // marbuta as heh, alef maksura as yeh, single spaces.
  function norm(text) {
    return normRuns(String(text === null || text === undefined ? '' : text)).trim();
  }
  // The same without the trim, for a text of many records at once.
  function normRuns(s) {
    return s
      .toLowerCase()
      .replace(/[\u064B-\u0652\u0640]/g, '')
      .replace(/[\u0623\u0625\u0622\u0671]/g, '\u0627')
      .replace(/\u0629/g, '\u0647')
      .replace(/\u0649/g, '\u064A')
      // Runs of white space as one space; a lone space already is one.
      .replace(/\s{2,}|[^\S ]/g, ' ');
  }

  // A record of a flat text starts with RECORD_SEP; its fields follow one
  // another after FIELD_SEP. Words searched for never hold either.
  const FIELD_SEP = '\u0001';
  const RECORD_SEP = '\u0002';
  const SEPS = /[\u0001\u0002]/g;
  const SEARCH_FIELDS = ['name_en', 'name_ar', 'name', 'scientific_name', 'company', 'category'];
  const HAS_CODE_SPLIT = /[,;\s]/;
  const splitCodes = (v) => String(v === null || v === undefined ? '' : v).split(/[,;\s]+/).map((x) => x.trim()).filter(Boolean);
  const text = (v) => (v === null || v === undefined ? '' : String(v));

  // The record starts of a flat text (one more at its end), or null when the
  // text does not hold `n` records.
  function recordStarts(flat, n) {
    const starts = new Int32Array(n + 1);
    let k = 0;
    for (let p = flat.indexOf(RECORD_SEP); p >= 0; p = flat.indexOf(RECORD_SEP, p + 1)) {
      if (k === n) return null;
      starts[k++] = p;
    }
    if (k !== n) return null;
    starts[n] = flat.length;
    return starts;
  }

  // The six search fields of every product as one flat text, normalised at
  // once; `arStart` is where each product's normalised name_ar begins. The
  // host ships the fields joined (`search`); a snapshot without that text
  // has it made here the same way: a record mark inside a field is a space.
  // `shipped` tells that the host's text was used.
  function searchText(cat, shipped) {
    const { n } = cat;
    const made = shippedText(shipped, n);
    let flat = made && made.flat;
    let starts = made && made.starts;
    if (!starts) {
      const at = SEARCH_FIELDS.map((f) => cat.cols.indexOf(f));
      const fields = at.map((c) => (c < 0 ? null : columnValues(cat, c)));
      const join = (clean) => {
        const parts = new Array(n * at.length * 2);
        for (let i = 0, k = 0; i < n; i++) {
          for (let f = 0; f < at.length; f++) {
            const v = fields[f] ? fields[f][i] : null;
            parts[k++] = f ? FIELD_SEP : RECORD_SEP;
            parts[k++] = v === null || v === undefined ? '' : clean ? String(v).replace(/\u0002/g, ' ') : typeof v === 'string' ? v : String(v);
          }
        }
        return parts.join('');
      };
      let raw = join(false);
      flat = flatOf(raw);
      starts = recordStarts(flat, n);
      // A field holding the record mark itself: read as a space there.
      if (!starts) {
        raw = join(true);
        flat = flatOf(raw);
        starts = recordStarts(flat, n);
      }
      // Kept with the snapshot, so that a stored copy has it ready.
      cat.snap.search = raw;
    }
    return { ix: flatIndex(flat, starts), arStart: fieldStarts(flat, starts), shipped: !!made };
  }

  // The catalogue's search text made flat (cat.text, and cat.arStart), on
  // first use: from the text the catalogue was built with (the snapshot's
  // may have been changed since).
  function searchIndex(cat) {
    if (!cat.text) {
      const searched = searchText(cat, cat.search);
      cat.text = searched.ix;
      cat.arStart = searched.arStart;
    }
    return cat.text;
  }

  // A joined text of search fields normalised, its separators without the
  // spaces around them.
  function flatOf(raw) {
    return normRuns(raw).trimEnd().replace(/ \u0001 ?|\u0001 /g, FIELD_SEP).replace(/ \u0002 ?|\u0002 /g, RECORD_SEP);
  }

  // The host's joined text made flat, with its record starts; null when there
  // is none or it does not hold `n` records.
  function shippedText(shipped, n) {
    if (typeof shipped !== 'string') return null;
    const flat = flatOf(shipped);
    const starts = recordStarts(flat, n);
    return starts ? { flat, starts } : null;
  }

  // Where each record's second field (name_ar) begins.
  function fieldStarts(flat, starts) {
    const n = starts.length - 1;
    const arStart = new Int32Array(n);
    for (let i = 0; i < n; i++) arStart[i] = flat.indexOf(FIELD_SEP, starts[i] + 1) + 1;
    return arStart;
  }

  // ---------------------------------------------------------------- snapshot columns

  // The snapshot in memory is the host's column form: `columns` has one
  // entry per name of `cols`: the array of that column's values, or
  // {text: the values joined by COLUMN_SEP, nulls: the places of the nulls},
  // or {dict: the distinct values, of: each product's place among them}, or
  // {search: k, nulls}: field k of each record of `search`, the search
  // fields as they are (RECORD_SEP before each product, FIELD_SEP between).
  // A snapshot of the rows form (older copies on the device, older hosts)
  // is turned into it on reading.
  const COLUMN_SEP = '\u0001';

  function columnForm(snap) {
    if (!snap || typeof snap !== 'object') return null;
    if (Array.isArray(snap.columns)) return snap;
    if (!Array.isArray(snap.products)) return null;
    const rows = snap.products;
    const cols = snap.cols || [];
    const columns = cols.map((_, c) => packColumn(rows.map((arr) => (arr[c] === undefined ? null : arr[c]))));
    const { products, ...rest } = snap;
    return { ...rest, version: 2, count: rows.length, cols, columns };
  }

  // How many products a snapshot holds.
  const snapshotSize = (snap) => (snap && Array.isArray(snap.columns) ? num(snap.count) : 0);

  // A column's values as an array (a text column split, its nulls put back).
  // `fields` gives the search fields of each product (searchFields).
  function unpackColumn(col, n, fields) {
    if (Array.isArray(col)) return col;
    let values;
    if (col && Array.isArray(col.dict) && Array.isArray(col.of)) return col.of.map((k) => (col.dict[k] === undefined ? null : col.dict[k]));
    if (col && typeof col.text === 'string') values = col.text.split(COLUMN_SEP);
    else if (col && typeof col.search === 'number' && fields) values = fields().map((f) => (f[col.search] === undefined ? '' : f[col.search]));
    else return new Array(n).fill(null);
    for (const k of col.nulls || []) values[k] = null;
    return values;
  }

  // The search fields of each product as the snapshot's search text holds
  // them, or null when it has none.
  function searchFields(snap) {
    if (typeof snap.search !== 'string') return null;
    return () => snap.search.split(RECORD_SEP).slice(1).map((r) => r.split(FIELD_SEP));
  }

  // A column's values packed as the host packs them.
  function packColumn(values) {
    const nulls = [];
    for (let i = 0; i < values.length; i++) {
      const v = values[i];
      if (v === null) nulls.push(i);
      else if (typeof v !== 'string' || v.includes(COLUMN_SEP)) return values;
    }
    if (!values.length) return values;
    return { text: values.map((v) => (v === null ? '' : v)).join(COLUMN_SEP), nulls };
  }

  const triplesOf = (snap) => snap.barcodes || [];

  // The GTIN column's text when it can be made the codes text (see
  // buildCatalog) as it is: no product has a barcode and no GTIN is a list
  // or holds a record mark; else null.
  function gtinsAsCodes(snap, gtinAt, barcodeAt) {
    const gtin = gtinAt < 0 ? null : snap.columns[gtinAt];
    const barcode = barcodeAt < 0 ? null : snap.columns[barcodeAt];
    const empty = (v) => v === null || v === '';
    const noBarcodes =
      !barcode ||
      (typeof barcode.text === 'string' && /^\u0001*$/.test(barcode.text)) ||
      (Array.isArray(barcode.dict) && barcode.dict.every(empty));
    if (!noBarcodes || !gtin || typeof gtin.text !== 'string' || HAS_CODE_SPLIT.test(gtin.text) || gtin.text.includes(RECORD_SEP)) return null;
    return gtin.text;
  }

  // The codes text of `n` products from such a GTIN column's text: {flat,
  // starts}, or null when it does not hold `n` values.
  function codesOfGtins(gtins, n) {
    const flat = RECORD_SEP + gtins.replaceAll(COLUMN_SEP, RECORD_SEP);
    const starts = recordStarts(flat, n);
    return starts && { flat, starts };
  }

  // The value of column c for product i, without unpacking the column: a
  // product's object is made from the columns' texts by the places of its
  // value in them, found once per column (or per search text).
  function cellAt(cat, c, i) {
    if (cat.values[c]) return cat.values[c][i];
    const col = cat.snap.columns[c];
    if (Array.isArray(col)) return col[i];
    if (col && Array.isArray(col.dict) && Array.isArray(col.of)) {
      const v = col.dict[col.of[i]];
      return v === undefined ? null : v;
    }
    const place = cat.places[c] || (cat.places[c] = placesOf(col, cat));
    if (!place) return columnValues(cat, c)[i];
    if (place.isNull[i]) return null;
    if (place.starts) return col.text.slice(place.starts[i], place.starts[i + 1] - 1);
    const { search } = cat.snap;
    const record = search.slice(place.records[i] + 1, place.records[i + 1]).split(FIELD_SEP)[col.search];
    return record === undefined ? '' : record;
  }

  // Where each product's value starts in a column's text (one more start past
  // its end), or each record in the search text, and which are null.
  function placesOf(col, cat) {
    const { n } = cat;
    if (!col) return null;
    const isNull = new Uint8Array(n);
    for (const k of col.nulls || []) isNull[k] = 1;
    if (typeof col.text === 'string') {
      const starts = new Int32Array(n + 1);
      for (let i = 1, p = -1; i < n; i++) {
        p = col.text.indexOf(COLUMN_SEP, p + 1);
        if (p < 0) return null;
        starts[i] = p + 1;
      }
      starts[n] = col.text.length + 1;
      return { isNull, starts };
    }
    if (typeof col.search === 'number' && typeof cat.snap.search === 'string') {
      const records = cat.searchRecords || (cat.searchRecords = recordStarts(cat.snap.search, n));
      return records ? { isNull, records } : null;
    }
    return null;
  }

  // The values of column c, unpacked on first use.
  function columnValues(cat, c) {
    if (cat.values[c]) return cat.values[c];
    const fields = () => cat.fields || (cat.fields = searchFields(cat.snap)());
    return (cat.values[c] = unpackColumn(cat.snap.columns[c], cat.n, cat.snap.search === undefined ? null : fields));
  }

  function buildCatalog(snap) {
    const cols = snap.cols || [];
    const n = snapshotSize(snap);
    const col = (name) => cols.indexOf(name);
    const codeAt = col('code');
    const gtinAt = col('gtin');
    const barcodeAt = col('barcode');
    // Every member named here, the later ones too: a catalogue keeps one
    // shape whichever index comes first, and the searches' fast code with it.
    const cat = {
      n, snap, cols, values: new Array(cols.length), places: new Array(cols.length), codeMax: 0, gtinAt, barcodeAt, objects: new Array(n), jsons: new Array(n), lookups: null, last: null,
      fields: null, searchRecords: null, byCode: null, byStripped: null, sorted: null, entries: null, entrySteps: null, grams: null, words: null, wordsKept: null, spareSets: null,
      search: snap.search, text: null, arStart: null, codes: null, codesFrom: null,
    };
    const codeOf = new Array(n);
    const codeValues = codeAt < 0 ? null : columnValues(cat, codeAt);
    let codeMax = 0;
    for (let i = 0; i < n; i++) {
      const c = codeValues ? text(codeValues[i]) : '';
      codeOf[i] = c;
      if (c.length > codeMax) codeMax = c.length;
    }
    cat.codeOf = codeOf;
    cat.codeMax = codeMax;
    // The usual catalogue: one GTIN or none per product, no barcodes: the
    // codes text is the GTIN column's text, made after the load by the
    // index worker or when first needed (see codesIndex), no list made now.
    const quickCodes = triplesOf(snap).length ? null : gtinsAsCodes(snap, gtinAt, barcodeAt);
    const gtinValues = gtinAt < 0 || quickCodes !== null ? null : columnValues(cat, gtinAt);
    const barcodeValues = barcodeAt < 0 || quickCodes !== null ? null : columnValues(cat, barcodeAt);
    // The barcode triples of each product, by the first product of their code.
    const gtins = new Array(n);
    const barcodes = new Array(n);
    const triples = triplesOf(snap);
    if (triples.length) {
      const { byCode } = codeMaps(cat);
      for (const [code, barcode, isGtin] of triples) {
        const i = byCode.get(String(code));
        if (i === undefined) continue;
        const b = String(barcode).replace(SEPS, ' ');
        const list = isGtin ? gtins[i] || (gtins[i] = []) : barcodes[i] || (barcodes[i] = []);
        if (!list.includes(b)) list.push(b);
      }
    }
    // The codes text: the usual card has one code per column and needs no
    // lists (made when the product is first used, see codeLists); others
    // get theirs now.
    const codeParts = new Array(quickCodes === null ? n : 0);
    for (let i = 0; i < n && quickCodes === null; i++) {
      const g = gtinValues ? text(gtinValues[i]) : '';
      const b = barcodeValues ? text(barcodeValues[i]) : '';
      if (!gtins[i] && !barcodes[i] && !HAS_CODE_SPLIT.test(g) && !HAS_CODE_SPLIT.test(b)) {
        codeParts[i] = b && b !== g ? (g ? g + FIELD_SEP + b : b) : g;
        continue;
      }
      const gl = gtins[i] || [];
      const bl = barcodes[i] || [];
      if (g) for (const x of splitCodes(g)) if (!gl.includes(x)) gl.push(x);
      if (b) for (const x of splitCodes(b)) if (!bl.includes(x) && !gl.includes(x)) bl.push(x);
      gtins[i] = gl;
      barcodes[i] = bl;
      codeParts[i] = gl.concat(bl).join(FIELD_SEP);
    }
    cat.gtins = gtins;
    cat.barcodes = barcodes;
    cat.codesFrom = quickCodes === null ? codeParts : quickCodes;
    // The worker reading this snapshot makes the code table and the digit
    // runs of the codes while the page goes on: from the GTIN column's text
    // of the snapshot it read, else from the codes text made here.
    const blob = snapBlobs.get(snap);
    const job = (blob && indexJobs.get(blob)) || null;
    if (job) {
      // This catalogue's own: a later build of the same Blob starts another.
      indexJobs.delete(blob);
      if (quickCodes === null) {
        const { flat, starts } = codesIndex(cat);
        job.worker.postMessage({ kind: 'codes', codes: { flat, starts } });
      } else {
        job.worker.postMessage({ kind: 'codes', gtins: true, n });
      }
    }
    // The host's search text holding every product is made flat when first
    // searched (see searchIndex): the word index, made from it elsewhere,
    // usually comes first. Any other is made now, and kept with the snapshot.
    const shipped = typeof snap.search === 'string' && !!(cat.searchRecords = recordStarts(snap.search, n));
    if (!shipped) searchIndex(cat);

    const idAt = col('id');
    const idValues = idAt < 0 ? null : columnValues(cat, idAt);
    const ids = new Float64Array(n);
    let ascending = true;
    let descending = true;
    for (let i = 0; i < n; i++) {
      ids[i] = idValues ? num(idValues[i]) : 0;
      if (i && ids[i] <= ids[i - 1]) ascending = false;
      if (i && ids[i] >= ids[i - 1]) descending = false;
    }
    // Snapshots list products newest first (or by id): then no sort is needed.
    const order = new Int32Array(n);
    if (descending) for (let i = 0; i < n; i++) order[i] = i;
    else if (ascending) for (let i = 0; i < n; i++) order[i] = n - 1 - i;
    else Array.from({ length: n }, (_, i) => i).sort((a, b) => ids[b] - ids[a] || a - b).forEach((v, k) => (order[k] = v));
    cat.order = order;
    cat.inOrder = descending;
    // Working room of the searches (see rankAll): one bit per product.
    const words32 = (n + 31) >>> 5;
    cat.bits = Array.from({ length: BIT_SETS }, () => new Int32Array(words32));
    cat.rankBits = Array.from({ length: RANKS + 1 }, (_, r) => (r ? new Int32Array(words32) : null));
    // The search indexes are made after the load, before the user types.
    indexInBackground(cat, job, shipped);
    return cat;
  }

  // The codes text of a catalogue (cat.codes): each product's codes, GTINs
  // first, after a record mark, one field each; made on first use from
  // what buildCatalog left (cat.codesFrom): each product's part of it, or
  // the GTIN column's text.
  function codesIndex(cat) {
    if (cat.codes) return cat.codes;
    const from = cat.codesFrom;
    let made;
    if (typeof from === 'string') {
      made = codesOfGtins(from, cat.n);
    } else {
      const flat = RECORD_SEP + from.join(RECORD_SEP);
      const starts = recordStarts(flat, cat.n);
      made = starts && { flat, starts };
    }
    // A code holding a separator: read as a space there.
    if (!made) {
      const parts = new Array(cat.n);
      for (let i = 0; i < cat.n; i++) {
        codeLists(cat, i);
        parts[i] = cat.gtins[i].concat(cat.barcodes[i]).map((c) => c.replace(SEPS, ' ')).join(FIELD_SEP);
      }
      const flat = RECORD_SEP + parts.join(RECORD_SEP);
      made = { flat, starts: recordStarts(flat, cat.n) };
    }
    cat.codesFrom = null;
    return (cat.codes = flatIndex(made.flat, made.starts));
  }

  // The product at a position, as answers and counting see it.
  function productAt(cat, i) {
    let p = cat.objects[i];
    if (p) return p;
    p = {};
    for (let c = 0; c < cat.cols.length; c++) {
      const v = cellAt(cat, c, i);
      p[cat.cols[c]] = v === undefined ? null : v;
    }
    p.code = cat.codeOf[i];
    codeLists(cat, i);
    p.gtin_list = cat.gtins[i];
    p.barcode_list = cat.barcodes[i];
    return (cat.objects[i] = p);
  }

  // The GTIN and barcode lists of a product with one code per column.
  function codeLists(cat, i) {
    if (cat.gtins[i]) return cat;
    const g = cat.gtinAt < 0 ? '' : text(cellAt(cat, cat.gtinAt, i));
    const b = cat.barcodeAt < 0 ? '' : text(cellAt(cat, cat.barcodeAt, i));
    cat.gtins[i] = g ? [g] : [];
    cat.barcodes[i] = b && b !== g ? [b] : [];
    return cat;
  }

  // Code to the first product holding it, and the same without leading zeros.
  function codeMaps(cat) {
    if (cat.byCode) return cat;
    const byCode = new Map();
    const byStripped = new Map();
    for (let i = 0; i < cat.n; i++) {
      const code = cat.codeOf[i];
      if (!byCode.has(code)) byCode.set(code, i);
      const key = code.replace(/^0+/, '');
      if (key && !byStripped.has(key)) byStripped.set(key, i);
    }
    cat.byCode = byCode;
    cat.byStripped = byStripped;
    return cat;
  }

  // The barcode map, made on the first lookup: a search never needs it, and
  // the first load should not wait.
  function barcodeMap(cat) {
    if (cat.lookups) return cat.lookups;
    const byBarcode = new Map();
    const claim = (key, i) => {
      if (key && !byBarcode.has(key)) byBarcode.set(key, i);
    };
    const codes = (i) => codeLists(cat, i).gtins[i].concat(cat.barcodes[i]);
    for (let i = 0; i < cat.n; i++) for (const c of codes(i)) claim(c.trim(), i);
    for (let i = 0; i < cat.n; i++) {
      for (const c0 of codes(i)) {
        const c = c0.trim();
        if (c.length === 14 && c[0] === '0') claim(c.slice(1), i);
        if (c.length === 13 && /^[0-9]+$/.test(c)) claim('0' + c, i);
      }
    }
    return (cat.lookups = byBarcode);
  }

  // ---------------------------------------------------------------- flat text search

  // A flat text and its record starts; `known` keeps where recent words
  // stand in it. Searched words never hold a separator or a space.
  function flatIndex(flat, starts) {
    return { flat, starts, n: starts.length - 1, known: new Map(), knownSize: 0 };
  }

  // Records (products) made into the word index per step in the background.
  const WORD_STEP = 500;
  // A list of products of a 32nd of the catalogue or more is also kept as a
  // bit set (which is then no larger), and so are the products of each of
  // the DENSE_CHARS characters found in most places of the word list, when
  // in 16 or more.
  const DENSE_LIST = 32;
  const DENSE_CHARS = 512;
  // Code text characters put in the code table per step.
  const CODE_STEP = 50000;
  // Places of the code text's runs of digits sorted per step.
  const GRAM_STEP = 20000;
  // How long the background works before the page has its turn again.
  const SLICE_MS = 8;
  // How long the word index may take in a worker before the page makes it.
  const WORKER_WAIT_MS = 30000;

  // The words of the search fields (runs between spaces and separators),
  // made a step at a time: each distinct word once, as a record of its own
  // in the flat text `dict`, and for word t the products holding it,
  // holders[at[t]] .. holders[at[t + 1] - 1], each once, in snapshot order.
  // enFirst and arFirst give the word each product's name_en and name_ar
  // begins with (-1 for none). A searched word stands in a product's search
  // fields exactly where it stands in one of the product's words, so the
  // products holding it are those of the dictionary words holding it.
  // The parts are put in `out.words` (see useWords); the steps need nothing
  // else of this file, so that a worker can take them (see indexWorker).
  function* wordSteps(text, arStart, out) {
    const { flat, starts, n } = text;
    const grow = (a, length) => {
      const b = new Int32Array(length);
      b.set(a);
      return b;
    };
    // Distinct words by their first place in the text, found again through
    // an open hash table without a string made per word read.
    let room = 1 << 12;
    let wordPos = new Int32Array(room);
    let wordLen = new Int32Array(room);
    let wordHash = new Int32Array(room);
    let lastRec = new Int32Array(room);
    let count = 0;
    let slots = new Int32Array(1 << 13);
    let mask = slots.length - 1;
    const slotOf = (h) => (h ^ (h >>> 15)) & mask;
    const enFirst = new Int32Array(n).fill(-1);
    const arFirst = new Int32Array(n).fill(-1);
    // (word, product) once per word of each product.
    let pairWord = new Int32Array(Math.max(16, flat.length >> 3));
    let pairRec = new Int32Array(pairWord.length);
    let m = 0;
    for (let r = 0; r < n; r++) {
      if (r % WORD_STEP === WORD_STEP - 1) yield;
      const end = starts[r + 1];
      for (let p = starts[r] + 1; p < end; ) {
        let c = flat.charCodeAt(p);
        if (c === 1 || c === 32) {
          p++;
          continue;
        }
        const s = p;
        let h = HASH_SEED;
        for (;;) {
          h = hashOf(h, c);
          if (++p === end) break;
          c = flat.charCodeAt(p);
          if (c === 1 || c === 32) break;
        }
        const len = p - s;
        if (count * 2 >= slots.length) {
          slots = new Int32Array(slots.length * 2);
          mask = slots.length - 1;
          for (let t = 0; t < count; t++) {
            let k = slotOf(wordHash[t]);
            while (slots[k]) k = (k + 1) & mask;
            slots[k] = t + 1;
          }
        }
        let t = -1;
        let k = slotOf(h);
        for (; slots[k]; k = (k + 1) & mask) {
          const u = slots[k] - 1;
          if (wordHash[u] !== h || wordLen[u] !== len) continue;
          const at = wordPos[u];
          let j = 0;
          while (j < len && flat.charCodeAt(at + j) === flat.charCodeAt(s + j)) j++;
          if (j === len) {
            t = u;
            break;
          }
        }
        if (t < 0) {
          if (count === room) {
            room *= 2;
            wordPos = grow(wordPos, room);
            wordLen = grow(wordLen, room);
            wordHash = grow(wordHash, room);
            lastRec = grow(lastRec, room);
          }
          t = count++;
          wordPos[t] = s;
          wordLen[t] = len;
          wordHash[t] = h;
          lastRec[t] = -1;
          slots[k] = t + 1;
        }
        if (s === starts[r] + 1) enFirst[r] = t;
        else if (s === arStart[r]) arFirst[r] = t;
        if (lastRec[t] !== r) {
          lastRec[t] = r;
          if (m === pairWord.length) {
            pairWord = grow(pairWord, m * 2);
            pairRec = grow(pairRec, m * 2);
          }
          pairWord[m] = t;
          pairRec[m++] = r;
        }
      }
    }
    yield;
    const list = new Array(count);
    for (let t = 0; t < count; t++) list[t] = flat.slice(wordPos[t], wordPos[t] + wordLen[t]);
    yield;
    const at = new Int32Array(count + 1);
    for (let k = 0; k < m; k++) at[pairWord[k] + 1]++;
    for (let t = 0; t < count; t++) at[t + 1] += at[t];
    const fill = at.slice(0, count);
    const holders = new Int32Array(m);
    for (let k = 0; k < m; k++) holders[fill[pairWord[k]]++] = pairRec[k];
    const dictFlat = count ? RECORD_SEP + list.join(RECORD_SEP) : '';
    const dictStarts = new Int32Array(count + 1);
    for (let t = 0; t < count; t++) dictStarts[t + 1] = dictStarts[t] + 1 + wordLen[t];
    yield;
    const chars = charPlaces(dictFlat, dictStarts);
    yield;
    const en = firstHolders(enFirst, count);
    const ar = firstHolders(arFirst, count);
    yield;
    const made = { dictFlat, dictStarts, at, holders, enAt: en.at, enOf: en.of, arAt: ar.at, arOf: ar.of, ...chars, n };
    made.holdDense = denseSets(at, holders, n);
    made.enDense = denseSets(en.at, en.of, n);
    made.arDense = denseSets(ar.at, ar.of, n);
    yield* charSets(made);
    out.words = made;
  }

  // Bit sets (one bit per product) of the long lists of `of` (see
  // firstHolders): `block[t]` is where list t's set begins in `bits`, or -1
  // when the list is short enough to be read as it is.
  function denseSets(at, of, n) {
    const count = at.length - 1;
    const size = (n + 31) >>> 5;
    const block = new Int32Array(count).fill(-1);
    let blocks = 0;
    const least = Math.max(DENSE_LIST, n >>> 5);
    for (let t = 0; t < count; t++) if (at[t + 1] - at[t] >= least) block[t] = size * blocks++;
    const bits = new Int32Array(size * blocks);
    for (let t = 0; t < count; t++) {
      const b = block[t];
      if (b >= 0) for (let k = at[t], end = at[t + 1]; k < end; k++) bits[b + (of[k] >>> 5)] |= 1 << (of[k] & 31);
    }
    return { block, bits };
  }

  // For each character standing in many words, the products of a one-letter
  // search: `block[c]` is where its four sets begin in `bits` (-1 for other
  // characters): the products holding it anywhere, at a word start, at the
  // start of name_en and at the start of name_ar.
  function* charSets(made) {
    const { dictFlat, dictStarts, at, holders, enAt, enOf, arAt, arOf, charAt, holdDense, enDense, arDense, n } = made;
    const size = (n + 31) >>> 5;
    const block = new Int32Array(0x10000).fill(-1);
    let blocks = 0;
    const places = (c) => charAt[c + 1] - charAt[c];
    const many = [];
    for (let c = 0; c < 0x10000; c++) if (places(c) >= 16) many.push(c);
    many.sort((a, b) => places(b) - places(a));
    for (const c of many.slice(0, DENSE_CHARS)) block[c] = 4 * size * blocks++;
    const bits = new Int32Array(4 * size * blocks);
    const put = (into, t, at, of, dense) => {
      const d = dense.block[t];
      if (d >= 0) for (let j = 0; j < size; j++) bits[into + j] |= dense.bits[d + j];
      else for (let k = at[t], end = at[t + 1]; k < end; k++) bits[into + (of[k] >>> 5)] |= 1 << (of[k] & 31);
    };
    const seen = new Int32Array(0x10000).fill(-1);
    for (let t = 0; t + 1 < dictStarts.length; t++) {
      if (t % WORD_STEP === WORD_STEP - 1) yield;
      const from = dictStarts[t] + 1;
      for (let p = from, end = dictStarts[t + 1]; p < end; p++) {
        const c = dictFlat.charCodeAt(p);
        const b = block[c];
        if (b < 0) continue;
        if (p === from) {
          put(b + size, t, at, holders, holdDense);
          put(b + 2 * size, t, enAt, enOf, enDense);
          put(b + 3 * size, t, arAt, arOf, arDense);
        }
        if (seen[c] === t) continue;
        seen[c] = t;
        put(b, t, at, holders, holdDense);
      }
    }
    made.charDense = { block, bits };
  }

  // Where each character stands in a flat text of words: the places of
  // character c are charPos[charAt[c]] .. charPos[charAt[c + 1] - 1], in
  // order, and charWord gives the record (word) of each. A searched word is
  // found from the places of its rarest character.
  function charPlaces(flat, starts) {
    const charAt = new Int32Array(0x10001);
    for (let p = 0; p < flat.length; p++) charAt[flat.charCodeAt(p) + 1]++;
    // Separators are never searched for.
    charAt[2] = charAt[3] = 0;
    for (let c = 0; c < 0x10000; c++) charAt[c + 1] += charAt[c];
    const fill = charAt.slice(0, 0x10000);
    const charPos = new Int32Array(charAt[0x10000]);
    const charWord = new Int32Array(charPos.length);
    for (let t = 0; t + 1 < starts.length; t++) {
      for (let p = starts[t] + 1, end = starts[t + 1]; p < end; p++) {
        const k = fill[flat.charCodeAt(p)]++;
        charPos[k] = p;
        charWord[k] = t;
      }
    }
    // The same for each pair of characters in a row: pairKey (sorted) holds
    // the pairs, pair k at pairPos[pairAt[k]] .. pairPos[pairAt[k + 1] - 1].
    const slot = new Map();
    const pairOf = new Float64Array(flat.length);
    for (let t = 0; t + 1 < starts.length; t++) {
      for (let p = starts[t] + 1, end = starts[t + 1] - 1; p < end; p++) {
        const key = flat.charCodeAt(p) * 0x10000 + flat.charCodeAt(p + 1);
        pairOf[p] = key;
        slot.set(key, (slot.get(key) || 0) + 1);
      }
    }
    const pairKey = Float64Array.from(slot.keys()).sort();
    const pairAt = new Int32Array(pairKey.length + 1);
    for (let k = 0; k < pairKey.length; k++) {
      pairAt[k + 1] = pairAt[k] + slot.get(pairKey[k]);
      slot.set(pairKey[k], pairAt[k]);
    }
    const pairPos = new Int32Array(pairAt[pairKey.length]);
    const pairWord = new Int32Array(pairPos.length);
    for (let t = 0; t + 1 < starts.length; t++) {
      for (let p = starts[t] + 1, end = starts[t + 1] - 1; p < end; p++) {
        const k = slot.get(pairOf[p]);
        slot.set(pairOf[p], k + 1);
        pairPos[k] = p;
        pairWord[k] = t;
      }
    }
    return { charAt, charPos, charWord, pairKey, pairAt, pairPos, pairWord };
  }

  // For each word t, the products whose field begins with it (first[r] = t):
  // of[at[t]] .. of[at[t + 1] - 1], in snapshot order.
  function firstHolders(first, count) {
    const at = new Int32Array(count + 1);
    for (let r = 0; r < first.length; r++) if (first[r] >= 0) at[first[r] + 1]++;
    for (let t = 0; t < count; t++) at[t + 1] += at[t];
    const fill = at.slice(0, count);
    const of = new Int32Array(at[count]);
    for (let r = 0; r < first.length; r++) if (first[r] >= 0) of[fill[first[r]]++] = r;
    return { at, of };
  }

  // The word index made by wordSteps, for the searches from now on.
  function useWords(cat, made) {
    const { dictFlat, dictStarts, at } = made;
    const count = at.length - 1;
    cat.words = { ...made, dict: flatIndex(dictFlat, dictStarts), mark: new Uint8Array(count), hit: new Int32Array(count) };
    cat.wordsKept = new Map();
    cat.spareSets = [];
    // The scan of the whole text is not needed any more.
    if (cat.text) {
      cat.text.known.clear();
      cat.text.knownSize = 0;
    }
  }

  // A worker making the search indexes off the page, or null where there is
  // none: the word index from the snapshot's stored Blob (handed over
  // without a copy), reading the snapshot and making the search text as the
  // page does, and from the code text the page hands it ({kind 'codes'},
  // with the codes text, or `gtins` when it is made from the GTIN column's
  // text of that snapshot) the code table and the digit runs (see
  // codeEntrySteps, codeGramSteps), sending that codes text back with the
  // table. It keeps its answers until the page asks for them ({kind:
  // 'take'}): taken while the page still reads the catalogue, they would
  // hold up its first answer.
  // Its source is this file's own functions. It answers {kind: 'words',
  // 'entries' or 'grams', made}, made null where it could not (a snapshot
  // without the host's search text); the word index holds the number of
  // products it was made for (`n`).
  function indexWorker() {
    if (typeof Worker !== 'function' || typeof Blob !== 'function' || typeof URL === 'undefined' || !URL.createObjectURL) return null;
    const source = [
      `const RECORD_SEP = ${JSON.stringify(RECORD_SEP)}, FIELD_SEP = ${JSON.stringify(FIELD_SEP)}, COLUMN_SEP = ${JSON.stringify(COLUMN_SEP)}, WORD_STEP = ${WORD_STEP}, HASH_SEED = ${HASH_SEED}, DENSE_LIST = ${DENSE_LIST}, DENSE_CHARS = ${DENSE_CHARS}, CODE_STEP = ${CODE_STEP}, GRAM_STEP = ${GRAM_STEP};`,
      `const hashOf = ${hashOf}, num = ${num};`,
      ...[normRuns, flatOf, shippedText, fieldStarts, recordStarts, codesOfGtins, wordSteps, charPlaces, firstHolders, denseSets, charSets, codeGramSteps, codeEntrySteps].map(String),
      `const buffers = (made) => Object.values(made).flatMap((v) => (ArrayBuffer.isView(v) ? [v.buffer] : v && v.bits ? [v.block.buffer, v.bits.buffer] : []));
      // Answers wait here until the page takes them ({kind: 'take'}).
      let taking = false;
      const held = [];
      const postMessage = (message, transfer) => (taking ? self.postMessage(message, transfer) : held.push([message, transfer]));
      // The snapshot read from the Blob (null where it could not be read).
      let read = Promise.resolve(null);
      // The GTIN column's text of the snapshot read here, or null; the
      // snapshot is not kept after.
      const gtinsRead = async () => {
        const snap = await read;
        read = Promise.resolve(null);
        const gtins = snap && Array.isArray(snap.columns) && Array.isArray(snap.cols) ? snap.columns[snap.cols.indexOf('gtin')] : null;
        return gtins && typeof gtins.text === 'string' ? gtins.text : null;
      };
      onmessage = async (e) => {
        const { kind } = e.data;
        if (kind === 'take') {
          taking = true;
          for (const [message, transfer] of held.splice(0)) postMessage(message, transfer);
          return;
        }
        try {
          const out = {};
          if (kind === 'codes') {
            const gtins = e.data.codes ? null : await gtinsRead();
            const codes = e.data.codes || (gtins !== null && codesOfGtins(gtins, e.data.n));
            if (!codes) throw new Error('no codes');
            for (const steps = codeEntrySteps(codes, out); !steps.next().done; );
            // The codes text made here goes with its table: the page need not make it.
            const made = e.data.codes ? out.entries : { ...out.entries, codes };
            postMessage({ kind: 'entries', made }, buffers(out.entries));
            for (const steps = codeGramSteps(codes, out); !steps.next().done; );
            return postMessage({ kind: 'grams', made: out.grams }, buffers(out.grams));
          }
          read = e.data.blob.arrayBuffer().then((bytes) => JSON.parse(new TextDecoder().decode(bytes)));
          read.catch(() => {});
          const snap = await read;
          // As many products as the page reads in it (see columnForm, snapshotSize).
          const n = !snap ? 0 : Array.isArray(snap.columns) ? num(snap.count) : Array.isArray(snap.products) ? snap.products.length : 0;
          const text = shippedText(snap && snap.search, n);
          if (!text) return postMessage({ kind, made: null });
          const steps = wordSteps({ ...text, n }, fieldStarts(text.flat, text.starts), out);
          while (!steps.next().done);
          postMessage({ kind, made: out.words }, buffers(out.words));
        } catch {
          for (const what of kind === 'codes' ? ['entries', 'grams'] : [kind]) postMessage({ kind: what, made: null });
        }
      };`,
    ].join('\n');
    try {
      const url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
      const worker = new Worker(url);
      URL.revokeObjectURL(url);
      return worker;
    } catch {
      return null;
    }
  }

  // The index worker of each snapshot Blob the page has read: started as
  // soon as the page has the Blob, so that the worker reads the snapshot
  // and makes its word index while the page reads and builds it, and the
  // index is there with the catalogue. {worker, made, failed: by kind,
  // heard: called on each answer once a catalogue took the job}, or null
  // where there is no worker.
  const indexJobs = new WeakMap();
  function indexJob(blob) {
    if (indexJobs.has(blob)) return indexJobs.get(blob);
    const worker = indexWorker();
    const job = worker && { worker, made: {}, failed: {}, heard: null };
    indexJobs.set(blob, job);
    if (!job) return job;
    const answer = (kind, made) => {
      if (made) job.made[kind] = made;
      else job.failed[kind] = true;
      if (job.heard) job.heard();
    };
    worker.onmessage = (e) => answer((e.data || {}).kind, (e.data || {}).made);
    worker.onerror = () => {
      for (const kind of ['words', 'entries', 'grams']) answer(kind, null);
    };
    worker.postMessage({ kind: 'words', blob });
    // A job no catalogue takes (the snapshot was not built) ends by itself.
    setTimeout(() => {
      if (job.heard) return;
      worker.terminate();
      if (indexJobs.get(blob) === job) indexJobs.delete(blob);
    }, WORKER_WAIT_MS);
    return job;
  }

  // Makes the search indexes while the page is idle, a slice of steps at a
  // time, in a worker where the browser has one; searches meanwhile scan the
  // texts themselves. `job` is the index job of the snapshot's Blob (which
  // was handed this catalogue's codes), or null; its word index is taken
  // when `shipped`, the search text being the host's one in that Blob.
  function indexInBackground(cat, job, shipped) {
    const made = {};
    // What the page makes itself: the worker could not, or there is none.
    const onPage = { words: true, entries: true, grams: true };
    // The turn the steps wait for while the worker is at work, taken at once
    // when it answers.
    let waiting = null;
    const wake = () => {
      if (!waiting) return;
      clearTimeout(waiting);
      waiting = null;
      setTimeout(step, 0);
    };
    if (job) {
      onPage.words = !shipped;
      onPage.entries = onPage.grams = false;
      job.heard = () => {
        const { words, entries, grams } = job.made;
        if (shipped && words && !cat.words && words.n === cat.n) useWords(cat, words);
        else if (words && !cat.words) onPage.words = true;
        if (entries && !cat.entries) {
          const { codes, ...table } = entries;
          if (codes && !cat.codes) {
            cat.codes = flatIndex(codes.flat, codes.starts);
            cat.codesFrom = null;
          }
          cat.entries = table;
        }
        if (grams && !cat.grams) cat.grams = grams;
        for (const kind in onPage) if (job.failed[kind]) onPage[kind] = true;
        if (Object.keys(onPage).every((kind) => cat[kind] || onPage[kind])) job.worker.terminate();
        wake();
      };
      // A worker that never answers leaves the work to the page.
      setTimeout(() => {
        for (const kind in onPage) onPage[kind] = true;
      }, WORKER_WAIT_MS);
      job.heard();
    }
    // Yields WAIT while the worker is at work the page has nothing else for.
    const WAIT = 'wait';
    const steps = (function* () {
      sortedCodes(cat);
      yield;
      // The code table first: a search of digits would otherwise finish it.
      while (!cat.entries) {
        if (!onPage.entries) yield WAIT;
        else if ((cat.entrySteps = cat.entrySteps || codeEntrySteps(codesIndex(cat), cat)).next().done) break;
        else yield;
      }
      // Where each column's values stand, which the first answer would
      // otherwise look for.
      for (let c = 0; c < cat.cols.length; c++) {
        if (cat.n) cellAt(cat, c, 0);
        yield;
      }
      let grams = null;
      while (!cat.grams) {
        if (!onPage.grams) yield WAIT;
        else if ((grams = grams || codeGramSteps(codesIndex(cat), made)).next().done) cat.grams = made.grams;
        else yield;
      }
      let words = null;
      while (!cat.words) {
        if (!onPage.words) yield WAIT;
        else if (!words) {
          words = wordSteps(searchIndex(cat), cat.arStart, made);
          yield;
        } else if (words.next().done) useWords(cat, made.words);
        else yield;
      }
      // A few searches of the catalogue's own texts before the user types:
      // the browser makes the search code fast only once it has run a while,
      // and the first keystrokes would wait for that. As many as a slice
      // holds, so that they are done in the page's first idle moments; none
      // while the user types.
      for (const [value, mode] of warmUps(cat)) {
        yield;
        while (performance.now() - lastSearchAt < TYPING_MS) yield WAIT;
        // Read as a page reads it, so that the answer's way is warm too.
        searchAnswer(cat, new URLSearchParams({ query: value, mode, limit: '25' })).json();
        cat.last = null;
      }
      // What they found is not kept for the user's searches.
      for (const key of [...cat.wordsKept.keys()]) dropWords(cat, key);
      // And the whole way of a page's search once, with the list (no typing).
      wrappedFetch('/api/catalog/products?query=&limit=25')
        .then((res) => res.json())
        .catch(() => {});
    })();
    const step = () => {
      if (catalog !== cat) return void (job && job.worker.terminate());
      // One step a turn while the user types: a keystroke then waits for
      // no more than a step.
      const now = performance.now();
      const until = now - lastSearchAt < TYPING_MS ? now : now + SLICE_MS;
      do {
        const { done, value } = steps.next();
        if (done) return;
        if (value === WAIT) return void (waiting = setTimeout(() => ((waiting = null), step()), 50));
      } while (performance.now() < until);
      setTimeout(step, 0);
    };
    // After the refresh that built the catalogue and the answers waiting
    // for it, which the indexes would otherwise hold up: the worker's
    // answers are taken from then on.
    let begun = false;
    const begin = () => {
      if (begun) return;
      begun = true;
      setTimeout(() => {
        if (job) job.worker.postMessage({ kind: 'take' });
        step();
      }, 0);
    };
    if (refreshEnd) {
      refreshEnd.then(begin);
      setTimeout(begin, INDEX_AFTER_MS);
    } else {
      begin();
    }
  }

  // How long the search indexes of a catalogue wait for the end of the
  // refresh that built it: its change feed may hang on a network gone away.
  const INDEX_AFTER_MS = 2000;

  // When the page last searched the catalogue, and how long after that the
  // user counts as typing.
  let lastSearchAt = -Infinity;
  const TYPING_MS = 500;

  // Searches like those typed into a search box: the beginnings of the
  // first product's name and codes, in both modes.
  function warmUps(cat) {
    if (!cat.n) return [];
    const p = productAt(cat, 0);
    const name = norm(p.name_en || p.name || p.name_ar || 'a');
    const arabic = norm(p.name_ar);
    const code = (p.gtin_list.concat(p.barcode_list)[0] || p.code || '0').replace(/\s+/g, '');
    // Each kind of search early (a letter, digits, a code's digit runs, two
    // words), as the user may type before the last of them; then a name's
    // first word with the next one begun, and whole names.
    const [n1, n2, n3, n6] = [1, 2, 3, 6].map((k) => name.slice(0, k));
    const [c1, c2, c4, c6, c9, cAll] = [1, 2, 4, 6, 9, code.length].map((k) => code.slice(0, k));
    const twoWords = (s) => (s.includes(' ') ? s.slice(0, s.indexOf(' ') + 2) : '');
    const texts = [n1, c1, c4, '1 2', n2, c9, arabic.slice(0, 1), n3, c2, c6, cAll, n6, twoWords(name), twoWords(arabic), name, arabic];
    return [...new Set(texts.filter(Boolean))].flatMap((t) => [[t, 'contains'], [t, 'start']]);
  }

  // The products holding word `w` (not empty) as a bit set: with `starting`
  // only where it begins a word. With `names`, also the sets of those whose
  // name_en (name_ar) begins with it. The sets of the last few words are
  // kept: typing changes only the last word of a text. Never written to.
  function wordSets(cat, w, starting, names) {
    const key = (starting ? 's' : 'c') + (names ? 'n' : '-') + w;
    const kept = cat.wordsKept.get(key);
    if (kept) return kept;
    const { dict, at, holders, enAt, enOf, arAt, arOf, charAt, charPos, charWord, pairKey, pairAt, pairPos, pairWord, holdDense, enDense, arDense, charDense, mark, hit } = cat.words;
    const size = (cat.n + 31) >>> 5;
    let made;
    const one = w.length === 1 ? charDense.block[w.charCodeAt(0)] : -1;
    if (one >= 0) {
      // One letter: its sets are made already.
      const set = (k) => charDense.bits.subarray(one + k * size, one + (k + 1) * size);
      made = { hold: set(starting ? 1 : 0), en: set(2), ar: set(3) };
    } else {
      const room = () => (cat.spareSets.length ? cat.spareSets.pop().fill(0) : new Int32Array(size));
      made = { hold: room(), en: names ? room() : null, ar: names ? room() : null, own: true };
      const { flat } = dict;
      // The places of the rarest character, or pair of characters in a row,
      // of w, each checked for the rest of w.
      let j = 0;
      let width = 1;
      let from = charAt[w.charCodeAt(0)];
      let to = charAt[w.charCodeAt(0) + 1];
      for (let i = 1; i < w.length; i++) {
        const c = w.charCodeAt(i);
        if (charAt[c + 1] - charAt[c] < to - from) [j, width, from, to] = [i, 1, charAt[c], charAt[c + 1]];
        const k = sortedPlace(pairKey, w.charCodeAt(i - 1) * 0x10000 + c);
        if (k < 0) [j, width, from, to] = [i - 1, 2, 0, 0];
        else if (pairAt[k + 1] - pairAt[k] < to - from) [j, width, from, to] = [i - 1, 2, pairAt[k], pairAt[k + 1]];
      }
      const [places, of] = width === 1 ? [charPos, charWord] : [pairPos, pairWord];
      const len = w.length;
      let hits = 0;
      next: for (let k = from; k < to; k++) {
        const p = places[k] - j;
        for (let i = 0; i < len; i++) if ((i < j || i >= j + width) && flat.charCodeAt(p + i) !== w.charCodeAt(i)) continue next;
        // Separators are never in w: the whole match lies in the one word.
        const t = of[k];
        const begins = flat.charCodeAt(p - 1) === 2;
        if (starting && !begins) continue;
        if (!mark[t]) hit[hits++] = t;
        mark[t] |= begins ? 3 : 1;
      }
      for (let h = 0; h < hits; h++) {
        const t = hit[h];
        orList(made.hold, t, at, holders, holdDense);
        if (names && mark[t] & 2) {
          orList(made.en, t, enAt, enOf, enDense);
          orList(made.ar, t, arAt, arOf, arDense);
        }
        mark[t] = 0;
      }
    }
    cat.wordsKept.set(key, made);
    if (cat.wordsKept.size > WORDS_KEPT) dropWords(cat, cat.wordsKept.keys().next().value);
    return made;
  }
  const WORDS_KEPT = 8;

  // The products of list t of `of` (see firstHolders, denseSets) put in the
  // bit set `into`.
  function orList(into, t, at, of, dense) {
    const d = dense.block[t];
    if (d >= 0) for (let j = 0; j < into.length; j++) into[j] |= dense.bits[d + j];
    else setRun(into, of, at[t], at[t + 1]);
  }

  // A kept word's sets dropped, their room kept for the next word.
  function dropWords(cat, key) {
    const sets = cat.wordsKept.get(key);
    cat.wordsKept.delete(key);
    if (sets && sets.own) for (const set of [sets.hold, sets.en, sets.ar]) if (set) cat.spareSets.push(set);
  }

  // Where `key` stands in the sorted list `keys`, or -1.
  function sortedPlace(keys, key) {
    let lo = 0;
    let hi = keys.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (keys[mid] < key) lo = mid + 1;
      else hi = mid;
    }
    return lo < keys.length && keys[lo] === key ? lo : -1;
  }

  // Positions kept for recent words: typing extends a word, and the positions
  // of the longer word are those of the shorter one that go on with the rest.
  const KNOWN_POSITIONS = 2500000;

  // Where `w` (not empty, without separators or spaces) starts in the text,
  // in order: {pos, rec}, the positions and the record of each. Found among
  // those of the longest known beginning of `w`, else by scanning the text.
  function occurrences(ix, w) {
    const seen = ix.known.get(w);
    if (seen) return seen;
    const { flat, starts } = ix;
    let from = null;
    let skip = 0;
    for (let k = w.length - 1; k >= 1 && !from; k--) {
      from = ix.known.get(w.slice(0, k)) || null;
      skip = k;
    }
    let m = 0;
    let out;
    let outRec;
    if (from) {
      const list = from.pos;
      const recs = from.rec;
      const want = new Int32Array(w.length);
      for (let j = 0; j < w.length; j++) want[j] = w.charCodeAt(j);
      out = scratchOf(list.length);
      outRec = scratchRec;
      next: for (let k = 0; k < list.length; k++) {
        const p = list[k];
        for (let j = skip; j < want.length; j++) if (flat.charCodeAt(p + j) !== want[j]) continue next;
        out[m] = p;
        outRec[m++] = recs[k];
      }
    } else {
      out = scratchOf(1024);
      outRec = scratchRec;
      const room = () => {
        scratchOf(m * 2);
        scratch.set(out);
        scratchRec.set(outRec);
        out = scratch;
        outRec = scratchRec;
      };
      // Text before the first record belongs to none (-1).
      let r = -1;
      if (w.length === 1) {
        // One character: read one by one, quicker than a search per place.
        const want = w.charCodeAt(0);
        for (let p = 0; p < flat.length; p++) {
          const c = flat.charCodeAt(p);
          if (c === 2) r++;
          else if (c === want) {
            if (m === out.length) room();
            out[m] = p;
            outRec[m++] = r;
          }
        }
      } else {
        for (let p = flat.indexOf(w); p >= 0; p = flat.indexOf(w, p + 1)) {
          while (starts[r + 1] <= p) r++;
          if (m === out.length) room();
          out[m] = p;
          outRec[m++] = r;
        }
      }
    }
    const found = { pos: out.slice(0, m), rec: outRec.slice(0, m) };
    ix.known.set(w, found);
    ix.knownSize += found.pos.length;
    for (const [key, list] of ix.known) {
      if (ix.knownSize <= KNOWN_POSITIONS || key === w) break;
      ix.known.delete(key);
      ix.knownSize -= list.pos.length;
    }
    return found;
  }

  // Room for the positions a word is checked at, kept from search to search:
  // fresh memory on every keystroke costs more than the check itself.
  let scratch = new Int32Array(0);
  let scratchRec = new Int32Array(0);
  function scratchOf(length) {
    if (scratch.length < length) {
      scratch = new Int32Array(Math.max(length, scratch.length * 2));
      scratchRec = new Int32Array(scratch.length);
    }
    return scratch;
  }

  // Codes in sorted order (positions), so that the codes starting with a text
  // are one run of it.
  function sortedCodes(cat) {
    if (cat.sorted) return cat.sorted;
    const { codeOf, n } = cat;
    let up = true;
    let down = true;
    for (let i = 1; i < n && (up || down); i++) {
      if (codeOf[i] < codeOf[i - 1]) up = false;
      if (codeOf[i] > codeOf[i - 1]) down = false;
    }
    const sorted = new Int32Array(n);
    if (up) for (let i = 0; i < n; i++) sorted[i] = i;
    else if (down) for (let i = 0; i < n; i++) sorted[i] = n - 1 - i;
    else {
      const all = Array.from({ length: n }, (_, i) => i);
      all.sort((a, b) => (codeOf[a] < codeOf[b] ? -1 : codeOf[a] > codeOf[b] ? 1 : 0));
      sorted.set(all);
    }
    return (cat.sorted = sorted);
  }

  // The first place in the sorted codes where `before(code)` stops holding.
  function firstSorted(cat, before) {
    const { sorted, codeOf } = cat;
    let lo = 0;
    let hi = sorted.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (before(codeOf[sorted[mid]])) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // Keeps a snapshot in memory and on the device, as a Blob of its JSON text:
  // the database takes a Blob without copying it on the page's thread, where
  // a text of a large catalogue costs seconds on a phone. `stored` is that
  // Blob when the caller has it.
  function keepSnapshot(snap, stored) {
    catalogSnap = snap;
    const blob = stored || new Blob([JSON.stringify(snap)], { type: 'application/json' });
    snapBlobs.set(snap, blob);
    kvSet('catalog', blob);
  }
  // The Blob of the JSON text each snapshot was read from or stored as.
  const snapBlobs = new WeakMap();

  const blobText = async (blob) => new TextDecoder().decode(await blob.arrayBuffer());

  // The stored snapshot: a Blob of its text, or (kept by earlier versions)
  // the text or the object itself.
  async function storedSnapshot() {
    if (catalogSnap) return catalogSnap;
    const stored = await kvGet('catalog');
    if (!stored) return null;
    try {
      if (typeof stored === 'string') return (catalogSnap = columnForm(JSON.parse(stored)));
      if (typeof stored.arrayBuffer === 'function') {
        indexJob(stored);
        catalogSnap = columnForm(JSON.parse(await blobText(stored)));
        if (catalogSnap) snapBlobs.set(catalogSnap, stored);
        return catalogSnap;
      }
      return (catalogSnap = columnForm(stored));
    } catch {
      return null;
    }
  }

  async function loadSnapshot() {
    try {
      // The column form: a few long texts, which a phone parses many times
      // faster than an array per product. A host that does not know the
      // form answers the rows form, read as well.
      const res = await baseFetch('/base-catalog.json?form=columns', { headers: ownHeaders(storedPid()) });
      if (!isOk(res)) return null;
      // Read whole as a Blob (what is stored), then its bytes decoded at
      // once: far quicker than reading the response or the Blob as text,
      // and quickest when the text is ASCII, as the host writes it.
      const blob = await res.blob();
      indexJob(blob);
      const read = JSON.parse(await blobText(blob));
      const snap = columnForm(read);
      if (!snapshotSize(snap)) return null;
      const meta = (await kvGet('catalog_meta')) || {};
      // A rows form is stored as read; it is turned into columns again when read back.
      keepSnapshot(snap, blob);
      // Kept in memory at once; its write waits behind the snapshot's, and
      // the load does not wait for either.
      kvSet('catalog_meta', {
        ...meta,
        base: true,
        base_generated_at: snap.generated_at,
        generated_at: snap.generated_at,
        count: snap.count,
        changes_ts: num(snap.generated_at) / 1000,
      });
      return snap;
    } catch {
      return null;
    }
  }

  function getCatalog() {
    if (catalog) return Promise.resolve(catalog);
    if (!catalogLoad) {
      catalogLoad = (async () => {
        let snap = await storedSnapshot();
        if (!snapshotSize(snap)) snap = await loadSnapshot();
        if (snapshotSize(snap)) catalog = buildCatalog(snap);
        return catalog;
      })().finally(() => (catalogLoad = null));
    }
    return catalogLoad;
  }

  // The changed products first, then the others as they were; the columns
  // are packed again and the search text is made anew from them.
  function applyChanges(snap, page) {
    const changed = new Set((page.changed_codes || []).map(String));
    const cols = snap.cols || [];
    const pageCols = page.cols || [];
    const n = snapshotSize(snap);
    const rows = page.products || [];
    const codeAt = cols.indexOf('code');
    let all = null;
    const fields = typeof snap.search === 'string' ? () => all || (all = searchFields(snap)()) : null;
    const codes = codeAt < 0 ? null : unpackColumn(snap.columns[codeAt], n, fields);
    const kept = [];
    for (let i = 0; i < n; i++) if (!changed.has(String(codes ? codes[i] : undefined))) kept.push(i);
    snap.columns = cols.map((c, k) => {
      const values = unpackColumn(snap.columns[k], n, fields);
      const j = pageCols.indexOf(c);
      const fresh = rows.map((arr) => (j < 0 || arr[j] === undefined ? null : arr[j]));
      return packColumn(fresh.concat(kept.map((i) => (values[i] === undefined ? null : values[i]))));
    });
    delete snap.search;
    snap.barcodes = (snap.barcodes || []).filter((t) => !changed.has(String(t[0]))).concat(page.barcodes || []);
    snap.count = rows.length + kept.length;
  }

  // Refreshes run one after the other: two at once would each download and
  // build the whole catalogue.
  let refreshing = Promise.resolve();
  // The end of the refresh running now, or null (see indexInBackground).
  let refreshEnd = null;
  function refreshCatalog(forced) {
    refreshing = refreshing.then(() => {
      let ended;
      refreshEnd = new Promise((resolve) => (ended = resolve));
      return refreshCatalogNow(forced).finally(() => {
        refreshEnd = null;
        ended();
      });
    });
    return refreshing;
  }

  async function refreshCatalogNow(forced) {
    try {
      const meta = (await kvGet('catalog_meta')) || {};
      if (!forced && meta.checked_at && Date.now() - meta.checked_at < CATALOG_SPACING_MS) return;
      // Without a copy yet there is nothing to compare: it is loaded below.
      const held = catalogSnap || meta.base_generated_at !== undefined || (await kvGet('catalog'));
      try {
        const res = held ? await baseFetch('/base-catalog.version.json', { cache: 'no-store', headers: ownHeaders(storedPid()) }) : null;
        if (res && isOk(res)) {
          const v = await res.json();
          if (v && v.generated_at !== undefined && v.generated_at !== meta.base_generated_at) {
            const snap = await loadSnapshot();
            if (snap) catalog = buildCatalog(snap);
          }
        }
      } catch {
        // the version file is only a hint
      }
      let snap = await storedSnapshot();
      if (!snap) {
        await getCatalog();
        snap = await storedSnapshot();
        if (!snap) return;
      }
      const m = (await kvGet('catalog_meta')) || {};
      let since = m.changes_ts !== undefined && m.changes_ts !== null ? m.changes_ts : num(m.base_generated_at || m.generated_at || 0) / 1000;
      let applied = false;
      for (let i = 0; i < 5; i++) {
        const res = await baseFetch('/api/catalog/changes?since_ts=' + encodeURIComponent(since), { cache: 'no-store', headers: ownHeaders(storedPid()) });
        if (!isOk(res)) break;
        const page = await res.json();
        if (!page || page.success !== true) break;
        if (!page.full_reset && ((page.changed_codes || []).length || (page.products || []).length)) {
          applyChanges(snap, page);
          applied = true;
        }
        since = page.max_ts;
        if (!page.more) break;
      }
      if (applied) {
        // Built first: that makes the snapshot's search text, stored with it.
        catalog = buildCatalog(snap);
        keepSnapshot(snap);
      }
      kvSet('catalog_meta', { ...m, changes_ts: since, checked_at: Date.now(), count: snap.count });
    } catch {
      if (!(await storedSnapshot())) await getCatalog();
    }
  }

  let catalogTimer = null;
  function scheduleCatalogRefresh() {
    clearTimeout(catalogTimer);
    catalogTimer = setTimeout(() => refreshCatalog(true), 1500);
  }

  // ---------------------------------------------------------------- lookups and search

  function codeLookup(cat, value) {
    const t = text(value).trim();
    if (!t) return null;
    const { byCode, byStripped } = codeMaps(cat);
    if (byCode.has(t)) return productAt(cat, byCode.get(t));
    // Leading zeros do not tell codes apart: 123 finds 00123.
    const stripped = t.replace(/^0+/, '');
    if (stripped && byStripped.has(stripped)) return productAt(cat, byStripped.get(stripped));
    if (/^[0-9]+$/.test(t)) {
      const i = byCode.get(t.padStart(10, '0'));
      return i === undefined ? null : productAt(cat, i);
    }
    return null;
  }

  function barcodeLookup(cat, value) {
    const t = text(value).trim();
    const i = t ? barcodeMap(cat).get(t) : undefined;
    return i === undefined ? null : productAt(cat, i);
  }

  const RANKS = 7;

  // The bit sets a search works with (cat.bits), one bit per product.
  const BIT_SETS = 8;
  const [B_WORDS, B_WORD, B_NAME_EN, B_NAME_AR, B_CODE_IS, B_CODE_STARTS, B_CODE_BARE, B_CODES] = [0, 1, 2, 3, 4, 5, 6, 7];
  const B_EQUAL = B_WORD; // reused once the words are done

  const setBit = (bits, r) => (bits[r >>> 5] |= 1 << (r & 31));
  // The bits of list[from] .. list[to - 1] set.
  function setRun(bits, list, from, to) {
    for (let k = from; k < to; k++) bits[list[k] >>> 5] |= 1 << (list[k] & 31);
  }
  // The bit set `into` kept to the bits also in `other`.
  function andInto(into, other) {
    for (let j = 0; j < into.length; j++) into[j] &= other[j];
  }
  function popCount(x) {
    x -= (x >>> 1) & 0x55555555;
    x = (x & 0x33333333) + ((x >>> 2) & 0x33333333);
    return Math.imul((x + (x >>> 4)) & 0x0f0f0f0f, 0x01010101) >>> 24;
  }

  // Each code of the products (GTINs and barcodes, as the code text holds
  // them) in a hash table of their places, for the products whose code is
  // the digits: made from the code text's characters without a string each.
  const hashOf = (h, c) => Math.imul(h ^ c, 16777619);
  const HASH_SEED = 0x811c9dc5 | 0;
  function codeEntries(cat) {
    const steps = cat.entrySteps || (cat.entrySteps = codeEntrySteps(codesIndex(cat), cat));
    while (!cat.entries) steps.next();
    return cat.entries;
  }

  // The table in steps of CODE_STEP characters of the code text, put in
  // `out.entries` (read by codeHolders). The steps need nothing else of
  // this file, so that a worker can take them (see indexWorker).
  function* codeEntrySteps(codes, out) {
    const { flat } = codes;
    let count = 0;
    for (let from = 0; from < flat.length; from += CODE_STEP) {
      for (let p = from, end = Math.min(flat.length, from + CODE_STEP); p < end; p++) {
        const c = flat.charCodeAt(p);
        if (c === 1 || c === 2) count++;
      }
      yield;
    }
    let size = 16;
    while (size < count * 2) size *= 2;
    const head = new Int32Array(size).fill(-1);
    const next = new Int32Array(count);
    const from = new Int32Array(count);
    const to = new Int32Array(count);
    const rec = new Int32Array(count);
    let e = 0;
    let r = -1;
    let start = -1;
    let h = HASH_SEED;
    const close = (end) => {
      if (start < 0 || end === start) return;
      from[e] = start;
      to[e] = end;
      rec[e] = r;
      next[e] = head[h & (size - 1)];
      head[h & (size - 1)] = e++;
    };
    for (let step = 0; step < flat.length; step += CODE_STEP) {
      yield;
      for (let p = step, end = Math.min(flat.length, step + CODE_STEP); p < end; p++) {
        const c = flat.charCodeAt(p);
        if (c === 1 || c === 2) {
          close(p);
          if (c === 2) r++;
          start = p + 1;
          h = HASH_SEED;
        } else {
          h = hashOf(h, c);
        }
      }
    }
    close(flat.length);
    out.entries = { head, next, from, to, rec };
  }

  // The products holding exactly `code` in the code table, each once or more.
  function codeHolders(cat, code, each) {
    const { head, next, from, to, rec } = codeEntries(cat);
    const { flat } = codesIndex(cat);
    const mask = head.length - 1;
    let hc = HASH_SEED;
    for (let j = 0; j < code.length; j++) hc = hashOf(hc, code.charCodeAt(j));
    next: for (let k = head[hc & mask]; k >= 0; k = next[k]) {
      if (to[k] - from[k] !== code.length) continue;
      for (let j = 0; j < code.length; j++) if (flat.charCodeAt(from[k] + j) !== code.charCodeAt(j)) continue next;
      each(rec[k]);
    }
  }

  // Every place of the code text where four digits or more begin, in the
  // order of the digits that follow (a shorter run first): the places whose
  // first four digits have value v are pos[at[v]] .. pos[at[v + 1] - 1], with
  // the record of each in rec and in sub the next eight characters (each a
  // digit + 1, else 0: past the run), as one number in base 11. The places
  // of a text of digits are then one run of them. Made in steps.
  function* codeGramSteps(codes, out) {
    const { flat, starts } = codes;
    const runs = [];
    let count = 0;
    for (let from = 0, a = -1; from < flat.length; from += CODE_STEP) {
      yield;
      for (let p = from, end = Math.min(flat.length, from + CODE_STEP); p <= end; p++) {
        const d = p === flat.length ? -1 : flat.charCodeAt(p) - 48;
        if (p === end && p < flat.length) break;
        if (d >= 0 && d <= 9) {
          if (a < 0) a = p;
        } else if (a >= 0) {
          if (p - a >= 4) {
            runs.push(a, p);
            count += p - a - 3;
          }
          a = -1;
        }
      }
    }
    yield;
    const pos = new Int32Array(count);
    const rec = new Int32Array(count);
    const sub = new Int32Array(count);
    const key = new Int32Array(count);
    for (let k = 0, e = 0, r = 0, last = 0; k < runs.length; k += 2) {
      if (e - last >= GRAM_STEP) {
        last = e;
        yield;
      }
      const a = runs[k];
      const b = runs[k + 1];
      while (starts[r + 1] <= a) r++;
      for (let p = a; p + 4 <= b; p++, e++) {
        pos[e] = p;
        rec[e] = r;
        key[e] = (flat.charCodeAt(p) - 48) * 1000 + (flat.charCodeAt(p + 1) - 48) * 100 + (flat.charCodeAt(p + 2) - 48) * 10 + flat.charCodeAt(p + 3) - 48;
        let v = 0;
        for (let i = p + 4; i < p + 12; i++) v = v * 11 + (i < b ? flat.charCodeAt(i) - 47 : 0);
        sub[e] = v;
      }
    }
    // Sorted by sub, then (keeping that order) by the first four digits.
    // Each loop over the places a slice at a time.
    const each = function* (fn) {
      for (let from = 0; from < count; from += GRAM_STEP) {
        fn(from, Math.min(count, from + GRAM_STEP));
        yield;
      }
    };
    let order = new Int32Array(count);
    yield* each((a, b) => {
      for (let e = a; e < b; e++) order[e] = e;
    });
    // A stable counting sort of `order` by of(place).
    const pass = function* (of, size) {
      const at = new Int32Array(size + 1);
      yield* each((a, b) => {
        for (let k = a; k < b; k++) at[of(order[k]) + 1]++;
      });
      for (let v = 0; v < size; v++) at[v + 1] += at[v];
      const fill = at.slice(0, size);
      const out = new Int32Array(count);
      yield* each((a, b) => {
        for (let k = a; k < b; k++) out[fill[of(order[k])]++] = order[k];
      });
      order = out;
      return at;
    };
    yield* pass((e) => sub[e] % 14641, 14641);
    yield* pass((e) => Math.floor(sub[e] / 14641), 14641);
    const at = yield* pass((e) => key[e], 10000);
    const sorted = { at, pos: new Int32Array(count), rec: new Int32Array(count), sub: new Int32Array(count) };
    yield* each((a, b) => {
      for (let k = a; k < b; k++) {
        const e = order[k];
        sorted.pos[k] = pos[e];
        sorted.rec[k] = rec[e];
        sorted.sub[k] = sub[e];
      }
    });
    out.grams = sorted;
  }

  // The products with a code holding the digits (at least four), or with
  // `starting` a code starting with them, into the bit set `into`.
  function codesHolding(cat, digits, starting, into) {
    const { at, pos, rec, sub } = cat.grams;
    const { flat } = codesIndex(cat);
    const v = Number(digits.slice(0, 4));
    let lo = at[v];
    let hi = at[v + 1];
    const rest = digits.slice(4, 12);
    if (rest.length) {
      let least = 0;
      for (let i = 0; i < 8; i++) least = least * 11 + (i < rest.length ? rest.charCodeAt(i) - 47 : 0);
      const most = least + 11 ** (8 - rest.length) - 1;
      const first = (below) => {
        let a = lo;
        let b = hi;
        while (a < b) {
          const mid = (a + b) >> 1;
          if (below(sub[mid])) a = mid + 1;
          else b = mid;
        }
        return a;
      };
      const from = first((x) => x < least);
      hi = first((x) => x <= most);
      lo = from;
    }
    const more = digits.length - 12;
    // Up to twelve digits every place of the run holds them, and in contains
    // mode each is a match: the products are set without a look at each.
    if (more <= 0 && !starting) return setRun(into, rec, lo, hi);
    next: for (let k = lo; k < hi; k++) {
      const p = pos[k];
      for (let i = 0; i < more; i++) if (flat.charCodeAt(p + 12 + i) !== digits.charCodeAt(12 + i)) continue next;
      if (starting) {
        const c = flat.charCodeAt(p - 1);
        if (c !== 1 && c !== 2) continue;
      }
      setBit(into, rec[k]);
    }
  }

  // The rank sets (rankBits[1..7]) and their sizes from the sets of what
  // each rule found (see rankAll). A function of its own, as the other
  // loops of a search: the browser makes a small function fast sooner.
  function combineRanks(rankBits, size, codeIs, codeStarts, bare, equal, inWords, nameEn, nameAr, inCodes) {
    const [, r1, r2, r3, r4, r5, r6, r7] = rankBits;
    let [n1, n2, n3, n4, n5, n6, n7] = [0, 0, 0, 0, 0, 0, 0];
    for (let j = 0; j < inWords.length; j++) {
      const one = codeIs[j];
      const two = (codeStarts[j] | bare[j]) & ~one;
      const decided = one | codeStarts[j] | bare[j];
      const five = equal[j] & ~decided;
      const before = decided | five;
      const found = inWords[j] & ~before;
      const three = found & nameEn[j];
      const four = found & nameAr[j] & ~nameEn[j];
      const seven = found & ~nameEn[j] & ~nameAr[j];
      const six = inCodes[j] & ~before & ~inWords[j];
      r1[j] = one;
      r2[j] = two;
      r3[j] = three;
      r4[j] = four;
      r5[j] = five;
      r6[j] = six;
      r7[j] = seven;
      // Every count taken alike: a count first taken on a user's keystroke
      // (an Arabic name's first word, say) made the browser drop the fast
      // code it had for the loop and wait for it again.
      if (decided | found | five | six) {
        n1 += popCount(one);
        n2 += popCount(two);
        n3 += popCount(three);
        n4 += popCount(four);
        n5 += popCount(five);
        n6 += popCount(six);
        n7 += popCount(seven);
      }
    }
    size.set([0, n1, n2, n3, n4, n5, n6, n7]);
  }

  // The ranked products for one search text: the set of each rank in
  // cat.rankBits, their sizes, and the total. A product found by several
  // rules keeps the rank of the one that applies last, in this order: a code
  // holding the digits (6), every word in the search fields (3, 4 or 7), a
  // code that is the digits (5), the product code without leading zeros
  // (2), the product code starting with the text (1 when it is the text,
  // else 2).
  function rankAll(cat, t, contains) {
    const words = norm(t.replace(SEPS, ' ')).split(' ').filter(Boolean);
    const digits = t.replace(/\s+/g, '');
    const numeric = /^[0-9]+$/.test(digits);
    const stripped = digits.replace(/^0+/, '');
    const { n, bits, rankBits } = cat;
    for (const b of bits) b.fill(0);
    const size = new Int32Array(RANKS + 1);
    const isSep = (c) => c === 1 || c === 2;

    sortedCodes(cat);
    // A code holding the digits (contains mode) or starting with them.
    const inCodes = bits[B_CODES];
    if (numeric && digits.length >= 4 && cat.grams) {
      codesHolding(cat, digits, !contains, inCodes);
    } else if (numeric && digits.length >= 4) {
      const codes = codesIndex(cat);
      const { pos, rec } = occurrences(codes, digits);
      const { flat } = codes;
      for (let k = 0; k < pos.length; k++) if (contains || isSep(flat.charCodeAt(pos[k] - 1))) setBit(inCodes, rec[k]);
    }
    // Every word in the search fields, the first at a field or word start in
    // start mode; where the first word stands decides between 3, 4 and 7.
    const inWords = bits[B_WORDS];
    const nameEn = bits[B_NAME_EN];
    const nameAr = bits[B_NAME_AR];
    const word = bits[B_WORD];
    if (words.length && cat.words) {
      const first = wordSets(cat, words[0], !contains, true);
      inWords.set(first.hold);
      nameEn.set(first.en);
      nameAr.set(first.ar);
      for (let w = 1; w < words.length; w++) andInto(inWords, wordSets(cat, words[w], false, false).hold);
    } else if (words.length) {
      // The word index is still being made: the text itself is scanned.
      const ix = searchIndex(cat);
      const { flat, starts } = ix;
      const { arStart } = cat;
      const { pos, rec } = occurrences(ix, words[0]);
      for (let k = 0; k < pos.length; k++) {
        const p = pos[k];
        if (!contains) {
          const c = flat.charCodeAt(p - 1);
          if (c !== 1 && c !== 2 && c !== 32) continue;
        }
        const r = rec[k];
        setBit(inWords, r);
        if (p === starts[r] + 1) setBit(nameEn, r);
        else if (p === arStart[r]) setBit(nameAr, r);
      }
      for (let w = 1; w < words.length; w++) {
        word.fill(0);
        const found = occurrences(ix, words[w]).rec;
        for (let k = 0; k < found.length; k++) setBit(word, found[k]);
        for (let j = 0; j < inWords.length; j++) inWords[j] &= word[j];
      }
    }
    // A code that is the digits.
    const equal = bits[B_EQUAL];
    equal.fill(0);
    if (numeric && !cat.entries && digits.length >= 4) {
      // The code table is still being made: the codes holding the digits
      // that are the digits.
      const codes = codesIndex(cat);
      const { pos, rec } = occurrences(codes, digits);
      const { flat } = codes;
      for (let k = 0; k < pos.length; k++) {
        const end = pos[k] + digits.length;
        if (isSep(flat.charCodeAt(pos[k] - 1)) && (end === flat.length || isSep(flat.charCodeAt(end)))) setBit(equal, rec[k]);
      }
    } else if (numeric) {
      codeHolders(cat, digits, (r) => setBit(equal, r));
    }
    // The product code: without leading zeros equal to the digits without
    // theirs; starting with the text, or the text itself.
    sortedCodes(cat);
    const { sorted, codeOf } = cat;
    const bare = bits[B_CODE_BARE];
    if (numeric && stripped) {
      for (let zeros = '', k = stripped.length; k <= cat.codeMax; k++, zeros += '0') {
        const want = zeros + stripped;
        for (let s = firstSorted(cat, (c) => c < want); s < n && codeOf[sorted[s]] === want; s++) setBit(bare, sorted[s]);
      }
    }
    // In sorted order the codes starting with the text are one run, the
    // text itself first.
    const codeIs = bits[B_CODE_IS];
    const codeStarts = bits[B_CODE_STARTS];
    const from = firstSorted(cat, (c) => c < t);
    const equalEnd = firstSorted(cat, (c) => c <= t);
    const startsEnd = firstSorted(cat, (c) => c < t || c.startsWith(t));
    setRun(codeIs, sorted, from, equalEnd);
    setRun(codeStarts, sorted, equalEnd, startsEnd);

    // Each product into the set of the rank it keeps.
    combineRanks(rankBits, size, codeIs, codeStarts, bare, equal, inWords, nameEn, nameAr, inCodes);
    let total = 0;
    for (let r = 1; r <= RANKS; r++) total += size[r];
    // The sets stay in rankBits until the next search.
    cat.last = { t, contains, size, total };
    return cat.last;
  }

  // Positions from..to-1 of the last search's ranked list: by rank, within a
  // rank in `order`.
  function rankedSlice(cat, from, to) {
    const { size } = cat.last;
    const out = [];
    for (let r = 1, at = 0; r <= RANKS && at < to; at += size[r], r++) {
      if (at + size[r] <= from) continue;
      const bits = cat.rankBits[r];
      let skip = Math.max(from - at, 0);
      let left = Math.min(size[r], to - at) - skip;
      if (cat.inOrder) {
        // Snapshot order is `order`: the set's bits in ascending order.
        for (let j = 0; j < bits.length && left > 0; j++) {
          let v = bits[j];
          if (!v) continue;
          const count = popCount(v);
          if (skip >= count) {
            skip -= count;
            continue;
          }
          while (v && left > 0) {
            const low = v & -v;
            v ^= low;
            if (skip) {
              skip--;
              continue;
            }
            out.push((j << 5) + 31 - Math.clz32(low));
            left--;
          }
        }
      } else {
        const { order, n } = cat;
        for (let k = 0; k < n && left > 0; k++) {
          const i = order[k];
          if (!(bits[i >>> 5] & (1 << (i & 31)))) continue;
          if (skip) skip--;
          else {
            out.push(i);
            left--;
          }
        }
      }
    }
    return out;
  }

  // Where Array.prototype.slice puts an end `v` of a list of `length`.
  const sliceAt = (v, length) => (v < 0 ? Math.max(length + v, 0) : Math.min(v, length));

  // The JSON text of the product at a position, made once.
  function productJson(cat, i) {
    return cat.jsons[i] || (cat.jsons[i] = JSON.stringify(productAt(cat, i)));
  }

  // The answer to a search, as its JSON text: that of
  // { items, total, limit, offset }, from the texts of its products.
  function localSearch(cat, value, mode, limit, offset) {
    const t = text(value).trim();
    const contains = ['contains', 'generalized', 'all', 'true', '1'].includes(String(mode || '').toLowerCase());
    const page = (positions, total) => {
      let items = '';
      for (let k = 0; k < positions.length; k++) items += (k ? ',' : '') + productJson(cat, positions[k]);
      return `{"items":[${items}],"total":${JSON.stringify(total)},"limit":${JSON.stringify(limit)},"offset":${JSON.stringify(offset)}}`;
    };
    if (!t) {
      const positions = [];
      for (let i = sliceAt(offset, cat.n), end = sliceAt(offset + limit, cat.n); i < end; i++) positions.push(i);
      return page(positions, cat.n);
    }
    const { total } = cat.last && cat.last.t === t && cat.last.contains === contains ? cat.last : rankAll(cat, t, contains);
    return page(rankedSlice(cat, sliceAt(offset, total), sliceAt(offset + limit, total)), total);
  }

  // ---------------------------------------------------------------- offline pack

  // One pack per profile: it holds the whole general stock, and is dropped on
  // every change of it so that no store counts against stale book quantities.
  const packKey = (pid) => 'pack:' + pid;
  const packFetching = new Set();

  async function refreshPack(pid, storeNo) {
    if (state.offline || packFetching.has(pid)) return;
    try {
      packFetching.add(pid);
      const pack = await kvGet(packKey(pid));
      if (pack && Date.now() - num(pack.fetched_at) < PACK_MAX_AGE_MS) return;
      const res = await baseFetch('/api/stock/offline-pack?store_no=' + encodeURIComponent(storeNo), { cache: 'no-store', headers: ownHeaders(pid) });
      if (!isOk(res)) return;
      const body = await res.json();
      if (body && body.success) await kvSet(packKey(pid), { fetched_at: Date.now(), inventory: body.inventory || [] });
    } catch {
      // a later saved copy tries again
    } finally {
      packFetching.delete(pid);
    }
  }

  async function dropPack(pid) {
    await kvDel(packKey(pid));
  }

  async function packRows(pid, code) {
    const pack = await kvGet(packKey(pid));
    if (!pack || !Array.isArray(pack.inventory)) return [];
    return pack.inventory.filter((r) => String(r.product_code) === String(code));
  }

  // ---------------------------------------------------------------- counting on the device

  let idCounter = 0;
  function tempId() {
    idCounter = (idCounter + 1) % 10;
    return -(Date.now() * 10 + idCounter);
  }

  function newLine(copy, storeNo, product, f) {
    const line = {
      id: tempId(),
      product_code: String(product.code),
      product_name: product.name_en || product.name || '',
      barcode: (product.barcode_list && product.barcode_list[0]) || '',
      gtin: (product.gtin_list && product.gtin_list[0]) || '',
      batch_number: String(f.batch_number || '').toUpperCase(),
      expiry_date: f.expiry_date || '',
      system_qty: num(f.system_qty),
      counted_qty: num(f.counted_qty),
      cost_price: num(f.cost_price !== undefined && f.cost_price !== null ? f.cost_price : product.cost_price),
      selling_price: num(
        f.selling_price !== undefined && f.selling_price !== null ? f.selling_price : product.selling_price !== undefined && product.selling_price !== null ? product.selling_price : product.unit_price,
      ),
      is_new_batch: f.is_new_batch ? 1 : 0,
      item_type: 'medicine',
      store_no: storeNo,
      created_at: nowText(),
      updated_at: nowText(),
    };
    copy.items.unshift(line);
    return line;
  }

  function storeNoOf(copy) {
    return String((copy.store && copy.store.store_no) || (copy.stats && copy.stats.store_no) || '');
  }

  async function commitCopy(pid, copy) {
    if (copy.store) copy.store.status = 'in_progress';
    recompute(copy, await bookFor(pid, true));
    await saveDetails(pid, storeNoOf(copy), copy);
    // The copy now holds counts the main device has not seen: a cached answer
    // of the same data version would show the store without them.
    markFresh(pid, storeNoOf(copy));
  }

  function batchLabel() {
    const d = new Date();
    return 'B' + String(d.getFullYear() % 100).padStart(2, '0') + String(d.getMonth() + 1).padStart(2, '0') + '-01';
  }

  // The answer of a count made on the device, in the main device's form.
  function countedAnswer(line, copy, fields) {
    return localAnswer({ success: true, requires_batch_entry: false, direct_scan: true, offline_mode: true, entry_id: line.id, ...fields, store_details: copy });
  }

  async function offlineScan(pid, body, path, entryId) {
    if (path === '/api/mobile/scan' && (body.target || 'stocktake') !== 'stocktake') {
      return offline503('مسح الفواتير محتاج اتصال بالسحابة. مسح الجرد شغال بدون اتصال.');
    }
    const qr = await loadParser();
    const cat = await getCatalog();
    if (!cat) return offline503(MSG_NO_CATALOG);
    const copy = await getDetails(pid, body.store_no);
    if (!copy) return offline503(MSG_NO_STORE_COPY);
    const storeNo = storeNoOf(copy) || String(body.store_no || '');
    const raw = String(body.code || body.qr_text || '').trim();
    if (!raw) return localAnswer({ success: false, message: 'لم يتم إدخال أو مسح أي كود' });

    let product = null;
    let gtin = '';
    let serial = '';
    let batch = '';
    let expiry = '';
    let twoD = false;
    if (body.product_code) {
      product = codeLookup(cat, body.product_code);
    } else {
      const parsed = qr.parseQrCode(raw);
      if (parsed.success) {
        gtin = parsed.data.gtin || '';
        serial = String(parsed.data.serial || '').toUpperCase();
        batch = String(parsed.data.batch || '').toUpperCase();
        expiry = parsed.data.expiry || '';
        twoD = !!(batch || serial);
      }
      if (!gtin) gtin = qr.extractCleanGtin(raw) || qr.cleanBarcodePreserveZeros(raw);
      const numCode = qr.cleanNumericCode(raw);
      product =
        (numCode.length <= 8 && qr.isDigitStr(raw) && codeLookup(cat, numCode)) ||
        barcodeLookup(cat, gtin) ||
        codeLookup(cat, numCode) ||
        barcodeLookup(cat, qr.cleanBarcodePreserveZeros(raw)) ||
        null;
    }
    if (!product) {
      return localAnswer({ success: false, is_unregistered: true, raw, message: 'الصنف غير مسجل في بطاقات الأصناف (الكود: ' + (gtin || raw) + ')' });
    }
    const name = product.name_en || product.name || '';
    let serialMark = '';
    if (serial) {
      const key = 'serials:' + pid + ':' + storeNo;
      const serials = (await kvGet(key)) || [];
      const mark = product.code + '|' + serial;
      if (serials.includes(mark)) {
        return localAnswer({
          success: false,
          is_duplicate_serial: true,
          serial,
          product_code: product.code,
          product_name: name,
          message: '⚠️ تنبيه: العبوة ذات السيريال (' + serial + ') تم مسحها مسبقاً! تم منع تكرار الحساب.',
        });
      }
      serials.push(mark);
      await kvSet(key, serials.slice(-SERIALS_KEPT));
      serialMark = mark;
    }
    const rows = await packRows(pid, product.code);
    const lines = copy.items.filter((l) => String(l.product_code) === product.code);

    if (!twoD && !body.force_direct) {
      const groups = [];
      const groupOf = (b, e) => groups.find((g) => g._b === b && g._e === e);
      for (const r of rows) {
        const b = String(r.batch_number || '').toUpperCase();
        const e = String(r.expiry_date || '').trim();
        const g = groupOf(b, e);
        if (g) {
          g.system_qty += num(r.system_qty);
          continue;
        }
        groups.push({
          _b: b,
          _e: e,
          batch_number: b || '-',
          expiry_date: e || '-',
          system_qty: num(r.system_qty),
          counted_qty: 0,
          cost_price: num(r.cost_price !== undefined && r.cost_price !== null ? r.cost_price : product.cost_price),
          selling_price: num(r.selling_price !== undefined && r.selling_price !== null ? r.selling_price : product.selling_price),
          entry_id: null,
          is_new_batch: 0,
        });
      }
      for (const l of lines) {
        const b = String(l.batch_number || '').toUpperCase();
        const e = String(l.expiry_date || '').trim();
        const g = groupOf(b, e);
        if (g) {
          g.counted_qty = num(l.counted_qty);
          g.entry_id = l.id;
        } else {
          groups.push({
            _b: b,
            _e: e,
            batch_number: b || '-',
            expiry_date: e || '-',
            system_qty: num(l.system_qty),
            counted_qty: num(l.counted_qty),
            cost_price: num(l.cost_price),
            selling_price: num(l.selling_price),
            entry_id: l.id,
            is_new_batch: l.is_new_batch !== undefined && l.is_new_batch !== null ? l.is_new_batch : 1,
          });
        }
      }
      if (!groups.length) {
        groups.push({
          batch_number: batchLabel(),
          expiry_date: '',
          system_qty: 0,
          counted_qty: 0,
          cost_price: num(product.cost_price),
          selling_price: num(product.selling_price),
          entry_id: null,
          is_new_batch: 1,
          is_manual_batch: 1,
          requires_manual_entry: true,
        });
      }
      for (const g of groups) {
        delete g._b;
        delete g._e;
      }
      return localAnswer({
        success: true,
        requires_batch_entry: true,
        offline_mode: true,
        store_no: storeNo,
        batches: groups,
        product: {
          code: product.code,
          name,
          barcode: product.barcode_list[0] || '',
          gtin: gtin || product.gtin_list[0] || '',
          item_type: 'medicine',
          cost_price: product.cost_price,
          selling_price: product.selling_price,
        },
      });
    }

    let line;
    if (batch) {
      line = lines.find((l) => String(l.batch_number || '').toUpperCase() === batch);
      if (line) {
        line.counted_qty = num(line.counted_qty) + 1;
      } else {
        const row = rows.find((r) => String(r.batch_number || '').toUpperCase() === batch);
        line = newLine(copy, storeNo, product, {
          batch_number: batch,
          expiry_date: expiry || (row && row.expiry_date) || '',
          system_qty: row ? row.system_qty : 0,
          counted_qty: 1,
          cost_price: row ? row.cost_price : undefined,
          selling_price: row ? row.selling_price : undefined,
          is_new_batch: !row,
        });
      }
    } else {
      line = lines.find((l) => num(l.counted_qty) < num(l.system_qty)) || lines[0];
      if (line) {
        line.counted_qty = num(line.counted_qty) + 1;
      } else {
        const row = rows[0];
        line = newLine(copy, storeNo, product, {
          batch_number: row ? row.batch_number : '',
          expiry_date: row ? row.expiry_date : '',
          system_qty: row ? row.system_qty : 0,
          counted_qty: 1,
          cost_price: row ? row.cost_price : undefined,
          selling_price: row ? row.selling_price : undefined,
          is_new_batch: !row,
        });
      }
    }
    line.updated_at = nowText();
    await commitCopy(pid, copy);
    await queue(pid, path, body, storeNo, entryId, serialMark);
    return countedAnswer(line, copy, {
      product_code: line.product_code,
      product_name: line.product_name,
      batch_number: line.batch_number,
      expiry_date: line.expiry_date,
      serial,
      system_qty: line.system_qty,
      counted_qty: line.counted_qty,
      cost_price: line.cost_price,
      selling_price: line.selling_price,
      is_new_batch: Number(line.is_new_batch) === 1,
      message: '📴 تم الجرد على الجهاز: ' + line.product_name + ' | باتش: ' + (line.batch_number || '-') + ' | الفعلي: ' + line.counted_qty + ' (هيتزامن تلقائياً)',
    });
  }

  async function offlineBatchSave(pid, body, entryId) {
    const copy = await getDetails(pid, body.store_no);
    if (!copy) return offline503(MSG_NO_STORE_COPY);
    const storeNo = storeNoOf(copy) || String(body.store_no || '');
    const dash = (v) => (v === '-' ? '' : v);
    const batch = dash(String(body.batch_number || '').toUpperCase());
    const expiry = dash(String(body.expiry_date || '').trim());
    const counted = num(body.counted_qty);
    const code = String(body.product_code || '');
    const hasId = body.entry_id !== undefined && body.entry_id !== null && body.entry_id !== '';
    let line = hasId
      ? copy.items.find((l) => String(l.id) === String(body.entry_id))
      : copy.items.find((l) => String(l.product_code) === code && String(l.batch_number || '').toUpperCase() === batch);
    if (line) {
      line.counted_qty = counted;
      if (batch) line.batch_number = batch;
      if (expiry) line.expiry_date = expiry;
    } else {
      const cat = await getCatalog();
      const product = (cat && codeLookup(cat, code)) || { code, gtin_list: [], barcode_list: [] };
      const row = (await packRows(pid, product.code)).find((r) => String(r.batch_number || '').toUpperCase() === batch);
      line = newLine(copy, storeNo, product, {
        batch_number: batch,
        expiry_date: expiry || (row && row.expiry_date) || '',
        system_qty: row ? row.system_qty : body.system_qty,
        counted_qty: counted,
        cost_price: row ? row.cost_price : body.cost_price,
        selling_price: row ? row.selling_price : body.selling_price,
        is_new_batch: !row && batch !== '',
      });
    }
    line.updated_at = nowText();
    await commitCopy(pid, copy);
    const sent = { ...body, store_no: storeNo };
    // The main device finds a line made here by its product and batch.
    if (num(sent.entry_id) < 0) delete sent.entry_id;
    await queue(pid, '/api/stock/save-batch-qty', sent, storeNo, entryId);
    return countedAnswer(line, copy, {
      message: '📴 تم الحفظ على الجهاز: ' + (line.product_name || line.product_code) + ' | تشغيلة: ' + (line.batch_number || '-') + ' | الفعلي: ' + line.counted_qty + ' (هيتزامن تلقائياً)',
    });
  }

  async function offlineUpdateQty(pid, body, entryId) {
    const copy = await getDetails(pid, body.store_no);
    if (!copy) return offline503('الاستور ده لسه متحفظش على الجهاز.');
    const storeNo = storeNoOf(copy) || String(body.store_no || '');
    const id = body.entry_id !== undefined && body.entry_id !== null ? body.entry_id : body.id;
    const q = Number(body.quantity !== undefined && body.quantity !== null ? body.quantity : body.qty);
    const quantity = Number.isFinite(q) ? q : 0;
    const line = copy.items.find((l) => String(l.id) === String(id));
    if (!line) return localAnswer({ success: false, offline_mode: true, message: 'البند غير موجود في النسخة المحفوظة على الجهاز.' });
    line.counted_qty = quantity;
    line.updated_at = nowText();
    recompute(copy, await bookFor(pid, true));
    await saveDetails(pid, storeNo, copy);
    if (num(line.id) < 0) {
      await queue(pid, '/api/stock/save-batch-qty', {
        store_no: storeNo,
        product_code: line.product_code,
        batch_number: line.batch_number,
        expiry_date: line.expiry_date,
        counted_qty: quantity,
      }, storeNo, entryId);
    } else {
      await queue(pid, '/api/stock/update-qty', { ...body, store_no: storeNo }, storeNo, entryId);
    }
    return localAnswer({ success: true, offline_mode: true, store_details: copy });
  }

  async function storeSearch(pid, url) {
    const copy = await getDetails(pid, url.searchParams.get('store_no'));
    if (!copy) return null;
    const q = norm(url.searchParams.get('query') || url.searchParams.get('q') || '');
    const items = copy.items.filter(
      (l) => !q || ['product_code', 'product_name', 'barcode', 'gtin', 'batch_number'].some((k) => norm(l[k]).includes(q)),
    );
    return localAnswer({
      success: true,
      offline_mode: true,
      query: q,
      store_no: storeNoOf(copy),
      store: copy.store,
      items,
      product_summaries: [],
      store_details: { store: copy.store, items: copy.items, stats: copy.stats },
    });
  }

  // ---------------------------------------------------------------- the local answer

  const intParam = (v, fallback) => {
    const n = parseInt(v, 10);
    return Number.isFinite(n) && n !== 0 ? n : fallback;
  };

  const searchedText = (qs) => qs.get('query') || qs.get('q') || '';
  // The answer to a catalogue search of these parameters.
  function searchAnswer(cat, qs) {
    const offset = parseInt(qs.get('offset'), 10);
    return textAnswer(localSearch(cat, searchedText(qs), qs.get('mode') || 'start', intParam(qs.get('limit'), 50), Number.isFinite(offset) ? offset : 0));
  }

  // `entryId` is the id the write went out with (queueable writes only).
  async function answerLocally(pid, url, method, body, entryId) {
    const path = url.pathname;
    const qs = url.searchParams;
    const hasQuery = qs.has('query') || qs.has('q');
    if (method === 'GET') {
      if (path === '/api/health') return localAnswer({ healthy: true, success: true, offline_mode: true });
      if (path === '/api/sync/events' || path === '/api/mobile/poll') {
        return localAnswer({ events: [], scans: [], timestamp: Date.now() / 1000, offline_mode: true });
      }
      if (path === '/api/catalog/products' || path === '/api/stock/preinventory-search') {
        const cat = await getCatalog();
        if (!cat) return null;
        // The whole list asked for is no typing.
        if (searchedText(qs).trim()) lastSearchAt = performance.now();
        return searchAnswer(cat, qs);
      }
      if (path === '/api/catalog/product') {
        const cat = await getCatalog();
        const product = cat && codeLookup(cat, qs.get('code'));
        if (product) return localAnswer({ success: true, product, offline_mode: true });
        return localAnswer({ success: false, message: 'الصنف غير موجود في النسخة المحفوظة على الجهاز' }, 404);
      }
      if (path === '/api/stock/store/details') {
        if (hasQuery) return storeSearch(pid, url);
        const copy = await getDetails(pid, qs.get('store_no'));
        return copy ? localAnswer({ ...copy, offline_mode: true }) : null;
      }
      if (path === '/api/stock/store/search') return storeSearch(pid, url);
      if (path === '/api/stock/stores') {
        const list = await kvGet('stores:' + pid);
        return list ? localAnswer({ ...list, offline_mode: true }) : null;
      }
      if (GENERIC_GET.has(path)) {
        const stored = await kvGet('get:' + pid + ':' + path + url.search);
        return stored ? localAnswer(stored) : null;
      }
      return null;
    }
    if (path === '/api/stock/scan' || path === '/api/mobile/scan') return offlineScan(pid, body || {}, path, entryId);
    if (path === '/api/stock/save-batch-qty') return offlineBatchSave(pid, body || {}, entryId);
    if (path === '/api/stock/update-qty') return offlineUpdateQty(pid, body || {}, entryId);
    return needsOnline();
  }

  // ---------------------------------------------------------------- learning from answers

  async function learn(pid, url, method, body, res) {
    try {
      const path = url.pathname;
      const qs = url.searchParams;
      const hasQuery = qs.has('query') || qs.has('q');
      const data = await jsonOf(res);
      if (!data) return;
      if (method === 'GET') {
        if (path === '/api/stock/store/details' && !hasQuery) await saveDetails(pid, qs.get('store_no') || '', data);
        else if (path === '/api/stock/stores' && !hasQuery) await kvSet('stores:' + pid, data);
        if (GENERIC_GET.has(path)) await kvSet('get:' + pid + ':' + path + url.search, data);
        return;
      }
      if (data.success === false) return;
      if (CATALOG_WRITES.has(path)) scheduleCatalogRefresh();
      const b = body || {};
      if (data.store_details && Array.isArray(data.store_details.items) && b.query === undefined) {
        await saveDetails(pid, b.store_no || '', data.store_details);
      }
      if (GENERAL_STOCK_WRITES.has(path) && data.success === true) {
        // Every store's book quantities changed: its copies are no longer fresh.
        fresh.clear();
        await dropPack(pid);
      }
    } catch {
      // learning is best effort
    }
  }

  // ---------------------------------------------------------------- light writes

  async function lightWrite(pid, url, init, body) {
    const path = url.pathname;
    if (path === '/api/mobile/scan' && (body.target || 'stocktake') !== 'stocktake') return null;
    const copy = await getDetails(pid, body.store_no);
    if (!copy || !String(body.store_no || '').trim()) return null;
    // The store's book figures follow from the general stock copy; without
    // a current one the main device's whole answer is asked for instead.
    const book = await bookFor(pid, false);
    if (!book) return null;
    const res = await baseFetch(url.href, { ...init, body: JSON.stringify({ ...body, light: true }) });
    noteVersionHeader(res);
    // The body is read once, here; an answer that is not a light one is
    // handed on as its text.
    const text = isOk(res) ? await res.text().catch(() => null) : null;
    let data = null;
    try {
      data = text === null ? null : JSON.parse(text);
    } catch {
      data = null;
    }
    if (!data || data.success !== true || data.light !== true) {
      return text === null ? res : madeAnswer(text, { status: res.status, statusText: res.statusText, headers: res.headers });
    }
    if (data.entry) {
      const entry = { ...data.entry, batch_number: String(data.entry.batch_number || '').toUpperCase() };
      // The catalogue copy names the line as the main device's answers do;
      // one not yet in memory is not waited for.
      if (!catalog) getCatalog().catch(() => {});
      const product = catalog && codeLookup(catalog, entry.product_code);
      if (product && product.name_en) entry.product_name = product.name_en;
      copy.items = copy.items.filter(
        (l) => !(num(l.id) < 0 && String(l.product_code) === String(entry.product_code) && String(l.batch_number || '').toUpperCase() === entry.batch_number),
      );
      const i = copy.items.findIndex((l) => String(l.id) === String(entry.id));
      if (i >= 0) copy.items[i] = { ...copy.items[i], ...entry };
      else copy.items.unshift(entry);
    }
    if (copy.store && copy.store.status === 'new') copy.store.status = 'in_progress';
    recompute(copy, book);
    const no = storeNoOf(copy) || String(body.store_no);
    // The copy is stored while the page already has its answer: reads of it
    // are later transactions of the same database and see the new copy.
    saveDetails(pid, no, copy).catch(() => {});
    markFresh(pid, no);
    if (String(body.store_no) !== no) markFresh(pid, String(body.store_no));
    const answer = { ...data, store_details: copy };
    delete answer.light;
    delete answer.entry;
    const headers = new Headers({ 'Content-Type': 'application/json; charset=utf-8' });
    const ver = res.headers.get('X-Kestov-Ver');
    if (ver) headers.set('X-Kestov-Ver', ver);
    return madeAnswer(JSON.stringify(answer), { status: res.status, headers });
  }

  // ---------------------------------------------------------------- the wrapper

  // The options of a counting write, with an abort when no answer came within
  // WRITE_ANSWER_MS (and when the page aborts it itself). `done` ends the wait.
  function answerBound(init) {
    const own = new AbortController();
    const page = init && init.signal;
    let late = false;
    const timer = setTimeout(() => {
      late = true;
      own.abort();
    }, WRITE_ANSWER_MS);
    const follow = () => own.abort();
    if (page) {
      if (page.aborted) own.abort();
      else page.addEventListener('abort', follow, { once: true });
    }
    return {
      init: { ...(init || {}), signal: own.signal },
      pageAborted: () => !!(page && page.aborted),
      timedOut: () => late,
      done() {
        clearTimeout(timer);
        if (page) page.removeEventListener('abort', follow);
      },
    };
  }

  function requestPid(input, init) {
    const read = (h) => {
      if (!h) return null;
      if (typeof h.get === 'function') return h.get('X-Profile-Id');
      return h['X-Profile-Id'] || h['x-profile-id'] || null;
    };
    return read(init && init.headers) || (input instanceof Request ? read(input.headers) : null) || storedPid();
  }

  async function wrappedFetch(input, init) {
    let url;
    try {
      url = new URL(input instanceof Request ? input.url : String(input), location.href);
    } catch {
      return baseFetch(input, init);
    }
    if (url.origin !== location.origin || !url.pathname.startsWith('/api/') || url.pathname.startsWith('/api/realtime')) {
      return baseFetch(input, init);
    }
    const path = url.pathname;
    const qs = url.searchParams;
    const hasQuery = qs.has('query') || qs.has('q');
    const method = String((init && init.method) || (input instanceof Request ? input.method : 'GET')).toUpperCase();
    let body = null;
    if (init && typeof init.body === 'string') {
      try {
        body = JSON.parse(init.body);
      } catch {
        body = null;
      }
    }
    const pid = requestPid(input, init);
    if (method === 'GET' && LOCAL_FIRST.has(path) && !(path === '/api/stock/preinventory-search' && qs.get('stock_only') === '1')) {
      if (!LOCAL_ONLY_OFFLINE.has(path) || state.offline) {
        const local = await answerLocally(pid, url, method, body);
        if (local) return local;
      }
    }
    // What goes to the main device says which page sent it.
    if (typeof input === 'string' || input instanceof URL) {
      init = { ...(init || {}) };
      const headers = new Headers(init.headers || {});
      if (!headers.has('X-Client-Id')) headers.set('X-Client-Id', CLIENT_ID);
      init.headers = headers;
    }
    if (method === 'GET' && path === '/api/stock/stores' && !hasQuery) {
      const list = await freshStoresList(pid);
      if (list) return localAnswer(list);
    }
    if (method === 'GET' && path === '/api/stock/store/details' && !hasQuery) {
      const no = String(qs.get('store_no') || (await kvGet('laststore:' + pid)) || '');
      if (no && isFresh(pid, no)) {
        const copy = await getDetails(pid, no);
        if (copy) return localAnswer({ ...copy, from_device: true });
      }
    }
    const vcKey = method === 'GET' && VERSIONED.has(path) && !((path === '/api/stock/stores' || path === '/api/stock/store/details') && hasQuery)
      ? 'vc:' + pid + ':' + path + url.search
      : null;
    let ver = null;
    if (vcKey) {
      ver = await currentVersion();
      if (ver) {
        const entry = await kvGet(vcKey);
        if (entry && entry.ver === ver && entry.body) return localAnswer(entry.body);
      }
    }
    const queueable = method === 'POST' && QUEUEABLE.has(path);
    // A counting write goes out with its entry id, kept if it is queued.
    let entryId = null;
    if (queueable) {
      init = { ...(init || {}) };
      const headers = new Headers(init.headers || (input instanceof Request ? input.headers : undefined) || {});
      entryId = headers.get('X-Entry-Id');
      if (!entryId || !ENTRY_ID.test(entryId)) entryId = newEntryId();
      headers.set('X-Entry-Id', entryId);
      init.headers = headers;
    }
    if (queueable && (await knownPending()) > 0) {
      if (state.offline && Date.now() - linkHungAt < LINK_REST_MS) return answerLocally(pid, url, method, body, entryId);
      await flush(false);
      if (state.pending > 0) return answerLocally(pid, url, method, body, entryId);
    }

    let res;
    const bound = queueable ? answerBound(init) : null;
    try {
      if (bound) init = bound.init;
      if (queueable && body && typeof input === 'string') {
        const light = await lightWrite(pid, url, init, body);
        if (light && isOk(light)) {
          setOffline(false);
          return light;
        }
        if (light) res = light;
      }
      if (!res) res = await baseFetch(input, init);
    } catch (err) {
      // The page's own abort is the page's; anything else is the link.
      if (bound && bound.pageAborted()) throw err;
      if (bound && bound.timedOut()) linkHungAt = Date.now();
      setOffline(true);
      const local = await answerLocally(pid, url, method, body, entryId);
      if (local) return local;
      throw err;
    } finally {
      if (bound) bound.done();
    }
    noteVersionHeader(res);
    if (res.status === 503) {
      const data = await jsonOf(res);
      if (data && (data.db_unavailable || data.offline_reconnecting)) {
        setOffline(true);
        return (await answerLocally(pid, url, method, body, entryId)) || res;
      }
      return res;
    }
    if (isOk(res)) {
      // Any other stock write (a store made, renamed, deleted, settled or
      // cleared) changes what the copies cannot follow: the next reads ask
      // the main device.
      if (method === 'POST' && path.startsWith('/api/stock/') && !queueable) fresh.clear();
      if (state.offline) {
        setOffline(false);
        if (state.pending > 0) scheduleReplay(500);
      }
      learn(pid, url, method, body, res.clone());
      if (vcKey && ver) {
        const data = await jsonOf(res);
        if (data) kvSet(vcKey, { ver, body: data });
      }
    }
    return res;
  }

  // ---------------------------------------------------------------- outbox

  async function countOutbox() {
    const entries = await outboxAll();
    state.held = entries.filter((e) => e.held).length;
    state.pending = entries.length - state.held;
    drawPill();
    if (keptPanel) drawKept(entries);
    return state.pending;
  }

  // The entries waiting, as counted at the start and kept since by this
  // tab's own changes and the other tabs' word: a count does not read the
  // outbox first.
  let outboxCounted = null;
  async function knownPending() {
    if (!outboxCounted) outboxCounted = countOutbox();
    await outboxCounted;
    return state.pending;
  }

  let replayTimer = null;
  function scheduleReplay(ms) {
    clearTimeout(replayTimer);
    replayTimer = setTimeout(() => flush(false), ms);
  }

  // `serialMark` names the pack's serial the device noted as counted, if any.
  async function queue(pid, path, body, storeNo, entryId, serialMark) {
    const entry_id = entryId && ENTRY_ID.test(entryId) ? entryId : newEntryId();
    const entry = { pid: String(pid), path, body, store_no: String(storeNo || ''), ts: Date.now(), entry_id };
    if (serialMark) entry.serial_mark = serialMark;
    await outboxAdd(entry);
    await countOutbox();
    scheduleReplay(15000);
  }

  // A stock file kept for later, with the upload mode the user chose.
  async function queueFile(file, storeNo, mode) {
    await outboxAdd({ kind: 'file-upload', pid: storedPid(), file, file_name: (file && file.name) || 'file.xlsx', store_no: String(storeNo || ''), mode: mode || 'update', ts: Date.now() });
    setOffline(true);
    await countOutbox();
    scheduleReplay(60000);
  }

  function tell(text) {
    if (typeof window.showCatalogToast === 'function') window.showCatalogToast(text);
    else window.alert(text);
  }

  const HELD_FALLBACK = 'الجهاز الرئيسي رفض العملية';
  const HELD_BATCH = 'الجهاز الرئيسي طلب تحديد التشغيلة: اجرد العبوة تاني من الصفحة';

  // What a replayed counting write's answer means for its entry, decided here
  // alone: 'retry' (the host could not take it now: it stays queued and the
  // replay stops), 'done' (the host has the count, or already had it: the
  // entry goes) or 'held' (the host refused it: the entry is kept for the
  // user, with the host's reason).
  function replayVerdict(status, data) {
    if (status >= 500 || status === 408 || status === 425 || status === 429) return 'retry';
    if (data && (data.db_unavailable || data.offline_reconnecting)) return 'retry';
    if (status >= 200 && status < 300 && data && data.success !== false) return data.requires_batch_entry ? 'held' : 'done';
    // The pack is on the host already: counting it again is what the refusal prevents.
    if (data && data.is_duplicate_serial) return 'done';
    return 'held';
  }

  // Sends one counting entry, as it was first sent, within the answer bound.
  async function sendEntry(entry) {
    const headers = { ...ownHeaders(entry.pid, true), 'X-Client-Id': CLIENT_ID };
    if (entry.entry_id) headers['X-Entry-Id'] = entry.entry_id;
    const bound = answerBound(null);
    try {
      const res = await baseFetch(entry.path, { ...bound.init, method: 'POST', headers, body: JSON.stringify(entry.body) });
      return { res, data: await jsonOf(res) };
    } catch (err) {
      if (bound.timedOut()) linkHungAt = Date.now();
      throw err;
    } finally {
      bound.done();
    }
  }

  async function replayOnce(manual) {
    const entries = (await outboxAll()).filter((e) => !e.held);
    if (!entries.length) {
      await countOutbox();
      return true;
    }
    state.syncing = true;
    state.pending = entries.length;
    drawPill();
    const touched = new Set();
    let stopped = false;
    for (const entry of entries) {
      if (entry.kind === 'file-upload') {
        const upload = window.KestovProfiles && window.KestovProfiles.uploadStockFile;
        if (entry.pid !== storedPid() || typeof upload !== 'function') continue;
        try {
          const answer = await upload(entry.file, entry.store_no, null, { mode: entry.mode || 'update', fromQueue: true });
          state.lastError = '';
          tell('✅ تم رفع الملف المؤجل (' + entry.file_name + '): ' + ((answer && answer.message) || ''));
        } catch (err) {
          if (err && err.offline) {
            stopped = true;
            break;
          }
          state.lastError = String((err && err.message) || err);
          tell('⚠️ تعذر رفع الملف المؤجل (' + entry.file_name + '): ' + state.lastError);
        }
        await outboxDel(entry);
      } else {
        let sent;
        try {
          sent = await sendEntry(entry);
        } catch {
          stopped = true;
          break;
        }
        const { res, data } = sent;
        noteVersionHeader(res);
        const verdict = replayVerdict(res.status, data);
        if (verdict === 'retry') {
          stopped = true;
          break;
        }
        if (verdict === 'held') {
          const reason = data && data.requires_batch_entry ? HELD_BATCH : (data && data.message) || HELD_FALLBACK + ' (HTTP ' + res.status + ')';
          state.lastError = reason;
          entry.held = { status: res.status, message: String(reason), at: Date.now() };
          await outboxPut(entry);
        } else {
          if (data && data.success === false) state.lastError = data.message || '';
          await outboxDel(entry);
        }
      }
      touched.add(entry.pid + '|' + entry.store_no);
      state.pending = Math.max(0, state.pending - 1);
      drawPill();
    }
    state.syncing = false;
    state.offline = stopped;
    await countOutbox();
    await refreshTouched(touched);
    if (stopped) scheduleReplay(manual ? 30000 : 60000);
    return !stopped;
  }

  async function refreshTouched(touched) {
    for (const key of touched) {
      const [pid, storeNo] = [key.slice(0, key.indexOf('|')), key.slice(key.indexOf('|') + 1)];
      if (!storeNo) continue;
      try {
        const res = await baseFetch('/api/stock/store/details?store_no=' + encodeURIComponent(storeNo), { cache: 'no-store', headers: ownHeaders(pid) });
        if (isOk(res)) await saveDetails(pid, storeNo, await res.json());
      } catch {
        // the next load asks again
      }
    }
    for (const [fn, arg] of [['loadCurrentStoreItems'], ['loadStocktakeStores'], ['loadStoreItems', false]]) {
      try {
        if (typeof window[fn] === 'function') window[fn](arg);
      } catch {
        // a page reloader that fails leaves the outbox as it is
      }
    }
  }

  // One replay at a time in this tab, and in all tabs of the browser: they
  // share the outbox, and two replays would send the same entries twice.
  let running = null;
  function flush(manual) {
    if (running) return running;
    const run = () => replayOnce(!!manual);
    running = (navigator.locks && navigator.locks.request ? navigator.locks.request('kestov-outbox-replay', run) : run())
      .catch(() => false)
      .finally(() => (running = null));
    return running;
  }

  // ---------------------------------------------------------------- kept entries

  // The entries the host refused, oldest first, as the user sees them.
  async function keptEntries() {
    return (await outboxAll()).filter((e) => e.held);
  }

  // The entries chosen by `seq` (all kept ones when it is absent).
  async function chosen(seq) {
    const kept = await keptEntries();
    return seq === undefined || seq === null ? kept : kept.filter((e) => e.seq === seq);
  }

  // Puts kept entries back in the queue, in their place, and replays now.
  // Each goes as a new write (a new entry id): the host refused the one it
  // had, and would answer that id with the same refusal.
  async function resend(seq) {
    for (const e of await chosen(seq)) {
      delete e.held;
      e.entry_id = newEntryId();
      await outboxPut(e);
    }
    await countOutbox();
    return flush(true);
  }

  // Lets kept entries go for good; the device's copies of their stores are
  // read again, so the counts they held are no longer shown.
  async function discard(seq) {
    const touched = new Set();
    for (const e of await chosen(seq)) {
      await outboxDel(e);
      touched.add(e.pid + '|' + e.store_no);
      // The pack was never counted: scanned again, it counts.
      if (e.serial_mark) {
        const key = 'serials:' + e.pid + ':' + e.store_no;
        const serials = (await kvGet(key)) || [];
        await kvSet(key, serials.filter((m) => m !== e.serial_mark));
      }
    }
    await countOutbox();
    await refreshTouched(touched);
  }

  // What an entry counted, in a line: the code scanned, or the product and batch saved.
  function entryWhat(e) {
    const b = e.body || {};
    if (b.code || b.qr_text) return String(b.code || b.qr_text);
    const parts = [];
    if (b.product_code) parts.push(String(b.product_code));
    if (b.batch_number) parts.push('تشغيلة: ' + b.batch_number);
    const qty = b.counted_qty !== undefined ? b.counted_qty : b.quantity;
    if (qty !== undefined) parts.push('الفعلي: ' + qty);
    return parts.join(' | ') || String(e.path);
  }

  const KEPT_TIME = new Intl.DateTimeFormat('ar-EG', { dateStyle: 'short', timeStyle: 'medium' });

  // A right-to-left element of this layer, fixed over the page.
  function fixedBox(id, css) {
    const box = document.createElement('div');
    box.id = id;
    box.dir = 'rtl';
    box.style.cssText = css;
    document.body.appendChild(box);
    return box;
  }

  let keptPanel = null;
  function keptButton(text, colour, fn) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = text;
    b.style.cssText = 'min-height:44px;padding:8px 14px;border:0;border-radius:10px;font:bold 14px Cairo,Tahoma,sans-serif;cursor:pointer;color:#fff;background:' + colour;
    b.addEventListener('click', fn);
    return b;
  }

  function openKept() {
    if (!document.body) return;
    if (!keptPanel) {
      keptPanel = fixedBox(
        'kestov-kept-panel',
        'position:fixed;inset:0;z-index:2147483646;background:rgba(15,23,42,.6);display:flex;align-items:flex-end;justify-content:center;' +
          'font:14px Cairo,Tahoma,sans-serif;',
      );
      keptPanel.addEventListener('click', (e) => e.target === keptPanel && closeKept());
    }
    countOutbox();
  }

  function closeKept() {
    if (!keptPanel) return;
    keptPanel.remove();
    keptPanel = null;
    drawPill();
  }

  function drawKept(entries) {
    const kept = entries.filter((e) => e.held);
    if (!kept.length) return closeKept();
    const box = document.createElement('div');
    box.id = 'kestov-kept-box';
    box.style.cssText =
      'background:#fff;color:#111827;width:min(560px,100vw);max-height:85vh;overflow:auto;border-radius:16px 16px 0 0;' +
      'padding:16px 16px calc(16px + env(safe-area-inset-bottom, 0px));box-shadow:0 -8px 30px rgba(0,0,0,.3);';
    const title = document.createElement('h3');
    title.textContent = '⚠️ عمليات جرد رفضها الجهاز الرئيسي (' + kept.length + ')';
    title.style.cssText = 'margin:0 0 6px;font-size:17px;font-weight:800;color:#991b1b';
    const note = document.createElement('p');
    note.textContent = 'العمليات دي لسه محفوظة على الجهاز ومتحسبتش عند الجهاز الرئيسي. ابعتها تاني بعد ما تحل السبب، أو تجاهلها لو مش محتاجها.';
    note.style.cssText = 'margin:0 0 10px;color:#374151';
    const all = document.createElement('div');
    all.style.cssText = 'display:flex;flex-wrap:wrap;gap:8px;margin-bottom:10px';
    all.append(
      keptButton('إعادة إرسال الكل', '#1d4ed8', () => resend()),
      keptButton('تجاهل الكل', '#b91c1c', () => {
        if (window.confirm('تجاهل ' + kept.length + ' عملية جرد نهائياً؟ مش هتتحسب عند الجهاز الرئيسي.')) discard();
      }),
      keptButton('إغلاق', '#475569', closeKept),
    );
    box.append(title, note, all);
    for (const e of kept) {
      const row = document.createElement('div');
      row.className = 'kestov-kept-row';
      row.dataset.seq = String(e.seq);
      row.style.cssText = 'border-top:1px solid #e5e7eb;padding:10px 0';
      const line = (label, value, ltr) => {
        const p = document.createElement('div');
        p.style.cssText = 'color:#1f2937;overflow-wrap:anywhere';
        const b = document.createElement('b');
        b.textContent = label + ' ';
        const v = document.createElement('span');
        v.textContent = value;
        if (ltr) v.dir = 'ltr';
        p.append(b, v);
        return p;
      };
      const reason = line('السبب:', e.held.message);
      reason.style.color = '#991b1b';
      const actions = document.createElement('div');
      actions.style.cssText = 'display:flex;gap:8px;margin-top:6px';
      actions.append(keptButton('إعادة الإرسال', '#1d4ed8', () => resend(e.seq)), keptButton('تجاهل', '#b91c1c', () => discard(e.seq)));
      row.append(line('الكود:', entryWhat(e), true), line('الستور:', e.store_no || '-', true), line('الوقت:', KEPT_TIME.format(new Date(e.ts || e.held.at))), reason, actions);
      box.appendChild(row);
    }
    keptPanel.replaceChildren(box);
  }

  // ---------------------------------------------------------------- status pill

  let pill = null;
  function drawPill() {
    try {
      window.dispatchEvent(new CustomEvent('kestov:outbox', { detail: { offline: state.offline, pending: state.pending, held: state.held, syncing: state.syncing } }));
    } catch {
      // a page without events reads KestovOffline.state
    }
    if (!document.body) return;
    if (!pill) {
      pill = fixedBox(
        'kestov-offline-pill',
        'position:fixed;left:12px;bottom:calc(76px + env(safe-area-inset-bottom, 0px));z-index:2147483647;' +
          'max-width:calc(100vw - 24px);border-radius:9999px;padding:8px 14px;font:bold 12px Cairo,Tahoma,sans-serif;' +
          'color:#fff;box-shadow:0 4px 14px rgba(0,0,0,.25);cursor:pointer;display:none;',
      );
      pill.addEventListener('click', () => {
        state.lastError = '';
        if (state.held > 0) openKept();
        if (state.pending > 0 || !state.held) flush(true);
        drawPill();
      });
    }
    const held = state.held > 0 ? ' · ⚠️ ' + state.held + ' عملية مرفوضة محفوظة' : '';
    let text = '';
    let colour = '';
    if (state.syncing) {
      text = '🔄 جاري مزامنة ' + state.pending + ' عملية جرد مع الجهاز الرئيسي…' + held;
      colour = '#1d4ed8';
    } else if (state.offline) {
      text = '📴 الجهاز الرئيسي غير متصل: الجرد بيتحفظ على الجهاز' + (state.pending > 0 ? ' (' + state.pending + ' عملية في الانتظار)' : '') + ' وهيتزامن تلقائياً' + held;
      colour = '#b45309';
    } else if (state.held > 0) {
      // Counts the host refused stay on the device until the user decides.
      text = '⚠️ ' + state.held + ' عملية جرد رفضها الجهاز الرئيسي — اضغط للمراجعة' + (state.pending > 0 ? ' · ⏳ ' + state.pending + ' في الانتظار' : '');
      colour = '#b91c1c';
    } else if (state.pending > 0) {
      text = '⏳ ' + state.pending + ' عملية جرد في انتظار المزامنة — اضغط للمزامنة الآن';
      colour = '#b45309';
    }
    pill.textContent = text;
    pill.style.background = colour;
    // The kept list, while open, says it all: the pill would cover its rows.
    pill.style.display = text && !keptPanel ? 'block' : 'none';
  }

  // ---------------------------------------------------------------- realtime hook

  let hooked = false;
  function hookRealtime() {
    if (hooked || !window.KestovRealtime || typeof window.KestovRealtime.onEvent !== 'function') return;
    hooked = true;
    window.KestovRealtime.onEvent((ev) => {
      const payload = (ev && ev.payload) || {};
      if (payload.client_id && payload.client_id === CLIENT_ID) return;
      const type = String((ev && ev.type) || '');
      if (type.startsWith('catalog_')) scheduleCatalogRefresh();
      if (GENERAL_STOCK_EVENTS.has(type)) dropPack(ev.profile_id ? String(ev.profile_id) : storedPid());
      if (payload.store_no !== undefined && payload.store_no !== null && payload.store_no !== '') {
        const no = String(payload.store_no);
        for (const key of [...fresh.keys()]) if (key.slice(key.indexOf('|') + 1) === no) fresh.delete(key);
      } else {
        fresh.clear();
      }
    });
  }

  // ---------------------------------------------------------------- start-up

  function start() {
    loadParser().catch(() => {});
    hookRealtime();
    if (!hooked) setTimeout(hookRealtime, 1500);
    knownPending().then((n) => n > 0 && flush(false));
    setTimeout(() => refreshCatalog(false), 4000);
    if ('serviceWorker' in navigator && location.protocol !== 'file:') {
      navigator.serviceWorker.register('/sw.js?v=' + WEB_VERSION).catch(() => {});
      const post = () =>
        setTimeout(() => {
          navigator.serviceWorker.ready
            .then((reg) => {
              const urls = [location.href.split('#')[0], location.origin + '/cloud-qr.js?v=' + WEB_VERSION, location.origin + '/mobile', location.origin + '/'];
              for (const e of performance.getEntriesByType('resource')) if (!e.name.includes('/api/')) urls.push(e.name);
              if (reg.active) reg.active.postMessage({ type: 'cache-urls', urls });
            })
            .catch(() => {});
        }, 3000);
      if (document.readyState === 'complete') post();
      else window.addEventListener('load', post, { once: true });
    }
  }

  window.addEventListener('online', () => {
    setOffline(false);
    flush(false);
  });
  window.addEventListener('offline', () => setOffline(true));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && state.pending > 0) flush(false);
  });
  setInterval(() => {
    if (state.pending > 0 && !running) flush(false);
  }, 60000);

  window.fetch = wrappedFetch;
  window.KestovOffline = {
    state,
    downloadCatalog: () => refreshCatalog(true),
    flush,
    queueFile,
    pending: () => state.pending,
    // The entries the host refused, kept until sent again or let go; the
    // panel that shows them; sending again and letting go (one by `seq`, or all).
    kept: () => keptEntries().then((list) => list.map(({ file, ...e }) => e)),
    openKept,
    resend,
    discard,
    // The text of an answer this layer made itself, or null.
    answerText: (res) => MadeAnswer.textOf(res),
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
  document.addEventListener('DOMContentLoaded', drawPill, { once: true });
})();
