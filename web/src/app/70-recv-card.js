// The product card dialog: a new card or an existing one, with extra barcode
// and GTIN rows, the tax switch, the clear menu, saving and deleting. Opened
// from the catalogue, the suggestions, the code viewer and the receiving screen.

let activeEditingProductCode = null;
const RECV_DEFAULT_CARD_CODE = '10001';
const RECV_DEFAULT_TAX_RATE = 15;

const RECV_CARD_HTML = `
<div id="modal-product-card" class="hidden fixed inset-0 z-50 flex items-center justify-center bg-slate-900/50 p-4">
  <div class="w-full max-w-4xl rounded-2xl bg-white shadow-2xl">
    <div class="flex items-center gap-2 border-b border-slate-100 p-4">
      <h3 id="modal-product-title" class="flex-1 text-lg font-extrabold text-slate-800">إضافة بطاقة صنف جديدة</h3>
      <div class="relative">
        <button id="btn-card-clear-menu" type="button" class="rounded-lg bg-slate-100 px-2.5 py-1 text-xs font-bold">🧹 مسح</button>
        <div id="card-clear-dropdown" class="hidden absolute left-0 top-full z-10 mt-1 w-56 rounded-xl border border-slate-200 bg-white p-1 text-xs shadow-xl">
          <button id="btn-clear-entire-card" type="button" class="block w-full rounded-lg px-2 py-1.5 text-right font-bold text-rose-700 hover:bg-rose-50">مسح كرت الصنف كاملاً</button>
          <button id="btn-clear-barcodes-only" type="button" class="block w-full rounded-lg px-2 py-1.5 text-right hover:bg-slate-50">مسح الباركودات و GTIN فقط</button>
          <button id="btn-clear-prices-only" type="button" class="block w-full rounded-lg px-2 py-1.5 text-right hover:bg-slate-50">مسح الأسعار والضريبة فقط</button>
          <button id="btn-clear-names-only" type="button" class="block w-full rounded-lg px-2 py-1.5 text-right hover:bg-slate-50">مسح الأسماء والتصنيف فقط</button>
        </div>
      </div>
      <button id="btn-modal-delete-product" type="button" class="hidden rounded-lg bg-rose-50 px-2.5 py-1 text-xs font-bold text-rose-700">حذف الصنف</button>
      <button id="btn-close-product-modal" type="button" class="text-slate-400 hover:text-slate-800">✕</button>
    </div>
    <div class="max-h-[70vh] space-y-3 overflow-y-auto p-4 text-sm">
      <div class="grid grid-cols-1 gap-3 md:grid-cols-3">
        <label class="block"><span class="text-xs font-bold text-slate-600">كود الصنف</span>
          <div class="flex gap-1"><input id="prod-code-input" type="text" dir="ltr" class="w-full rounded-lg border border-slate-300 px-2 py-1.5 font-mono font-bold">
          <button id="btn-generate-code" type="button" class="whitespace-nowrap rounded-lg bg-slate-100 px-2 text-xs font-bold">توليد كود</button></div></label>
        <label class="block"><span class="text-xs font-bold text-slate-600">الاسم بالإنجليزي</span><input id="prod-name-en" type="text" dir="ltr" class="w-full rounded-lg border border-slate-300 px-2 py-1.5"></label>
        <label class="block"><span class="text-xs font-bold text-slate-600">الاسم بالعربي</span><input id="prod-name-ar" type="text" class="w-full rounded-lg border border-slate-300 px-2 py-1.5"></label>
        <label class="block"><span class="text-xs font-bold text-slate-600">الاسم العلمي</span><input id="prod-scientific-name" type="text" dir="ltr" class="w-full rounded-lg border border-slate-300 px-2 py-1.5"></label>
        <label class="block"><span class="text-xs font-bold text-slate-600">الشركة</span><input id="prod-company" type="text" class="w-full rounded-lg border border-slate-300 px-2 py-1.5"></label>
        <label class="block"><span class="text-xs font-bold text-slate-600">التصنيف</span><input id="prod-category" type="text" class="w-full rounded-lg border border-slate-300 px-2 py-1.5"></label>
      </div>
      <div class="grid grid-cols-2 gap-3 md:grid-cols-6">
        <label class="col-span-2 flex items-center gap-2 rounded-lg border border-amber-200 bg-amber-50 px-2"><input id="prod-is-taxable" type="checkbox"> <span class="text-xs font-bold">خاضع للضريبة (VAT)</span>
          <input id="prod-tax-rate" type="number" step="0.01" value="0" class="w-20 rounded-lg border border-slate-300 px-2 py-1"> %</label>
        <label class="block"><span class="text-xs font-bold text-slate-600">سعر البيع</span><input id="prod-selling-price" type="number" step="0.01" class="w-full rounded-lg border border-slate-300 px-2 py-1.5"></label>
        <label class="block"><span class="text-xs font-bold text-slate-600">سعر التكلفة</span><input id="prod-unit-price" type="number" step="0.01" class="w-full rounded-lg border border-slate-300 px-2 py-1.5"></label>
        <label class="block"><span class="text-xs font-bold text-slate-600">سعر الجملة</span><input id="prod-wholesale-price" type="number" step="0.01" class="w-full rounded-lg border border-slate-300 px-2 py-1.5"></label>
        <label class="block"><span class="text-xs font-bold text-slate-600">الوحدة</span><input id="prod-unit" type="text" value="علبة" class="w-full rounded-lg border border-slate-300 px-2 py-1.5"></label>
        <label class="col-span-2 block md:col-span-6"><span class="text-xs font-bold text-slate-600">تقسيم ومعامل تحويل الوحدات</span><input id="prod-unit-divisions" type="text" class="w-full rounded-lg border border-slate-300 px-2 py-1.5"></label>
      </div>
      <div class="grid grid-cols-1 gap-3 md:grid-cols-2">
        <div class="space-y-1 rounded-xl border border-slate-200 p-2">
          <div class="flex items-center gap-1"><span class="flex-1 text-xs font-bold text-slate-600">الباركود الأساسي</span><button id="btn-add-extra-barcode-row" type="button" class="rounded bg-slate-100 px-2 text-xs font-bold">+ باركود</button></div>
          <input id="prod-primary-barcode" type="text" dir="ltr" class="w-full rounded-lg border border-slate-300 px-2 py-1.5 font-mono">
          <div id="extra-barcodes-container" class="space-y-1"></div>
        </div>
        <div class="space-y-1 rounded-xl border border-slate-200 p-2">
          <div class="flex items-center gap-1"><span class="flex-1 text-xs font-bold text-slate-600">GTIN الأساسي</span>
            <button id="btn-scan-gtin-camera" type="button" class="rounded bg-sky-100 px-2 text-xs font-bold" title="مسح GTIN بالكاميرا">📷</button>
            <button id="btn-add-extra-gtin-row" type="button" class="rounded bg-slate-100 px-2 text-xs font-bold">+ GTIN</button></div>
          <input id="prod-primary-gtin" type="text" dir="ltr" class="w-full rounded-lg border border-slate-300 px-2 py-1.5 font-mono">
          <div id="extra-gtins-container" class="space-y-1"></div>
        </div>
      </div>
    </div>
    <div class="flex items-center gap-2 border-t border-slate-100 p-3">
      <button id="btn-footer-delete-product" type="button" class="hidden rounded-lg bg-rose-600 px-3 py-1.5 text-sm font-bold text-white">حذف كرت الصنف نهائياً</button>
      <span class="flex-1"></span>
      <button id="btn-cancel-product-modal" type="button" class="rounded-lg bg-slate-100 px-4 py-1.5 text-sm font-bold">إلغاء</button>
      <button id="btn-save-product-card" type="button" class="rounded-lg bg-indigo-600 px-4 py-1.5 text-sm font-bold text-white">حفظ بطاقة الصنف</button>
    </div>
  </div>
</div>`;

const RECV_CARD_FIELDS = ['prod-code-input', 'prod-name-ar', 'prod-name-en', 'prod-scientific-name', 'prod-company', 'prod-category', 'prod-selling-price', 'prod-unit-price', 'prod-wholesale-price', 'prod-unit-divisions', 'prod-primary-barcode', 'prod-primary-gtin'];

function recvVal(id) {
  return (recvEl(id)?.value || '').trim();
}

function recvSetVal(id, v) {
  const el = recvEl(id);
  if (el) el.value = v === null || v === undefined ? '' : String(v);
}

function recvCloseInspector() {
  if (typeof cancelGs1Inspector === 'function') cancelGs1Inspector();
}

function recvSetCardExisting(code) {
  activeEditingProductCode = code;
  recvShow(recvEl('btn-modal-delete-product'), code !== null);
  recvShow(recvEl('btn-footer-delete-product'), code !== null);
}

function recvSetTax(rate) {
  const r = Number(rate) || 0;
  recvSetVal('prod-tax-rate', r);
  recvEl('prod-is-taxable').checked = r > 0;
}

function recvAddExtraRow(kind, value) {
  const box = recvEl(kind === 'gtin' ? 'extra-gtins-container' : 'extra-barcodes-container');
  const row = document.createElement('div');
  row.className = 'recv-extra-row flex items-center gap-1';
  const input = document.createElement('input');
  input.type = 'text';
  input.dir = 'ltr';
  input.className = 'recv-extra-input w-full rounded-lg border border-slate-300 px-2 py-1 font-mono text-xs';
  input.placeholder = kind === 'gtin' ? 'رقم GTIN إضافي (14 رقماً)...' : 'رقم باركود إضافي...';
  input.value = kind === 'gtin' ? extractCleanGtin(value) || String(value || '') : String(value || '');
  const del = document.createElement('button');
  del.type = 'button';
  del.className = 'rounded bg-rose-50 px-1.5 text-xs text-rose-700';
  del.textContent = '✕';
  del.addEventListener('click', () => row.remove());
  if (kind === 'barcode') row.append(input, Object.assign(document.createElement('span'), { className: 'text-[10px] text-slate-400', textContent: 'إضافي' }), del);
  else row.append(input, del);
  box.appendChild(row);
  if (kind === 'gtin') setupGtinInputFilter(input);
  return input;
}

function recvClearExtraRows() {
  recvEl('extra-barcodes-container').replaceChildren();
  recvEl('extra-gtins-container').replaceChildren();
}

function recvShowCard() {
  recvShow(recvEl('card-clear-dropdown'), false);
  recvShow(recvEl('modal-product-card'), true);
  setTimeout(() => recvEl('prod-name-en')?.focus(), 30);
}

function recvCloseCard() {
  recvCloseInspector();
  recvShow(recvEl('modal-product-card'), false);
}

async function recvNextCode() {
  try {
    const data = await recvGetData('/api/catalog/next-code');
    return data && data.code ? String(data.code) : RECV_DEFAULT_CARD_CODE;
  } catch {
    return RECV_DEFAULT_CARD_CODE;
  }
}

async function openCreateProductModal(gtinArg, initial) {
  recvEnsureCard();
  const gtinText = typeof gtinArg === 'string' ? gtinArg : '';
  const v = initial && Object.prototype.toString.call(initial) === '[object Object]' ? initial : {};
  recvSetCardExisting(null);
  recvCloseInspector();
  recvEl('modal-product-title').textContent = 'إضافة بطاقة صنف جديدة';
  recvClearExtraRows();
  recvSetVal('prod-name-ar', v.name_ar);
  recvSetVal('prod-name-en', v.name_en);
  recvSetVal('prod-scientific-name', v.scientific_name);
  recvSetVal('prod-company', v.company);
  recvSetVal('prod-category', v.category || 'دواء');
  recvSetTax(v.tax_rate);
  recvSetVal('prod-selling-price', v.selling_price);
  recvSetVal('prod-wholesale-price', v.wholesale_price);
  recvSetVal('prod-unit-price', v.unit_price);
  recvSetVal('prod-unit', v.unit || 'علبة');
  recvSetVal('prod-unit-divisions', v.unit_divisions);
  recvSetVal('prod-primary-barcode', v.primary_barcode || v.barcode);
  recvSetVal('prod-primary-gtin', extractCleanGtin(gtinText || v.primary_gtin || v.gtin || ''));
  recvSetVal('prod-code-input', v.code || '');
  recvShowCard();
  if (!v.code) {
    const code = await recvNextCode();
    // the user may have typed a code meanwhile
    if (!recvVal('prod-code-input') && activeEditingProductCode === null) recvSetVal('prod-code-input', code);
  }
}
window.openCreateProductModal = openCreateProductModal;

function openEditProductModal(card) {
  recvEnsureCard();
  if (!card) return;
  const code = String(card.code ?? '');
  recvSetCardExisting(code);
  recvCloseInspector();
  recvEl('modal-product-title').textContent = `تعديل بطاقة الصنف [${code}]`;
  recvClearExtraRows();
  recvSetVal('prod-code-input', code);
  recvSetVal('prod-name-ar', card.name_ar);
  recvSetVal('prod-name-en', card.name_en);
  recvSetVal('prod-scientific-name', card.scientific_name);
  recvSetVal('prod-company', card.company);
  recvSetVal('prod-category', card.category || '');
  recvSetTax(card.tax_rate || 0);
  recvSetVal('prod-selling-price', card.selling_price);
  recvSetVal('prod-wholesale-price', card.wholesale_price);
  const cost = card.unit_price !== undefined && card.unit_price !== null && card.unit_price !== '' ? card.unit_price : card.cost_price;
  recvSetVal('prod-unit-price', cost);
  recvSetVal('prod-unit', card.unit || 'علبة');
  recvSetVal('prod-unit-divisions', card.unit_divisions);
  const barcodes = Array.isArray(card.barcode_list) ? card.barcode_list.map(String) : [];
  const gtins = Array.isArray(card.gtin_list) ? card.gtin_list.map(String) : [];
  recvSetVal('prod-primary-barcode', barcodes[0] || card.barcode || '');
  recvSetVal('prod-primary-gtin', gtins.length ? extractCleanGtin(gtins[0]) || gtins[0] : card.gtin || '');
  for (const b of barcodes.slice(1)) recvAddExtraRow('barcode', b);
  for (const g of gtins.slice(1)) recvAddExtraRow('gtin', g);
  recvShowCard();
}
window.openEditProductModal = openEditProductModal;

async function openEditProductModalByCode(code) {
  try {
    const data = await recvGetData('/api/catalog/product', { code: String(code ?? '') });
    if (!data.success || !data.product) {
      alert(data.message || 'لم يتم العثور على بيانات كرت الصنف.');
      return;
    }
    openEditProductModal(data.product);
  } catch (e) {
    alert('تعذر فتح كرت الصنف: ' + recvErrText(e));
  }
}
window.openEditProductModalByCode = openEditProductModalByCode;

// The primary value then each non-empty extra, without repeats.
function recvCardList(primaryId, containerId, clean) {
  const out = [];
  const add = (v) => {
    const t = String(v || '').trim();
    if (!t) return;
    const c = clean ? extractCleanGtin(t) || t : t;
    if (!out.includes(c)) out.push(c);
  };
  add(recvVal(primaryId));
  recvEl(containerId).querySelectorAll('.recv-extra-input').forEach((i) => add(i.value));
  return out;
}

async function saveProductCard() {
  const nameAr = recvVal('prod-name-ar');
  const nameEn = recvVal('prod-name-en');
  if (!nameAr && !nameEn) {
    alert('يجب إدخال اسم الصنف بالعربي أو بالإنجليزي على الأقل.');
    return;
  }
  const barcodes = recvCardList('prod-primary-barcode', 'extra-barcodes-container', false);
  const gtins = recvCardList('prod-primary-gtin', 'extra-gtins-container', true);
  const body = {
    code: recvVal('prod-code-input'),
    name_ar: nameAr,
    name_en: nameEn,
    scientific_name: recvVal('prod-scientific-name'),
    company: recvVal('prod-company'),
    category: recvVal('prod-category') || 'دواء',
    tax_rate: recvNumberOf('prod-tax-rate'),
    selling_price: recvNumberOf('prod-selling-price'),
    wholesale_price: recvNumberOf('prod-wholesale-price'),
    unit_price: recvNumberOf('prod-unit-price'),
    unit: recvVal('prod-unit') || 'علبة',
    unit_divisions: recvVal('prod-unit-divisions'),
    primary_barcode: barcodes[0] || '',
    extra_barcodes: barcodes.slice(1).join(','),
    barcode_list: barcodes,
    primary_gtin: gtins[0] || '',
    extra_gtins: gtins.slice(1).join(','),
    gtin_list: gtins,
  };
  const btn = recvEl('btn-save-product-card');
  btn.disabled = true;
  try {
    const data = await postJson('/api/catalog/save', body);
    if (!data.success) {
      alert(data.message || 'فشل حفظ الصنف.');
      return;
    }
    recvCloseCard();
    const code = String(data.code ?? body.code);
    if (isAccumulatedSearchMode && accumulatedSearchResults.has(code)) {
      accumulatedSearchResults.set(code, { ...accumulatedSearchResults.get(code), ...body, code, name: body.name_en || body.name_ar, barcode: body.primary_barcode, gtin: body.primary_gtin });
      recvDrawCatalogTable([...accumulatedSearchResults.values()], accumulatedSearchResults.size, true);
    } else {
      loadCatalogProducts();
    }
    refreshSystemStats();
    await loadActiveDraftInvoice();
    alert(data.message || 'تم حفظ وتحديث بطاقة الصنف بنجاح.');
    if (recvUnregBoxOpen()) {
      recvHideUnregBox();
      if (lastScannedQr) executeScan(lastScannedQr);
    }
  } catch (e) {
    alert('خطأ أثناء الحفظ: ' + recvErrText(e));
  } finally {
    btn.disabled = false;
  }
}
window.saveProductCard = saveProductCard;

async function recvDeleteOpenCard() {
  const code = activeEditingProductCode;
  if (code === null) return;
  const name = recvVal('prod-name-en') || recvVal('prod-name-ar') || code;
  if (!confirm(`هل أنت متأكد من حذف كرت الصنف [${code}] (${name}) نهائياً من قاعدة البيانات؟\nلن يمكن التراجع عن هذا الإجراء.`)) return;
  try {
    const data = await postJson('/api/catalog/delete', { code });
    if (!data.success) {
      alert(data.message || 'فشل حذف الصنف.');
      return;
    }
    recvCloseCard();
    recvAfterCardsDeleted([code]);
    showCatalogToast(`تم حذف كرت الصنف [${code}] بنجاح 🗑️`);
  } catch (e) {
    alert('حدث خطأ أثناء الحذف: ' + recvErrText(e));
  }
}

function recvClearCard(part) {
  recvShow(recvEl('card-clear-dropdown'), false);
  if (part === 'all') {
    if (!confirm('هل تريد مسح وتفريغ كامل خانات كرت الصنف؟')) return;
    for (const id of RECV_CARD_FIELDS) recvSetVal(id, '');
    recvSetTax(0);
    recvSetVal('prod-unit', 'علبة');
    recvClearExtraRows();
    recvCloseInspector();
    recvSetCardExisting(null);
    recvEl('modal-product-title').textContent = 'إضافة بطاقة صنف جديدة';
    showCatalogToast('تم مسح كامل خانات كرت الصنف');
  } else if (part === 'codes') {
    recvSetVal('prod-primary-barcode', '');
    recvSetVal('prod-primary-gtin', '');
    recvClearExtraRows();
    showCatalogToast('تم مسح جميع الباركودات و GTIN من كرت الصنف');
  } else if (part === 'prices') {
    for (const id of ['prod-selling-price', 'prod-unit-price', 'prod-wholesale-price']) recvSetVal(id, '');
    recvSetTax(0);
    showCatalogToast('تم تصفير خانات الأسعار والضريبة');
  } else if (part === 'names') {
    for (const id of ['prod-name-ar', 'prod-name-en', 'prod-scientific-name', 'prod-company', 'prod-category']) recvSetVal(id, '');
    showCatalogToast('تم مسح الأسماء والتصنيف');
  }
}

// The dialog exists once, in the body, so any tab can open it.
function recvEnsureCard() {
  if (recvEl('modal-product-card')) return;
  document.body.insertAdjacentHTML('beforeend', RECV_CARD_HTML);
  recvOn('prod-is-taxable', 'change', (e) => {
    if (e.target.checked) {
      if (!(recvNumberOf('prod-tax-rate') > 0)) recvSetVal('prod-tax-rate', RECV_DEFAULT_TAX_RATE);
    } else {
      recvSetVal('prod-tax-rate', 0);
    }
  });
  recvOn('prod-tax-rate', 'input', () => { recvEl('prod-is-taxable').checked = recvNumberOf('prod-tax-rate') > 0; });
  recvOn('btn-generate-code', 'click', async () => recvSetVal('prod-code-input', await recvNextCode()));
  recvOn('btn-add-extra-barcode-row', 'click', () => recvAddExtraRow('barcode', '').focus());
  recvOn('btn-add-extra-gtin-row', 'click', () => recvAddExtraRow('gtin', '').focus());
  setupGtinInputFilter(recvEl('prod-primary-gtin'));
  recvOn('btn-scan-gtin-camera', 'click', () => callPageFunction('openCameraModal', 'gtin'));
  recvOn('btn-card-clear-menu', 'click', (e) => {
    e.stopPropagation();
    recvEl('card-clear-dropdown').classList.toggle('hidden');
  });
  document.addEventListener('click', (e) => {
    if (!e.target.closest('#card-clear-dropdown')) recvShow(recvEl('card-clear-dropdown'), false);
  });
  recvOn('btn-clear-entire-card', 'click', () => recvClearCard('all'));
  recvOn('btn-clear-barcodes-only', 'click', () => recvClearCard('codes'));
  recvOn('btn-clear-prices-only', 'click', () => recvClearCard('prices'));
  recvOn('btn-clear-names-only', 'click', () => recvClearCard('names'));
  recvOn('btn-modal-delete-product', 'click', recvDeleteOpenCard);
  recvOn('btn-footer-delete-product', 'click', recvDeleteOpenCard);
  recvOn('btn-close-product-modal', 'click', recvCloseCard);
  recvOn('btn-cancel-product-modal', 'click', recvCloseCard);
  recvOn('btn-save-product-card', 'click', saveProductCard);
}
