// The stocktake tab's frame: the side panel that creates stores and acts on
// the active store, the cost strip over all stores, the two store lists with
// settling, the choice of the active store, and the table of the active
// store's counted lines with in-store search, quantity changes, the edit
// dialog and deletions.

var currentActiveStoreNo = readLocalSetting('qzu_active_store_no') || 'ST-001';
var currentActiveStoreName = readLocalSetting('qzu_active_store_name') || 'الاستور الرئيسي';
window.KestovActiveStore = () => currentActiveStoreNo;

let currentStoreItemsCache = [];
const selectedStockEntryIds = new Set();
const selectedStockStoreNos = new Set();
let countedStoresCache = [];
let isStkStoreSearchGeneralized = readLocalSetting('stk_store_search_mode') === 'contains';
// The newest request of the store list and of the store's lines: an older answer
// that comes back after a newer one is dropped.
let storeLinesSeq = 0;
let storeListSeq = 0;
let storesSearchTimer = null;
let inStoreSearchTimer = null;

const STORES_SEARCH_PAUSE_MS = 250;
const IN_STORE_SEARCH_PAUSE_MS = 180;
const SCAN_BOX_FOCUS_DELAY_MS = 150;
const SEARCH_CARDS_SHOWN = 12;

const STORE_STATUS_BADGE = { new: 'جديد', in_progress: 'قيد الجرد', completed: 'مكتمل ومرحل' };
const STORE_CYCLE_STATUS = { new: 'جديد', in_progress: 'جاري الجرد', completed: 'معتمد/منتهي', settled: 'مرحّل' };

// A whole quantity as it is, any other with two decimals.
function stkQtyText(value) {
  const n = Number(value) || 0;
  return Number.isInteger(n) ? String(n) : n.toFixed(2);
}

// A signed figure ("+" before positive values) and its colour class.
function stkSignedMoney(value) {
  const n = roundCents(value);
  return (n > 0 ? '+' : '') + formatMoney(n);
}
function stkSignedQty(value) {
  const n = roundCents(value);
  return (n > 0 ? '+' : '') + n.toFixed(2);
}
// A signed figure kept left to right inside Arabic text, so its sign stays in front.
function stkSignedHtml(text) {
  return `<span dir="ltr">${escapeHtml(text)}</span>`;
}

function stkSignColour(value, zero = 'text-slate-600') {
  const n = roundCents(value);
  return n < 0 ? 'text-red-600' : n > 0 ? 'text-emerald-600' : zero;
}

function focusStkScanInput() {
  const input = pageEl('stk-scan-input');
  if (!input) return;
  input.focus();
  input.select();
}

function inStoreSearchText() {
  const box = pageEl('stk-items-search-filter');
  return box ? box.value.replace(/^\s+/, '') : '';
}

function stkStoreLabel(no, name) {
  return no + (name ? ' (' + name + ')' : '');
}

function setStkActiveStore(no, name) {
  currentActiveStoreNo = String(no);
  currentActiveStoreName = String(name || '');
  writeLocalSetting('qzu_active_store_no', currentActiveStoreNo);
  writeLocalSetting('qzu_active_store_name', currentActiveStoreName);
  const label = stkStoreLabel(currentActiveStoreNo, currentActiveStoreName);
  for (const id of ['stk-active-store-display', 'stk-current-counting-title']) {
    const e = pageEl(id);
    if (e) e.textContent = label;
  }
}

// ---------------------------------------------------------------- store list

async function loadStocktakeStores(searchText, options) {
  const withLines = !options || options.withLines !== false;
  const box = pageEl('stk-stores-search');
  const q = searchText === undefined || searchText === null ? (box ? box.value.trim() : '') : String(searchText);
  const seq = ++storeListSeq;
  let res;
  let data;
  try {
    ({ res, data } = await fetchJson('/api/stock/stores?q=' + encodeURIComponent(q)));
  } catch (err) {
    console.error('stores', err);
    return;
  }
  if (seq !== storeListSeq || isUnavailableApiResponse(res, data) || !data || data.success === false) return;
  if (storeLoadHeld({ list: true, lines: withLines })) return;
  drawStoresStrip(data.summary || {});
  const created = Array.isArray(data.created_stores) ? data.created_stores : [];
  const counted = Array.isArray(data.counted_stores) ? data.counted_stores : [];
  if (created.length && !created.some((s) => s.store_no === currentActiveStoreNo)) {
    const saved = readLocalSetting('qzu_active_store_no');
    const pick = created.find((s) => s.store_no === saved) || created[0];
    setStkActiveStore(pick.store_no, pick.store_name);
    updateStkStockFilterUI();
  }
  drawCreatedStores(created);
  drawCountedStores(counted);
  if (withLines) loadCurrentStoreItems();
}

function drawStoresStrip(sum) {
  const put = (id, text, cls) => {
    const e = pageEl(id);
    if (!e) return;
    if (cls === undefined) e.textContent = text;
    else {
      e.innerHTML = stkSignedHtml(text);
      e.className = 'font-black ' + cls;
    }
  };
  const grouped = formatCount;
  put('stk-mid-total-stores', grouped(sum.total_stores));
  put('stk-mid-total-items', grouped(sum.total_counted_items));
  put('stk-mid-total-qty', grouped(sum.total_counted_qty));
  put('stk-mid-sys-cost', formatMoney(sum.total_system_cost));
  put('stk-mid-sys-sale', formatMoney(sum.total_system_sale));
  put('stk-mid-act-cost', formatMoney(sum.total_counted_cost));
  put('stk-mid-act-sale', formatMoney(sum.total_counted_sale));
  const diff = roundCents(sum.diff_cost);
  put('stk-mid-diff-cost', stkSignedMoney(diff), diff < 0 ? 'text-red-400' : diff > 0 ? 'text-emerald-400' : 'text-white');
}

function stkStoreButtons(store, actions) {
  const no = escapeHtml(store.store_no);
  const name = escapeHtml(store.store_name || '');
  return actions
    .map(([action, label, cls, title]) =>
      `<button type="button" data-action="${action}" data-store-no="${no}" data-store-name="${name}"${title ? ` title="${escapeHtml(title)}"` : ''} class="px-2 py-0.5 rounded-md text-[11px] font-black ${cls}">${label}</button>`,
    )
    .join(' ');
}

function drawCreatedStores(stores) {
  const body = pageEl('stk-created-stores-tbody');
  const count = pageEl('stk-created-stores-count');
  if (count) count.textContent = stores.length + ' استور';
  if (!body) return;
  if (!stores.length) {
    body.innerHTML = '<tr><td colspan="7" class="excel-cell text-center text-slate-400">لا توجد استورات مطابقة. اضغط NEW STORE لإنشاء استور جديد.</td></tr>';
    return;
  }
  body.innerHTML = stores
    .map((s, i) => {
      const active = s.store_no === currentActiveStoreNo;
      const badge = STORE_STATUS_BADGE[s.status] || escapeHtml(s.status || '');
      const start = active ? ['select', 'جاري الجرد', 'bg-emerald-600 text-white'] : ['select', 'بدء الجرد', 'bg-indigo-600 text-white'];
      return `<tr class="${active ? 'bg-indigo-50' : ''}">
        <td class="excel-cell ${active ? 'border-s-4 border-s-indigo-600' : ''}">${i + 1}</td>
        <td class="excel-cell code-pill">${escapeHtml(s.store_no)}</td>
        <td class="excel-cell font-bold">${escapeHtml(s.store_name || '')}</td>
        <td class="excel-cell"><span class="rounded-full px-2 text-[10px] font-black bg-slate-100">${badge}</span></td>
        <td class="excel-cell">${escapeHtml(s.created_by || 'المسؤول')}</td>
        <td class="excel-cell">${escapeHtml(String(s.created_at || '').slice(0, 10) || '-')}</td>
        <td class="excel-cell">${stkStoreButtons(s, [start, ['delete', '🗑️', 'bg-rose-50 text-rose-700', 'حذف هذا الاستور بالكامل']])}</td>
      </tr>`;
    })
    .join('');
}

function drawCountedStores(stores) {
  countedStoresCache = stores;
  const listed = new Set(stores.map((s) => s.store_no));
  for (const no of [...selectedStockStoreNos]) if (!listed.has(no)) selectedStockStoreNos.delete(no);
  const count = pageEl('stk-counted-stores-count');
  if (count) count.textContent = stores.length + ' استور';
  const body = pageEl('stk-counted-stores-tbody');
  if (body) {
    const rows = stores.length
      ? stores
          .map((s, i) => {
            const diff = (Number(s.counted_cost) || 0) - (Number(s.system_cost) || 0);
            return `<tr class="${s.store_no === currentActiveStoreNo ? 'bg-indigo-50' : ''}">
              <td class="excel-cell"><input type="checkbox" data-action="tick" data-store-no="${escapeHtml(s.store_no)}"></td>
              <td class="excel-cell">${i + 1}</td>
              <td class="excel-cell code-pill">${escapeHtml(s.store_no)}</td>
              <td class="excel-cell font-bold">${escapeHtml(s.store_name || '')}</td>
              <td class="excel-cell">${formatCount(s.counted_items)}</td>
              <td class="excel-cell">${formatCount(s.counted_qty)}</td>
              <td class="excel-cell">${formatMoney(s.counted_cost)}</td>
              <td class="excel-cell">${formatMoney(s.counted_sale)}</td>
              <td class="excel-cell font-black ${stkSignColour(diff)}">${stkSignedHtml(stkSignedMoney(diff))}</td>
              <td class="excel-cell">${s.status === 'completed' ? 'مكتمل ومرحل' : 'قيد الجرد'}</td>
              <td class="excel-cell">${stkStoreButtons(s, [
                ['select', 'متابعة', 'bg-indigo-600 text-white'],
                ['export', '📊', 'bg-teal-50 text-teal-700', 'سحب Excel'],
                ['print', '🖨️', 'bg-slate-100', 'طباعة'],
                ['delete', '🗑️', 'bg-rose-50 text-rose-700', 'حذف هذا الاستور'],
              ])}</td>
            </tr>`;
          })
      : ['<tr><td colspan="11" class="excel-cell text-center text-slate-400">لا توجد استورات جارية حتى الآن.</td></tr>'];
    drawTableRows(body, rows, (box) => selectedStockStoreNos.has(box.dataset.storeNo || ''));
  }
  drawStoresSelection();
}

// A selection bar shown while anything is ticked, with its count, and the
// header tick box ticked, mixed or clear.
function drawSelectionBar(ids, ticked, listed) {
  const bar = pageEl(ids.bar);
  if (bar) {
    bar.classList.toggle('hidden', ticked === 0);
    bar.classList.toggle('flex', ticked > 0);
  }
  const badge = pageEl(ids.badge);
  if (badge) badge.textContent = String(ticked);
  const all = pageEl(ids.all);
  if (all) {
    all.checked = listed > 0 && ticked === listed;
    all.indeterminate = ticked > 0 && ticked < listed;
  }
}

function drawStoresSelection() {
  drawSelectionBar({ bar: 'stk-stores-bulk-bar', badge: 'stk-stores-selected-badge', all: 'stk-counted-stores-chk-all' }, selectedStockStoreNos.size, countedStoresCache.length);
}

function showStoresPanel(which) {
  const counted = which === 'counted';
  const a = pageEl('stk-panel-counted-stores');
  const b = pageEl('stk-panel-created-stores');
  if (a) a.classList.toggle('hidden', !counted);
  if (b) b.classList.toggle('hidden', counted);
  for (const [id, on] of [['tab-btn-counted-stores', counted], ['tab-btn-created-stores', !counted]]) {
    const btn = pageEl(id);
    if (!btn) continue;
    for (const c of ['bg-indigo-600', 'text-white']) btn.classList.toggle(c, on);
    for (const c of ['bg-slate-100', 'text-slate-700']) btn.classList.toggle(c, !on);
  }
}

function selectActiveStockStore(storeNo, storeName) {
  const no = String(storeNo === null || storeNo === undefined ? '' : storeNo).trim();
  if (!no) return;
  setStkActiveStore(no, storeName || '');
  selectedStockEntryIds.clear();
  closeStkSearchDropdown(true);
  updateStkStockFilterUI();
  loadCurrentStoreItems();
  loadStocktakeStores(undefined, { withLines: false });
  focusSoon(focusStkScanInput, SCAN_BOX_FOCUS_DELAY_MS);
}

async function createStocktakeStore() {
  const input = pageEl('stk-new-store-input');
  const name = input ? input.value.trim() : '';
  if (!name) {
    alert('يُرجى إدخال اسم الاستور أولاً.');
    if (input) input.focus();
    return;
  }
  try {
    const a = await postJson('/api/stock/stores/create', { store_name: name, branch_name: 'الفرع الرئيسي' });
    if (!a.success) {
      alert('فشل إنشاء الاستور: ' + (a.message || ''));
      return;
    }
    if (input) input.value = '';
    showCatalogToast('✅ تم إنشاء وحفظ الاستور: ' + (a.store_name || name) + ' (' + (a.store_no || '') + ')');
    selectActiveStockStore(a.store_no, a.store_name || name);
  } catch (err) {
    alert('خطأ: ' + ((err && err.message) || err));
  }
}

// Runs one settling request and reloads what it changed.
async function runSettle(route, body, defaults) {
  try {
    const a = await postJson(route, body);
    if (a.success) {
      alert(a.message || defaults.done);
      selectedStockStoreNos.clear();
      loadStocktakeStores();
    } else {
      alert('تعذر الترحيل: ' + (a.message || 'خطأ غير معروف'));
    }
  } catch (err) {
    alert(defaults.failed + ((err && err.message) || err));
  }
}

async function commitAllStoresStocktake() {
  const ask =
    '⚠️ تأكيد تعميد وترحيل الجرد النهائي لجميع الاستورات:\n\n' +
    'سيتم مسح الاستوك الدفتري القديم نهائياً لجميع الاستورات واعتماد الأرصدة والتشغيلات المجرودة فعلياً كأرصدة جديدة للمخزون.\n\n' +
    'هل أنت متأكد من الاستمرار وتعميد الجرد؟';
  if (!confirm(ask)) return;
  showCatalogToast('🚀 جاري مسح الاستوك القديم واعتماد وتعميد الجرد لجميع الاستورات...');
  await runSettle('/api/stock/stores/commit-all', { commit_all: true }, { done: 'تم تعميد وترحيل جميع الاستورات بنجاح!', failed: 'خطأ أثناء تعميد الجرد: ' });
}

async function commitSelectedStoresStocktake() {
  const nos = [...selectedStockStoreNos];
  if (!nos.length) {
    alert('يرجى تحديد استور واحد على الأقل للترحيل.');
    return;
  }
  const ask =
    '⚠️ تأكيد تعميد وترحيل الجرد النهائي:\n\n' +
    'سيتم مسح الاستوك الدفتري القديم واعتماد الفعلي الجديد لعدد (' + nos.length + ') استور:\n' +
    nos.map((n) => '[' + n + ']').join(', ') + '\n\n' +
    'هل أنت متأكد من المتابعة والاعتماد؟';
  if (!confirm(ask)) return;
  showCatalogToast('🚀 جاري تعميد وترحيل الجرد لعدد ' + nos.length + ' استور...');
  await runSettle('/api/stock/commit-bulk', { store_nos: nos }, { done: 'تم تعميد الاستورات المحددة بنجاح!', failed: 'خطأ أثناء ترحيل الاستورات: ' });
}

async function settleActiveStore() {
  const ask =
    'هل أنت متأكد من رغبتك في اعتماد وترحيل الجرد النهائي للاستور (' + currentActiveStoreNo + ' - ' + currentActiveStoreName + ')؟\n\n' +
    'سيتم مسح الاستوك القديم واعتماد الفعلي الجديد.';
  if (!confirm(ask)) return;
  try {
    const a = await postJson('/api/stock/settle', { store_no: currentActiveStoreNo });
    if (a.success) {
      alert(a.message || 'تم ترحيل واعتماد الجرد النهائي بنجاح ومسح القديم.');
      loadStocktakeStores();
    } else {
      alert('تعذر الترحيل: ' + (a.message || 'خطأ غير معروف'));
    }
  } catch (err) {
    alert('خطأ: ' + ((err && err.message) || err));
  }
  focusStkScanInput();
}

async function deleteStoreBtn(storeNo, storeName) {
  if (!confirm('هل أنت متأكد من رغبتك في حذف الاستور (' + storeNo + ' - ' + storeName + ') بالكامل بجميع بياناته وبنوده ومخزونه؟')) return;
  try {
    const a = await postJson('/api/stock/stores/delete', { store_no: storeNo });
    if (a.success) {
      alert(a.message || 'تم حذف الاستور بنجاح.');
      if (storeNo === currentActiveStoreNo && a.next_store_no) selectActiveStockStore(a.next_store_no, a.next_store_name || '');
      else loadStocktakeStores();
    } else {
      alert('فشل الحذف: ' + (a.message || ''));
    }
  } catch (err) {
    alert('خطأ: ' + ((err && err.message) || err));
  }
  focusStkScanInput();
}

// The typed confirmation word of the shared stock module, or null.
function askTypedConfirmation(message) {
  const p = window.KestovProfiles;
  if (p && typeof p.confirmTyped === 'function') return p.confirmTyped(message);
  alert('تعذر تحميل وحدة المخزون العام، أعد تحميل الصفحة.');
  return null;
}

// Clears the general stock of all stores (the host keeps no stock per store).
async function clearGeneralStock() {
  const word = askTypedConfirmation(
    'سيتم حذف رصيد المخزون الدفتري لكل الاستورات (الكميات المجرودة لن تُمسح).\n' +
      '• الكميات المجرودة لا تُمسح في الحالتين.\n' +
      '• لا داعي للحذف قبل رفع ملف جديد: الرفع يستبدل مخزون الاستور تلقائياً.',
  );
  if (!word) return;
  try {
    const a = await postJson('/api/stock/clear-inventory', { store_no: 'ALL', clear_all: true, confirm_text: word });
    if (a.success) {
      showCatalogToast(a.message || 'تم حذف رصيد المخزون بنجاح');
      alert(a.message || 'تم حذف رصيد المخزون السابق بنجاح.');
      loadStocktakeStores();
      if (a.store_details && a.store_details.store && a.store_details.store.store_no === currentActiveStoreNo) renderCurrentStoreDetails(a.store_details, '');
    } else {
      alert('فشل: ' + (a.message || ''));
    }
  } catch (err) {
    alert('خطأ أثناء حذف المخزون: ' + ((err && err.message) || err));
  }
  focusStkScanInput();
}

function openGeneralStockDialog() {
  const dialog = window.KestovStock || window.KestovProfiles;
  if (dialog && typeof dialog.open === 'function') dialog.open();
  else alert('تعذر تحميل وحدة المخزون العام، أعد تحميل الصفحة.');
}

// ---------------------------------------------------------------- store lines

async function loadCurrentStoreItems(searchText) {
  const seq = ++storeLinesSeq;
  const text = (searchText === undefined || searchText === null ? inStoreSearchText() : String(searchText)).replace(/^\s+/, '');
  const storeNo = currentActiveStoreNo;
  try {
    if (!text) {
      const { res, data } = await fetchJson('/api/stock/store/details?store_no=' + encodeURIComponent(storeNo));
      if (seq !== storeLinesSeq || isUnavailableApiResponse(res, data) || !data || data.success === false) return;
      if (storeLoadHeld({ lines: true })) return;
      const summary = pageEl('stk-store-search-summary');
      if (summary) summary.classList.add('hidden');
      renderCurrentStoreDetails(data, '');
    } else {
      const mode = isStkStoreSearchGeneralized ? 'contains' : 'start';
      const { res, data } = await fetchJson('/api/stock/store/search?store_no=' + encodeURIComponent(storeNo) + '&query=' + encodeURIComponent(text) + '&mode=' + mode);
      if (seq !== storeLinesSeq || isUnavailableApiResponse(res, data) || !data || data.success === false) return;
      if (storeLoadHeld({ lines: true })) return;
      renderStoreSearchSummary(data, text);
      renderCurrentStoreDetails(data.store_details || { store: data.store, items: data.items, stats: data.stats }, text);
    }
  } catch (err) {
    if (seq === storeLinesSeq) updateConnectionBanner('offline');
  }
}

function renderStoreSearchSummary(answer, text) {
  const box = pageEl('stk-store-search-summary');
  if (!box) return;
  if (!answer.query) {
    box.classList.add('hidden');
    return;
  }
  const store = answer.store || {};
  const no = store.store_no || currentActiveStoreNo;
  const name = store.store_name || currentActiveStoreName;
  const products = Array.isArray(answer.product_summaries) ? answer.product_summaries : [];
  box.classList.remove('hidden');
  box.className = 'rounded-xl border border-sky-200 bg-sky-50 p-2 text-xs font-bold space-y-2';
  if (!products.length) {
    box.innerHTML = `<div>${escapeHtml('🔍 نتيجة البحث داخل جرد الاستور ' + no + ' (' + name + ') عن "' + text + '": لا توجد أي أصناف أو بنود مطابقة')}</div>`;
    return;
  }
  const heading =
    '📋 نتائج البحث المستقل داخل جرد الاستور: ' + no + ' (' + name + ') — ' +
    (Number(answer.counted_matches_count) || 0) + ' صنف مجرود • ' + (Number(answer.uncounted_matches_count) || 0) + ' غير مجرود بعد';
  const cards = products.slice(0, SEARCH_CARDS_SHOWN).map((p) => {
    const head = `<div class="flex flex-wrap gap-x-2"><b dir="auto">${escapeHtml(p.name_en || '')}</b><span class="code-pill text-indigo-700">${escapeHtml(p.product_code || '')}</span><span dir="auto">${escapeHtml(p.name_ar || '')}</span><span class="code-pill text-slate-500">${escapeHtml(p.barcode || '')}</span></div>`;
    if (p.is_counted_in_store) {
      const chips = (Array.isArray(p.batch_rows) ? p.batch_rows : [])
        .map((b) => `<span class="rounded bg-white border border-emerald-200 px-1.5">${escapeHtml('دفعة: ' + (b.batch_number || '-') + (b.expiry_date ? ' (' + dateWithoutTime(b.expiry_date) + ')' : '') + ' • معدود: ' + stkQtyText(b.counted_qty))}</span>`)
        .join(' ');
      return `<div class="rounded-lg bg-white border border-emerald-200 p-2">${head}<div class="mt-1 flex flex-wrap gap-1"><span class="rounded bg-emerald-600 text-white px-1.5">${escapeHtml('✅ المعدود في ' + no + ': ' + stkQtyText(p.total_counted_qty))}</span>${chips}</div></div>`;
    }
    const status = p.store_status ? STORE_CYCLE_STATUS[p.store_status] || p.store_status : 'جاري';
    const stock = Number(p.store_system_qty) ? 'رصيد دفتري خاص بهذا الاستور: ' + stkQtyText(p.store_system_qty) : 'لا يوجد رصيد دفتري مسجل داخل هذا الاستور';
    return `<div class="rounded-lg bg-white border border-amber-200 p-2">${head}<div class="mt-1 flex flex-wrap gap-1"><span class="rounded bg-amber-500 text-white px-1.5">${escapeHtml('⏳ لم يُجرد بعد في ' + no + ' (المعدود: 0)')}</span><span>${escapeHtml('حالة دورة الاستور: ' + status)}</span><span>${escapeHtml(stock)}</span></div></div>`;
  });
  box.innerHTML =
    `<div class="text-sky-900 font-black">${escapeHtml(heading)}</div>` +
    '<div class="text-[11px] text-slate-500">الأرقام تعرض الكمية المعدودة فعلياً في هذا الاستور فقط</div>' +
    `<div class="grid grid-cols-1 md:grid-cols-2 xl:grid-cols-3 gap-2">${cards.join('')}</div>`;
}

function renderCurrentStoreDetails(details, searchText) {
  const d = details || {};
  const items = Array.isArray(d.items) ? d.items : [];
  const stats = d.stats || {};
  currentStoreItemsCache = items;
  const put = (id, text, cls) => {
    const e = pageEl(id);
    if (!e) return;
    if (!cls) e.textContent = text;
    else {
      e.innerHTML = stkSignedHtml(text);
      e.className = cls;
    }
  };
  put('stk-box-sys-cost', formatMoney(stats.system_cost));
  put('stk-box-act-cost', formatMoney(stats.counted_cost));
  put('stk-box-diff-cost', stkSignedMoney(stats.diff_cost), stkSignColour(stats.diff_cost, 'text-slate-700'));
  put('stk-items-table-count', items.length + ' بند');
  const listed = new Set(items.map((it) => Number(it.id)));
  for (const id of [...selectedStockEntryIds]) if (!listed.has(id)) selectedStockEntryIds.delete(id);
  const body = pageEl('stk-items-table-tbody');
  if (!body) return;
  if (!items.length) {
    const no = (d.store && d.store.store_no) || currentActiveStoreNo;
    const text = searchText
      ? 'لم يتم جرد أصناف تطابق "' + searchText + '" داخل الاستور (' + no + ') حتى الآن.'
      : 'لا توجد أصناف مجرودة في هذا الاستور حتى الآن. ابدأ المسح بالاسكانر مباشرة!';
    drawTableRows(body, [`<tr><td colspan="16" class="excel-cell text-center text-slate-400">${escapeHtml(text)}</td></tr>`], tickedLine);
    drawItemsSelection();
    return;
  }
  const rows = items
    .map((it, i) => {
      const id = Number(it.id);
      const counted = Number(it.counted_qty) || 0;
      const system = Number(it.system_qty) || 0;
      const cost = Number(it.cost_price) || 0;
      const sale = Number(it.selling_price) || 0;
      const diff = counted - system;
      const isNew = !!Number(it.is_new_batch);
      return `<tr class="${isNew ? 'bg-amber-50' : ''}" data-entry-id="${id}">
        <td class="excel-cell"><input type="checkbox" data-action="tick-line" data-id="${id}"></td>
        <td class="excel-cell">${i + 1}</td>
        <td class="excel-cell code-pill text-indigo-800">${escapeHtml(it.product_code)}</td>
        <td class="excel-cell font-bold" dir="auto">${escapeHtml(it.product_name)}</td>
        <td class="excel-cell code-pill">${escapeHtml(it.gtin || it.barcode || '-')}</td>
        <td class="excel-cell code-pill">${escapeHtml(String(it.batch_number || '').toUpperCase() || '-')}</td>
        <td class="excel-cell">${escapeHtml(dateWithoutTime(it.expiry_date || '') || '-')}</td>
        <td class="excel-cell">${stkQtyText(system)}</td>
        <td class="excel-cell"><div class="flex items-center gap-1" dir="ltr">
          <button type="button" data-action="minus" data-id="${id}" class="w-6 h-6 rounded bg-rose-100 text-rose-700 font-black">−</button>
          <input type="number" step="any" inputmode="decimal" data-action="qty" data-id="${id}" value="${escapeHtml(stkQtyText(counted))}" class="stk-line-qty-input w-16 text-center border border-slate-200 rounded font-black">
          <button type="button" data-action="plus" data-id="${id}" class="w-6 h-6 rounded bg-emerald-100 text-emerald-700 font-black">+</button>
        </div></td>
        <td class="excel-cell font-black ${stkSignColour(diff)}">${stkSignedHtml(stkSignedQty(diff))}</td>
        <td class="excel-cell">${formatMoney(cost)}</td>
        <td class="excel-cell">${formatMoney(sale)}</td>
        <td class="excel-cell">${formatMoney(counted * cost)}</td>
        <td class="excel-cell">${formatMoney(counted * sale)}</td>
        <td class="excel-cell"><span class="rounded-full px-2 text-[10px] font-black ${isNew ? 'bg-amber-200 text-amber-900' : 'bg-emerald-100 text-emerald-800'}">${isNew ? '⚠️ باتش جديد' : 'مطابق ✅'}</span></td>
        <td class="excel-cell"><button type="button" data-action="edit" data-id="${id}" title="تعديل" class="px-1.5 rounded bg-indigo-50 text-indigo-700">✏️</button> <button type="button" data-action="delete-line" data-id="${id}" title="حذف" class="px-1.5 rounded bg-rose-50 text-rose-700">🗑️</button></td>
      </tr>`;
    });
  drawTableRows(body, rows, tickedLine);
  drawItemsSelection();
}

const tickedLine = (box) => selectedStockEntryIds.has(Number(box.dataset.id));

// Draws a table body from its rows' HTML, changing only what differs from
// what was drawn last: with phones counting, the lists reload twice a second,
// and every element made anew costs the page its style, layout and text
// shaping (a line's number input most of all). A changed row is patched in
// place: its texts and attributes are set where they differ, and only a part
// whose shape changed is made anew. Tick boxes follow `ticked`; the other
// inputs go back to what was drawn, but for the one being typed in.
const drawnTableRows = new WeakMap();
function drawTableRows(body, rows, ticked) {
  const before = drawnTableRows.get(body);
  const intact = before && before.els.length === body.rows.length && before.els.every((el, i) => body.rows[i] === el);
  if (!intact) {
    body.innerHTML = rows.join('');
  } else {
    const keep = Math.min(before.html.length, rows.length);
    for (let i = before.html.length - 1; i >= rows.length; i--) body.rows[i].remove();
    const scratch = document.createElement('tbody');
    for (let i = 0; i < keep; i++) {
      if (before.html[i] === rows[i]) continue;
      scratch.innerHTML = rows[i];
      if (scratch.rows.length === 1) patchDrawnNode(body.rows[i], scratch.rows[0]);
      else body.rows[i].outerHTML = rows[i];
    }
    if (rows.length > keep) body.insertAdjacentHTML('beforeend', rows.slice(keep).join(''));
    for (const input of body.querySelectorAll('input:not([type="checkbox"])')) {
      if (input !== document.activeElement && input.value !== input.defaultValue) input.value = input.defaultValue;
    }
  }
  drawnTableRows.set(body, { html: rows, els: [...body.rows] });
  for (const box of body.querySelectorAll('input[type="checkbox"]')) {
    const on = ticked(box);
    if (box.checked !== on) box.checked = on;
  }
}

// Makes the drawn node `el` show what the fresh node `want` shows: an element
// of the same tag with as many children keeps itself and its children, its
// attributes and texts set where they differ; any other node is replaced.
function patchDrawnNode(el, want) {
  if (el.nodeType !== want.nodeType || el.nodeName !== want.nodeName) {
    el.replaceWith(want);
    return;
  }
  if (el.nodeType !== Node.ELEMENT_NODE) {
    if (el.nodeValue !== want.nodeValue) el.nodeValue = want.nodeValue;
    return;
  }
  for (const name of el.getAttributeNames()) if (!want.hasAttribute(name)) el.removeAttribute(name);
  for (const name of want.getAttributeNames()) {
    const value = want.getAttribute(name);
    if (el.getAttribute(name) !== value) el.setAttribute(name, value);
  }
  const have = [...el.childNodes];
  const fresh = [...want.childNodes];
  if (have.length !== fresh.length) {
    el.replaceChildren(...fresh);
    return;
  }
  for (let i = 0; i < fresh.length; i++) patchDrawnNode(have[i], fresh[i]);
}

function drawItemsSelection() {
  drawSelectionBar({ bar: 'stk-items-selection-bar', badge: 'stk-items-selected-count-badge', all: 'stk-items-chk-all' }, selectedStockEntryIds.size, currentStoreItemsCache.length);
}

function stkLineById(id) {
  return currentStoreItemsCache.find((it) => Number(it.id) === Number(id)) || null;
}

async function saveStoreEntryQty(entryId, quantity) {
  try {
    const a = await postJson('/api/stock/update-qty', { entry_id: Number(entryId), quantity: Number(quantity) || 0, store_no: currentActiveStoreNo });
    if (!a.success) {
      if (a.message) showCatalogToast(a.message, true);
      return;
    }
    if (a.store_details) {
      const text = inStoreSearchText();
      if (text) loadCurrentStoreItems(text);
      else renderCurrentStoreDetails(a.store_details, '');
    }
    loadStocktakeStores(undefined, { withLines: false });
  } catch (err) {
    alert('خطأ: ' + ((err && err.message) || err));
  }
}

// A counted quantity typed straight into the line's input.
function quickEditStoreQty(entryId, quantity) {
  return saveStoreEntryQty(entryId, Number(quantity) || 0);
}

function openEditStockItemModal(entryId) {
  const line = stkLineById(entryId);
  if (!line) return;
  const put = (id, v) => {
    const e = pageEl(id);
    if (e) e.value = v;
  };
  const sub = pageEl('modal-edit-item-subtitle');
  if (sub) sub.textContent = (line.product_code || '') + ' - ' + (line.product_name || '');
  put('modal-edit-entry-id', String(line.id));
  put('modal-edit-qty', stkQtyText(line.counted_qty));
  put('modal-edit-batch', String(line.batch_number || '').toUpperCase());
  put('modal-edit-expiry', dateWithoutTime(line.expiry_date || ''));
  put('modal-edit-cost', String(Number(line.cost_price) || 0));
  put('modal-edit-sale', String(Number(line.selling_price) || 0));
  const modal = pageEl('modal-edit-stock-item');
  if (modal) modal.classList.remove('hidden');
  const qty = pageEl('modal-edit-qty');
  if (qty) {
    qty.focus();
    qty.select();
  }
}

function closeEditStockItemModal() {
  const modal = pageEl('modal-edit-stock-item');
  if (modal) modal.classList.add('hidden');
  focusStkScanInput();
}

async function saveEditStockItem() {
  const id = Number((pageEl('modal-edit-entry-id') || {}).value);
  if (!id) return;
  const val = (x) => (pageEl(x) ? pageEl(x).value : '');
  const updates = {
    counted_qty: Number(val('modal-edit-qty')) || 0,
    batch_number: decodeArabicKeyboard(val('modal-edit-batch')).trim().toUpperCase(),
    expiry_date: val('modal-edit-expiry').trim(),
    cost_price: Number(val('modal-edit-cost')) || 0,
    selling_price: Number(val('modal-edit-sale')) || 0,
  };
  try {
    const a = await postJson('/api/stock/edit-item', { entry_id: id, store_no: currentActiveStoreNo, updates });
    if (a.success) {
      const modal = pageEl('modal-edit-stock-item');
      if (modal) modal.classList.add('hidden');
      loadStocktakeStores(undefined, { withLines: false });
      if (a.store_details) renderCurrentStoreDetails(a.store_details, inStoreSearchText());
    } else {
      alert('فشل التعديل: ' + (a.message || ''));
    }
  } catch (err) {
    alert('خطأ: ' + ((err && err.message) || err));
  }
  focusStkScanInput();
}

async function deleteStoreItem(entryId) {
  if (!confirm('هل تريد بالتأكيد حذف هذا الصنف من الجرد؟')) return;
  try {
    const a = await postJson('/api/stock/delete-item', { entry_id: Number(entryId), store_no: currentActiveStoreNo });
    if (a.success) {
      selectedStockEntryIds.delete(Number(entryId));
      const text = inStoreSearchText();
      if (text || !a.store_details) loadCurrentStoreItems(text);
      else renderCurrentStoreDetails(a.store_details, '');
      loadStocktakeStores(undefined, { withLines: false });
      showCatalogToast('🗑️ تم مسح الصنف من الجرد بنجاح');
    } else {
      alert('فشل المسح: ' + (a.message || 'خطأ'));
    }
  } catch (err) {
    alert('خطأ أثناء المسح: ' + ((err && err.message) || err));
  }
}

async function bulkDeleteStoreItems() {
  const ids = [...selectedStockEntryIds];
  if (!ids.length) {
    alert('لم يتم تحديد أي أصناف للحذف.');
    return;
  }
  if (!confirm('هل أنت متأكد من حذف (' + ids.length + ') صنف محدد من الجرد؟')) return;
  try {
    const a = await postJson('/api/stock/bulk-delete', { entry_ids: ids, store_no: currentActiveStoreNo });
    if (a.success) {
      selectedStockEntryIds.clear();
      loadStocktakeStores(undefined, { withLines: false });
      if (a.store_details) renderCurrentStoreDetails(a.store_details, inStoreSearchText());
      else drawItemsSelection();
    } else {
      alert('فشل الحذف: ' + (a.message || ''));
    }
  } catch (err) {
    alert('خطأ: ' + ((err && err.message) || err));
  }
}

function updateStkStoreSearchModeUI() {
  drawSearchModeButton(
    { btn: 'btn-stk-store-search-mode', icon: 'stk-store-mode-icon', text: 'stk-store-mode-text', sw: 'stk-store-mode-switch', knob: 'stk-store-mode-knob' },
    isStkStoreSearchGeneralized,
    ['بحث بالبداية داخل الاستور (يبدأ بـ)', 'بحث معمم داخل الاستور (يحتوي على)'],
  );
}

// ---------------------------------------------------------------- binding

function bindStoresPanel() {
  bindPageClick('btn-stk-new-store', createStocktakeStore);
  const nameInput = pageEl('stk-new-store-input');
  if (nameInput) nameInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      createStocktakeStore();
    }
  });
  bindPageClick('btn-stk-load-all', () => {
    const box = pageEl('stk-stores-search');
    if (box) box.value = '';
    loadStocktakeStores('');
  });
  const search = pageEl('stk-stores-search');
  if (search) search.addEventListener('input', () => {
    clearTimeout(storesSearchTimer);
    storesSearchTimer = setTimeout(() => loadStocktakeStores(search.value.trim()), STORES_SEARCH_PAUSE_MS);
  });
  bindPageClick('tab-btn-counted-stores', () => showStoresPanel('counted'));
  bindPageClick('tab-btn-created-stores', () => showStoresPanel('created'));
  bindPageClick('btn-stk-commit-all-stores-top', commitAllStoresStocktake);
  bindPageClick('btn-stk-commit-selected-stores', commitSelectedStoresStocktake);
  bindPageClick('btn-stk-clear-stores-selection', () => {
    selectedStockStoreNos.clear();
    drawCountedStores(countedStoresCache);
  });
  const allStores = pageEl('stk-counted-stores-chk-all');
  if (allStores) allStores.addEventListener('change', () => {
    if (allStores.checked) for (const s of countedStoresCache) selectedStockStoreNos.add(s.store_no);
    else selectedStockStoreNos.clear();
    drawCountedStores(countedStoresCache);
  });
  bindPageClick('btn-stk-settle', settleActiveStore);
  bindPageClick('btn-stk-upload-excel', openGeneralStockDialog);
  bindPageClick('btn-stk-clear-inventory', clearGeneralStock);
  document.addEventListener('kestov:stock-uploaded', (e) => {
    loadStocktakeStores();
    const detail = (e && e.detail) || {};
    if (detail.store_details) renderCurrentStoreDetails(detail.store_details, '');
  });

  // Row buttons of both store lists act on the row's store as values.
  const onStoreRow = (e) => {
    const el = e.target.closest('[data-action]');
    if (!el) return;
    const no = el.dataset.storeNo || '';
    const name = el.dataset.storeName || '';
    const action = el.dataset.action;
    if (action === 'tick') {
      if (el.checked) selectedStockStoreNos.add(no);
      else selectedStockStoreNos.delete(no);
      drawStoresSelection();
    } else if (action === 'select') selectActiveStockStore(no, name);
    else if (action === 'delete') deleteStoreBtn(no, name);
    else if (action === 'export') quickExportStoreExcel(no, name);
    else if (action === 'print') quickPrintStore(no, name);
  };
  for (const id of ['stk-counted-stores-tbody', 'stk-created-stores-tbody']) {
    const body = pageEl(id);
    if (body) body.addEventListener('click', onStoreRow);
  }
}

function bindStoreLines() {
  const filter = pageEl('stk-items-search-filter');
  if (filter) {
    filter.addEventListener('input', (e) => {
      clearTimeout(inStoreSearchTimer);
      if (e.inputType === 'insertLineBreak') {
        loadCurrentStoreItems(inStoreSearchText());
        filter.blur();
        return;
      }
      inStoreSearchTimer = setTimeout(() => loadCurrentStoreItems(inStoreSearchText()), IN_STORE_SEARCH_PAUSE_MS);
    });
    filter.addEventListener('keydown', (e) => {
      if (!isEnterLikeKey(e)) return;
      e.preventDefault();
      clearTimeout(inStoreSearchTimer);
      loadCurrentStoreItems(inStoreSearchText());
      filter.blur();
    });
  }
  bindPageClick('btn-stk-store-search-mode', () => {
    isStkStoreSearchGeneralized = !isStkStoreSearchGeneralized;
    writeLocalSetting('stk_store_search_mode', isStkStoreSearchGeneralized ? 'contains' : 'start');
    updateStkStoreSearchModeUI();
    loadCurrentStoreItems(inStoreSearchText());
    if (filter) filter.focus();
  });
  const body = pageEl('stk-items-table-tbody');
  if (body) {
    body.addEventListener('click', (e) => {
      const el = e.target.closest('[data-action]');
      if (!el) return;
      const id = Number(el.dataset.id);
      const line = stkLineById(id);
      const counted = line ? Number(line.counted_qty) || 0 : 0;
      switch (el.dataset.action) {
        case 'tick-line':
          if (el.checked) selectedStockEntryIds.add(id);
          else selectedStockEntryIds.delete(id);
          drawItemsSelection();
          break;
        case 'minus':
          saveStoreEntryQty(id, Math.max(0, counted - 1));
          break;
        case 'plus':
          saveStoreEntryQty(id, counted + 1);
          break;
        case 'edit':
          openEditStockItemModal(id);
          break;
        case 'delete-line':
          deleteStoreItem(id);
          break;
        default:
      }
    });
    body.addEventListener('change', (e) => {
      const el = e.target;
      if (el && el.dataset && el.dataset.action === 'qty') quickEditStoreQty(Number(el.dataset.id), el.value);
    });
  }
  const allLines = pageEl('stk-items-chk-all');
  if (allLines) allLines.addEventListener('change', () => {
    if (allLines.checked) for (const it of currentStoreItemsCache) selectedStockEntryIds.add(Number(it.id));
    else selectedStockEntryIds.clear();
    for (const box of document.querySelectorAll('#stk-items-table-tbody [data-action="tick-line"]')) box.checked = allLines.checked;
    drawItemsSelection();
  });
  bindPageClick('btn-stk-bulk-delete', bulkDeleteStoreItems);
  bindPageClick('btn-stk-clear-item-selection', () => {
    selectedStockEntryIds.clear();
    for (const box of document.querySelectorAll('#stk-items-table-tbody [data-action="tick-line"]')) box.checked = false;
    drawItemsSelection();
  });
  bindPageClick('btn-save-edit-stock-item', saveEditStockItem);
  bindPageClick('btn-cancel-edit-stock-item', closeEditStockItemModal);
  bindPageClick('btn-close-edit-stock-item', closeEditStockItemModal);
  bindUpperCaseBatchInput(pageEl('modal-edit-batch'));
}

// A batch input whose typed text passes the keyboard fix and upper case.
function bindUpperCaseBatchInput(input) {
  bindKeyboardFixedInput(input, upperCaseBatch);
}

function initStocktakeTab() {
  setStkActiveStore(currentActiveStoreNo, currentActiveStoreName);
  bindStoresPanel();
  bindStoreLines();
  updateStkStoreSearchModeUI();
  initStocktakeCatalogSearch();
  initBatchEntryCard();
  initStocktakeExports();
  initGs1Inspector();
  initCameraScanner();
  initMobileCompanionScanner();
  startMobileCompanionPolling();
}
