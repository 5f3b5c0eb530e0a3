// Invoice reading from PDF files and photos, without the internet: the page
// prepares each page (its text when the PDF carries real text, else a JPEG of
// the page), the main device reads it and matches each line to a product card,
// and the user reviews the lines in a dialog before they are added to the
// shown invoice. Publishes KestovInvoiceAI and places its button beside the
// invoice-file button.
(function () {
  'use strict';
  if (window.KestovInvoiceAI) return;

  const PDF_URL = '/vendor/pdf.min.js';
  const PDF_WORKER_URL = '/vendor/pdf.worker.min.js';
  // A page with less text than this is a scan: its picture is read instead.
  const MIN_TEXT = 200;
  // Pictures are sent at most this large, which keeps each request small.
  const MAX_SIDE = 1600;
  const JPEG_QUALITY = 0.82;
  const PDF_SCALE = 2;
  const PLACE_RETRY_MS = 500;
  const PLACE_GIVE_UP_MS = 20000;
  const CLOSE_AFTER_MS = 1500;

  const state = { pages: [], lines: [] };
  let dialog = null;

  // ---------------------------------------------------------------- helpers

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'style') node.style.cssText = v;
      else node.setAttribute(k, v === true ? '' : v);
    }
    for (const c of children) if (c !== null && c !== undefined && c !== false) node.append(c.nodeType ? c : document.createTextNode(String(c)));
    return node;
  }

  // The page's shown invoice and its drawing function; page scripts declare
  // them at their top level (a let is not a property of window).
  /* global activeInvoice, renderInvoice */
  const shownInvoice = () => (typeof activeInvoice !== 'undefined' ? activeInvoice : window.activeInvoice);
  const invoiceDrawer = () => (typeof renderInvoice !== 'undefined' ? renderInvoice : window.renderInvoice);

  async function post(path, body) {
    const res = await window.fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    let data = null;
    try {
      data = await res.json();
    } catch {
      data = null;
    }
    if (!res.ok || !data || data.success === false) throw new Error((data && data.message) || 'خطأ من الجهاز الرئيسي (HTTP ' + res.status + ')');
    return data;
  }

  // ---------------------------------------------------------------- pages

  let pdfLoad = null;
  function pdfLibrary() {
    if (!pdfLoad) {
      pdfLoad = import(PDF_URL).then(
        (lib) => {
          lib.GlobalWorkerOptions.workerSrc = PDF_WORKER_URL;
          return lib;
        },
        () => {
          pdfLoad = null;
          throw new Error('تعذر تحميل قارئ PDF');
        },
      );
    }
    return pdfLoad;
  }

  // A PDF page's text: items joined, line ends kept, blanks squeezed.
  function pageText(content) {
    let out = '';
    for (const item of content.items || []) {
      if (typeof item.str !== 'string') continue;
      out += item.str + (item.hasEOL ? '\n' : ' ');
    }
    return out.replace(/[ \t]+/g, ' ').replace(/ *\n */g, '\n').trim();
  }

  const isPdf = (file) => /\.pdf$/i.test(file.name || '') || file.type === 'application/pdf';

  async function preparePages(file) {
    if (isPdf(file)) {
      const lib = await pdfLibrary();
      // Script evaluation off: a PDF from outside never runs code in the page.
      const task = lib.getDocument({ data: new Uint8Array(await file.arrayBuffer()), isEvalSupported: false, enableXfa: false });
      const doc = await task.promise;
      const pages = [];
      for (let n = 1; n <= doc.numPages; n++) {
        const page = await doc.getPage(n);
        const text = pageText(await page.getTextContent());
        const viewport = page.getViewport({ scale: PDF_SCALE });
        const canvas = document.createElement('canvas');
        canvas.width = Math.round(viewport.width);
        canvas.height = Math.round(viewport.height);
        await page.render({ canvasContext: canvas.getContext('2d'), viewport, canvas }).promise;
        pages.push({ label: 'صفحة ' + n, text: text.length > MIN_TEXT ? text : '', image: canvas });
      }
      task.destroy();
      return pages;
    }
    // Photos stand upright: their stored orientation is applied.
    const bitmap = await createImageBitmap(file, { imageOrientation: 'from-image' });
    const canvas = document.createElement('canvas');
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    canvas.getContext('2d').drawImage(bitmap, 0, 0);
    bitmap.close && bitmap.close();
    return [{ label: file.name || 'صورة', text: '', image: canvas }];
  }

  // The page's picture as a JPEG data URL: at most 1600 pixels on its longer side, on white.
  function toJpeg(image, rotate) {
    const scale = Math.min(1, MAX_SIDE / Math.max(image.width, image.height, 1));
    const w = Math.round(image.width * scale);
    const h = Math.round(image.height * scale);
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, w, h);
    if (rotate) {
      ctx.translate(w / 2, h / 2);
      ctx.rotate(Math.PI);
      ctx.translate(-w / 2, -h / 2);
    }
    ctx.drawImage(image, 0, 0, w, h);
    return canvas.toDataURL('image/jpeg', JPEG_QUALITY);
  }

  function reviewLine(item, label) {
    const total = Number(item.qty) + (Number(item.bonus) || 0);
    const match = item.match && item.match.code ? item.match : null;
    return {
      ...item,
      page: label,
      product_code: match ? String(match.code) : '',
      include: !!match,
      quantity: Number.isFinite(total) ? Math.max(1, Math.round(total)) : 1,
      expiry: item.expiry_norm || item.expiry || '',
    };
  }

  async function readPage(page, rotate) {
    const body = page.text && !rotate ? { text: page.text } : { image: toJpeg(page.image, rotate) };
    const answer = await post('/api/invoice/ai/extract', body);
    return (answer.items || []).map((item) => reviewLine(item, page.label));
  }

  // ---------------------------------------------------------------- dialog

  const STYLE = `
#ai-inv{position:fixed;inset:0;z-index:2147483100;background:rgba(15,23,42,.6);display:none;font-family:Cairo,Tahoma,sans-serif}
#ai-inv.ai-open{display:flex;align-items:stretch;justify-content:center}
#ai-inv .ai-box{background:#fff;margin:16px;border-radius:16px;display:flex;flex-direction:column;width:min(1200px,100%);overflow:hidden;color:#0f172a}
#ai-inv .ai-head{display:flex;justify-content:space-between;align-items:center;padding:12px 16px;background:#0f172a;color:#fff;font-weight:800;gap:8px}
#ai-inv .ai-head button{border:0;border-radius:8px;padding:6px 12px;font:inherit;cursor:pointer}
#ai-inv .ai-body{flex:1;overflow:auto;padding:12px 16px}
#ai-status{font-weight:700;margin-bottom:10px;white-space:pre-wrap}
#ai-table{width:100%;border-collapse:collapse;font-size:13px;table-layout:auto}
#ai-table th{background:#f1f5f9;color:#334155;font-weight:800;padding:6px;text-align:right;position:sticky;top:0;border:0}
#ai-table td{padding:6px;border:0;border-bottom:1px solid #e2e8f0;vertical-align:top;color:#0f172a;font-size:13px}
#ai-table tr.ai-medium td{background:#fffbeb}
#ai-table tr.ai-none td{background:#fef2f2}
#ai-table tr.ai-out{opacity:.45}
#ai-table input[type=text],#ai-table input[type=number],#ai-table select{font:inherit;border:1px solid #cbd5e1;border-radius:6px;padding:3px 6px;width:100%;min-width:90px}
#ai-table .ai-small{font-size:11px;color:#64748b;direction:ltr;text-align:right}
#ai-table .ai-tag{display:inline-block;border-radius:999px;padding:0 8px;font-size:11px;font-weight:800;margin-bottom:4px}
#ai-table .ai-high{background:#dcfce7;color:#15803d}
#ai-table .ai-mid{background:#fef3c7;color:#92400e}
#ai-table .ai-low{background:#fee2e2;color:#b91c1c}
#ai-inv .ai-foot{display:flex;flex-wrap:wrap;gap:8px;align-items:center;padding:10px 16px;border-top:1px solid #e2e8f0;background:#f8fafc;font-size:13px}
#ai-inv .ai-foot button{border:0;border-radius:10px;padding:8px 12px;font:inherit;font-weight:700;cursor:pointer;background:#e2e8f0}
#ai-add{background:#16a34a !important;color:#fff;margin-inline-start:auto}`;

  function buildDialog() {
    const style = el('style');
    style.textContent = STYLE;
    document.head.appendChild(style);
    const close = el('button', { type: 'button' }, '✕ إغلاق');
    close.addEventListener('click', hide);
    const add = el('button', { type: 'button', id: 'ai-add' }, '➕ إضافة الأسطر المحددة للفاتورة');
    add.addEventListener('click', addToInvoice);
    dialog = el(
      'div',
      { id: 'ai-inv', dir: 'rtl' },
      el(
        'div',
        { class: 'ai-box' },
        el('div', { class: 'ai-head' }, el('span', {}, '📄 قراءة فاتورة مورد (PDF / صورة) — راجع قبل الإضافة'), close),
        el('div', { class: 'ai-body' }, el('div', { id: 'ai-status' }), el('table', { id: 'ai-table' })),
        el('div', { class: 'ai-foot' }, el('span', {}, '🟩 مطابقة مؤكدة · 🟨 راجعها · 🟥 لم يتم العثور على الصنف (اختره يدوياً أو اتركه)'), el('span', { id: 'ai-rot' }), add),
      ),
    );
    document.body.appendChild(dialog);
  }

  const status = (text) => {
    document.getElementById('ai-status').textContent = text;
  };
  function hide() {
    if (dialog) dialog.classList.remove('ai-open');
  }

  const TAGS = { high: ['مؤكد', 'ai-high'], medium: ['راجع', 'ai-mid'] };

  function matchCell(line) {
    const confidence = line.match && line.match.confidence;
    const [tag, cls] = TAGS[confidence] || ['غير موجود', 'ai-low'];
    const select = el('select', {}, el('option', { value: '' }, '— بدون مطابقة —'));
    const listed = new Set();
    for (const c of [line.match].concat(line.candidates || [])) {
      if (!c || !c.code || listed.has(String(c.code))) continue;
      listed.add(String(c.code));
      select.append(el('option', { value: String(c.code) }, String(c.name_en || '') + ' [' + String(c.code) + ']'));
    }
    select.value = line.product_code;
    select.addEventListener('change', () => {
      line.product_code = select.value;
      line.include = !!select.value;
      drawTable();
    });
    const typed = el('input', { type: 'text', placeholder: 'أو اكتب كود الصنف' });
    typed.addEventListener('change', () => {
      const code = typed.value.trim();
      if (code) {
        line.product_code = code;
        line.include = true;
      }
      drawTable();
    });
    return el('td', {}, el('span', { class: 'ai-tag ' + cls }, tag), select, typed);
  }

  function drawTable() {
    const table = document.getElementById('ai-table');
    table.replaceChildren();
    const head = el('tr');
    for (const h of ['✓', 'الصفحة', 'الصنف في الفاتورة', 'كرت الصنف المطابق', 'الكمية', 'التشغيلة', 'الصلاحية', 'سعر الوحدة']) head.append(el('th', {}, h));
    table.append(el('thead', {}, head));
    const body = el('tbody');
    if (!state.lines.length) body.append(el('tr', {}, el('td', { colspan: 8, style: 'text-align:center;padding:16px' }, 'لم يتم العثور على أسطر أصناف.')));
    for (const line of state.lines) {
      const confidence = line.match && line.match.confidence;
      const cls = [confidence === 'medium' ? 'ai-medium' : !line.match ? 'ai-none' : '', line.include ? '' : 'ai-out'].filter(Boolean).join(' ');
      const check = el('input', { type: 'checkbox' });
      check.checked = !!line.include;
      check.addEventListener('change', () => {
        line.include = check.checked;
        drawTable();
      });
      const parts = [line.code ? 'كود: ' + line.code : '', line.gtin ? 'GTIN: ' + line.gtin : ''].filter(Boolean);
      const qty = el('input', { type: 'number', min: '1', step: '1', value: String(line.quantity) });
      qty.addEventListener('change', () => {
        line.quantity = qty.value;
        drawTable();
      });
      const qtyCell = el('td', {}, qty);
      if (Number(line.bonus) > 0) qtyCell.append(el('div', { class: 'ai-small' }, 'منها بونص ' + line.bonus));
      const field = (key) => {
        const input = el('input', { type: 'text', value: String(line[key] ?? '') });
        input.addEventListener('change', () => {
          line[key] = input.value;
          drawTable();
        });
        return el('td', {}, input);
      };
      body.append(
        el(
          'tr',
          { class: cls || null },
          el('td', {}, check),
          el('td', {}, line.page),
          el('td', {}, el('b', {}, String(line.name ?? '')), parts.length ? el('div', { class: 'ai-small' }, parts.join(' · ')) : null),
          matchCell(line),
          qtyCell,
          field('batch'),
          field('expiry'),
          el('td', {}, String(line.unit_price ?? '')),
        ),
      );
    }
    table.append(body);
  }

  function drawRotations() {
    const box = document.getElementById('ai-rot');
    box.replaceChildren();
    for (const page of state.pages) {
      const b = el('button', { type: 'button', title: 'إذا كانت الصفحة مقلوبة' }, '🔄 تدوير ' + page.label + ' وإعادة القراءة');
      b.addEventListener('click', () => rotatePage(page));
      box.append(b);
    }
  }

  async function rotatePage(page) {
    status('⏳ جاري إعادة قراءة ' + page.label + ' بعد التدوير…');
    try {
      const lines = await readPage(page, true);
      state.lines = state.lines.filter((l) => l.page !== page.label).concat(lines);
      drawTable();
      status('✅ تمت إعادة القراءة: ' + lines.length + ' سطر في ' + page.label);
    } catch (err) {
      status('❌ ' + ((err && err.message) || err));
    }
  }

  // Reads every file into review lines, page by page.
  async function start(files) {
    if (!dialog) buildDialog();
    dialog.classList.add('ai-open');
    state.pages = [];
    state.lines = [];
    drawTable();
    drawRotations();
    status('');
    try {
      for (const file of Array.from(files || [])) {
        status('⏳ جاري تجهيز ' + (file.name || '') + '…');
        state.pages.push(...(await preparePages(file)));
      }
      drawRotations();
      for (let i = 0; i < state.pages.length; i++) {
        const page = state.pages[i];
        status('⏳ جاري قراءة ' + page.label + ' (' + (i + 1) + ' من ' + state.pages.length + ') قراءة محلية… ثوانٍ قليلة');
        state.lines.push(...(await readPage(page, false)));
        drawTable();
      }
      const included = state.lines.filter((l) => l.include).length;
      status('✅ تمت القراءة: ' + state.lines.length + ' سطر، منها ' + included + ' مطابقة مع كروت الأصناف. راجع الأسطر ثم اضغط "إضافة".');
    } catch (err) {
      drawRotations();
      status('❌ تعذرت القراءة: ' + ((err && err.message) || err));
    }
  }

  async function addToInvoice() {
    const lines = state.lines
      .filter((l) => l.include && l.product_code)
      .map((l) => {
        const q = Number(l.quantity);
        return { product_code: l.product_code, batch: l.batch || '', expiry: l.expiry || '', quantity: Number.isFinite(q) ? q : 1 };
      });
    if (!lines.length) {
      status('لا توجد أسطر محددة للإضافة');
      return;
    }
    status('⏳ جاري الإضافة للفاتورة…');
    try {
      const invoice = shownInvoice();
      const answer = await post('/api/invoice/ai/commit', { invoice_id: (invoice && invoice.id) || 0, lines });
      const render = invoiceDrawer();
      if (answer.invoice && typeof render === 'function') render(answer.invoice);
      const errors = Array.isArray(answer.errors) && answer.errors.length ? ' — ' + answer.errors.join(' | ') : '';
      status('✅ ' + (answer.message || '') + errors);
      setTimeout(hide, CLOSE_AFTER_MS);
    } catch (err) {
      status('❌ ' + ((err && err.message) || err));
    }
  }

  // ---------------------------------------------------------------- button

  function placeButton() {
    if (document.getElementById('btn-ai-invoice')) return true;
    const anchor = document.getElementById('btn-trigger-inv-upload');
    if (!anchor) return false;
    const input = el('input', { type: 'file', accept: '.pdf,image/*', multiple: true, style: 'display:none', id: 'ai-inv-file' });
    const button = el('button', { type: 'button', id: 'btn-ai-invoice', class: anchor.className || null, title: 'قراءة فاتورة مورد من PDF أو صورة (قراءة محلية بدون إنترنت)' }, '📄 PDF/صورة');
    button.addEventListener('click', () => input.click());
    input.addEventListener('change', () => {
      const files = Array.from(input.files || []);
      input.value = '';
      if (files.length) start(files);
    });
    anchor.after(button, input);
    return true;
  }

  function placeLater() {
    if (placeButton()) return;
    const began = Date.now();
    const timer = setInterval(() => {
      if (placeButton() || Date.now() - began > PLACE_GIVE_UP_MS) clearInterval(timer);
    }, PLACE_RETRY_MS);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', placeLater, { once: true });
  else placeLater();

  window.KestovInvoiceAI = { start, toJpeg, pageText, state };
})();
