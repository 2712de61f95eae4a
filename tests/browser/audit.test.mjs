// The audit log page in a real browser against the real server: paging at the
// 100-row boundary, the CSV export of 501 rows, and the retention field's check.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null;
let browser = null;

before(async () => {
  server = await Server.start();
  await setupAdmin(server, ADMIN);
  // 100 rows that one search finds, and 501 for the export (one with a line break, one like a formula).
  server.sql(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100)
      INSERT INTO auth_audit(actor_id,action,target,outcome) SELECT 1,'setup_wizard_save','page-probe '||i,'ok' FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<499)
      INSERT INTO auth_audit(actor_id,action,target,outcome) SELECT 1,'login','export-probe '||i,'ok' FROM n;
    INSERT INTO auth_audit(actor_id,action,target,outcome) VALUES
      (1,'login','export-probe line'||char(13,10,10)||'two','ok'), (1,'login','=export-probe()','denied');`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function openAudit(width, height) {
  const page = await signedInPage(browser, server, ADMIN, '#system/audit', width, height);
  await page.locator('section[data-view="system/audit"]:not([hidden]) #aud-page', { hasText: '第 1 頁' }).waitFor();
  return page;
}

async function search(page, text) {
  await page.fill('#aud-q', text);
  await page.click('#aud-search');
  await page.waitForFunction((t) => document.getElementById('aud-status').textContent === '' &&
    document.getElementById('aud-rows').textContent.includes(t), text);
}

test('a full page of 100 rows leaves the next page on; the next page is empty', async () => {
  const page = await openAudit(1280, 900);
  await search(page, 'page-probe');
  assert.equal(await page.locator('#aud-rows tr').count(), 100);
  assert.equal(await page.textContent('#aud-page'), '第 1 頁 · 100 筆');
  assert.equal(await page.isDisabled('#aud-prev'), true);
  assert.equal(await page.isDisabled('#aud-next'), false);
  // An action the label table does not know is shown as stored.
  assert.equal(await page.textContent('#aud-rows tr >> nth=0 >> td >> nth=2'), 'setup_wizard_save');
  assert.equal(await page.textContent('#aud-rows tr >> nth=0 >> td >> nth=4'), '成功');
  await page.screenshot({ path: screenshotPath('audit-page-1280.png'), fullPage: true });
  await page.click('#aud-next');
  await page.locator('#aud-rows', { hasText: '沒有符合的紀錄。' }).waitFor();
  assert.equal(await page.textContent('#aud-page'), '第 2 頁 · 0 筆');
  assert.equal(await page.isDisabled('#aud-next'), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the export of 501 rows and the retention check at phone width', async () => {
  const page = await openAudit(375, 800);
  await search(page, 'export-probe');
  const download = page.waitForEvent('download');
  await page.click('#aud-export');
  const file = await download;
  assert.equal(file.suggestedFilename(), '操作紀錄.csv');
  const text = fs.readFileSync(await file.path(), 'utf8');
  assert.ok(text.startsWith('\ufeff"時間","操作者","操作","對象","結果"\r\n'), text.slice(0, 60));
  const lines = text.slice(1).split('\r\n');
  assert.equal(lines.length, 502);
  assert.ok(lines.some((l) => l.includes('"export-probe line two"')), 'line breaks become one blank');
  assert.ok(lines.some((l) => l.includes(`"'=export-probe()","denied"`)), 'a formula-like cell is prefixed');
  assert.ok(lines.slice(1).every((l) => /^"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d","admin","login",/.test(l)), lines[1]);
  await page.locator('#aud-status', { hasText: '已匯出 501 筆符合條件的紀錄。' }).waitFor();

  const before = server.sql("SELECT COUNT(*) FROM auth_audit WHERE action='audit_retention_save'").trim();
  for (const days of ['29', '3651', '30.5']) {
    await page.fill('#aud-days', days);
    await page.click('#aud-retention-save');
    await page.locator('#aud-retention-msg', { hasText: '保留天數請填 30～3650 天，或勾選永久保留' }).waitFor();
    await page.evaluate(() => { document.getElementById('aud-retention-msg').textContent = ''; });
  }
  assert.equal(server.sql("SELECT COUNT(*) FROM auth_audit WHERE action='audit_retention_save'").trim(), before);
  await page.check('#aud-forever');
  assert.equal(await page.isDisabled('#aud-days'), true);
  await page.click('#aud-retention-save');
  await page.locator('#aud-retention-msg', { hasText: '永久保留' }).waitFor();
  assert.equal(server.sql("SELECT target FROM auth_audit WHERE action='audit_retention_save'").trim(), 'days=0');
  const over = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(over <= 0, `page scrolls sideways by ${over}px`);
  await page.screenshot({ path: screenshotPath('audit-export-375.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});
