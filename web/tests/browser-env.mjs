// A small stand-in for a browser page, enough to run the offline layer in
// node: window globals, storage, a document without a body, and a main device
// played by the test (its answers, or a failure while it is "down").
// IndexedDB is absent, so the layer keeps everything in memory.
import { register } from 'node:module';
import { setMaxListeners } from 'node:events';

const parserUrl = new URL('../cloud-qr.js', import.meta.url).href;
register(
  'data:text/javascript,' +
    encodeURIComponent(
      `export async function resolve(name, ctx, next) {
        if (name.startsWith('/cloud-qr.js')) return { url: ${JSON.stringify(parserUrl)}, shortCircuit: true };
        return next(name, ctx);
      }`,
    ),
);

class MemoryStorage {
  #m = new Map();
  getItem(k) {
    return this.#m.has(k) ? this.#m.get(k) : null;
  }
  setItem(k, v) {
    this.#m.set(k, String(v));
  }
  removeItem(k) {
    this.#m.delete(k);
  }
}

// Timers of the page never keep the test process alive; the tests wait with sleep().
// A zero delay is the page handing the thread back between slices of its work:
// that one is kept, or a test awaiting the work would see the process run dry
// (work that ran long enough to be sliced failed the test on a busy machine).
const realSetTimeout = globalThis.setTimeout;
const realSetInterval = globalThis.setInterval;
export const sleep = (ms) => new Promise((r) => realSetTimeout(r, ms));
globalThis.setTimeout = (fn, ms, ...a) => {
  const t = realSetTimeout(fn, ms, ...a);
  if (ms > 0) t.unref?.();
  return t;
};
globalThis.setInterval = (fn, ms, ...a) => {
  const t = realSetInterval(fn, ms, ...a);
  t.unref?.();
  return t;
};

const events = new EventTarget();
// Every page of a test file listens on the one window.
setMaxListeners(1000, events);
globalThis.window = globalThis;
globalThis.addEventListener = events.addEventListener.bind(events);
globalThis.removeEventListener = events.removeEventListener.bind(events);
globalThis.dispatchEvent = events.dispatchEvent.bind(events);
globalThis.alert = () => {};
Object.defineProperty(globalThis, 'navigator', { value: { onLine: true, userAgent: 'node' }, configurable: true, writable: true });
globalThis.document = {
  readyState: 'complete',
  body: null,
  addEventListener() {},
  getElementById() {
    return null;
  },
};

// The main device as the test wants it: `routes` maps "METHOD /path" to a
// function (url, init, body) returning [status, json, headers]; `down` makes
// every request fail as a lost connection does. `log` records what arrived.
export class FakeHost {
  constructor() {
    this.routes = new Map();
    this.down = false;
    this.log = [];
  }
  on(method, path, fn) {
    this.routes.set(method + ' ' + path, fn);
    return this;
  }
  fetch = async (input, init = {}) => {
    const url = new URL(input instanceof Request ? input.url : String(input), globalThis.location.href);
    const method = String(init.method || 'GET').toUpperCase();
    if (this.down) throw new TypeError('Failed to fetch');
    const body = typeof init.body === 'string' ? JSON.parse(init.body) : null;
    this.log.push({ method, path: url.pathname, search: url.search, body, headers: new Headers(init.headers || {}) });
    const fn = this.routes.get(method + ' ' + url.pathname);
    if (!fn) return new Response('{"success":false}', { status: 404, headers: { 'Content-Type': 'application/json' } });
    const [status, json, headers] = await fn(url, init, body);
    return new Response(JSON.stringify(json), { status, headers: { 'Content-Type': 'application/json', ...(headers || {}) } });
  };
  calls(path) {
    return this.log.filter((c) => c.path === path);
  }
}

let loads = 0;
// A fresh page: new storage, the main device's fetch in place, then the layer.
// `realtime` stands in for the realtime module, loaded before the layer.
export async function openPage(host, { href = 'http://127.0.0.1:8000/mobile', realtime } = {}) {
  globalThis.location = new URL(href);
  globalThis.localStorage = new MemoryStorage();
  globalThis.sessionStorage = new MemoryStorage();
  globalThis.fetch = host.fetch;
  delete globalThis.__kestovOffline;
  delete globalThis.KestovOffline;
  delete globalThis.KestovRealtime;
  if (realtime) globalThis.KestovRealtime = realtime;
  await import(new URL('../offline.js?page=' + ++loads, import.meta.url).href);
  return globalThis.KestovOffline;
}

export const post = (path, body) =>
  globalThis.fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
export const getJson = async (path) => {
  const res = await globalThis.fetch(path);
  return { status: res.status, body: await res.json() };
};
