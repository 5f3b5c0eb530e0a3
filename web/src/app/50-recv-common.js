// What the receiving, catalogue, import and invoices screens share: the page
// toast, the text escaper, the user name every invoice write carries, and the
// JSON request helpers whose failures each screen reports in its own words.

const RECV_USER_NAME = 'المسؤول';
// How long the page toast stays after the last message.
const RECV_TOAST_MS = 2800;

let recvToastTimer = null;

// The page-wide toast at the bottom centre: amber with "⚠️" for a warning,
// dark with "✨" otherwise; the message is shown as text.
function showCatalogToast(message, isWarning) {
  let el = document.getElementById('catalog-search-toast');
  if (!el) {
    el = document.createElement('div');
    el.id = 'catalog-search-toast';
    el.setAttribute('role', 'status');
    el.className = 'fixed bottom-6 left-1/2 z-[9000] -translate-x-1/2 flex items-center gap-2 rounded-xl px-4 py-2.5 text-sm font-bold shadow-xl transition-opacity';
    const icon = document.createElement('span');
    icon.className = 'recv-toast-icon';
    const text = document.createElement('span');
    text.className = 'recv-toast-text';
    el.append(icon, text);
    document.body.appendChild(el);
  }
  el.classList.remove('hidden', 'bg-amber-500', 'text-slate-900', 'bg-slate-800', 'text-white');
  if (isWarning) el.classList.add('bg-amber-500', 'text-slate-900');
  else el.classList.add('bg-slate-800', 'text-white');
  el.querySelector('.recv-toast-icon').textContent = isWarning ? '⚠️' : '✨';
  el.querySelector('.recv-toast-text').textContent = String(message == null ? '' : message);
  clearTimeout(recvToastTimer);
  recvToastTimer = setTimeout(() => el.classList.add('hidden'), RECV_TOAST_MS);
}
window.showCatalogToast = showCatalogToast;

// Text made safe for markup and for attribute values.
function escapeHtml(value) {
  if (value === null || value === undefined || value === '') return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}
window.escapeHtml = escapeHtml;

function recvEl(id) {
  return document.getElementById(id);
}

function recvSetText(id, text) {
  const el = recvEl(id);
  if (el) el.textContent = text === null || text === undefined || text === '' ? '-' : String(text);
}

// Amount as "1,234.50" (the shell's formatter when present).
function recvMoney(n) {
  if (typeof formatMoney === 'function') return formatMoney(n);
  const v = Number(n) || 0;
  return v.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
}

function recvFixed2(n) {
  const v = Number(n);
  return (Number.isFinite(v) ? v : 0).toFixed(2);
}

function recvInt(n) {
  const v = Number(n);
  return (Number.isFinite(v) ? Math.trunc(v) : 0).toLocaleString();
}

// The keyboard-layout fix of the code input, when the page has it.
function recvKeyFix(text) {
  const s = String(text == null ? '' : text);
  return typeof decodeArabicKeyboard === 'function' ? decodeArabicKeyboard(s) : s;
}

// A clean 14-digit GTIN of a typed or scanned text, empty when none is found.
function recvCleanGtin(text) {
  const s = String(text == null ? '' : text).trim();
  if (!s) return '';
  if (typeof extractCleanGtin === 'function') return extractCleanGtin(s) || '';
  return /^\d{8,14}$/.test(s) ? s.padStart(14, '0') : '';
}

function recvExpiryDisplay(text) {
  if (typeof formatExpiryDisplay === 'function') return formatExpiryDisplay(text);
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || ''));
  return m ? `${m[3]}-${m[2]}-${m[1]}` : String(text || '');
}

function recvRefreshStats() {
  if (typeof refreshSystemStats === 'function') refreshSystemStats();
}

// Parsed JSON of an answer, or null when it has none.
async function recvJsonOf(res) {
  try {
    return await res.json();
  } catch {
    return null;
  }
}

// POST of a JSON body: the answer and its parsed body. A lost connection
// throws, so each caller reports it in its own words.
async function recvPost(path, body) {
  const res = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body || {}),
  });
  return { res, data: (await recvJsonOf(res)) || {} };
}

async function recvGet(path, params) {
  const qs = params ? '?' + new URLSearchParams(params).toString() : '';
  const res = await fetch(path + qs, { cache: 'no-store' });
  return { res, data: (await recvJsonOf(res)) || {} };
}

// True when the answer is one the screen may use (the shell's test decides).
function recvUsable(res, data) {
  if (typeof isUnavailableApiResponse === 'function') return !isUnavailableApiResponse(res, data);
  return !!res && res.ok && !(data && data.offline_reconnecting);
}

function recvErrText(e) {
  return e && e.message ? e.message : String(e);
}

// Binds a handler to an element by id, when the element is on the page.
function recvOn(id, type, handler) {
  const el = recvEl(id);
  if (el) el.addEventListener(type, handler);
  return el;
}

// Enter in any of the given inputs presses the button.
function recvEnterPresses(inputIds, buttonId) {
  for (const id of inputIds) {
    recvOn(id, 'keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        recvEl(buttonId)?.click();
      }
    });
  }
}

// Puts a screen's markup into its section once; the section comes from the
// page shell.
function recvMount(sectionId, html) {
  const section = recvEl(sectionId);
  if (!section || section.dataset.recvMounted === '1') return section;
  section.insertAdjacentHTML('beforeend', html);
  section.dataset.recvMounted = '1';
  return section;
}

function recvShow(el, shown) {
  if (!el) return;
  el.classList.toggle('hidden', !shown);
}
