// The time-zone follow-up on the sync screen: people whose zone references moved are
// synced only after the ticked controllers hold the new zones.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null, browser = null, sim = null, key = '';

before(async () => {
  sim = await startControllerSim(['E', '127.0.0.9', '0', '1']);
  key = `${sim.address}@1`;
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  // #1 still refers to a retired zone on the controller.
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model,door_name,apply_target)
      VALUES('${key}','${sim.address}',1,'大廳','E','正門',1);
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
});

test('the sync screen asks for the zones first, then syncs the moved people', async () => {
  const page = await signedInPage(browser, server, ADMIN, '#roveva/sync', 1280, 900);
  const notice = page.locator('#tz-sync-notice');
  await notice.locator('text=另有 1 位的時段引用改變；完成時段同步後，再同步這些人員。').waitFor();
  assert.match(await notice.textContent(), /時段設定已儲存：請勾選卡機並按「時段」同步。/);
  await page.screenshot({ path: screenshotPath('times-sync-notice.png'), fullPage: true });
  // Not ready yet: the controller has not been reached or still waits for the zones.
  await page.locator('#ap-rows tr[data-key]').waitFor();
  assert.match(await page.textContent('#ap-rows'), /尚未連線|離線|時段/);
  await page.click('#tz-sync-people');
  await page.locator('#toast', { hasText: '請先完成勾選卡機的時段同步並讀回核對。' }).waitFor();
  await page.click('button[data-item="timezones"]');
  await page.waitForFunction(() => AP.run && AP.run.devices && AP.run.devices.every((r) => r.running === 0) &&
    AP.devices.every((d) => (d.config_pending || []).indexOf('timezones') < 0), null, { timeout: 60000 });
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
