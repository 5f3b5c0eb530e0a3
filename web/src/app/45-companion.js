// The phone companion dialog (the phone page's address as a QR code) and the
// page's live updates: what phones and other pages change arrives as realtime
// events (or, while that connection is down, by polling) and the shown stock
// and invoice views reload.

let mobileCompanionPollTimer = null;
let lastMobilePollTimestamp = Date.now() / 1000;
let mobilePollInFlight = false;
let companionRetryTimers = [];

const MOBILE_POLL_MS = 3000;
const NETWORK_INFO_RETRIES_MS = [2500, 5000];
const RESYNC_MERGE_MS = 120;
// Event-driven reloads wait for a quiet moment, but never longer than the
// maximum: twenty phones scanning each second still cost at most two reloads
// a second.
const LIVE_RELOAD_QUIET_MS = 250;
const LIVE_RELOAD_MAX_WAIT_MS = 500;

function ownClientId() {
  try {
    return sessionStorage.getItem('kestov_client_id') || '';
  } catch {
    return '';
  }
}

// Reloads that events and counting scans ask for, merged: the store list,
// and the active store's lines only when an event named that store (or no
// store at all).
const liveReload = { timer: null, firstAt: 0, lines: false, list: false, invoice: false, due: false };

function scheduleLiveReload(what, delay = LIVE_RELOAD_QUIET_MS) {
  if (what.lines) liveReload.lines = true;
  if (what.list) liveReload.list = true;
  if (what.invoice) liveReload.invoice = true;
  const now = Date.now();
  if (!liveReload.timer) liveReload.firstAt = now;
  const wait = Math.max(0, Math.min(delay, liveReload.firstAt + LIVE_RELOAD_MAX_WAIT_MS - now));
  clearTimeout(liveReload.timer);
  liveReload.timer = setTimeout(runLiveReload, wait);
}

// A scan typed on this page holds the reloads back while it is answered:
// they would compete with it here and on the main device. So are the
// drawing of a store load that answers meanwhile (see storeLoadHeld) and
// the other devices' toasts and beeps, each of which would cost the page a
// frame before it gets to the scan's answer. The reloads due meanwhile run,
// merged, and the notices are shown, once it is drawn.
let liveReloadHolds = 0;
function holdLiveReloads(on) {
  liveReloadHolds = Math.max(0, liveReloadHolds + (on ? 1 : -1));
  if (liveReloadHolds) return;
  if (liveReload.due) runLiveReload();
  if (liveNotices.held) {
    liveNotices.held = false;
    queueLiveNotice();
  }
}

// True when a store load's answer came while a scan is being answered: it
// is not drawn, and is asked for again once the scan is drawn, since it may
// have been read before the scan was counted.
function storeLoadHeld(what) {
  if (!liveReloadHolds) return false;
  if (what.lines) liveReload.lines = true;
  if (what.list) liveReload.list = true;
  liveReload.due = true;
  return true;
}

function runLiveReload() {
  clearTimeout(liveReload.timer);
  liveReload.timer = null;
  liveReload.due = liveReloadHolds > 0;
  if (liveReload.due) return;
  const { lines, list, invoice } = liveReload;
  liveReload.lines = liveReload.list = liveReload.invoice = false;
  if (list) loadStocktakeStores(undefined, { withLines: false });
  if (lines) loadCurrentStoreItems();
  if (invoice) callPageFunction('loadActiveDraftInvoice');
}

function stockReloadFor(storeNo) {
  const named = storeNo !== undefined && storeNo !== null && storeNo !== '';
  return { list: true, lines: !named || String(storeNo) === currentActiveStoreNo };
}

// The beeps and toasts of what other devices did, merged to one of each per
// frame: twenty phones scanning a second would otherwise restyle the toast
// and start a tone twenty times, though only the last toast of a frame is
// ever seen. A success and a refusal in one frame still sound both tones. A
// hidden page, which draws no frames, is told at once.
const LIVE_NOTICE_LATEST_MS = 100;
const liveNotices = { frame: 0, timer: null, toast: null, beeps: new Set(), held: false };

function queueLiveNotice(toast, warning, beep) {
  if (beep !== undefined) liveNotices.beeps.add(beep);
  if (toast !== undefined) liveNotices.toast = [toast, warning];
  if (liveNotices.timer || liveNotices.held) return;
  if (document.visibilityState !== 'visible' || typeof requestAnimationFrame !== 'function') {
    showLiveNotices();
    return;
  }
  liveNotices.frame = requestAnimationFrame(showLiveNotices);
  // A frame that is not drawn (the page hidden meanwhile) does not hold them back.
  liveNotices.timer = setTimeout(showLiveNotices, LIVE_NOTICE_LATEST_MS);
}

function showLiveNotices() {
  if (liveNotices.frame) cancelAnimationFrame(liveNotices.frame);
  clearTimeout(liveNotices.timer);
  liveNotices.frame = 0;
  liveNotices.timer = null;
  // Kept for the end of a scan being answered (holdLiveReloads).
  if (liveReloadHolds) {
    liveNotices.held = true;
    return;
  }
  const { toast, beeps } = liveNotices;
  const tones = [...beeps];
  liveNotices.toast = null;
  beeps.clear();
  for (const ok of tones) playAppScannerBeep(ok);
  if (toast) showCatalogToast(toast[0], toast[1]);
}

function handleDesktopSyncData(data) {
  const events = data && Array.isArray(data.events) ? data.events : [];
  const mine = ownClientId();
  if (events.length) {
    for (const ev of events) {
      const type = String((ev && ev.type) || '');
      const p = (ev && ev.payload) || {};
      // This tab's own writes are drawn from their answers already.
      if (mine && p.client_id === mine) continue;
      if (type.startsWith('stock_') || (type === 'mobile_scan' && p.target === 'stocktake')) scheduleLiveReload(stockReloadFor(p.store_no));
      else if (type.startsWith('store_')) scheduleLiveReload({ list: true });
      if (type.startsWith('invoice_') || (type === 'mobile_scan' && p.target === 'invoice')) scheduleLiveReload({ invoice: true });
      if (type === 'mobile_scan') {
        queueLiveNotice('📱 جرد فوري من الموبايل: ' + (p.product_name || p.code || ''), p.success === false, p.success !== false);
      } else if (type === 'stock_qty_updated') {
        queueLiveNotice('⚡ تحديث كمية فوري من الموبايل');
      } else if (type === 'stock_item_deleted') {
        queueLiveNotice('🗑 تم حذف صنف من الجرد');
      } else if (type === 'store_created') {
        queueLiveNotice('🏪 تم إنشاء مستودع جديد من الموبايل: ' + (p.store_name || ''));
      }
    }
    return;
  }
  const scans = data && Array.isArray(data.scans) ? data.scans : [];
  for (const s of scans) {
    queueLiveNotice('📱 مسحة جديدة من الجوال: ' + (s.product_name || s.code || ''), s.success === false, s.success !== false);
    if (s.target === 'stocktake') scheduleLiveReload(stockReloadFor(s.store_no));
    else scheduleLiveReload({ invoice: true });
  }
}

async function pollMobileCompanion() {
  const rt = window.KestovRealtime;
  if (mobilePollInFlight || document.visibilityState !== 'visible' || (rt && rt.connected)) return;
  mobilePollInFlight = true;
  try {
    const { res, data } = await fetchJson('/api/mobile/poll?since=' + encodeURIComponent(String(lastMobilePollTimestamp)));
    if (res.ok && data) {
      if (data.timestamp !== undefined) lastMobilePollTimestamp = Number(data.timestamp) || lastMobilePollTimestamp;
      handleDesktopSyncData(data);
    }
  } catch {
    // the next poll asks again
  } finally {
    mobilePollInFlight = false;
  }
}

let livePollingStarted = false;
function startMobileCompanionPolling() {
  if (livePollingStarted) return;
  livePollingStarted = true;
  const rt = window.KestovRealtime;
  if (rt && typeof rt.onEvent === 'function') {
    rt.onEvent((ev) => {
      if (!ev) return;
      if (ev.type === '__resync') {
        scheduleLiveReload({ list: true, lines: true }, RESYNC_MERGE_MS);
        return;
      }
      const ts = Number(ev.timestamp);
      if (ts > lastMobilePollTimestamp) lastMobilePollTimestamp = ts;
      handleDesktopSyncData({ events: [ev] });
    });
  }
  mobileCompanionPollTimer = setInterval(pollMobileCompanion, MOBILE_POLL_MS);
}

// ---------------------------------------------------------------- phone companion dialog

function drawCompanionQr(url) {
  const box = pageEl('mobile-companion-qr-box');
  if (!box) return;
  if (typeof window.qrcode === 'function') {
    try {
      const qr = window.qrcode(0, 'M');
      qr.addData(url);
      qr.make();
      box.innerHTML = qr.createSvgTag({ cellSize: 4, margin: 4, scalable: true });
      return;
    } catch (err) {
      console.error('qr', err);
    }
  }
  box.textContent = '';
  const a = document.createElement('a');
  a.href = url;
  a.textContent = url;
  a.className = 'text-indigo-700 underline break-all';
  box.appendChild(a);
}

// Loads the host's addresses into the dialog; true when the phone address was given.
async function loadCompanionNetworkInfo() {
  try {
    const { res, data } = await fetchJson('/api/network-info');
    if (!res.ok || !data) throw new Error('HTTP ' + res.status);
    const url = data.mobile_url || 'http://' + (data.ip || '') + ':' + (data.port || '') + '/';
    const urlBox = pageEl('mobile-companion-url-text');
    if (urlBox) urlBox.textContent = url;
    const ca = pageEl('mobile-ca-url-text');
    if (ca && data.ca_url) ca.textContent = data.ca_url;
    const devices = pageEl('mobile-devices-text');
    if (devices) {
      fillTextParts(devices, [['🖥️ الجهاز الرئيسي:'], [data.host_name || '', true], ['— أجهزة متصلة الآن:'], [String(data.devices || 0), true]]);
    }
    drawCompanionQr(url);
    return !!data.mobile_url;
  } catch (err) {
    console.error('network info', err);
    return false;
  }
}

async function openMobileCompanion() {
  const modal = pageEl('modal-mobile-companion');
  if (modal) modal.classList.remove('hidden');
  for (const t of companionRetryTimers) clearTimeout(t);
  companionRetryTimers = [];
  const ready = await loadCompanionNetworkInfo();
  if (!ready) companionRetryTimers = NETWORK_INFO_RETRIES_MS.map((ms) => setTimeout(loadCompanionNetworkInfo, ms));
  lastMobilePollTimestamp = Date.now() / 1000;
  startMobileCompanionPolling();
}

async function copyCompanionUrl() {
  const box = pageEl('mobile-companion-url-text');
  const url = box ? box.textContent.trim() : '';
  try {
    await navigator.clipboard.writeText(url);
    showCatalogToast('📋 تم نسخ رابط اسكانر الجوال بنجاح!');
  } catch {
    prompt('انسخ الرابط:', url);
  }
}

let companionBound = false;
function initMobileCompanionScanner() {
  if (companionBound) return;
  companionBound = true;
  bindPageClick('btn-stk-open-mobile-link', openMobileCompanion);
  bindPageClick('btn-open-mobile-scanner-inv', openMobileCompanion);
  bindPageClick('btn-copy-mobile-url', copyCompanionUrl);
  bindPageClick('btn-close-mobile-companion', () => {
    const modal = pageEl('modal-mobile-companion');
    if (modal) modal.classList.add('hidden');
  });
}
