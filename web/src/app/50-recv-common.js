// What the receiving, catalogue, import and invoices screens share beside the
// page shell's helpers: the user name every invoice write carries, element
// lookups, number texts, and the mounting of a screen's markup into the
// section the shell gives it.

const RECV_USER_NAME = 'المسؤول';

function recvEl(id) {
  return document.getElementById(id);
}

function recvSetText(id, text) {
  const el = recvEl(id);
  if (el) el.textContent = text === null || text === undefined || text === '' ? '-' : String(text);
}

function recvInt(n) {
  const v = Number(n);
  return (Number.isFinite(v) ? Math.trunc(v) : 0).toLocaleString();
}

// The number typed into an input, 0 when it holds none.
function recvNumberOf(id) {
  const v = parseFloat(recvEl(id)?.value);
  return Number.isFinite(v) ? v : 0;
}

// The body of a GET with query parameters ({} when the answer is not JSON).
// A lost connection throws, so each caller reports it in its own words.
async function recvGetData(path, params) {
  const qs = params ? '?' + new URLSearchParams(params).toString() : '';
  const { data } = await fetchJson(path + qs);
  return data && typeof data === 'object' ? data : {};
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

// Puts a screen's markup into the section the page shell gives it, once.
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

function recvStoreGet(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function recvStoreSet(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // storage refused: the value lasts for this page only
  }
}
