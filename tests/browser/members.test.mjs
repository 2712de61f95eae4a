// The member screens in a real browser against the real server: issue a member
// and see its QR dialog, at desktop and phone width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null;
let browser = null;

before(async () => {
  server = await Server.start();
  await setupAdmin(server, ADMIN);
  server.sql(`INSERT INTO app_settings(key,value) VALUES('module_members','on')
    ON CONFLICT(key) DO UPDATE SET value=excluded.value;`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function membersPage(width, height) {
  const page = await signedInPage(browser, server, ADMIN, '#people/members', width, height);
  await page.locator('section[data-view="people/members"]:not([hidden])').waitFor();
  await page.locator('#mem-plan option').first().waitFor({ state: 'attached' });
  return page;
}

async function issue(page, name, plan) {
  await page.fill('#mem-name', name);
  await page.selectOption('#mem-plan', plan);
  await page.click('#mem-issue');
  await page.locator('#mem-qr-dialog[open]').waitFor();
  await page.locator('#mem-qr-svg svg').waitFor();
  assert.equal(await page.textContent('#mem-qr-name'), name);
}

test('issuing a member opens its QR dialog and lists it', async () => {
  const page = await membersPage(1280, 900);
  assert.equal(await page.locator('#mem-plan option').count(), 6, 'the six built-in plans');
  await issue(page, '王小明', '3day');
  assert.match(await page.textContent('#mem-qr-meta'), /^#1 · 到期日 \d{4}-\d{2}-\d{2}$/);
  assert.match(await page.textContent('#toast'), /^已發給 王小明（#1），三日到 /);
  await page.screenshot({ path: screenshotPath('members-qr.png'), fullPage: true });
  await page.click('#mem-qr-close');
  await page.locator('#mem-rows tr[data-no="1"]').waitFor();
  assert.match(await page.textContent('#mem-rows tr[data-no="1"]'), /王小明.*三日.*快到期/);
  assert.equal(await page.textContent('#mem-cards [data-filter="all"] b'), '1');

  await page.click('#mem-rows tr[data-no="1"] [data-act="revoke"]');
  await page.click('#ui-confirm-ok');
  await page.locator('#mem-rows tr[data-no="1"]', { hasText: '已撤銷' }).waitFor();
  assert.equal(await page.isDisabled('#mem-rows tr[data-no="1"] [data-act="qr"]'), true, 'no QR for a revoked member');
  await page.screenshot({ path: screenshotPath('members-list.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('member settings rename the member word in the menu', async () => {
  const page = await signedInPage(browser, server, ADMIN, '#people/member-settings', 1280, 900);
  await page.locator('section[data-view="people/member-settings"]:not([hidden])').waitFor();
  await page.locator('#ms-plans tr').nth(5).waitFor();
  assert.equal(await page.inputValue('#ms-term-member'), '會員');
  await page.fill('#ms-term-member', '學員');
  await page.fill('#ms-anonymize', '29');
  await page.click('#ms-save');
  await page.locator('#toast', { hasText: '個資保留天數要在 30～3650 天，或 0（不自動匿名化）' }).waitFor();
  await page.fill('#ms-anonymize', '0');
  await page.click('#ms-save');
  await page.locator('#toast', { hasText: '會員設定已儲存' }).waitFor();
  await page.locator('#subnav a', { hasText: '學員設定' }).waitFor();
  await page.screenshot({ path: screenshotPath('members-settings.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the member screen at phone width', async () => {
  const page = await membersPage(390, 844);
  await issue(page, '陳', '1h');
  assert.match(await page.textContent('#mem-qr-meta'), /^#2 · 到期日 \d{2}\/\d{2} \d{2}:\d{2}/);
  await page.screenshot({ path: screenshotPath('members-qr-phone.png'), fullPage: true });
  await page.click('#mem-qr-close');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 1, `no sideways scrolling (${overflow}px)`);
  assert.deepEqual(page.errors, []);
  await page.close();
});
