// The realtime client: one WebSocket from the page to the main device's hub.
// Hands every change event to the page's handlers, passes the data version on
// as the window event kestov:ver, shows the connection in the page header and
// reconnects by itself (1 s doubling to 15 s). Publishes KestovRealtime.
(function () {
  'use strict';
  if (window.KestovRealtime) return;

  const PING_MS = 25000;
  const FIRST_DELAY_MS = 1000;
  const MAX_DELAY_MS = 15000;
  const LOOPBACK = ['127.0.0.1', 'localhost', '[::1]', '::1'];

  const handlers = [];
  let socket = null;
  let delay = FIRST_DELAY_MS;
  let pingTimer = null;
  let reconnectTimer = null;
  let wasConnected = false;

  // A follower tells the hub who it is, and proves it with its device secret
  // (a page cannot send headers with a WebSocket); read at each connection,
  // as the secret arrives with the first hello.
  function query() {
    const device = window.KestovDevice;
    if (!device || LOOPBACK.includes(location.hostname)) return '';
    let name = '';
    let secret = '';
    try {
      name = localStorage.getItem('kestov_device_name') || '';
      secret = localStorage.getItem('kestov_device_secret') || '';
    } catch {
      name = '';
    }
    return '?device_id=' + encodeURIComponent(device.id || '') + '&device_secret=' + encodeURIComponent(secret) + '&name=' + encodeURIComponent(name);
  }

  function address() {
    return (location.protocol === 'https:' ? 'wss' : 'ws') + '://' + location.host + '/api/realtime' + query();
  }

  function currentProfile() {
    const p = window.KestovProfiles;
    const id = p && (typeof p.currentId === 'function' ? p.currentId() : p.currentId);
    return Number(id) || 1;
  }

  function showHeader(connected) {
    const text = document.getElementById('header-sync-text');
    const pill = document.getElementById('header-sync-pill');
    // Every write's __meta message comes here: an unchanged text is left as it is.
    const shown = connected ? 'مزامنة محلية ⚡ ·' + ' ' + api.peers + ' جهاز' : 'جاري الاتصال بالجهاز الرئيسي…';
    if (text && text.textContent !== shown) {
      if (connected) {
        // The count in an isolate of its own, so that the text around it cannot reorder its digits.
        const count = document.createElement('bdi');
        count.textContent = String(api.peers);
        text.replaceChildren('مزامنة محلية ⚡ ·' + ' ', count, ' جهاز');
      } else {
        text.textContent = shown;
      }
    }
    // Waiting is told by a grey pill; a faded one could not be read.
    const background = connected ? '' : '#475569';
    if (pill && pill.style.background !== background) {
      pill.style.opacity = '';
      pill.style.background = background;
    }
  }

  function emit(event) {
    const pid = Number(event && event.profile_id);
    if (pid && pid !== currentProfile() && event.type !== 'profiles_changed') return;
    for (const h of handlers) {
      try {
        h(event);
      } catch (err) {
        console.error('realtime handler', err);
      }
    }
  }

  function scheduleReconnect() {
    if (reconnectTimer) return;
    const wait = delay;
    delay = Math.min(delay * 2, MAX_DELAY_MS);
    reconnectTimer = setTimeout(() => {
      reconnectTimer = null;
      connect();
    }, wait);
  }

  function connect() {
    if (socket && (socket.readyState === WebSocket.CONNECTING || socket.readyState === WebSocket.OPEN)) return;
    let ws;
    try {
      ws = new WebSocket(address());
    } catch {
      scheduleReconnect();
      return;
    }
    socket = ws;
    ws.onopen = () => {
      api.connected = true;
      delay = FIRST_DELAY_MS;
      clearInterval(pingTimer);
      pingTimer = setInterval(() => {
        try {
          ws.send('ping');
        } catch {
          // the close handler reconnects
        }
      }, PING_MS);
      if (!wasConnected) emit({ type: '__resync', payload: {}, timestamp: Date.now() / 1000 });
      wasConnected = true;
    };
    ws.onmessage = (e) => {
      if (typeof e.data !== 'string' || e.data === 'pong') return;
      let msg;
      try {
        msg = JSON.parse(e.data);
      } catch {
        return;
      }
      if (!msg || typeof msg !== 'object') return;
      if (msg.type === '__meta') {
        const ver = Number(msg.ver);
        if (ver) window.dispatchEvent(new CustomEvent('kestov:ver', { detail: { ver } }));
        if (typeof msg.peers === 'number') {
          api.peers = msg.peers;
          showHeader(true);
        }
        return;
      }
      emit(msg);
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      api.connected = false;
      wasConnected = false;
      clearInterval(pingTimer);
      pingTimer = null;
      showHeader(false);
      scheduleReconnect();
    };
    ws.onerror = () => {
      try {
        ws.close();
      } catch {
        // already closing
      }
    };
  }

  const api = {
    connected: false,
    peers: 0,
    onEvent(handler) {
      if (typeof handler === 'function') handlers.push(handler);
    },
    connect,
    // Opens the connection anew (the device has just been given its secret).
    reconnect() {
      const ws = socket;
      if (!ws || ws.readyState !== WebSocket.OPEN) return connect();
      try {
        ws.close();
      } catch {
        // the close handler reconnects
      }
    },
  };
  window.KestovRealtime = api;

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') connect();
  });
  window.addEventListener('online', connect);
  connect();
})();
