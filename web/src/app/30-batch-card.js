// The batch entry card: for a pack whose code carries no batch, every known
// batch of the product with its counted quantity to type, new batches to add,
// Enter alone to walk the rows, and one save per row through the host.

let stkBatchCardData = null;
let stkBatchCardSource = 'desktop_input';
let stkBatchLastStepAt = 0;
let stkBatchCommitBusy = false;
let stkBatchEnterDown = false;
let stkBatchLastQtyInput = null;

// One Enter moves one step: repeats within this time are dropped.
const BATCH_STEP_GUARD_MS = 300;
const BATCH_FOCUS_DELAY_MS = 60;
const EXPIRY_MISSING_TEXT = '⚠️ يرجى إدخال تاريخ الصلاحية (الاكسبير) للصنف أولاً';
const QTY_MISSING_TEXT = '⚠️ يرجى إدخال الكمية الفعلية للصنف أولاً';

function isMobileDeviceEnvironment() {
  if (/Android|webOS|iPhone|iPad|iPod|BlackBerry|IEMobile|Opera Mini/i.test(navigator.userAgent || '')) return true;
  const touch = 'ontouchstart' in window || (navigator.maxTouchPoints || 0) > 0;
  return touch && window.innerWidth <= 850;
}

let pageAudioCtx = null;
// The page's one audio context, created on first use and resumed when the
// browser suspended it; null where the page cannot play sound.
function pageAudioContext() {
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    if (!Ctx) return null;
    if (!pageAudioCtx) pageAudioCtx = new Ctx();
    if (pageAudioCtx.state === 'suspended') pageAudioCtx.resume().catch(() => {});
    return pageAudioCtx;
  } catch {
    return null;
  }
}

// One tone falling from `volume` to `end` over `seconds`.
function playPageTone(frequency, type, volume, end, seconds) {
  try {
    const ctx = pageAudioContext();
    if (!ctx) return;
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = type;
    osc.frequency.value = frequency;
    gain.gain.setValueAtTime(volume, ctx.currentTime);
    gain.gain.exponentialRampToValueAtTime(end, ctx.currentTime + seconds);
    osc.connect(gain).connect(ctx.destination);
    osc.start();
    osc.stop(ctx.currentTime + seconds);
  } catch {
    // no sound on this device
  }
}

function playStockAudioAlert(success = true) {
  if (success) playPageTone(880, 'sine', 0.15, 0.01, 0.12);
  else playPageTone(320, 'sine', 0.3, 0.01, 0.35);
}

const isFlagSet = (v) => v === true || Number(v) > 0;
const isBlankBatchMark = (v) => v === null || v === undefined || String(v).trim() === '' || String(v).trim() === '-';

function isBatchRowEditable(b) {
  return isFlagSet(b.is_new_batch) || isFlagSet(b.requires_manual_entry) || isFlagSet(b.is_manual_batch) || isFlagSet(b.force_edit) || isBlankBatchMark(b.batch_number) || isBlankBatchMark(b.expiry_date);
}

function isBatchEntryCardOpen() {
  const card = pageEl('stk-batch-entry-card');
  return !!card && !card.classList.contains('hidden') && !!stkBatchCardData;
}

function batchCardRows() {
  return [...document.querySelectorAll('#stk-bec-batches-tbody tr[id^="stk-bec-row-"]')];
}

function markActiveBatchRow(index) {
  batchCardRows().forEach((tr, i) => {
    const on = i === index;
    tr.classList.toggle('ring-2', on);
    tr.classList.toggle('ring-sky-400', on);
    tr.classList.toggle('bg-sky-50', on);
  });
}

function focusAndSelect(input) {
  if (!input) return;
  input.focus();
  try {
    input.select();
  } catch {
    // not a text input
  }
}

function openBatchEntryCard(answer, source) {
  stkBatchCardData = answer || {};
  if (!Array.isArray(stkBatchCardData.batches)) stkBatchCardData.batches = [];
  stkBatchCardSource = source === 'camera' ? 'camera' : 'desktop_input';
  const p = stkBatchCardData.product || {};
  const put = (id, v) => {
    const e = pageEl(id);
    if (e) e.textContent = v ? String(v) : '-';
  };
  put('stk-bec-product-code', p.code);
  put('stk-bec-product-name', p.name);
  put('stk-bec-barcode', p.barcode || p.gtin);
  renderBatchCardRows(stkBatchCardData);
  // The result line of the last scan would read as this product's: the card says it now.
  setStkFeedback('', [[isStkStockFilterEnabled ? STK_FILTER_TEXT : STK_READY_TEXT]]);
  const card = pageEl('stk-batch-entry-card');
  if (card) {
    card.classList.remove('hidden');
    card.scrollIntoView({ behavior: 'smooth', block: 'start' });
  }
  const filter = pageEl('stk-items-search-filter');
  if (filter) filter.tabIndex = -1;
  setTimeout(() => {
    const first = pageEl('stk-bec-row-0');
    if (!first) return;
    const exp = first.querySelector('.stk-bec-expiry-input');
    if (exp && isBlankBatchMark(exp.value)) focusAndSelect(exp);
    else focusAndSelect(first.querySelector('.stk-bec-qty-input'));
    markActiveBatchRow(0);
  }, BATCH_FOCUS_DELAY_MS);
}

function closeBatchEntryCard(commit = false) {
  const card = pageEl('stk-batch-entry-card');
  if (card) card.classList.add('hidden');
  stkBatchCardData = null;
  stkBatchLastQtyInput = null;
  const filter = pageEl('stk-items-search-filter');
  if (filter) filter.removeAttribute('tabindex');
  const fromCamera = stkBatchCardSource === 'camera';
  stkBatchCardSource = 'desktop_input';
  if (commit && fromCamera && isMobileDeviceEnvironment()) {
    resumeCameraAfterBatchCard();
    return;
  }
  if (isCameraScanSuspended) {
    stopCamera();
    hideCameraModal();
  }
  focusStkScanInput();
}

function renderBatchCardRows(data) {
  const body = pageEl('stk-bec-batches-tbody');
  if (!body || !data) return;
  const p = data.product || {};
  const rows = data.batches || [];
  const count = pageEl('stk-bec-batches-count');
  if (count) count.textContent = String(rows.length);
  body.innerHTML = rows
    .map((b, i) => {
      const editable = isBatchRowEditable(b);
      const counted = Number(b.counted_qty) || 0;
      const system = Number(b.system_qty) || 0;
      const cost = Number(b.cost_price !== undefined ? b.cost_price : p.cost_price) || 0;
      const sale = Number(b.selling_price !== undefined ? b.selling_price : p.selling_price) || 0;
      const batch = b.typed_batch !== undefined ? b.typed_batch : (isBlankBatchMark(b.batch_number) ? generateDefaultBatchNumber(i) : String(b.batch_number)).toUpperCase();
      const expiry = b.typed_expiry !== undefined ? b.typed_expiry : isBlankBatchMark(b.expiry_date) ? '' : dateWithoutTime(b.expiry_date);
      const qtyValue = b.typed_qty !== undefined ? b.typed_qty : counted > 0 ? stkQtyText(counted) : '';
      const shownQty = Number(qtyValue) || 0;
      const isNew = isFlagSet(b.is_new_batch) || editable || system === 0;
      const tint = counted > 0 ? 'bg-emerald-50' : isNew ? 'bg-amber-50' : '';
      const last = i === rows.length - 1;
      const batchCell = editable
        ? `<input type="text" autocomplete="off" spellcheck="false" class="stk-bec-batch-input w-28 border border-slate-300 rounded px-1 font-black code-pill" value="${escapeHtml(batch)}" placeholder="رقم التشغيلة">`
        : `<span class="code-pill font-black">${escapeHtml(String(b.batch_number).toUpperCase())}</span> <button type="button" data-action="edit-row" data-row="${i}" title="تعديل التشغيلة والصلاحية يدوياً" class="px-1 rounded bg-slate-100">✏️</button>`;
      const expiryCell = editable
        ? `<input type="text" autocomplete="off" inputmode="numeric" class="stk-bec-expiry-input w-32 border rounded px-1 font-bold ${expiry ? 'border-slate-300' : 'border-amber-400 bg-amber-50'}" value="${escapeHtml(expiry)}" placeholder="مثال 01012028 أو 1-1-2028"><div class="stk-bec-expiry-note text-[10px] font-black text-amber-700${expiry ? ' hidden' : ''}">مطلوب يدوياً ⚠️</div>`
        : escapeHtml(dateWithoutTime(b.expiry_date));
      const action =
        (counted > 0 ? `<div class="text-[10px] font-black text-emerald-700"><span>✅ تم</span> <span>(${escapeHtml(stkQtyText(counted))})</span></div>` : '') +
        (last
          ? `<button type="button" data-action="next" data-row="${i}" class="px-2 py-1 rounded bg-emerald-600 text-white text-[11px] font-black">ترحيل ↵</button>`
          : `<button type="button" data-action="next" data-row="${i}" class="px-2 py-1 rounded bg-indigo-600 text-white text-[11px] font-black">التالي ➔</button>`) +
        (isFlagSet(b.is_dynamic_added) && rows.length > 1 ? ` <button type="button" data-action="remove-row" data-row="${i}" title="حذف هذه التشغيلة" class="px-1.5 py-1 rounded bg-rose-100 text-rose-700 text-[11px]">🗑️</button>` : '');
      return `<tr id="stk-bec-row-${i}" class="${tint}">
        <td class="excel-cell">${i + 1}</td>
        <td class="excel-cell code-pill text-indigo-800">${escapeHtml(p.code || '')}</td>
        <td class="excel-cell font-bold" dir="ltr">${escapeHtml(p.name || '')}</td>
        <td class="excel-cell code-pill">${escapeHtml(p.barcode || p.gtin || '-')}</td>
        <td class="excel-cell">${batchCell}</td>
        <td class="excel-cell">${expiryCell}</td>
        <td class="excel-cell">${stkQtyText(system)}</td>
        <td class="excel-cell"><input type="text" inputmode="decimal" enterkeyhint="${last ? 'done' : 'next'}" autocomplete="off" class="stk-bec-qty-input w-24 border-2 border-indigo-300 focus:border-indigo-600 rounded px-1 text-center font-black" value="${escapeHtml(qtyValue)}" placeholder="أدخل..."
          data-row="${i}" data-product-code="${escapeHtml(p.code || '')}" data-entry-id="${escapeHtml(b.entry_id === null || b.entry_id === undefined ? '' : b.entry_id)}" data-batch="${escapeHtml(batch)}" data-expiry="${escapeHtml(expiry)}" data-system-qty="${system}" data-cost="${cost}" data-sale="${sale}"></td>
        <td class="excel-cell stk-bec-diff font-black ${stkSignColour(shownQty - system)}">${stkSignedHtml(stkSignedQty(shownQty - system))}</td>
        <td class="excel-cell">${formatMoney(cost)}</td>
        <td class="excel-cell">${formatMoney(sale)}</td>
        <td class="excel-cell stk-bec-total-cost">${formatMoney(shownQty * cost)}</td>
        <td class="excel-cell stk-bec-total-sale">${formatMoney(shownQty * sale)}</td>
        <td class="excel-cell"><span class="rounded-full px-2 text-[10px] font-black ${isNew ? 'bg-amber-200 text-amber-900' : 'bg-emerald-100 text-emerald-800'}">${isNew ? '⚠️ تشغيلة جديدة' : 'مطابق ✅'}</span></td>
        <td class="excel-cell">${action}</td>
      </tr>`;
    })
    .join('');
}

function updateBecRowCalc(qtyInput) {
  const tr = qtyInput && qtyInput.closest('tr');
  if (!tr) return;
  const v = Number(String(qtyInput.value).trim()) || 0;
  const system = Number(qtyInput.dataset.systemQty) || 0;
  const diff = tr.querySelector('.stk-bec-diff');
  if (diff) {
    diff.innerHTML = stkSignedHtml(stkSignedQty(v - system));
    diff.className = 'excel-cell stk-bec-diff font-black ' + stkSignColour(v - system);
  }
  const cost = tr.querySelector('.stk-bec-total-cost');
  if (cost) cost.textContent = formatMoney(v * (Number(qtyInput.dataset.cost) || 0));
  const sale = tr.querySelector('.stk-bec-total-sale');
  if (sale) sale.textContent = formatMoney(v * (Number(qtyInput.dataset.sale) || 0));
}

function addExtraBatchRowToCard() {
  if (!stkBatchCardData) return;
  const p = stkBatchCardData.product || {};
  const rows = stkBatchCardData.batches;
  rows.push({
    batch_number: generateDefaultBatchNumber(rows.length),
    expiry_date: '',
    system_qty: 0,
    counted_qty: 0,
    cost_price: Number(p.cost_price) || 0,
    selling_price: Number(p.selling_price) || 0,
    entry_id: null,
    is_new_batch: 1,
    is_manual_batch: 1,
    requires_manual_entry: true,
    is_dynamic_added: true,
  });
  renderBatchCardRows(stkBatchCardData);
  setTimeout(() => {
    const tr = pageEl('stk-bec-row-' + (rows.length - 1));
    const exp = tr && tr.querySelector('.stk-bec-expiry-input');
    if (!exp) return;
    focusAndSelect(exp);
    exp.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
  }, BATCH_FOCUS_DELAY_MS);
}

function markExpiryMissing(input) {
  playStockAudioAlert(false);
  showCatalogToast(EXPIRY_MISSING_TEXT, true);
  input.classList.add('border-red-500', 'ring-2', 'ring-red-300');
  focusAndSelect(input);
  input.scrollIntoView({ block: 'nearest' });
}

function normalizeExpiryInput(input) {
  input.value = normalizeExpiryDate(input.value);
  const row = stkBatchCardData && stkBatchCardData.batches[Number((input.closest('tr') || { id: '' }).id.replace('stk-bec-row-', ''))];
  if (row) row.typed_expiry = input.value;
  if (input.value) input.classList.remove('border-red-500', 'ring-2', 'ring-red-300', 'border-amber-400', 'bg-amber-50');
  const note = input.parentElement && input.parentElement.querySelector('.stk-bec-expiry-note');
  if (note) note.classList.toggle('hidden', !!input.value);
  return input.value;
}

function moveToNextBatchOrCommit(rowIndex) {
  const now = Date.now();
  if (now - stkBatchLastStepAt < BATCH_STEP_GUARD_MS) return;
  stkBatchLastStepAt = now;
  const rows = batchCardRows();
  const i = Number(rowIndex);
  const tr = rows[i];
  if (!tr) return;
  const qty = tr.querySelector('.stk-bec-qty-input');
  const exp = tr.querySelector('.stk-bec-expiry-input');
  if (qty && parseQtyInput(qty.value) > 0 && exp && !normalizeExpiryInput(exp)) {
    markExpiryMissing(exp);
    return;
  }
  if (i < rows.length - 1) {
    const next = rows[i + 1];
    const nextExp = next.querySelector('.stk-bec-expiry-input');
    const target = nextExp && isBlankBatchMark(nextExp.value) ? nextExp : next.querySelector('.stk-bec-qty-input');
    focusAndSelect(target);
    if (target) target.scrollIntoView({ block: 'nearest' });
    markActiveBatchRow(i + 1);
    return;
  }
  commitAllCardBatches(document.querySelectorAll('#stk-bec-batches-tbody .stk-bec-qty-input'));
}

async function commitAllCardBatches(qtyInputs) {
  if (stkBatchCommitBusy || !stkBatchCardData) return;
  stkBatchCommitBusy = true;
  try {
    const data = stkBatchCardData;
    const p = data.product || {};
    const toSend = [];
    for (const input of qtyInputs) {
      const qty = parseQtyInput(input.value);
      if (!(qty > 0)) continue;
      const i = Number(input.dataset.row);
      const b = data.batches[i] || {};
      const tr = input.closest('tr');
      const batchInput = tr && tr.querySelector('.stk-bec-batch-input');
      const expInput = tr && tr.querySelector('.stk-bec-expiry-input');
      let batch = decodeArabicKeyboard(batchInput ? batchInput.value : String(b.batch_number || '')).trim().toUpperCase();
      if (!batch || batch === '-') batch = generateDefaultBatchNumber(i);
      const expiry = expInput ? normalizeExpiryDate(expInput.value) : dateWithoutTime(b.expiry_date || '');
      if (batchInput) batchInput.value = batch;
      if (expInput) expInput.value = expiry;
      if (isBlankBatchMark(expiry)) {
        if (expInput) markExpiryMissing(expInput);
        else {
          playStockAudioAlert(false);
          showCatalogToast(EXPIRY_MISSING_TEXT, true);
        }
        return;
      }
      toSend.push({ qty, batch, expiry, b, input });
    }
    if (!toSend.length) {
      playStockAudioAlert(false);
      showCatalogToast(QTY_MISSING_TEXT, true);
      const first = qtyInputs[0];
      if (first) first.focus();
      return;
    }
    let saved = 0;
    let last = null;
    let refusal = '';
    for (const r of toSend) {
      const entry = Number(r.b.entry_id);
      try {
        const a = await postJson('/api/stock/save-batch-qty', {
          store_no: currentActiveStoreNo,
          product_code: String(p.code || r.input.dataset.productCode || ''),
          entry_id: entry > 0 ? entry : null,
          batch_number: r.batch,
          expiry_date: r.expiry,
          counted_qty: r.qty,
          system_qty: Number(r.b.system_qty) || 0,
          cost_price: Number(r.input.dataset.cost) || 0,
          selling_price: Number(r.input.dataset.sale) || 0,
        });
        if (a.success) {
          saved += 1;
          last = a;
        } else {
          refusal = a.message || refusal;
          console.warn('batch row refused', r.batch, a.message);
        }
      } catch (err) {
        refusal = String((err && err.message) || err);
        console.error('batch row', r.batch, err);
      }
    }
    if (!saved) {
      // Nothing was saved: the card stays as typed, with the reason shown.
      playStockAudioAlert(false);
      setStkFeedback('error', [['❌'], [refusal || 'خطأ أثناء المسح']], (p.code || '') + ' ' + (p.name || ''));
      showCatalogToast(refusal || 'خطأ أثناء المسح', true);
      return;
    }
    playStockAudioAlert(true);
    playAppScannerBeep(true);
    showCatalogToast('⚡ تم ترحيل ' + saved + ' تشغيلة إلى فاتورة الجرد بنجاح');
    if (saved < toSend.length) showCatalogToast((toSend.length - saved) + ' / ' + toSend.length + ' ❌ ' + refusal, true);
    if (last && last.store_details) renderCurrentStoreDetails(last.store_details, inStoreSearchText());
    closeBatchEntryCard(true);
    loadStocktakeStores();
  } finally {
    stkBatchCommitBusy = false;
  }
}

// The row index of a field of the card.
function batchRowOf(el) {
  const tr = el && el.closest && el.closest('tr[id^="stk-bec-row-"]');
  return tr ? Number(tr.id.replace('stk-bec-row-', '')) : -1;
}

// One step from a field: the batch moves to the expiry, the expiry (read)
// to the quantity, the quantity to the next row or the commit.
function stepFromBatchField(el) {
  const tr = el.closest('tr');
  if (!tr) return;
  if (el.classList.contains('stk-bec-batch-input')) {
    focusAndSelect(tr.querySelector('.stk-bec-expiry-input') || tr.querySelector('.stk-bec-qty-input'));
  } else if (el.classList.contains('stk-bec-expiry-input')) {
    normalizeExpiryInput(el);
    focusAndSelect(tr.querySelector('.stk-bec-qty-input'));
  } else if (el.classList.contains('stk-bec-qty-input')) {
    moveToNextBatchOrCommit(batchRowOf(el));
  }
}

const BATCH_QTY_STEP_KEYS = ['Enter', 'Tab', 'ArrowDown', 'ArrowRight', 'Done', 'Go', 'Next', 'Submit'];

let batchCardBound = false;
function initBatchEntryCard() {
  if (batchCardBound) return;
  batchCardBound = true;
  const form = pageEl('stk-bec-batches-form');
  const body = pageEl('stk-bec-batches-tbody');
  if (!form || !body) return;
  form.addEventListener('keydown', (e) => {
    const el = e.target;
    if (!el.classList) return;
    const enter = e.key === 'Enter' || e.keyCode === 13;
    const tabOn = e.key === 'Tab' && !e.shiftKey;
    let step = false;
    if (el.classList.contains('stk-bec-batch-input')) step = enter || tabOn || e.key === 'ArrowDown';
    else if (el.classList.contains('stk-bec-expiry-input')) step = enter || tabOn || e.key === 'ArrowDown' || e.key === 'ArrowRight';
    else if (el.classList.contains('stk-bec-qty-input')) {
      if (e.key === 'Escape') {
        e.preventDefault();
        closeBatchEntryCard(false);
        return;
      }
      step = enter || (BATCH_QTY_STEP_KEYS.includes(e.key) && (e.key !== 'Tab' || tabOn));
    }
    if (!step) return;
    e.preventDefault();
    if (enter) stkBatchEnterDown = true;
    stepFromBatchField(el);
  });
  // Phone keyboards that report Enter only on key up; the key up of a press
  // already taken on key down is dropped, wherever the focus went since.
  form.addEventListener('keyup', (e) => {
    if (e.key !== 'Enter' && e.keyCode !== 13) return;
    if (stkBatchEnterDown) {
      stkBatchEnterDown = false;
      return;
    }
    if (e.target.classList && /stk-bec-(batch|expiry|qty)-input/.test(e.target.className)) stepFromBatchField(e.target);
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const el = document.activeElement;
    if (el && el.classList && /stk-bec-(batch|expiry|qty)-input/.test(el.className) && form.contains(el)) {
      stepFromBatchField(el);
      return;
    }
    const rows = batchCardRows();
    if (rows.length) moveToNextBatchOrCommit(rows.length - 1);
  });
  body.addEventListener('input', (e) => {
    const el = e.target;
    const i = batchRowOf(el);
    const row = stkBatchCardData && stkBatchCardData.batches[i];
    if (e.inputType === 'insertLineBreak') {
      el.value = el.value.replace(/[\r\n]+/g, '');
      stepFromBatchField(el);
      return;
    }
    if (el.classList.contains('stk-bec-batch-input')) {
      keyboardFixOnInput(el, e, upperCaseBatch);
      if (row) row.typed_batch = el.value;
    } else if (el.classList.contains('stk-bec-expiry-input')) {
      if (row) row.typed_expiry = el.value;
    } else if (el.classList.contains('stk-bec-qty-input')) {
      if (row) row.typed_qty = el.value;
      updateBecRowCalc(el);
    }
  });
  body.addEventListener('focusout', (e) => {
    if (e.target.classList && e.target.classList.contains('stk-bec-expiry-input')) normalizeExpiryInput(e.target);
  });
  body.addEventListener('focusin', (e) => {
    if (e.target.classList && e.target.classList.contains('stk-bec-qty-input')) {
      stkBatchLastQtyInput = e.target;
      markActiveBatchRow(batchRowOf(e.target));
    }
  });
  body.addEventListener('click', (e) => {
    const btn = e.target.closest('[data-action]');
    if (!btn || !stkBatchCardData) return;
    const i = Number(btn.dataset.row);
    if (btn.dataset.action === 'next') {
      moveToNextBatchOrCommit(i);
    } else if (btn.dataset.action === 'edit-row') {
      const row = stkBatchCardData.batches[i];
      if (row) row.force_edit = true;
      renderBatchCardRows(stkBatchCardData);
      setTimeout(() => focusAndSelect(document.querySelector('#stk-bec-row-' + i + ' .stk-bec-expiry-input')), 50);
    } else if (btn.dataset.action === 'remove-row' && stkBatchCardData.batches.length > 1) {
      stkBatchCardData.batches.splice(i, 1);
      renderBatchCardRows(stkBatchCardData);
    }
  });
  bindPageClick('btn-add-extra-batch-row', addExtraBatchRowToCard);
  bindPageClick('btn-finish-batch-entry', () => commitAllCardBatches(document.querySelectorAll('#stk-bec-batches-tbody .stk-bec-qty-input')));
  bindPageClick('btn-close-batch-entry-card', () => closeBatchEntryCard(false));
  const filter = pageEl('stk-items-search-filter');
  if (filter) filter.addEventListener('focus', () => {
    if (!isBatchEntryCardOpen()) return;
    const target = stkBatchLastQtyInput && document.contains(stkBatchLastQtyInput) ? stkBatchLastQtyInput : document.querySelector('#stk-bec-batches-tbody .stk-bec-qty-input');
    focusAndSelect(target);
  });
}
