// The month close screen in a real browser against the real server: an ended
// month with open exceptions is closed after ticking the acknowledgement, its
// sealed snapshot is downloaded, and a system administrator reopens it; at
// desktop and phone width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage as signIn } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null;
let browser = null;
let month = '';

function previousMonth() {
  const now = new Date(Date.now() + 8 * 3600 * 1000);
  const d = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth() - 1, 1));
  return d.toISOString().slice(0, 7);
}

before(async () => {
  server = await Server.start();
  await setupAdmin(server, ADMIN);
  month = previousMonth();
  const day = '{"day_type":"work","shifts":[{"name":"日","segments":[{"start":540,"end":1080}]}]}';
  // Two workdays: one with a clock-in only (missing), one without punches (absent).
  server.sql(`DELETE FROM attendance_groups; DELETE FROM attendance_group_history;
    INSERT INTO users(user_no, name) VALUES(1, '王小明');
    INSERT INTO person_identity(id, user_no) VALUES(501, 1);
    INSERT INTO attendance_wb_published(person_id, work_date, payload, reason, created_by) VALUES
      (501, '${month}-03', '${day}', 'r', 1), (501, '${month}-04', '${day}', 'r', 1);
    INSERT INTO punches(user_no, date, time, source) VALUES(1, '${month}-03', '08:55', 'device');`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function closePage(width, height) {
  const page = await signIn(browser, server, ADMIN, `#attendance/close?month=${month}`, width, height);
  await page.locator('section[data-view="attendance/close"]:not([hidden])').waitFor();
  await page.waitForFunction(() => document.getElementById('acl-badge').textContent !== '月結狀態未更新');
  return page;
}

test('an ended month is closed after acknowledging, downloaded and reopened', async () => {
  const page = await closePage(1280, 900);
  assert.equal(await page.inputValue('#acl-month'), month);
  assert.equal(await page.textContent('#acl-badge'), '預檢 · 未結算');
  await page.screenshot({ path: screenshotPath('attendance-close-open.png'), fullPage: true });

  await page.click('#acl-close');
  await page.locator('#acl-ack-row:not([hidden])').waitFor();
  assert.match(await page.textContent('#acl-close-body'), /缺卡 1[\s\S]*曠職 1/);
  assert.equal(await page.isDisabled('#acl-close-go'), true, 'closing waits for the tick');
  await page.screenshot({ path: screenshotPath('attendance-close-dialog.png'), fullPage: true });
  await page.check('#acl-ack');
  await page.click('#acl-close-go');
  await page.locator('#acl-badge', { hasText: '已結算 · v1' }).waitFor();
  assert.match(await page.textContent('#acl-current'), /結算時有 2 筆未處理異常/);
  assert.equal(await page.isHidden('#acl-reopen'), false);
  await page.screenshot({ path: screenshotPath('attendance-close-closed.png'), fullPage: true });

  const download = page.waitForEvent('download');
  await page.locator('#acl-current [data-acl-download]').click();
  const file = await download;
  assert.equal(file.suggestedFilename(), `attendance_close_${month}_v1.json`);
  const snapshot = JSON.parse(fs.readFileSync(await file.path(), 'utf8'));
  assert.equal(snapshot.month, month);
  assert.ok(Array.isArray(snapshot.daily_rows));

  await page.click('#acl-reopen');
  await page.fill('#acl-reopen-reason', '補登漏刷的下班卡');
  await page.click('#acl-reopen-go');
  await page.locator('#acl-close', { hasText: '建立新版結算' }).waitFor();
  assert.match(await page.textContent('#acl-history'), /已重開[\s\S]*補登漏刷的下班卡/);
  await page.screenshot({ path: screenshotPath('attendance-close-reopened.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the close screen at phone width', async () => {
  const page = await closePage(390, 844);
  await page.locator('#acl-history-title', { hasText: '（1）' }).waitFor();
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 1, `no sideways scrolling (${overflow}px)`);
  await page.screenshot({ path: screenshotPath('attendance-close-phone.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});
