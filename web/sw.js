// The service worker: keeps the page files in one cache so that the main page
// and the phone page open without the main device once they were opened with
// it. API requests and the catalogue snapshot are left to the offline layer.
'use strict';

// The pages register the worker as /sw.js?v=<version of the scripts>: a new
// version installs a new worker, whose files carry that version too.
const VERSION = new URL(self.location.href).searchParams.get('v') || '';
const CACHE = 'kestov-local-v1';
const NAVIGATION_TIMEOUT_MS = 6000;
const MAX_CACHE_URLS = 80;
const versioned = (path) => (VERSION ? path + '?v=' + VERSION : path);
const INSTALL_FILES = ['/', '/mobile', versioned('/offline.js'), versioned('/profile.js'), versioned('/cloud-qr.js'), '/manifest.webmanifest', '/icon-192.png'];
const FILE_PATTERN = /\.(js|css|png|svg|ico|woff2?|ttf|webmanifest|json)$/i;
const NO_CONNECTION_PAGE =
  '<!DOCTYPE html><html dir="rtl" lang="ar"><head><meta charset="utf-8">' +
  '<meta name="viewport" content="width=device-width, initial-scale=1"></head>' +
  '<body style="font-family:Cairo,Tahoma,sans-serif;text-align:center;padding:40px 16px">' +
  '<h2>مفيش اتصال بالإنترنت، وافتح البرنامج مرة واحدة وانت متصل عشان يشتغل بعد كده من غير نت.</h2></body></html>';

const storable = (res) => res && (res.type === 'opaque' || (res.status >= 200 && res.status < 300));

// API requests go to the network without waking this worker: the fetch
// handler would leave them alone anyway, and each one handed to it first
// waits for this thread (and, once the worker has gone idle, for its start).
function apiRoutes(event) {
  if (typeof event.addRoutes !== 'function' || typeof URLPattern !== 'function') return Promise.resolve();
  try {
    return event.addRoutes([{ condition: { urlPattern: new URLPattern({ pathname: '/api/*', baseURL: self.location.origin }) }, source: 'network' }]).catch(() => {});
  } catch {
    return Promise.resolve();
  }
}

self.addEventListener('install', (event) => {
  event.waitUntil(
    Promise.all([
      apiRoutes(event),
      caches.open(CACHE).then((cache) => Promise.all(INSTALL_FILES.map((f) => cache.add(f).catch(() => {})))),
    ]).then(() => self.skipWaiting()),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) => Promise.all(names.filter((n) => n !== CACHE).map((n) => caches.delete(n))))
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('message', (event) => {
  const msg = event.data;
  if (!msg || msg.type !== 'cache-urls' || !Array.isArray(msg.urls)) return;
  event.waitUntil(
    (async () => {
      const cache = await caches.open(CACHE);
      for (const u of msg.urls.slice(0, MAX_CACHE_URLS)) {
        try {
          if (await cache.match(u)) continue;
          const other = new URL(u, self.location.href).origin !== self.location.origin;
          const res = await fetch(other ? new Request(u, { mode: 'no-cors' }) : u);
          if (storable(res)) await cache.put(u, res);
        } catch {
          // the next load offers it again
        }
      }
    })(),
  );
});

async function navigation(request) {
  const cache = await caches.open(CACHE);
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), NAVIGATION_TIMEOUT_MS);
  try {
    const res = await fetch(request, { signal: ctl.signal });
    if (res.status >= 200 && res.status < 300) {
      await cache.put(request, res.clone());
      return res;
    }
    throw new Error('status ' + res.status);
  } catch {
    const path = new URL(request.url).pathname;
    return (
      (await cache.match(request, { ignoreSearch: true })) ||
      (await cache.match(path.startsWith('/mobile') ? '/mobile' : '/')) ||
      new Response(NO_CONNECTION_PAGE, { headers: { 'Content-Type': 'text/html; charset=utf-8' } })
    );
  } finally {
    clearTimeout(timer);
  }
}

async function file(event) {
  const cache = await caches.open(CACHE);
  const cached = await cache.match(event.request);
  const network = fetch(event.request).then(async (res) => {
    if (storable(res)) await cache.put(event.request, res.clone());
    return res;
  });
  if (cached) {
    event.waitUntil(network.catch(() => {}));
    return cached;
  }
  return network.catch(() => new Response('', { status: 504 }));
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  const own = url.origin === self.location.origin;
  if (url.protocol.startsWith('chrome-extension')) return;
  // The catalogue is the offline layer's: its version file served from this
  // cache would hide a new catalogue until the next check.
  if (own && (url.pathname.startsWith('/api/') || url.pathname === '/sw.js' || url.pathname.startsWith('/base-catalog.'))) return;
  if (request.mode === 'navigate') return event.respondWith(navigation(request));
  if (!own || FILE_PATTERN.test(url.pathname)) return event.respondWith(file(event));
});
