// The stocktake tab's spreadsheet exports (the store's count, a counted store
// from its list row, the uncounted items) and its two print sheets, each a
// self-contained document written into a window of its own.

const PRINT_WINDOW_FEATURES = 'width=1100,height=850';
const PRINT_DELAY_MS = 250;
const POPUP_BLOCKED_TEXT = 'يُرجى السماح بالنوافذ المنبثقة لإجراء الطباعة.';

// Today as YYYY-MM-DD on the pharmacy's own clock.
function localDateText(d = new Date()) {
  const two = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());
}

function localTimeText(d = new Date()) {
  return d.toLocaleTimeString('ar-EG', { hour: '2-digit', minute: '2-digit' });
}

function stocktakeExportLocation() {
  const sel = pageEl('select-stocktake-export-location');
  if (sel) return sel.value;
  if (typeof getSelectedExportLocation === 'function') return getSelectedExportLocation();
  return 'PH004/Stock';
}

// Hands an export address to the page's file saving (the spreadsheet module
// builds the workbook in the browser).
async function saveStocktakeExport(url, fileName) {
  if (typeof downloadAndTriggerSave === 'function') return downloadAndTriggerSave(url, fileName);
  const excel = window.KestovExcel;
  if (!excel || typeof excel.exportFromUrl !== 'function') {
    alert('تعذر إنشاء ملف الإكسيل: ' + 'تعذر تحميل مكتبة الإكسيل');
    return false;
  }
  try {
    return !!(await excel.exportFromUrl(url, fileName));
  } catch (err) {
    alert('تعذر إنشاء ملف الإكسيل: ' + ((err && err.message) || err));
    return false;
  }
}

function storeCountExport(storeNo, storeName) {
  const title = storeName || storeNo;
  const location = stocktakeExportLocation();
  let url = '/api/stock/export-excel?store_no=' + encodeURIComponent(storeNo) + '&title=' + encodeURIComponent(title);
  if (location) url += '&location_val=' + encodeURIComponent(location);
  return { url, fileName: 'StockCount_' + storeNo + '_' + title + '.xlsx', location };
}

async function exportActiveStoreExcel() {
  const x = storeCountExport(currentActiveStoreNo, currentActiveStoreName);
  showCatalogToast('📊 جاري سحب الإكسيل وحفظ الملف (الفرع: ' + (x.location || 'بدون') + ')...');
  await saveStocktakeExport(x.url, x.fileName);
  focusStkScanInput();
}

async function quickExportStoreExcel(storeNo, storeName) {
  selectActiveStockStore(storeNo, storeName);
  const x = storeCountExport(currentActiveStoreNo, currentActiveStoreName);
  showCatalogToast('📊 جاري سحب الإكسيل وحفظ الملف وفتحه في Excel تلقائياً...');
  await saveStocktakeExport(x.url, x.fileName);
}

function quickPrintStore(storeNo, storeName) {
  selectActiveStockStore(storeNo, storeName);
  return printStoreStocktakeView(currentActiveStoreName || currentActiveStoreNo);
}

function exportUncountedItemsExcel() {
  const no = currentActiveStoreNo || 'ST-001';
  showCatalogToast('📊 جاري سحب إكسيل الأصناف غير المجرودة وفتحه تلقائياً...');
  return saveStocktakeExport(
    '/api/stock/uncounted/export-excel?store_no=' + encodeURIComponent(no) + '&title=' + encodeURIComponent('NOT_FOUND_' + no),
    'EstimatedNotFound_' + no + '.xlsx',
  );
}

// ---------------------------------------------------------------- print sheets

// The whole document of a print sheet. Every text from the data arrives here
// escaped; `head`, `rows` and `foot` are markup built by the callers.
function printSheetDocument(o) {
  const c = o.colour;
  const quick = (o.quickTitles || [])
    .map((t) => `<button type="button" class="quick" data-title="${escapeHtml(t)}">${escapeHtml(t)}</button>`)
    .join('');
  const titleControls = o.quickTitles
    ? `<label>تعديل مسمى الورقة: <input id="interactive-title-input" value="${escapeHtml(o.title)}"></label><span>اختيار سريع:</span>${quick}`
    : '';
  return `<!DOCTYPE html><html dir="rtl" lang="ar"><head><meta charset="utf-8">
<title>${escapeHtml(o.windowTitle)}</title>
<link rel="stylesheet" href="${escapeHtml(location.origin)}/vendor/fonts/cairo.css">
<style>
@page { size: A4 landscape; margin: 8mm; }
* { box-sizing: border-box; -webkit-print-color-adjust: exact; print-color-adjust: exact; }
body { margin: 0; padding: 0; font-family: Cairo, Tahoma, Arial, sans-serif; font-size: 11px; color: #0f172a; }
.bar { display: flex; flex-wrap: wrap; gap: 8px; align-items: center; padding: 8px 12px; background: #f1f5f9; border-bottom: 2px solid ${c}; font-weight: 700; }
.bar button { font: inherit; border: 0; border-radius: 6px; padding: 5px 12px; cursor: pointer; background: #e2e8f0; }
.bar button.main { background: ${c}; color: #fff; }
.bar input { font: inherit; padding: 3px 8px; border: 1px solid #cbd5e1; border-radius: 6px; }
.notice { color: ${c}; }
table { width: 100%; border-collapse: collapse; }
thead { display: table-header-group; }
tfoot { display: table-footer-group; }
tr { page-break-inside: avoid; break-inside: avoid; }
th, td { border: 1px solid #cbd5e1; padding: 3px 5px; text-align: center; }
th { background: ${c}; color: #fff; font-weight: 800; }
th.hl { background: #312e81; }
td.hl { background: #e0e7ff; font-weight: 800; }
td.red { color: #b91c1c; font-weight: 800; }
td.name { text-align: right; }
tbody tr:nth-child(even) td { background: ${o.zebra}; }
tbody tr.new td { background: #fef3c7; }
tfoot td { background: #f1f5f9; font-weight: 800; }
.sheet-head { display: flex; align-items: center; justify-content: space-between; gap: 12px; padding: 6px 4px; background: #fff; color: #0f172a; border: 0; }
.logo { display: flex; align-items: center; direction: ltr; gap: 0; }
.logo .box { width: 30px; height: 30px; border-radius: 6px; background: ${c}; color: #fff; font-weight: 900; font-size: 16px; display: flex; align-items: center; justify-content: center; }
.logo .strip { padding: 0 8px; text-align: center; }
.logo .strip b { display: block; letter-spacing: 3px; font-size: 11px; background: #10b981; color: #fff; }
.logo .strip small { display: block; font-size: 8px; font-weight: 800; letter-spacing: 1px; }
.label { font-size: 11px; font-weight: 800; color: #475569; text-align: center; }
.sheet-title { font-size: 22px; font-weight: 900; text-transform: uppercase; text-align: center; color: ${c}; }
.pills { display: flex; flex-wrap: wrap; gap: 4px; justify-content: flex-end; }
.pill { border: 1px solid ${c}; border-radius: 999px; padding: 1px 8px; font-weight: 800; white-space: nowrap; }
.store-line { font-size: 10px; font-weight: 700; color: #475569; text-align: left; margin-top: 3px; }
@media print { .bar { display: none; } }
</style></head><body>
<div class="bar">
<button type="button" class="main" id="btn-print-now">${escapeHtml(o.printLabel)}</button>
<button type="button" id="btn-close-print">✕ إغلاق</button>
${o.notice ? `<span class="notice">${escapeHtml(o.notice)}</span>` : ''}
${titleControls}
</div>
<table><thead>
<tr><th colspan="${o.columns.length}" class="sheet-head-cell" style="background:#fff;padding:0">
<div class="sheet-head">
<div class="logo"><span class="box">K</span><span class="strip"><b>E • S • T • O</b><small>QUINDEL PHARMACY</small></span><span class="box">V</span></div>
<div><div class="label">${escapeHtml(o.label)}</div><div class="sheet-title">${escapeHtml(o.title)}</div></div>
<div><div class="pills">${o.pills.map(([k, v]) => `<span class="pill">${escapeHtml(k)}: <span dir="ltr">${escapeHtml(v)}</span></span>`).join('')}</div>
<div class="store-line">${escapeHtml(o.storeLine)}</div></div>
</div></th></tr>
<tr>${o.columns.map(([h, cls]) => `<th${cls ? ` class="${cls}"` : ''}>${escapeHtml(h)}</th>`).join('')}</tr>
</thead><tbody>${o.rows}</tbody><tfoot>${o.foot}</tfoot></table>
<script>
(function () {
  var prefix = ${JSON.stringify(o.windowTitlePrefix || '')};
  function setTitle(t) {
    var all = document.querySelectorAll('.sheet-title');
    for (var i = 0; i < all.length; i++) all[i].textContent = t;
    document.title = prefix + t;
    var input = document.getElementById('interactive-title-input');
    if (input && input.value !== t) input.value = t;
  }
  var input = document.getElementById('interactive-title-input');
  if (input) input.addEventListener('input', function () { setTitle(input.value); });
  var quick = document.querySelectorAll('button.quick');
  for (var i = 0; i < quick.length; i++) quick[i].addEventListener('click', function (e) { setTitle(e.currentTarget.getAttribute('data-title')); });
  document.getElementById('btn-print-now').addEventListener('click', function () { window.print(); });
  document.getElementById('btn-close-print').addEventListener('click', function () { window.close(); });
  window.addEventListener('load', function () { setTimeout(function () { window.print(); }, ${PRINT_DELAY_MS}); });
})();
<\/script></body></html>`;
}

function writePrintWindow(win, html) {
  win.document.open();
  win.document.write(html);
  win.document.close();
}

const STORE_SHEET_COLUMNS = [
  ['م'], ['كود الصنف'], ['اسم الصنف'], ['الباركود / GTIN'], ['التشغيلة (Batch)'], ['الصلاحية (Exp)'], ['رصيد المخزون'],
  ['الرصيد الفعلي (الجرد)', 'hl'], ['الفرق'], ['سعر التكلفة'], ['سعر البيع'], ['إجمالي التكلفة'], ['إجمالي البيع'], ['حالة الباتش'],
];

async function printStoreStocktakeView(sheetTitle) {
  const win = window.open('', '_blank', PRINT_WINDOW_FEATURES);
  if (!win) {
    alert(POPUP_BLOCKED_TEXT);
    return;
  }
  try {
    const no = currentActiveStoreNo;
    const { res, data } = await fetchJson('/api/stock/store/details?store_no=' + encodeURIComponent(no));
    if (isUnavailableApiResponse(res, data) || !data || data.success === false) throw new Error((data && data.message) || 'HTTP ' + res.status);
    const items = Array.isArray(data.items) ? data.items : [];
    const stats = data.stats || {};
    const store = data.store || {};
    const storeName = store.store_name || currentActiveStoreName || no;
    const title = String(sheetTitle || (storeName || no) + ' 1').trim();
    const now = new Date();
    const cell = (v, cls) => `<td${cls ? ` class="${cls}"` : ''}>${escapeHtml(v)}</td>`;
    const rows = items.length
      ? items
          .map((it, i) => {
            const counted = Number(it.counted_qty) || 0;
            const system = Number(it.system_qty) || 0;
            const isNew = !!Number(it.is_new_batch);
            return `<tr${isNew ? ' class="new"' : ''}>${[
              cell(i + 1),
              cell(it.product_code),
              cell(it.product_name, 'name'),
              cell(it.gtin || it.barcode || '-'),
              cell(String(it.batch_number || '').toUpperCase() || '-'),
              cell(dateWithoutTime(it.expiry_date || '') || '-'),
              cell(stkQtyText(system)),
              cell(stkQtyText(counted), 'hl'),
              `<td>${stkSignedHtml(stkSignedQty(counted - system))}</td>`,
              cell(formatMoney(it.cost_price)),
              cell(formatMoney(it.selling_price)),
              cell(formatMoney(counted * (Number(it.cost_price) || 0))),
              cell(formatMoney(counted * (Number(it.selling_price) || 0))),
              cell(isNew ? '⚠️ جديد' : 'مطابق'),
            ].join('')}</tr>`;
          })
          .join('')
      : `<tr><td colspan="14">${escapeHtml('لا توجد أصناف مجرودة في هذا الاستور حتى الآن')}</td></tr>`;
    // The book total is the store's (the general stock of every product it
    // counted); the batches of those products that no row lists get a row of
    // their own, so that the column adds up to it.
    const sysQty = roundCents(stats.system_qty);
    const cntQty = roundCents(stats.counted_qty);
    const unlisted = roundCents(sysQty - items.reduce((s, it) => s + (Number(it.system_qty) || 0), 0));
    const unlistedRow = unlisted
      ? `<tr><td colspan="6">${escapeHtml('تشغيلات في المخزون العام لأصناف مجرودة بلا سطر في الاستور:')}</td>` +
        `<td>${escapeHtml(stkQtyText(unlisted))}</td><td class="hl">0</td><td>${stkSignedHtml(stkSignedQty(-unlisted))}</td><td colspan="5">-</td></tr>`
      : '';
    const foot =
      unlistedRow +
      `<tr><td colspan="6">${escapeHtml('Grand Totals (الإجماليات العامة للمطابقة):')}</td>` +
      `<td>${escapeHtml(stkQtyText(sysQty))}</td><td class="hl">${escapeHtml(stkQtyText(cntQty))}</td><td>${stkSignedHtml(stkSignedQty(cntQty - sysQty))}</td>` +
      `<td>-</td><td>-</td><td>${escapeHtml(formatMoney(stats.counted_cost))}</td><td>${escapeHtml(formatMoney(stats.counted_sale))}</td><td>-</td></tr>`;
    writePrintWindow(
      win,
      printSheetDocument({
        colour: '#1e293b',
        zebra: '#f8fafc',
        title,
        windowTitle: title,
        printLabel: '🖨️ طباعة الآن (Ctrl + P)',
        quickTitles: ['MEDICINE 1', 'MEDICINE 2', 'COSMETICS 1', 'COSMETICS 2', storeName || no],
        label: 'STORE STOCKTAKE / كشف جرد الاستور',
        pills: [
          ['الأصناف', String(items.length)],
          ['الكمية', stkQtyText(stats.counted_qty || 0)],
          ['تكلفة الجرد', formatMoney(stats.counted_cost)],
          ['بيع الجرد', formatMoney(stats.counted_sale)],
          ['فرق التكلفة', stkSignedMoney(stats.diff_cost)],
        ],
        storeLine: (storeName || no) + ' (' + no + ')' + ' | ' + localDateText(now) + ' ' + localTimeText(now),
        columns: STORE_SHEET_COLUMNS,
        rows,
        foot,
      }),
    );
  } catch (err) {
    win.close();
    alert('خطأ أثناء تجهيز الطباعة: ' + ((err && err.message) || err));
  }
}

const UNCOUNTED_SHEET_COLUMNS = [
  ['م'], ['كود الصنف'], ['اسم الصنف'], ['الباركود'], ['الباتش'], ['الصلاحية'], ['رصيد لم يُجرد'],
  ['سعر التكلفة'], ['سعر البيع'], ['إجمالي التكلفة'], ['إجمالي البيع'], ['القسم'],
];

function printUncountedItemsView(byCategory, items) {
  const list = Array.isArray(items) ? items.slice() : [];
  if (!list.length) {
    alert('تهانينا! جميع أصناف المخزون لهذا الاستور تم جردها بالكامل، لا توجد أصناف غير مجرودة.');
    return;
  }
  const win = window.open('', '_blank', PRINT_WINDOW_FEATURES);
  if (!win) {
    alert(POPUP_BLOCKED_TEXT);
    return;
  }
  try {
    if (byCategory) list.sort((a, b) => String(a.category || 'عام').localeCompare(String(b.category || 'عام'), 'ar'));
    const sum = (k) => list.reduce((s, it) => s + (Number(it[k]) || 0), 0);
    const store = (currentUncountedData && currentUncountedData.store) || {};
    const storeName = store.store_name || '';
    const no = store.store_no || currentActiveStoreNo;
    const title = 'ESTIMATED NOT FOUND';
    const now = new Date();
    const cell = (v, cls) => `<td${cls ? ` class="${cls}"` : ''}>${escapeHtml(v)}</td>`;
    const rows = list
      .map(
        (it, i) =>
          `<tr>${[
            cell(i + 1),
            cell(it.product_code),
            cell(it.product_name, 'name'),
            cell(it.barcode || '-'),
            cell(String(it.batch_number || '').toUpperCase() || '-', 'red'),
            cell(dateWithoutTime(it.expiry_date || '') || '-'),
            cell(stkQtyText(it.system_qty), 'hl'),
            cell(formatMoney(it.cost_price)),
            cell(formatMoney(it.selling_price)),
            cell(formatMoney(it.total_cost)),
            cell(formatMoney(it.total_sale)),
            cell(it.category || 'عام'),
          ].join('')}</tr>`,
      )
      .join('');
    const foot =
      `<tr><td colspan="6">${escapeHtml('إجمالي الأصناف التي لم تُجرد:')}</td><td class="hl">${escapeHtml(stkQtyText(sum('system_qty')))}</td>` +
      `<td>-</td><td>-</td><td>${escapeHtml(formatMoney(sum('total_cost')))}</td><td>${escapeHtml(formatMoney(sum('total_sale')))}</td><td>-</td></tr>`;
    writePrintWindow(
      win,
      printSheetDocument({
        colour: '#991b1b',
        zebra: '#fff1f2',
        title,
        windowTitle: title + ' - ' + (storeName || currentActiveStoreNo),
        printLabel: '🖨️ طباعة تقرير الأصناف غير المجرودة (Ctrl + P)',
        notice: '⚠️ تقرير الأصناف المسجلة في المخزون والتي لم يتم جردها أو العثور عليها في هذا الاستور',
        label: 'تقرير العجز / الأصناف التي لم تُجرد',
        pills: [
          ['أصناف لم تُجرد', String(list.length)],
          ['كمية المخزون المفقودة', stkQtyText(sum('system_qty'))],
          ['إجمالي التكلفة', formatMoney(sum('total_cost'))],
          ['إجمالي البيع', formatMoney(sum('total_sale'))],
        ],
        storeLine: (storeName || no) + ' (' + no + ')' + ' | ' + localDateText(now) + ' ' + localTimeText(now),
        columns: UNCOUNTED_SHEET_COLUMNS,
        rows,
        foot,
      }),
    );
  } catch (err) {
    win.close();
    alert('خطأ أثناء تجهيز طباعة الأصناف التي لم تُجرد: ' + ((err && err.message) || err));
  }
}
window.printUncountedItemsView = printUncountedItemsView;

function initStocktakeExports() {
  bindPageClick('btn-stk-export-excel', exportActiveStoreExcel);
  bindPageClick('btn-stk-print', () => printStoreStocktakeView(currentActiveStoreName || currentActiveStoreNo));
  bindPageClick('btn-stk-print-review', () => {
    const device = window.KestovDevice;
    if (device && typeof device.openReview === 'function') device.openReview(currentActiveStoreNo);
  });
}
