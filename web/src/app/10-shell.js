// The main page's frame: tabs, header counters, the page toast and text
// escaper, the connection monitor with its banner, full screen, and the
// start-up that runs every tab's initialiser.
//
// All parts of this script share one top-level scope. Page globals that other
// parts or the shared modules call are plain function declarations (they are
// also properties of window). Globals of this part: formatMoney, escapeHtml,
// showCatalogToast, switchTab, refreshSystemStats, isUnavailableApiResponse,
// updateConnectionBanner, checkServerHealthSilent, fetchJson, postJson,
// callPageFunction, readLocalSetting, writeLocalSetting, pageEl,
// bindPageClick, isEnterLikeKey, messageBoxElement.
//
// Start-up calls these tab initialisers when a part defines them, in this
// order: initScannerTab, initCatalogTab, initImportTab, initInvoicesTab,
// initStocktakeTab; then refreshSystemStats, loadActiveDraftInvoice and
// loadCatalogProducts. Tab switches call loadCatalogProducts, loadInvoicesList
// and loadStocktakeStores when defined.

var currentTab = 'scanner';
let _serverConnectionLost = false;
let _healthFailStreak = 0;
let _healthRetryTimer = null;
let _healthCheckInFlight = null;
let _reconnectHealthTimer = null;
let _idleHealthCheckTimer = null;

const HEALTH_FAILS_BEFORE_BANNER = 3;
const HEALTH_RETRY_MS = 5000;
// A health request that hangs this long counts as failed.
const HEALTH_TIMEOUT_MS = 15000;
const IDLE_HEALTH_PERIOD_MS = 25000;
const RECONNECT_PROBE_MS = 3500;
const RECOVERY_BANNER_MS = 3500;
const CATALOG_TOAST_MS = 2800;

const PAGE_TABS = ['scanner', 'catalog', 'import', 'invoices', 'stocktake'];

// An amount as the page shows it: en-US grouping, exactly two decimals. One
// formatter serves every amount (toLocaleString makes one per call).
const MONEY_FORMAT = new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
function formatMoney(value) {
  return MONEY_FORMAT.format(roundCents(value));
}
// An amount rounded to the cent as it is shown: a figure that rounds to
// zero is zero, never "-0.00".
function roundCents(value) {
  const n = Number(value === '' || value === null || value === undefined ? 0 : value);
  const r = Number.isFinite(n) ? Math.round(n * 100) / 100 : 0;
  return r === 0 ? 0 : r;
}
window.formatMoney = formatMoney;
// A count or quantity as the page shows it: the same Latin digits as the
// amounts, grouped, at most two decimals, whatever the browser's language.
const COUNT_FORMAT = new Intl.NumberFormat('en-US', { maximumFractionDigits: 2 });
function formatCount(value) {
  return COUNT_FORMAT.format(roundCents(value));
}

function escapeHtml(value) {
  if (value === null || value === undefined || value === '') return '';
  return String(value).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

// A floating status box of an icon and a text, created on first use.
function messageBoxElement(id, className) {
  let box = document.getElementById(id);
  if (!box) {
    box = document.createElement('div');
    box.id = id;
    box.setAttribute('role', 'status');
    box.className = className;
    box.style.display = 'none';
    box.append(document.createElement('span'), document.createElement('span'));
    document.body.appendChild(box);
  }
  return box;
}

let catalogToastTimer = null;
// The page-wide toast at the bottom centre; the message is shown as text.
function showCatalogToast(message, warning) {
  const box = messageBoxElement(
    'catalog-search-toast',
    'fixed bottom-20 lg:bottom-6 inset-x-0 mx-auto w-max max-w-[92vw] z-[9000] rounded-xl px-4 py-2.5 text-sm font-bold shadow-2xl items-center gap-2',
  );
  box.classList.toggle('bg-amber-500', !!warning);
  box.classList.toggle('text-amber-950', !!warning);
  box.classList.toggle('bg-slate-900', !warning);
  box.classList.toggle('text-white', !warning);
  box.firstChild.textContent = warning ? '⚠️' : '✨';
  box.lastChild.textContent = String(message === null || message === undefined ? '' : message);
  box.style.display = 'flex';
  clearTimeout(catalogToastTimer);
  catalogToastTimer = setTimeout(() => (box.style.display = 'none'), CATALOG_TOAST_MS);
}

// Local storage that may refuse: a refused read is null, a refused write is
// kept for this page only (the caller's variable).
function readLocalSetting(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeLocalSetting(key, value) {
  try {
    localStorage.setItem(key, String(value));
  } catch {
    // storage refused
  }
}

function pageEl(id) {
  return document.getElementById(id);
}

function bindPageClick(id, fn) {
  const e = pageEl(id);
  if (e) e.addEventListener('click', fn);
}

// Enter from a keyboard, a keypad or a phone's virtual Go, Search or Next key.
function isEnterLikeKey(e) {
  return e.key === 'Enter' || e.key === 'Go' || e.key === 'Search' || e.key === 'Next' || e.keyCode === 13;
}

// Calls a page function of another part when that part is loaded.
function callPageFunction(name, ...args) {
  const fn = window[name];
  return typeof fn === 'function' ? fn(...args) : undefined;
}

// GET without caching; { res, data } with data null when the body is not JSON.
// A failed request throws, as fetch does. An answer the offline layer made
// itself is read from its text at once.
async function fetchJson(url, init) {
  const res = await fetch(url, { cache: 'no-store', ...(init || {}) });
  const offline = window.KestovOffline;
  const made = offline && typeof offline.answerText === 'function' ? offline.answerText(res) : null;
  let data = null;
  try {
    data = made === null ? await res.json() : JSON.parse(made);
  } catch {
    data = null;
  }
  return { res, data };
}

// POST of a JSON body; the answer's body is read whatever its status, since
// refusals carry the message the user must see.
async function postJson(url, body) {
  const { res, data } = await fetchJson(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body || {}),
  });
  if (res.status === 503) isUnavailableApiResponse(res, data);
  return data && typeof data === 'object' ? data : { success: false, message: 'HTTP ' + res.status };
}

// ---------------------------------------------------------------- tabs

// The chosen tab's section shown and its buttons in the active look.
function drawTabLook(tab) {
  for (const t of PAGE_TABS) {
    const on = t === tab;
    const section = document.getElementById('tab-' + t);
    if (section) section.classList.toggle('hidden', !on);
    const desk = document.getElementById('nav-btn-' + t);
    if (desk) {
      for (const c of ['bg-indigo-600', 'text-white', 'shadow-md']) desk.classList.toggle(c, on);
      const idle = t === 'stocktake' ? ['bg-amber-50', 'text-amber-800', 'hover:bg-amber-100'] : ['text-slate-600', 'hover:bg-slate-100'];
      for (const c of idle) desk.classList.toggle(c, !on);
    }
    const phone = document.getElementById('mob-nav-' + t);
    if (phone) {
      phone.classList.toggle('text-indigo-700', on);
      phone.classList.toggle('font-extrabold', on);
      phone.classList.toggle('text-slate-500', !on);
    }
  }
}

function isTypingField(el) {
  if (!el) return false;
  if (el.isContentEditable || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') return true;
  return el.tagName === 'INPUT' && !/^(button|submit|reset|checkbox|radio|file|image|range|color)$/i.test(el.type);
}

// Moves the focus after a short wait, unless the pharmacist has meanwhile gone
// into another field: what is being typed there stays there.
function focusSoon(focus, delayMs) {
  const was = document.activeElement;
  setTimeout(() => {
    const now = document.activeElement;
    if (now !== was && isTypingField(now)) return;
    focus();
  }, delayMs);
}

function switchTab(tab) {
  if (!PAGE_TABS.includes(tab)) return;
  currentTab = tab;
  drawTabLook(tab);
  if (tab === 'catalog') callPageFunction('loadCatalogProducts');
  else if (tab === 'invoices') callPageFunction('loadInvoicesList');
  else if (tab === 'scanner') {
    const input = document.getElementById('scan-datamatrix-input');
    if (input) input.focus();
  } else if (tab === 'stocktake') {
    callPageFunction('loadStocktakeStores');
    focusSoon(() => document.getElementById('stk-scan-input')?.focus(), 100);
  }
  refreshSystemStats();
}

function bindTabButtons() {
  for (const t of PAGE_TABS) {
    const desk = document.getElementById('nav-btn-' + t);
    if (desk) desk.addEventListener('click', () => switchTab(t));
    const phone = document.getElementById('mob-nav-' + t);
    if (phone) {
      phone.addEventListener('click', () => {
        switchTab(t);
        window.scrollTo({ top: 0, behavior: 'smooth' });
      });
    }
  }
  const toImport = document.getElementById('btn-goto-import-tab');
  if (toImport) toImport.addEventListener('click', () => switchTab('import'));
  const toCatalog = document.getElementById('btn-report-view-catalog');
  if (toCatalog) toCatalog.addEventListener('click', () => switchTab('catalog'));
}

// ---------------------------------------------------------------- header counters

async function refreshSystemStats() {
  try {
    const { res, data } = await fetchJson('/api/stats');
    if (isUnavailableApiResponse(res, data) || !data) return;
    const grouped = formatCount;
    const set = (id, v) => {
      const e = document.getElementById(id);
      if (e) e.textContent = grouped(v);
    };
    set('header-products-count', data.products_count);
    set('header-products-badge', data.products_count);
    set('header-barcodes-count', data.barcodes_count);
  } catch (err) {
    console.error('stats', err);
  }
}

// ---------------------------------------------------------------- connection monitor

async function healthRequest() {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), HEALTH_TIMEOUT_MS);
  try {
    const res = await fetch('/api/health', { cache: 'no-store', signal: ctl.signal });
    let data = null;
    try {
      data = await res.json();
    } catch {
      data = null;
    }
    return { healthy: res.ok && !!data && data.healthy === true, data };
  } catch {
    return { healthy: false, data: null };
  } finally {
    clearTimeout(timer);
  }
}

// One health check at a time: every caller meanwhile shares its promise.
function checkServerHealthSilent() {
  if (_healthCheckInFlight) return _healthCheckInFlight;
  _healthCheckInFlight = (async () => {
    const { healthy, data } = await healthRequest();
    if (healthy) {
      _healthFailStreak = 0;
      clearTimeout(_healthRetryTimer);
      _healthRetryTimer = null;
      if (_serverConnectionLost) updateConnectionBanner('online');
      return true;
    }
    _healthFailStreak += 1;
    if (_healthFailStreak >= HEALTH_FAILS_BEFORE_BANNER) {
      updateConnectionBanner('offline', data && data.message ? String(data.message) : '');
    } else if (!_healthRetryTimer) {
      _healthRetryTimer = setTimeout(() => {
        _healthRetryTimer = null;
        checkServerHealthSilent();
      }, HEALTH_RETRY_MS);
    }
    return false;
  })().finally(() => {
    _healthCheckInFlight = null;
  });
  return _healthCheckInFlight;
}

// True when a load must drop its answer: no answer, a non-2xx status, or the
// host saying its database is away. A usable answer ends a lost state.
function isUnavailableApiResponse(res, data) {
  if (!res || res.status < 200 || res.status > 299) {
    if (res && res.status === 503) {
      if (data && data.message) updateConnectionBanner('offline', String(data.message));
      else checkServerHealthSilent();
    }
    return true;
  }
  if (data && data.offline_reconnecting) {
    updateConnectionBanner('offline', data.message ? String(data.message) : '');
    return true;
  }
  if (_serverConnectionLost) updateConnectionBanner('online');
  return false;
}

let connBannerHideTimer = null;
function showConnectionBanner(icon, text, green) {
  const banner = messageBoxElement('kestov-conn-banner', 'fixed top-2 inset-x-0 mx-auto w-max max-w-[94vw] rounded-xl px-4 py-2 text-sm font-black shadow-2xl items-center gap-2');
  banner.style.zIndex = '9999';
  banner.classList.toggle('bg-emerald-600', green);
  banner.classList.toggle('text-white', green);
  banner.classList.toggle('bg-amber-400', !green);
  banner.classList.toggle('text-amber-950', !green);
  banner.firstChild.textContent = icon;
  banner.lastChild.textContent = text;
  banner.style.display = 'flex';
}

function hideConnectionBanner() {
  const banner = document.getElementById('kestov-conn-banner');
  if (banner) banner.style.display = 'none';
}

// The shown tab's data, reloaded quietly after the connection came back.
function reloadShownTab() {
  refreshSystemStats();
  if (currentTab === 'catalog') callPageFunction('loadCatalogProducts');
  else if (currentTab === 'invoices') callPageFunction('loadInvoicesList');
  else if (currentTab === 'stocktake') callPageFunction('loadStocktakeStores');
  else if (currentTab === 'scanner') callPageFunction('loadActiveDraftInvoice');
}

function updateConnectionBanner(state, message) {
  clearTimeout(connBannerHideTimer);
  if (state === 'online') {
    if (!_serverConnectionLost) {
      hideConnectionBanner();
      return;
    }
    _serverConnectionLost = false;
    stopReconnectProbe();
    showConnectionBanner('✅', 'تم استعادة الاتصال بالسيرفر وقاعدة البيانات بنجاح', true);
    connBannerHideTimer = setTimeout(hideConnectionBanner, RECOVERY_BANNER_MS);
    reloadShownTab();
    return;
  }
  _serverConnectionLost = true;
  showConnectionBanner('⏳', message || 'جاري تجديد الاتصال بالسيرفر المحلي... بياناتك محفوظة بأمان ولن تُمسح', false);
  startReconnectProbe();
}

function startReconnectProbe() {
  if (_reconnectHealthTimer) return;
  _reconnectHealthTimer = setInterval(async () => {
    const { healthy } = await healthRequest();
    if (!healthy || !_reconnectHealthTimer) return;
    stopReconnectProbe();
    _healthFailStreak = 0;
    updateConnectionBanner('online');
  }, RECONNECT_PROBE_MS);
}

function stopReconnectProbe() {
  clearInterval(_reconnectHealthTimer);
  _reconnectHealthTimer = null;
}

function startConnectionMonitor() {
  if (_idleHealthCheckTimer) return;
  _idleHealthCheckTimer = setInterval(() => {
    if (document.visibilityState === 'visible') checkServerHealthSilent();
  }, IDLE_HEALTH_PERIOD_MS);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') checkServerHealthSilent();
  });
  window.addEventListener('focus', () => checkServerHealthSilent());
  window.addEventListener('online', () => checkServerHealthSilent());
}

// ---------------------------------------------------------------- full screen and quick scan

function fullscreenElement() {
  return document.fullscreenElement || document.webkitFullscreenElement || document.msFullscreenElement || null;
}

function toggleFullscreen() {
  const root = document.documentElement;
  try {
    let p;
    if (!fullscreenElement()) {
      const enter = root.requestFullscreen || root.webkitRequestFullscreen || root.msRequestFullscreen;
      if (enter) p = enter.call(root);
    } else {
      const leave = document.exitFullscreen || document.webkitExitFullscreen || document.msExitFullscreen;
      if (leave) p = leave.call(document);
    }
    if (p && typeof p.catch === 'function') p.catch(() => {});
  } catch {
    // the browser refused full screen
  }
}

function drawFullscreenButton() {
  const btn = document.getElementById('btn-toggle-fullscreen');
  if (!btn) return;
  const full = !!fullscreenElement();
  const icon = document.getElementById('fullscreen-btn-icon');
  const label = document.getElementById('fullscreen-btn-label');
  if (icon) icon.textContent = full ? '🗗' : '⛶';
  if (label) label.textContent = full ? 'تصغير الشاشة' : 'ملء الشاشة';
  btn.title = full ? 'الخروج من وضع ملء الشاشة (Esc)' : 'تبديل وضع ملء الشاشة (F11)';
}

function bindHeaderButtons() {
  const full = document.getElementById('btn-toggle-fullscreen');
  if (full) full.addEventListener('click', toggleFullscreen);
  for (const ev of ['fullscreenchange', 'webkitfullscreenchange', 'msfullscreenchange']) document.addEventListener(ev, drawFullscreenButton);
  const quick = document.getElementById('btn-mobile-quick-scan');
  if (quick) quick.addEventListener('click', () => callPageFunction('openCameraModal', currentTab === 'stocktake' ? 'stocktake' : 'invoice'));
}

// ---------------------------------------------------------------- start-up

function runPageStep(name, fn) {
  try {
    const r = fn();
    if (r && typeof r.catch === 'function') r.catch((err) => console.error(name, err));
  } catch (err) {
    console.error(name, err);
  }
}

function startMainPage() {
  runPageStep('connection', startConnectionMonitor);
  runPageStep('language', initLanguageSwitch);
  runPageStep('tabs', bindTabButtons);
  runPageStep('header', bindHeaderButtons);
  drawTabLook(currentTab);
  for (const init of ['initScannerTab', 'initCatalogTab', 'initImportTab', 'initInvoicesTab', 'initStocktakeTab']) {
    runPageStep(init, () => callPageFunction(init));
  }
  runPageStep('stats', refreshSystemStats);
  runPageStep('invoice', () => callPageFunction('loadActiveDraftInvoice'));
  runPageStep('catalog', () => callPageFunction('loadCatalogProducts'));
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startMainPage, { once: true });
else setTimeout(startMainPage, 0);
