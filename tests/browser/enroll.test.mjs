// The card enrolment screen against the real server with a simulated controller
// on loopback: cards queued in the simulator are collected by the server, land
// on consecutive positions, a second swipe creates nothing and an occupied
// position stops the run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null;
let browser = null;
let sim = null;
let simAddress = '';

function startSimulator() {
  const binary = path.join(path.dirname(process.env.VEKO_BINARY), 'veko-controller-sim');
  const proc = spawn(binary, ['E', '127.0.0.2', '0', '1'], { stdio: ['pipe', 'pipe', 'pipe'] });
  proc.out = '';
  return new Promise((resolve, reject) => {
    proc.stdout.on('data', (d) => {
      proc.out += d;
      const m = /：(127\.0\.0\.2:\d+)/.exec(proc.out);
      if (m && !simAddress) {
        simAddress = m[1];
        resolve(proc);
      }
    });
    proc.on('exit', (code) => reject(new Error('simulator ended with ' + code)));
  });
}

function swipe(card) { sim.stdin.write(`swipe ${card}\n`); }

before(async () => {
  sim = await startSimulator();
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  // #1 and #5 hold real cards, #3 has none yet.
  server.sql(`INSERT INTO app_settings(key,value) VALUES('module_members','on') ON CONFLICT(key) DO UPDATE SET value=excluded.value;
    INSERT INTO configured_devices(device_key,address,node,name,model) VALUES('${simAddress}@1','${simAddress}',1,'大門','E');
    INSERT INTO users(user_no,name,card_tag,card_display) VALUES(1,'甲',65537,'1:00001'),(3,'丙',NULL,''),(5,'戊',65541,'1:00005');
    INSERT INTO person_identity(user_no) VALUES(1),(3),(5);`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (sim) { sim.stdin.end(); await new Promise((r) => sim.once('exit', r)); }
});

async function enrollPage(width, height, start) {
  const page = await signedInPage(browser, server, ADMIN, '#people/enroll?start=' + start, width, height);
  await page.locator('section[data-view="people/enroll"]:not([hidden])').waitFor();
  await page.waitForFunction(() => document.getElementById('enr-next').value !== '');
  return page;
}

const count = (sql) => Number(server.sql(sql).trim());

test('swiped cards land on consecutive positions until an occupied one stops the run', async () => {
  const page = await enrollPage(1280, 900, 2);
  assert.equal(await page.inputValue('#enr-next'), '2');
  assert.equal(await page.inputValue('#enr-device'), simAddress + '@1');
  await page.click('#enr-start');
  await page.locator('#enr-state', { hasText: '接收中…請到這台卡機逐張刷卡' }).waitFor();
  swipe(65538);
  await page.locator('#enr-feedback', { hasText: '已建立人員 002，尚未寫入卡機。' }).waitFor({ timeout: 30000 });
  // The same card once more (a later second, so not the same event), then two more.
  for (const card of [65539, 65538, 65540, 65542]) swipe(card);
  await page.locator('#enr-feedback', { hasText: '位置 5 已有卡片，已停止接收。' }).waitFor({ timeout: 30000 });
  assert.equal(await page.locator('#enr-rows tr').count(), 3);
  assert.equal(server.sql(`SELECT group_concat(user_no||'='||card_tag, ',') FROM (SELECT user_no, card_tag FROM users
    WHERE user_no BETWEEN 2 AND 4 ORDER BY user_no)`).trim(), '2=65538,3=65539,4=65540');
  assert.equal(server.sql('SELECT name FROM users WHERE user_no=2').trim(), '新人員2');
  assert.equal(count('SELECT COUNT(*) FROM users WHERE card_tag=65538'), 1, 'the second swipe created nothing');
  assert.equal(count('SELECT COUNT(*) FROM users WHERE card_tag=65542'), 0);
  assert.match(await page.textContent('#enr-log'), /卡號 1:00002 已屬於 #2 新人員2，略過。/);
  assert.equal(await page.textContent('#enr-sync'), '同步卡機（3 位）');
  await page.screenshot({ path: screenshotPath('enroll-run.png'), fullPage: true });

  // Undo: the cards of this run come off again, the persons stay.
  await page.click('#enr-clear');
  await page.locator('#ui-confirm-body', { hasText: '#2 新人員2' }).waitFor();
  await page.click('#ui-confirm-ok');
  await page.locator('#enr-rows tr', { hasText: '已清空' }).first().waitFor();
  assert.equal(server.sql(`SELECT group_concat(user_no||'='||COALESCE(card_tag,0), ',') FROM (SELECT user_no, card_tag
    FROM users WHERE user_no BETWEEN 2 AND 4 ORDER BY user_no)`).trim(), '2=0,3=0,4=0');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the enrolment screen at phone width; the run goes to the controllers; the back link opens the editor', async () => {
  const page = await enrollPage(390, 844, '6&back=7');
  assert.equal(await page.getAttribute('#enr-back', 'href'), '#people/person?u=7');
  await page.click('#enr-start');
  await page.locator('#enr-state', { hasText: '接收中' }).waitFor();
  swipe(65543);
  await page.locator('#enr-feedback', { hasText: '已建立人員 006，尚未寫入卡機。' }).waitFor({ timeout: 30000 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 1, `no sideways scrolling (${overflow}px)`);
  await page.screenshot({ path: screenshotPath('enroll-phone.png'), fullPage: true });
  await page.click('#enr-start');
  await page.click('#enr-sync');
  await page.locator('#toast', { hasText: '已同步 1 位，已移到操作紀錄。' }).waitFor();
  assert.match(await page.textContent('#enr-log'), /已同步 #6 新人員6/);
  assert.deepEqual(page.errors, []);
  await page.close();
});
