// The key holder's page of a real key in a real browser: the server renders the
// doors of the key, a tap in a phone viewport opens the door through the
// simulated controller with exactly one 0x21 frame, and the page says so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import path from 'node:path';
import { Server, launchBrowser, screenshotPath } from './harness.mjs';

const TOKEN = '5f2c0e9a7b1d4c3e8a6f0b2d9c7e1a40';
let server = null;
let browser = null;
let sim = null;
let simOut = '';

// The simulated controller as its own process; resolves with its address.
function startSimulator() {
  const binary = path.join(path.dirname(process.env.VEKO_BINARY), 'veko-controller-sim');
  sim = spawn(binary, ['E', '127.0.0.5', '0', '1'], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    sim.stdout.on('data', (d) => {
      simOut += d;
      const m = simOut.match(/：(127\.0\.0\.5:\d+)/);
      if (m) resolve(m[1]);
    });
    sim.on('exit', (code) => reject(new Error(`simulator ended with ${code}`)));
  });
}

function doorFrames() {
  return simOut.split('\n').filter((l) => /^RX 7E [0-9A-F]{2} 01 21 /.test(l));
}

before(async () => {
  const address = await startSimulator();
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  const hash = crypto.createHash('sha256').update(TOKEN).digest('hex');
  server.sql(`INSERT INTO app_settings(key, value) VALUES('module_mobile_keys', 'on'), ('company_name', '晴光社區');
    INSERT INTO configured_devices(device_key, address, node, name, model, door_name, area)
      VALUES('${address}@1', '${address}', 1, '大門卡機', 'E', '社區大門', 'A 棟');
    INSERT INTO users(user_no, name, card_tag) VALUES(12, '林佳蓉', 5512);
    INSERT INTO person_identity(user_no, created_at) VALUES(12, datetime('now'));
    INSERT INTO user_roveva(user_no, mode, zone, group_id) VALUES(12, 1, 0, (SELECT id FROM roveva_groups WHERE builtin='all'));
    INSERT INTO mobile_keys(token_hash, user_no, person_id, created_by)
      VALUES('${hash}', 12, (SELECT id FROM person_identity WHERE user_no=12), 'boss');`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (sim) sim.stdin.end();
});

test('a tap on the phone opens the door once and the page says the controller has it', async () => {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 390, height: 844 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${server.base}/d/${TOKEN}?openExternalBrowser=1`);
  const door = page.locator('button.mk-door');
  await door.waitFor();
  assert.equal(page.url(), `${server.base}/d/${TOKEN}`);
  assert.equal(await page.locator('.mk-who').textContent(), '林佳蓉');
  assert.equal(await page.locator('.mk-site').textContent(), '晴光社區');
  assert.equal(await page.locator('.mk-hero-name').textContent(), '社區大門');
  assert.equal(await page.locator('.mk-door-state').textContent(), '點一下開門');
  await page.screenshot({ path: screenshotPath('mobile-key-page.png') });

  await door.click();
  await page.locator('.mk-door-state', { hasText: '卡機已收到開門指令' }).waitFor();
  await page.screenshot({ path: screenshotPath('mobile-key-opened.png') });
  assert.equal(await door.isDisabled(), true);
  // The simulator logs what it received a little after answering.
  await page.waitForTimeout(500);
  assert.equal(doorFrames().length, 1, simOut);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the same page at desktop width', async () => {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(`${server.base}/d/${TOKEN}`);
  await page.locator('button.mk-door').waitFor();
  await page.screenshot({ path: screenshotPath('mobile-key-page-desktop.png') });
  await page.close();
});
