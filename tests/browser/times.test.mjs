// The time-zones screen: rules with several periods a day saved through a preview,
// the refusal of a save built on an older workspace, deleting a used zone, .ZON and
// text files, and the follow-up on the sync screen: people whose zone references
// moved are synced only after the ticked controllers hold the new zones.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null, browser = null, sim = null, simH = null, key = '';

before(async () => {
  sim = await startControllerSim(['E', '127.0.0.9', '0', '1']);
  simH = await startControllerSim(['H', '127.0.0.10', '0', '1']);
  key = `${sim.address}@1`;
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  // #1 uses zone 01 (weekdays 08:00–18:00) and still refers to a retired zone on the controller.
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model,door_name,apply_target)
      VALUES('${key}','${sim.address}',1,'大廳','E','正門',1),
        ('${simH.address}@1','${simH.address}',1,'後門','H','後門',0);
    INSERT INTO time_zones(idx,name,holiday_pass,link,level,days)
      VALUES(1,'日班',0,127,0,'0,0,480,1080,480,1080,480,1080,480,1080,480,1080,0,0');
    INSERT INTO users(user_no,name,card_tag) VALUES(1,'王小明',2601791679);
    INSERT INTO person_identity(user_no) VALUES(1);
    INSERT INTO user_roveva(user_no,mode,zone,group_id) SELECT 1,1,1,id FROM roveva_groups WHERE builtin='all';
    INSERT INTO timezone_retired_refs(idx,user_no,device_key) VALUES(5,1,'${key}');`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (sim) sim.stop();
  if (simH) simH.stop();
});

async function openTimes(width, height) {
  const page = await signedInPage(browser, server, ADMIN, '#roveva/times', width, height);
  await page.locator('section[data-view="roveva/times"]:not([hidden]) #tz-list .gr-item').first().waitFor();
  return page;
}

function noSideScroll(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
}

const dialog = (page) => page.locator('#tz-dlg[open]');

// Previews the save and answers the dialog's text.
async function previewSave(page) {
  await page.click('#tz-save');
  await dialog(page).locator('#tz-dlg-title', { hasText: '確認儲存時段' }).waitFor();
  return dialog(page).locator('#tz-dlg-body').textContent();
}

async function confirmSave(page) {
  await dialog(page).locator('[data-tz-act="save"]').click();
  await dialog(page).waitFor({ state: 'detached' });
}

async function answerSyncLater(page) {
  await page.locator('#ui-confirm-title', { hasText: '已儲存，是否同步卡機？' }).waitFor();
  await page.click('#ui-confirm-cancel');
}

test('the sync screen asks for the zones first, then syncs the moved people', async () => {
  const page = await signedInPage(browser, server, ADMIN, '#roveva/sync', 1280, 900);
  const notice = page.locator('#tz-sync-notice');
  await notice.locator('text=另有 1 位的時段引用改變；完成時段同步後，再同步這些人員。').waitFor();
  assert.match(await notice.textContent(), /時段設定已儲存：請勾選卡機並按「時段」同步。/);
  await page.screenshot({ path: screenshotPath('times-sync-notice.png'), fullPage: true });
  // Not ready yet: the controller has not been reached or still waits for the zones.
  await page.locator('#ap-rows tr[data-key]').first().waitFor();
  assert.match(await page.textContent('#ap-rows'), /尚未連線|離線|時段/);
  await page.click('#tz-sync-people');
  await page.locator('#toast', { hasText: '請先完成勾選卡機的時段同步並讀回核對。' }).waitFor();
  await page.click('button[data-item="timezones"]');
  await page.waitForFunction(() => AP.run && AP.run.devices && AP.run.devices.every((r) => r.running === 0) &&
    AP.devices.filter((d) => d.apply_target).every((d) => (d.config_pending || []).indexOf('timezones') < 0), null, { timeout: 60000 });
  // The collector reports the controller online on its own schedule; the screen reads it when reopened.
  // Wait for the screen's own readiness: every ticked controller online with its zones read back.
  await page.waitForFunction(async () => {
    const targets = AP.devices.filter((d) => d.apply_target);
    if (targets.length && targets.every((d) => d.link === 'online' &&
        (d.config_pending || []).indexOf('timezones') < 0)) return true;
    await loadSync();
    return false;
  }, null, { polling: 500, timeout: 60000 });
  // The collector may report the link again between the check and the click; the
  // screen then refuses once more, and the next click asks.
  const confirm = page.locator('#ui-confirm-body, #ui-confirm-title', { hasText: '同步這 1 位的時段引用到 1 台卡機？' }).first();
  for (let attempt = 1; ; attempt++) {
    await page.click('#tz-sync-people');
    try {
      await confirm.waitFor({ timeout: 5000 });
      break;
    } catch (e) {
      if (attempt >= 10) throw e;
      await page.evaluate(() => loadSync());
    }
  }
  await page.click('#ui-confirm-ok');
  await page.locator('#toast', { hasText: '人員同步工作已建立；請查看逐台結果。' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('people remembered from a save show the notice, which closes; phone width', async () => {
  // People remembered from a save on the time-zone page, while the controller's own list may already be clear.
  const page = await signedInPage(browser, server, ADMIN, '#roveva/groups', 375, 812);
  await page.locator('section[data-view="roveva/groups"]:not([hidden])').waitFor();
  await page.evaluate(() => { TZ.moved = [1]; go('roveva', 'sync'); });
  await page.locator('#tz-sync-notice:not([hidden])', { hasText: '另有 1 位' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1), false);
  await page.screenshot({ path: screenshotPath('times-sync-notice-phone.png'), fullPage: true });
  await page.click('#tz-sync-close');
  assert.equal(await page.isHidden('#tz-sync-notice'), true);
  await page.close();
});

test('an overnight period takes a second slot; going back retires it', async () => {
  const page = await openTimes(1280, 900);
  await page.locator('#tz-list .gr-item', { hasText: '日班' }).click();
  assert.equal(await page.inputValue('#tz-name'), '日班');
  // Monday's "+" continues one minute after the last period.
  await page.click('[data-tz-add="1"]');
  assert.equal(await page.inputValue('[data-tz-s="1:1"]'), '18:01');
  assert.equal(await page.inputValue('[data-tz-e="1:1"]'), '20:01');
  await page.fill('[data-tz-s="1:1"]', '2200');
  await page.fill('[data-tz-e="1:1"]', '06:0');
  assert.equal(await page.textContent('#tz-state'), '未儲存變更');
  await page.click('#tz-save');
  await page.locator('#tz-msg', { hasText: '請填完整的 24 小時制時間，例如 08:30 或 0830。' }).waitFor();
  await page.fill('[data-tz-e="1:1"]', '06:00');
  await page.check('[data-tz-next="1:1"]');
  const text = await previewSave(page);
  assert.match(text, /新增 02；修改 01；移除 無/);
  assert.match(text, /影響使用人員 1 位/);
  assert.match(text, /只儲存於電腦，之後由你選擇卡機同步並讀回核對。/);
  await page.screenshot({ path: screenshotPath('times-save-preview.png'), fullPage: true });
  await confirmSave(page);
  await answerSyncLater(page);
  await page.locator('#tz-chain', { hasText: '實際連結　01 → 02 → END' }).waitFor();
  assert.equal(await page.textContent('#tz-state'), '已儲存於電腦');
  // The second slot belongs to the rule and is not listed on its own.
  assert.equal(await page.locator('#tz-list .gr-item', { hasText: '02 ·' }).count(), 0);
  assert.equal(await page.inputValue('[data-tz-s="1:1"]'), '22:00');
  assert.equal(await page.isChecked('[data-tz-next="1:1"]'), true);
  await page.screenshot({ path: screenshotPath('times-editor.png'), fullPage: true });

  await page.click('[data-tz-rm="1:1"]');
  const back = await previewSave(page);
  assert.match(back, /新增 無；修改 01；移除 02/);
  await confirmSave(page);
  await answerSyncLater(page);
  await page.locator('#tz-waiting', { hasText: '1 個編號待卡機停用設定／人員引用讀回，暫不重用。' }).waitFor();
  await page.locator('#tz-chain', { hasText: '實際連結　01 → END' }).waitFor();
  assert.equal(await noSideScroll(page), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a save from a page opened on the old workspace is refused', async () => {
  const first = await openTimes(1280, 900);
  // The same session in a second tab, still holding the workspace of before the first save.
  const second = await first.context().newPage();
  second.errors = [];
  await second.goto(server.base + '/#roveva/times');
  await second.locator('#tz-name').waitFor();
  await first.fill('#tz-name', '日班（一）');
  await previewSave(first);
  await confirmSave(first);
  await answerSyncLater(first);
  await second.fill('#tz-name', '日班（二）');
  await second.click('#tz-save');
  await second.locator('#tz-msg', { hasText: '資料已在其他頁面變更，請重新載入再操作；草稿尚未覆蓋' }).waitFor();
  assert.equal(await second.textContent('#tz-state'), '儲存未完成');
  assert.equal(await second.inputValue('#tz-name'), '日班（二）');
  await second.screenshot({ path: screenshotPath('times-stale.png'), fullPage: true });
  await first.close();
  await second.close();
});

test('a used zone is deleted only onto a replacement, and the moved person is offered to the sync screen', async () => {
  const page = await openTimes(1280, 900);
  await page.click('#tz-new');
  assert.equal(await page.textContent('#tz-root-label'), '03');
  await page.fill('#tz-name', '備用');
  await page.selectOption('[data-tz-mode="6"]', 'all');
  assert.equal(await page.isDisabled('[data-tz-add="6"]'), true);
  const created = await previewSave(page);
  assert.match(created, /新增 03；修改 無；移除 無/);
  await confirmSave(page);
  await page.locator('#tz-list .gr-item.active', { hasText: '03 · 0 人使用' }).waitFor();

  await page.locator('#tz-list .gr-item', { hasText: '01 ·' }).click();
  await page.locator('#tz-people-btn', { hasText: '1 人使用' }).waitFor();
  await page.click('#tz-delete');
  await dialog(page).locator('#tz-dlg-title', { hasText: '刪除時段並轉移引用' }).waitFor();
  await page.selectOption('#tz-replacement', '3');
  await page.screenshot({ path: screenshotPath('times-delete.png'), fullPage: true });
  await dialog(page).locator('[data-tz-act="preview"]').click();
  await dialog(page).locator('#tz-dlg-title', { hasText: '確認儲存時段' }).waitFor();
  const text = await dialog(page).locator('#tz-dlg-body').textContent();
  assert.match(text, /移除 01/);
  assert.match(text, /影響使用人員 1 位；其中 1 位的時段引用會變更/);
  await confirmSave(page);
  await page.locator('#ui-confirm-title', { hasText: '已儲存，是否同步卡機？' }).waitFor();
  await page.click('#ui-confirm-ok');
  await page.locator('#tz-sync-notice:not([hidden])', { hasText: '另有 1 位' }).waitFor();
  assert.equal(server.sql('SELECT zone FROM user_roveva WHERE user_no=1').trim(), '3');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('.ZON files: a short file is refused, the export is 1,920 bytes and imports onto free numbers; text export', async () => {
  const page = await openTimes(1280, 900);
  await page.setInputFiles('#tz-import-file', { name: 'short.ZON', mimeType: 'application/octet-stream', buffer: Buffer.alloc(1919) });
  await page.locator('#tz-msg', { hasText: '請選擇 1920 位元組的原廠 .ZON 檔。' }).waitFor();

  await page.click('#tz-file-tools summary');
  let download = page.waitForEvent('download');
  await page.click('#tz-export-zon');
  let file = await download;
  assert.equal(file.suggestedFilename(), 'Veko-TimeZones.ZON');
  const zon = fs.readFileSync(await file.path());
  assert.equal(zon.length, 1920);

  await page.setInputFiles('#tz-import-file', { name: 'office.ZON', mimeType: 'application/octet-stream', buffer: zon });
  await dialog(page).locator('#tz-dlg-title', { hasText: '匯入方式' }).waitFor();
  await dialog(page).locator('[data-tz-act="renumber"]').click();
  await dialog(page).locator('#tz-dlg-title', { hasText: '載入設定預覽' }).waitFor();
  assert.match(await dialog(page).locator('#tz-dlg-body').textContent(), /新增 04；修改 無；移除 無/);
  await dialog(page).locator('[data-tz-act="stage"]').click();
  await page.locator('#tz-editor', { hasText: '整套設定草稿：office.ZON' }).waitFor();
  assert.equal(await page.textContent('#tz-save'), '儲存整套設定');
  assert.equal(await page.textContent('#tz-state'), '方案待套用');
  await page.screenshot({ path: screenshotPath('times-import-staged.png'), fullPage: true });
  await page.click('#tz-save');
  await dialog(page).locator('#tz-dlg-title', { hasText: '確認儲存時段' }).waitFor();
  await confirmSave(page);
  await answerSyncLater(page);
  await page.locator('#tz-list .gr-item', { hasText: '04 · 0 人使用' }).waitFor();
  assert.match(await page.textContent('#tz-list'), /701 時段 03/);
  assert.match(await page.textContent('#tz-list'), /備用03 · 1 人使用/);

  await page.click('#tz-file-tools summary');
  download = page.waitForEvent('download');
  await page.click('#tz-export-text');
  file = await download;
  assert.equal(file.suggestedFilename(), '時段設定.txt');
  const text = fs.readFileSync(await file.path(), 'utf8');
  assert.equal(text.charCodeAt(0), 0xfeff);
  const lines = text.slice(1).split('\r\n');
  assert.equal(lines[0], '編號\t名稱\t星期\t開始\t結束\t假日\t等級\t連結');
  assert.equal(lines[1], '03\t備用\t週一\t00:00\t00:00\t否\t0\tEND');
  assert.ok(lines.includes('03\t備用\t週六\t00:00\t23:59\t否\t0\tEND'));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a saved plan loads as a draft that maps the numbers it lacks before it replaces the set', async () => {
  const page = await openTimes(1280, 900);
  await page.click('#tz-plan-save');
  await page.locator('#ui-confirm-title', { hasText: '另存設定方案' }).waitFor();
  await page.fill('#ui-confirm-input', '辦公室');
  await page.click('#ui-confirm-ok');
  await page.locator('#tz-msg', { hasText: '整套時段已另存為方案。' }).waitFor();
  // After the plan was kept, #1 gets a second zone the plan does not have.
  server.sql(`INSERT INTO time_zones(idx,name,holiday_pass,link,level,days)
      VALUES(5,'夜班',0,127,0,'0,0,1200,1439,1200,1439,1200,1439,1200,1439,1200,1439,0,0');
    DELETE FROM timezone_retired_refs WHERE idx=5;
    UPDATE user_roveva SET zone2=5 WHERE user_no=1;`);
  await page.reload();
  await page.locator('#tz-list .gr-item', { hasText: '夜班' }).waitFor();
  await page.selectOption('#tz-plan', { label: '辦公室' });
  await dialog(page).locator('#tz-dlg-title', { hasText: '載入設定預覽' }).waitFor();
  assert.match(await dialog(page).locator('#tz-dlg-body').textContent(), /新增 無；修改 無；移除 05/);
  await dialog(page).locator('[data-tz-act="stage"]').click();
  await dialog(page).locator('#tz-dlg-msg', { hasText: '請完成所有缺少時段的替代對應。' }).waitFor();
  await page.selectOption('[data-tz-map="5"]', '3');
  await page.screenshot({ path: screenshotPath('times-plan-preview.png'), fullPage: true });
  await dialog(page).locator('[data-tz-act="stage"]').click();
  await page.locator('#tz-editor', { hasText: '整套設定草稿：辦公室' }).waitFor();
  const text = await previewSave(page);
  assert.match(text, /移除 05/);
  assert.match(text, /其中 1 位的時段引用會變更/);
  await confirmSave(page);
  await answerSyncLater(page);
  await page.locator('#tz-state', { hasText: '已儲存於電腦' }).waitFor();
  assert.equal(server.sql('SELECT zone2 FROM user_roveva WHERE user_no=1').trim(), '3');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('phone width: list, editor and the people dialog fit without sideways scroll', async () => {
  // Opened from a person page on that person's zone.
  const page = await signedInPage(browser, server, ADMIN, '#roveva/times?id=3&back=people/list', 375, 812);
  await page.locator('#tz-list .gr-item.active', { hasText: '03 ·' }).waitFor();
  await page.locator('#tz-back:not([hidden])', { hasText: '← 回到人員' }).waitFor();
  await page.locator('#tz-people-btn', { hasText: '1 人使用' }).waitFor();
  assert.equal(await noSideScroll(page), true);
  await page.click('#tz-file-tools summary');
  await page.locator('#tz-export-text').waitFor();
  assert.equal(await noSideScroll(page), true);
  await page.click('#tz-file-tools summary');
  await page.screenshot({ path: screenshotPath('times-phone.png'), fullPage: true });
  await page.click('#tz-people-btn');
  await dialog(page).locator('#tz-dlg-title', { hasText: '使用此時段的人員（1 位）' }).waitFor();
  assert.match(await dialog(page).textContent(), /王小明.*主要時段/);
  assert.equal(await noSideScroll(page), true);
  await page.screenshot({ path: screenshotPath('times-people-phone.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a day applied to the weekdays after asking, and a copy on the next free number', async () => {
  const page = await openTimes(1280, 900);
  await page.locator('#tz-list .gr-item', { hasText: '備用' }).click();
  await page.selectOption('#tz-quick-day', '6');
  await page.click('[data-tz-quick="week"]');
  await page.locator('#ui-confirm-title', { hasText: '將週六的時間覆蓋到週一至五，確定套用？' }).waitFor();
  await page.click('#ui-confirm-ok');
  assert.equal(await page.inputValue('[data-tz-mode="1"]'), 'all');
  assert.equal(await page.inputValue('[data-tz-mode="0"]'), 'off');
  // Copying leaves the unsaved week behind only after asking.
  await page.click('#tz-copy');
  await page.locator('#ui-confirm-title', { hasText: '時段有尚未儲存的修改，確定離開？' }).waitFor();
  await page.click('#ui-confirm-ok');
  const text = await dialog(page).locator('#tz-dlg-body').textContent();
  assert.match(text, /新增 06；修改 無；移除 無/);
  await confirmSave(page);
  await page.locator('#tz-list .gr-item.active', { hasText: '備用 副本' }).waitFor();
  assert.equal(await page.inputValue('[data-tz-mode="1"]'), 'off');
  await page.close();
});

test('a new link to FREE needs its box ticked; a linked rule can keep its old behaviour', async () => {
  const page = await openTimes(1280, 900);
  await page.locator('#tz-list .gr-item', { hasText: '備用 副本' }).click();
  await page.click('.tz-adv summary');
  await page.selectOption('#tz-end', '0');
  const free = await previewSave(page);
  assert.match(free, /FREE 會不受此時段限制。/);
  await dialog(page).locator('[data-tz-act="save"]').click();
  await dialog(page).locator('#tz-dlg-msg', { hasText: '請先確認 FREE 的通行效果。' }).waitFor();
  await page.check('#tz-free-ok');
  await confirmSave(page);
  await page.locator('#tz-chain', { hasText: '目前連結到 FREE，會不受此時段限制。' }).waitFor();

  // 06 now continues with 03; changing 03 would change 06 too, unless 06 keeps a copy.
  await page.click('.tz-adv summary');
  await page.selectOption('#tz-end', '3');
  await previewSave(page);
  await confirmSave(page);
  await page.locator('#tz-chain', { hasText: '實際連結　06 → 03 → END' }).waitFor();
  await page.locator('#tz-list .gr-item', { hasText: '03 ·' }).click();
  await page.selectOption('[data-tz-mode="1"]', 'all');
  const linked = await previewSave(page);
  assert.match(linked, /同時影響引用此規則的時段 06。可選擇保留其他規則的原設定，再單獨修改目前時段。/);
  await dialog(page).locator('[data-tz-act="isolate"]').click();
  await dialog(page).locator('#tz-dlg-body', { hasText: '已為其他連結保留原設定；目前時段的主編號維持不變。' }).waitFor();
  assert.equal(await dialog(page).locator('[data-tz-act="isolate"]').count(), 0);
  await page.screenshot({ path: screenshotPath('times-isolate.png'), fullPage: true });
  await confirmSave(page);
  await answerSyncLater(page);
  await page.locator('#tz-list .gr-item', { hasText: '備用・保留原設定' }).waitFor();
  await page.locator('#tz-list .gr-item', { hasText: '備用 副本' }).click();
  await page.locator('#tz-chain', { hasText: '實際連結　06 → 07 → END' }).waitFor();

  // Every other number taken: with 01, 02 and 05 still waiting for the controllers none is free.
  server.sql(`WITH RECURSIVE n(i) AS (SELECT 7 UNION ALL SELECT i+1 FROM n WHERE i<63)
    INSERT OR IGNORE INTO time_zones(idx,name,link,days) SELECT i,'滿 '||i,127,'0,0,480,600,0,0,0,0,0,0,0,0,0,0' FROM n;`);
  await page.reload();
  await page.locator('#tz-capacity', { hasText: '已用 60 / 63 · H 系列上限 11' }).waitFor();
  await page.click('#tz-new');
  await page.locator('#tz-msg', { hasText: '沒有可用編號，請先完成待清理時段的同步。' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});
