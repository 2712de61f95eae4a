// Test peers of the browser tests: the built server on a free loopback port with a
// fresh database, and headless Chromium from the system (never a downloaded one).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const ARTIFACTS = process.env.VEKO_ARTIFACTS || path.join(os.tmpdir(), 'veko-browser-artifacts');

// A port that is free on `host` now (two simulators may share one on different hosts).
export function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export class Server {
  // `env`: extra environment of the server process (a loopback cloud service, ...).
  // `storedPort`: start without an address on the command line, from the stored local
  // port of a database made beforehand, so that the page may move the listener.
  static async start(env = {}, { storedPort = false } = {}) {
    const binary = process.env.VEKO_BINARY;
    if (!binary) throw new Error('VEKO_BINARY is not set');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veko-browser-'));
    const db = path.join(dir, 'veko-roveva.sqlite');
    const port = await freePort();
    const server = new Server(null, dir, db, port);
    server.env = { ...process.env, ...env };
    server.args = ['serve', db, `127.0.0.1:${port}`];
    if (storedPort) {
      execFileSync(binary, ['init-db', db], { env: server.env });
      execFileSync('sqlite3', [db, `INSERT OR REPLACE INTO app_settings(key,value) VALUES('local_http_port','${port}')`]);
      server.args.pop();
    }
    try {
      await server.launch(binary);
    } catch (e) {
      server.cleanup();
      throw e;
    }
    return server;
  }

  constructor(proc, dir, db, port) {
    Object.assign(this, { proc, dir, db, port, out: '', err: '', exited: null });
    this.base = `http://127.0.0.1:${port}`;
  }

  async launch(binary) {
    Object.assign(this, { out: '', err: '', exited: null });
    const proc = spawn(binary, this.args, { stdio: ['ignore', 'pipe', 'pipe'], env: this.env });
    this.proc = proc;
    // The start line comes once the listener is open.
    await new Promise((resolve) => {
      proc.stdout.on('data', (d) => {
        this.out += d;
        if (this.out.includes('Web 介面啟動')) resolve();
      });
      proc.stderr.on('data', (d) => { this.err += d; });
      proc.on('exit', (code) => {
        this.exited = code === null ? -1 : code;
        resolve();
      });
    });
    if (this.exited !== null) {
      const e = new Error(`serve ended with ${this.exited}: ${this.err.trim()}`);
      e.notAvailable = /功能尚未提供/.test(this.err);
      throw e;
    }
  }

  // Stops the server and runs `whileDown` on its database (the bulk rows of a
  // benchmark) before starting it again on the same database and port.
  async restart(whileDown) {
    await this.halt();
    if (whileDown) await whileDown(this);
    await this.launch(process.env.VEKO_BINARY);
  }

  async halt() {
    if (this.exited !== null) return;
    const done = new Promise((r) => this.proc.once('exit', r));
    this.proc.kill('SIGTERM');
    await done;
  }

  // Runs SQL on the server's database (accounts and people that no route creates yet).
  sql(statements) {
    return execFileSync('sqlite3', ['-cmd', '.timeout 5000', this.db, statements], { encoding: 'utf8' });
  }

  async stop() {
    await this.halt();
    this.cleanup();
  }

  cleanup() {
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

function chromiumPath() {
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch { /* next */ }
    }
  }
  throw new Error('chromium is not on PATH (scripts/deps.sh browser installs it)');
}

// A browser with a new empty profile and the switches a closed network needs.
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'veko-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--lang=zh-TW'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(), headless: true, args, locale: 'zh-TW', viewport: { width: 1280, height: 800 },
  });
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return context;
}

// Fails when the page is wider than the window (a phone must not scroll sideways).
export async function noSidewaysScroll(page) {
  const over = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  if (over > 0) throw new Error(`page scrolls sideways by ${over}px`);
}

export function screenshotPath(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

// The first administrator of a fresh server, made through the setup route.
export async function setupAdmin(server, admin) {
  const setup = await fetch(server.base + '/api/auth/setup', {
    method: 'POST',
    headers: { Origin: server.base, 'Content-Type': 'application/json' },
    body: JSON.stringify({ purpose: 'standalone', terms: '2026-11-13', username: admin.user, password: admin.pass, email: '' }),
  });
  if (setup.status !== 200) throw new Error(`setup answered ${setup.status}: ${await setup.text()}`);
}

// A new page of the given size, signed in on the way to `hash`; page.errors
// collects the script errors of the page. `prepare` runs before the first load
// (a test installs Playwright's clock there).
export async function signedInPage(browser, server, admin, hash, width, height, prepare) {
  await browser.clearCookies();
  const page = await browser.newPage();
  await page.setViewportSize({ width, height });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  if (prepare) await prepare(page);
  await page.goto(server.base + '/' + hash);
  await page.locator('#submit:enabled').waitFor();
  await page.fill('#username', admin.user);
  await page.fill('#password', admin.pass);
  await page.click('#submit');
  return page;
}

// A simulated controller (tools/controller-sim) on a loopback address. `send`
// writes one command line and waits for the simulator's answer to it.
export function startControllerSim(args) {
  const bin = path.join(path.dirname(process.env.VEKO_BINARY), 'veko-controller-sim');
  const proc = spawn(bin, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  const waiters = [];
  proc.stdout.on('data', (d) => {
    out += d;
    for (let i = waiters.length - 1; i >= 0; i--) {
      if (waiters[i].re.test(out)) waiters.splice(i, 1)[0].resolve();
    }
  });
  const waitFor = (re) => new Promise((resolve) => {
    if (re.test(out)) resolve(); else waiters.push({ re, resolve });
  });
  return new Promise((resolve, reject) => {
    proc.on('exit', (code) => reject(new Error('controller-sim ended ' + code)));
    waitFor(/：(127\.0\.0\.\d+:\d+)/).then(() => {
      const address = out.match(/：(127\.0\.0\.\d+:\d+)/)[1];
      const sim = {
        proc, address,
        send(line) {
          const mark = out.length;
          proc.stdin.write(line + '\n');
          return new Promise((done) => {
            const check = () => /^(SWIPE|CLOCK|SKEW|USER|FINGER|AUTOOPEN|LIFT|FAULT|\?)/m.test(out.slice(mark));
            if (check()) done(); else waiters.push({ re: { test: check }, resolve: done });
          });
        },
        stop() { proc.stdin.end(); },
      };
      resolve(sim);
    });
  });
}
