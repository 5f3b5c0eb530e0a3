// The general stock and the typed confirmation, shared by every page: the
// confirmation word that guards destructive stocktake actions, the upload of
// the pharmacy's stock file (read in the browser, sent in chunks, kept in the
// outbox when the main device is away) and the general-stock dialog around it.
// Publishes KestovProfiles (the name the pages know it by) and KestovStock.
(function () {
  'use strict';
  if (window.KestovProfiles && window.KestovProfiles.__built) return;

  const CONFIRM_WORD = 'تأكيد';
  const READER_SCRIPT = '/catalog-import.js';
  const READER_FAILED = 'تعذر تحميل قارئ ملفات الإكسيل';
  // Rows per upload request: one request stays well inside the main device's body limit.
  const CHUNK_ROWS = 700;
  const DETECT_ROWS = 25;
  const NO_CONNECTION = 'مفيش اتصال بالجهاز الرئيسي';

  // ---------------------------------------------------------------- confirmation

  // The confirmation word when the user typed it, else null.
  function confirmTyped(message) {
    const typed = window.prompt(String(message) + '\n\n' + 'للتأكيد اكتب كلمة:' + ' ' + CONFIRM_WORD);
    if (typed === null || typed === undefined) return null;
    if (String(typed).trim() !== CONFIRM_WORD) {
      window.alert('لم يتم التنفيذ: كلمة التأكيد غير صحيحة.');
      return null;
    }
    return CONFIRM_WORD;
  }

  function activeStoreNo() {
    try {
      if (typeof window.KestovActiveStore === 'function') {
        const no = window.KestovActiveStore();
        if (no) return String(no);
      }
    } catch {
      // a page without an active store yet
    }
    const main = window.currentActiveStoreNo;
    return typeof main === 'string' && main !== '' ? main : '';
  }

  // ---------------------------------------------------------------- reading

  // The sheet reader lives in the import module (it reads files in a worker).
  let readerLoad = null;
  function reader() {
    const have = window.KestovCatalogImport;
    if (have && typeof have.readGrid === 'function') return Promise.resolve(have);
    if (readerLoad) return readerLoad;
    readerLoad = new Promise((resolve, reject) => {
      const s = document.createElement('script');
      s.src = READER_SCRIPT;
      s.onload = () => {
        const mod = window.KestovCatalogImport;
        if (mod && typeof mod.readGrid === 'function') resolve(mod);
        else reject(new Error(READER_FAILED));
      };
      s.onerror = () => reject(new Error(READER_FAILED));
      document.head.appendChild(s);
    });
    readerLoad.catch(() => (readerLoad = null));
    return readerLoad;
  }

  async function sheetRows(file) {
    return (await reader()).readGrid(file, 'stock');
  }

  // ---------------------------------------------------------------- requests

  function failure(message, offline) {
    const err = new Error(message);
    err.offline = !!offline;
    return err;
  }

  async function post(path, body) {
    let res;
    try {
      res = await window.fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    } catch {
      throw failure(NO_CONNECTION, true);
    }
    let data = null;
    try {
      data = await res.json();
    } catch {
      data = null;
    }
    if (!res.ok || !data || data.success === false) {
      const offline = res.status === 503 || !!(data && (data.offline_mode || data.db_unavailable || data.offline_reconnecting));
      throw failure((data && data.message) || 'HTTP ' + res.status, offline);
    }
    return data;
  }

  const uploadId = () => {
    let tail = '';
    for (let i = 0; i < 6; i++) tail += Math.floor(Math.random() * 36).toString(36);
    return 'up' + Date.now().toString(36) + tail;
  };

  // ---------------------------------------------------------------- upload

  async function sendFile(file, target, onProgress, mode) {
    const rows = await sheetRows(file);
    if (!rows.length) throw failure('ملف الإكسيل فارغ');
    const found = await post('/api/stock/upload/detect', { rows: rows.slice(0, DETECT_ROWS) });
    const headerIdx = Number(found.header_row_idx) || 0;
    const data = rows.slice(headerIdx + 1);
    const id = uploadId();
    let added = 0;
    let i = 0;
    do {
      const chunk = data.slice(i, i + CHUNK_ROWS);
      const answer = await post('/api/stock/upload/rows', { store_no: target, rows: chunk, col_idx: found.col_idx, is_first: i === 0, upload_id: id });
      added += Number(answer.added_count) || 0;
      i += CHUNK_ROWS;
      if (typeof onProgress === 'function') onProgress(Math.min(i, data.length), data.length);
    } while (i < data.length);
    if (added === 0) throw failure('مالقيتش أي صنف في الملف (لازم يكون فيه عمود كود الصنف أو الباركود).');
    // The general stock changes only here, once the whole file has arrived.
    return post('/api/stock/upload/finish', { store_no: target, total_added: added, upload_id: id, replace_existing: mode === 'replace' });
  }

  // Uploads a stock file: the finish answer, or the queued answer when the main device is away.
  async function uploadStockFile(file, storeNo, onProgress, options = {}) {
    const fromQueue = !!options.fromQueue;
    const mode = options.mode || (fromQueue ? 'update' : 'replace');
    const target = String(storeNo || '') || activeStoreNo() || '';
    try {
      return await sendFile(file, target, onProgress, mode);
    } catch (err) {
      const offline = window.KestovOffline;
      if (!err.offline || fromQueue || !offline || typeof offline.queueFile !== 'function') throw err;
      // The chosen mode travels with the file: a replace stays a replace when it is sent later.
      await offline.queueFile(file, target, mode);
      const name = (file && file.name) || '';
      return { success: true, queued: true, message: '📴 الجهاز الرئيسي مش متاح دلوقتي: الملف (' + name + ') اتحفظ وهيترفع تلقائياً أول ما الاتصال يرجع.' };
    }
  }

  // ---------------------------------------------------------------- dialog

  const STYLE = `
#ks-modal{position:fixed;inset:0;z-index:2147483000;display:none;align-items:center;justify-content:center;background:rgba(15,23,42,.55);font-family:Cairo,Tahoma,sans-serif}
#ks-modal.ks-open{display:flex}
#ks-modal .ks-box{background:#fff;border-radius:16px;width:min(560px,calc(100vw - 24px));max-height:calc(100vh - 24px);overflow:auto;padding:18px 20px;box-shadow:0 20px 50px rgba(0,0,0,.3);color:#0f172a}
#ks-modal .ks-head{display:flex;justify-content:space-between;align-items:center;gap:8px}
#ks-modal h3{margin:0;font-size:18px;font-weight:800}
#ks-modal .ks-x{border:0;background:#f1f5f9;border-radius:8px;width:32px;height:32px;cursor:pointer;font-size:16px}
#ks-modal p{margin:8px 0;font-size:13px;line-height:1.7;color:#334155}
#ks-modal .ks-stat{background:#f8fafc;border:1px solid #e2e8f0;border-radius:10px;padding:8px 12px;font-size:13px;font-weight:700;margin:8px 0}
#ks-modal .ks-opt{display:block;border:2px solid #e2e8f0;border-radius:12px;padding:10px 12px;margin:8px 0;cursor:pointer}
#ks-modal .ks-opt.ks-on{border-color:#2563eb;background:#eff6ff}
#ks-modal .ks-opt b{display:block;font-size:14px}
#ks-modal .ks-opt span{font-size:12px;color:#475569}
#ks-modal .ks-pick{width:100%;border:0;border-radius:12px;background:#2563eb;color:#fff;font:inherit;font-weight:800;font-size:15px;padding:12px;cursor:pointer;margin-top:6px}
#ks-modal .ks-msg{min-height:20px;font-size:13px;font-weight:700;color:#15803d;margin:8px 0;white-space:pre-wrap}
#ks-modal .ks-msg.ks-err{color:#b91c1c}
#ks-modal .ks-note{font-size:12px;color:#15803d}`;

  let modal = null;
  let mode = 'replace';
  const nf = (n) => (Number(n) || 0).toLocaleString('en-US');

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'class') node.className = v;
      else node.setAttribute(k, v);
    }
    for (const c of children) node.append(c && c.nodeType ? c : document.createTextNode(String(c)));
    return node;
  }

  function buildModal() {
    const style = el('style');
    style.textContent = STYLE;
    document.head.appendChild(style);
    const stat = el('div', { id: 'ks-stat', class: 'ks-stat' }, 'جاري التحميل…');
    const option = (value, title, text) => {
      const o = el('label', { class: 'ks-opt', 'data-mode': value }, el('b', {}, title), el('span', {}, text));
      o.addEventListener('click', () => selectMode(value));
      return o;
    };
    const input = el('input', { type: 'file', accept: '.xlsx,.xls,.xlsm,.csv', style: 'display:none', id: 'ks-file' });
    const pick = el('button', { type: 'button', id: 'ks-pick', class: 'ks-pick' }, '📤 اختيار ملف المخزون…');
    pick.addEventListener('click', () => input.click());
    input.addEventListener('change', () => {
      const f = input.files && input.files[0];
      input.value = '';
      if (f) chooseFile(f);
    });
    const close = el('button', { type: 'button', id: 'ks-close', class: 'ks-x', title: 'إغلاق' }, '✕');
    close.addEventListener('click', hide);
    const box = el(
      'div',
      { class: 'ks-box', dir: 'rtl' },
      el('div', { class: 'ks-head' }, el('h3', {}, '📦 المخزون العام'), close),
      el('p', {}, 'ارفع ملف المخزون (Excel) من نظام الصيدلية. أي صنف يتمسح في', ' ', el('b', {}, 'أي ستور'), ' ', 'هيتطابق مع رصيده هنا.'),
      el('p', {}, el('b', {}, 'رفع المخزون'), ' ', 'مش بيغيّر كروت الأصناف', ' ', '(الأسماء والباركود والأسعار بتتعدل من بطاقات الأصناف بس).'),
      stat,
      option('replace', '🔄 استبدال المخزون بالملف', 'الملف هو رصيد الصيدلية الحالي: المخزون كله بياخد كميات الملف (مُستحسن)'),
      option('update', '➕ تحديث من الملف', 'الأصناف اللي في الملف بتاخد كمياته، والجديدة بتتضاف، والباقي بيفضل زي ما هو'),
      pick,
      input,
      el('div', { id: 'ks-msg', class: 'ks-msg' }),
      el('div', { class: 'ks-note' }, '✅ الكميات المجرودة مش بتتمسح عند رفع المخزون.'),
    );
    modal = el('div', { id: 'ks-modal', dir: 'rtl' }, box);
    modal.addEventListener('click', (e) => {
      if (e.target === modal) hide();
    });
    document.body.appendChild(modal);
    selectMode(mode);
  }

  function selectMode(value) {
    mode = value;
    for (const o of modal.querySelectorAll('.ks-opt')) o.classList.toggle('ks-on', o.getAttribute('data-mode') === value);
  }

  function say(text, error) {
    const m = document.getElementById('ks-msg');
    m.textContent = text;
    m.classList.toggle('ks-err', !!error);
  }

  async function loadStats() {
    try {
      const res = await window.fetch('/api/stock/general', { cache: 'no-store' });
      const data = await res.json();
      if (!data || !data.success) return;
      const stat = document.getElementById('ks-stat');
      stat.textContent =
        Number(data.lines) > 0
          ? 'المخزون الحالي:' + ' ' + nf(data.lines) + ' ' + 'سطر' + ' · ' + nf(data.products) + ' ' + 'صنف' + ' · ' + 'إجمالي الكمية:' + ' ' + nf(data.qty)
          : 'المخزون العام فاضي — ارفع ملف المخزون';
    } catch {
      // the figures stay as they were
    }
  }

  function hide() {
    if (modal) modal.classList.remove('ks-open');
  }

  function open() {
    if (!modal) buildModal();
    modal.classList.add('ks-open');
    say('');
    loadStats();
  }

  async function chooseFile(file) {
    const chosen = mode;
    if (chosen === 'replace' && !window.confirm('استبدال المخزون العام كله بالملف (' + file.name + ')؟' + '\n' + 'الكميات المجرودة مش هتتمسح.')) return;
    say('جاري قراءة' + ' ' + file.name + '…');
    try {
      const answer = await uploadStockFile(file, activeStoreNo(), (done, total) => say('جاري رفع المخزون…' + ' ' + done + ' / ' + total + ' سطر'), { mode: chosen });
      say((answer && answer.message) || 'تم رفع المخزون بنجاح');
      loadStats();
      document.dispatchEvent(new CustomEvent('kestov:stock-uploaded', { detail: answer }));
    } catch (err) {
      say('فشل الرفع: ' + ((err && err.message) || err), true);
    }
  }

  window.KestovProfiles = {
    __built: true,
    currentId: 1,
    CONFIRM_WORD,
    confirmTyped,
    uploadStockFile,
    open,
    activeStoreNo,
  };
  window.KestovStock = { open };
})();
