// The item-cards tab: the catalogue searched with a multi-select suggestion
// list, the results of several searches collected into one working list,
// pages of 25 cards, ticked cards exported or deleted, a quick-add bar, and
// the viewer of a card's barcodes and GTINs.

let catalogOffset = 0;
const catalogLimit = 25;
// The suggestion list asks the host for this many matches.
const CATALOG_SUGGEST_LIMIT = 2000;
// The first rows come in a small answer of this size, drawn at once; the
// full list follows and fills the same list (the catalogue copy ranks a term
// once, so the second answer only copies the rows out).
const CATALOG_SUGGEST_FIRST = 60;
// Typing pauses this long before the suggestions are fetched.
const CATALOG_SUGGEST_DELAY_MS = 120;
// A failed page load is tried again after this long while the tab is shown.
const CATALOG_RETRY_MS = 3500;
// Suggestion rows are drawn only around what is visible, each this high.
const CATALOG_SUGGEST_ROW_PX = 58;
const CATALOG_SUGGEST_OVERSCAN = 8;
const CATALOG_PAGE_JUMP = 8;

let currentLoadedCatalogItems = [];
const selectedCatalogCodes = new Set();
const accumulatedSearchResults = new Map();
let isAccumulatedSearchMode = false;
let isGeneralizedSearch = recvStoreGet('catalog_search_mode') === 'contains';
let catalogTotalIsEstimate = false;
let catalogTotal = 0;
// The newest table request: an older answer that arrives after it is dropped,
// so quick paging or typing never leaves an earlier page on the screen.
let catalogRequestSeq = 0;

const catalogSuggest = { results: [], highlight: -1, ticked: new Set(), term: '', timer: null, seq: 0, full: null };
let catalogRetryTimer = null;

const RECV_CATALOG_HTML = `
<div class="space-y-3" data-recv="catalog">
  <div class="flex flex-wrap items-center gap-2 rounded-2xl bg-white p-3 shadow-sm border border-slate-200">
    <div class="relative min-w-[18rem] flex-1">
      <input id="catalog-search-input" type="text" autocomplete="off" class="w-full rounded-xl border-2 border-indigo-200 px-3 py-2 text-sm font-bold focus:border-indigo-500 outline-none" placeholder="ابحث بالكود أو الاسم أو الباركود أو GTIN...">
      <div id="catalog-autocomplete-dropdown" class="hidden absolute inset-x-0 top-full z-40 mt-1 flex flex-col overflow-hidden rounded-xl border border-slate-200 bg-white shadow-2xl"></div>
    </div>
    <button id="btn-toggle-search-mode" type="button" class="flex items-center gap-1.5 rounded-xl border border-slate-200 px-2.5 py-1.5 text-xs font-bold">
      <span id="search-mode-icon">🔦</span><span id="search-mode-text">بداية</span>
      <span id="search-mode-switch" class="relative inline-block h-4 w-8 rounded-full bg-slate-300"><span id="search-mode-knob" class="absolute top-0.5 right-0.5 h-3 w-3 rounded-full bg-white transition-all"></span></span>
    </button>
    <span id="catalog-search-accumulated-badge" class="hidden rounded-full bg-indigo-100 px-2.5 py-1 text-xs font-bold text-indigo-800"></span>
    <button id="btn-clear-search-results" type="button" class="hidden rounded-xl bg-rose-50 px-2.5 py-1.5 text-xs font-bold text-rose-700">مسح نتائج البحث</button>
    <div class="ms-auto flex flex-wrap gap-2">
      <button id="btn-open-create-product-modal" type="button" class="rounded-xl bg-indigo-600 px-3 py-1.5 text-xs font-bold text-white">إضافة بطاقة صنف جديدة</button>
      <button id="btn-export-catalog-excel" type="button" class="rounded-xl bg-emerald-600 px-3 py-1.5 text-xs font-bold text-white">📊 تصدير Excel</button>
      <button id="btn-goto-import-tab" type="button" class="rounded-xl bg-sky-600 px-3 py-1.5 text-xs font-bold text-white">📥 استيراد Excel</button>
      <button id="btn-clear-all-catalog" type="button" class="rounded-xl bg-rose-600 px-3 py-1.5 text-xs font-bold text-white">مسح الدليل بالكامل</button>
    </div>
  </div>
  <div class="grid grid-cols-2 gap-2 rounded-2xl bg-white p-3 shadow-sm border border-slate-200 md:grid-cols-8">
    <input id="quick-prod-code" type="text" dir="ltr" class="rounded-lg border border-slate-300 px-2 py-1.5 text-xs" placeholder="الكود (اختياري)">
    <input id="quick-prod-name-en" type="text" dir="ltr" class="md:col-span-2 rounded-lg border border-slate-300 px-2 py-1.5 text-xs" placeholder="الاسم بالإنجليزي">
    <input id="quick-prod-name-ar" type="text" class="rounded-lg border border-slate-300 px-2 py-1.5 text-xs" placeholder="الاسم بالعربي">
    <input id="quick-prod-gtin" type="text" dir="ltr" class="rounded-lg border border-slate-300 px-2 py-1.5 text-xs" placeholder="GTIN">
    <input id="quick-prod-barcode" type="text" dir="ltr" class="rounded-lg border border-slate-300 px-2 py-1.5 text-xs" placeholder="الباركود">
    <input id="quick-prod-price" type="number" step="0.01" class="rounded-lg border border-slate-300 px-2 py-1.5 text-xs" placeholder="سعر البيع">
    <div class="flex gap-1"><input id="quick-prod-tax" type="number" value="0" class="w-16 rounded-lg border border-slate-300 px-2 py-1.5 text-xs" placeholder="الضريبة">
    <button id="btn-quick-save-product" type="button" class="flex-1 rounded-lg bg-slate-800 px-2 py-1.5 text-xs font-bold text-white">حفظ كرت الصنف</button></div>
  </div>
  <div id="catalog-selection-bar" class="hidden flex flex-wrap items-center gap-2 rounded-xl bg-indigo-50 p-2 text-xs border border-indigo-200">
    <span class="font-bold text-indigo-800">المحدد: <span id="catalog-selected-count-badge">0</span></span>
    <button id="btn-export-selected-direct" type="button" class="rounded-lg bg-emerald-600 px-2.5 py-1 font-bold text-white">📊 تصدير المحدد</button>
    <button id="btn-delete-selected-catalog" type="button" class="rounded-lg bg-rose-600 px-2.5 py-1 font-bold text-white">🗑️ حذف المحدد</button>
    <button id="btn-clear-catalog-selection" type="button" class="rounded-lg bg-white px-2.5 py-1 font-bold text-slate-700 border border-slate-300">إلغاء التحديد</button>
  </div>
  <div class="rounded-2xl bg-white shadow-sm border border-slate-200">
    <div class="overflow-x-auto">
      <table class="excel-grid-table w-full text-center">
        <thead><tr>
          <th class="excel-cell"><input id="chk-select-all-catalog" type="checkbox" title="تحديد / إلغاء تحديد الكل"></th>
          <th class="excel-cell excel-highlight-indigo">PRODUCT</th><th class="excel-cell">NAME (EN / AR)</th><th class="excel-cell">CATEGORY</th>
          <th class="excel-cell">SALES PRICE</th><th class="excel-cell">COST PRICE</th><th class="excel-cell">TAX (VAT)</th><th class="excel-cell">UNIT</th>
          <th class="excel-cell">BARCODE</th><th class="excel-cell">GTIN</th><th class="excel-cell">إجراءات</th>
        </tr></thead>
        <tbody id="catalog-products-tbody"></tbody>
      </table>
    </div>
    <div class="flex items-center gap-2 border-t border-slate-100 p-2 text-xs">
      <span id="catalog-pagination-info" class="font-bold text-slate-600"></span>
      <div class="ms-auto flex gap-1">
        <button id="btn-catalog-prev" type="button" class="rounded-lg border border-slate-300 px-3 py-1 font-bold disabled:opacity-40">السابق</button>
        <button id="btn-catalog-next" type="button" class="rounded-lg border border-slate-300 px-3 py-1 font-bold disabled:opacity-40">التالي</button>
      </div>
    </div>
  </div>
</div>`;

const RECV_CATALOG_EXPORT_FIELDS = [
  ['code', 'الكود'], ['name_en', 'الاسم الإنجليزي'], ['name_ar', 'الاسم العربي'], ['scientific_name', 'الاسم العلمي'], ['company', 'الشركة'],
  ['category', 'التصنيف'], ['selling_price', 'سعر البيع'], ['cost_price', 'سعر التكلفة'], ['wholesale_price', 'سعر الجملة'], ['tax_rate', 'الضريبة'],
  ['unit', 'الوحدة'], ['unit_divisions', 'تقسيم الوحدات'], ['barcode', 'الباركود الأساسي'], ['extra_barcodes', 'باركودات إضافية'], ['all_barcodes', 'كل الباركودات'],
  ['gtin', 'GTIN الأساسي'], ['extra_gtins', 'GTIN إضافية'], ['all_gtins', 'كل GTIN'],
];
const RECV_CATALOG_EXPORT_TICKED = new Set(['code', 'name_en', 'name_ar', 'category', 'selling_price', 'cost_price', 'tax_rate', 'unit', 'barcode', 'gtin']);
const RECV_CATALOG_EXPORT_DEFAULT = ['code', 'name_en', 'name_ar', 'selling_price', 'cost_price', 'tax_rate', 'category', 'unit', 'barcode', 'gtin'];

const RECV_CATALOG_DIALOGS_HTML = `
<div id="modal-catalog-export-options" class="hidden fixed inset-0 z-50 flex items-center justify-center bg-slate-900/50 p-4">
  <div class="w-full max-w-2xl rounded-2xl bg-white shadow-2xl">
    <div class="flex items-center border-b border-slate-100 p-4"><h3 class="flex-1 font-extrabold">📊 تصدير بطاقات الأصناف إلى Excel</h3><button id="btn-close-export-modal" type="button" class="text-slate-400 hover:text-slate-800">✕</button></div>
    <div class="space-y-3 p-4 text-sm">
      <div class="flex flex-wrap gap-2"><button id="btn-export-select-all-fields" type="button" class="rounded-lg bg-slate-100 px-2.5 py-1 text-xs font-bold">تحديد الكل ✓</button>
        <button id="btn-export-deselect-all-fields" type="button" class="rounded-lg bg-slate-100 px-2.5 py-1 text-xs font-bold">إلغاء التحديد ✕</button>
        <button id="btn-export-save-preferred-fields" type="button" class="rounded-lg bg-amber-100 px-2.5 py-1 text-xs font-bold text-amber-800">⭐ حفظ كمفضل</button></div>
      <div class="grid grid-cols-2 gap-1 md:grid-cols-3">${RECV_CATALOG_EXPORT_FIELDS.map(([f, label]) => `<label class="flex items-center gap-1.5 rounded-lg border border-slate-200 px-2 py-1 text-xs"><input type="checkbox" class="chk-export-field" value="${f}"${RECV_CATALOG_EXPORT_TICKED.has(f) ? ' checked' : ''}> ${label}</label>`).join('')}</div>
      <div class="grid grid-cols-1 gap-2 md:grid-cols-3">
        <button id="btn-export-scope-selected" type="button" class="rounded-xl bg-indigo-600 px-3 py-2 text-xs font-bold text-white">الأصناف المحددة (<span id="export-badge-selected-count">0 صنف</span>)</button>
        <button id="btn-export-scope-invoice" type="button" class="rounded-xl bg-teal-600 px-3 py-2 text-xs font-bold text-white">أصناف الفاتورة الحالية (<span id="export-badge-invoice-count">0 صنف</span>)</button>
        <button id="btn-export-scope-all" type="button" class="rounded-xl bg-emerald-600 px-3 py-2 text-xs font-bold text-white">دليل الأصناف بالكامل</button>
      </div>
    </div>
    <div class="border-t border-slate-100 p-3 text-left"><button id="btn-cancel-export-modal" type="button" class="rounded-lg bg-slate-100 px-4 py-1.5 text-sm font-bold">إلغاء</button></div>
  </div>
</div>
<div id="modal-codes-viewer" class="hidden fixed inset-0 z-50 flex items-center justify-center bg-slate-900/50 p-4">
  <div class="w-full max-w-lg rounded-2xl bg-white shadow-2xl">
    <div class="flex items-start border-b border-slate-100 p-4"><div class="flex-1"><h3 id="codes-viewer-title" class="font-extrabold"></h3><p id="codes-viewer-subtitle" class="text-xs text-slate-500"></p></div><button id="btn-close-codes-viewer" type="button" class="text-slate-400 hover:text-slate-800">✕</button></div>
    <div id="codes-viewer-list" class="max-h-[50vh] space-y-1 overflow-y-auto p-3"></div>
    <div class="flex justify-between border-t border-slate-100 p-3"><button id="btn-codes-viewer-edit-prod" type="button" class="rounded-lg bg-indigo-600 px-3 py-1.5 text-sm font-bold text-white">تعديل كرت الصنف</button><button id="btn-codes-viewer-done" type="button" class="rounded-lg bg-slate-100 px-4 py-1.5 text-sm font-bold">تم</button></div>
  </div>
</div>`;

function recvCatalogText() {
  return (recvEl('catalog-search-input')?.value || '').replace(/^\s+/, '');
}

function recvCatalogMode() {
  return isGeneralizedSearch ? 'contains' : 'start';
}

function recvFirstGtin(p) {
  const list = Array.isArray(p.gtin_list) && p.gtin_list.length ? p.gtin_list : (p.gtin ? [p.gtin] : []);
  return list.length ? extractCleanGtin(list[0]) || String(list[0]) : '';
}

function recvFirstBarcode(p) {
  const list = Array.isArray(p.barcode_list) && p.barcode_list.length ? p.barcode_list : (p.barcode ? [p.barcode] : []);
  return list.length ? String(list[0]) : '';
}

// ---------------------------------------------------------------- search mode

function recvDrawSearchMode() {
  const on = isGeneralizedSearch;
  recvEl('search-mode-icon').textContent = on ? '💡' : '🔦';
  recvEl('search-mode-text').textContent = on ? 'معمم' : 'بداية';
  const sw = recvEl('search-mode-switch');
  sw.classList.toggle('bg-emerald-500', on);
  sw.classList.toggle('bg-slate-300', !on);
  const knob = recvEl('search-mode-knob');
  knob.style.right = on ? '1.125rem' : '0.125rem';
  recvEl('btn-toggle-search-mode').title = on ? 'بحث معمم' : 'بحث بالبداية';
}

function recvToggleSearchMode() {
  isGeneralizedSearch = !isGeneralizedSearch;
  recvStoreSet('catalog_search_mode', isGeneralizedSearch ? 'contains' : 'start');
  recvDrawSearchMode();
  if (recvCatalogText()) {
    recvFetchSuggestions();
    if (!isAccumulatedSearchMode) {
      catalogOffset = 0;
      loadCatalogProducts();
    }
  }
}

// ---------------------------------------------------------------- suggestions

function recvCloseSuggestions() {
  const dd = recvEl('catalog-autocomplete-dropdown');
  if (dd) {
    dd.classList.add('hidden');
    dd.replaceChildren();
  }
  catalogSuggest.highlight = -1;
  catalogSuggest.ticked.clear();
}

function recvSuggestOpen() {
  const dd = recvEl('catalog-autocomplete-dropdown');
  return !!dd && !dd.classList.contains('hidden') && catalogSuggest.results.length > 0;
}

function recvSuggestRequest(term, limit) {
  return recvGetData('/api/catalog/products', { query: term, mode: recvCatalogMode(), limit, offset: 0 });
}

// Fetches and draws the suggestions of the search text; resolves once the
// full list is drawn.
async function recvFetchSuggestions() {
  const term = recvCatalogText();
  if (!term) return recvCloseSuggestions();
  const seq = ++catalogSuggest.seq;
  const dd = recvEl('catalog-autocomplete-dropdown');
  const full = (async () => {
    const first = await recvSuggestRequest(term, CATALOG_SUGGEST_FIRST);
    if (seq !== catalogSuggest.seq) return;
    catalogSuggest.results = Array.isArray(first.items) ? first.items : [];
    catalogSuggest.term = term;
    catalogSuggest.highlight = -1;
    catalogSuggest.ticked.clear();
    recvDrawSuggestions(false);
    if (catalogSuggest.results.length < CATALOG_SUGGEST_FIRST) return;
    const all = await recvSuggestRequest(term, CATALOG_SUGGEST_LIMIT);
    if (seq !== catalogSuggest.seq || !Array.isArray(all.items)) return;
    catalogSuggest.results = all.items;
    recvDrawSuggestions(true);
  })();
  catalogSuggest.full = full;
  try {
    await full;
  } catch (e) {
    if (seq !== catalogSuggest.seq) return;
    catalogSuggest.results = [];
    dd.replaceChildren(Object.assign(document.createElement('div'), { className: 'p-3 text-sm font-bold text-rose-700', textContent: 'خطأ في جلب الاقتراحات: ' + recvErrText(e) }));
    dd.classList.remove('hidden');
  }
}

// Draws the list frame; the rows themselves are drawn by recvDrawSuggestRows.
function recvDrawSuggestions(grown) {
  const dd = recvEl('catalog-autocomplete-dropdown');
  const items = catalogSuggest.results;
  dd.classList.remove('hidden');
  if (grown && recvEl('catalog-suggest-spacer')) {
    // the full list fills the frame already shown, scroll and ticks kept
    recvEl('catalog-suggest-count').textContent = `عرض ${items.length} صنف مطابق`;
    recvEl('catalog-suggest-spacer').style.height = items.length * CATALOG_SUGGEST_ROW_PX + 'px';
    recvDrawSuggestRows();
    recvDrawSuggestTicks();
    return;
  }
  if (!items.length) {
    dd.innerHTML = `<div class="p-3 text-sm font-bold text-slate-500">لم يتم العثور على أي صنف يطابق "${escapeHtml(catalogSuggest.term)}"</div>`;
    return;
  }
  const addButton = (id) => `<button type="button" data-sg="add-ticked" id="${id}" class="rounded-lg bg-indigo-600 px-2.5 py-1 text-xs font-bold text-white disabled:opacity-40"></button>`;
  dd.innerHTML = `
    <div class="flex flex-wrap items-center gap-2 border-b border-slate-200 bg-slate-50 px-3 py-2 text-xs">
      <label class="flex items-center gap-1 font-bold"><input type="checkbox" data-sg="all" id="catalog-suggest-all"> تحديد الكل</label>
      <span id="catalog-suggest-count" class="font-bold text-indigo-800">عرض ${items.length} صنف مطابق</span>
      <span class="text-slate-400">(يمكن التمرير بالماوس أو الأسهم)</span>
      <span id="catalog-suggest-ticked" class="rounded-full bg-indigo-100 px-2 font-bold text-indigo-800">0 محدد</span>
      <span class="ms-auto">${addButton('catalog-suggest-add-top')}</span>
    </div>
    <div id="catalog-suggest-scroll" class="relative overflow-y-auto" style="max-height:calc(100vh - 16rem)">
      <div id="catalog-suggest-spacer" style="height:${items.length * CATALOG_SUGGEST_ROW_PX}px"></div>
    </div>
    <div class="flex items-center gap-2 border-t border-slate-200 bg-slate-50 px-3 py-2 text-xs">
      <span class="text-slate-500">Enter: إضافة كل النتائج، أو المحدد فقط عند تحديد أصناف</span>
      <span class="ms-auto">${addButton('catalog-suggest-add-bottom')}</span>
    </div>`;
  const scroll = recvEl('catalog-suggest-scroll');
  scroll.addEventListener('scroll', recvDrawSuggestRows, { passive: true });
  recvDrawSuggestRows();
  recvDrawSuggestTicks();
}

function recvSuggestRowHtml(p, i) {
  const code = String(p.code ?? '');
  const collected = accumulatedSearchResults.has(code);
  const gtin = recvFirstGtin(p);
  const codeText = gtin ? 'GTIN: ' + gtin : (recvFirstBarcode(p) ? 'باركود: ' + recvFirstBarcode(p) : '');
  const hl = i === catalogSuggest.highlight ? ' bg-indigo-50 ring-2 ring-inset ring-indigo-400' : '';
  return `<div data-sg-row="${i}" class="absolute inset-x-0 flex items-center gap-2 border-b border-slate-100 px-3 text-xs hover:bg-slate-50 cursor-pointer${hl}" style="top:${i * CATALOG_SUGGEST_ROW_PX}px;height:${CATALOG_SUGGEST_ROW_PX}px">
    <input type="checkbox" data-sg="tick" data-i="${i}"${catalogSuggest.ticked.has(code) ? ' checked' : ''}${collected ? ' disabled' : ''}>
    <span class="code-pill text-indigo-800">${escapeHtml(code)}</span>
    <div class="min-w-0 flex-1"><div class="truncate font-bold" dir="ltr">${escapeHtml(p.name_en || p.name)}</div><div class="truncate text-slate-500">${escapeHtml(p.name_ar)}</div></div>
    <span class="hidden text-slate-500 md:inline" dir="ltr">${escapeHtml(codeText)}</span>
    <span class="hidden text-slate-500 lg:inline">${escapeHtml(p.category)}</span>
    <span class="font-bold">${formatMoney(p.selling_price)} ر.س</span>
    <button type="button" data-sg="card" data-i="${i}" class="rounded bg-slate-100 px-1.5 py-0.5 font-bold">عرض الكرت</button>
    ${collected ? '<span class="rounded bg-emerald-100 px-1.5 py-0.5 font-bold text-emerald-700">مضاف</span>' : `<button type="button" data-sg="add-one" data-i="${i}" class="rounded bg-indigo-100 px-1.5 py-0.5 font-bold text-indigo-700">إضافة</button>`}
  </div>`;
}

// Only the rows in sight (and a few around) exist, so 2,000 results draw at once.
function recvDrawSuggestRows() {
  const scroll = recvEl('catalog-suggest-scroll');
  if (!scroll) return;
  const items = catalogSuggest.results;
  const first = Math.max(0, Math.floor(scroll.scrollTop / CATALOG_SUGGEST_ROW_PX) - CATALOG_SUGGEST_OVERSCAN);
  const visible = Math.ceil((scroll.clientHeight || 600) / CATALOG_SUGGEST_ROW_PX) + 2 * CATALOG_SUGGEST_OVERSCAN;
  const last = Math.min(items.length, first + visible);
  let html = '';
  for (let i = first; i < last; i++) html += recvSuggestRowHtml(items[i], i);
  const spacer = recvEl('catalog-suggest-spacer');
  spacer.innerHTML = html;
}

function recvAvailableSuggestions() {
  return catalogSuggest.results.filter((p) => !accumulatedSearchResults.has(String(p.code ?? '')));
}

function recvDrawSuggestTicks() {
  const k = catalogSuggest.ticked.size;
  const t = recvEl('catalog-suggest-ticked');
  if (t) t.textContent = `${k} محدد`;
  for (const id of ['catalog-suggest-add-top', 'catalog-suggest-add-bottom']) {
    const b = recvEl(id);
    if (!b) continue;
    b.disabled = k === 0;
    b.textContent = k ? `إضافة (${k}) أصناف محددة` : 'إضافة الأصناف المحددة';
  }
  const all = recvEl('catalog-suggest-all');
  if (all) {
    const available = recvAvailableSuggestions().length;
    all.checked = available > 0 && k >= available;
    all.indeterminate = k > 0 && k < available;
  }
}

function recvToggleTick(i) {
  const p = catalogSuggest.results[i];
  if (!p) return;
  const code = String(p.code ?? '');
  if (accumulatedSearchResults.has(code)) return;
  if (catalogSuggest.ticked.has(code)) catalogSuggest.ticked.delete(code);
  else catalogSuggest.ticked.add(code);
  recvDrawSuggestRows();
  recvDrawSuggestTicks();
}

function recvOnSuggestClick(e) {
  const ctl = e.target.closest('[data-sg]');
  const row = e.target.closest('[data-sg-row]');
  if (ctl) {
    const i = Number(ctl.dataset.i);
    switch (ctl.dataset.sg) {
      case 'tick':
        e.preventDefault();
        recvToggleTick(i);
        return;
      case 'all': {
        const available = recvAvailableSuggestions();
        const allTicked = catalogSuggest.ticked.size >= available.length;
        catalogSuggest.ticked.clear();
        if (!allTicked) for (const p of available) catalogSuggest.ticked.add(String(p.code ?? ''));
        recvDrawSuggestRows();
        recvDrawSuggestTicks();
        return;
      }
      case 'add-ticked':
        recvCollectTicked();
        return;
      case 'add-one':
        recvCollectOne(catalogSuggest.results[i]);
        return;
      case 'card':
        if (catalogSuggest.results[i]) openEditProductModalByCode(catalogSuggest.results[i].code);
        return;
    }
    return;
  }
  if (row) recvToggleTick(Number(row.dataset.sgRow));
}

function recvMoveHighlight(to) {
  const n = catalogSuggest.results.length;
  if (!n) return;
  catalogSuggest.highlight = to;
  const scroll = recvEl('catalog-suggest-scroll');
  if (scroll) {
    const top = to * CATALOG_SUGGEST_ROW_PX;
    if (top < scroll.scrollTop) scroll.scrollTop = top;
    else if (top + CATALOG_SUGGEST_ROW_PX > scroll.scrollTop + scroll.clientHeight) scroll.scrollTop = top + CATALOG_SUGGEST_ROW_PX - scroll.clientHeight;
  }
  recvDrawSuggestRows();
}

async function recvOnSearchKey(e) {
  const n = catalogSuggest.results.length;
  const open = recvSuggestOpen();
  const h = catalogSuggest.highlight;
  if (open && n) {
    if (e.key === 'ArrowDown') { e.preventDefault(); return recvMoveHighlight(h < 0 || h >= n - 1 ? 0 : h + 1); }
    if (e.key === 'ArrowUp') { e.preventDefault(); return recvMoveHighlight(h <= 0 ? n - 1 : h - 1); }
    if (e.key === 'PageDown') { e.preventDefault(); return recvMoveHighlight(Math.min(n - 1, Math.max(0, h) + CATALOG_PAGE_JUMP)); }
    if (e.key === 'PageUp') { e.preventDefault(); return recvMoveHighlight(Math.max(0, h - CATALOG_PAGE_JUMP)); }
    if ((e.ctrlKey || e.altKey) && e.key === 'Home') { e.preventDefault(); return recvMoveHighlight(0); }
    if ((e.ctrlKey || e.altKey) && e.key === 'End') { e.preventDefault(); return recvMoveHighlight(n - 1); }
  }
  if (e.key === 'Escape') {
    recvCloseSuggestions();
    return;
  }
  if (e.key === 'Enter' || e.key === 'Go' || e.key === 'Search' || e.key === 'Next') {
    const term = recvCatalogText().trim();
    if (!term) return;
    e.preventDefault();
    clearTimeout(catalogSuggest.timer);
    // a list still filling is collected whole
    if (catalogSuggest.full && catalogSuggest.term === recvCatalogText()) await catalogSuggest.full.catch(() => {});
    if (catalogSuggest.ticked.size) return recvCollectTicked();
    if (catalogSuggest.results.length && catalogSuggest.term === recvCatalogText()) return recvCollectAll(catalogSuggest.results, term);
    try {
      const data = await recvGetData('/api/catalog/products', { query: term, mode: recvCatalogMode(), limit: CATALOG_SUGGEST_LIMIT, offset: 0 });
      const items = Array.isArray(data.items) ? data.items : [];
      if (!items.length) {
        showCatalogToast(`لم يتم العثور على أي صنف يطابق: "${term}"`, true);
        return;
      }
      recvCollectAll(items, term);
    } catch (err) {
      showCatalogToast('خطأ في جلب الاقتراحات: ' + recvErrText(err), true);
    }
  }
}

// ---------------------------------------------------------------- collecting

function recvAfterCollect() {
  isAccumulatedSearchMode = true;
  const input = recvEl('catalog-search-input');
  input.value = '';
  input.focus();
  recvCloseSuggestions();
  catalogSuggest.results = [];
  recvDrawCatalogTable([...accumulatedSearchResults.values()], accumulatedSearchResults.size, true);
}

function recvCollectTicked() {
  if (!catalogSuggest.ticked.size) {
    showCatalogToast('يرجى تحديد صنف واحد على الأقل من قائمة الاقتراحات باستخدام مربعات الاختيار ☑️', true);
    return;
  }
  const fresh = catalogSuggest.results.filter((p) => catalogSuggest.ticked.has(String(p.code ?? '')) && !accumulatedSearchResults.has(String(p.code ?? '')));
  if (!fresh.length) {
    showCatalogToast('جميع الأصناف المحددة مضافة بالفعل إلى النتائج المجمعة!', true);
    return;
  }
  for (const p of fresh) accumulatedSearchResults.set(String(p.code ?? ''), p);
  showCatalogToast(`✓ تمت إضافة ${fresh.length} أصناف محددة بنجاح (إجمالي المجمع: ${accumulatedSearchResults.size})`);
  recvAfterCollect();
}

function recvCollectOne(p) {
  if (!p) return;
  const code = String(p.code ?? '');
  const name = p.name_en || p.name || p.name_ar || '';
  if (accumulatedSearchResults.has(code)) {
    showCatalogToast(`[${code}] ${name} موجود بالفعل في النتائج!`, true);
    return;
  }
  accumulatedSearchResults.set(code, p);
  showCatalogToast(`✓ تمت إضافة [${code}] ${name} (الإجمالي: ${accumulatedSearchResults.size})`);
  recvAfterCollect();
}

function recvCollectAll(items, term) {
  let added = 0;
  for (const p of items) {
    const code = String(p.code ?? '');
    if (accumulatedSearchResults.has(code)) continue;
    accumulatedSearchResults.set(code, p);
    added++;
  }
  if (!added) {
    showCatalogToast('الأصناف المطابقة موجودة بالفعل في الجدول', true);
    return;
  }
  showCatalogToast(`✓ تم إدراج ${added} صنف` + (term ? ` مطابق لـ "${term}"` : '') + ` في الجدول (الإجمالي: ${accumulatedSearchResults.size})`);
  recvAfterCollect();
}

function recvLeaveCollected() {
  accumulatedSearchResults.clear();
  isAccumulatedSearchMode = false;
  recvEl('catalog-search-input').value = '';
  catalogOffset = 0;
  loadCatalogProducts();
}

// ---------------------------------------------------------------- the table

async function loadCatalogProducts() {
  clearTimeout(catalogRetryTimer);
  const seq = ++catalogRequestSeq;
  if (isAccumulatedSearchMode) {
    recvDrawCatalogTable([...accumulatedSearchResults.values()], accumulatedSearchResults.size, true);
    return;
  }
  const tbody = recvEl('catalog-products-tbody');
  if (!tbody) return;
  if (!currentLoadedCatalogItems.length) tbody.innerHTML = '<tr><td colspan="11" class="excel-cell py-6 text-slate-500">جاري التحميل...</td></tr>';
  try {
    const { res, data } = await fetchJson('/api/catalog/products?' + new URLSearchParams({ query: recvCatalogText(), mode: recvCatalogMode(), limit: String(catalogLimit), offset: String(catalogOffset) }));
    if (seq !== catalogRequestSeq) return;
    if (!res.ok || !data || data.offline_reconnecting) throw new Error('unavailable');
    catalogTotal = Number(data.total) || 0;
    catalogTotalIsEstimate = !!data.total_is_estimate;
    recvDrawCatalogTable(Array.isArray(data.items) ? data.items : [], catalogTotal, false);
  } catch {
    if (seq !== catalogRequestSeq) return;
    if (!currentLoadedCatalogItems.length) tbody.innerHTML = '<tr><td colspan="11" class="excel-cell py-6 font-bold text-amber-700">⏳ جاري تجديد الاتصال التلقائي بالسيرفر... سيتم التحديث خلال ثوانٍ</td></tr>';
    catalogRetryTimer = setTimeout(() => {
      if (typeof currentTab === 'undefined' || currentTab === 'catalog') loadCatalogProducts();
    }, CATALOG_RETRY_MS);
  }
}
window.loadCatalogProducts = loadCatalogProducts;

function recvCodesCell(p, kind) {
  const raw = kind === 'gtin'
    ? (Array.isArray(p.gtin_list) && p.gtin_list.length ? p.gtin_list : (p.gtin ? [p.gtin] : [])).map((g) => extractCleanGtin(g) || String(g))
    : (Array.isArray(p.barcode_list) && p.barcode_list.length ? p.barcode_list : (p.barcode ? [p.barcode] : [])).map(String);
  const values = raw.filter(Boolean);
  if (!values.length) return '-';
  const first = `<span class="font-mono" dir="ltr">${escapeHtml(values[0])}</span>`;
  if (values.length === 1) return first;
  return `${first} <button type="button" data-cat-act="codes-${kind}" class="rounded bg-indigo-100 px-1 text-[10px] font-bold text-indigo-700">+${values.length - 1}</button>`;
}

function recvDrawCatalogTable(rows, total, collected) {
  currentLoadedCatalogItems = rows;
  const tbody = recvEl('catalog-products-tbody');
  const info = recvEl('catalog-pagination-info');
  const prev = recvEl('btn-catalog-prev');
  const next = recvEl('btn-catalog-next');
  const badge = recvEl('catalog-search-accumulated-badge');
  const clear = recvEl('btn-clear-search-results');
  if (collected) {
    info.textContent = `عرض ${rows.length} أصناف مجمعة من نتائج البحث المتعدد`;
    prev.disabled = true;
    next.disabled = true;
    badge.textContent = `${rows.length} مجمعة`;
  } else {
    const totalText = catalogTotalIsEstimate ? 'أكثر من ' + (total - 1).toLocaleString() : total.toLocaleString();
    info.textContent = `عرض ${rows.length} من أصل ${totalText} صنف`;
    prev.disabled = catalogOffset === 0;
    next.disabled = catalogOffset + rows.length >= total;
  }
  recvShow(badge, collected);
  recvShow(clear, collected);
  if (!rows.length) {
    tbody.innerHTML = '<tr><td colspan="11" class="excel-cell py-6 text-slate-500">لم يتم العثور على أصناف مطابقة</td></tr>';
    recvDrawSelection();
    return;
  }
  tbody.innerHTML = rows.map((p, i) => {
    const code = String(p.code ?? '');
    const rate = Number(p.tax_rate) || 0;
    const tax = rate > 0
      ? `<span class="rounded bg-amber-100 px-1.5 font-bold text-amber-800" title="خاضع لضريبة القيمة المضافة ${rate}%">VAT ${Math.round(rate)}%</span>`
      : '<span class="text-slate-400" title="غير خاضع للضريبة (FALSE)">غير خاضع</span>';
    const cost = p.unit_price !== undefined && p.unit_price !== null && p.unit_price !== '' ? p.unit_price : p.cost_price;
    return `<tr data-i="${i}" class="hover:bg-sky-50">
      <td class="excel-cell"><input type="checkbox" data-cat-act="tick"${selectedCatalogCodes.has(code) ? ' checked' : ''}></td>
      <td class="excel-cell cursor-pointer" data-cat-act="open"><span class="code-pill text-indigo-800">${escapeHtml(code)}</span></td>
      <td class="excel-cell cursor-pointer text-left" data-cat-act="open" dir="ltr"><div class="font-bold">${escapeHtml(p.name_en || p.name)}</div><div class="text-[10px] text-slate-500" dir="rtl">${escapeHtml(p.name_ar)}</div></td>
      <td class="excel-cell">${escapeHtml(p.category || 'عام')}</td>
      <td class="excel-cell">${formatMoney(p.selling_price)}</td>
      <td class="excel-cell">${formatMoney(cost)}</td>
      <td class="excel-cell">${tax}</td>
      <td class="excel-cell">${escapeHtml(p.unit || 'علبة')}</td>
      <td class="excel-cell">${recvCodesCell(p, 'barcode')}</td>
      <td class="excel-cell">${recvCodesCell(p, 'gtin')}</td>
      <td class="excel-cell whitespace-nowrap">
        <button type="button" data-cat-act="open" class="rounded bg-indigo-50 px-1.5 text-xs font-bold text-indigo-700">الكرت</button>
        ${collected ? '<button type="button" data-cat-act="drop" title="استبعاد">❌</button>' : ''}
        <button type="button" data-cat-act="open" title="تعديل">✏️</button>
        <button type="button" data-cat-act="delete" title="حذف">🗑️</button>
      </td>
    </tr>`;
  }).join('');
  recvDrawSelection();
}

function recvRowProduct(target) {
  const tr = target.closest('tr[data-i]');
  return tr ? currentLoadedCatalogItems[Number(tr.dataset.i)] : null;
}

function recvOnCatalogClick(e) {
  const ctl = e.target.closest('[data-cat-act]');
  if (!ctl) return;
  const p = recvRowProduct(ctl);
  if (!p) return;
  const code = String(p.code ?? '');
  switch (ctl.dataset.catAct) {
    case 'tick':
      if (ctl.checked) selectedCatalogCodes.add(code);
      else selectedCatalogCodes.delete(code);
      recvDrawSelection();
      break;
    case 'open':
      openEditProductModalByCode(code);
      break;
    case 'drop':
      recvDropCollected(code);
      break;
    case 'delete':
      recvDeleteCard(code);
      break;
    case 'codes-barcode':
      openCodesViewerModal(code, 'barcode');
      break;
    case 'codes-gtin':
      openCodesViewerModal(code, 'gtin');
      break;
  }
}

function recvDropCollected(code) {
  accumulatedSearchResults.delete(code);
  selectedCatalogCodes.delete(code);
  if (!accumulatedSearchResults.size) {
    recvLeaveCollected();
    recvShow(recvEl('btn-clear-search-results'), false);
    return;
  }
  recvDrawCatalogTable([...accumulatedSearchResults.values()], accumulatedSearchResults.size, true);
  showCatalogToast(`تم استبعاد الصنف [${code}] من القائمة المجمعة`);
}

// After cards were deleted: drop them from the collection, or reload the page.
function recvAfterCardsDeleted(codes) {
  for (const c of codes) selectedCatalogCodes.delete(c);
  if (isAccumulatedSearchMode) {
    for (const c of codes) accumulatedSearchResults.delete(c);
    if (!accumulatedSearchResults.size) recvLeaveCollected();
    else recvDrawCatalogTable([...accumulatedSearchResults.values()], accumulatedSearchResults.size, true);
  } else {
    loadCatalogProducts();
  }
  recvDrawSelection();
  refreshSystemStats();
}

async function recvDeleteCard(code) {
  if (!confirm(`هل أنت متأكد من حذف بطاقة الصنف [${code}]؟`)) return;
  try {
    const data = await postJson('/api/catalog/delete', { code });
    if (!data.success) {
      alert(data.message);
      return;
    }
    recvAfterCardsDeleted([code]);
  } catch (e) {
    alert('فشل الحذف: ' + recvErrText(e));
  }
}

// ---------------------------------------------------------------- selection

function recvDrawSelection() {
  const n = selectedCatalogCodes.size;
  recvShow(recvEl('catalog-selection-bar'), n > 0);
  recvSetText('catalog-selected-count-badge', String(n));
  const badge = recvEl('export-badge-selected-count');
  if (badge) badge.textContent = n + ' صنف';
  const all = recvEl('chk-select-all-catalog');
  if (all) {
    const shown = currentLoadedCatalogItems.map((p) => String(p.code ?? ''));
    const ticked = shown.filter((c) => selectedCatalogCodes.has(c)).length;
    all.checked = shown.length > 0 && ticked === shown.length;
    all.indeterminate = ticked > 0 && ticked < shown.length;
  }
}

async function recvDeleteSelected() {
  const codes = [...selectedCatalogCodes];
  if (!codes.length) {
    alert('لم يتم تحديد أي أصناف لحذفها.');
    return;
  }
  if (!confirm(`تحذير: هل أنت متأكد من حذف (${codes.length}) كرت صنف محدد نهائياً من قاعدة البيانات؟`)) return;
  try {
    const data = await postJson('/api/catalog/delete', { codes });
    if (!data.success) {
      alert(data.message || 'فشل حذف الأصناف المحددة.');
      return;
    }
    selectedCatalogCodes.clear();
    recvAfterCardsDeleted(codes);
    showCatalogToast(`تم حذف (${data.deleted_count ?? codes.length}) صنف بنجاح 🗑️`);
  } catch (e) {
    alert('حدث خطأ أثناء حذف الأصناف: ' + recvErrText(e));
  }
}

async function recvClearAllCatalog() {
  const word = prompt('⚠️ تحذير شديد: أنت على وشك مسح جميع كروت الأصناف في الدليل بالكامل!\n\nللتأكيد، اكتب كلمة "حذف" في المربع أدناه:');
  if (word === null) return;
  if (word !== 'حذف') {
    alert('تم إلغاء العملية، الكلمة المدخلة غير صحيحة.');
    return;
  }
  try {
    const data = await postJson('/api/catalog/delete', { clear_all: true });
    if (!data.success) {
      alert(data.message || 'فشل مسح دليل الأصناف.');
      return;
    }
    selectedCatalogCodes.clear();
    accumulatedSearchResults.clear();
    isAccumulatedSearchMode = false;
    catalogOffset = 0;
    currentLoadedCatalogItems = [];
    await loadCatalogProducts();
    refreshSystemStats();
    alert('تم تفريغ دليل الأصناف بالكامل بنجاح.');
  } catch (e) {
    alert('حدث خطأ أثناء مسح الدليل: ' + recvErrText(e));
  }
}

// ---------------------------------------------------------------- export

function recvChosenExportFields() {
  const ticked = [...document.querySelectorAll('.chk-export-field')].filter((c) => c.checked).map((c) => c.value);
  return ticked.length ? ticked : RECV_CATALOG_EXPORT_DEFAULT.slice();
}

function recvTodayDigits() {
  return new Date().toISOString().slice(0, 10).replace(/-/g, '');
}

function downloadCatalogExcelWithScope(scope, codes, fields) {
  const fallback = `Products_${scope}_${codes && codes.length ? codes.length : 'All'}_${recvTodayDigits()}.xlsx`;
  if (codes && codes.length > 50) {
    return downloadAndTriggerSave('/api/catalog/export-excel', fallback, { scope, codes, fields });
  }
  const q = new URLSearchParams({ scope });
  if (codes && codes.length) q.set('codes', codes.join(','));
  q.set('fields', fields.join(','));
  return downloadAndTriggerSave('/api/catalog/export-excel?' + q, fallback);
}

function recvExportSelected(fromBar) {
  const codes = selectedCatalogCodes.size ? [...selectedCatalogCodes] : (isAccumulatedSearchMode ? [...accumulatedSearchResults.keys()] : []);
  if (!codes.length) {
    if (!fromBar) alert('يرجى تحديد صنف واحد على الأقل من الجدول أولاً باستخدام مربعات الاختيار، أو تجميع أصناف بالبحث.');
    return;
  }
  recvShow(recvEl('modal-catalog-export-options'), false);
  showCatalogToast('📊 جاري سحب الأصناف المحددة وفتح ملف Excel أوتوماتيكياً...');
  return downloadCatalogExcelWithScope('selected', codes, recvChosenExportFields());
}

function recvExportInvoiceProducts() {
  if (!activeInvoice || !(activeInvoice.lines || []).length) {
    alert('لا توجد أصناف في الفاتورة الحالية لتصديرها. امسح بعض الأصناف في الفاتورة أولاً.');
    return;
  }
  recvShow(recvEl('modal-catalog-export-options'), false);
  showCatalogToast('📊 جاري سحب أصناف الفاتورة وحفظ الملف وفتحه في Excel...');
  const q = new URLSearchParams({ scope: 'invoice', invoice_id: String(activeInvoice.id), fields: recvChosenExportFields().join(',') });
  return downloadAndTriggerSave('/api/catalog/export-excel?' + q, `Products_Invoice_${activeInvoice.id}.xlsx`);
}

function recvExportAll() {
  recvShow(recvEl('modal-catalog-export-options'), false);
  showCatalogToast('📊 جاري سحب دليل الأصناف بالكامل وحفظ الملف وفتحه في Excel...');
  const q = new URLSearchParams({ scope: 'all', fields: recvChosenExportFields().join(',') });
  return downloadAndTriggerSave('/api/catalog/export-excel?' + q, 'Products_Catalog_All.xlsx');
}

function recvOpenExportDialog() {
  recvDrawSelection();
  recvEl('export-badge-invoice-count').textContent = ((activeInvoice && activeInvoice.lines) || []).length + ' صنف';
  recvShow(recvEl('modal-catalog-export-options'), true);
}

function recvRestoreExportFields() {
  let fields = null;
  try {
    fields = JSON.parse(recvStoreGet('preferred_catalog_export_fields') || 'null');
  } catch {
    fields = null;
  }
  if (!Array.isArray(fields) || !fields.length) return;
  document.querySelectorAll('.chk-export-field').forEach((c) => { c.checked = fields.includes(c.value); });
}

// ---------------------------------------------------------------- quick add

async function recvQuickSaveProduct() {
  const en0 = recvEl('quick-prod-name-en').value.trim();
  const ar0 = recvEl('quick-prod-name-ar').value.trim();
  if (!en0 && !ar0) {
    alert('يُرجى إدخال اسم الصنف (عربي أو إنجليزي).');
    recvEl('quick-prod-name-en').focus();
    return;
  }
  const typedGtin = recvEl('quick-prod-gtin').value.trim();
  const gtin = typedGtin ? extractCleanGtin(typedGtin) || typedGtin : '';
  const barcode = recvEl('quick-prod-barcode').value.trim();
  if (!gtin && !barcode) {
    alert('يُرجى إدخال رقم الـ GTIN أو الباركود.');
    return;
  }
  const btn = recvEl('btn-quick-save-product');
  btn.disabled = true;
  btn.textContent = 'جاري الحفظ...';
  const body = {
    name_en: en0 || ar0,
    name_ar: ar0 || en0,
    gtin_list: gtin ? [gtin] : [],
    barcode_list: barcode ? [barcode] : [],
    selling_price: recvNumberOf('quick-prod-price'),
    unit_price: 0,
    tax_rate: recvNumberOf('quick-prod-tax'),
  };
  const code = recvEl('quick-prod-code').value.trim();
  if (code) body.code = code;
  try {
    const data = await postJson('/api/catalog/save', body);
    if (data.success) {
      alert(`تم حفظ كرت الصنف بنجاح! كود الصنف: [${data.code}]`);
      for (const id of ['quick-prod-code', 'quick-prod-name-en', 'quick-prod-name-ar', 'quick-prod-gtin', 'quick-prod-barcode', 'quick-prod-price']) recvEl(id).value = '';
      recvEl('quick-prod-tax').value = '0';
      loadCatalogProducts();
      refreshSystemStats();
    } else {
      alert(data.message || 'فشل حفظ كرت الصنف.');
    }
  } catch (e) {
    alert('خطأ: ' + recvErrText(e));
  } finally {
    btn.disabled = false;
    btn.textContent = 'حفظ كرت الصنف';
  }
}

// ---------------------------------------------------------------- code viewer

let recvCodesViewerCode = null;

async function openCodesViewerModal(code, kind) {
  let card = currentLoadedCatalogItems.find((p) => String(p.code) === String(code));
  if (!card || !Array.isArray(card.barcode_list) || !Array.isArray(card.gtin_list)) {
    try {
      const data = await recvGetData('/api/catalog/product', { code });
      if (!data.success || !data.product) return;
      card = data.product;
    } catch {
      return;
    }
  }
  recvCodesViewerCode = String(code);
  recvEl('codes-viewer-title').textContent = kind === 'gtin' ? 'أرقام بند التجارة العالمي (GTIN) للصنف' : 'أرقام الباركود المسجلة للصنف';
  recvEl('codes-viewer-subtitle').textContent = `[${code}] ` + (card.name_en || card.name || card.name_ar || `صنف [${code}]`);
  const values = kind === 'gtin'
    ? (card.gtin_list || []).map((g) => extractCleanGtin(g)).filter(Boolean)
    : (card.barcode_list || []).map(String).filter(Boolean);
  const list = recvEl('codes-viewer-list');
  list.replaceChildren();
  if (!values.length) {
    list.textContent = 'لا توجد أرقام مسجلة لهذا الصنف';
  }
  values.forEach((v, i) => {
    const row = document.createElement('div');
    row.className = 'flex items-center gap-2 rounded-lg border border-slate-200 px-2 py-1 text-sm';
    const n = Object.assign(document.createElement('span'), { className: 'w-6 text-slate-400', textContent: String(i + 1) });
    const val = Object.assign(document.createElement('span'), { className: 'flex-1 font-mono font-bold', textContent: v });
    val.dir = 'ltr';
    const copy = Object.assign(document.createElement('button'), { type: 'button', className: 'rounded bg-slate-100 px-2 text-xs font-bold', textContent: 'نسخ' });
    copy.addEventListener('click', async () => {
      try {
        await navigator.clipboard.writeText(v);
      } catch {
        // the clipboard may be refused outside a secure page
      }
      copy.textContent = 'تم النسخ';
      setTimeout(() => { copy.textContent = 'نسخ'; }, 1500);
    });
    row.append(n, val, copy);
    list.appendChild(row);
  });
  recvShow(recvEl('modal-codes-viewer'), true);
}

function recvCloseCodesViewer() {
  recvShow(recvEl('modal-codes-viewer'), false);
}

// ---------------------------------------------------------------- start

function initCatalogTab() {
  recvMount('tab-catalog', RECV_CATALOG_HTML);
  if (!recvEl('modal-catalog-export-options')) document.body.insertAdjacentHTML('beforeend', RECV_CATALOG_DIALOGS_HTML);
  recvEnsureCard();
  const input = recvEl('catalog-search-input');
  if (!input || input.dataset.recvBound === '1') return;
  input.dataset.recvBound = '1';
  recvDrawSearchMode();
  recvRestoreExportFields();
  input.addEventListener('input', () => {
    clearTimeout(catalogSuggest.timer);
    if (!recvCatalogText()) {
      catalogSuggest.seq++;
      catalogSuggest.results = [];
      recvCloseSuggestions();
      if (!isAccumulatedSearchMode) {
        catalogOffset = 0;
        loadCatalogProducts();
      }
      return;
    }
    catalogSuggest.timer = setTimeout(recvFetchSuggestions, CATALOG_SUGGEST_DELAY_MS);
  });
  input.addEventListener('keydown', recvOnSearchKey);
  recvEl('catalog-autocomplete-dropdown').addEventListener('click', recvOnSuggestClick);
  document.addEventListener('click', (e) => {
    if (!recvSuggestOpen() && recvEl('catalog-autocomplete-dropdown').classList.contains('hidden')) return;
    if (e.target.closest('#catalog-autocomplete-dropdown, #catalog-search-input, #btn-toggle-search-mode')) return;
    recvCloseSuggestions();
  });
  recvOn('btn-toggle-search-mode', 'click', recvToggleSearchMode);
  recvOn('btn-clear-search-results', 'click', () => {
    recvLeaveCollected();
    showCatalogToast('تم مسح نتائج البحث والعودة لدليل الأصناف الكامل');
  });
  recvOn('btn-open-create-product-modal', 'click', () => openCreateProductModal());
  recvOn('btn-export-catalog-excel', 'click', recvOpenExportDialog);
  recvOn('btn-goto-import-tab', 'click', () => switchTab('import'));
  recvOn('btn-clear-all-catalog', 'click', recvClearAllCatalog);
  recvOn('btn-quick-save-product', 'click', recvQuickSaveProduct);
  recvEnterPresses(['quick-prod-code', 'quick-prod-name-en', 'quick-prod-name-ar', 'quick-prod-gtin', 'quick-prod-barcode', 'quick-prod-price', 'quick-prod-tax'], 'btn-quick-save-product');
  setupGtinInputFilter(recvEl('quick-prod-gtin'));
  recvOn('btn-export-selected-direct', 'click', () => recvExportSelected(true));
  recvOn('btn-delete-selected-catalog', 'click', recvDeleteSelected);
  recvOn('btn-clear-catalog-selection', 'click', () => {
    selectedCatalogCodes.clear();
    recvDrawCatalogTable(currentLoadedCatalogItems, isAccumulatedSearchMode ? accumulatedSearchResults.size : catalogTotal, isAccumulatedSearchMode);
  });
  recvOn('chk-select-all-catalog', 'change', (e) => {
    for (const p of currentLoadedCatalogItems) {
      if (e.target.checked) selectedCatalogCodes.add(String(p.code ?? ''));
      else selectedCatalogCodes.delete(String(p.code ?? ''));
    }
    recvDrawCatalogTable(currentLoadedCatalogItems, isAccumulatedSearchMode ? accumulatedSearchResults.size : catalogTotal, isAccumulatedSearchMode);
  });
  const tbody = recvEl('catalog-products-tbody');
  tbody.addEventListener('click', recvOnCatalogClick);
  tbody.addEventListener('dblclick', (e) => {
    if (e.target.closest('button, input, a, select')) return;
    const p = recvRowProduct(e.target);
    if (p) openEditProductModalByCode(p.code);
  });
  recvOn('btn-catalog-prev', 'click', () => {
    if (catalogOffset < catalogLimit) return;
    catalogOffset -= catalogLimit;
    loadCatalogProducts();
  });
  recvOn('btn-catalog-next', 'click', () => {
    catalogOffset += catalogLimit;
    loadCatalogProducts();
  });
  recvOn('btn-export-select-all-fields', 'click', () => document.querySelectorAll('.chk-export-field').forEach((c) => { c.checked = true; }));
  recvOn('btn-export-deselect-all-fields', 'click', () => document.querySelectorAll('.chk-export-field').forEach((c) => { c.checked = false; }));
  recvOn('btn-export-save-preferred-fields', 'click', (e) => {
    const btn = e.currentTarget;
    recvStoreSet('preferred_catalog_export_fields', JSON.stringify([...document.querySelectorAll('.chk-export-field')].filter((c) => c.checked).map((c) => c.value)));
    const label = btn.textContent;
    btn.textContent = '✓ تم حفظ الإعداد';
    setTimeout(() => { btn.textContent = label; }, 1800);
  });
  recvOn('btn-export-scope-selected', 'click', () => recvExportSelected(false));
  recvOn('btn-export-scope-invoice', 'click', recvExportInvoiceProducts);
  recvOn('btn-export-scope-all', 'click', recvExportAll);
  for (const id of ['btn-close-export-modal', 'btn-cancel-export-modal']) recvOn(id, 'click', () => recvShow(recvEl('modal-catalog-export-options'), false));
  for (const id of ['btn-close-codes-viewer', 'btn-codes-viewer-done']) recvOn(id, 'click', recvCloseCodesViewer);
  recvOn('btn-codes-viewer-edit-prod', 'click', () => {
    recvCloseCodesViewer();
    if (recvCodesViewerCode) openEditProductModalByCode(recvCodesViewerCode);
  });
}
