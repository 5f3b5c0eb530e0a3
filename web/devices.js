// The device module, the first script of the main and the phone page: a lasting
// device id and name, sent with every API call; on the main device the devices
// panel button and the store announcements; on a follower the name dialog, the
// store picker, the lock to the assigned store and the finish button; inside
// the desktop shell the update button. Publishes KestovDevice and KestovUpdate.
(function () {
  'use strict';
  if (window.KestovDevice) return;

  const LOOPBACK = ['127.0.0.1', 'localhost', '[::1]', '::1'];
  const LOCK_EVERY_MS = 1500;
  const REFRESH_EVERY_MS = 30000;
  const SECRET_KEY = 'kestov_device_secret';
  // The host's last word on this device (its store among it), kept so that a
  // page opened while the host cannot be reached starts from it.
  const STATE_KEY = 'kestov_device_state';

  const store = {
    get(k) {
      try {
        return localStorage.getItem(k);
      } catch {
        return null;
      }
    },
    set(k, v) {
      try {
        localStorage.setItem(k, v);
      } catch {
        // storage refused: the value lasts for this page only
      }
    },
  };

  const params = new URLSearchParams(location.search);
  const deviceId = (() => {
    let id = store.get('kestov_device_id');
    if (!id) {
      id = window.crypto && crypto.randomUUID
        ? 'd' + crypto.randomUUID().replace(/-/g, '').slice(0, 16)
        : 'd' + Math.random().toString(36).slice(2) + Date.now().toString(36);
      store.set('kestov_device_id', id);
    }
    return id;
  })();
  if (params.get('device_name')) store.set('kestov_device_name', params.get('device_name'));
  const kind =
    params.get('device_kind') ||
    store.get('kestov_device_kind') ||
    (/android|iphone|ipad|ipod|mobile/i.test(navigator.userAgent) ? 'mobile' : 'pc');
  store.set('kestov_device_kind', kind);

  const isHost = LOOPBACK.includes(location.hostname);
  const inShell = !!(window.ipc && typeof window.ipc.postMessage === 'function');

  // ---------------------------------------------------------------- fetch wrapper

  const pageFetch = window.fetch.bind(window);
  window.fetch = function (input, init) {
    try {
      const url = input instanceof Request ? input.url : String(input);
      if ((url.startsWith('/') || url.startsWith(location.origin)) && url.includes('/api/')) {
        init = { ...(init || {}) };
        const headers = new Headers(init.headers || (input instanceof Request ? input.headers : undefined) || {});
        if (!headers.has('X-Device-Id')) headers.set('X-Device-Id', deviceId);
        const secret = store.get(SECRET_KEY);
        if (secret && !headers.has('X-Device-Secret')) headers.set('X-Device-Secret', secret);
        const method = String(init.method || (input instanceof Request ? input.method : 'GET')).toUpperCase();
        // The host reads write bodies as JSON only.
        if (method !== 'GET' && method !== 'HEAD' && typeof init.body === 'string' && !headers.has('Content-Type')) {
          headers.set('Content-Type', 'application/json');
        }
        init.headers = headers;
      }
    } catch {
      // the call goes on as the page made it
    }
    return pageFetch(input, init);
  };

  async function api(method, path, body) {
    const init = method === 'GET' ? { cache: 'no-store' } : { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}) };
    let res;
    try {
      res = await window.fetch(path, init);
    } catch {
      return { __status: 0 };
    }
    let data = {};
    try {
      data = await res.json();
    } catch {
      data = {};
    }
    if (!data || typeof data !== 'object') data = {};
    data.__status = res.status;
    return data;
  }

  // ---------------------------------------------------------------- page helpers

  function esc(v) {
    return String(v === null || v === undefined ? '' : v).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
  }

  function el(tag, attrs, children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'text') e.textContent = v;
      else if (k === 'onclick') e.addEventListener('click', v);
      else e.setAttribute(k, v);
    }
    for (const c of children || []) if (c) e.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    return e;
  }

  function addStyle() {
    if (document.getElementById('kd-css')) return;
    const s = el('style', { id: 'kd-css' });
    s.textContent =
      '.kd-btn{font:bold 13px Cairo,Tahoma,sans-serif;border:0;border-radius:8px;padding:6px 12px;min-height:44px;min-width:44px;cursor:pointer;background:#e5e7eb;color:#111}' +
      '.kd-btn.primary{background:#2563eb;color:#fff}.kd-btn.ready{background:#15803d;color:#fff;animation:kd-pulse 1.2s infinite}' +
      '@keyframes kd-pulse{50%{box-shadow:0 0 0 4px rgba(21,128,61,.35)}}' +
      '#kd-bar{display:flex;flex-wrap:wrap;gap:8px;align-items:center;padding:8px 12px;font:bold 13px Cairo,Tahoma,sans-serif;color:#fff;direction:rtl}' +
      '#kd-ov{position:fixed;inset:0;background:rgba(0,0,0,.55);z-index:2147483000;display:flex;align-items:center;justify-content:center;direction:rtl}' +
      '#kd-ov .kd-box{background:#fff;color:#0f172a;border-radius:14px;padding:18px;width:min(460px,92vw);max-height:85vh;overflow:auto;font:14px Cairo,Tahoma,sans-serif}' +
      '#kd-ov .kd-box small{color:#475569;font-size:12px}#kd-ov .kd-box input{color:#0f172a;background:#fff;border:1px solid #94a3b8;border-radius:8px;min-height:44px;box-sizing:border-box}' +
      '.kd-note{background:#fef3c7;color:#78350f;border-radius:8px;padding:4px 10px}' +
      '.kd-row{display:flex;justify-content:space-between;align-items:center;gap:8px;border-bottom:1px solid #eee;padding:8px 0}' +
      '#kd-toast{position:fixed;top:12px;left:50%;transform:translateX(-50%);z-index:2147483600;background:#111827;color:#fff;' +
      'padding:10px 16px;border-radius:10px;font:14px Cairo,Tahoma,sans-serif;direction:rtl;max-width:92vw;box-shadow:0 6px 20px rgba(0,0,0,.3)}';
    document.head.appendChild(s);
  }

  let toastTimer = null;
  // `html` is markup made by this module; data inside it is escaped by the caller.
  function toast(html, action, ms) {
    let t = document.getElementById('kd-toast');
    if (!t) {
      t = el('div', { id: 'kd-toast' });
      document.body.appendChild(t);
    }
    t.innerHTML = html;
    t.style.display = 'block';
    if (action && action.label && typeof action.fn === 'function') {
      t.appendChild(document.createTextNode(' '));
      t.appendChild(el('button', { class: 'kd-btn primary', text: action.label, onclick: () => { t.style.display = 'none'; action.fn(); } }));
    }
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => (t.style.display = 'none'), ms || 7000);
  }

  function beep() {
    try {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      const ctx = new Ctx();
      [[880, 0], [1046, 0.18], [1318, 0.36]].forEach(([f, at]) => {
        const o = ctx.createOscillator();
        const g = ctx.createGain();
        o.type = 'sine';
        o.frequency.value = f;
        g.gain.setValueAtTime(0.18, ctx.currentTime + at);
        g.gain.exponentialRampToValueAtTime(0.001, ctx.currentTime + at + 0.16);
        o.connect(g).connect(ctx.destination);
        o.start(ctx.currentTime + at);
        o.stop(ctx.currentTime + at + 0.17);
      });
    } catch {
      // no sound on this device
    }
  }

  const name = () => store.get('kestov_device_name') || '';

  function openPanel() {
    if (inShell) window.ipc.postMessage(JSON.stringify({ cmd: 'open_panel' }));
    else window.open('/host.html#devices', 'kestov-panel');
  }

  function assigned() {
    const s = device.state;
    return s && s.device && s.device.assigned_store ? s.device.assigned_store : '';
  }

  function openReview(storeNo) {
    const sel = document.getElementById('mobile-sel-store');
    const no = storeNo || assigned() || window.currentActiveStoreNo || (sel && sel.value) || store.get('qzu_active_store_no');
    if (!no) return toast(esc('اختر الستور أولاً'));
    window.open('/print-review.html?store_no=' + encodeURIComponent(no), '_blank');
  }

  function beforeSyncPill(node) {
    const pill = document.getElementById('header-sync-pill');
    if (pill && pill.parentNode) pill.parentNode.insertBefore(node, pill);
  }

  // ---------------------------------------------------------------- update button

  let updateReady = false;
  function addUpdateButton() {
    if (!inShell || document.getElementById('kd-update-btn')) return;
    const btn = el('button', { id: 'kd-update-btn', class: 'kd-btn', title: 'التحقق من وجود إصدار جديد من البرنامج وتثبيته' });
    const label = el('span', { text: 'تحديث' });
    btn.append('🔄 ', label);
    btn.addEventListener('click', () => {
      label.textContent = 'جاري البحث…';
      window.ipc.postMessage(JSON.stringify({ cmd: updateReady ? 'install_update' : 'check_update' }));
      setTimeout(() => {
        if (!updateReady) label.textContent = 'تحديث';
      }, 15000);
    });
    beforeSyncPill(btn);
  }
  window.KestovUpdate = {
    ready(version) {
      updateReady = true;
      const btn = document.getElementById('kd-update-btn');
      if (!btn) return;
      btn.classList.add('ready');
      btn.lastChild.textContent = 'تثبيت الإصدار ' + String(version || '');
    },
    none() {
      const btn = document.getElementById('kd-update-btn');
      if (btn && !updateReady) btn.lastChild.textContent = 'البرنامج محدّث ✓';
    },
  };

  // ---------------------------------------------------------------- main device

  function hostSetup() {
    if (!document.getElementById('kd-host-btn')) {
      const btn = el('button', { id: 'kd-host-btn', class: 'kd-btn', title: 'لوحة الأجهزة والربط (QR + طلبات الأجهزة)', onclick: openPanel });
      btn.textContent = '🖥️ ' + (window.innerWidth > 1535 ? 'لوحة الأجهزة والربط' : 'الأجهزة');
      beforeSyncPill(btn);
    }
    onRealtime((ev) => {
      const p = ev.payload || {};
      if (ev.type === 'device_request') {
        beep();
        toast('📣 <b>' + esc(p.name || 'جهاز') + '</b> بيطلب يدخل الستور <b>' + esc(p.store_no) + '</b> مع ' + esc(p.holders || 'جهاز تاني'), { label: 'مراجعة الطلب', fn: openPanel }, 30000);
      } else if (ev.type === 'device_finished' && p.done_store) {
        toast('✅ <b>' + esc(p.name || 'جهاز') + '</b> خلّص الستور ' + esc(p.done_store), null, 6000);
      }
    });
  }

  // ---------------------------------------------------------------- follower

  let skipped = false;
  let lockTimer = null;

  function setState(answer) {
    if (!answer || answer.success === false || answer.__status < 200 || answer.__status >= 300) return false;
    // A secret issued at hello is kept for the requests and never shown.
    const secret = answer.device_secret || answer.secret;
    if (secret) {
      store.set(SECRET_KEY, String(secret));
      // The realtime connection proves this device with it from now on.
      if (window.KestovRealtime && typeof window.KestovRealtime.reconnect === 'function') window.KestovRealtime.reconnect();
    }
    const clean = { ...answer };
    delete clean.device_secret;
    delete clean.secret;
    device.state = clean;
    store.set(STATE_KEY, JSON.stringify(clean));
    apply();
    return true;
  }

  // The state the host last gave, until it answers again.
  function savedState() {
    try {
      const s = JSON.parse(store.get(STATE_KEY) || 'null');
      return s && typeof s === 'object' && s.device ? s : null;
    } catch {
      return null;
    }
  }

  // Inside the desktop program the computer is one device of the main device:
  // the program's backup copies go under this page's identity, and they need
  // the main device's approval, which the computer asks for here.
  let backupAsked = false;
  async function desktopBackupAccess() {
    const secret = store.get(SECRET_KEY);
    const s = device.state || {};
    if (!inShell || !secret || !s.registered) return;
    window.ipc.postMessage(JSON.stringify({ cmd: 'device_identity', device_id: deviceId, device_secret: secret }));
    if (s.backup_access || backupAsked) return;
    backupAsked = true;
    const a = await api('POST', '/api/devices/backup-request', {});
    if (a.success) refresh();
  }

  const hello = async () => {
    if (setState(await api('POST', '/api/devices/hello', { device_id: deviceId, name: name(), kind }))) desktopBackupAccess();
  };
  const refresh = async () => setState(await api('GET', '/api/devices/me'));

  function apply() {
    render();
    clearInterval(lockTimer);
    lockTimer = null;
    const no = assigned();
    // The page learns whether it may count, and where.
    window.dispatchEvent(new CustomEvent('kestov:assigned', { detail: { store_no: no } }));
    if (!no) return;
    const storeName = (device.state.store && device.state.store.store_name) || '';
    store.set('qzu_active_store_no', no);
    store.set('qzu_active_store_name', storeName);
    const enforce = () => {
      const sel = document.getElementById('mobile-sel-store');
      if (sel) {
        if (![...sel.options].some((o) => o.value === no)) sel.appendChild(el('option', { value: no, text: no + ' (' + storeName + ')' }));
        if (sel.value !== no) {
          sel.disabled = false;
          sel.value = no;
          sel.dispatchEvent(new Event('change', { bubbles: true }));
        }
        sel.disabled = true;
      } else if (window.__kdOrigSelect && window.currentActiveStoreNo !== no) {
        window.__kdOrigSelect(no, storeName);
      }
    };
    enforce();
    lockTimer = setInterval(enforce, LOCK_EVERY_MS);
  }

  function bar() {
    let b = document.getElementById('kd-bar');
    if (!b) {
      b = el('div', { id: 'kd-bar' });
      document.body.insertBefore(b, document.body.firstChild);
    }
    b.textContent = '';
    return b;
  }

  function closeOverlay() {
    const ov = document.getElementById('kd-ov');
    if (ov) ov.remove();
  }

  function overlay(children, kind) {
    closeOverlay();
    const ov = el('div', { id: 'kd-ov', 'data-kind': kind || '' }, [el('div', { class: 'kd-box' }, children)]);
    document.body.appendChild(ov);
    return ov;
  }

  // The desktop program's backup state, shown on its own pages only.
  function backupNote() {
    const s = device.state || {};
    if (!inShell || s.backup_access !== 'asking') return null;
    return el('span', { id: 'kd-backup', class: 'kd-note', text: '🔐 النسخ الاحتياطي على الكمبيوتر ده مستني موافقة الجهاز الرئيسي — الكود: ' + (s.backup_code || '') });
  }

  function render() {
    const s = device.state || {};
    const d = s.device || {};
    const b = bar();
    const no = assigned();
    if (no) {
      const st = s.store || {};
      b.style.background = '#15803d';
      let text = '📦 بتجرد: ' + no + ' — ' + (st.store_name || '') + ' · مجرود: ' + (st.counted_lines || 0) + ' سطر';
      if (String(st.working_devices || '').includes('،')) text += ' · معاك: ' + st.working_devices;
      b.append(el('span', { text }), el('button', { class: 'kd-btn', text: '🖨️ طباعة للمراجعة', onclick: () => openReview(no) }), el('button', { class: 'kd-btn', text: '✅ انتهيت — اختار ستور تاني', onclick: finish }));
      const note = backupNote();
      if (note) b.append(note);
      closeOverlay();
      return;
    }
    const requesting = d.status === 'requesting';
    b.style.background = requesting ? '#b45309' : '#4b5563';
    b.append(
      el('span', { text: (requesting ? '⏳ مستني موافقة الجهاز الرئيسي على الستور ' + (d.requested_store || '') : '📦 اختار الستور اللي هتجرده') + ' · الجهاز: ' + name() }),
      el('button', { class: 'kd-btn', text: 'اختيار ستور', onclick: () => { skipped = false; picker(); } }),
      el('button', { class: 'kd-btn', text: '✏️ الاسم', onclick: () => askName(false) }),
    );
    const note = backupNote();
    if (note) b.append(note);
    // An open picker follows what the host says of the stores.
    const ov = document.getElementById('kd-ov');
    if (!skipped && (!ov || ov.dataset.kind === 'picker')) picker();
  }

  function picker() {
    const open = document.querySelector('#kd-ov[data-kind=picker] .kd-box');
    const scrolled = open ? open.scrollTop : 0;
    const s = device.state || {};
    const d = s.device || {};
    const requesting = d.status === 'requesting';
    const rows = (s.stores || []).map((st) => {
      const busy = String(st.working_ids || '').split(',').map((x) => x.trim()).some((x) => x && x !== deviceId);
      let tag;
      let button = null;
      if (requesting && d.requested_store === st.store_no) {
        tag = '⏳ مستني موافقة الجهاز الرئيسي';
      } else if (busy) {
        tag = '🔒 شغال عليه: ' + (st.working_devices || '');
        button = el('button', { class: 'kd-btn', text: 'طلب دخول', onclick: () => joinRequest(st.store_no) });
      } else {
        tag = st.done_by ? '✓ اتجرد (' + st.done_by + ')' : 'متاح';
        button = el('button', { class: 'kd-btn primary', text: 'ابدأ الجرد', onclick: () => claim(st.store_no) });
      }
      return el('div', { class: 'kd-row' }, [
        el('div', {}, [el('b', { text: st.store_no + ' — ' + (st.store_name || '') }), el('div', { text: (st.counted_lines || 0) + ' سطر مجرود' }), el('small', { text: tag })]),
        button,
      ]);
    });
    overlay([
      el('h3', { text: '📦 اختار الستور اللي هتجرده' }),
      el('p', {
        text: requesting
          ? 'طلبت تدخل الستور ' + (d.requested_store || '') + ' — أول ما الجهاز الرئيسي يوافق هتبدأ عليه. أو اختار ستور متاح.'
          : 'الستور اللي جهاز تاني شغال عليه مقفول: تقدر تطلب تدخله والجهاز الرئيسي يوافق.',
      }),
      el('p', { text: 'الجهاز: ' + name() }),
      ...(rows.length ? rows : [el('p', { text: 'لسه مفيش استورات — الجهاز الرئيسي بيضيفها.' })]),
      el('button', { class: 'kd-btn', text: 'متابعة بدون جرد (الأصناف والفواتير فقط)', onclick: () => { skipped = true; closeOverlay(); render(); } }),
    ], 'picker');
    if (scrolled) document.querySelector('#kd-ov .kd-box').scrollTop = scrolled;
  }

  function askName(forced) {
    const input = el('input', { type: 'text', maxlength: '40', placeholder: 'مثال: موبايل أحمد', style: 'width:100%;padding:8px;font-size:16px' });
    input.value = name();
    const save = () => {
      const v = input.value.trim();
      if (!v) return input.focus();
      store.set('kestov_device_name', v);
      closeOverlay();
      hello();
    };
    input.addEventListener('keydown', (e) => e.key === 'Enter' && save());
    overlay([
      el('h3', { text: '👋 اسم هذا الجهاز' }),
      el('p', { text: 'اكتب اسم الجهاز أو اسم الموظف اللي هيجرد عليه — هيظهر بالاسم ده عند الجهاز الرئيسي.' }),
      input,
      el('div', { style: 'margin-top:10px;display:flex;gap:8px' }, [
        el('button', { class: 'kd-btn primary', text: 'حفظ', onclick: save }),
        forced ? null : el('button', { class: 'kd-btn', text: 'إلغاء', onclick: () => { closeOverlay(); render(); } }),
      ]),
    ]);
    input.focus();
  }

  async function claim(storeNo) {
    const a = await api('POST', '/api/devices/claim', { store_no: storeNo });
    if (a.success) {
      skipped = false;
      toast(esc('✅ بدأت جرد الستور ' + storeNo));
      return refresh();
    }
    if (a.busy) {
      if (window.confirm(String(a.message || '') + '\n\nتبعت طلب للجهاز الرئيسي؟')) return joinRequest(storeNo);
      return refresh();
    }
    toast(esc(a.message || 'تعذر اختيار الستور'));
    return refresh();
  }

  async function joinRequest(storeNo) {
    const a = await api('POST', '/api/devices/join-request', { store_no: storeNo });
    toast(esc(a.message || (a.success ? 'تم إرسال الطلب' : 'تعذر إرسال الطلب')));
    return refresh();
  }

  async function finish() {
    const no = assigned();
    const st = (device.state && device.state.store) || {};
    if (!window.confirm('خلصت جرد الستور' + ' ' + no + ' — ' + (st.store_name || '') + '؟' + '\n' + 'الستور هيتفك وتقدر تختار الستور اللي بعده.')) return;
    const a = await api('POST', '/api/devices/finish', {});
    if (a.success) {
      skipped = false;
      await refresh();
      toast(esc('✅ تمام — اختار الستور اللي بعده'));
    } else {
      toast(esc(a.message || 'تعذر الإرسال، حاول مرة أخرى'));
    }
  }

  function debounce(fn, ms) {
    let t = null;
    return () => {
      clearTimeout(t);
      t = setTimeout(fn, ms);
    };
  }

  function followerSetup() {
    if (typeof window.selectActiveStockStore === 'function' && !window.__kdOrigSelect) {
      window.__kdOrigSelect = window.selectActiveStockStore;
      window.selectActiveStockStore = function (no, storeName) {
        const mine = assigned();
        if (!mine) {
          skipped = false;
          return picker();
        }
        if (String(no) !== mine) {
          toast(esc('🔒 الجهاز ده شغال على الستور ' + mine + ' — اضغط "انتهيت" الأول'));
          return window.__kdOrigSelect(mine, (device.state.store && device.state.store.store_name) || '');
        }
        return window.__kdOrigSelect.apply(this, [no, storeName]);
      };
    }
    const hide = () => {
      for (const id of ['btn-stk-new-store', 'btn-stk-upload-excel', 'btn-stk-commit-all-stores-top', 'btn-stk-commit-selected-stores', 'btn-stk-settle', 'btn-stk-clear-inventory', 'btn-open-new-store', 'btn-action-settle', 'btn-action-clear-store', 'ms-imp-stock']) {
        const e = document.getElementById(id);
        if (e) e.style.setProperty('display', 'none', 'important');
      }
    };
    hide();
    new MutationObserver(hide).observe(document.body, { childList: true, subtree: true });
    const soon = debounce(refresh, 400);
    const counted = debounce(refresh, 1200);
    onRealtime(async (ev) => {
      const p = ev.payload || {};
      if (ev.type === 'device_assigned' && p.device_id === deviceId) {
        await refresh();
        const no = assigned();
        if (no) {
          beep();
          toast(esc('✅ تقدر تجرد الستور ' + no + ' — ') + '<b>' + esc((device.state.store && device.state.store.store_name) || '') + '</b>');
        } else {
          toast(esc('الجهاز الرئيسي فك الستور من الجهاز ده — اختار ستور'));
        }
      } else if (ev.type === 'device_rejected' && p.device_id === deviceId) {
        beep();
        toast(esc('❌ الجهاز الرئيسي رفض الطلب — اختار ستور متاح'));
        refresh();
      } else if (['__resync', 'devices_changed', 'device_finished', 'store_created', 'store_deleted', 'store_updated'].includes(ev.type)) {
        soon();
      } else if (['stock_scan', 'stock_qty_updated', 'mobile_scan'].includes(ev.type) && p.store_no && p.store_no === assigned()) {
        counted();
      }
    });
    if (device.state) apply();
    if (!name()) askName(true);
    else hello();
    setInterval(refresh, REFRESH_EVERY_MS);
  }

  // Handlers wait for the realtime module, which loads after this one.
  const pendingHandlers = [];
  function onRealtime(fn) {
    if (window.KestovRealtime) window.KestovRealtime.onEvent(fn);
    else pendingHandlers.push(fn);
  }
  function attachPending() {
    if (!window.KestovRealtime) return;
    while (pendingHandlers.length) window.KestovRealtime.onEvent(pendingHandlers.shift());
  }

  const device = {
    id: deviceId,
    kind,
    isHost,
    get name() {
      return name();
    },
    // A follower starts from what the host last said, until it answers.
    state: !isHost && name() ? savedState() : null,
    // The store this device counts (the host's last word), '' for none.
    get assignedStore() {
      return assigned();
    },
    toast,
    openPanel,
    openReview,
    askName,
  };
  window.KestovDevice = device;

  function start() {
    setTimeout(() => {
      addStyle();
      addUpdateButton();
      if (isHost) hostSetup();
      else followerSetup();
      attachPending();
      if (pendingHandlers.length) setTimeout(attachPending, 1500);
    }, 0);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();
