// Files and printed sheets of the receiving screen: the one download function
// every export button goes through, the sheet title (a category word and a
// number 1-50), the export location shared by every export of the page, the
// three invoice exports with their column choices, and the pre-print dialog
// with the printable invoice sheet.

const BASE_SHEET_CATEGORIES = ['MEDICINE', 'COSMETICS', 'MILK', 'DIAPER'];
const PRESET_BRANCH_LOCATIONS = ['WH001/Stock', 'expir/Stock', 'PH001/Stock', 'PH002/Stock', 'PH003/Stock', 'PH004/Stock', 'PH005/Stock', 'PH006/Stock', 'PH007/Stock', 'PH008/Stock', 'PH009/Stock'];
const RECV_DEFAULT_LOCATION = 'PH004/Stock';
const RECV_LOCATION_SELECTS = ['select-export-location', 'modal-select-export-location', 'select-stocktake-export-location'];
const RECV_SHEET_NUMBERS = 50;
// The object address of a saved file outlives the click that saves it.

const recvSheet = { category: 'MEDICINE', number: '1', order: 'name_first', lastTyped: '', printInvoice: null };

// ---------------------------------------------------------------- saving a file

// The file name an answer's Content-Disposition names, or null.
function recvDispositionName(header) {
  if (!header) return null;
  const ext = /filename\*\s*=\s*utf-8''([^;]+)/i.exec(header);
  if (ext) {
    const raw = ext[1].trim();
    try {
      return decodeURIComponent(raw);
    } catch {
      return raw;
    }
  }
  const plain = /filename\s*=\s*("([^"]*)"|[^;]+)/i.exec(header);
  if (plain) return (plain[2] !== undefined ? plain[2] : plain[1]).trim();
  return null;
}


async function downloadAndTriggerSave(address, fallbackName, body) {
  const fallback = fallbackName || 'Export.xlsx';
  try {
    const res = body === undefined
      ? await fetch(address)
      : await fetch(address, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    if (!res.ok) {
      const data = await res.json().catch(() => null);
      throw new Error((data && (data.detail || data.message)) || 'فشل سحب وتصدير الملف');
    }
    const name = recvDispositionName(res.headers.get('Content-Disposition')) || fallback;
    KestovExcel.save(await res.blob(), name);
    showCatalogToast('✅ تم حفظ الملف في التنزيلات وفتح برنامج Excel أوتوماتيكياً!');
    return true;
  } catch (e) {
    if (body === undefined) window.location.href = address;
    else alert('فشل تصدير الملف: ' + recvErrText(e));
    return false;
  }
}
window.downloadAndTriggerSave = downloadAndTriggerSave;

// ---------------------------------------------------------------- sheet title

function recvLettersOf(text) {
  return String(text || '').replace(/[0-9]/g, '').trim().toUpperCase();
}

function formatSheetTitle(category, number, order) {
  const cat = String(category || '').trim().toUpperCase();
  const num = String(number || '').trim();
  if (!cat && !num) return '';
  if (!num) return cat;
  if (!cat) return num;
  return order === 'num_first' ? `${num} ${cat}` : `${cat} ${num}`;
}

function recvSheetCategories() {
  const cats = BASE_SHEET_CATEGORIES.slice();
  if (recvSheet.lastTyped && !cats.includes(recvSheet.lastTyped)) cats.unshift(recvSheet.lastTyped);
  return cats;
}

function recvRebuildSuggestions() {
  const list = recvEl('sheet-name-suggestions-datalist');
  if (!list) return;
  const other = recvSheet.order === 'num_first' ? 'name_first' : 'num_first';
  const values = [];
  for (const cat of recvSheetCategories()) {
    values.push(cat);
    for (let n = 1; n <= RECV_SHEET_NUMBERS; n++) {
      values.push(formatSheetTitle(cat, String(n), recvSheet.order), formatSheetTitle(cat, String(n), other));
    }
  }
  list.replaceChildren(...values.map((v) => Object.assign(document.createElement('option'), { value: v })));
}

// Writes the title of the current parts into the inline input (and the dialog's).
function recvApplySheetParts(intoDialog) {
  const title = formatSheetTitle(recvSheet.category, recvSheet.number, recvSheet.order);
  const inline = recvEl('inline-sheet-name-input');
  if (inline) inline.value = title;
  if (intoDialog) {
    const d = recvEl('modal-sheet-name-input');
    if (d) d.value = title;
  }
  recvHighlightDialog();
  recvDrawChips();
}

function recvSetSheetNumber(n) {
  recvSheet.number = n;
  const sel = recvEl('sel-sheet-num');
  if (sel) sel.value = n;
}

function recvHighlightDialog() {
  document.querySelectorAll('.btn-modal-cat').forEach((b) => {
    b.classList.toggle('bg-indigo-600', b.dataset.cat === recvSheet.category);
    b.classList.toggle('text-white', b.dataset.cat === recvSheet.category);
  });
  document.querySelectorAll('#modal-numbers-grid button').forEach((b) => {
    b.classList.toggle('bg-indigo-600', b.dataset.num === recvSheet.number);
    b.classList.toggle('text-white', b.dataset.num === recvSheet.number);
  });
}

function recvDrawChips() {
  const box = recvEl('modal-custom-suggestions-chips');
  if (!box) return;
  const typed = recvLettersOf(recvEl('modal-sheet-name-input')?.value);
  const word = typed || recvSheet.category || 'MEDICINE';
  const values = [word];
  for (let n = 1; n <= RECV_SHEET_NUMBERS; n++) values.push(formatSheetTitle(word, String(n), recvSheet.order));
  box.replaceChildren(...values.map((v) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'rounded-full border border-slate-300 bg-white px-2 py-0.5 text-[11px] font-bold hover:bg-indigo-50';
    b.textContent = v;
    b.addEventListener('click', () => {
      recvEl('modal-sheet-name-input').value = v;
      recvEl('inline-sheet-name-input').value = v;
    });
    return b;
  }));
}

// Fills the number controls while they are still empty.
function recvFillSheetControls() {
  const sel = recvEl('sel-sheet-num');
  if (sel && sel.options.length <= 1) {
    for (let n = 1; n <= RECV_SHEET_NUMBERS; n++) sel.add(new Option(String(n), String(n)));
    sel.value = '1';
  }
  const grid = recvEl('modal-numbers-grid');
  if (grid && !grid.children.length) {
    for (let n = 1; n <= RECV_SHEET_NUMBERS; n++) {
      const b = document.createElement('button');
      b.type = 'button';
      b.dataset.num = String(n);
      b.className = 'rounded-md border border-slate-300 py-1 text-xs font-bold hover:bg-indigo-50';
      b.textContent = String(n);
      b.addEventListener('click', () => {
        recvSetSheetNumber(String(n));
        recvApplySheetParts(true);
      });
      grid.appendChild(b);
    }
  }
  recvRebuildSuggestions();
}

function recvSetOrder(order) {
  recvSheet.order = order === 'num_first' ? 'num_first' : 'name_first';
  for (const id of ['sel-sheet-order', 'modal-sheet-order']) {
    const el = recvEl(id);
    if (el) el.value = recvSheet.order;
  }
  recvRebuildSuggestions();
}

// ---------------------------------------------------------------- location

function recvSetLocationEverywhere(value) {
  for (const id of RECV_LOCATION_SELECTS) {
    const el = recvEl(id);
    if (el && el.value !== value) el.value = value;
  }
}

function recvInitLocations() {
  const stored = recvStoreGet('preferred_export_location');
  const value = stored ? stored : RECV_DEFAULT_LOCATION;
  for (const id of RECV_LOCATION_SELECTS) {
    const el = recvEl(id);
    if (!el) continue;
    if (!el.options.length) el.innerHTML = RECV_LOCATION_OPTIONS_HTML;
    el.value = value;
    if (el.dataset.recvBound === '1') continue;
    el.dataset.recvBound = '1';
    el.addEventListener('change', () => {
      recvStoreSet('preferred_export_location', el.value);
      recvSetLocationEverywhere(el.value);
    });
  }
}

function getSelectedExportLocation() {
  const value = recvEl('select-export-location')?.value ?? RECV_DEFAULT_LOCATION;
  if (value === '__SHEET_NAME__') return (recvEl('inline-sheet-name-input')?.value || '').trim();
  return value;
}
window.getSelectedExportLocation = getSelectedExportLocation;

// ---------------------------------------------------------------- invoice exports

function getCustomSelectedColumnSpecs() {
  const header = (id, fallback) => recvEl(id)?.value || fallback;
  const product = header('col-header-product', 'PRODUCT');
  const name = header('col-header-name', 'NAME');
  const batch = header('col-header-batch', 'BATCH NUMBER');
  const qty = header('col-header-qty', 'QUANTITE');
  const expiry = header('col-header-expiry', 'expiry-date');
  const prices = recvEl('chk-include-prices') ? recvEl('chk-include-prices').checked : true;
  const location = recvEl('chk-include-location') ? recvEl('chk-include-location').checked : false;
  const cols = [{ field: 'product_code', header: product }, { field: 'name_en', header: name }];
  if (location) cols.push({ field: 'location', header: 'Location' });
  if (prices) {
    cols.push(
      { field: 'sales_price', header: 'SALES PRICE' },
      { field: 'batch_number', header: batch },
      { field: 'quantity', header: qty },
      { field: 'unit_price', header: 'UNITPRICE' },
      { field: 'expiry_date', header: expiry },
    );
  } else {
    cols.push({ field: 'batch_number', header: batch }, { field: 'expiry_date', header: expiry }, { field: 'quantity', header: qty });
  }
  return cols;
}

function recvApplyPreset(headers, prices, location, toast) {
  const ids = ['col-header-product', 'col-header-name', 'col-header-batch', 'col-header-qty', 'col-header-expiry'];
  ids.forEach((id, i) => {
    const el = recvEl(id);
    if (el) el.value = headers[i];
  });
  recvEl('chk-include-prices').checked = prices;
  recvEl('chk-include-location').checked = location;
  showCatalogToast(toast);
}

// The shown invoice's export, or a warning when none is shown.
function recvExportInvoice(layout) {
  const inv = activeInvoice;
  if (!inv || !inv.id) {
    showCatalogToast('لا توجد فاتورة نشطة حالياً لسحب أصنافها.', true);
    return;
  }
  const sheet = (recvEl('inline-sheet-name-input')?.value || '').trim();
  const location = getSelectedExportLocation();
  const suffix = `${inv.invoice_number}_${inv.invoice_date}.xlsx`;
  if (layout === 'custom') {
    const columns = getCustomSelectedColumnSpecs();
    showCatalogToast('📊 جاري سحب الإكسيل بالمسميات المختارة (' + columns.map((c) => c.header).join(' | ') + ')...');
    return downloadAndTriggerSave('/api/invoice/export-custom-excel', sheet ? `${sheet}.xlsx` : `Invoice_Custom_${suffix}`, {
      id: inv.id, columns, sheet_name: sheet, location_val: location,
    });
  }
  const q = new URLSearchParams({ id: String(inv.id) });
  if (sheet) q.set('sheet_name', sheet);
  if (location) q.set('location_val', location);
  if (layout === 'stock') {
    showCatalogToast('📊 جاري سحب الإكسيل الثاني (Product / Counted quantity) وحفظ الملف وفتحه في Excel...');
    return downloadAndTriggerSave('/api/invoice/export-stock-excel?' + q, sheet ? `${sheet}.xlsx` : `StockCount_${suffix}`);
  }
  showCatalogToast('📊 جاري سحب الإكسيل الأول (الفاتورة) وحفظ الملف وفتحه في Excel...');
  return downloadAndTriggerSave('/api/invoice/export-excel?' + q, sheet ? `${sheet}.xlsx` : `Invoice_${suffix}`);
}

// ---------------------------------------------------------------- pre-print dialog

const RECV_PRE_PRINT_HTML = `
<div id="modal-pre-print-name" class="hidden fixed inset-0 z-50 flex items-center justify-center bg-slate-900/50 p-4">
  <div class="w-full max-w-3xl rounded-2xl bg-white shadow-2xl">
    <div class="flex items-center border-b border-slate-100 p-4"><h3 class="flex-1 font-extrabold">🖨️ اسم الورقة قبل الطباعة</h3><button id="btn-close-pre-print-modal" type="button" class="text-slate-400 hover:text-slate-800">✕</button></div>
    <div class="space-y-3 p-4 text-sm">
      <div class="flex flex-wrap items-center gap-2">
        ${BASE_SHEET_CATEGORIES.map((c) => `<button type="button" class="btn-modal-cat rounded-lg border border-slate-300 px-3 py-1 font-bold" data-cat="${c}">${c}</button>`).join('')}
        <select id="modal-sheet-order" class="rounded-lg border border-slate-300 px-2 py-1"><option value="name_first">MEDICINE 1</option><option value="num_first">1 MEDICINE</option></select>
        <button id="btn-modal-no-num" type="button" class="rounded-lg border border-slate-300 px-3 py-1 font-bold">بدون رقم</button>
      </div>
      <div id="modal-numbers-grid" class="grid grid-cols-10 gap-1"></div>
      <input id="modal-sheet-name-input" type="text" dir="ltr" class="w-full rounded-lg border-2 border-indigo-300 px-3 py-2 text-lg font-extrabold uppercase">
      <div id="modal-custom-suggestions-chips" class="flex max-h-24 flex-wrap gap-1 overflow-y-auto"></div>
      <div class="flex flex-wrap items-center gap-2">
        <span class="font-bold">📍 الفرع (Location):</span><select id="modal-select-export-location" class="rounded-lg border border-slate-300 px-2 py-1" dir="ltr"></select>
        <span class="font-bold">وضع الطباعة:</span><select id="modal-print-mode-select" class="rounded-lg border border-slate-300 px-2 py-1">
          <option value="custom">حسب المسميات المختارة</option><option value="stock">وضع الجرد (2 - Counted quantity)</option><option value="invoice">وضع الفاتورة (1)</option></select>
      </div>
    </div>
    <div class="flex justify-end gap-2 border-t border-slate-100 p-3">
      <button id="btn-cancel-pre-print" type="button" class="rounded-lg bg-slate-100 px-4 py-1.5 font-bold">إلغاء</button>
      <button id="btn-confirm-pre-print" type="button" class="rounded-lg bg-indigo-600 px-4 py-1.5 font-bold text-white">متابعة للطباعة بهذا الاسم</button>
    </div>
  </div>
</div>`;

function openPrePrintModal(invoice) {
  if (!invoice) {
    showCatalogToast('لا توجد فاتورة للطباعة.', true);
    return;
  }
  recvSheet.printInvoice = invoice;
  recvFillSheetControls();
  const inline = (recvEl('inline-sheet-name-input')?.value || '').trim();
  recvEl('modal-sheet-name-input').value = inline || formatSheetTitle(recvSheet.category, recvSheet.number || '1', recvSheet.order);
  // The select keeps "fill with the sheet name" as a choice; confirming puts the title in its place.
  recvEl('modal-select-export-location').value = recvEl('select-export-location')?.value ?? RECV_DEFAULT_LOCATION;
  recvHighlightDialog();
  recvDrawChips();
  recvShow(recvEl('modal-pre-print-name'), true);
  setTimeout(() => {
    const input = recvEl('modal-sheet-name-input');
    input.focus();
    input.select();
  }, 50);
}
window.openPrePrintModal = openPrePrintModal;

function recvClosePrePrint() {
  recvShow(recvEl('modal-pre-print-name'), false);
}

function recvConfirmPrePrint() {
  const title = recvEl('modal-sheet-name-input').value.trim();
  const location = recvEl('modal-select-export-location').value;
  if (location) {
    recvStoreSet('preferred_export_location', location);
    recvSetLocationEverywhere(location);
  }
  const mode = recvEl('modal-print-mode-select').value || 'custom';
  recvEl('inline-sheet-name-input').value = title;
  recvClosePrePrint();
  printInvoiceSheet(recvSheet.printInvoice, {
    sheetTitle: title,
    fillLocation: !!location,
    locationVal: location === '__SHEET_NAME__' ? title : location,
    initialMode: mode,
  });
}

function recvPrintFromScreen() {
  if (!activeInvoice) {
    showCatalogToast('لا توجد فاتورة نشطة حالياً لطباعتها.', true);
    return;
  }
  const inline = (recvEl('inline-sheet-name-input')?.value || '').trim();
  if (inline) {
    printInvoiceSheet(activeInvoice, { sheetTitle: inline, fillLocation: false, locationVal: getSelectedExportLocation() });
    return;
  }
  openPrePrintModal(activeInvoice);
}

// ---------------------------------------------------------------- start

function initInvoiceExportControls() {
  if (!recvEl('modal-pre-print-name')) document.body.insertAdjacentHTML('beforeend', RECV_PRE_PRINT_HTML);
  recvFillSheetControls();
  recvInitLocations();
  if (recvEl('btn-sheet-num-minus')?.dataset.recvBound === '1') return;
  recvEl('btn-sheet-num-minus').dataset.recvBound = '1';
  document.querySelectorAll('.btn-quick-cat').forEach((b) => b.addEventListener('click', () => {
    recvSheet.category = b.dataset.cat;
    recvSetSheetNumber(recvEl('sel-sheet-num').value);
    recvSetOrder(recvEl('sel-sheet-order').value);
    recvApplySheetParts(false);
  }));
  recvOn('sel-sheet-num', 'change', (e) => {
    recvSheet.number = e.target.value;
    recvApplySheetParts(false);
  });
  recvOn('btn-sheet-num-minus', 'click', () => {
    const n = parseInt(recvSheet.number, 10);
    recvSetSheetNumber(String(!n || n <= 1 ? RECV_SHEET_NUMBERS : n - 1));
    recvApplySheetParts(false);
  });
  recvOn('btn-sheet-num-plus', 'click', () => {
    const n = parseInt(recvSheet.number, 10);
    recvSetSheetNumber(String(!n || n >= RECV_SHEET_NUMBERS ? 1 : n + 1));
    recvApplySheetParts(false);
  });
  for (const id of ['sel-sheet-order', 'modal-sheet-order']) {
    recvOn(id, 'change', (e) => {
      recvSetOrder(e.target.value);
      recvApplySheetParts(id === 'modal-sheet-order');
    });
  }
  recvOn('inline-sheet-name-input', 'input', (e) => {
    const letters = recvLettersOf(e.target.value);
    if (letters) {
      recvSheet.category = letters;
      recvSheet.lastTyped = letters;
      recvRebuildSuggestions();
    }
  });
  recvOn('btn-clear-sheet-name', 'click', () => { recvEl('inline-sheet-name-input').value = ''; });
  recvOn('btn-open-naming-grid', 'click', () => openPrePrintModal(activeInvoice));
  document.querySelectorAll('.btn-modal-cat').forEach((b) => b.addEventListener('click', () => {
    recvSheet.category = b.dataset.cat;
    if (!recvSheet.number) recvSetSheetNumber('1');
    recvApplySheetParts(true);
  }));
  recvOn('btn-modal-no-num', 'click', () => {
    recvSetSheetNumber('');
    recvApplySheetParts(true);
  });
  recvOn('modal-sheet-name-input', 'input', (e) => {
    recvEl('inline-sheet-name-input').value = e.target.value;
    const letters = recvLettersOf(e.target.value);
    if (letters) {
      recvSheet.category = letters;
      recvSheet.lastTyped = letters;
      recvRebuildSuggestions();
    }
    recvHighlightDialog();
    recvDrawChips();
  });
  recvEnterPresses(['modal-sheet-name-input'], 'btn-confirm-pre-print');
  recvOn('btn-cancel-pre-print', 'click', recvClosePrePrint);
  recvOn('btn-close-pre-print-modal', 'click', recvClosePrePrint);
  recvOn('btn-confirm-pre-print', 'click', recvConfirmPrePrint);
  recvOn('btn-export-excel-table', 'click', () => recvExportInvoice('invoice'));
  recvOn('btn-export-stock-excel-table', 'click', () => recvExportInvoice('stock'));
  recvOn('btn-export-custom-excel-table', 'click', () => recvExportInvoice('custom'));
  recvOn('btn-print-invoice-table', 'click', recvPrintFromScreen);
  recvOn('btn-preset-cols-invoice', 'click', () => recvApplyPreset(['PRODUCT', 'NAME', 'BATCH NUMBER', 'QUANTITE', 'expiry-date'], true, false, '✅ تم ضبط مسميات الأعمدة على وضع الفاتورة'));
  recvOn('btn-preset-cols-stock', 'click', () => recvApplyPreset(['Product', 'NAME ENGLISH', 'Lot/Serial Number', 'Counted quantity', 'Expiry Date'], false, true, '✅ تم ضبط مسميات الأعمدة على وضع الجرد (Lot/Serial Number & Counted quantity)'));
}
