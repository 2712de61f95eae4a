// The door groups screen against the real server and two simulated controllers that
// form one entrance: shared door names select together, the built-in group is locked,
// a cleared mask stops the save, a save writes the members, a delete moves them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null, browser = null, simIn = null, simOut = null;

before(async () => {
  simIn = await startControllerSim(['E', '127.0.0.7', '0', '1']);
  simOut = await startControllerSim(['E', '127.0.0.8', '0', '2']);
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model,door_name,area,direction,apply_target)
      VALUES('${simIn.address}@1','${simIn.address}',1,'大門讀頭','E','大門','一樓','in',1),
            ('${simOut.address}@2','${simOut.address}',2,'大門出口','E','大門','一樓','out',1);
    INSERT INTO roveva_groups(name) VALUES('業務');
    INSERT INTO users(user_no,name,card_tag) VALUES(1,'王小明',2601791679);
    INSERT INTO person_identity(user_no) VALUES(1);
    INSERT INTO user_roveva(user_no,mode,zone,group_id) SELECT 1,1,1,id FROM roveva_groups WHERE name='業務';`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  for (const s of [simIn, simOut]) if (s) s.stop();
});

async function openGroups(width, height) {
  const page = await signedInPage(browser, server, ADMIN, '#roveva/groups', width, height);
  await page.locator('section[data-view="roveva/groups"]:not([hidden]) .gr-item.active').waitFor();
  return page;
}

const groupId = (name) => server.sql(`SELECT id FROM roveva_groups WHERE name='${name}';`).trim();

test('the built-in group is locked; an entrance selects both readers; a cleared mask stops the save; a save syncs', async () => {
  const page = await openGroups(1280, 900);
  assert.match(await page.textContent('.gr-item.active'), /全部門（ALL）.*內建 · 0 人 · 1 門/);
  assert.equal(await page.isDisabled('#gr-name'), true);
  assert.equal(await page.isVisible('#gr-builtin-note'), true);
  assert.equal(await page.getAttribute('.gr-tile', 'title'), '系統內建門組永遠包含所有門，不能修改');
  assert.equal(await page.isHidden('#gr-delete'), true);
  await page.screenshot({ path: screenshotPath('groups-builtin.png'), fullPage: true });

  await page.click(`[data-gr-id="${groupId('業務')}"]`);
  await page.locator('#gr-state', { hasText: '已儲存於電腦' }).waitFor();
  assert.match(await page.textContent('.gr-tile'), /尚未加入任何門組/);
  await page.click('.gr-tile');
  assert.equal(await page.getAttribute('.gr-tile', 'aria-pressed'), 'true');
  assert.match(await page.textContent('.gr-tile'), /進／出 2 台/);
  await page.click('#gr-adv-toggle');
  assert.equal(await page.locator('.gr-adv-row').count(), 2);
  const first = page.locator('.gr-adv-row').first();
  for (let i = 0; i < 16; i++) await first.locator(`input[data-gr-bit="${i}"]`).uncheck();
  assert.match(await page.locator('.gr-adv-row').first().textContent(), /不開放任何門/);
  await page.click('#gr-save');
  await page.locator('#gr-msg', { hasText: '已選的門在「進階：門號」至少要選一個門號。' }).waitFor();
  assert.equal(server.sql('SELECT COUNT(*) FROM roveva_group_devices;').trim(), '0');
  await page.locator('.gr-adv-row').first().locator('input[data-gr-bit="0"]').check();
  assert.match(await page.locator('.gr-adv-row').first().textContent(), /門號 1/);
  await page.screenshot({ path: screenshotPath('groups-advanced.png'), fullPage: true });

  await page.click('#gr-save');
  await page.locator('#ui-confirm-dialog[open]').waitFor();
  assert.equal(await page.textContent('#ui-confirm-title'), '已儲存');
  assert.equal(await page.textContent('#ui-confirm-body'), '同步這 1 位到卡機？門組「業務」的門有變更，寫入後會讀回核對。');
  assert.equal(server.sql(`SELECT device_key||'='||door_bits FROM roveva_group_devices ORDER BY door_bits;`).trim(),
    `${simIn.address}@1=1\n${simOut.address}@2=65535`);
  await page.click('#ui-confirm-ok');
  await page.locator('#toast.show').waitFor();
  assert.doesNotMatch(await page.textContent('#toast'), /失敗|沒有取得/);
  await page.locator('section[data-view="roveva/sync"]:not([hidden])').waitFor();
  // Both readers of the entrance get the member written and read back.
  await page.waitForFunction(() => AP.run && AP.run.devices && AP.run.devices.length === 2 &&
    AP.run.devices.every((r) => r.running === 0 && r.verified === 1 && r.total === 1), null, { timeout: 60000 });
  assert.doesNotMatch(await page.textContent('#ap-rows'), /人員 \d+ 位/);
  await page.screenshot({ path: screenshotPath('groups-synced.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a delete moves the members to the built-in group; the page fits a phone', async () => {
  const page = await openGroups(375, 812);
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1), false);
  await page.click(`[data-gr-id="${groupId('業務')}"]`);
  await page.locator('#gr-members-btn', { hasText: '1 人' }).waitFor();
  await page.click('#gr-members-btn');
  await page.locator('#gr-members', { hasText: '王小明 · #1' }).waitFor();
  await page.screenshot({ path: screenshotPath('groups-phone.png'), fullPage: true });
  await page.click('#gr-delete');
  assert.match(await page.textContent('#ui-confirm-body'), /這 1 位會改成「全部門（ALL）」，可以進所有的門。\n刪除後無法復原。/);
  await page.click('#ui-confirm-ok');
  await page.locator('#ui-confirm-title', { hasText: '門組已刪除' }).waitFor();
  assert.match(await page.textContent('#ui-confirm-body'), /同步這 1 位到卡機？他們已改成「全部門（ALL）」/);
  await page.click('#ui-confirm-cancel');
  await page.locator('#toast', { hasText: '已存到電腦，卡機還沒寫入；之後到「同步卡機」寫入。' }).waitFor();
  assert.equal(server.sql(`SELECT g.builtin FROM user_roveva r JOIN roveva_groups g ON g.id=r.group_id WHERE r.user_no=1;`).trim(), 'all');
  assert.match(await page.textContent('.gr-item.active'), /全部門（ALL）/);
  assert.deepEqual(page.errors, []);
  await page.close();
});
