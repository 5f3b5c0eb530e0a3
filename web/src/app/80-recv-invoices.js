// The invoices tab: the newest 50 invoices, each opened on the receiving
// screen, exported in the two layouts or printed; and the return of one
// confirmed package by its serial number.

const RECV_INVOICES_HTML = `
<div class="space-y-4" data-recv="invoices">
  <div class="rounded-2xl bg-white shadow-sm border border-slate-200">
    <div class="flex items-center gap-2 border-b border-slate-100 p-3">
      <h2 class="flex-1 font-extrabold text-slate-800">سجل الفواتير المعتمدة والمسودات</h2>
      <button id="btn-refresh-invoices-list" type="button" class="rounded-lg bg-slate-100 px-3 py-1 text-xs font-bold">تحديث 🔄</button>
    </div>
    <div class="overflow-x-auto"><table class="excel-grid-table w-full text-center"><thead><tr>
      <th class="excel-cell">رقم الفاتورة</th><th class="excel-cell">التاريخ</th><th class="excel-cell">الحالة</th><th class="excel-cell">عدد الأصناف</th>
      <th class="excel-cell">إجمالي العبوات</th><th class="excel-cell">إجمالي القيمة</th><th class="excel-cell">المستخدم</th><th class="excel-cell">إجراءات وتصدير</th>
    </tr></thead><tbody id="invoices-list-tbody"></tbody></table></div>
  </div>
  <div class="rounded-2xl bg-white p-4 shadow-sm border border-rose-200">
    <h3 class="mb-3 font-extrabold text-rose-800">معالجة إرجاع عبوة موثق (Returns Management)</h3>
    <div class="grid grid-cols-1 gap-3 md:grid-cols-4">
      <label class="block"><span class="text-xs font-bold text-slate-600">رقم السيريال *</span><input id="return-serial-input" type="text" required dir="ltr" class="w-full rounded-lg border border-slate-300 px-2 py-1.5 font-mono"></label>
      <label class="block"><span class="text-xs font-bold text-slate-600">رقم الفاتورة (اختياري)</span><input id="return-inv-input" type="text" dir="ltr" placeholder="INV-..." class="w-full rounded-lg border border-slate-300 px-2 py-1.5 font-mono"></label>
      <label class="block"><span class="text-xs font-bold text-slate-600">سبب الإرجاع *</span><input id="return-reason-input" type="text" required class="w-full rounded-lg border border-slate-300 px-2 py-1.5"></label>
      <div class="flex items-end"><button id="btn-process-return" type="button" class="w-full rounded-lg bg-rose-600 px-3 py-2 text-sm font-bold text-white">توثيق عملية الإرجاع</button></div>
    </div>
  </div>
</div>`;

let recvShownInvoiceRows = [];

async function loadInvoicesList() {
  const tbody = recvEl('invoices-list-tbody');
  if (!tbody) return;
  if (!recvShownInvoiceRows.length) tbody.innerHTML = '<tr><td colspan="8" class="excel-cell py-6 text-slate-500">جاري تحميل الفواتير...</td></tr>';
  let res;
  let data;
  try {
    ({ res, data } = await fetchJson('/api/invoices/list'));
  } catch {
    res = null;
    data = null;
  }
  if (isUnavailableApiResponse(res, data) || !data || data.success === false) {
    if (!recvShownInvoiceRows.length) tbody.innerHTML = '<tr><td colspan="8" class="excel-cell py-6 font-bold text-amber-700">⏳ جاري تجديد الاتصال بالسيرفر المحلي... بياناتك محفوظة بأمان</td></tr>';
    return;
  }
  try {
    const rows = Array.isArray(data.invoices) ? data.invoices : [];
    recvShownInvoiceRows = rows;
    if (!rows.length) {
      tbody.innerHTML = '<tr><td colspan="8" class="excel-cell py-6 text-slate-500">لا توجد فواتير مسجلة حتى الآن</td></tr>';
      return;
    }
    tbody.innerHTML = rows.map((inv, i) => `<tr data-i="${i}">
      <td class="excel-cell code-pill">${escapeHtml(inv.invoice_number)}</td>
      <td class="excel-cell" dir="ltr">${escapeHtml(inv.invoice_date)}</td>
      <td class="excel-cell">${inv.status === 'confirmed' ? '<span class="rounded-full bg-emerald-100 px-2 font-bold text-emerald-800">معتمدة</span>' : '<span class="rounded-full bg-amber-100 px-2 font-bold text-amber-800">مسودة</span>'}</td>
      <td class="excel-cell">${recvInt(inv.total_items)}</td>
      <td class="excel-cell">${recvInt(inv.total_packages)}</td>
      <td class="excel-cell">${formatMoney(inv.total_amount)} ر.س</td>
      <td class="excel-cell">${escapeHtml(inv.user_name || RECV_USER_NAME)}</td>
      <td class="excel-cell whitespace-nowrap">
        <button type="button" data-inv-act="open" class="rounded bg-indigo-50 px-1.5 text-xs font-bold text-indigo-700">فتح 👁️</button>
        <button type="button" data-inv-act="excel1" class="rounded bg-emerald-50 px-1.5 text-xs font-bold text-emerald-700">Excel 1 📊</button>
        <button type="button" data-inv-act="excel2" class="rounded bg-teal-50 px-1.5 text-xs font-bold text-teal-700">Excel 2 📊</button>
        <button type="button" data-inv-act="print" class="rounded bg-slate-100 px-1.5 text-xs font-bold text-slate-700">طباعة 🖨️</button>
      </td></tr>`).join('');
  } catch (e) {
    tbody.innerHTML = `<tr><td colspan="8" class="excel-cell py-6 text-rose-700">حدث خطأ: ${escapeHtml(recvErrText(e))}</td></tr>`;
  }
}
window.loadInvoicesList = loadInvoicesList;

async function recvFetchInvoice(id) {
  const data = await recvGetData('/api/invoices/get', { id: String(id) });
  return data && data.success && data.invoice ? data.invoice : null;
}

async function recvOnInvoicesClick(e) {
  const btn = e.target.closest('button[data-inv-act]');
  if (!btn) return;
  const inv = recvShownInvoiceRows[Number(btn.closest('tr').dataset.i)];
  if (!inv) return;
  switch (btn.dataset.invAct) {
    case 'open':
      try {
        const full = await recvFetchInvoice(inv.id);
        if (!full) return;
        renderInvoice(full);
        switchTab('scanner');
      } catch (err) {
        alert('فشل فتح الفاتورة: ' + recvErrText(err));
      }
      break;
    case 'excel1':
      showCatalogToast('📊 جاري سحب الإكسيل الأول وحفظ الملف وفتحه في Excel...');
      downloadAndTriggerSave('/api/invoice/export-excel?id=' + encodeURIComponent(inv.id), 'Invoice_' + inv.invoice_number + '.xlsx');
      break;
    case 'excel2':
      showCatalogToast('📊 جاري سحب الإكسيل الثاني (Counted quantity) وحفظ الملف وفتحه في Excel...');
      downloadAndTriggerSave('/api/invoice/export-stock-excel?id=' + encodeURIComponent(inv.id), 'StockCount_' + inv.invoice_number + '.xlsx');
      break;
    case 'print':
      try {
        const full = await recvFetchInvoice(inv.id);
        if (full) openPrePrintModal(full);
      } catch (err) {
        alert('فشل جلب بيانات الفاتورة للطباعة: ' + recvErrText(err));
      }
      break;
  }
}

async function executeReturnProcess() {
  const serial = recvEl('return-serial-input').value.trim();
  const invoiceNo = recvEl('return-inv-input').value.trim();
  const reason = recvEl('return-reason-input').value.trim();
  if (!serial) {
    alert('يُرجى إدخال رقم السيريال المراد إرجاعه.');
    return;
  }
  if (!reason) {
    alert('يُرجى توضيح سبب الإرجاع.');
    return;
  }
  try {
    const data = await postJson('/api/returns/process', { serial_number: serial, invoice_number: invoiceNo, reason, user_name: RECV_USER_NAME });
    if (!data.success) {
      alert(data.message || 'فشلت معالجة الإرجاع.');
      return;
    }
    alert(data.message);
    for (const id of ['return-serial-input', 'return-inv-input', 'return-reason-input']) recvEl(id).value = '';
    loadInvoicesList();
    refreshSystemStats();
  } catch (e) {
    alert('خطأ أثناء المعالجة: ' + recvErrText(e));
  }
}

function initInvoicesTab() {
  recvMount('tab-invoices', RECV_INVOICES_HTML);
  const tbody = recvEl('invoices-list-tbody');
  if (!tbody || tbody.dataset.recvBound === '1') return;
  tbody.dataset.recvBound = '1';
  tbody.addEventListener('click', recvOnInvoicesClick);
  recvOn('btn-refresh-invoices-list', 'click', loadInvoicesList);
  recvOn('btn-process-return', 'click', executeReturnProcess);
}
