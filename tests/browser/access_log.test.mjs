// The access log screen against the real server and a simulated controller: live
// rows within a poll, the new-row counter, filters as tags, the explanation with
// its add-to-group action, both exports, the column dialog, the snapshot viewer,
// a limited account, phone width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
const CARD_SALES = 2601791679, CARD_ALL = 2601791680;
let server = null, browser = null, sim = null, key = '';

before(async () => {
  sim = await startControllerSim(['E', '127.0.0.5', '0', '1']);
  key = `${sim.address}@1`;
  // The controller's clock on now, so its events fall on today's page.
  await sim.send('clock 0');
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  // 王小明's group has no door; the second controller (never reachable) makes the door picker worth showing.
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model,door_name,area,direction,apply_target)
      VALUES('${key}','${sim.address}',1,'大廳','E','正門','一樓','in',0),
            ('127.0.0.6:1@2','127.0.0.6:1',2,'倉庫','E','後門','二樓','single',0);
    INSERT INTO roveva_groups(name) VALUES('業務');
    INSERT INTO users(user_no,name,card_tag) VALUES(1,'王小明',${CARD_SALES}),(2,'李小華',${CARD_ALL});
    INSERT INTO user_roveva(user_no,mode,zone,group_id) SELECT 1,1,1,id FROM roveva_groups WHERE name='業務';
    INSERT INTO user_roveva(user_no,mode,zone,group_id) SELECT 2,1,1,id FROM roveva_groups WHERE builtin='all';`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (sim) sim.stop();
});

async function openLog(width, height, account = ADMIN) {
  await browser.clearCookies();
  const page = await signedInPage(browser, server, account, '#log/list', width, height);
  await page.locator('section[data-view="log/list"]:not([hidden]) #lg-page-text', { hasText: '共' }).waitFor();
  return page;
}

// Lets the page's 5-second poll run until `done` holds (the collector needs a moment too).
async function pollUntil(page, done) {
  for (let i = 0; i < 40; i++) {
    if (await done()) return;
    await page.clock.runFor(5000);
    await page.waitForTimeout(250);
  }
  assert.fail('the poll never showed the change');
}

function sideways(page) {
  return page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
}

test('a swipe shows within a poll; filters become tags; a refusal is explained and its door added', async () => {
  await browser.clearCookies();
  const page = await browser.newPage();
  await page.clock.install();
  await page.setViewportSize({ width: 1280, height: 900 });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(server.base + '/#log/list');
  await page.fill('#username', ADMIN.user);
  await page.fill('#password', ADMIN.pass);
  await page.click('#submit');
  await page.locator('#lg-empty', { hasText: '今天還沒有進出紀錄' }).waitFor();
  await page.screenshot({ path: screenshotPath('access-log-empty.png'), fullPage: true });

  await sim.send(`swipe ${CARD_ALL} 11 2`);
  await pollUntil(page, async () => (await page.locator('#lg-rows tr[data-i]').count()) === 1);
  const row = page.locator('#lg-rows tr[data-i="0"]');
  assert.equal(await row.locator('td[data-col="door"]').textContent(), '正門');
  assert.equal(await row.locator('td[data-col="direction"]').textContent(), '進');
  assert.match(await row.locator('td[data-col="result"]').textContent(), /^通過刷卡$/);
  assert.match(await page.textContent('#lg-page-text'), /第 1／1 頁 · 共 1 筆/);

  await sim.send(`swipe ${CARD_SALES} 5 1`);
  await pollUntil(page, async () => (await page.locator('#lg-rows tr.lg-deny').count()) === 1);
  const denied = page.locator('#lg-rows tr.lg-deny');
  assert.equal(await denied.locator('td[data-col="name"]').textContent(), '王小明');

  // Filters: the result select and a door picked are tags; removing one reloads.
  await page.locator('#lg-filters summary').click();
  await page.selectOption('#lg-result', 'deny');
  await page.locator('#lg-tags', { hasText: '結果：拒絕' }).waitFor();
  await page.click('[data-lg-pick="doors"]');
  await page.check('.lg-pop input[data-lg-item="一樓\u241f正門"]');
  await page.clock.runFor(500);
  await page.locator('#lg-tags', { hasText: '門：正門' }).waitFor();
  await page.locator('#lg-page-text', { hasText: '共 1 筆' }).waitFor();
  assert.match(await page.textContent('#lg-filter-title'), /（2）/);
  assert.equal(await page.locator('[data-lg-untag="all"]').count(), 1);
  await page.screenshot({ path: screenshotPath('access-log-filters.png'), fullPage: true });
  await page.click('[data-lg-done]');
  await page.click('[data-lg-untag="all"]');
  await page.locator('#lg-page-text', { hasText: '共 2 筆' }).waitFor();
  assert.equal(await page.locator('#lg-tags .lg-tag').count(), 0);

  // The explanation names the group; adding the controller syncs it.
  await page.locator('#lg-rows tr.lg-deny [data-lg-act="why"]').click();
  await page.locator('#lg-why', { hasText: '門組「業務」沒有包含「正門」' }).waitFor();
  assert.match(await page.textContent('#lg-why'), /為什麼進不去：王小明/);
  assert.match(await page.textContent('#lg-why'), /卡機回報：沒有此門權限/);
  await page.click('[data-lg-why="add"]');
  await page.locator('#lg-why', { hasText: '「正門」將開放給門組「業務」共 1 人，不只這一位。' }).waitFor();
  await page.screenshot({ path: screenshotPath('access-log-why.png'), fullPage: true });
  await page.click('[data-lg-why="add-apply"]');
  await page.locator('#lg-why-result p.ok').waitFor();
  assert.equal(await page.locator('[data-lg-job]').count(), 1);
  assert.equal(server.sql(`SELECT COUNT(*) FROM roveva_group_devices d JOIN roveva_groups g ON g.id=d.group_id
    WHERE g.name='業務' AND d.device_key='${key}';`).trim(), '1');
  await page.click('[data-lg-why-close]');
  assert.equal(await page.locator('#lg-why').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('rows arriving while scrolled up are counted and the counter goes to them', async () => {
  await browser.clearCookies();
  const page = await browser.newPage();
  await page.clock.install();
  await page.setViewportSize({ width: 1280, height: 300 });
  await page.goto(server.base + '/#log/list');
  await page.fill('#username', ADMIN.user);
  await page.fill('#password', ADMIN.pass);
  await page.click('#submit');
  await page.locator('#lg-rows tr[data-i="1"]').waitFor();
  const before = await page.locator('#lg-rows tr[data-i]').count();
  await page.evaluate(() => window.scrollTo(0, 0));
  await sim.send(`swipe ${CARD_ALL} 11 2`);
  await pollUntil(page, async () => !(await page.locator('#lg-new').isHidden()));
  assert.equal(await page.textContent('#lg-new'), '↓ 1 筆新紀錄');
  await page.screenshot({ path: screenshotPath('access-log-new-rows.png') });
  await page.click('#lg-new');
  await page.locator('#lg-new').waitFor({ state: 'hidden' });
  assert.equal(await page.locator('#lg-rows tr[data-i]').count(), before + 1);
  await page.close();
});

test('the CSV is built from every page and the Excel file comes from the server', async () => {
  const page = await openLog(1280, 900);
  const total = Number((await page.textContent('#lg-page-text')).match(/共 (\d+) 筆/)[1]);
  let download = page.waitForEvent('download');
  await page.click('#lg-csv');
  let file = await download;
  const today = await page.evaluate(() => twToday().replace(/-/g, ''));
  assert.equal(file.suggestedFilename(), `進出紀錄_${today}.csv`);
  const csv = fs.readFileSync(await file.path(), 'utf8');
  const lines = csv.replace(/^\ufeff/, '').split('\r\n');
  assert.equal(lines[0], '"流水號","日期","時間","門","方向","用戶位置","姓名","部門","結果"');
  assert.equal(lines.length, total + 1);
  assert.ok(lines.some((l) => /"正門","進","1","王小明","","拒絕"$/.test(l)), csv);
  await page.locator('#toast', { hasText: `已匯出 ${total} 筆` }).waitFor();

  download = page.waitForEvent('download');
  await page.click('#lg-xlsx');
  file = await download;
  assert.equal(file.suggestedFilename(), `進出紀錄_${today}.xlsx`);
  assert.equal(fs.readFileSync(await file.path()).subarray(0, 2).toString(), 'PK');
  assert.match(server.sql("SELECT outcome FROM auth_audit WHERE action='roveva_log_export';"), new RegExp(`${total} 筆`));
  await page.close();
});

async function headers(page) {
  return (await page.locator('#lg-head th').allTextContents()).map((t) => t.replace(/ [↑↓]$/, '')).filter((t) => t);
}

test('the column dialog chooses and orders the columns and keeps them with the account', async () => {
  const page = await openLog(1280, 900);
  await page.click('#lg-columns');
  const item = (col) => page.locator(`#lg-col-list li[data-col="${col}"]`);
  for (const box of await page.locator('#lg-col-list li input').all()) await box.uncheck();
  await page.click('#lg-col-save');
  await page.locator('#lg-col-msg', { hasText: '至少要選一個欄位。' }).waitFor();

  await page.click('#lg-col-reset');
  await item('dept').locator('input').uncheck();
  await item('card').locator('input').check();
  await item('name').locator('[data-lg-move="-1"]').click();
  // Dropped on the first row, 卡號 goes in front of it.
  const moving = await page.evaluateHandle(() => new DataTransfer());
  await item('card').dispatchEvent('dragstart', { dataTransfer: moving });
  await item('seq').dispatchEvent('drop', { dataTransfer: moving });
  await page.screenshot({ path: screenshotPath('access-log-columns.png'), fullPage: true });
  await page.click('#lg-col-save');
  await page.locator('#toast', { hasText: '欄位已儲存在你的帳號' }).waitFor();
  const chosen = ['卡號', '流水號', '日期', '時間', '門', '方向', '姓名', '用戶位置', '結果'];
  assert.deepEqual(await headers(page), chosen);
  assert.equal(await page.locator('#lg-rows tr[data-i="0"] td').first().getAttribute('data-col'), 'card');
  assert.equal(server.sql("SELECT value FROM auth_account_prefs WHERE key='roveva_log_columns';").trim(),
    'card,seq,date,time,door,direction,name,user_no,result');
  await page.close();

  // Another sign-in reads them back; the phone shows the dialog within its width.
  const phone = await openLog(375, 812);
  assert.deepEqual(await headers(phone), chosen);
  await phone.click('#lg-columns');
  assert.equal(await sideways(phone), false);
  await phone.screenshot({ path: screenshotPath('access-log-columns-phone.png') });
  await phone.click('#lg-col-reset');
  await phone.click('#lg-col-save');
  await phone.locator('#toast', { hasText: '欄位已儲存在你的帳號' }).waitFor();
  // The default is stored as nothing.
  assert.equal(server.sql("SELECT COALESCE((SELECT value FROM auth_account_prefs WHERE key='roveva_log_columns'),'');").trim(), '');
  assert.deepEqual(await headers(phone), ['流水號', '日期', '時間', '門', '方向', '用戶位置', '姓名', '部門', '結果']);
  assert.deepEqual(phone.errors, []);
  await phone.close();
});

// A real JPEG (the viewer must show it), drawn by the browser itself.
async function jpegFile(page, colour) {
  const b64 = await page.evaluate((c) => {
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 48;
    const g = canvas.getContext('2d');
    g.fillStyle = c;
    g.fillRect(0, 0, 64, 48);
    return canvas.toDataURL('image/jpeg').split(',')[1];
  }, colour);
  return Buffer.from(b64, 'base64');
}

test('the snapshot viewer steps through the rows with pictures, beside the file photo', async () => {
  const ids = server.sql("SELECT id, user_no FROM roveva_events WHERE user_no IN (1,2) ORDER BY id;").trim().split('\n')
    .map((l) => l.split('|').map(Number));
  const passId = ids.find((r) => r[1] === 2)[0], refusedId = ids.find((r) => r[1] === 1)[0];
  const page = await openLog(1280, 900);
  const day = await page.evaluate(() => twToday());
  const dir = `${server.dir}/snapshots/${day}`;
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(`${dir}/a.jpg`, await jpegFile(page, '#2a6'));
  fs.writeFileSync(`${dir}/b.jpg`, await jpegFile(page, '#a26'));
  const photo = (await jpegFile(page, '#26a')).toString('hex');
  // 李小華's pass has two cameras (the second unnamed), 王小明's refusal one whose file is gone.
  server.sql(`INSERT INTO event_snapshots(event_origin,event_id,camera_id,camera_name_snapshot,rel_path,size_bytes) VALUES
      ('card',${passId},1,'大門鏡頭','${day}/a.jpg',100),('card',${passId},2,'','${day}/b.jpg',100),
      ('card',${refusedId},1,'大門鏡頭','${day}/gone.jpg',100);
    INSERT OR REPLACE INTO app_settings(key,value) VALUES('photos_enabled','1');
    INSERT INTO person_photos(user_no,photo,thumb) VALUES(2,X'${photo}',X'${photo}');`);
  const shots = server.sql(`SELECT id FROM event_snapshots WHERE event_id=${passId} ORDER BY id;`).trim().split('\n').map(Number);
  const requested = [];
  page.on('request', (r) => requested.push(r.url()));
  await page.click('#lg-today');
  const passRow = page.locator('#lg-rows tr[data-i]', { has: page.locator('td[data-col="name"]', { hasText: '李小華' }) }).first();
  await passRow.locator('[data-lg-act="snap"]', { hasText: '📷 2' }).waitFor();
  const withShots = await page.locator('#lg-rows [data-lg-act="snap"]').count();
  assert.equal(withShots, 2);
  await passRow.locator('[data-lg-act="snap"]').click();

  const dlg = page.locator('#lg-snap-dialog');
  await dlg.locator('#lg-snap-pos', { hasText: '第 1 / 2 筆' }).waitFor();
  await page.waitForFunction(() => $('lg-snap-img').complete && $('lg-snap-img').naturalWidth === 64);
  await page.waitForFunction(() => !$('lg-snap-ref').hidden && $('lg-snap-ref').naturalWidth === 64);
  assert.deepEqual(await dlg.locator('[data-lg-shot]').allTextContents(), ['大門鏡頭', '鏡頭 2']);
  assert.match(await dlg.locator('#lg-snap-title').textContent(), /李小華/);
  assert.equal(await dlg.locator('#lg-snap-download').getAttribute('href'), `/api/roveva/log/snapshot?id=${shots[0]}&download=1`);
  // The neighbour is read before it is asked for.
  await page.waitForFunction(() => Object.keys(LGS.files).length === 2);
  const refusedShot = Number(server.sql(`SELECT id FROM event_snapshots WHERE event_id=${refusedId};`).trim());
  assert.ok(requested.some((u) => u.endsWith(`/api/roveva/log/snapshot?id=${refusedShot}`)), requested.join('\n'));
  await page.screenshot({ path: screenshotPath('access-log-snapshot.png') });

  await dlg.locator('[data-lg-shot]', { hasText: '鏡頭 2' }).click();
  await dlg.locator('[data-lg-shot][aria-pressed="true"]', { hasText: '鏡頭 2' }).waitFor();
  assert.equal(await dlg.locator('#lg-snap-download').getAttribute('href'), `/api/roveva/log/snapshot?id=${shots[1]}&download=1`);
  const cookie = (await browser.cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
  const file = await fetch(`${server.base}/api/roveva/log/snapshot?id=${shots[1]}&download=1`, { headers: { Cookie: cookie } });
  assert.equal(file.status, 200);
  assert.match(file.headers.get('content-disposition'), /^attachment/);

  await page.keyboard.press('ArrowRight');
  await dlg.locator('#lg-snap-pos', { hasText: '第 2 / 2 筆' }).waitFor();
  await dlg.locator('#lg-snap-missing', { hasText: '照片檔案已被清理或不存在' }).waitFor();
  assert.equal(await dlg.locator('#lg-snap-img').isHidden(), true);
  await dlg.locator('#lg-snap-ref-msg', { hasText: '尚未建立檔案大頭照' }).waitFor();
  assert.equal(await dlg.locator('[data-lg-shot]').count(), 0);
  assert.equal(await dlg.locator('#lg-snap-next').isDisabled(), true);
  await page.keyboard.press('ArrowLeft');
  await dlg.locator('#lg-snap-pos', { hasText: '第 1 / 2 筆' }).waitFor();
  await page.keyboard.press('ArrowRight');
  await dlg.locator('#lg-snap-pos', { hasText: '第 2 / 2 筆' }).waitFor();

  // The refusal's own action leaves the viewer for the explanation.
  await dlg.locator('[data-lg-act="why"]').click();
  await dlg.waitFor({ state: 'hidden' });
  await page.locator('#lg-why', { hasText: '為什麼進不去：王小明' }).waitFor();
  await page.click('[data-lg-why-close]');

  // At phone width the viewer fits; with the photo feature off the file photo says so.
  server.sql("UPDATE app_settings SET value='0' WHERE key='photos_enabled';");
  await page.setViewportSize({ width: 375, height: 812 });
  await passRow.locator('[data-lg-act="snap"]').click();
  await dlg.locator('#lg-snap-ref-msg', { hasText: '人員照片功能未啟用' }).waitFor();
  await page.waitForFunction(() => $('lg-snap-img').complete && $('lg-snap-img').naturalWidth === 64);
  assert.equal(await sideways(page), false);
  await page.screenshot({ path: screenshotPath('access-log-snapshot-phone.png') });
  await page.click('#lg-snap-close');
  await dlg.waitFor({ state: 'hidden' });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an account limited to its own records sees them without the people or department picker', async () => {
  server.sql(`INSERT INTO auth_accounts(username,password_hash,role)
      SELECT 'xiaoming',password_hash,'viewer' FROM auth_accounts WHERE username='${ADMIN.user}';
    INSERT INTO auth_groups(name) VALUES('own-log');
    INSERT INTO auth_group_permissions(group_id,permission) SELECT id,'people' FROM auth_groups WHERE name='own-log';
    INSERT INTO auth_group_denied(group_id,item) SELECT id,'log.all' FROM auth_groups WHERE name='own-log';
    INSERT INTO auth_account_groups(account_id,group_id) SELECT a.id,g.id FROM auth_accounts a,auth_groups g
      WHERE a.username='xiaoming' AND g.name='own-log';
    INSERT INTO auth_account_people(account_id,user_no) SELECT id,1 FROM auth_accounts WHERE username='xiaoming';`);
  const page = await openLog(1280, 900, { user: 'xiaoming', pass: ADMIN.pass });
  await page.locator('#lg-filters summary').click();
  assert.equal(await page.locator('#lg-pick-people').isHidden(), true);
  assert.equal(await page.locator('#lg-pick-depts').isHidden(), true);
  assert.equal(await page.locator('#lg-pick-doors').isHidden(), false);
  const names = await page.locator('#lg-rows td[data-col="name"]').allTextContents();
  assert.ok(names.length >= 1 && names.every((n) => n === '王小明'), names.join());
  await page.screenshot({ path: screenshotPath('access-log-limited.png'), fullPage: true });
  await page.close();
});

test('the access log fits a phone, in day and range mode', async () => {
  const page = await openLog(375, 812);
  assert.equal(await sideways(page), false);
  await page.screenshot({ path: screenshotPath('access-log-phone.png'), fullPage: true });
  await page.selectOption('#lg-mode', 'range');
  assert.equal(await page.inputValue('#lg-to'), await page.evaluate(() => twToday()));
  await page.fill('#lg-from', '2026-12-31');
  await page.fill('#lg-to', '2026-01-01');
  await page.click('#lg-query');
  await page.locator('#lg-msg', { hasText: '起日不可晚於迄日。' }).waitFor();
  assert.equal(await sideways(page), false);
  await page.screenshot({ path: screenshotPath('access-log-phone-range.png'), fullPage: true });
  assert.equal(await page.evaluate(() => localStorage.getItem('veko-access-log-mode')), 'range');
  assert.deepEqual(page.errors, []);
  await page.close();
});
