// The receiving screen: packs scanned into the active draft invoice, hand
// entry, the unknown-product box with its quick registration, the lines table
// with quantities and packs, a new draft, confirmation, clearing and the
// invoice file import. The page never changes the invoice by itself: every
// change is a request whose answer carries the whole invoice.

var activeInvoice = null;
let lastScannedQr = '';
let lastScannedGtin = '';

const RECV_LOCATION_OPTIONS_HTML = (() => {
  const presets = ['WH001/Stock', 'expir/Stock', 'PH001/Stock', 'PH002/Stock', 'PH003/Stock', 'PH004/Stock', 'PH005/Stock', 'PH006/Stock', 'PH007/Stock', 'PH008/Stock', 'PH009/Stock'];
  return presets.map((p) => `<option value="${p}">${p}</option>`).join('') +
    '<option value="">(فارغ / بدون)</option><option value="__SHEET_NAME__">تعبئة باسم الورقة</option>';
})();

const RECV_SCANNER_HTML = `
<div class="space-y-4" data-recv="scanner">
  <div class="flex flex-wrap items-center gap-3 rounded-2xl bg-white p-4 shadow-sm border border-slate-200">
    <div class="flex items-center gap-2">
      <span class="text-xs text-slate-500">الفاتورة</span>
      <span id="inv-header-number" class="code-pill text-lg text-indigo-800">-</span>
      <span id="inv-header-status-badge" class="rounded-full bg-amber-100 px-2.5 py-0.5 text-xs font-bold text-amber-800">مسودة نشطة</span>
    </div>
    <div class="text-xs text-slate-600">التاريخ: <b id="inv-header-date">-</b></div>
    <div class="text-xs text-slate-600">المستخدم: <b id="inv-header-user">-</b></div>
    <div class="flex gap-2 ms-auto">
      <div class="rounded-xl bg-indigo-50 px-3 py-1 text-center"><div class="text-[10px] text-indigo-600">الأصناف</div><div id="inv-total-items" class="font-extrabold text-indigo-900">0</div></div>
      <div class="rounded-xl bg-emerald-50 px-3 py-1 text-center"><div class="text-[10px] text-emerald-600">العبوات</div><div id="inv-total-packages" class="font-extrabold text-emerald-900">0</div></div>
      <div class="rounded-xl bg-amber-50 px-3 py-1 text-center"><div class="text-[10px] text-amber-700">الإجمالي</div><div id="inv-total-amount" class="font-extrabold text-amber-900">0.00 ر.س</div></div>
    </div>
    <button id="btn-new-invoice" type="button" class="rounded-xl bg-slate-800 px-3 py-2 text-sm font-bold text-white hover:bg-slate-700">➕ فاتورة جديدة</button>
    <button id="btn-confirm-invoice" type="button" class="rounded-xl bg-emerald-600 px-3 py-2 text-sm font-bold text-white hover:bg-emerald-500">✅ اعتماد</button>
  </div>

  <div class="rounded-2xl bg-white p-4 shadow-sm border border-slate-200 space-y-3">
    <div class="grid grid-cols-1 gap-3 lg:grid-cols-12">
      <fieldset class="custom-fieldset relative lg:col-span-4 px-2 pb-1">
        <legend class="px-1">داتا ماتريكس (GS1 DataMatrix)</legend>
        <input id="scan-datamatrix-input" type="text" autocomplete="off" autofocus dir="ltr" class="w-full bg-transparent py-1.5 pe-7 outline-none" placeholder="امسح الكود هنا...">
        <button id="btn-clear-dm" type="button" class="custom-clear-btn absolute left-2 top-2 text-slate-400 hover:text-rose-600" title="مسح">✕</button>
      </fieldset>
      <fieldset class="custom-fieldset relative lg:col-span-3 px-2 pb-1">
        <legend class="px-1">رقم بند التجارة GTIN / الباركود</legend>
        <input id="field-gtin" type="text" autocomplete="off" dir="ltr" class="w-full bg-transparent py-1.5 pe-7 outline-none">
        <button id="btn-clear-gtin" type="button" class="custom-clear-btn absolute left-2 top-2 text-slate-400 hover:text-rose-600" title="مسح">✕</button>
      </fieldset>
      <fieldset class="custom-fieldset relative lg:col-span-2 px-2 pb-1">
        <legend class="px-1">الباتش (Batch)</legend>
        <input id="field-batch" type="text" autocomplete="off" dir="ltr" class="w-full bg-transparent py-1.5 pe-7 uppercase outline-none">
        <button id="btn-clear-batch" type="button" class="custom-clear-btn absolute left-2 top-2 text-slate-400 hover:text-rose-600" title="مسح">✕</button>
      </fieldset>
      <fieldset class="custom-fieldset lg:col-span-2 px-2 pb-1">
        <legend class="px-1">الصلاحية</legend>
        <input id="field-expiry" type="text" autocomplete="off" dir="ltr" class="w-full bg-transparent py-1.5 outline-none" placeholder="DD-MM-YYYY">
      </fieldset>
      <fieldset class="custom-fieldset lg:col-span-1 px-2 pb-1">
        <legend class="px-1">الكمية</legend>
        <input id="field-qty" type="number" min="1" value="1" class="w-full bg-transparent py-1.5 text-center outline-none">
      </fieldset>
    </div>
    <div class="flex flex-wrap items-center gap-2">
      <button id="btn-manual-insert" type="button" class="rounded-xl bg-indigo-600 px-4 py-2 text-sm font-bold text-white hover:bg-indigo-500">+ إدخال</button>
      <button id="btn-open-camera" type="button" class="rounded-xl bg-sky-600 px-3 py-2 text-sm font-bold text-white hover:bg-sky-500">📷 كاميرا</button>
      <button id="btn-open-mobile-scanner-inv" type="button" class="rounded-xl bg-violet-600 px-3 py-2 text-sm font-bold text-white hover:bg-violet-500">📱 اسكان بالجوال</button>
      <button id="btn-trigger-inv-upload" type="button" class="rounded-xl bg-emerald-700 px-3 py-2 text-sm font-bold text-white hover:bg-emerald-600">📥 استيراد ملف فاتورة</button>
      <input id="invoice-file-input" type="file" accept=".xlsx, .xls, .csv, .txt" class="hidden">
    </div>
    <div class="grid grid-cols-2 gap-2 rounded-xl bg-slate-50 p-2 text-xs md:grid-cols-4 xl:grid-cols-8">
      <div class="col-span-2 md:col-span-4 xl:col-span-8 flex items-center gap-2"><span class="font-bold text-slate-600">آخر مسح:</span><span id="info-status-badge" class="rounded-full bg-slate-200 px-2 py-0.5 font-bold text-slate-700">بانتظار المسح</span></div>
      <div>الكود: <b id="info-prod-code" class="code-pill">-</b></div>
      <div class="col-span-1 xl:col-span-2">الصنف: <b id="info-prod-name">-</b></div>
      <div>GTIN: <b id="info-gtin" dir="ltr">-</b></div>
      <div>الباتش: <b id="info-batch" dir="ltr">-</b></div>
      <div>السيريال: <b id="info-serial" dir="ltr">-</b></div>
      <div>الصلاحية: <b id="info-expiry" dir="ltr">-</b></div>
      <div>كمية السطر: <b id="info-line-qty">-</b></div>
    </div>
    <div id="scan-message-banner" class="hidden flex items-center gap-2 rounded-xl border px-3 py-2 text-sm font-bold">
      <span id="scan-message-icon">📋</span><span id="scan-message-text" class="flex-1"></span>
      <button id="btn-dismiss-msg" type="button" class="text-slate-500 hover:text-slate-900" title="إخفاء">✕</button>
    </div>
    <div id="unpacked-unregistered-box" class="hidden rounded-xl border-2 border-rose-300 bg-rose-50 p-3 space-y-2">
      <div class="flex items-center gap-2 text-sm font-bold text-rose-800">❌ صنف غير مسجل في بطاقات الأصناف — GTIN: <span id="unreg-gtin-display" class="code-pill" dir="ltr">-</span>
        <button id="btn-dismiss-unreg-box" type="button" class="ms-auto text-rose-500 hover:text-rose-800" title="إخفاء">✕</button></div>
      <div class="grid grid-cols-2 gap-2 md:grid-cols-6">
        <input id="quick-add-name-en" type="text" dir="ltr" class="md:col-span-2 rounded-lg border border-rose-200 px-2 py-1.5 text-sm" placeholder="اسم الصنف بالإنجليزي">
        <input id="quick-add-name-ar" type="text" class="md:col-span-2 rounded-lg border border-rose-200 px-2 py-1.5 text-sm" placeholder="اسم الصنف بالعربي">
        <input id="quick-add-price" type="number" step="0.01" class="rounded-lg border border-rose-200 px-2 py-1.5 text-sm" placeholder="سعر البيع">
        <input id="quick-add-cost" type="number" step="0.01" class="rounded-lg border border-rose-200 px-2 py-1.5 text-sm" placeholder="سعر التكلفة">
        <input id="quick-add-tax" type="number" step="0.01" value="0" class="rounded-lg border border-rose-200 px-2 py-1.5 text-sm" placeholder="الضريبة %">
      </div>
      <div class="flex flex-wrap gap-2">
        <button id="btn-quick-register-item" type="button" class="rounded-lg bg-rose-600 px-3 py-1.5 text-sm font-bold text-white hover:bg-rose-500">➕ حفظ الصنف وإضافته للفاتورة فوراً</button>
        <button id="btn-unreg-open-full-modal" type="button" class="rounded-lg border border-rose-300 bg-white px-3 py-1.5 text-sm font-bold text-rose-700">فتح كرت الصنف الكامل</button>
      </div>
    </div>
  </div>

  <div class="rounded-2xl bg-white shadow-sm border border-slate-200">
    <div class="flex flex-wrap items-center gap-2 border-b border-slate-100 p-3">
      <button id="btn-preset-cols-invoice" type="button" class="rounded-lg bg-indigo-50 px-2.5 py-1 text-xs font-bold text-indigo-700">وضع الفاتورة</button>
      <button id="btn-preset-cols-stock" type="button" class="rounded-lg bg-teal-50 px-2.5 py-1 text-xs font-bold text-teal-700">وضع الجرد</button>
      <label class="flex items-center gap-1 text-xs"><input id="chk-include-prices" type="checkbox" checked> الأسعار</label>
      <label class="flex items-center gap-1 text-xs"><input id="chk-include-location" type="checkbox"> الموقع (Location)</label>
      <span class="mx-1 h-5 w-px bg-slate-200"></span>
      <button id="btn-export-excel-table" type="button" class="rounded-lg bg-emerald-600 px-2.5 py-1 text-xs font-bold text-white">سحب Excel (1)</button>
      <button id="btn-export-stock-excel-table" type="button" class="rounded-lg bg-teal-600 px-2.5 py-1 text-xs font-bold text-white">سحب Excel (2)</button>
      <button id="btn-export-custom-excel-table" type="button" class="rounded-lg bg-indigo-600 px-2.5 py-1 text-xs font-bold text-white">سحب بالمسميات المختارة</button>
      <button id="btn-print-invoice-table" type="button" class="rounded-lg bg-slate-700 px-2.5 py-1 text-xs font-bold text-white">طباعة الفاتورة</button>
      <button id="btn-clear-invoice-lines-table" type="button" class="ms-auto rounded-lg bg-rose-50 px-2.5 py-1 text-xs font-bold text-rose-700">مسح الأصناف</button>
    </div>
    <div class="flex flex-wrap items-center gap-2 border-b border-slate-100 bg-slate-50 p-2 text-xs">
      <span class="font-bold text-slate-600">🏷️ اسم الورقة:</span>
      <button type="button" class="btn-quick-cat rounded-md border border-slate-300 bg-white px-2 py-0.5 font-bold" data-cat="MEDICINE">MEDICINE</button>
      <button type="button" class="btn-quick-cat rounded-md border border-slate-300 bg-white px-2 py-0.5 font-bold" data-cat="COSMETICS">COSMETICS</button>
      <button type="button" class="btn-quick-cat rounded-md border border-slate-300 bg-white px-2 py-0.5 font-bold" data-cat="MILK">MILK</button>
      <button type="button" class="btn-quick-cat rounded-md border border-slate-300 bg-white px-2 py-0.5 font-bold" data-cat="DIAPER">DIAPER</button>
      <button id="btn-sheet-num-minus" type="button" class="rounded-md bg-white px-2 py-0.5 font-bold border border-slate-300">−</button>
      <select id="sel-sheet-num" class="rounded-md border border-slate-300 px-1 py-0.5"><option value="">بدون رقم</option></select>
      <button id="btn-sheet-num-plus" type="button" class="rounded-md bg-white px-2 py-0.5 font-bold border border-slate-300">+</button>
      <select id="sel-sheet-order" class="rounded-md border border-slate-300 px-1 py-0.5"><option value="name_first">MEDICINE 1</option><option value="num_first">1 MEDICINE</option></select>
      <span class="relative"><input id="inline-sheet-name-input" type="text" dir="ltr" value="MEDICINE 1" list="sheet-name-suggestions-datalist" class="w-40 rounded-md border border-slate-300 py-0.5 pl-5 pr-2 font-bold uppercase">
        <button id="btn-clear-sheet-name" type="button" class="absolute left-1 top-0.5 text-slate-400" title="مسح">✕</button></span>
      <datalist id="sheet-name-suggestions-datalist"></datalist>
      <button id="btn-open-naming-grid" type="button" class="rounded-md bg-indigo-600 px-2 py-0.5 font-bold text-white">🔢 لوحة (1-50)</button>
      <span class="font-bold text-slate-600">📍 الفرع (Location):</span>
      <select id="select-export-location" class="rounded-md border border-slate-300 px-1 py-0.5" dir="ltr">${RECV_LOCATION_OPTIONS_HTML}</select>
    </div>
    <div class="overflow-x-auto">
      <table class="excel-grid-table w-full text-center">
        <thead><tr>
          <th class="excel-cell">#</th>
          <th class="excel-cell excel-highlight-indigo"><select id="col-header-product" class="bg-transparent font-bold"><option>PRODUCT</option><option>Product</option></select></th>
          <th class="excel-cell excel-highlight-indigo"><select id="col-header-name" class="bg-transparent font-bold"><option>NAME</option><option>NAME ENGLISH</option></select></th>
          <th class="excel-cell">SALES PRICE</th>
          <th class="excel-cell excel-highlight-amber"><select id="col-header-batch" class="bg-transparent font-bold"><option>BATCH NUMBER</option><option>Lot/Serial Number</option></select></th>
          <th class="excel-cell excel-highlight-amber"><select id="col-header-qty" class="bg-transparent font-bold"><option>QUANTITE</option><option>Counted quantity</option></select></th>
          <th class="excel-cell">UNITPRICE</th>
          <th class="excel-cell excel-highlight-amber"><select id="col-header-expiry" class="bg-transparent font-bold"><option>expiry-date</option><option>Expiry Date</option></select></th>
          <th class="excel-cell">السيريالات</th>
          <th class="excel-cell">إجراءات</th>
        </tr></thead>
        <tbody id="invoice-lines-tbody"></tbody>
      </table>
    </div>
  </div>

  <div id="modal-line-serials" class="hidden fixed inset-0 z-50 flex items-center justify-center bg-slate-900/50 p-4">
    <div class="w-full max-w-2xl rounded-2xl bg-white shadow-2xl">
      <div class="flex items-start gap-2 border-b border-slate-100 p-4">
        <div class="flex-1"><h3 id="modal-serials-title" class="font-extrabold text-slate-800"></h3><p id="modal-serials-subtitle" class="text-xs text-slate-500"></p></div>
        <button id="btn-close-serials-modal" type="button" class="text-slate-400 hover:text-slate-800">✕</button>
      </div>
      <div class="max-h-[60vh] overflow-y-auto p-3"><table class="excel-grid-table w-full text-center"><thead><tr><th class="excel-cell">#</th><th class="excel-cell">السيريال</th><th class="excel-cell">وقت المسح</th><th class="excel-cell">إجراء</th></tr></thead><tbody id="modal-serials-list"></tbody></table></div>
      <div class="border-t border-slate-100 p-3 text-left"><button id="btn-done-serials-modal" type="button" class="rounded-lg bg-indigo-600 px-4 py-1.5 text-sm font-bold text-white">تم</button></div>
    </div>
  </div>
</div>`;

// ---------------------------------------------------------------- banner and strip

const RECV_BANNER_LOOKS = {
  success: ['✅', 'bg-emerald-50 border-emerald-300 text-emerald-800'],
  warning: ['⚠️', 'bg-amber-50 border-amber-300 text-amber-800'],
  purple: ['ℹ️', 'bg-purple-50 border-purple-300 text-purple-800'],
  info: ['📋', 'bg-indigo-50 border-indigo-300 text-indigo-800'],
  error: ['❌', 'bg-rose-50 border-rose-300 text-rose-800'],
};
const RECV_BANNER_CLASSES = Object.values(RECV_BANNER_LOOKS).flatMap((l) => l[1].split(' '));

function showScanBanner(type, message) {
  const banner = recvEl('scan-message-banner');
  if (!banner) return;
  const [icon, look] = RECV_BANNER_LOOKS[type] || RECV_BANNER_LOOKS.error;
  banner.classList.remove(...RECV_BANNER_CLASSES);
  banner.classList.add(...look.split(' '));
  recvEl('scan-message-icon').textContent = icon;
  recvEl('scan-message-text').textContent = String(message == null ? '' : message);
  banner.classList.remove('hidden');
}

const RECV_BADGE_LOOKS = {
  grey: 'bg-slate-200 text-slate-700',
  green: 'bg-emerald-100 text-emerald-800',
  amber: 'bg-amber-100 text-amber-800',
  red: 'bg-rose-100 text-rose-800',
  purple: 'bg-purple-100 text-purple-800',
};
const RECV_BADGE_CLASSES = Object.values(RECV_BADGE_LOOKS).flatMap((l) => l.split(' '));

function recvSetStatusBadge(text, colour) {
  const badge = recvEl('info-status-badge');
  if (!badge) return;
  badge.classList.remove(...RECV_BADGE_CLASSES);
  badge.classList.add(...RECV_BADGE_LOOKS[colour].split(' '));
  badge.textContent = text;
}

function recvFocusScan(empty) {
  const input = recvEl('scan-datamatrix-input');
  if (!input) return;
  if (empty) input.value = '';
  input.focus();
}

function recvShowUnregBox(gtin) {
  recvEl('unreg-gtin-display').textContent = gtin || 'غير معروف';
  recvShow(recvEl('unpacked-unregistered-box'), true);
  recvEl('quick-add-name-en')?.focus();
}

function recvHideUnregBox() {
  recvShow(recvEl('unpacked-unregistered-box'), false);
}

function recvUnregBoxOpen() {
  const box = recvEl('unpacked-unregistered-box');
  return !!box && !box.classList.contains('hidden');
}

function clearScanFields() {
  recvFocusScan(true);
  for (const id of ['field-gtin', 'field-batch', 'field-expiry']) {
    const el = recvEl(id);
    if (el) el.value = '';
  }
  const qty = recvEl('field-qty');
  if (qty) qty.value = '1';
  for (const id of ['info-prod-code', 'info-prod-name', 'info-gtin', 'info-batch', 'info-serial', 'info-expiry', 'info-line-qty']) recvSetText(id, '-');
  recvSetStatusBadge('بانتظار المسح', 'grey');
}

// ---------------------------------------------------------------- scanning

// What a refused scan shows, by the host's refusal code. Every answer empties
// the scan input, so the next pack is never appended to a refused one; the
// refused text stays in the last-scan strip and in lastScannedQr.
const RECV_SCAN_REFUSALS = {
  DUPLICATE_IN_CURRENT: { badge: ['سيريال مكرر ⚠️', 'amber'], banner: 'warning', then: 'scan' },
  ALREADY_CONFIRMED: { badge: ['سيريال معتمد مسبقاً ⚠️', 'amber'], banner: 'warning', then: 'scan' },
  ITEM_NOT_FOUND: { badge: ['صنف غير مسجل ❌', 'red'], banner: 'error', then: 'register' },
  MISSING_BATCH_OR_SERIAL: { badge: ['بيانات ناقصة ⚠️', 'purple'], banner: 'purple', then: 'scan' },
};

let recvScanInFlight = Promise.resolve();

// The shown invoice's id; 0 before the first answer makes the host use its newest draft.
function recvShownInvoiceId() {
  return activeInvoice && activeInvoice.id ? activeInvoice.id : 0;
}

async function executeScan(text) {
  const cleaned = decodeArabicKeyboard(String(text == null ? '' : text).trim()).trim();
  if (!cleaned) return;
  // Scans go out one after the other, in the order they were read.
  const run = recvScanInFlight.then(() => recvSendScan(cleaned));
  recvScanInFlight = run.catch(() => {});
  return run;
}

async function recvSendScan(cleaned) {
  lastScannedQr = cleaned;
  const input = recvEl('scan-datamatrix-input');
  if (input) input.value = cleaned;
  let data;
  try {
    data = await postJson('/api/invoice/scan', {
      invoice_id: recvShownInvoiceId(),
      qr_text: cleaned,
      code: cleaned,
      quantity: 1,
      user_name: RECV_USER_NAME,
    });
  } catch (e) {
    showScanBanner('error', 'حدث خطأ في الاتصال بالخادم: ' + recvErrText(e));
    // Not answered: Enter sends it again, and the next scan replaces it.
    recvFocusScan(false);
    input?.select();
    return;
  }
  if (input) input.value = '';
  const parsed = data.parsed_qr || {};
  const pick = (k) => String(data[k] || parsed[k] || '');
  const gtin = pick('gtin');
  const batch = pick('batch').toUpperCase();
  const serial = pick('serial');
  const expiry = pick('expiry');
  lastScannedGtin = gtin;
  if (gtin) recvEl('field-gtin').value = gtin;
  if (batch) recvEl('field-batch').value = batch;
  recvEl('field-expiry').value = expiry ? formatExpiryDisplay(expiry) : '';
  recvEl('field-qty').value = '1';
  recvSetText('info-prod-code', data.product_code);
  recvSetText('info-prod-name', data.name_en || data.name);
  recvSetText('info-gtin', gtin);
  recvSetText('info-batch', batch);
  recvSetText('info-serial', serial);
  recvSetText('info-expiry', expiry ? formatExpiryDisplay(expiry) : '');
  recvSetText('info-line-qty', data.line_qty);

  if (data.success) {
    recvSetStatusBadge('تمت الإضافة بنجاح ✓', 'green');
    recvHideUnregBox();
    if (data.invoice) renderInvoice(data.invoice);
    showScanBanner('success', data.message);
    recvFocusScan(true);
    return;
  }
  const refusal = RECV_SCAN_REFUSALS[data.code];
  if (!refusal) {
    showScanBanner('error', data.message || 'فشل المسح');
    recvFocusScan(true);
    return;
  }
  recvSetStatusBadge(refusal.badge[0], refusal.badge[1]);
  showScanBanner(refusal.banner, data.message);
  if (refusal.then === 'register') recvShowUnregBox(gtin);
  else recvFocusScan(true);
}

// ---------------------------------------------------------------- hand entry

async function recvManualInsert() {
  const scan = recvEl('scan-datamatrix-input');
  if (scan && scan.value.trim()) return executeScan(scan.value);
  const gtin = recvEl('field-gtin').value.trim();
  if (!gtin) {
    showScanBanner('warning', 'يرجى مسح كود داتا ماتريكس أو ملء رقم بند التجارة/الباركود للإدخال.');
    recvEl('field-gtin').focus();
    return;
  }
  const qty = parseInt(recvEl('field-qty').value, 10);
  const body = {
    invoice_id: recvShownInvoiceId(),
    gtin,
    batch: decodeArabicKeyboard(recvEl('field-batch').value.trim()).toUpperCase() || 'BATCH1',
    expiry: recvEl('field-expiry').value.trim() || '2027-12-31',
    quantity: Number.isFinite(qty) ? qty : 1,
    user_name: RECV_USER_NAME,
  };
  try {
    const data = await postJson('/api/invoice/manual-item', body);
    if (data.success) {
      if (data.invoice) renderInvoice(data.invoice);
      showScanBanner('success', data.message);
      clearScanFields();
    } else {
      showScanBanner('error', data.message);
    }
  } catch (e) {
    showScanBanner('error', 'فشل الإدخال اليدوي: ' + recvErrText(e));
  }
}

// ---------------------------------------------------------------- quick registration

const RECV_QUICK_REGISTER_LABEL = '➕ حفظ الصنف وإضافته للفاتورة فوراً';

async function recvQuickRegister() {
  const en = recvEl('quick-add-name-en').value.trim();
  const ar = recvEl('quick-add-name-ar').value.trim();
  if (!en && !ar) {
    alert('يرجى كتابة اسم الصنف (بالإنجليزي أو بالعربي) أولاً لحفظه.');
    recvEl('quick-add-name-en').focus();
    return;
  }
  const gtin = lastScannedGtin || recvEl('field-gtin').value.trim();
  if (!gtin) {
    alert('لا يوجد GTIN صالح ممسوح.');
    return;
  }
  const btn = recvEl('btn-quick-register-item');
  btn.disabled = true;
  btn.textContent = 'جاري الحفظ...';
  try {
    const data = await postJson('/api/catalog/save', {
      name_en: en || ar,
      name_ar: ar || en,
      gtin_list: [gtin],
      barcode_list: [],
      selling_price: recvNumberOf('quick-add-price'),
      unit_price: recvNumberOf('quick-add-cost'),
      tax_rate: recvNumberOf('quick-add-tax'),
    });
    if (data.success) {
      recvHideUnregBox();
      for (const id of ['quick-add-name-en', 'quick-add-name-ar', 'quick-add-price', 'quick-add-cost']) recvEl(id).value = '';
      recvEl('quick-add-tax').value = '0';
      refreshSystemStats();
      if (lastScannedQr) await executeScan(lastScannedQr);
    } else {
      alert(data.message || 'فشل حفظ الصنف.');
    }
  } catch (e) {
    alert('فشل حفظ الصنف. ' + recvErrText(e));
  } finally {
    btn.disabled = false;
    btn.textContent = RECV_QUICK_REGISTER_LABEL;
  }
}

// ---------------------------------------------------------------- drawing the invoice

const RECV_BATCH_COLOURS = [
  'bg-amber-100 text-amber-800 border-amber-300',
  'bg-teal-100 text-teal-800 border-teal-300',
  'bg-purple-100 text-purple-800 border-purple-300',
  'bg-rose-100 text-rose-800 border-rose-300',
  'bg-sky-100 text-sky-800 border-sky-300',
  'bg-emerald-100 text-emerald-800 border-emerald-300',
];

function recvLineName(line) {
  return line.name_en || line.product_name || line.name_ar || '';
}

function recvIsDraft() {
  return !!activeInvoice && activeInvoice.status !== 'confirmed';
}

function renderInvoice(invoice) {
  if (!invoice) return;
  activeInvoice = invoice;
  recvSetText('inv-header-number', invoice.invoice_number);
  recvSetText('inv-header-date', invoice.invoice_date);
  recvSetText('inv-header-user', invoice.user_name || RECV_USER_NAME);
  const badge = recvEl('inv-header-status-badge');
  if (badge) {
    const confirmed = invoice.status === 'confirmed';
    badge.textContent = confirmed ? 'معتمدة ومقفلة' : 'مسودة نشطة';
    badge.className = 'rounded-full px-2.5 py-0.5 text-xs font-bold ' + (confirmed ? 'bg-emerald-100 text-emerald-800' : 'bg-amber-100 text-amber-800');
  }
  recvSetText('inv-total-items', recvInt(invoice.total_items));
  recvSetText('inv-total-packages', recvInt(invoice.total_packages));
  recvSetText('inv-total-amount', formatMoney(invoice.total_amount) + ' ر.س');
  recvDrawLines(Array.isArray(invoice.lines) ? invoice.lines : []);
}
window.renderInvoice = renderInvoice;

function recvDrawLines(lines) {
  const tbody = recvEl('invoice-lines-tbody');
  if (!tbody) return;
  if (!lines.length) {
    tbody.innerHTML = `<tr><td colspan="10" class="excel-cell py-8 text-slate-500"><div class="font-bold">لا توجد عبوات ممسوحة في هذه الفاتورة حتى الآن</div><div class="text-xs">امسح كود داتا ماتريكس أو باركود الصنف للبدء في تجميع الفاتورة فوراً</div></td></tr>`;
    return;
  }
  const batchColour = new Map();
  const linesPerProduct = new Map();
  for (const l of lines) {
    const b = String(l.batch_number || '').toUpperCase();
    if (!batchColour.has(b)) batchColour.set(b, RECV_BATCH_COLOURS[batchColour.size % RECV_BATCH_COLOURS.length]);
    linesPerProduct.set(String(l.product_code), (linesPerProduct.get(String(l.product_code)) || 0) + 1);
  }
  const draft = recvIsDraft();
  tbody.innerHTML = lines.map((l, i) => {
    const batch = String(l.batch_number || '').toUpperCase();
    const name = recvLineName(l);
    const arName = l.name_ar && l.name_ar !== name ? `<div class="text-[10px] text-slate-500">${escapeHtml(l.name_ar)}</div>` : '';
    const twin = linesPerProduct.get(String(l.product_code)) > 1 ? ' <span title="يوجد باتش آخر لنفس الصنف">⚠️</span>' : '';
    const serials = Array.isArray(l.serials) ? l.serials : [];
    let serialCell = '-';
    if (serials.length === 1) {
      const s = String(serials[0].serial_number || '');
      const short = s.length > 14 ? s.slice(0, 12) + '…' : s;
      serialCell = `<span class="code-pill" title="${escapeHtml(s)}" dir="ltr">${escapeHtml(short)}</span> <button type="button" data-act="serials" data-i="${i}" class="text-xs">🔍</button>`;
    } else if (serials.length > 1) {
      serialCell = `<span class="font-bold">${serials.length} سيريال</span> <button type="button" data-act="serials" data-i="${i}" class="rounded bg-slate-100 px-1.5 text-xs">🔍 عرض</button>`;
    }
    return `<tr class="animate-fadeIn" data-i="${i}">
      <td class="excel-cell">${i + 1}</td>
      <td class="excel-cell"><span class="code-pill">${escapeHtml(l.product_code)}</span></td>
      <td class="excel-cell text-left" dir="ltr"><div class="font-bold">${escapeHtml(name)}</div>${arName}</td>
      <td class="excel-cell">${formatMoney(l.sales_price)}</td>
      <td class="excel-cell"><span class="rounded-md border px-1.5 py-0.5 font-bold ${batchColour.get(batch)}" dir="ltr">${escapeHtml(batch)}${twin}</span></td>
      <td class="excel-cell"><div class="inline-flex items-center gap-1">
        <button type="button" data-act="minus" data-i="${i}" class="h-6 w-6 rounded bg-slate-100 font-bold">-</button>
        <input type="number" min="1" value="${escapeHtml(l.quantity)}" data-act="qty" data-i="${i}" class="recv-line-qty w-14 rounded border border-slate-300 text-center font-bold">
        <button type="button" data-act="plus" data-i="${i}" class="h-6 w-6 rounded bg-slate-100 font-bold">+</button></div></td>
      <td class="excel-cell">${formatMoney(l.unit_price)}</td>
      <td class="excel-cell" dir="ltr">${escapeHtml(l.expiry_date)}</td>
      <td class="excel-cell">${serialCell}</td>
      <td class="excel-cell whitespace-nowrap"><button type="button" data-act="card" data-i="${i}" title="كرت الصنف">✏️</button>${draft ? ` <button type="button" data-act="delete" data-i="${i}" title="حذف السطر">🗑️</button>` : ''}</td>
    </tr>`;
  }).join('');
}

// One listener for every button of the lines table; the row's index names the line.
function recvOnLinesClick(e) {
  const btn = e.target.closest('button[data-act]');
  if (!btn || !activeInvoice) return;
  const line = (activeInvoice.lines || [])[Number(btn.dataset.i)];
  if (!line) return;
  const shown = parseInt(btn.closest('tr')?.querySelector('input[data-act="qty"]')?.value, 10) || Number(line.quantity) || 1;
  switch (btn.dataset.act) {
    case 'plus':
      updateLineQuantity(line.id, shown + 1);
      break;
    case 'minus':
      if (shown > 1) updateLineQuantity(line.id, shown - 1);
      break;
    case 'serials':
      openSerialsModal(line);
      break;
    case 'card':
      openEditProductModalByCode(line.product_code);
      break;
    case 'delete':
      recvDeleteLine(line);
      break;
  }
}

function recvOnLinesQtyChange(e) {
  const input = e.target.closest('input[data-act="qty"]');
  if (!input || !activeInvoice) return;
  const line = (activeInvoice.lines || [])[Number(input.dataset.i)];
  if (!line) return;
  // the host keeps at least one pack on a line: 0 or no number sends 1
  const q = parseInt(input.value, 10);
  updateLineQuantity(line.id, Number.isFinite(q) && q >= 1 ? q : 1);
}

async function updateLineQuantity(lineId, quantity) {
  if (!activeInvoice) return;
  try {
    const data = await postJson('/api/invoice/update-line-qty', { invoice_id: activeInvoice.id, line_id: lineId, quantity });
    if (data.success) {
      if (data.invoice) renderInvoice(data.invoice);
      showScanBanner('success', data.message);
    } else {
      showScanBanner('error', data.message);
      // the shown number goes back to what the host holds
      renderInvoice(activeInvoice);
    }
  } catch (e) {
    showScanBanner('error', 'فشل تعديل الكمية: ' + recvErrText(e));
  }
}

async function recvDeleteLine(line) {
  if (!confirm('هل ترغب في حذف هذا السطر وسيريالاته بالكامل؟')) return;
  try {
    const data = await postJson('/api/invoice/delete-line', { invoice_id: activeInvoice.id, line_id: line.id });
    if (data.success) {
      if (data.invoice) renderInvoice(data.invoice);
      showScanBanner('info', data.message);
    } else {
      showScanBanner('error', data.message);
    }
  } catch (e) {
    showScanBanner('error', 'حدث خطأ في الاتصال بالخادم: ' + recvErrText(e));
  }
}

// ---------------------------------------------------------------- packs of one line

function openSerialsModal(line) {
  if (!line) return;
  recvEl('modal-serials-title').textContent = 'سيريالات الصنف: ' + (line.name_en || line.name_ar || line.product_code || '');
  recvEl('modal-serials-subtitle').textContent = `كود الصنف: ${line.product_code ?? ''} | الباتش: ${line.batch_number ?? ''} | الصلاحية: ${line.expiry_date ?? ''} | الكمية: ${line.quantity ?? ''}`;
  const serials = Array.isArray(line.serials) ? line.serials : [];
  const list = recvEl('modal-serials-list');
  const draft = recvIsDraft();
  list.innerHTML = serials.length
    ? serials.map((s, i) => `<tr><td class="excel-cell">${i + 1}</td><td class="excel-cell code-pill" dir="ltr">${escapeHtml(s.serial_number)}</td><td class="excel-cell" dir="ltr">${escapeHtml(s.scanned_at)}</td><td class="excel-cell">${draft
      ? `<button type="button" data-serial-id="${escapeHtml(s.id)}" class="rounded bg-rose-50 px-2 text-xs font-bold text-rose-700">حذف العبوة</button>`
      : '<span class="text-xs font-bold text-emerald-700">معتمدة</span>'}</td></tr>`).join('')
    : '<tr><td colspan="4" class="excel-cell py-4 text-slate-500">لا توجد سيريالات مسجلة لهذا السطر</td></tr>';
  recvShow(recvEl('modal-line-serials'), true);
}

function closeSerialsModal() {
  recvShow(recvEl('modal-line-serials'), false);
}

async function recvDeleteSerial(serialId) {
  if (!activeInvoice) return;
  if (!confirm('هل ترغب في حذف هذه العبوة ذات السيريال من الفاتورة؟ سيتم إنقاص الكمية تلقائياً.')) return;
  try {
    const data = await postJson('/api/invoice/delete-serial', { invoice_id: activeInvoice.id, serial_id: Number(serialId) });
    if (data.success) {
      if (data.invoice) renderInvoice(data.invoice);
      closeSerialsModal();
      showScanBanner('info', data.message);
    } else {
      showScanBanner('error', data.message);
    }
  } catch (e) {
    showScanBanner('error', 'حدث خطأ في الاتصال بالخادم: ' + recvErrText(e));
  }
}

// ---------------------------------------------------------------- invoice actions

async function recvNewInvoice() {
  if (!confirm('هل ترغب في فتح مسودة فاتورة جديدة؟')) return;
  try {
    const data = await postJson('/api/invoice/new', { user_name: RECV_USER_NAME });
    if (data.success && data.invoice) {
      renderInvoice(data.invoice);
      showScanBanner('success', 'تم فتح فاتورة مسودة جديدة بنجاح.');
      recvFocusScan(true);
    } else {
      showScanBanner('error', data.message);
    }
  } catch (e) {
    alert('فشل إنشاء فاتورة جديدة: ' + recvErrText(e));
  }
}

async function recvConfirmInvoice() {
  if (!activeInvoice) return;
  if (!confirm('هل أنت متأكد من اعتماد الفاتورة؟ بعد الاعتماد سيتم قفل السيريالات لمنع تكرارها في أي فاتورة أخرى.')) return;
  try {
    const data = await postJson('/api/invoice/confirm', { invoice_id: activeInvoice.id });
    if (data.success) {
      if (data.invoice) renderInvoice(data.invoice);
      showScanBanner('info', data.message);
    } else {
      showScanBanner('error', data.message);
    }
  } catch (e) {
    alert('حدث خطأ أثناء الاعتماد: ' + recvErrText(e));
  }
}

async function handleClearInvoiceLines() {
  if (!activeInvoice) return;
  if (!(activeInvoice.lines || []).length) {
    showScanBanner('info', 'الفاتورة فارغة بالفعل ولا تحتوي على أي أصناف.');
    return;
  }
  if (!confirm('هل ترغب بالتأكيد في مسح جميع الأصناف والعبوات من الفاتورة بالكامل وتفريغها بعد العملية؟')) return;
  try {
    const data = await postJson('/api/invoice/clear-lines', { invoice_id: activeInvoice.id });
    if (data.success) {
      if (data.invoice) renderInvoice(data.invoice);
      showScanBanner('success', data.message || 'تم مسح وتفريغ جميع أصناف الفاتورة بنجاح.');
      clearScanFields();
    } else {
      showScanBanner('error', data.message);
    }
  } catch (e) {
    alert('حدث خطأ أثناء مسح أصناف الفاتورة: ' + recvErrText(e));
  }
}

async function handleInvoiceFileUpload(file) {
  if (!file) return;
  const form = new FormData();
  form.append('file', file);
  if (activeInvoice && activeInvoice.id) form.append('invoice_id', String(activeInvoice.id));
  form.append('user_name', RECV_USER_NAME);
  showScanBanner('info', 'جاري قراءة ملف الفاتورة وتفريغ العبوات في الفاتورة...');
  try {
    const data = (await fetchJson('/api/invoice/upload-file', { method: 'POST', body: form })).data || {};
    if (data.success) {
      if (data.invoice) renderInvoice(data.invoice);
      showScanBanner('success', data.message || 'تم تفريغ بنود الفاتورة بنجاح!');
    } else {
      showScanBanner('error', data.message || 'فشل استيراد الفاتورة.');
    }
  } catch (e) {
    showScanBanner('error', 'خطأ أثناء رفع ملف الفاتورة: ' + recvErrText(e));
  }
}

async function loadActiveDraftInvoice() {
  try {
    const { res, data } = await fetchJson('/api/invoice/active');
    if (isUnavailableApiResponse(res, data)) return;
    if (data && data.success && data.invoice) renderInvoice(data.invoice);
  } catch {
    updateConnectionBanner('offline');
  }
}
window.loadActiveDraftInvoice = loadActiveDraftInvoice;

// ---------------------------------------------------------------- start

function initScannerTab() {
  recvMount('tab-scanner', RECV_SCANNER_HTML);
  const scan = recvEl('scan-datamatrix-input');
  if (!scan || scan.dataset.recvBound === '1') return;
  scan.dataset.recvBound = '1';
  bindKeyboardFixedInput(scan);
  recvGuardScannerBursts();
  scan.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      executeScan(scan.value.trim());
    }
  });
  scan.addEventListener('paste', () => setTimeout(() => executeScan(scan.value.trim()), 50));
  recvOn('btn-clear-dm', 'click', () => recvFocusScan(true));
  recvOn('btn-clear-gtin', 'click', () => { recvEl('field-gtin').value = ''; recvEl('field-gtin').focus(); });
  recvOn('btn-clear-batch', 'click', () => { recvEl('field-batch').value = ''; recvEl('field-batch').focus(); });
  bindUpperCaseBatchInput(recvEl('field-batch'));
  setupGtinInputFilter(recvEl('field-gtin'));
  recvOn('btn-manual-insert', 'click', recvManualInsert);
  recvEnterPresses(['field-gtin', 'field-batch', 'field-expiry', 'field-qty'], 'btn-manual-insert');
  recvOn('btn-quick-register-item', 'click', recvQuickRegister);
  recvEnterPresses(['quick-add-name-en', 'quick-add-name-ar', 'quick-add-price', 'quick-add-cost', 'quick-add-tax'], 'btn-quick-register-item');
  recvOn('btn-unreg-open-full-modal', 'click', () => {
    if (typeof openCreateProductModal !== 'function') return;
    const num = (id) => recvEl(id).value.trim();
    openCreateProductModal(lastScannedGtin || recvEl('field-gtin').value.trim(), {
      name_en: num('quick-add-name-en'),
      name_ar: num('quick-add-name-ar'),
      selling_price: num('quick-add-price'),
      unit_price: num('quick-add-cost'),
      tax_rate: num('quick-add-tax'),
    });
  });
  recvOn('btn-dismiss-unreg-box', 'click', () => { recvHideUnregBox(); recvFocusScan(false); });
  recvOn('btn-dismiss-msg', 'click', () => recvShow(recvEl('scan-message-banner'), false));
  recvOn('btn-open-camera', 'click', () => callPageFunction('openCameraModal', 'invoice'));
  recvOn('btn-trigger-inv-upload', 'click', () => recvEl('invoice-file-input').click());
  recvOn('invoice-file-input', 'change', async (e) => {
    const file = e.target.files && e.target.files[0];
    e.target.value = '';
    await handleInvoiceFileUpload(file);
  });
  recvOn('btn-new-invoice', 'click', recvNewInvoice);
  recvOn('btn-confirm-invoice', 'click', recvConfirmInvoice);
  recvOn('btn-clear-invoice-lines-table', 'click', handleClearInvoiceLines);
  const tbody = recvEl('invoice-lines-tbody');
  tbody.addEventListener('click', recvOnLinesClick);
  tbody.addEventListener('change', recvOnLinesQtyChange);
  tbody.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.target.matches('input[data-act="qty"]')) e.target.blur();
  });
  recvEl('modal-serials-list').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-serial-id]');
    if (b) recvDeleteSerial(b.dataset.serialId);
  });
  recvOn('btn-close-serials-modal', 'click', closeSerialsModal);
  recvOn('btn-done-serials-modal', 'click', closeSerialsModal);
  if (activeInvoice) renderInvoice(activeInvoice);
  else recvDrawLines([]);
  initInvoiceExportControls();
  // the camera dialog and the phone companion bind their openers here, the phone button among them
  callPageFunction('initCameraScanner');
  callPageFunction('initMobileCompanionScanner');
}
