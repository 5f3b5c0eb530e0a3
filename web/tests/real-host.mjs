// The real host for the browser tests: kestov-host started on loopback in a
// temporary data folder (stopped and started again on the same ports when a
// test wants the main device away), and Debian's Chromium driven by
// playwright-core. Paths come from the environment that ctest sets.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const HOST_BIN = process.env.KESTOV_HOST || path.resolve(import.meta.dirname, '../../build/kestov-host');
export const CHROMIUM = process.env.KESTOV_CHROMIUM || '/usr/bin/chromium';
export const SHOTS = process.env.KESTOV_SCREENSHOTS || path.resolve(import.meta.dirname, '../../build/screenshots');

// How long a host start may take before the test gives up on it: a new data
// folder's first commits wait on the disk's flushes, which a machine busy
// with builds can hold for many seconds.
const START_TIMEOUT_MS = 60000;
// How long a host may take to stop: past it, the test fails with what each of
// the host's threads was doing, instead of waiting for ctest's limit.
const STOP_TIMEOUT_MS = 30000;

// Each thread of a process that would not stop: gdb's backtraces where gdb
// is installed, else the kernel's name for what each thread waits on.
function threadsOf(pid) {
  const gdb = spawnSync('gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt 30'], { encoding: 'utf8', timeout: 60000 });
  if (gdb.status === 0 && gdb.stdout) return gdb.stdout;
  try {
    return fs
      .readdirSync(`/proc/${pid}/task`)
      .map((t) => {
        const read = (f) => fs.readFileSync(`/proc/${pid}/task/${t}/${f}`, 'utf8').trim();
        return `${t} ${read('comm')} ${read('wchan')}`;
      })
      .join('\n');
  } catch (e) {
    return String(e);
  }
}

export class RealHost {
  // `beacon` keeps the host's beacon on, for a test that runs in a network of
  // its own (own-network.sh): elsewhere it would reach the machine's network.
  constructor({ beacon = false } = {}) {
    this.beacon = beacon;
    this.dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestov-web-'));
    // Ports are searched upwards from here; a per-process base keeps parallel runs apart.
    this.httpPort = 20000 + (process.pid % 2000) * 5;
    this.httpsPort = this.httpPort + 2;
    this.proc = null;
  }

  get url() {
    return `http://127.0.0.1:${this.httpPort}`;
  }

  async start() {
    const args = ['--data-dir', this.dataDir, '--http-port', String(this.httpPort), '--https-port', String(this.httpsPort), '--no-backups'];
    if (!this.beacon) args.push('--no-beacon');
    const proc = spawn(HOST_BIN, args, {
      stdio: ['ignore', 'ignore', 'pipe'],
      // The text recognizer's OpenMP threads spin while they wait; with eight
      // test files running at once they starved each other past the
      // recognizer's time limit. One thread each keeps a picture read at its
      // own pace.
      env: { ...process.env, OMP_THREAD_LIMIT: '1' },
    });
    this.proc = proc;
    let log = '';
    const port = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('host did not start:\n' + log)), START_TIMEOUT_MS);
      proc.stderr.on('data', (d) => {
        log += d;
        const m = /dashboard: http:\/\/127\.0\.0\.1:(\d+)\//.exec(log);
        if (m) {
          clearTimeout(timer);
          resolve(Number(m[1]));
        }
      });
      proc.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`host exited (${code}):\n${log}`));
      });
    });
    proc.stderr.resume();
    // The pages keep their origin across a restart only on the same port.
    if (this.started && port !== this.httpPort) throw new Error(`host came back on port ${port}, not ${this.httpPort}`);
    this.httpPort = port;
    this.started = true;
    return this;
  }

  // Sends `signal` to the running host: its process and a promise of its
  // exit, or null when no host runs.
  #signal(signal) {
    const proc = this.proc;
    if (!proc || proc.exitCode !== null) return null;
    const exited = new Promise((r) => proc.once('exit', r));
    proc.kill(signal);
    return { proc, exited };
  }

  async stop() {
    const sent = this.#signal('SIGTERM');
    if (!sent) return;
    const { proc, exited } = sent;
    let timer;
    const late = new Promise((r) => (timer = setTimeout(r, STOP_TIMEOUT_MS, 'late')));
    const how = await Promise.race([exited, late]);
    clearTimeout(timer);
    this.proc = null;
    if (how === 'late') {
      const threads = threadsOf(proc.pid);
      proc.kill('SIGKILL');
      await exited;
      throw new Error(`host did not stop within ${STOP_TIMEOUT_MS / 1000} s of SIGTERM; its threads:\n${threads}`);
    }
  }

  // Kills the host as a power cut would (SIGKILL, nothing flushed or closed);
  // start() brings it back on the same data folder and ports.
  async kill() {
    const sent = this.#signal('SIGKILL');
    if (!sent) return;
    await sent.exited;
    this.proc = null;
  }

  async dispose() {
    await this.stop();
    fs.rmSync(this.dataDir, { recursive: true, force: true });
  }

  async api(method, route, body) {
    const res = await fetch(this.url + route, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    return { status: res.status, body: await res.json() };
  }
}

// Debian's Chromium; `extra` adds command-line switches (a fake camera).
export async function launchChromium(extra = []) {
  return chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu', ...extra] });
}

// What went wrong on a page while it loaded: script errors, requests that
// failed and answers of 400 and above, for the message of a test that then
// finds the page not ready.
export function watchTrouble(page) {
  const trouble = [];
  page.on('pageerror', (e) => trouble.push('error: ' + e.message));
  page.on('requestfailed', (r) => trouble.push('failed: ' + r.url() + ' ' + (r.failure()?.errorText || '')));
  page.on('response', (r) => r.status() >= 400 && trouble.push(r.status() + ': ' + r.url()));
  trouble.explain = (e) => {
    e.message += '\nwhile the page loaded:\n' + (trouble.join('\n') || '(nothing failed)');
    return e;
  };
  return trouble;
}

// Polls `fn` every 200 ms until it gives something truthy, which it returns;
// past `ms` fails naming `what`.
export async function until(fn, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 200));
  }
}

export async function screenshot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage: true });
}
