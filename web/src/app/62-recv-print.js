// The printable invoice sheet: a document of its own, written into a new
// window (or a hidden frame when the browser blocks windows), carrying the
// invoice, columns, title and location as data and drawing itself with its own
// toolbar. Once written it no longer depends on the page.

// The new window prints itself this long after it has loaded; the fallback frame after writing.
const RECV_PRINT_WINDOW_DELAY_MS = 250;
const RECV_PRINT_FRAME_DELAY_MS = 350;

// JSON made safe inside a script element: no "<" can close it.
function recvScriptJson(value) {
  return JSON.stringify(value).replace(/</g, '\\u003c');
}

// The sheet's own script, run inside the print window. Every value reaches
// the sheet as text.
function recvPrintSheetScript() {
  const D = JSON.parse(document.getElementById('sheet-data').textContent);
  const CATS = ['MEDICINE', 'COSMETICS', 'MILK', 'DIAPER'];
  const MODES = {
    invoice: [['product_code', 'PRODUCT'], ['name_en', 'NAME'], ['sales_price', 'SALES PRICE'], ['batch_number', 'BATCH NUMBER'], ['quantity', 'QUANTITE'], ['unit_price', 'UNITPRICE'], ['expiry_date', 'expiry-date']],
    stock: [['product_code', 'Product'], ['name_en', 'NAME ENGLISH'], ['location', 'Location'], ['batch_number', 'Lot/Serial Number'], ['expiry_date', 'Expiry Date'], ['quantity', 'Counted quantity']],
  };
  const st = { mode: D.mode, serials: false, title: D.title, lastCat: '' };
  const $ = (id) => document.getElementById(id);
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = String(text);
    return e;
  };
  const fixed2 = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0).toFixed(2);
  const logo = () => {
    try {
      return localStorage.getItem('custom_print_logo_dataurl') || '';
    } catch {
      return '';
    }
  };
  function columns() {
    if (st.mode === 'custom') return D.custom.map((c) => [c.field, c.header]);
    return MODES[st.mode] || MODES.invoice;
  }
  function resolvedLocation() {
    const v = $('sel-loc').value;
    if (v === '__SHEET_NAME__') return st.title;
    if (!v) return D.fillLocation ? st.title : '';
    return v;
  }
  function cell(line, field, loc) {
    switch (field) {
      case 'name_en': return line.name_en || line.product_name || line.name_ar || '';
      case 'location': return loc;
      case 'sales_price': case 'unit_price': return fixed2(line[field]);
      default: return line[field] == null ? '' : line[field];
    }
  }
  function draw() {
    const cols = columns();
    const loc = resolvedLocation();
    const lines = Array.isArray(D.invoice.lines) ? D.invoice.lines : [];
    const hasPrice = cols.some((c) => c[0] === 'sales_price' || c[0] === 'unit_price');
    const span = cols.length + 1 + (st.serials ? 1 : 0);
    const thead = $('sheet-head');
    thead.replaceChildren();
    const hr = el('tr');
    const hc = el('th', 'heading');
    hc.colSpan = span;
    const block = el('div', 'hblock');
    const badge = el('div', 'badge');
    const first = el('div', 'box');
    const img = logo();
    if (img) {
      const i = el('img');
      i.src = img;
      first.appendChild(i);
    } else first.textContent = 'K';
    const mid = el('div', 'mid');
    mid.append(el('div', 'letters', 'E • S • T • O'), el('div', 'sub', 'PHARMACY & INVENTORY'));
    badge.append(first, mid, el('div', 'box', 'V'));
    const centre = el('div', 'centre');
    centre.append(el('div', 'label', 'SECTION / SHEET TITLE'), el('div', 'title', (st.title || D.invoice.invoice_number || 'INVOICE').toUpperCase()));
    const stats = el('div', 'stats');
    const qtySum = lines.reduce((s, l) => s + (parseInt(l.quantity, 10) || 0), 0);
    const pill = (label, value) => {
      const p = el('span', 'pill');
      p.append(el('small', '', label), el('b', '', value));
      return p;
    };
    stats.append(pill('الأصناف (Items)', D.invoice.total_items != null ? D.invoice.total_items : lines.length), pill('الكمية (Qty)', qtySum));
    if (hasPrice) stats.append(pill('الإجمالي', fixed2(D.invoice.total_amount)));
    stats.append(el('div', 'date', (D.invoice.invoice_date || new Date().toISOString().slice(0, 10)) + ' | #' + (D.invoice.invoice_number || '')));
    block.append(badge, centre, stats);
    hc.appendChild(block);
    hr.appendChild(hc);
    const hr2 = el('tr', 'cols');
    hr2.appendChild(el('th', '', '#'));
    for (const c of cols) hr2.appendChild(el('th', '', c[1]));
    if (st.serials) hr2.appendChild(el('th', '', 'Serials'));
    thead.append(hr, hr2);
    const tbody = $('sheet-body');
    tbody.replaceChildren();
    if (!lines.length) {
      const r = el('tr');
      const c = el('td', 'empty', 'لا توجد أصناف ممسوحة في هذه الفاتورة');
      c.colSpan = span;
      r.appendChild(c);
      tbody.appendChild(r);
    }
    lines.forEach((line, i) => {
      const r = el('tr');
      r.appendChild(el('td', '', i + 1));
      for (const c of cols) r.appendChild(el('td', c[0] === 'name_en' ? 'name' : '', cell(line, c[0], loc)));
      if (st.serials) {
        const s = (line.serials || []).map((x) => x.serial_number).join(', ');
        r.appendChild(el('td', 'serials', s || '-'));
      }
      tbody.appendChild(r);
    });
    const foot = $('sheet-foot');
    foot.replaceChildren();
    const fr = el('tr');
    const label = el('td', 'total-label', 'Total Quantity (إجمالي الكمية):');
    label.colSpan = cols.length;
    fr.append(label, el('td', 'total', qtySum));
    if (st.serials) fr.appendChild(el('td'));
    foot.appendChild(fr);
    document.title = st.title || 'Invoice_' + (D.invoice.invoice_number || '');
    document.querySelectorAll('[data-mode]').forEach((b) => b.classList.toggle('on', b.dataset.mode === st.mode));
  }
  function setTitle(t) {
    st.title = t;
    $('title-input').value = t;
    draw();
  }
  function titleOf(cat) {
    const n = $('sel-num').value;
    if (!n) return cat;
    return $('sel-order').value === 'num_first' ? n + ' ' + cat : cat + ' ' + n;
  }
  function currentCat() {
    return $('title-input').value.replace(/[0-9]/g, '').trim().toUpperCase() || st.lastCat || 'MEDICINE';
  }
  const num = $('sel-num');
  for (let n = 1; n <= 50; n++) num.add(new Option(String(n), String(n)));
  num.value = '1';
  const dl = $('title-list');
  for (const c of CATS) {
    dl.appendChild(new Option(c));
    for (let n = 1; n <= 50; n++) dl.append(new Option(c + ' ' + n), new Option(n + ' ' + c));
  }
  const loc = $('sel-loc');
  loc.value = [...loc.options].some((o) => o.value === D.location) ? D.location : '';
  $('title-input').value = st.title;
  document.querySelectorAll('[data-mode]').forEach((b) => b.addEventListener('click', () => { st.mode = b.dataset.mode; draw(); }));
  document.querySelectorAll('[data-cat]').forEach((b) => b.addEventListener('click', () => { st.lastCat = b.dataset.cat; setTitle(titleOf(b.dataset.cat)); }));
  $('sel-num').addEventListener('change', () => setTitle(titleOf(currentCat())));
  $('sel-order').addEventListener('change', () => setTitle(titleOf(currentCat())));
  $('title-input').addEventListener('input', (e) => { st.title = e.target.value; draw(); });
  $('chk-serials').addEventListener('change', (e) => { st.serials = e.target.checked; draw(); });
  loc.addEventListener('change', draw);
  $('logo-file').addEventListener('change', (e) => {
    const f = e.target.files && e.target.files[0];
    if (!f) return;
    const reader = new FileReader();
    reader.onload = () => {
      try {
        localStorage.setItem('custom_print_logo_dataurl', String(reader.result));
      } catch {
        // storage refused: the logo shows until the sheet is closed
      }
      draw();
      if (!logo()) {
        const box = document.querySelector('.badge .box');
        box.textContent = '';
        const i = el('img');
        i.src = String(reader.result);
        box.appendChild(i);
      }
    };
    reader.readAsDataURL(f);
  });
  $('btn-print').addEventListener('click', () => window.print());
  $('btn-close').addEventListener('click', () => window.close());
  draw();
  if (D.autoPrint) window.addEventListener('load', () => setTimeout(() => window.print(), D.autoPrint));
}

function recvPrintSheetHtml(data) {
  const locOptions = PRESET_BRANCH_LOCATIONS.map((p) => `<option value="${p}">${p}</option>`).join('') +
    '<option value="">(فارغ / بدون)</option><option value="__SHEET_NAME__">تعبئة باسم الورقة</option>';
  return `<!DOCTYPE html><html dir="rtl" lang="ar"><head><meta charset="utf-8"><title>Invoice</title>
<link rel="stylesheet" href="${location.origin}/vendor/fonts/cairo.css">
<style>
@page { size: A4 portrait; margin: 8mm; }
* { -webkit-print-color-adjust: exact; print-color-adjust: exact; box-sizing: border-box; }
body { font-family: Cairo, sans-serif; margin: 0; color: #0f172a; font-size: 12px; }
.toolbar { background: #1e293b; color: #fff; padding: 8px; display: flex; flex-wrap: wrap; gap: 6px; align-items: center; }
.toolbar button, .toolbar select, .toolbar input, .toolbar label.btn { font: inherit; border-radius: 6px; border: 1px solid #475569; padding: 3px 8px; background: #334155; color: #fff; cursor: pointer; }
.toolbar button.on { background: #4f46e5; border-color: #818cf8; }
.toolbar .row { display: flex; flex-wrap: wrap; gap: 6px; align-items: center; width: 100%; }
table { width: 100%; border-collapse: collapse; margin-top: 6px; }
th, td { border: 1px solid #94a3b8; padding: 3px 5px; text-align: center; }
thead { display: table-header-group; }
tr.cols th { background: #1e3a8a; color: #fff; }
th.heading { background: #fff; padding: 6px; }
.hblock { display: flex; align-items: center; justify-content: space-between; gap: 10px; }
.badge { display: flex; align-items: center; gap: 4px; }
.badge .box { width: 38px; height: 38px; background: #312e81; color: #fff; font-weight: 900; font-size: 22px; display: flex; align-items: center; justify-content: center; border-radius: 6px; overflow: hidden; }
.badge .box img { width: 100%; height: 100%; object-fit: contain; background: #fff; }
.badge .mid { text-align: center; } .badge .letters { font-weight: 900; letter-spacing: 2px; } .badge .sub { font-size: 8px; color: #475569; }
.centre { text-align: center; direction: ltr; } .centre .label { font-size: 9px; color: #64748b; letter-spacing: 2px; } .centre .title { font-size: 24px; font-weight: 900; text-transform: uppercase; }
.stats { display: flex; flex-wrap: wrap; gap: 4px; justify-content: flex-end; max-width: 45%; }
.pill { border: 1px solid #cbd5e1; border-radius: 999px; padding: 1px 8px; background: #f1f5f9; } .pill small { color: #475569; margin-inline-end: 4px; }
.date { width: 100%; text-align: left; font-size: 10px; color: #475569; direction: ltr; }
td.name { text-align: left; font-weight: 700; direction: ltr; }
td.serials { font-size: 9px; direction: ltr; word-break: break-all; }
td.empty { padding: 20px; color: #64748b; }
td.total-label { text-align: left; font-weight: 800; } td.total { font-weight: 900; background: #fef3c7; }
@media print { .toolbar { display: none; } }
</style></head><body>
<div class="toolbar">
  <div class="row">
    <button type="button" data-mode="custom">حسب المسميات المختارة</button>
    <button type="button" data-mode="invoice">وضع الفاتورة (1)</button>
    <button type="button" data-mode="stock">وضع الجرد (2 - Counted quantity)</button>
    <label><input id="chk-serials" type="checkbox"> إظهار السيريالات</label>
    <span>📍 الفرع (Location):</span><select id="sel-loc" dir="ltr">${locOptions}</select>
    <label class="btn">🖼️ تغيير اللوجو<input id="logo-file" type="file" accept="image/*" hidden></label>
    <button type="button" id="btn-print">🖨️ طباعة الآن</button>
    <button type="button" id="btn-close">إغلاق ✕</button>
  </div>
  <div class="row">
    <span>🏷️ العنوان البارز (1-50):</span>
    <button type="button" data-cat="MEDICINE">MEDICINE</button><button type="button" data-cat="COSMETICS">COSMETICS</button><button type="button" data-cat="MILK">MILK</button><button type="button" data-cat="DIAPER">DIAPER</button>
    <select id="sel-num"><option value="">بدون رقم</option></select>
    <select id="sel-order"><option value="name_first">MEDICINE 1</option><option value="num_first">1 MEDICINE</option></select>
    <input id="title-input" list="title-list" dir="ltr"><datalist id="title-list"></datalist>
  </div>
</div>
<table><thead id="sheet-head"></thead><tbody id="sheet-body"></tbody><tfoot id="sheet-foot"></tfoot></table>
<script type="application/json" id="sheet-data">${recvScriptJson(data)}</script>
<script>(${recvPrintSheetScript.toString()})();</script>
</body></html>`;
}

function printInvoiceSheet(invoice, options) {
  if (!invoice) return;
  const opts = options || {};
  const title = (opts.sheetTitle || (recvEl('inline-sheet-name-input')?.value || '').trim() || 'MEDICINE 1').trim() || 'MEDICINE 1';
  const locationVal = opts.locationVal !== undefined ? opts.locationVal : getSelectedExportLocation();
  const data = {
    invoice,
    custom: getCustomSelectedColumnSpecs(),
    title,
    location: locationVal,
    fillLocation: opts.fillLocation !== undefined ? !!opts.fillLocation : !!locationVal,
    mode: opts.initialMode || 'custom',
    autoPrint: RECV_PRINT_WINDOW_DELAY_MS,
  };
  const win = window.open('', 'kestov_print_invoice', 'width=1040,height=840');
  if (win) {
    win.document.open();
    win.document.write(recvPrintSheetHtml(data));
    win.document.close();
    return win;
  }
  let frame = recvEl('print-fallback-iframe');
  if (!frame) {
    frame = document.createElement('iframe');
    frame.id = 'print-fallback-iframe';
    frame.style.cssText = 'position:fixed;width:0;height:0;border:0;visibility:hidden';
    document.body.appendChild(frame);
  }
  const doc = frame.contentWindow.document;
  doc.open();
  doc.write(recvPrintSheetHtml({ ...data, autoPrint: 0 }));
  doc.close();
  setTimeout(() => frame.contentWindow.print(), RECV_PRINT_FRAME_DELAY_MS);
  return null;
}
window.printInvoiceSheet = printInvoiceSheet;
