// The general settings page in a real browser against the real server: scenario
// presets and the change lines, payroll locked while attendance is off, the
// capacity with an H-series controller, and the card format. Desktop and phone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null;
let browser = null;
let sim = null;

before(async () => {
  server = await Server.start();
  await setupAdmin(server, ADMIN);
  browser = await launchBrowser();
});

after(async () => {
  if (sim) sim.stop();
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function openModules(width, height) {
  const page = await signedInPage(browser, server, ADMIN, '#system/modules', width, height);
  page.on('dialog', (d) => { page.dialogs = (page.dialogs || []).concat(d.message()); d.accept(); });
  await page.locator('section[data-view="system/modules"]:not([hidden]) #mod-capacity input').first().waitFor();
  return page;
}

const setting = (key) => server.sql(`SELECT value FROM app_settings WHERE key='${key}'`).trim();

test('scenario presets, the locked payroll box and the change lines', async () => {
  const page = await openModules(1280, 900);
  assert.equal(await page.isChecked('#mod-attendance'), true);
  assert.equal(await page.isChecked('input[name="mod-scenario"][value="company"]'), true);
  await page.click('#mod-save');
  await page.locator('#mod-msg', { hasText: '沒有變更。' }).waitFor();

  await page.check('input[name="mod-scenario"][value="community"]');
  assert.equal(await page.isChecked('#mod-attendance'), false);
  assert.equal(await page.isChecked('#mod-payroll'), false);
  assert.equal(await page.isDisabled('#mod-payroll'), true);
  assert.equal(await page.isVisible('#mod-payroll-note'), true);
  assert.deepEqual(await page.locator('#mod-changes li').allTextContents(), [
    '用詞改為社區版：部門→戶別、職務→身分、到職／離職→入住／遷出',
    '關閉考勤：隱藏考勤選單、我的出勤、我的團隊與請假加班補登（資料保留）',
    '關閉薪資：隱藏薪資選單（資料保留）']);
  await page.screenshot({ path: screenshotPath('modules-changes-1280.png'), fullPage: true });

  const reloaded = page.waitForEvent('load');
  await page.click('#mod-save');
  await page.locator('#mod-msg', { hasText: '使用情境與功能已儲存' }).waitFor();
  assert.match(page.dialogs[0], /^確認儲存使用情境與功能？\n・用詞改為社區版/);
  assert.match(page.dialogs[0], /刷卡事件與門禁不受影響。儲存後頁面會重新載入。$/);
  await reloaded;
  assert.equal(setting('usage_scenario'), 'community');
  assert.equal(setting('module_payroll'), 'off');
  await page.locator('#mod-capacity input').first().waitFor();
  assert.equal(await page.isChecked('input[name="mod-scenario"][value="community"]'), true);
  assert.equal(await page.isDisabled('#mod-payroll'), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an H-series controller fixes the capacity; the card format saves at once', async () => {
  sim = await startControllerSim(['H', '127.0.0.7', '0', '1']);
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model)
    VALUES('${sim.address}@1','${sim.address}',1,'後門','H');`);
  const page = await openModules(375, 800);
  await page.locator('#mod-capacity-h', { hasText: '系統有 H 系列卡機（後門），上限固定 1,023。' }).waitFor();
  assert.equal(await page.isChecked('input[name="mod-capacity"][value="1023"]'), true);
  assert.equal(await page.isDisabled('input[name="mod-capacity"][value="5000"]'), true);
  assert.equal(await page.isDisabled('#mod-capacity-save'), true);

  await page.check('input[name="mod-card"][value="aba10"]');
  await page.locator('#mod-card-msg', { hasText: '卡號格式已改為 ABA 卡號「32Bit」' }).waitFor();
  assert.equal(setting('card_display_format'), 'aba10');
  assert.equal(await page.evaluate(() => AUTH.card_format), 'aba10');
  const over = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(over <= 0, `page scrolls sideways by ${over}px`);
  await page.screenshot({ path: screenshotPath('modules-capacity-375.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});
