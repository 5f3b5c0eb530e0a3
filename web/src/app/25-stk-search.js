// The stocktake scan box: a scanned or typed code goes to the host's count at
// once, anything else searches the catalogue and the stock held before the
// count; and the dialog of what the general stock holds but the active store
// has not counted yet.

let isStkGeneralizedSearch = (readLocalSetting('stk_search_mode') || readLocalSetting('catalog_search_mode')) === 'contains';
let isStkStockFilterEnabled = false;
let stkSearchResults = [];
let stkActiveSearchIndex = -1;
let stkSearchSeq = 0;
let stkSearchTimer = null;
let stkEnterBusy = false;
let currentUncountedData = null;
let currentUncountedItemsList = [];

const STK_SEARCH_PAUSE_MS = 120;
const STK_SEARCH_LIMIT = 100;
const STK_READY_TEXT = 'جاهز لمسح الباركود والداتا ماتريكس بالاسكانر...';
const STK_FILTER_TEXT = '🟢 فلترة المخزون قبل الجرد مفعّلة (البحث بالاسم في مخزون النظام) — الكود والباركود وQR تبقى مباشرة بدون فلترة';

function looksLikeDirectBarcodeOrQr(text) {
  const t = decodeArabicKeyboard(String(text === null || text === undefined ? '' : text)).trim();
  return (t.startsWith('01') && t.length >= 16) || t.includes('(01)') || t.includes('(10)') || t.includes('(21)');
}

// A code to count rather than a name to search: a direct GS1 code, or digits
// only (before or after the keyboard fix). Letters mixed with digits search.
function isStkCodeOrBarcodeSearch(text) {
  const t = String(text === null || text === undefined ? '' : text).trim();
  if (!t) return false;
  return looksLikeDirectBarcodeOrQr(t) || /^\d+$/.test(t) || /^\d+$/.test(toAsciiDigits(decodeArabicKeyboard(t)).trim());
}

function stkDropdownOpen() {
  const d = pageEl('stk-search-dropdown');
  return !!d && !d.classList.contains('hidden');
}

// Closing the list also drops a search still on its way: a scan sent with Enter
// while its text's search was out must not have that answer open over the
// batch card afterwards.
function closeStkSearchDropdown(empty) {
  ++stkSearchSeq;
  const d = pageEl('stk-search-dropdown');
  if (d) d.classList.add('hidden');
  stkActiveSearchIndex = -1;
  if (empty !== false) {
    stkSearchResults = [];
    const list = pageEl('stk-search-items-list');
    if (list) list.innerHTML = '';
  }
}

function stkChip(text, cls, title) {
  return `<span class="rounded-md px-1.5 py-0.5 text-[10px] font-bold ${cls || 'bg-slate-100 text-slate-600'}"${title ? ` title="${escapeHtml(title)}"` : ''}>${escapeHtml(text)}</span>`;
}

async function fetchAndRenderStkCatalogSearch(query) {
  const seq = ++stkSearchSeq;
  const filter = isStkStockFilterEnabled && !isStkCodeOrBarcodeSearch(query);
  const url =
    '/api/stock/preinventory-search?query=' + encodeURIComponent(query) +
    '&mode=' + (isStkGeneralizedSearch ? 'contains' : 'start') +
    '&stock_only=' + (filter ? '1' : '0') + '&limit=' + STK_SEARCH_LIMIT + '&offset=0';
  let res;
  let data;
  try {
    ({ res, data } = await fetchJson(url));
  } catch (err) {
    console.error('stocktake search', err);
    return;
  }
  if (seq !== stkSearchSeq || isUnavailableApiResponse(res, data) || !data) return;
  const applied = filter && data.bypassed_stock_filter !== true;
  const items = Array.isArray(data.items) ? data.items : [];
  stkSearchResults = items;
  stkActiveSearchIndex = -1;
  const list = pageEl('stk-search-items-list');
  const dropdown = pageEl('stk-search-dropdown');
  if (!list || !dropdown) return;
  if (!items.length) {
    const text = applied
      ? 'لا توجد أصناف ذات رصيد مخزني مسجل قبل الجرد في أي مخزن بالنظام تطابق "' + query + '"'
      : 'لم يتم العثور على أي صنف في كرت الصنف يطابق "' + query + '"';
    list.innerHTML = `<div class="p-4 text-center text-sm font-bold text-slate-500"><span>🔍</span> <span>${escapeHtml(text)}</span></div>`;
    dropdown.classList.remove('hidden');
    return;
  }
  const total = Number(data.total) || items.length;
  const head =
    `<div class="sticky top-0 z-10 bg-slate-800 text-white px-3 py-1.5 text-[11px] font-bold flex flex-wrap gap-x-2">` +
    `<b>${applied ? 'أصناف لها رصيد أصلي قبل الجرد بالنظام:' : 'بحث المخزون قبل الجرد وكرت الصنف:'}</b>` +
    `<span>${escapeHtml(formatCount(total) + ' صنف (عرض ' + items.length + ')')}</span>` +
    `<span class="ms-auto text-slate-300">${escapeHtml('اضغط على الصنف أو استخدم ↑↓ و Enter لإضافته لجرد ' + currentActiveStoreNo)}</span></div>`;
  const rows = items.map((it, i) => {
    const barcode = (Array.isArray(it.barcode_list) && it.barcode_list[0]) || it.barcode || '';
    const gtin = (Array.isArray(it.gtin_list) && it.gtin_list[0]) || it.gtin || '';
    const batches = Array.isArray(it.matched_batch_numbers) ? it.matched_batch_numbers.filter(Boolean) : [];
    const stores = Array.isArray(it.pre_inventory_stores) ? it.pre_inventory_stores : [];
    const chips = [];
    if (it.scientific_name) chips.push(stkChip(it.scientific_name, 'bg-sky-50 text-sky-800'));
    if (it.company) chips.push(stkChip(it.company));
    if (barcode) chips.push(stkChip('باركود: ' + barcode));
    if (gtin) chips.push(stkChip('GTIN: ' + gtin));
    if (batches.length) chips.push(stkChip('دفعة: ' + batches.join(', '), 'bg-violet-50 text-violet-800'));
    if (stores.length) {
      for (const s of stores) {
        const count = Number(s.batch_count) || 0;
        chips.push(stkChip('📦 ' + s.store_no + ' (' + (s.store_name || '') + '): ' + stkQtyText(s.system_qty) + (count > 1 ? ' (' + count + ' دفعات)' : ''), 'bg-emerald-50 text-emerald-800', 'رصيد النظام الأصلي قبل الجرد في ' + (s.store_name || '')));
      }
    } else {
      chips.push(stkChip('بدون رصيد مسجل قبل الجرد', 'bg-amber-50 text-amber-700'));
    }
    return `<div class="stk-search-item px-3 py-2 border-b border-slate-100 cursor-pointer hover:bg-indigo-50" data-index="${i}">
      <div class="flex items-center gap-2">
        <span class="code-pill text-indigo-700 text-xs">${escapeHtml(it.code)}</span>
        <div class="flex-1 min-w-0"><div class="font-black text-sm truncate" dir="auto">${escapeHtml(it.name_en || it.name || '')}</div><div class="text-[11px] text-slate-500 truncate" dir="auto">${escapeHtml(it.name_ar || '')}</div></div>
        <span class="text-xs font-black text-emerald-700 whitespace-nowrap"><span>${(Number(it.selling_price) || 0).toFixed(2)}</span> <span>ر.س</span></span>
        <button type="button" class="px-2 py-1 rounded-lg bg-indigo-600 text-white text-[11px] font-black whitespace-nowrap">➕ إضافة للجرد</button>
      </div>
      <div class="mt-1 flex flex-wrap gap-1">${chips.join('')}</div>
    </div>`;
  });
  list.innerHTML = head + rows.join('');
  dropdown.classList.remove('hidden');
}

function highlightStkSearchRow(index) {
  const rows = document.querySelectorAll('#stk-search-items-list .stk-search-item');
  if (!rows.length) return;
  stkActiveSearchIndex = ((index % rows.length) + rows.length) % rows.length;
  rows.forEach((r, i) => {
    const on = i === stkActiveSearchIndex;
    r.classList.toggle('bg-indigo-100', on);
    r.classList.toggle('ring-2', on);
    r.classList.toggle('ring-indigo-400', on);
  });
  rows[stkActiveSearchIndex].scrollIntoView({ block: 'nearest' });
}

function selectStocktakeSearchItem(productCode) {
  closeStkSearchDropdown(true);
  const input = pageEl('stk-scan-input');
  if (input) input.value = '';
  processStoreScan(productCode, productCode);
}

async function handleStkScanEnter() {
  if (stkEnterBusy) return;
  stkEnterBusy = true;
  try {
    clearTimeout(stkSearchTimer);
    const input = pageEl('stk-scan-input');
    const text = input ? input.value.trim() : '';
    if (!text) return;
    if (stkDropdownOpen() && stkActiveSearchIndex >= 0 && stkSearchResults[stkActiveSearchIndex]) {
      selectStocktakeSearchItem(stkSearchResults[stkActiveSearchIndex].code);
      return;
    }
    if (isStkCodeOrBarcodeSearch(text)) {
      closeStkSearchDropdown(true);
      const code = decodeArabicKeyboard(text).trim();
      input.value = '';
      processStoreScan(code);
      input.focus();
      return;
    }
    if (!(stkDropdownOpen() && stkSearchResults.length)) await fetchAndRenderStkCatalogSearch(text);
    if (stkSearchResults.length === 1) selectStocktakeSearchItem(stkSearchResults[0].code);
    else if (stkSearchResults.length > 1) highlightStkSearchRow(0);
  } finally {
    stkEnterBusy = false;
  }
}

// Texts made of parts ([text, bold]), each its own element, so that every
// label is a whole text of its own.
function fillTextParts(el, parts) {
  el.textContent = '';
  for (const [value, bold] of parts) {
    const span = document.createElement(bold ? 'b' : 'span');
    span.textContent = value;
    if (el.childNodes.length) el.append(' ');
    el.append(span);
  }
}

// The result line under the scan box: kind ok, warn or error.
function setStkFeedback(kind, parts, details) {
  const box = pageEl('stk-scan-feedback');
  const text = pageEl('stk-feedback-text');
  const more = pageEl('stk-feedback-details');
  if (box) {
    box.className = 'rounded-xl border px-3 py-2 text-sm ' + ({ ok: 'bg-emerald-50 border-emerald-300', warn: 'bg-amber-50 border-amber-400 animate-pulse', error: 'bg-rose-50 border-rose-300' }[kind] || 'bg-slate-50 border-slate-200');
  }
  if (text) {
    text.className = 'font-black ' + ({ ok: 'text-emerald-800', warn: 'text-amber-900', error: 'text-rose-800' }[kind] || 'text-slate-700');
    fillTextParts(text, parts);
  }
  if (more) fillTextParts(more, Array.isArray(details) ? details : [[details || '']]);
}

async function processStoreScan(code, productCode) {
  holdLiveReloads(true);
  try {
    return await answerStoreScan(code, productCode);
  } finally {
    holdLiveReloads(false);
  }
}

async function answerStoreScan(code, productCode) {
  const body = { code: String(code), store_no: currentActiveStoreNo };
  if (productCode) body.product_code = String(productCode);
  let a;
  try {
    a = await postJson('/api/stock/scan', body);
  } catch (err) {
    playStockAudioAlert(false);
    setStkFeedback('error', [['خطأ في الاتصال: ' + ((err && err.message) || err)]], '');
    return null;
  }
  if (a.success && a.requires_batch_entry) {
    openBatchEntryCard(a, 'desktop_input');
    return a;
  }
  if (a.success) {
    setStkFeedback('ok', [['✅'], [a.message || '']], [['الباتش:'], [a.batch_number || 'بدون', true], ['| الصلاحية:'], [a.expiry_date || '-', true]]);
    if (isBatchEntryCardOpen()) closeBatchEntryCard(false);
    playStockAudioAlert(true);
    const details = a.store_details;
    const shown = details && details.store && details.store.store_no;
    if (shown && shown !== currentActiveStoreNo) {
      setStkActiveStore(shown, details.store.store_name || '');
      updateStkStockFilterUI();
    }
    if (details && !inStoreSearchText()) renderCurrentStoreDetails(details, '');
    else loadCurrentStoreItems();
    scheduleLiveReload({ list: true });
    return a;
  }
  playStockAudioAlert(false);
  if (a.is_duplicate_serial) {
    setStkFeedback('warn', [['⚠️'], ['تم منع التكرار:', true], ['السيريال (' + (a.serial || '') + ') تم جرده مسبقاً لهذه العبوة!']], [['الصنف:'], [a.product_name || '', true]]);
  } else {
    setStkFeedback('error', [['❌'], [a.message || 'خطأ أثناء المسح']], String(code));
  }
  return a;
}

// A toggle button with a sliding switch, drawn by its state.
function drawToggleButton(ids, on, look) {
  const btn = pageEl(ids.btn);
  const sw = pageEl(ids.sw);
  const knob = pageEl(ids.knob);
  if (btn) {
    for (const c of look.on) btn.classList.toggle(c, on);
    for (const c of ['bg-slate-100', 'text-slate-700']) btn.classList.toggle(c, !on);
  }
  if (sw) {
    sw.classList.toggle(look.switchOn, on);
    sw.classList.toggle('bg-slate-300', !on);
  }
  if (knob) knob.style.transform = on ? 'translateX(-16px)' : '';
}

// A search-mode button: "معمم" (contains) or "بداية" (starts with), its label
// chosen by the page language.
function drawSearchModeButton(ids, contains, titles) {
  drawToggleButton(ids, contains, { on: ['bg-emerald-100', 'text-emerald-800'], switchOn: 'bg-emerald-500' });
  const en = currentAppLang === 'en';
  const icon = pageEl(ids.icon);
  const text = pageEl(ids.text);
  const btn = pageEl(ids.btn);
  if (icon) icon.textContent = contains ? '💡' : '🔦';
  if (text) text.textContent = contains ? (en ? 'Contains' : 'معمم') : en ? 'Starts' : 'بداية';
  if (btn) btn.title = contains ? titles[1] : titles[0];
}

function updateStkSearchModeUI() {
  drawSearchModeButton(
    { btn: 'btn-stk-toggle-search-mode', icon: 'stk-search-mode-icon', text: 'stk-search-mode-text', sw: 'stk-search-mode-switch', knob: 'stk-search-mode-knob' },
    isStkGeneralizedSearch,
    ['بحث بالبداية (يبدأ بـ)', 'بحث معمم (يحتوي على)'],
  );
}

function updateStkStockFilterUI() {
  const on = isStkStockFilterEnabled;
  drawToggleButton({ btn: 'btn-stk-toggle-stock-filter', sw: 'stk-stock-filter-switch', knob: 'stk-stock-filter-knob' }, on, { on: ['bg-emerald-600', 'text-white'], switchOn: 'bg-emerald-300' });
  const btn = pageEl('btn-stk-toggle-stock-filter');
  if (btn) btn.setAttribute('aria-pressed', on ? 'true' : 'false');
}

// Searches again with the box's text when it holds a name, not a code.
function rerunStkSearch() {
  const input = pageEl('stk-scan-input');
  const text = input ? input.value.replace(/^\s+/, '') : '';
  if (text && !looksLikeDirectBarcodeOrQr(text)) fetchAndRenderStkCatalogSearch(text);
  if (input) input.focus();
}

let stkSearchBound = false;
function initStocktakeCatalogSearch() {
  if (stkSearchBound) return;
  stkSearchBound = true;
  const input = pageEl('stk-scan-input');
  const form = pageEl('stk-scan-form');
  if (input) {
    input.addEventListener('input', (e) => {
      if (e.inputType === 'insertLineBreak') {
        handleStkScanEnter();
        return;
      }
      clearTimeout(stkSearchTimer);
      const text = input.value.replace(/^\s+/, '');
      if (!text || looksLikeDirectBarcodeOrQr(text)) {
        closeStkSearchDropdown(true);
        return;
      }
      stkSearchTimer = setTimeout(() => fetchAndRenderStkCatalogSearch(text), STK_SEARCH_PAUSE_MS);
    });
    input.addEventListener('keydown', (e) => {
      if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && stkDropdownOpen() && stkSearchResults.length) {
        e.preventDefault();
        highlightStkSearchRow(stkActiveSearchIndex < 0 && e.key === 'ArrowUp' ? -1 : stkActiveSearchIndex + (e.key === 'ArrowDown' ? 1 : -1));
      } else if (e.key === 'Escape') {
        closeStkSearchDropdown(false);
      } else if (isEnterLikeKey(e)) {
        e.preventDefault();
        handleStkScanEnter();
      }
    });
  }
  if (form) form.addEventListener('submit', (e) => {
    e.preventDefault();
    handleStkScanEnter();
  });
  const list = pageEl('stk-search-items-list');
  if (list) list.addEventListener('click', (e) => {
    const row = e.target.closest('.stk-search-item');
    const item = row && stkSearchResults[Number(row.dataset.index)];
    if (item) selectStocktakeSearchItem(item.code);
  });
  document.addEventListener('click', (e) => {
    if (!stkDropdownOpen()) return;
    if (e.target.closest('#stk-search-dropdown, #stk-scan-input, #btn-stk-toggle-search-mode, #btn-stk-toggle-stock-filter')) return;
    closeStkSearchDropdown(false);
  });
  bindPageClick('btn-stk-toggle-search-mode', () => {
    isStkGeneralizedSearch = !isStkGeneralizedSearch;
    writeLocalSetting('stk_search_mode', isStkGeneralizedSearch ? 'contains' : 'start');
    updateStkSearchModeUI();
    rerunStkSearch();
  });
  bindPageClick('btn-stk-toggle-stock-filter', () => {
    isStkStockFilterEnabled = !isStkStockFilterEnabled;
    updateStkStockFilterUI();
    const line = pageEl('stk-feedback-text');
    if (line && isStkStockFilterEnabled && line.textContent.includes('جاهز لمسح')) line.textContent = STK_FILTER_TEXT;
    else if (line && !isStkStockFilterEnabled && line.textContent === STK_FILTER_TEXT) line.textContent = STK_READY_TEXT;
    clearTimeout(stkSearchTimer);
    rerunStkSearch();
  });
  updateStkSearchModeUI();
  updateStkStockFilterUI();

  bindPageClick('btn-stk-print-uncounted', () => openUncountedItemsModal());
  bindPageClick('btn-close-uncounted-modal', closeUncountedItemsModal);
  bindPageClick('btn-uncounted-modal-print', () => printUncountedItemsView(false, getCurrentlyFilteredUncountedItems()));
  bindPageClick('btn-uncounted-modal-excel', exportUncountedItemsExcel);
  const search = pageEl('uncounted-search-input');
  if (search) search.addEventListener('input', renderFilteredUncountedItems);
  const category = pageEl('uncounted-category-filter');
  if (category) category.addEventListener('change', renderFilteredUncountedItems);
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    const modal = pageEl('modal-uncounted-items');
    if (modal && !modal.classList.contains('hidden')) closeUncountedItemsModal();
  });
}

// ---------------------------------------------------------------- uncounted items

async function openUncountedItemsModal(storeNo) {
  const no = storeNo || currentActiveStoreNo;
  const modal = pageEl('modal-uncounted-items');
  const body = pageEl('uncounted-items-tbody');
  if (modal) modal.classList.remove('hidden');
  const badge = pageEl('uncounted-modal-store-badge');
  if (badge) badge.textContent = stkStoreLabel(no, currentActiveStoreName);
  if (body) body.innerHTML = '<tr><td colspan="12" class="excel-cell text-center text-slate-400">جاري تحميل تقرير الأصناف غير المجرودة...</td></tr>';
  try {
    const { res, data } = await fetchJson('/api/stock/uncounted?store_no=' + encodeURIComponent(no));
    if (isUnavailableApiResponse(res, data) || !data || data.success === false) throw new Error((data && data.message) || 'HTTP ' + res.status);
    currentUncountedData = data;
    currentUncountedItemsList = Array.isArray(data.items) ? data.items : [];
  } catch (err) {
    if (body) body.innerHTML = `<tr><td colspan="12" class="excel-cell text-center text-red-700 font-bold bg-red-50">${escapeHtml('خطأ أثناء جلب تقرير الأصناف: ' + ((err && err.message) || err))}</td></tr>`;
    return;
  }
  const category = pageEl('uncounted-category-filter');
  if (category) {
    const names = [...new Set(currentUncountedItemsList.map((it) => it.category || 'عام'))].sort((a, b) => a.localeCompare(b, 'ar'));
    category.innerHTML =
      `<option value="">${escapeHtml('جميع الأقسام (' + currentUncountedItemsList.length + ')')}</option>` +
      names.map((n) => `<option value="${escapeHtml(n)}">${escapeHtml(n)}</option>`).join('');
  }
  const search = pageEl('uncounted-search-input');
  if (search) search.value = '';
  renderFilteredUncountedItems();
}
window.openUncountedItemsModal = openUncountedItemsModal;

function closeUncountedItemsModal() {
  const modal = pageEl('modal-uncounted-items');
  if (modal) modal.classList.add('hidden');
}
window.closeUncountedItemsModal = closeUncountedItemsModal;

function getCurrentlyFilteredUncountedItems() {
  const category = pageEl('uncounted-category-filter');
  const chosen = category ? category.value : '';
  const search = pageEl('uncounted-search-input');
  const q = search ? search.value.trim().toLowerCase() : '';
  return currentUncountedItemsList.filter((it) => {
    if (chosen && (it.category || 'عام') !== chosen) return false;
    if (!q) return true;
    return [it.product_code, it.product_name, it.barcode, it.batch_number].some((v) => String(v || '').toLowerCase().includes(q));
  });
}

function renderFilteredUncountedItems() {
  const items = getCurrentlyFilteredUncountedItems();
  const put = (id, text) => {
    const e = pageEl(id);
    if (e) e.textContent = text;
  };
  put('uncounted-stat-count', items.length + ' صنف');
  put('uncounted-stat-qty', formatCount(items.reduce((s, it) => s + (Number(it.system_qty) || 0), 0)));
  put('uncounted-stat-cost', formatMoney(items.reduce((s, it) => s + (Number(it.total_cost) || 0), 0)));
  const body = pageEl('uncounted-items-tbody');
  if (!body) return;
  if (!items.length) {
    body.innerHTML = '<tr><td colspan="12" class="excel-cell text-center text-emerald-700 font-bold">لا توجد أصناف مطابقة للبحث أو تم جرد جميع الأصناف بنجاح! 🎉</td></tr>';
    return;
  }
  body.innerHTML = items
    .map(
      (it, i) => `<tr>
        <td class="excel-cell">${i + 1}</td>
        <td class="excel-cell code-pill text-indigo-800">${escapeHtml(it.product_code)}</td>
        <td class="excel-cell font-bold" dir="auto">${escapeHtml(it.product_name)}</td>
        <td class="excel-cell code-pill">${escapeHtml(it.barcode || '-')}</td>
        <td class="excel-cell code-pill">${escapeHtml(String(it.batch_number || '').toUpperCase() || '-')}</td>
        <td class="excel-cell">${escapeHtml(it.expiry_date || '-')}</td>
        <td class="excel-cell font-black text-red-700">${stkQtyText(it.system_qty)}</td>
        <td class="excel-cell">${formatMoney(it.cost_price)}</td>
        <td class="excel-cell">${formatMoney(it.selling_price)}</td>
        <td class="excel-cell">${formatMoney(it.total_cost)}</td>
        <td class="excel-cell">${formatMoney(it.total_sale)}</td>
        <td class="excel-cell">${escapeHtml(it.category || 'عام')}</td>
      </tr>`,
    )
    .join('');
}
