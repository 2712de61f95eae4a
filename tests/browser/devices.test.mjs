// The devices screen in a real browser against the real server and simulated E and
// H controllers on loopback: the first row tested and saved, the checks that send
// nothing, a save where the server refuses one row, retire, restore and delete,
// the 60-ping test and the periodic refresh on Playwright's clock, a subnet scan.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, freePort, launchBrowser, screenshotPath, setupAdmin, signedInPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null, browser = null;
const sims = {};

before(async () => {
  sims.e1 = await startControllerSim(['E', '127.0.0.1', '0', '1']);
  sims.e2 = await startControllerSim(['E', '127.0.0.2', '0', '1']);
  sims.h = await startControllerSim(['H', '127.0.0.3', '0', '1']);
  // The two scanned simulators share one port on their own addresses.
  sims.port = await freePort('127.0.0.21');
  sims.s1 = await startControllerSim(['E', '127.0.0.21', String(sims.port), '1']);
  sims.s2 = await startControllerSim(['H', '127.0.0.22', String(sims.port), '1']);
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  Object.values(sims).forEach((s) => s.stop && s.stop());
});

const split = (s) => ({ host: s.address.split(':')[0], port: s.address.split(':')[1] });

async function devicesPage(width, height) {
  const page = await signedInPage(browser, server, ADMIN, '#roveva/settings', width, height, (p) => p.clock.install());
  await page.locator('section[data-view="system/devices"]:not([hidden]) #cd-summary', { hasText: '在線' }).waitFor();
  return page;
}

const row = (page, id) => page.locator(`#cd-rows tr[data-id="${id}"]`);
const field = (page, id, f) => row(page, id).locator(`[data-f="${f}"]`);
const sideways = (page) => page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);

async function until(check) {
  for (let i = 0; i < 100 && !check(); i++) await new Promise((r) => setTimeout(r, 50));
  return check();
}

function countRequests(page, suffix) {
  const seen = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === suffix) seen.push(r.postData()); });
  return seen;
}

test('the first row is tested without a probe and saved; checks that send nothing', async () => {
  const page = await devicesPage(1280, 900);
  assert.equal(await page.textContent('#cd-summary'), '在線 0／0 台');
  await page.click('#cd-add');
  assert.deepEqual(await Promise.all(['node', 'port', 'model'].map((f) => field(page, 'new:1', f).inputValue())), ['1', '1621', 'E']);
  // An address pasted with its port fills both fields.
  await field(page, 'new:1', 'host').fill(sims.e1.address);
  assert.equal(await field(page, 'new:1', 'host').inputValue(), split(sims.e1).host);
  assert.equal(await field(page, 'new:1', 'port').inputValue(), split(sims.e1).port);
  await row(page, 'new:1').locator('[data-test]').click();
  await row(page, 'new:1').locator('[data-test-text]', { hasText: /^連線成功 · 站號 1 · / }).waitFor();
  assert.equal(server.sql('SELECT COUNT(*) FROM device_probe_health').trim(), '0');
  await page.screenshot({ path: screenshotPath('devices-first-row.png'), fullPage: true });

  const saves = countRequests(page, '/api/device/save');
  await page.click('#cd-save');
  assert.equal(await row(page, 'new:1').locator('[data-err]').textContent(), '請填設備名稱');
  assert.equal(await page.textContent('#cd-msg'), '有 1 列要先修正（看各列紅字），全部沒有送出。');
  await field(page, 'new:1', 'name').fill('大門');
  await page.route('**/api/switchover/status', (r) => r.abort());
  await page.click('#cd-save');
  await page.locator('#cd-msg', { hasText: '無法確認 701Savelo 是否仍在執行；全部沒有送出。' }).waitFor();
  await page.unroute('**/api/switchover/status');
  await page.route('**/api/switchover/status', (r) => r.fulfill({ json: { ok: true, mcu_running: true } }));
  await page.click('#cd-save');
  await page.locator('#cd-msg', { hasText: '這台電腦的 701Savelo 還在執行，請先關掉它。同一台卡機不能同時被兩套軟體收取事件；全部沒有送出。' }).waitFor();
  await page.unroute('**/api/switchover/status');
  assert.equal(saves.length, 0);
  await page.click('#cd-save');
  await page.locator('#cd-msg', { hasText: '已儲存 1 台。 已新增 1 台，尚未加入門組，刷卡會被拒。' }).waitFor();
  assert.equal(server.sql('SELECT name||" "||model||" "||node FROM configured_devices').trim(), '大門 E 1');
  const first = `${sims.e1.address}@1`;
  await row(page, first).waitFor();

  // Two rows on one address and station: both marked, nothing sent.
  await page.click('#cd-add-node');
  await page.click('#cd-add-node');
  for (const id of ['new:2', 'new:3']) {
    await field(page, id, 'node').fill('5');
    await field(page, id, 'name').fill('重複');
  }
  await page.click('#cd-save');
  for (const id of ['new:2', 'new:3']) assert.equal(await row(page, id).locator('[data-err]').textContent(), '位址與站號重複');
  assert.equal(await page.textContent('#cd-msg'), '有 2 列要先修正（看各列紅字），全部沒有送出。');
  assert.equal(saves.length, 1);
  await page.screenshot({ path: screenshotPath('devices-duplicates.png'), fullPage: true });

  // Three rows, the server refuses the second (multicast): the others are stored.
  await page.click('#cd-add');
  const rows = [['new:2', sims.e2, '側門'], ['new:3', { address: '224.0.0.1:1621' }, '多播'], ['new:4', sims.h, '倉庫']];
  for (const [id, sim, name] of rows) {
    await field(page, id, 'host').fill(sim.address);
    await field(page, id, 'node').fill('1');
    await field(page, id, 'name').fill(name);
  }
  await field(page, 'new:4', 'model').selectOption('H');
  await page.click('#cd-save');
  await page.locator('#ui-confirm-dialog[open]', { hasText: '要新增 3 台卡機' }).waitFor();
  await page.click('#ui-confirm-ok');
  await page.locator('#cd-msg', { hasText: '已儲存 2 台。1 台未儲存，請看各列紅字。' }).waitFor();
  assert.equal(await row(page, 'new:3').locator('[data-err]').textContent(), '不可使用未指定、廣播或多播位址');
  assert.equal(await row(page, 'new:3').locator('.cd-st').textContent(), '新列，尚未儲存');
  assert.equal(server.sql('SELECT group_concat(name, ",") FROM (SELECT name FROM configured_devices ORDER BY name)').trim(), '倉庫,側門,大門');
  await page.screenshot({ path: screenshotPath('devices-refused-row.png'), fullPage: true });
  await row(page, 'new:3').locator('[data-remove]').click();
  assert.equal(await page.isVisible('#cd-savebar'), false);

  // Editing a field back to its stored value drops the edit.
  await field(page, first, 'name').fill('大門X');
  assert.equal(await row(page, first).locator('.cd-st').textContent(), '未存變更');
  await field(page, first, 'name').fill('大門');
  assert.equal(await page.isVisible('#cd-savebar'), false);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('retire, restore and delete from the drawer', async () => {
  const page = await devicesPage(1280, 900);
  const key = `${sims.e2.address}@1`;
  await row(page, key).locator('[data-open]').click();
  await page.locator('#cd-drawer:not([hidden]) #cd-dr-title', { hasText: '側門' }).waitFor();
  await page.screenshot({ path: screenshotPath('devices-drawer.png'), fullPage: true });
  await page.click('#cd-dr-retire');
  await page.locator('#ui-confirm-dialog[open]', { hasText: '停用後暫停輪詢' }).waitFor();
  await page.click('#ui-confirm-ok');
  await page.locator('#cd-dr-msg.ok', { hasText: '設備已停用' }).waitFor();
  assert.notEqual(server.sql(`SELECT retired_at FROM configured_devices WHERE device_key='${key}'`).trim(), '');
  await page.locator('#cd-rows tr.cd-sep', { hasText: '已停用（1 台）· 暫停輪詢，門組與人員設定保留' }).waitFor();
  assert.match(await page.textContent('#cd-dr-retired'), /^已於 .*停用：暫停輪詢；門組與人員設定保留，歷史不變。$/);
  assert.match(await page.textContent('#cd-summary'), / · 已停用 1 台$/);

  await page.click('#cd-dr-retire');
  await page.locator('#ui-confirm-dialog[open]', { hasText: '重新啟用後會恢復輪詢' }).waitFor();
  await page.click('#ui-confirm-ok');
  await page.locator('#cd-dr-msg.ok', { hasText: '設備已重新啟用' }).waitFor();
  assert.equal(server.sql(`SELECT retired_at IS NULL FROM configured_devices WHERE device_key='${key}'`).trim(), '1');

  // An unsaved edit of the drawer's row locks both buttons.
  await field(page, key, 'name').fill('側門2');
  await page.locator('#cd-dr-retire:disabled').waitFor();
  assert.equal(await page.textContent('#cd-dr-retire + .lock-reason'), '請先儲存或放棄這台的變更');
  await field(page, key, 'name').fill('側門');
  await page.locator('#cd-dr-retire:enabled').waitFor();

  await page.click('#cd-dr-retire');
  await page.click('#ui-confirm-ok');
  await page.locator('#cd-dr-delete:visible').waitFor();
  await page.click('#cd-dr-delete');
  await page.locator('#ui-confirm-dialog[open]', { hasText: '刪除前會先建立並驗證一份備份' }).waitFor();
  await page.click('#ui-confirm-ok');
  await page.locator('#cd-msg.ok', { hasText: '刪除前安全還原點編號' }).waitFor();
  assert.equal(await page.isVisible('#cd-drawer'), false);
  assert.equal(server.sql(`SELECT COUNT(*) FROM configured_devices WHERE device_key='${key}'`).trim(), '0');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the clock drives the 60 pings and the 15 s refresh, which never overwrites a typed field', async () => {
  const page = await devicesPage(1280, 900);
  const key = `${sims.e1.address}@1`;
  await page.clock.pauseAt(Date.now() + 1000);
  const overview = countRequests(page, '/api/devices/overview');
  await page.clock.runFor(15000);
  assert.equal(await until(() => overview.length === 1), true);
  await field(page, key, 'name').fill('大門（新）');
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  await page.clock.runFor(30000);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(overview.length, 1);
  assert.equal(await field(page, key, 'name').inputValue(), '大門（新）');
  await page.click('#cd-discard');
  await page.click('#ui-confirm-ok');
  assert.equal(await field(page, key, 'name').inputValue(), '大門');

  await row(page, key).locator('[data-open]').click();
  await page.click('#cd-dr-ping');
  for (let i = 1; i <= 60; i++) {
    await page.locator(`#cd-dr-ping-cells .cd-ping:nth-child(${i})`).waitFor();
    if (i < 60) await page.clock.runFor(1000);
  }
  await page.locator('#cd-dr-ping-msg', { hasText: '穩定：測試期間沒有掉封包。' }).waitFor();
  assert.match(await page.textContent('#cd-dr-ping-sum'), /^已測 60 次，收到 60 次，遺失 0 次（0%）；最短 (<1|\d+) ms/);
  assert.equal(await page.textContent('#cd-dr-ping-cells .cd-ping:first-child'), '<1');
  await page.screenshot({ path: screenshotPath('devices-ping.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the stability test of every host runs 60 rounds on the clock; the loss statistics are cleared', async () => {
  const page = await devicesPage(1280, 900);
  await page.clock.pauseAt(Date.now() + 1000);
  await page.click('.cd-tools summary');
  await page.click('#cd-pingall-open');
  const host = (h) => page.locator(`#cd-pingall-rows tr[data-host="${h}"]`);
  for (let i = 1; i <= 60; i++) {
    await host('127.0.0.3').locator('td:nth-child(3)', { hasText: new RegExp(`^0/${i}（`) }).waitFor();
    if (i < 60) await page.clock.runFor(1000);
  }
  await page.locator('#cd-pingall-msg.ok', { hasText: '測試完成：全部 2 個 IP 都沒有掉封包' }).waitFor();
  assert.deepEqual(await page.$$eval('#cd-pingall-rows tr[data-host]', (rows) => rows.map((r) => r.dataset.host)), ['127.0.0.1', '127.0.0.3']);
  assert.match(await host('127.0.0.1').textContent(), /^127\.0\.0\.1<10\/60（0%）.* ms.* ms穩定$/);
  await page.screenshot({ path: screenshotPath('devices-ping-all.png') });
  await page.click('#cd-pingall-close');

  const key = `${sims.e1.address}@1`;
  server.sql(`INSERT INTO device_poll_stats(source_device,bucket,ok,fail,drops) VALUES('${key}',datetime('now'),1000000,1000000,0)`);
  await page.selectOption('#cd-hours', '1');
  await page.locator('#cd-summary', { hasText: ' · 1 台有通訊損失' }).waitFor();
  await row(page, key).locator('[data-open]').click();
  assert.equal(await page.textContent('#cd-dr-loss b'), '50.0%');
  // Its loss rate is what the row says once it is in a door group.
  assert.deepEqual(await page.evaluate((k) => { CD.live.find((d) => d.key === k).no_group = false; return cdStatus(k); }, key),
    ['損失率 50.0%', 'bad']);
  await page.click('#cd-dr-loss');
  await page.locator('#ui-confirm-dialog[open]', { hasText: '清除「大門」的損失率統計，從現在重新計算？' }).waitFor();
  await page.click('#ui-confirm-ok');
  await page.locator('#toast', { hasText: '損失率統計已清除，從現在重新計算' }).waitFor();
  // The collector goes on counting from now, so only the planted figures must be gone.
  assert.equal(server.sql(`SELECT COUNT(*) FROM device_poll_stats WHERE source_device='${key}' AND ok>=1000000`).trim(), '0');
  assert.equal(await page.evaluate(() => localStorage.getItem('veko_cd_loss_hours')), '1');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a scan of 127.0.0 imports its stations as new rows', async () => {
  const page = await devicesPage(1280, 900);
  await page.click('.cd-tools summary');
  await page.click('#cd-scan-open');
  await page.fill('#cd-scan-subnet', '127.0.0');
  await page.fill('#cd-scan-port', String(sims.port));
  await page.fill('#cd-scan-to', '2');
  await page.click('#cd-scan-go');
  await page.locator('#cd-scan-msg', { hasText: '掃描完成：網段 127.0.0，找到 2 台' }).waitFor({ timeout: 60000 });
  const found = await page.$$eval('#cd-scan-list .cd-scan-row', (rows) => rows.map((r) => r.textContent));
  assert.match(found[0], new RegExp(`^ 127\\.0\\.0\\.21:${sims.port} · 站號 1 · E 系列`));
  assert.match(found[1], new RegExp(`^ 127\\.0\\.0\\.22:${sims.port} · 站號 1 · H 系列`));
  await page.screenshot({ path: screenshotPath('devices-scan.png'), fullPage: true });
  for (const box of await page.locator('#cd-scan-list [data-scan]').all()) await box.check();
  await page.click('#cd-scan-import');
  assert.equal(await page.textContent('#cd-msg'), '已匯入 2 列，確認設備名稱後按「儲存全部變更」。');
  const names = await page.$$eval('#cd-rows tr.cd-edited [data-f="name"]', (els) => els.map((e) => e.value));
  assert.deepEqual(names, ['21-1', '22-1']);
  await page.click('#cd-save');
  await page.click('#ui-confirm-ok');
  await page.locator('#cd-msg', { hasText: '已儲存 2 台。' }).waitFor();
  assert.equal(server.sql(`SELECT group_concat(model, ",") FROM (SELECT model FROM configured_devices WHERE address LIKE '%:${sims.port}' ORDER BY address)`).trim(), 'E,H');
  // Stored now, the scan offers them no more.
  await page.click('.cd-tools summary');
  await page.click('#cd-scan-open');
  assert.equal(await page.locator('#cd-scan-list [data-scan]:disabled').count(), 2);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the automatic clock sync and the collection interval dialogs save their settings', async () => {
  const page = await devicesPage(1280, 900);
  await page.click('.cd-tools summary');
  await page.click('#cd-clock-open');
  await page.locator('#cd-clock-sum', { hasText: '每日00:00' }).waitFor();
  await page.fill('#cd-clock-times', '7:00');
  await page.click('#cd-clock-save');
  await page.locator('#cd-clock-msg.bad', { hasText: '時間「7:00」格式須為 HH:MM' }).waitFor();
  await page.fill('#cd-clock-times', ' 12:00,00:00, 12:00,');
  await page.check('#cd-clock-boot');
  await page.click('#cd-clock-save');
  await page.locator('#cd-clock-msg.ok', { hasText: '自動校時設定已儲存' }).waitFor();
  assert.equal(await page.textContent('#cd-clock-sum'), '每日00:00、12:00＋啟動時');
  assert.equal(server.sql("SELECT value FROM app_settings WHERE key='clock_sync_times'").trim(), '00:00,12:00');
  await page.screenshot({ path: screenshotPath('devices-clock.png') });
  await page.click('#cd-clock-close');

  await page.click('.cd-tools summary');
  await page.click('#cd-poll-open');
  await page.locator('#cd-poll-idle option').first().waitFor({ state: 'attached' });
  assert.equal(await page.isVisible('#cd-poll-branch'), false);
  await page.selectOption('#cd-poll-idle', '3000');
  await page.click('#cd-poll-save');
  await page.locator('#cd-poll-msg.ok', { hasText: '事件收取間隔已儲存；有事件時仍會立即連續收取' }).waitFor();
  assert.equal(server.sql("SELECT value FROM app_settings WHERE key='event_idle_poll_ms'").trim(), '3000');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the table and the drawer fit a phone', async () => {
  const page = await devicesPage(375, 812);
  assert.equal(await sideways(page), false);
  await page.screenshot({ path: screenshotPath('devices-phone.png'), fullPage: true });
  await row(page, `${sims.e1.address}@1`).locator('[data-open]').click();
  await page.locator('#cd-drawer:not([hidden])').waitFor();
  assert.equal(await sideways(page), false);
  await page.screenshot({ path: screenshotPath('devices-phone-drawer.png') });
  await page.click('[data-cd-tab="door"]');
  await page.locator('#cd-params-host #pm-head b').waitFor();
  assert.equal(await sideways(page), false);
  await page.screenshot({ path: screenshotPath('devices-phone-params.png') });
  assert.deepEqual(page.errors, []);
  await page.close();
});
