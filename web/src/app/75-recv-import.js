// The catalogue import wizard: a spreadsheet chosen, its columns mapped to the
// card's fields by hand (or by the suggestion button), a preview of what will
// change, and the commit. The three addresses are answered inside the browser
// by the import module; only product data reaches the host.

let uploadedImportFileId = null;
let uploadedImportHeaders = [];

// Select, mapping key, label, in screen order.
const RECV_IMPORT_MAP = [
  ['map-code', 'code_col', 'كود الصنف الداخلي (اختياري)'],
  ['map-name-ar', 'name_ar_col', 'اسم الصنف بالعربي *'],
  ['map-name-en', 'name_en_col', 'اسم الصنف بالإنجليزي *'],
  ['map-scientific-name', 'scientific_name_col', 'الاسم العلمي (Scientific Name)'],
  ['map-company', 'company_col', 'الشركة المصنعة / المورد (Company)'],
  ['map-category', 'category_col', 'تصنيف الصنف (دواء، مستلزم طبي...)'],
  ['map-selling-price', 'selling_price_col', 'سعر البيع'],
  ['map-unit-price', 'unit_price_col', 'سعر الوحدة / التكلفة'],
  ['map-wholesale-price', 'wholesale_price_col', 'سعر الجملة (Wholesale Price)'],
  ['map-tax-rate', 'tax_rate_col', 'نسبة الضريبة (%)'],
  ['map-unit', 'unit_col', 'وحدة البيع الأساسية (مثل علبة)'],
  ['map-unit-divisions', 'unit_divisions_col', 'تقسيم ومعامل تحويل الوحدات'],
  ['map-grouping', 'grouping_col', 'عمود التجميع الاختياري للصنف'],
];
const RECV_IMPORT_HINTS = {
  'map-code': 'بدون اختيار: تتم المطابقة بالباركود، والأصناف الجديدة تأخذ أكواداً رقمية من البرنامج',
  'map-tax-rate': 'بدون اختيار: الأصناف الجديدة 0% والأصناف الموجودة تحتفظ بنسبتها',
  'map-grouping': 'الصفوف ذات القيمة نفسها تكوّن صنفاً واحداً',
};

// Keywords tried in order for each select; the first column whose name equals or holds one wins.
const RECV_IMPORT_KEYWORDS = {
  'map-code': ['internal reference', 'item code', 'product code', 'كود الصنف', 'رمز الصنف', 'code', 'default_code', 'reference', 'sequence'],
  'map-name-ar': ['name (ar)', 'name_ar', 'الاسم بالعربي', 'اسم عربي', 'اسم الصنف عربي', 'عربي'],
  'map-name-en': ['name (en)', 'name_en', 'name', 'product_name', 'اسم الصنف', 'اسم المنتج', 'english', 'description'],
  'map-scientific-name': ['scientific name', 'scientific_name', 'scientific', 'الاسم العلمي', 'المادة الفعالة'],
  'map-company': ['company', 'manufacturer', 'الشركة', 'المصنع', 'الشركة المصنعة', 'المورد'],
  'map-category': ['category', 'product category', 'تصنيف', 'التصنيف', 'النوع', 'القسم'],
  'map-selling-price': ['sales price', 'sale_price', 'selling_price', 'price', 'سعر البيع', 'سعر'],
  'map-unit-price': ['cost price', 'unit price', 'unit cost', 'purchase price', 'unit_price', 'unitprice', 'cost', 'سعر التكلفة', 'سعر الوحدة', 'التكلفة'],
  'map-wholesale-price': ['wholesale price', 'wholesale_price', 'wholesale', 'سعر الجملة', 'جملة'],
  'map-tax-rate': ['customer tax', 'customer_tax', 'customer taxes', 'customer_taxes', 'customertax', 'customertaxes', 'tax rate', 'vat', 'tax', 'taxes', 'ضريبة', 'الضريبة'],
  'map-unit': ['unit', 'وحدة'],
};
const RECV_IMPORT_GROUPING_KEYWORDS = ['sequence', 'internal reference', 'code', 'default_code', 'كود الصنف', 'رمز الصنف'];

const RECV_IMPORT_DIFF_LABELS = {
  name_ar: 'الاسم العربي', name_en: 'الاسم الإنجليزي', scientific_name: 'الاسم العلمي', company: 'الشركة', category: 'التصنيف',
  selling_price: 'سعر البيع', cost_price: 'سعر التكلفة', wholesale_price: 'سعر الجملة', tax_rate: 'نسبة الضريبة', unit: 'الوحدة',
  unit_divisions: 'معامل التحويل', barcodes: 'الباركودات', gtins: 'أرقام GTIN',
};
// The preview shows at most this many changed cards and skipped rows.
const RECV_IMPORT_LIST_MAX = 50;

const RECV_IMPORT_COMMIT_LABEL = 'تأكيد الاستيراد وحفظ بطاقات الأصناف';
const RECV_IMPORT_PREVIEW_LABEL = 'معاينة الاستيراد والتحقق من التعارضات';

const RECV_IMPORT_HTML = `
<div class="space-y-4" data-recv="import">
  <div class="rounded-2xl bg-white p-4 shadow-sm border border-slate-200">
    <h2 class="text-lg font-extrabold text-slate-800">معالج استيراد بطاقات الأصناف من ملف Excel بصيغة XLSX</h2>
  </div>
  <div id="import-step-upload" class="rounded-2xl bg-white p-4 shadow-sm border border-slate-200">
    <div id="import-dropzone" class="flex cursor-pointer flex-col items-center justify-center gap-2 rounded-2xl border-4 border-dashed border-indigo-200 bg-indigo-50/40 p-10 text-center transition-colors">
      <div id="import-dropzone-icon" class="text-5xl">📊</div>
      <div id="import-dropzone-title" class="text-base font-extrabold text-indigo-900">اضغط هنا أو اسحب وأفلت ملف إكسيل الأصناف (.xlsx, .xls, .csv)</div>
      <div id="import-dropzone-hint" class="text-xs text-slate-500">يدعم ملفات الأصناف الضخمة والتقارير بمختلف الصيغ</div>
    </div>
    <input id="import-file-input" type="file" accept=".xlsx, .xls, .csv" class="hidden">
  </div>
  <div id="import-step-mapping" class="hidden space-y-3 rounded-2xl bg-white p-4 shadow-sm border border-slate-200">
    <div class="flex flex-wrap items-center gap-2">
      <h3 class="flex-1 font-extrabold">ربط أعمدة الملف بخانات كرت الصنف</h3>
      <button id="btn-smart-suggest-mapping" type="button" class="rounded-xl bg-amber-500 px-3 py-1.5 text-xs font-bold text-slate-900">اقتراح وتعبئة الأعمدة تلقائياً</button>
    </div>
    <div class="grid grid-cols-1 gap-3 md:grid-cols-2 xl:grid-cols-3">
      ${RECV_IMPORT_MAP.map(([id, , label]) => `<label class="block rounded-xl border border-slate-200 p-2"><span class="text-xs font-bold text-slate-700">${label}</span>
        <select id="${id}" class="recv-map-select mt-1 w-full rounded-lg border border-slate-300 px-2 py-1.5 text-sm"></select>
        ${RECV_IMPORT_HINTS[id] ? `<span class="mt-1 block text-[10px] text-slate-500">${RECV_IMPORT_HINTS[id]}</span>` : ''}</label>`).join('')}
    </div>
    <div class="grid grid-cols-1 gap-3 md:grid-cols-2">
      <div class="rounded-xl border border-slate-200 p-2"><div class="text-xs font-bold text-slate-700">أعمدة الباركود (يحافظ على الأصفار)</div><div id="barcode-checkboxes-container" class="mt-1 flex flex-wrap gap-2 text-xs"></div></div>
      <div class="rounded-xl border border-slate-200 p-2"><div class="text-xs font-bold text-slate-700">أعمدة GTIN (يحافظ على الأصفار)</div><div id="gtin-checkboxes-container" class="mt-1 flex flex-wrap gap-2 text-xs"></div></div>
    </div>
    <div class="grid grid-cols-1 gap-3 md:grid-cols-2 text-xs">
      <div class="space-y-1 rounded-xl border border-slate-200 p-2">
        <label class="flex items-center gap-2"><input id="rad-import-add-only" type="radio" name="import_catalog_mode" value="add_only" checked> إضافة الأصناف الجديدة فقط (الافتراضي)</label>
        <label class="flex items-center gap-2"><input id="chk-import-update-existing" type="radio" name="import_catalog_mode" value="update_existing"> إضافة الجديد + تحديث بيانات الأصناف الموجودة</label>
      </div>
      <div class="space-y-1 rounded-xl border border-slate-200 p-2">
        <label class="flex items-center gap-2"><input id="rad-barcode-mode-additive" type="radio" name="barcode_update_mode" value="additive" checked> وضع الإضافة التراكمية (الافتراضي)</label>
        <label class="flex items-center gap-2"><input id="rad-barcode-mode-replace" type="radio" name="barcode_update_mode" value="replace"> وضع الاستبدال الصريح (Replace Mode)</label>
      </div>
    </div>
    <div class="flex gap-2">
      <button id="btn-preview-import" type="button" class="rounded-xl bg-indigo-600 px-4 py-2 text-sm font-bold text-white disabled:opacity-50">${RECV_IMPORT_PREVIEW_LABEL}</button>
      <button id="btn-cancel-mapping" type="button" class="rounded-xl bg-slate-100 px-4 py-2 text-sm font-bold">إلغاء</button>
    </div>
  </div>
  <div id="import-step-preview" class="hidden space-y-3 rounded-2xl bg-white p-4 shadow-sm border border-slate-200">
    <div class="grid grid-cols-2 gap-2 md:grid-cols-5 text-center">
      <div class="rounded-xl bg-slate-50 p-2"><div class="text-[11px] text-slate-500">إجمالي صفوف الملف</div><div id="prev-total-file-rows" class="text-xl font-extrabold">0</div></div>
      <div class="rounded-xl bg-sky-50 p-2"><div id="prev-updates-label" class="text-[11px] text-sky-700">تحديث أصناف موجودة</div><div id="prev-updates-count" class="text-xl font-extrabold text-sky-900">0</div></div>
      <div class="rounded-xl bg-emerald-50 p-2"><div class="text-[11px] text-emerald-700">إضافة أصناف جديدة</div><div id="prev-valid-count" class="text-xl font-extrabold text-emerald-900">0</div></div>
      <div class="rounded-xl bg-amber-50 p-2"><div class="text-[11px] text-amber-700">قيم متعارضة مكتشفة</div><div id="prev-conflicts-count" class="text-xl font-extrabold text-amber-900">0</div></div>
      <div class="rounded-xl bg-rose-50 p-2"><div class="text-[11px] text-rose-700">صفوف متخطاة (فارغة)</div><div id="prev-skipped-count" class="text-xl font-extrabold text-rose-900">0</div></div>
    </div>
    <div class="max-h-80 overflow-auto"><table class="excel-grid-table w-full text-center"><thead><tr>
      <th class="excel-cell">كود النظام</th><th class="excel-cell">العملية</th><th class="excel-cell">الاسم الإنجليزي</th><th class="excel-cell">الاسم العربي</th><th class="excel-cell">سعر البيع</th><th class="excel-cell">الباركود</th><th class="excel-cell">GTIN</th>
    </tr></thead><tbody id="prev-items-tbody"></tbody></table></div>
    <div id="prev-diff-container" class="rounded-xl border border-sky-200 bg-sky-50/40 p-3">
      <div class="mb-2 flex items-center gap-2"><h4 class="font-extrabold text-sky-900">تقرير الحقول التي ستتغير</h4><span id="prev-diff-count-badge" class="rounded-full bg-sky-200 px-2 text-xs font-bold text-sky-900">0 صنف معدل</span></div>
      <div id="prev-diff-list" class="space-y-1 text-xs"></div>
    </div>
    <div id="prev-skipped-container" class="hidden rounded-xl border border-rose-200 bg-rose-50/40 p-3"><h4 class="mb-1 font-extrabold text-rose-900">الصفوف المتخطاة</h4><div id="prev-skipped-list" class="space-y-0.5 text-xs"></div></div>
    <div class="flex gap-2">
      <button id="btn-commit-import" type="button" class="rounded-xl bg-emerald-600 px-4 py-2 text-sm font-bold text-white disabled:opacity-50">${RECV_IMPORT_COMMIT_LABEL}</button>
      <button id="btn-back-to-mapping" type="button" class="rounded-xl bg-slate-100 px-4 py-2 text-sm font-bold">العودة للربط</button>
    </div>
  </div>
  <div id="import-step-report" class="hidden space-y-3 rounded-2xl bg-white p-6 text-center shadow-sm border border-emerald-200">
    <div class="text-5xl">✅</div>
    <h3 id="report-title" class="text-lg font-extrabold text-emerald-800"></h3>
    <p id="report-summary" class="text-sm text-slate-700"></p>
    <div class="flex justify-center gap-2">
      <button id="btn-report-view-catalog" type="button" class="rounded-xl bg-indigo-600 px-4 py-2 text-sm font-bold text-white">استعراض بطاقات الأصناف 📋</button>
      <button id="btn-report-new-import" type="button" class="rounded-xl bg-slate-100 px-4 py-2 text-sm font-bold">استيراد ملف آخر</button>
    </div>
  </div>
</div>`;

function recvImportStep(step) {
  for (const s of ['upload', 'mapping', 'preview', 'report']) recvShow(recvEl('import-step-' + s), s === step);
}

function recvDropzone(icon, title, hint) {
  recvEl('import-dropzone-icon').textContent = icon;
  recvEl('import-dropzone-title').textContent = title;
  recvEl('import-dropzone-hint').textContent = hint;
}

function resetImportWizard() {
  uploadedImportFileId = null;
  uploadedImportHeaders = [];
  const input = recvEl('import-file-input');
  if (input) input.value = '';
  recvDropzone('📊', 'اضغط هنا أو اسحب وأفلت ملف إكسيل الأصناف (.xlsx)', 'يدعم ملفات الأصناف الضخمة حتى مئات الآلاف من الصفوف');
  recvImportStep('upload');
}

async function handleImportFileUpload(file) {
  if (!file) return;
  recvDropzone('⏳', 'جاري قراءة ملف Excel وفحص الأعمدة...', '');
  const form = new FormData();
  form.append('file', file);
  try {
    const data = (await fetchJson('/api/catalog/upload-excel', { method: 'POST', body: form })).data || {};
    if (!data.success) {
      alert(data.message || 'فشل قراءة الملف.');
      resetImportWizard();
      return;
    }
    uploadedImportFileId = data.file_id;
    uploadedImportHeaders = Array.isArray(data.headers) ? data.headers.map(String) : [];
    showImportMappingStep();
  } catch (e) {
    alert('خطأ أثناء رفع الملف: ' + recvErrText(e));
    resetImportWizard();
  } finally {
    // the same file may be chosen again for the next import
    recvEl('import-file-input').value = '';
  }
}

function recvColumnCheckboxes(containerId, cls) {
  const box = recvEl(containerId);
  box.replaceChildren(...uploadedImportHeaders.map((h) => {
    const label = document.createElement('label');
    label.className = 'flex items-center gap-1 rounded-lg border border-slate-200 px-2 py-0.5';
    const cb = document.createElement('input');
    cb.type = 'checkbox';
    cb.className = cls;
    cb.value = h;
    label.append(cb, document.createTextNode(' ' + h));
    return label;
  }));
}

function showImportMappingStep() {
  for (const [id] of RECV_IMPORT_MAP) {
    const sel = recvEl(id);
    sel.replaceChildren(new Option('-- اختر العمود يدويًا --', ''), ...uploadedImportHeaders.map((h) => new Option(h, h)));
    sel.value = '';
  }
  recvColumnCheckboxes('barcode-checkboxes-container', 'cb-barcode-col');
  recvColumnCheckboxes('gtin-checkboxes-container', 'cb-gtin-col');
  recvImportStep('mapping');
}

// The first column whose trimmed, lower-cased name equals or holds a keyword, keywords in order.
function recvMatchColumn(keywords) {
  const names = uploadedImportHeaders.map((h) => h.trim().toLowerCase());
  for (const k of keywords) {
    const i = names.findIndex((n) => n === k || n.includes(k));
    if (i >= 0) return uploadedImportHeaders[i];
  }
  return null;
}

function autoSuggestMapping() {
  for (const [id, keywords] of Object.entries(RECV_IMPORT_KEYWORDS)) {
    const col = recvMatchColumn(keywords);
    if (col !== null) recvEl(id).value = col;
  }
  const codeCol = recvEl('map-code').value;
  const grouping = codeCol || recvMatchColumn(RECV_IMPORT_GROUPING_KEYWORDS);
  if (grouping) recvEl('map-grouping').value = grouping;
  document.querySelectorAll('.cb-barcode-col').forEach((cb) => {
    const n = cb.value.toLowerCase();
    cb.checked = n.includes('barcode') || n.includes('باركود') || n.includes('ean');
  });
  document.querySelectorAll('.cb-gtin-col').forEach((cb) => {
    cb.checked = cb.value.toLowerCase().includes('gtin');
  });
  alert('تم اقتراح وتعبئة الأعمدة المطابقة تلقائياً! يمكنك تعديل أي خانة يدوياً قبل المعاينة.');
}

function getSelectedMapping() {
  const mapping = {};
  for (const [id, key] of RECV_IMPORT_MAP) mapping[key] = recvEl(id).value || '';
  mapping.barcode_cols = [...document.querySelectorAll('.cb-barcode-col')].filter((c) => c.checked).map((c) => c.value);
  mapping.gtin_cols = [...document.querySelectorAll('.cb-gtin-col')].filter((c) => c.checked).map((c) => c.value);
  return mapping;
}

function recvImportRequest() {
  return {
    file_id: uploadedImportFileId,
    mapping: getSelectedMapping(),
    replace_barcodes: !!recvEl('rad-barcode-mode-replace').checked,
    update_existing: !!recvEl('chk-import-update-existing').checked,
  };
}

async function executeImportPreview() {
  const body = recvImportRequest();
  if (!body.mapping.name_ar_col && !body.mapping.name_en_col) {
    alert('يُرجى اختيار عمود الاسم العربي أو الإنجليزي على الأقل لإتمام الربط.');
    return;
  }
  const btn = recvEl('btn-preview-import');
  btn.disabled = true;
  btn.textContent = 'جاري التحقق والمعاينة...';
  try {
    const data = await postJson('/api/catalog/preview-import', body);
    if (!data.success) {
      alert(data.message || 'فشلت المعاينة');
      return;
    }
    renderImportPreview(data);
  } catch (e) {
    alert('خطأ أثناء المعاينة: ' + recvErrText(e));
  } finally {
    btn.disabled = false;
    btn.textContent = RECV_IMPORT_PREVIEW_LABEL;
  }
}

function recvDiffValue(v) {
  if (v === undefined || v === null) return '-';
  if (Array.isArray(v)) return v.length ? v.join(', ') : '(فارغ)';
  return String(v) === '' ? '(فارغ)' : String(v);
}

// One chip per changed field: label, old value struck through, "➔", new value.
function recvDiffChip(key, change) {
  const chip = document.createElement('span');
  chip.className = 'inline-flex flex-wrap items-center gap-1 rounded-lg border border-sky-200 bg-white px-2 py-0.5';
  const label = Object.assign(document.createElement('b'), { textContent: (RECV_IMPORT_DIFF_LABELS[key] || key) + ':' });
  const c = change && typeof change === 'object' ? change : {};
  const hasLists = Array.isArray(c.added) || Array.isArray(c.removed);
  const oldText = hasLists && !('old' in c) ? '-' : recvDiffValue(c.old);
  const newText = hasLists && !('new' in c) ? '-' : recvDiffValue(c.new);
  const oldEl = Object.assign(document.createElement('s'), { className: 'text-rose-600', textContent: oldText });
  const newEl = Object.assign(document.createElement('span'), { className: 'font-bold text-emerald-700', textContent: newText });
  chip.append(label, oldEl, document.createTextNode('➔'), newEl);
  if (hasLists) {
    if (c.added && c.added.length) chip.append(Object.assign(document.createElement('span'), { className: 'text-emerald-700', textContent: '+ ' + c.added.join(', ') }));
    if (c.removed && c.removed.length) chip.append(Object.assign(document.createElement('span'), { className: 'text-rose-700', textContent: '− ' + c.removed.join(', ') }));
  }
  return chip;
}

function renderImportPreview(data) {
  const fmt = (n) => (Number(n) || 0).toLocaleString();
  recvEl('prev-total-file-rows').textContent = fmt(data.total_file_rows);
  if (data.only_new === true) {
    recvEl('prev-updates-label').textContent = 'أصناف موجودة بالفعل (مش هتتغير)';
    recvEl('prev-updates-count').textContent = fmt(data.existing_count);
  } else {
    recvEl('prev-updates-label').textContent = 'تحديث أصناف موجودة';
    recvEl('prev-updates-count').textContent = fmt(data.updates_count);
  }
  recvEl('prev-valid-count').textContent = fmt(data.new_count !== undefined ? data.new_count : data.valid_products_count);
  recvEl('prev-conflicts-count').textContent = fmt(data.conflicts_count);
  recvEl('prev-skipped-count').textContent = fmt(data.skipped_count);

  const items = Array.isArray(data.preview_items) ? data.preview_items : [];
  const orDash = (v) => escapeHtml(v === undefined || v === null || v === '' ? '-' : v);
  recvEl('prev-items-tbody').innerHTML = items.map((it) => {
    const barcodes = Array.isArray(it.barcode_list) ? it.barcode_list : [];
    const gtins = (Array.isArray(it.gtin_list) ? it.gtin_list : []).map((g) => extractCleanGtin(g) || g);
    return `<tr>
      <td class="excel-cell code-pill">${orDash(it.system_code_preview)}</td>
      <td class="excel-cell">${it.is_update ? '<span class="rounded bg-sky-100 px-1.5 font-bold text-sky-800">تحديث صنف</span>' : '<span class="rounded bg-emerald-100 px-1.5 font-bold text-emerald-800">صنف جديد</span>'}</td>
      <td class="excel-cell text-left" dir="ltr">${orDash(it.name_en)}</td>
      <td class="excel-cell">${orDash(it.name_ar)}</td>
      <td class="excel-cell">${formatMoney(it.selling_price)}</td>
      <td class="excel-cell" dir="ltr">${barcodes.length ? escapeHtml(barcodes.join(', ')) : '-'}</td>
      <td class="excel-cell" dir="ltr">${gtins.length ? escapeHtml(gtins.join(', ')) : '-'}</td>
    </tr>`;
  }).join('');

  const changed = items.filter((it) => it.is_update && it.diff && Object.keys(it.diff).length);
  recvEl('prev-diff-count-badge').textContent = changed.length + ' صنف معدل';
  const list = recvEl('prev-diff-list');
  list.replaceChildren();
  if (!changed.length) {
    list.textContent = 'لا توجد حقول سيتم تعديلها للأصناف القائمة (لا توجد فروقات أو كل الحقول متطابقة أو أصناف جديدة).';
  } else {
    for (const it of changed.slice(0, RECV_IMPORT_LIST_MAX)) {
      const card = document.createElement('div');
      card.className = 'rounded-lg border border-sky-100 bg-white p-2';
      const head = document.createElement('div');
      head.className = 'mb-1 font-bold';
      head.textContent = `[${it.system_code_preview || it.code || ''}] ${it.name_en || it.name_ar || ''}`;
      const chips = document.createElement('div');
      chips.className = 'flex flex-wrap gap-1';
      for (const [k, change] of Object.entries(it.diff)) chips.appendChild(recvDiffChip(k, change));
      card.append(head, chips);
      list.appendChild(card);
    }
    if (changed.length > RECV_IMPORT_LIST_MAX) {
      list.appendChild(Object.assign(document.createElement('div'), { className: 'font-bold text-slate-600', textContent: `... بالإضافة إلى ${changed.length - RECV_IMPORT_LIST_MAX} صنف معدل آخر.` }));
    }
  }

  const skipped = Array.isArray(data.skipped_rows) ? data.skipped_rows : [];
  recvShow(recvEl('prev-skipped-container'), skipped.length > 0);
  const sk = recvEl('prev-skipped-list');
  sk.replaceChildren(...skipped.slice(0, RECV_IMPORT_LIST_MAX).map((r) => Object.assign(document.createElement('div'), {
    textContent: `الصف ${r.row_number}: ${r.reason ?? ''}`,
  })));
  if (skipped.length > RECV_IMPORT_LIST_MAX) {
    sk.appendChild(Object.assign(document.createElement('div'), { className: 'font-bold', textContent: `... بالإضافة إلى ${skipped.length - RECV_IMPORT_LIST_MAX} صفوف أخرى.` }));
  }
  recvImportStep('preview');
}

async function executeImportCommit() {
  const body = recvImportRequest();
  const btn = recvEl('btn-commit-import');
  btn.disabled = true;
  btn.textContent = 'جاري الحفظ والتحديث المجمع في قاعدة البيانات...';
  try {
    const data = await postJson('/api/catalog/commit-import', body);
    if (!data.success) {
      alert(data.message || 'فشل الاستيراد والتحديث.');
      return;
    }
    const n = (v) => Number(v) || 0;
    const fmt = (v) => n(v).toLocaleString();
    recvEl('report-title').textContent = data.message || `تم استيراد ومعالجة ${n(data.imported_count)} صنف بنجاح!`;
    let summary = '';
    if (data.products_before !== undefined && data.products_before !== null) {
      summary += `كارت الصنف كان ${fmt(data.products_before)} صنف ← اتضاف ${fmt(data.new_count)} صنف جديد ← بقى ${fmt(data.products_after)} صنف. `;
    }
    summary += `تم فحص ${n(data.total_file_rows)} صفاً، تحديث ${n(data.updated_count)} صنف موجود، الأصناف الموجودة اللي متغيرتش: ${n(data.skipped_existing_count)}، الصفوف المتخطاة: ${n(data.skipped_count)}. مفيش أي صنف اتمسح.`;
    recvEl('report-summary').textContent = summary;
    recvImportStep('report');
    refreshSystemStats();
    loadCatalogProducts();
    loadActiveDraftInvoice();
  } catch (e) {
    alert('خطأ أثناء الاستيراد: ' + recvErrText(e));
  } finally {
    btn.disabled = false;
    btn.textContent = RECV_IMPORT_COMMIT_LABEL;
  }
}

function initImportTab() {
  recvMount('tab-import', RECV_IMPORT_HTML);
  const zone = recvEl('import-dropzone');
  if (!zone || zone.dataset.recvBound === '1') return;
  zone.dataset.recvBound = '1';
  const input = recvEl('import-file-input');
  zone.addEventListener('click', () => input.click());
  zone.addEventListener('dragover', (e) => {
    e.preventDefault();
    zone.classList.add('border-indigo-500');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('border-indigo-500'));
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('border-indigo-500');
    const file = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
    if (file) handleImportFileUpload(file);
  });
  input.addEventListener('change', () => {
    const file = input.files && input.files[0];
    if (file) handleImportFileUpload(file);
  });
  recvOn('btn-smart-suggest-mapping', 'click', autoSuggestMapping);
  recvOn('btn-cancel-mapping', 'click', resetImportWizard);
  recvOn('btn-preview-import', 'click', executeImportPreview);
  recvOn('btn-back-to-mapping', 'click', () => recvImportStep('mapping'));
  recvOn('btn-commit-import', 'click', executeImportCommit);
  recvOn('btn-report-view-catalog', 'click', () => switchTab('catalog'));
  recvOn('btn-report-new-import', 'click', resetImportWizard);
}
