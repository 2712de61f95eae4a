// The home to-do panel against the real server and a simulated controller whose
// clock runs three minutes ahead: the count line, five of six items, a failed
// source, the clock write from the panel, snooze and restore, a dismissed
// warning, retiring an unreachable controller, the doors-held banner, the
// summary cards and an action the account's group has switched off.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
const GONE = '127.0.0.32:9@1';
let server = null, browser = null, sim = null, key = '', frames = '';

// Clock writes (command 0x23) the simulator received for station 1.
const clockWrites = () => frames.split('\n').filter((l) => /^RX 7E [0-9A-F]{2} 01 23 /.test(l)).length;

async function until(check, what) {
  for (let i = 0; i < 300; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail('never happened: ' + what);
}

before(async () => {
  sim = await startControllerSim(['E', '127.0.0.31', '0', '1']);
  sim.proc.stdout.on('data', (d) => { frames += d; });
  key = `${sim.address}@1`;
  await sim.send('clock 180');
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  // Four people without access settings, the drifting controller and one nobody answers: six items.
  // The table of the 701 import's dropped cards is gone, so that source fails.
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model,door_name,area,direction,apply_target)
      VALUES('${key}','${sim.address}',1,'大廳機','E','正門','一樓','in',0),
            ('${GONE}','127.0.0.32:9',1,'倉庫機','E','後門','二樓','single',0);
    INSERT INTO users(user_no,name,card_tag) VALUES(1,'王小明',1001),(2,'李小華',1002),(3,'陳大同',1003),(4,'林美玲',1004);
    INSERT INTO door_commands(device_key,node,door,actor_id,actor_name,state) VALUES('${key}',1,'主門・常開',1,'admin','confirmed');
    INSERT INTO door_commands(device_key,node,door,actor_id,actor_name,state,created_at)
      VALUES('${GONE}',1,'主門・常開',0,'','sent','2026-12-01 07:30:00');
    DROP TABLE IF EXISTS legacy_card_dropped;`);
  await until(() => server.sql(`SELECT COUNT(*) FROM device_clock WHERE device_key='${key}' AND drift>=170`).trim() === '1'
    && server.sql(`SELECT COUNT(*) FROM event_transport_health WHERE source_device='${GONE}' AND state='transport_error'`).trim() === '1',
  'the collector read the clock and missed the second controller');
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (sim) sim.stop();
});

function sideways(page) {
  return page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
}

async function homePage(width, height, hash = '#log/list') {
  const page = await signedInPage(browser, server, ADMIN, hash, width, height);
  await page.locator('#home-todo:not([hidden]) .todo-line').waitFor();
  // The start of the page loads the panel twice (the home view and the first route).
  await page.waitForLoadState('networkidle');
  return page;
}

const items = (page) => page.$$eval('#todo-panel .todo-body > .todo-list > .todo-item', (li) => li.map((x) => x.dataset.todoKey));
const row = (page, k) => page.locator(`#todo-panel .todo-body > .todo-list > [data-todo-key="${k}"]`);

async function answerDialog(page, ok, input) {
  await page.locator('#ui-confirm-dialog[open]').waitFor();
  const title = await page.textContent('#ui-confirm-title');
  if (input !== undefined) await page.fill('#ui-confirm-input', input);
  await page.click(ok ? '#ui-confirm-ok' : '#ui-confirm-cancel');
  return title;
}

test('six items show five until all are asked for; a failed source is named; the held doors are listed', async () => {
  const page = await homePage(1280, 900);
  const line = page.locator('.todo-line');
  assert.match(await line.textContent(), /^待處理 6 件　.*$/);
  for (const part of ['卡機 2', '人員同步 4']) assert.ok((await line.textContent()).includes(part));
  assert.equal(await line.getAttribute('class'), 'todo-line urgent');
  await line.click();
  assert.deepEqual(await page.$$eval('[data-todo-state]', (b) => b.map((x) => x.textContent)), ['需要處理 6', '處理中 0', '等待中 0']);
  assert.match(await page.textContent('.todo-failed'),
    /^部分來源暫時無法更新：.*待整理人員：.+。已顯示成功讀取的資料，不代表沒有待辦。$/);
  assert.equal((await items(page)).length, 5);
  await page.click('[data-todo-all]', { hasText: '顯示全部（共 6 筆）' });
  assert.equal((await items(page)).length, 6);
  assert.equal(await page.textContent('[data-todo-all]'), '收合');

  const drift = row(page, `clock_drift:${key}`);
  assert.equal(await drift.locator('.todo-head').textContent(), '卡機 卡機時鐘偏差');
  assert.match(await drift.textContent(), /與系統時間相差約 3 分鐘/);
  assert.deepEqual(await drift.locator('button').allTextContents(), ['下載時間', '設定 →', '刪除警告']);
  assert.deepEqual(await drift.locator('option').allTextContents(), ['暫緩…', '1 天', '7 天', '30 天']);
  assert.deepEqual(await row(page, 'people:1').locator('button').allTextContents(), ['處理 →', '刪除警告']);
  assert.ok((await row(page, `device_offline:${GONE}`).locator('button').allTextContents()).includes('這台已拆除？停用'));

  const today = server.sql(`SELECT substr(created_at,12,5) FROM door_commands WHERE device_key='${key}'`).trim();
  await page.locator('#hold-banner:not([hidden])').waitFor();
  assert.equal(await page.textContent('#hold-doors'), `正門（${today} 由 admin 設定）、後門（12-01 07:30 由 本系統 設定・未確認）`);
  assert.equal(await sideways(page), false);
  await page.screenshot({ path: screenshotPath('home-todo-all.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a snooze with its reason, a cancelled one, and the reminder restored', async () => {
  const page = await homePage(1280, 900);
  await page.click('.todo-line');
  const drift = row(page, `clock_drift:${key}`);
  await drift.locator('select').selectOption('1');
  assert.equal(await answerDialog(page, false), '暫緩 1 天。狀況改變或解決後會自動恢復提醒。原因（可留空）：');
  assert.equal(await drift.locator('select').inputValue(), '');

  await drift.locator('select').selectOption('7');
  await answerDialog(page, true, '等廠商到場');
  await drift.waitFor({ state: 'detached' });
  assert.match(await page.textContent('.todo-line'), /^待處理 5 件/);
  await page.click('[data-todo-snoozed]', { hasText: '查看' });
  const entry = page.locator('.todo-snoozed [data-todo-key]');
  assert.match(await entry.textContent(), /^卡機時鐘偏差 大廳機admin 於 .+ 暫緩，至 .+ · 原因：等廠商到場恢復提醒$/);
  assert.equal(server.sql(`SELECT reason FROM todo_snoozes WHERE todo_key='clock_drift:${key}'`).trim(), '等廠商到場');
  await page.screenshot({ path: screenshotPath('home-todo-snoozed.png'), fullPage: true });

  await entry.locator('[data-todo-unsnooze]').click();
  await drift.waitFor();
  assert.equal(await page.locator('.todo-snoozed').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the clock is written once from the panel; a warning is dismissed; the unreachable controller is retired', async () => {
  const page = await homePage(1280, 900);
  await page.click('.todo-line');
  const before = clockWrites();
  await row(page, `clock_drift:${key}`).locator('[data-todo-act]').click();
  await row(page, `clock_drift:${key}`).waitFor({ state: 'detached' });
  await until(() => clockWrites() - before === 1, 'one clock write');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(clockWrites() - before, 1);
  // The read-back after the write is what the controller's clock now shows.
  assert.equal(server.sql(`SELECT COUNT(*) FROM device_clock WHERE device_key='${key}' AND ABS(drift)<=2`).trim(), '1');
  assert.match(await page.textContent('#toast'), /^校時為 .+（原為 .+）：/);
  assert.equal(await page.locator('[data-todo-all]').count(), 0);

  await row(page, 'people:2').locator('[data-todo-dismiss]').click();
  assert.equal(await answerDialog(page, true), '刪除這項首頁警告？工作紀錄保留，狀況改變時會重新提醒。');
  await row(page, 'people:2').waitFor({ state: 'detached' });

  await row(page, `device_offline:${GONE}`).locator('[data-todo-retire]').click();
  assert.equal(await answerDialog(page, true), '停用「倉庫機」？停用後不再輪詢這台卡機，設定與歷史保留，日後可重新啟用。');
  await row(page, `device_offline:${GONE}`).waitFor({ state: 'detached' });
  assert.equal(server.sql(`SELECT retired_at IS NOT NULL FROM configured_devices WHERE device_key='${GONE}'`).trim(), '1');
  assert.deepEqual((await items(page)).sort(), ['people:1', 'people:3', 'people:4']);
  assert.match(await page.textContent('.todo-line'), /^待處理 3 件　人員同步 3$/);
  assert.equal(await page.getAttribute('.todo-line', 'class'), 'todo-line');
  await page.screenshot({ path: screenshotPath('home-todo-done.png'), fullPage: true });

  // An item about a person opens that person, marked as coming from the access side.
  await row(page, 'people:3').locator('[data-todo-open]', { hasText: '處理 →' }).click();
  await page.waitForURL(/#people\/person\?u=3&from=access$/);
  await page.locator('section[data-view="people/person"]:not([hidden])').waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('phone width, by the old to-do address: the panel opens by itself; it and the banner fit without sideways scrolling', async () => {
  const page = await homePage(375, 800, '#overview/todo');
  await page.locator('#todo-panel[open] .todo-item').first().waitFor();
  await page.waitForURL(/#log\/list$/);
  await page.locator('#hold-banner:not([hidden])').waitFor();
  assert.match(await page.textContent('#hold-doors'), /^正門（\d\d:\d\d 由 admin 設定）$/);
  assert.equal(await sideways(page), false);
  await page.screenshot({ path: screenshotPath('home-todo-phone.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('summary cards: rooms of a power-saver site with the offline count; members valid and to reclaim', async () => {
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model,door_name,area,power_saver)
      VALUES('127.0.0.33:9@1','127.0.0.33:9',1,'301 房','H','301','三樓',1);
    INSERT INTO app_settings(key,value) VALUES('module_members','on');
    INSERT INTO users(user_no,name,person_kind) VALUES(50,'張會員','member'),(51,'趙會員','member');
    INSERT INTO user_roveva(user_no,mode,zone,group_id) SELECT 50,1,1,id FROM roveva_groups WHERE builtin='all';`);
  await until(() => server.sql("SELECT COUNT(*) FROM event_transport_health WHERE source_device='127.0.0.33:9@1' AND state='transport_error'").trim() === '1',
    'the collector missed the power saver');
  for (const [width, name] of [[1280, 'home-cards.png'], [375, 'home-cards-phone.png']]) {
    const page = await homePage(width, 900);
    const rooms = page.locator('#home-cards .home-rooms');
    await rooms.waitFor();
    assert.equal(await rooms.textContent(), '房間　用電中 0／共 1 離線 1查看各樓層 →');
    assert.equal(await page.textContent('#home-cards .home-members'), '會員　今日到訪 0／有效 1可回收 1查看 →');
    assert.equal(await sideways(page), false);
    await page.screenshot({ path: screenshotPath(name), fullPage: true });
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('an action the account group has switched off is drawn locked with the reason', async () => {
  server.sql(`INSERT INTO auth_accounts(username,password_hash,role)
      SELECT 'guard',password_hash,'viewer' FROM auth_accounts WHERE username='${ADMIN.user}';
    INSERT INTO auth_groups(name) VALUES('no-sync');
    INSERT INTO auth_group_permissions(group_id,permission) SELECT id,'roveva' FROM auth_groups WHERE name='no-sync';
    INSERT INTO auth_group_denied(group_id,item) SELECT id,'roveva.sync' FROM auth_groups WHERE name='no-sync';
    INSERT INTO auth_account_groups(account_id,group_id) SELECT a.id,g.id FROM auth_accounts a,auth_groups g
      WHERE a.username='guard' AND g.name='no-sync';
    UPDATE device_clock SET drift=240 WHERE device_key='${key}';`);
  const page = await signedInPage(browser, server, { user: 'guard', pass: ADMIN.pass }, '#overview/todo', 1280, 900);
  const drift = row(page, `clock_drift:${key}`);
  await drift.waitFor();
  const locked = drift.locator('button', { hasText: '下載時間' });
  assert.equal(await locked.isDisabled(), true);
  assert.equal(await drift.locator('.lock-reason').textContent(), '群組已關閉這項功能');
  await page.screenshot({ path: screenshotPath('home-todo-locked.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});
