// The phone page's sections: a side drawer and a new bottom bar over the
// page's four stock views, and three pages of its own: the current supplier
// invoice (packs scanned in with the camera or typed, manual lines,
// confirmation), the invoice history, and file import. Loaded last on the
// phone page; it uses the page's switchView, startMobileCamera and
// stopMobileCamera, and publishes renderInvoice and activeInvoice.
(function () {
  'use strict';
  if (window.__kestovMobileSections) return;
  window.__kestovMobileSections = true;

  const USER = 'المسؤول';
  const INV_SAME_CODE_MS = 2500;
  const HISTORY_PAGE = 30;
  const TOAST_MS = 2600;

  const SECTIONS = [
    { id: 'invoice', icon: '🧾', label: 'الفاتورة', desc: 'مسح العبوات وإضافتها للفاتورة الحالية' },
    { id: 'scanner', icon: '📷', label: 'ماسح الجرد', desc: 'جرد سريع بكاميرا الموبايل' },
    { id: 'items', icon: '📋', label: 'كشف الجرد', desc: 'أصناف الاستور والكميات المجرودة' },
    { id: 'catalog', icon: '🔍', label: 'دليل الأصناف', desc: 'البحث في كروت الأصناف' },
    { id: 'history', icon: '📑', label: 'سجل الفواتير', desc: 'كل الفواتير وتفاصيلها وتصديرها' },
    { id: 'import', icon: '📥', label: 'استيراد ملفات', desc: 'ملف فاتورة، PDF/صورة، أو مخزون' },
    { id: 'actions', icon: '⚙️', label: 'تحكم وترحيل', desc: 'إعدادات الجرد والترحيل' },
  ];
  const BAR = ['invoice', 'scanner', 'items', 'catalog'];
  const PAGE_VIEWS = ['scanner', 'items', 'catalog', 'actions'];
  const STOCK = ['scanner', 'items', 'actions'];
  const OWN_PAGES = { invoice: 'ms-view-invoice', history: 'ms-view-history', import: 'ms-view-import' };

  const $ = (id) => document.getElementById(id);
  const state = {
    section: 'scanner',
    invoice: null,
    scan: { code: '', at: 0, busy: false },
    camera: null,
    history: { rows: [], offset: 0, filter: 'all', loading: false },
  };

  function esc(v) {
    return String(v === null || v === undefined ? '' : v).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
  }

  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };
  const fmt = (n) => String(Math.round(num(n) * 100) / 100);

  // ---------------------------------------------------------------- requests

  // GET without the browser cache, or POST with a JSON body; the answer's JSON
  // with `success` false for a failed status, and an error for a main device
  // that is reconnecting.
  async function request(path, body) {
    const init = body === undefined ? { cache: 'no-store' } : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
    const res = await fetch(path, init);
    let data = {};
    try {
      data = await res.json();
    } catch {
      data = {};
    }
    if (!data || typeof data !== 'object') data = {};
    if (!res.ok && data.success !== false) data.success = false;
    if (data.offline_reconnecting) throw new Error(data.message || 'الخدمة غير متاحة مؤقتاً');
    return data;
  }

  const errText = (e) => (e && e.message) || String(e);

  // ---------------------------------------------------------------- toast

  let toastTimer = null;
  function toast(text, kind) {
    let t = $('ms-toast');
    if (!t) {
      t = document.createElement('div');
      t.id = 'ms-toast';
      t.dir = 'rtl';
      t.style.cssText =
        'position:fixed;left:50%;bottom:86px;transform:translateX(-50%);z-index:2147483500;max-width:90vw;padding:10px 16px;border-radius:14px;' +
        'font:bold 14px Cairo,Tahoma,sans-serif;color:#fff;box-shadow:0 8px 24px rgba(0,0,0,.4);transition:opacity .4s;text-align:center';
      document.body.appendChild(t);
    }
    t.textContent = text;
    t.style.background = kind === 'ok' ? '#15803d' : kind === 'err' ? '#b91c1c' : '#475569';
    t.style.opacity = '1';
    t.style.display = 'block';
    try {
      if (navigator.vibrate) navigator.vibrate(kind === 'err' ? [120, 60, 120] : 40);
    } catch {
      // no vibration here
    }
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      t.style.opacity = '0';
      toastTimer = setTimeout(() => (t.style.display = 'none'), 400);
    }, TOAST_MS);
  }

  // ---------------------------------------------------------------- markup

  const card = 'rounded-2xl border border-slate-800 bg-slate-900 p-3';
  const btn = 'rounded-xl px-3 py-2 text-sm font-bold text-white disabled:opacity-40';

  function invoicePage() {
    return (
      '<section id="ms-view-invoice" class="hidden space-y-2">' +
      '<div class="' + card + '"><div class="flex items-center justify-between gap-2"><div><p class="text-xs text-slate-400">الفاتورة الحالية</p>' +
      '<p id="ms-inv-no" class="text-lg font-extrabold text-white">—</p></div><span id="ms-inv-status" class="rounded-full px-3 py-1 text-xs font-bold"></span></div>' +
      '<div class="mt-2 grid grid-cols-3 gap-2 text-center">' +
      '<div class="rounded-xl bg-slate-950 py-1"><p class="text-[10px] text-slate-400">الأصناف</p><b id="ms-inv-items">0</b></div>' +
      '<div class="rounded-xl bg-slate-950 py-1"><p class="text-[10px] text-slate-400">العبوات</p><b id="ms-inv-packs">0</b></div>' +
      '<div class="rounded-xl bg-slate-950 py-1"><p class="text-[10px] text-slate-400">المبلغ</p><b id="ms-inv-amount">0</b></div></div></div>' +
      '<div class="' + card + ' space-y-2">' +
      '<div id="ms-inv-cam-wrap" class="hidden overflow-hidden rounded-xl bg-black"><div id="ms-inv-cam"></div>' +
      '<p id="ms-inv-last" class="bg-slate-950 px-2 py-1 text-center text-xs text-slate-300">وجّه الكاميرا على كود الداتا ماتريكس</p></div>' +
      '<button id="ms-inv-cam-btn" type="button" class="' + btn + ' w-full bg-indigo-600 py-3">📷 مسح العبوات بالكاميرا</button>' +
      '<div class="flex gap-2"><input id="ms-inv-code" type="text" dir="ltr" autocomplete="off" placeholder="أو الصق / امسح الكود هنا" class="min-w-0 flex-1 rounded-xl border border-slate-700 bg-slate-950 px-3 text-sm text-white placeholder:text-slate-500">' +
      '<button id="ms-inv-code-go" type="button" class="' + btn + ' bg-emerald-600">إضافة</button></div>' +
      '<div class="grid grid-cols-2 gap-2"><button id="ms-inv-manual-btn" type="button" class="' + btn + ' bg-slate-700">✍️ إضافة يدوية</button>' +
      '<button id="btn-trigger-inv-upload" type="button" class="' + btn + ' bg-slate-700">📄 فاتورة PDF/صورة</button></div></div>' +
      '<div class="' + card + '"><div class="flex items-center justify-between"><h3 class="font-extrabold">بنود الفاتورة</h3>' +
      '<button id="ms-inv-refresh" type="button" class="rounded-lg bg-slate-800 px-2 py-1 text-xs">🔄 تحديث</button></div>' +
      '<div id="ms-inv-lines" class="mt-2 space-y-2"></div></div>' +
      '<div class="grid grid-cols-2 gap-2 pb-2">' +
      '<button id="ms-inv-confirm" type="button" class="' + btn + ' bg-emerald-700">✅ اعتماد الفاتورة</button>' +
      '<button id="ms-inv-export" type="button" class="' + btn + ' bg-indigo-700">📊 تصدير Excel</button>' +
      '<button id="ms-inv-new" type="button" class="' + btn + ' bg-slate-700">➕ فاتورة جديدة</button>' +
      '<button id="ms-inv-clear" type="button" class="' + btn + ' bg-red-800">🗑️ مسح البنود</button></div>' +
      '</section>'
    );
  }

  function historyPage() {
    const tab = (f, label, on) =>
      '<button type="button" data-filter="' + f + '" class="ms-h-tab flex-1 rounded-xl py-2 text-sm font-bold ' + (on ? 'bg-indigo-600 text-white' : 'bg-slate-800 text-slate-300') + '">' + label + '</button>';
    return (
      '<section id="ms-view-history" class="hidden space-y-2">' +
      '<div class="flex gap-2">' + tab('all', 'الكل', true) + tab('draft', 'مسودات') + tab('confirmed', 'معتمدة') + '</div>' +
      '<input id="ms-h-q" type="search" autocomplete="off" placeholder="🔍 ابحث برقم الفاتورة" class="w-full rounded-xl border border-slate-700 bg-slate-900 px-3 py-2 text-sm text-white placeholder:text-slate-500">' +
      '<div id="ms-h-list" class="space-y-2"></div>' +
      '<button id="ms-h-more" type="button" class="' + btn + ' hidden w-full bg-slate-700">تحميل المزيد</button>' +
      '</section>'
    );
  }

  function importPage() {
    const item = (icon, title, desc, id, extra) =>
      '<button id="' + id + '" type="button" class="' + card + ' flex w-full items-start gap-3 text-right"><span class="text-3xl">' + icon + '</span>' +
      '<span class="min-w-0"><b class="block text-white">' + title + '</b><span class="block text-xs text-slate-400">' + desc + '</span></span></button>' + (extra || '');
    return (
      '<section id="ms-view-import" class="hidden space-y-2">' +
      item('📄', 'ملف فاتورة (Excel / CSV / TXT)', 'تفريغ بنود الملف في الفاتورة الحالية بالـ GTIN أو الكود', 'ms-imp-inv',
        '<input id="ms-imp-inv-file" type="file" accept=".xlsx,.xls,.csv,.txt" class="hidden">') +
      item('🤖', 'فاتورة مورد PDF أو صورة', 'صوّر الفاتورة والبرنامج يطلع الأصناف والكميات والباتش، وتراجعها قبل الإضافة', 'ms-imp-ai') +
      item('📦', 'المخزون العام', 'رفع ملف المخزون (Excel) — أي صنف يتمسح في أي ستور بيتطابق معاه', 'ms-imp-stock') +
      item('🗂️', 'استيراد كتالوج الأصناف', 'تحديث كروت الأصناف من ملف إكسيل (شاشة المطابقة الكاملة)', 'ms-imp-catalog') +
      '<div id="ms-imp-status" class="hidden rounded-2xl border-2 bg-slate-900 p-3 text-sm"></div>' +
      '</section>'
    );
  }

  function sheet(id, title, body) {
    return (
      '<div id="' + id + '" class="fixed inset-0 z-50 hidden"><div class="ms-sheet-backdrop absolute inset-0 bg-black/70"></div>' +
      '<div class="absolute bottom-0 left-0 right-0 max-h-[88vh] overflow-y-auto rounded-t-3xl bg-slate-900 p-4 pb-8">' +
      '<div class="flex items-center justify-between gap-2"><h3 class="ms-sheet-title font-extrabold text-white">' + title + '</h3>' +
      '<button type="button" class="ms-sheet-close rounded-lg bg-slate-800 px-3 py-1">✕</button></div>' + body + '</div></div>'
    );
  }

  const field = (id, placeholder, extra) =>
    '<input id="' + id + '" type="text" placeholder="' + placeholder + '" ' + (extra || '') + ' class="mt-2 w-full rounded-xl border border-slate-700 bg-slate-950 px-3 py-3 text-white placeholder:text-slate-500">';

  function manualSheet() {
    return sheet(
      'ms-manual',
      '✍️ إضافة صنف يدوياً',
      field('ms-m-gtin', 'GTIN أو كود الصنف أو الباركود', 'dir="ltr" inputmode="numeric"') +
        field('ms-m-batch', 'رقم التشغيلة (Batch)', 'dir="ltr"') +
        field('ms-m-exp', 'تاريخ الانتهاء (مثال 2027-04-16)', 'dir="ltr"') +
        field('ms-m-qty', 'الكمية', 'inputmode="numeric" value="1"') +
        '<button id="ms-m-go" type="button" class="' + btn + ' mt-3 w-full bg-emerald-600 py-3">➕ إضافة للفاتورة</button>',
    );
  }

  function detailsSheet() {
    return sheet('ms-hd', '…', '<div id="ms-hd-body" class="mt-2"></div>');
  }

  function drawer() {
    const entries = SECTIONS.map(
      (s) =>
        '<button type="button" data-section="' + s.id + '" class="ms-drawer-entry flex w-full items-start gap-3 rounded-xl px-3 py-2 text-right">' +
        '<span class="text-2xl">' + s.icon + '</span><span><b class="block text-white">' + s.label + '</b><span class="block text-xs text-slate-400">' + s.desc + '</span></span></button>',
    ).join('');
    return (
      '<div id="ms-drawer" class="fixed inset-0 z-50 hidden"><div id="ms-drawer-backdrop" class="absolute inset-0 bg-black/70"></div>' +
      '<aside class="absolute bottom-0 right-0 top-0 flex w-[84%] max-w-[330px] flex-col bg-slate-900 p-3 shadow-2xl">' +
      '<div class="flex items-center gap-2 border-b border-slate-800 pb-3"><span class="text-3xl">💊</span><div class="flex-1"><b class="block text-lg text-white">KESTOV</b>' +
      '<span class="text-xs text-slate-400">الجرد ومطابقة الفواتير</span></div><button id="ms-drawer-close" type="button" class="rounded-lg bg-slate-800 px-3 py-1">✕</button></div>' +
      '<div class="mt-2 flex-1 space-y-1 overflow-y-auto">' + entries + '</div>' +
      '<a href="/?desktop=1" class="mt-2 block rounded-xl bg-slate-800 px-3 py-3 text-center text-sm font-bold text-white">🖥️ نسخة الكمبيوتر الكاملة</a></aside></div>'
    );
  }

  function bottomBar() {
    const items = BAR.map((id) => SECTIONS.find((s) => s.id === id)).map(
      (s) => '<button type="button" data-section="' + s.id + '" class="ms-bottom-btn flex flex-col items-center py-2 font-bold text-slate-500"><span class="text-lg">' + s.icon + '</span>' + s.label + '</button>',
    );
    items.push('<button id="ms-more" type="button" class="flex flex-col items-center py-2 font-bold text-slate-500"><span class="text-lg">☰</span>كل الأقسام</button>');
    return '<nav id="ms-bottom" class="fixed bottom-0 left-0 right-0 z-30 grid grid-cols-5 border-t border-slate-800 bg-slate-900/95 pb-[env(safe-area-inset-bottom)] text-[11px]">' + items.join('') + '</nav>';
  }

  function buildShell(main) {
    main.insertAdjacentHTML('beforeend', invoicePage() + historyPage() + importPage());
    document.body.insertAdjacentHTML('beforeend', drawer() + bottomBar() + manualSheet() + detailsSheet());
    const style = document.createElement('style');
    style.textContent =
      '#mobile-bottom-nav{display:none !important}#btn-ai-invoice{display:none !important}' +
      '#ms-inv-cam video{width:100% !important;object-fit:cover}' +
      '@media (max-width:640px){#ai-inv{left:0 !important;right:0 !important;bottom:0 !important;top:auto !important;width:100% !important;max-width:100% !important;margin:0 !important}}';
    document.head.appendChild(style);
    const row = $('mobile-header-row');
    if (row) {
      const b = document.createElement('button');
      b.id = 'ms-menu-btn';
      b.type = 'button';
      b.title = 'الأقسام';
      b.className = 'rounded-xl bg-slate-800 px-3 py-2 text-lg';
      b.textContent = '☰';
      b.addEventListener('click', openDrawer);
      row.insertBefore(b, row.firstChild);
    }
    $('ms-drawer-backdrop').addEventListener('click', closeDrawer);
    $('ms-drawer-close').addEventListener('click', closeDrawer);
    document.querySelectorAll('#ms-drawer .ms-drawer-entry').forEach((e) =>
      e.addEventListener('click', () => {
        closeDrawer();
        go(e.dataset.section, false);
      }),
    );
    document.querySelectorAll('#ms-bottom .ms-bottom-btn').forEach((e) => e.addEventListener('click', () => go(e.dataset.section, false)));
    $('ms-more').addEventListener('click', openDrawer);
    for (const id of ['ms-manual', 'ms-hd']) {
      const s = $(id);
      s.querySelector('.ms-sheet-backdrop').addEventListener('click', () => closeSheet(id));
      s.querySelector('.ms-sheet-close').addEventListener('click', () => closeSheet(id));
    }
  }

  const openDrawer = () => $('ms-drawer').classList.remove('hidden');
  const closeDrawer = () => $('ms-drawer').classList.add('hidden');
  const openSheet = (id) => $(id).classList.remove('hidden');
  const closeSheet = (id) => $(id).classList.add('hidden');

  // ---------------------------------------------------------------- sections

  function showEl(id, on) {
    const e = $(id);
    if (e) e.style.display = on ? '' : 'none';
  }

  // `keepInvoice`: show the invoice already chosen instead of loading the active one.
  function go(id, keepInvoice) {
    const known = SECTIONS.find((s) => s.id === id);
    const stock = STOCK.includes(id);
    const prev = state.section;
    showEl('mobile-store-row', stock);
    showEl('mobile-stats-strip', stock);
    // The device module hides these on followers; they stay hidden there.
    for (const b of ['btn-toggle-torch', 'btn-open-new-store']) {
      const e = $(b);
      if (e && e.style.getPropertyPriority('display') !== 'important') e.style.display = stock || id === 'catalog' ? '' : 'none';
    }
    const title = $('mobile-header-title');
    if (title) title.textContent = known ? known.label : 'KESTOV';
    state.section = id;
    if (PAGE_VIEWS.includes(id)) {
      if (typeof window.switchView === 'function') window.switchView(id);
    } else {
      for (const v of PAGE_VIEWS) {
        const e = $('view-' + v);
        if (e) e.classList.add('hidden');
      }
    }
    for (const [sid, page] of Object.entries(OWN_PAGES)) $(page).classList.toggle('hidden', sid !== id);
    if (prev === 'scanner' && id !== 'scanner' && typeof window.stopMobileCamera === 'function') window.stopMobileCamera();
    if (id === 'scanner' && prev !== 'scanner') setTimeout(() => window.startMobileCamera && window.startMobileCamera(), 250);
    if (prev === 'invoice' && id !== 'invoice') stopInvoiceCamera();
    const barId = BAR.includes(id) ? id : 'more';
    document.querySelectorAll('#ms-bottom .ms-bottom-btn, #ms-more').forEach((b) => {
      const on = (b.dataset.section || 'more') === barId;
      b.classList.toggle('text-indigo-300', on);
      b.classList.toggle('text-slate-500', !on);
    });
    document.querySelectorAll('#ms-drawer .ms-drawer-entry').forEach((e) => e.classList.toggle('bg-indigo-950', e.dataset.section === id));
    if (id === 'invoice' && !keepInvoice) loadInvoice();
    if (id === 'history') loadHistory(true);
    window.scrollTo(0, 0);
    try {
      sessionStorage.setItem('ms_section', id);
    } catch {
      // the section is not remembered
    }
  }

  // ---------------------------------------------------------------- invoice

  const isDraft = (inv) => !!inv && inv.status === 'draft';
  const lineName = (l) => l.name_ar || l.name_en || l.product_name || l.product_code || '';

  function renderInvoice(inv) {
    if (!inv || inv.id === undefined || inv.id === null || inv.id === '') return;
    state.invoice = inv;
    window.activeInvoice = inv;
    const lines = Array.isArray(inv.lines) ? inv.lines : [];
    $('ms-inv-no').textContent = inv.invoice_number || '#' + inv.id;
    const st = $('ms-inv-status');
    const draft = isDraft(inv);
    st.textContent = draft ? 'مسودة' : 'معتمدة';
    st.className = 'rounded-full px-3 py-1 text-xs font-bold ' + (draft ? 'bg-amber-500/20 text-amber-300' : 'bg-emerald-500/20 text-emerald-300');
    $('ms-inv-items').textContent = fmt(lines.length);
    $('ms-inv-packs').textContent = fmt(lines.reduce((a, l) => a + num(l.quantity), 0));
    $('ms-inv-amount').textContent = fmt(lines.reduce((a, l) => a + num(l.quantity) * num(l.sales_price), 0));
    for (const id of ['ms-inv-cam-btn', 'ms-inv-code-go', 'ms-inv-manual-btn', 'ms-inv-confirm', 'ms-inv-clear']) $(id).disabled = !draft;
    if (!draft) stopInvoiceCamera();
    const box = $('ms-inv-lines');
    if (!lines.length) {
      box.innerHTML = '<div class="py-6 text-center text-slate-400"><div class="text-4xl">🧾</div><p class="text-sm">الفاتورة فاضية — امسح أول عبوة</p></div>';
      return;
    }
    const chip = (text) => '<span dir="ltr" class="rounded-full bg-slate-800 px-2 py-0.5 text-[11px] text-slate-300">' + esc(text) + '</span>';
    box.innerHTML = lines
      .slice()
      .reverse()
      .map((l) => {
        const name = lineName(l);
        const sub = l.name_ar && l.name_en ? '<p dir="ltr" class="text-right text-xs text-slate-400">' + esc(l.name_en) + '</p>' : '';
        const chips = [chip(l.product_code || ''), l.batch_number ? chip('باتش ' + l.batch_number) : '', l.expiry_date ? chip(l.expiry_date) : '', num(l.sales_price) ? chip(fmt(l.sales_price)) : ''].join('');
        const qty = draft
          ? '<div class="flex items-center gap-1"><button type="button" class="ms-l-step h-8 w-8 rounded-lg bg-slate-800 font-bold" data-step="-1">−</button>' +
            '<input type="number" min="1" class="ms-l-qty h-8 w-14 rounded-lg border border-slate-700 bg-slate-950 text-center text-sm text-white" value="' + esc(num(l.quantity)) + '">' +
            '<button type="button" class="ms-l-step h-8 w-8 rounded-lg bg-slate-800 font-bold" data-step="1">+</button>' +
            '<button type="button" class="ms-l-del h-8 w-8 rounded-lg bg-red-900/60" title="حذف">✕</button></div>'
          : '<b class="text-lg">' + esc(num(l.quantity)) + '</b>';
        return (
          '<div class="ms-line rounded-xl border border-slate-800 bg-slate-950 p-2" data-line="' + esc(l.id) + '"><div class="flex items-start justify-between gap-2">' +
          '<div class="min-w-0"><p class="break-words font-bold text-white">' + esc(name) + '</p>' + sub + '<div class="mt-1 flex flex-wrap gap-1">' + chips + '</div></div>' + qty + '</div></div>'
        );
      })
      .join('');
  }
  window.renderInvoice = renderInvoice;

  // Invoice answers may arrive out of order (a reload read beside a write still
  // being made): an answer is drawn only when no later request's answer has been
  // drawn, and a confirmed invoice is never put back as its draft.
  let invoiceSent = 0;
  let invoiceDrawn = 0;
  function drawInvoiceAnswer(ticket, inv) {
    if (ticket < invoiceDrawn || !inv || inv.id === undefined || inv.id === null) return;
    const shown = state.invoice;
    if (shown && String(shown.id) === String(inv.id) && !isDraft(shown) && isDraft(inv)) return;
    invoiceDrawn = ticket;
    renderInvoice(inv);
  }

  async function loadInvoice() {
    const ticket = ++invoiceSent;
    try {
      const data = await request('/api/invoice/active');
      if (data.invoice) drawInvoiceAnswer(ticket, data.invoice);
      else if (data.success === false) toast(data.message || 'تعذر التنفيذ', 'err');
    } catch (e) {
      toast(errText(e), 'err');
    }
  }

  // The invoice shown, read again by its id: a change pushed by another device
  // must not swap an older draft opened from the history, or one just
  // confirmed, for the newest draft.
  async function reloadShownInvoice() {
    const id = state.invoice && state.invoice.id;
    if (id === undefined || id === null) return loadInvoice();
    const ticket = ++invoiceSent;
    try {
      const data = await request('/api/invoices/get?id=' + encodeURIComponent(id));
      if (data.invoice && state.invoice && String(state.invoice.id) === String(id)) drawInvoiceAnswer(ticket, data.invoice);
    } catch (e) {
      toast(errText(e), 'err');
    }
  }

  // One write on the current invoice; `okText` null asks for no toast.
  async function invoiceAction(path, extra, okText) {
    const ticket = ++invoiceSent;
    try {
      const data = await request(path, { invoice_id: state.invoice ? state.invoice.id : 0, user_name: USER, ...(extra || {}) });
      if (data.invoice) drawInvoiceAnswer(ticket, data.invoice);
      if (data.success === false) toast(data.message || 'تعذر التنفيذ', 'err');
      else if (okText !== null) toast(okText || data.message || 'تم', 'ok');
      return data;
    } catch (e) {
      toast(errText(e), 'err');
      return { success: false };
    }
  }

  async function scanPackage(raw, fromField) {
    const code = String(raw === null || raw === undefined ? '' : raw).trim();
    if (!code || state.scan.busy) return;
    const now = Date.now();
    if (!fromField && code === state.scan.code && now - state.scan.at < INV_SAME_CODE_MS) return;
    state.scan.code = fromField ? '' : code;
    state.scan.at = now;
    state.scan.busy = true;
    try {
      const data = await invoiceAction('/api/invoice/scan', { qr_text: code, code, quantity: 1 }, null);
      const p = data.product || {};
      const name = data.name || p.name_ar || p.name_en || data.gtin || '';
      const last = $('ms-inv-last');
      if (data.success) {
        toast('✅ ' + (name ? name + ' — ' : '') + (data.message || 'تمت الإضافة'), 'ok');
        last.textContent = '✅ ' + (name || 'تمت الإضافة');
      } else {
        last.textContent = '⚠️ ' + (data.message || 'تعذرت الإضافة');
      }
    } finally {
      state.scan.busy = false;
    }
  }

  function sendField() {
    const input = $('ms-inv-code');
    const text = input.value;
    input.value = '';
    state.scan.code = '';
    scanPackage(text, true);
  }

  async function startInvoiceCamera() {
    if (typeof window.Html5Qrcode === 'undefined') return toast('الكاميرا غير متاحة على هذا الجهاز', 'err');
    if (state.camera) return;
    $('ms-inv-cam-wrap').classList.remove('hidden');
    $('ms-inv-cam-btn').textContent = '⏹️ إيقاف الكاميرا';
    const F = window.Html5QrcodeSupportedFormats || {};
    const formats = ['DATA_MATRIX', 'QR_CODE', 'EAN_13', 'CODE_128'].map((f) => F[f]).filter((f) => f !== undefined);
    let cam;
    try {
      cam = new window.Html5Qrcode('ms-inv-cam', { formatsToSupport: formats, verbose: false, experimentalFeatures: { useBarCodeDetectorIfSupported: true } });
    } catch {
      cam = new window.Html5Qrcode('ms-inv-cam');
    }
    state.camera = cam;
    try {
      await cam.start(
        { facingMode: 'environment' },
        { fps: 12, qrbox: (w, h) => {
          const side = Math.floor(Math.min(w, h) * 0.7);
          return { width: side, height: side };
        } },
        (text) => scanPackage(text, false),
        () => {},
      );
      // The page's worker reads the box, and the library draws no frames.
      const video = $('ms-inv-cam').querySelector('video');
      if (state.camera === cam && typeof window.mpLibraryReadsVideo === 'function') window.mpLibraryReadsVideo(cam, video, true);
    } catch (e) {
      toast('تعذر تشغيل الكاميرا: ' + errText(e), 'err');
      stopInvoiceCamera();
    }
  }

  async function stopInvoiceCamera() {
    const cam = state.camera;
    state.camera = null;
    if (cam) {
      try {
        if (cam.isScanning) await cam.stop();
      } catch {
        // stopped already
      }
      try {
        cam.clear();
      } catch {
        // nothing drawn
      }
    }
    const wrap = $('ms-inv-cam-wrap');
    if (wrap) wrap.classList.add('hidden');
    const b = $('ms-inv-cam-btn');
    if (b) b.textContent = '📷 مسح العبوات بالكاميرا';
  }

  async function manualAdd() {
    const gtin = $('ms-m-gtin').value.trim();
    if (!gtin) return toast('اكتب GTIN أو كود الصنف', 'err');
    const qty = $('ms-m-qty').value.trim();
    const data = await invoiceAction('/api/invoice/manual-item', { gtin, batch: $('ms-m-batch').value.trim(), expiry: $('ms-m-exp').value.trim(), quantity: qty || 1 });
    if (data.success === false) return;
    closeSheet('ms-manual');
    for (const id of ['ms-m-gtin', 'ms-m-batch', 'ms-m-exp']) $(id).value = '';
    $('ms-m-qty').value = '1';
  }

  async function exportInvoice(inv) {
    if (!inv || inv.id === undefined || inv.id === null) return;
    if (!window.KestovExcel || typeof window.KestovExcel.exportFromUrl !== 'function') return toast('تصدير الإكسيل غير متاح', 'err');
    toast('⏳ جاري تجهيز ملف الإكسيل…', 'info');
    try {
      await window.KestovExcel.exportFromUrl('/api/invoice/export-excel?id=' + encodeURIComponent(inv.id), 'Invoice_' + (inv.invoice_number || inv.id) + '.xlsx');
      toast('✅ تم حفظ الملف في التنزيلات', 'ok');
    } catch (e) {
      toast('تعذر التصدير: ' + errText(e), 'err');
    }
  }

  function wireInvoice() {
    $('ms-inv-cam-btn').addEventListener('click', () => (state.camera ? stopInvoiceCamera() : startInvoiceCamera()));
    $('ms-inv-code-go').addEventListener('click', sendField);
    $('ms-inv-code').addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        sendField();
      }
    });
    $('ms-inv-manual-btn').addEventListener('click', () => openSheet('ms-manual'));
    $('ms-m-go').addEventListener('click', manualAdd);
    $('btn-trigger-inv-upload').addEventListener('click', () => {
      const reader = $('btn-ai-invoice');
      if (reader) reader.click();
      else toast('جاري تحميل قارئ الفواتير… حاول تاني بعد ثانية', 'info');
    });
    $('ms-inv-refresh').addEventListener('click', loadInvoice);
    $('ms-inv-confirm').addEventListener('click', () => {
      const inv = state.invoice;
      if (!inv || !(inv.lines || []).length) return toast('الفاتورة فاضية', 'err');
      if (!confirm('اعتماد الفاتورة' + ' ' + (inv.invoice_number || inv.id) + '؟ بعد الاعتماد مش هينفع تضيف عليها.')) return;
      invoiceAction('/api/invoice/confirm', {}, '✅ تم اعتماد الفاتورة');
    });
    $('ms-inv-new').addEventListener('click', async () => {
      if (!confirm('فتح فاتورة جديدة؟ الفاتورة الحالية هتفضل محفوظة في السجل.')) return;
      const ticket = ++invoiceSent;
      try {
        const data = await request('/api/invoice/new', { user_name: USER });
        if (data.success === false || !data.invoice) return toast(data.message || 'تعذر التنفيذ', 'err');
        drawInvoiceAnswer(ticket, data.invoice);
        toast('تم فتح فاتورة جديدة' + ' ' + (data.invoice.invoice_number || data.invoice.id), 'ok');
      } catch (e) {
        toast(errText(e), 'err');
      }
    });
    $('ms-inv-clear').addEventListener('click', () => {
      if (!confirm('مسح كل بنود الفاتورة الحالية؟')) return;
      invoiceAction('/api/invoice/clear-lines', {}, 'تم مسح البنود');
    });
    $('ms-inv-export').addEventListener('click', () => exportInvoice(state.invoice));
    const lines = $('ms-inv-lines');
    lines.addEventListener('click', (e) => {
      const row = e.target.closest('.ms-line');
      if (!row) return;
      const lineId = Number(row.dataset.line);
      if (e.target.closest('.ms-l-del')) {
        if (!confirm('حذف الصنف ده من الفاتورة؟')) return;
        invoiceAction('/api/invoice/delete-line', { line_id: lineId }, 'تم الحذف');
        return;
      }
      const step = e.target.closest('.ms-l-step');
      if (step) {
        const input = row.querySelector('.ms-l-qty');
        const quantity = Math.max(1, (parseInt(input.value, 10) || 0) + Number(step.dataset.step));
        input.value = quantity;
        invoiceAction('/api/invoice/update-line-qty', { line_id: lineId, quantity }, null);
      }
    });
    lines.addEventListener('change', (e) => {
      if (!e.target.classList.contains('ms-l-qty')) return;
      const row = e.target.closest('.ms-line');
      const quantity = parseInt(e.target.value, 10) || 1;
      invoiceAction('/api/invoice/update-line-qty', { line_id: Number(row.dataset.line), quantity }, 'تم تعديل الكمية');
    });
    if (window.KestovRealtime && typeof window.KestovRealtime.onEvent === 'function') {
      window.KestovRealtime.onEvent((ev) => {
        if (!ev || ev.type !== 'invoice_updated' || state.section !== 'invoice' || state.scan.busy || !state.invoice) return;
        const p = ev.payload || {};
        if (String(p.invoice_id) === String(state.invoice.id)) reloadShownInvoice();
      });
    }
  }

  // ---------------------------------------------------------------- history

  async function loadHistory(fromStart) {
    const h = state.history;
    if (h.loading) return;
    if (fromStart) {
      h.rows = [];
      h.offset = 0;
    }
    h.loading = true;
    const more = $('ms-h-more');
    more.disabled = true;
    try {
      const data = await request('/api/invoices/list?limit=' + HISTORY_PAGE + '&offset=' + h.offset);
      if (data.success === false) throw new Error(data.message || 'تعذر التنفيذ');
      const got = Array.isArray(data.invoices) ? data.invoices : [];
      h.rows = h.rows.concat(got);
      h.offset = h.rows.length;
      more.classList.toggle('hidden', got.length < HISTORY_PAGE);
      drawHistory();
    } catch (e) {
      toast(errText(e), 'err');
    } finally {
      h.loading = false;
      more.disabled = false;
    }
  }

  function drawHistory() {
    const h = state.history;
    const q = $('ms-h-q').value.trim().toLowerCase();
    const rows = h.rows.filter((r) => (h.filter === 'all' || r.status === h.filter) && String(r.invoice_number || '').toLowerCase().includes(q));
    const box = $('ms-h-list');
    if (!rows.length) {
      box.innerHTML = '<p class="py-6 text-center text-sm text-slate-400">مافيش فواتير</p>';
      return;
    }
    box.innerHTML = rows
      .map((r) => {
        const draft = r.status === 'draft';
        const chip = '<span class="rounded-full px-2 py-0.5 text-xs font-bold ' + (draft ? 'bg-amber-500/20 text-amber-300">مسودة' : 'bg-emerald-500/20 text-emerald-300">معتمدة') + '</span>';
        const info = draft && !num(r.total_items)
          ? '<p class="text-xs text-slate-400">اضغط لعرض البنود</p>'
          : '<p class="text-xs text-slate-300">📦 ' + esc(num(r.total_items)) + ' صنف · 🧮 ' + esc(num(r.total_packages)) + ' عبوة</p>';
        return (
          '<button type="button" class="ms-h-card ' + card + ' block w-full text-right" data-id="' + esc(r.id) + '">' +
          '<div class="flex items-center justify-between"><b class="text-white">' + esc(r.invoice_number || '#' + r.id) + '</b>' + chip + '</div>' +
          '<p class="text-xs text-slate-400">📅 ' + esc(r.invoice_date || '') + '</p>' + info +
          (r.notes ? '<p class="text-xs text-slate-500">' + esc(r.notes) + '</p>' : '') + '</button>'
        );
      })
      .join('');
  }

  async function openDetails(id) {
    const s = $('ms-hd');
    const title = s.querySelector('.ms-sheet-title');
    const body = $('ms-hd-body');
    title.textContent = '…';
    body.innerHTML = '<p class="py-6 text-center text-sm text-slate-400">⏳ جاري التحميل…</p>';
    openSheet('ms-hd');
    try {
      const data = await request('/api/invoices/get?id=' + encodeURIComponent(id));
      const inv = data.invoice;
      if (!inv) {
        body.innerHTML = '<p class="py-6 text-center text-sm text-slate-400">الفاتورة غير موجودة</p>';
        return;
      }
      const lines = Array.isArray(inv.lines) ? inv.lines : [];
      title.textContent = inv.invoice_number || '#' + inv.id;
      const cell = (label, value) => '<div class="rounded-xl bg-slate-950 py-1 text-center"><p class="text-[10px] text-slate-400">' + label + '</p><b>' + esc(value) + '</b></div>';
      const list = lines.length
        ? lines
            .map(
              (l) =>
                '<div class="rounded-xl border border-slate-800 bg-slate-950 p-2"><div class="flex justify-between gap-2"><b class="break-words text-white">' + esc(l.name_ar || l.name_en || l.product_code || '') +
                '</b><b>×' + esc(num(l.quantity)) + '</b></div><p dir="ltr" class="text-right text-xs text-slate-400">' +
                esc([l.product_code, l.batch_number, l.expiry_date].filter(Boolean).join(' · ')) + '</p></div>',
            )
            .join('')
        : '<p class="py-4 text-center text-sm text-slate-400">الفاتورة فاضية</p>';
      body.innerHTML =
        '<div class="grid grid-cols-3 gap-2">' + cell('التاريخ', inv.invoice_date || '') + cell('الأصناف', lines.length) + cell('العبوات', fmt(lines.reduce((a, l) => a + num(l.quantity), 0))) + '</div>' +
        '<div class="mt-2 space-y-2">' + list + '</div>' +
        '<div class="mt-3 grid grid-cols-2 gap-2"><button id="ms-hd-export" type="button" class="' + btn + ' bg-indigo-700">📊 تصدير Excel</button>' +
        (isDraft(inv) ? '<button id="ms-hd-open" type="button" class="' + btn + ' bg-emerald-700">🧾 فتحها في الفاتورة</button>' : '') + '</div>';
      $('ms-hd-export').addEventListener('click', () => exportInvoice(inv));
      const open = $('ms-hd-open');
      if (open) {
        open.addEventListener('click', () => {
          closeSheet('ms-hd');
          drawInvoiceAnswer(++invoiceSent, inv);
          go('invoice', true);
        });
      }
    } catch (e) {
      body.innerHTML = '';
      toast(errText(e), 'err');
    }
  }

  function wireHistory() {
    document.querySelectorAll('#ms-view-history .ms-h-tab').forEach((t) =>
      t.addEventListener('click', () => {
        state.history.filter = t.dataset.filter;
        document.querySelectorAll('#ms-view-history .ms-h-tab').forEach((o) => {
          const on = o === t;
          o.classList.toggle('bg-indigo-600', on);
          o.classList.toggle('text-white', on);
          o.classList.toggle('bg-slate-800', !on);
          o.classList.toggle('text-slate-300', !on);
        });
        drawHistory();
      }),
    );
    $('ms-h-q').addEventListener('input', drawHistory);
    $('ms-h-more').addEventListener('click', () => loadHistory(false));
    $('ms-h-list').addEventListener('click', (e) => {
      const c = e.target.closest('.ms-h-card');
      if (c) openDetails(c.dataset.id);
    });
  }

  // ---------------------------------------------------------------- import

  function importStatus(text, kind) {
    const s = $('ms-imp-status');
    s.classList.remove('hidden');
    s.textContent = text;
    s.style.borderColor = kind === 'err' ? '#dc2626' : kind === 'ok' ? '#16a34a' : '#475569';
  }

  async function importInvoiceFile(file) {
    importStatus('⏳ جاري قراءة' + ' ' + file.name + ' ' + 'وتفريغه في الفاتورة…');
    try {
      if (!state.invoice) await loadInvoice();
      const ticket = ++invoiceSent;
      const form = new FormData();
      form.append('file', file);
      if (state.invoice) form.append('invoice_id', String(state.invoice.id));
      form.append('user_name', USER);
      const res = await fetch('/api/invoice/upload-file', { method: 'POST', body: form });
      let data = {};
      try {
        data = await res.json();
      } catch {
        data = {};
      }
      if (!res.ok || !data || data.success === false) throw new Error((data && data.message) || 'HTTP ' + res.status);
      if (data.invoice) drawInvoiceAnswer(ticket, data.invoice);
      importStatus('✅ ' + (data.message || 'تم تفريغ' + ' ' + num(data.imported_count) + ' ' + 'عبوة'), 'ok');
      toast('✅ تم تفريغ الملف في الفاتورة', 'ok');
    } catch (e) {
      importStatus('❌ ' + errText(e), 'err');
    }
  }

  function wireImport() {
    const file = $('ms-imp-inv-file');
    $('ms-imp-inv').addEventListener('click', () => file.click());
    file.addEventListener('change', () => {
      const f = file.files && file.files[0];
      file.value = '';
      if (f) importInvoiceFile(f);
    });
    $('ms-imp-ai').addEventListener('click', () => {
      go('invoice');
      setTimeout(() => $('btn-trigger-inv-upload').click(), 150);
    });
    $('ms-imp-stock').addEventListener('click', () => {
      if (window.KestovProfiles && typeof window.KestovProfiles.open === 'function') window.KestovProfiles.open();
    });
    $('ms-imp-catalog').addEventListener('click', () => {
      if (confirm('استيراد الكتالوج بيحتاج شاشة المطابقة الكاملة (أعمدة كتير). أفتحها في نسخة الكمبيوتر؟')) location.href = '/?desktop=1#import';
    });
  }

  // ---------------------------------------------------------------- start-up

  let started = false;
  function start() {
    if (started) return;
    started = true;
    const main = document.querySelector('main');
    if (!main || $('ms-view-invoice')) return;
    buildShell(main);
    wireInvoice();
    wireHistory();
    wireImport();
    let wanted = '';
    try {
      wanted = new URLSearchParams(location.search).get('section') || sessionStorage.getItem('ms_section') || '';
    } catch {
      wanted = '';
    }
    const first = SECTIONS.some((s) => s.id === wanted) ? wanted : 'scanner';
    const pageStart = window.startMobileCamera;
    if (typeof pageStart === 'function') {
      window.startMobileCamera = function () {
        if (state.section !== 'scanner') return undefined;
        return pageStart.apply(this, arguments);
      };
    }
    state.section = 'scanner';
    go(first);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();
