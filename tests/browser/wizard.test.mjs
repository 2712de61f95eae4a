// The first-run wizard in a real browser against the real server: the first
// administrator lands on it, picks a scenario and a name, starts blank and
// finishes; the next sign-in opens home. Desktop and phone width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, noSidewaysScroll, screenshotPath, setupAdmin, signedInPage } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null;
let browser = null;

before(async () => {
  server = await Server.start();
  await setupAdmin(server, ADMIN);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function openWizard(width, height) {
  const page = await signedInPage(browser, server, ADMIN, '', width, height);
  await page.waitForURL(/#system\/wizard$/);
  await page.locator('section[data-view="system/wizard"]:not([hidden]) #wiz-name').waitFor();
  return page;
}

const saved = () => server.sql("SELECT value FROM app_settings WHERE key='setup_wizard_state_v1'").trim();

test('the wizard at phone width fits the screen', async () => {
  const page = await openWizard(375, 800);
  assert.equal(await page.textContent('#wiz-badge'), '第 1 步／3 步');
  assert.equal(await page.isDisabled('#wiz-prev'), true);
  await noSidewaysScroll(page);
  await page.screenshot({ path: screenshotPath('wizard-step1-375.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the first administrator goes through the wizard and the next sign-in opens home', async () => {
  const page = await openWizard(1280, 900);
  assert.equal(await page.evaluate(() => document.body.classList.contains('wizard-mode')), true);
  assert.equal(await page.textContent('#wiz-name-label'), '公司或學校名稱');
  assert.equal(await page.isVisible('#wiz-payroll-row'), true);
  await page.screenshot({ path: screenshotPath('wizard-step1-1280.png'), fullPage: true });

  // Without a scenario nothing is sent.
  await page.evaluate(() => document.querySelectorAll('input[name="usage_scenario"]').forEach((r) => { r.checked = false; }));
  await page.click('#wiz-next');
  await page.locator('#wiz-msg', { hasText: '請選擇使用情境；之後可在「系統設定 → 一般與外觀」修改。' }).waitFor();
  assert.match(saved(), /"step":1/);

  await page.check('input[name="usage_scenario"][value="community"]');
  assert.equal(await page.textContent('#wiz-name-label'), '社區名稱');
  assert.equal(await page.isVisible('#wiz-payroll-row'), false);
  await page.fill('#wiz-name', '  河岸花園社區 ');
  const reloaded = page.waitForEvent('load');
  await page.click('#wiz-next');
  await reloaded;
  await page.locator('#wiz-body', { hasText: '有舊資料要帶進來嗎？' }).waitFor();
  assert.match(await page.textContent('#wiz-body'), /這台主機不會自動尋找 701Vuzodo／701Savelo；請選擇舊資料的來源。/);
  assert.equal(await page.textContent('#wiz-badge'), '第 2 步／3 步');
  assert.equal(server.sql("SELECT value FROM app_settings WHERE key='company_name'").trim(), '河岸花園社區');
  assert.equal(server.sql("SELECT value FROM app_settings WHERE key='usage_scenario'").trim(), 'community');
  assert.equal(await page.evaluate(() => AUTH.modules.scenario), 'community');
  await page.screenshot({ path: screenshotPath('wizard-step2-1280.png'), fullPage: true });

  await page.click('button[data-wiz-import="none"]');
  await page.locator('#wiz-badge', { hasText: '第 3 步／3 步' }).waitFor();
  assert.equal(await page.textContent('#wiz-next'), '完成設定');
  assert.match(saved(), /"import_done":"none"/);
  await page.screenshot({ path: screenshotPath('wizard-step3-1280.png'), fullPage: true });

  await page.click('#wiz-next');
  await page.locator('#toast', { hasText: '設定完成；之後可在「系統設定 → 首次設定精靈」重新開啟。' }).waitFor();
  await page.waitForURL((u) => !/#system\/wizard/.test(u.hash));
  assert.match(saved(), /^\{"completed":true,"step":3,"data":\{/);
  assert.deepEqual(page.errors, []);
  await page.close();

  const next = await signedInPage(browser, server, ADMIN, '', 1280, 900);
  await next.locator('#modules .nav-item').first().waitFor();
  await next.waitForTimeout(300);
  assert.doesNotMatch(next.url(), /#system\/wizard/);
  await next.close();
});
