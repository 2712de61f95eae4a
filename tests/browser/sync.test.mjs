// The sync screen in a real browser against the real server and a simulated
// controller: local refusals, a full sync followed to its end, phone width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage as harnessPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null, browser = null, sim = null, simAddress = '';

before(async () => {
  const s = await startControllerSim(['E', '127.0.0.1', '0', '1']);
  sim = s.proc;
  simAddress = s.address;
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model,door_name,apply_target)
      VALUES('${simAddress}@1','${simAddress}',1,'大廳','E','正門',0);
    INSERT INTO users(user_no,name,card_tag) VALUES(1,'王小明',2601791679),(2,'李小華',2601791680);`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (sim) sim.stdin.end();
});

async function signedInPage(width, height) {
  const page = await harnessPage(browser, server, ADMIN, '#roveva/sync', width, height);
  await page.locator('section[data-view="roveva/sync"]:not([hidden])').waitFor();
  await page.locator('#ap-rows tr[data-key]').waitFor();
  return page;
}

test('a sync is refused locally until it can run, then followed to its end', async () => {
  const page = await signedInPage(1280, 900);
  await page.click('#ap-main');
  await page.locator('#ap-err', { hasText: '請先勾選要同步的卡機。' }).waitFor();

  await page.check(`#ap-rows input[data-tick="${simAddress}@1"]`);
  // The two people wait for the ticked controller.
  await page.locator('#ap-head', { hasText: '1 台卡機有變更還沒寫入' }).waitFor();
  await page.fill('#ap-to', '');
  await page.click('#ap-main');
  await page.locator('#ap-err', { hasText: '要刪除軟體沒有的用戶，用戶範圍「從」和「到」都要填。' }).waitFor();
  await page.fill('#ap-to', 'x');
  await page.click('#ap-main');
  await page.locator('#ap-err', { hasText: '用戶範圍請填數字。' }).waitFor();
  await page.fill('#ap-from', '5');
  await page.fill('#ap-to', '3');
  await page.click('#ap-main');
  await page.locator('#ap-err', { hasText: '用戶範圍「從」不能大於「到」。' }).waitFor();
  await page.screenshot({ path: screenshotPath('sync-pending.png'), fullPage: true });

  await page.fill('#ap-from', '1');
  await page.fill('#ap-to', '100');
  await page.click('#ap-main');
  await page.waitForFunction(() => !/同步中/.test(document.getElementById('ap-head').textContent) &&
    /已完成|已同步|本次無變更/.test(document.querySelector('#ap-rows tr[data-key]').textContent), null, { timeout: 60000 });
  assert.match(await page.textContent('#ap-head'), /上次核對都相符|台完成/);
  assert.equal(await page.evaluate(() => localStorage.getItem('veko.applyRange.' + AUTH.id)), '1:100');
  await page.screenshot({ path: screenshotPath('sync-done.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the sync screen fits a phone', async () => {
  const page = await signedInPage(375, 812);
  const sideways = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
  assert.equal(sideways, false);
  await page.screenshot({ path: screenshotPath('sync-phone.png'), fullPage: true });
  await page.close();
});
