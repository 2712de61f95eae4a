// The punch export page in a real browser against the real server: load, format and
// column edits, save, preview and download, at desktop and phone width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage as signIn } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null;
let browser = null;

before(async () => {
  server = await Server.start();
  await setupAdmin(server, ADMIN);
  const month = new Date(Date.now() + 8 * 3600 * 1000).toISOString().slice(0, 7);
  server.sql(`INSERT INTO users(user_no, emp_id, name, card_tag) VALUES(1, 'A001', '王小明', 2601791679);
    INSERT INTO roveva_events(node, event_time, func_code, event_name, user_no, card_tag, emp_id_snapshot, name_snapshot,
      source_device, door_name_snapshot, device_direction_snapshot) VALUES
      (1, '${month}-01 08:15:30', 11, '允許｜刷卡', 1, 2601791679, 'A001', '王小明', '10.0.0.9:1621@1', '大門', 'in'),
      (1, '${month}-01 18:02:00', 11, '允許｜刷卡', 1, 2601791679, 'A001', '王小明', '10.0.0.9:1621@1', '大門', 'out');`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function signedInPage(width, height) {
  const page = await signIn(browser, server, ADMIN, '#log/export', width, height);
  await page.locator('section[data-view="log/export"]:not([hidden])').waitFor();
  await page.waitForFunction(() => /^使用/.test(document.getElementById('pex-source-note').textContent));
  return page;
}

test('the export page edits, saves, previews and downloads', async () => {
  const page = await signedInPage(1280, 900);
  assert.match(await page.textContent('#pex-source-note'), /使用 701 出廠設定/);
  assert.equal(await page.textContent('#pex-status .pex-badge b'), '尚未啟用自動轉存');
  assert.equal(await page.isDisabled('#pex-write-dir'), true, 'no saved folder yet');
  await page.locator('#pex-write-note', { hasText: '尚未設定並儲存轉存資料夾' }).waitFor();
  await page.screenshot({ path: screenshotPath('punch-export-loaded.png'), fullPage: true });

  await page.click('#pex-advanced summary');
  assert.equal(await page.locator('#pex-chips .pex-chip').count(), 6, 'the factory columns');
  await page.check('#pex-pool input[value="4"]');
  assert.equal(await page.locator('#pex-chips .pex-chip').count(), 7);
  await page.locator('#pex-chips .pex-chip').first().locator('[data-move="1"]').click();
  assert.match(await page.textContent('#pex-chips .pex-chip >> nth=0'), /時間/);
  await page.selectOption('#pex-separator', '2');
  assert.match(await page.textContent('#pex-sample'), /^083015;/, 'the sample follows the separator');
  await page.locator('#pex-dirty:not([hidden])').waitFor();

  await page.check('input[name="pex-format"][value="excel"]');
  assert.equal(await page.isDisabled('#pex-date-format'), true);
  await page.locator('#pex-format-note', { hasText: 'Excel 好讀' }).waitFor();
  await page.check('input[name="pex-format"][value="software"]');

  await page.click('#pex-save');
  await page.locator('#pex-save-result', { hasText: '設定已儲存' }).waitFor();
  await page.locator('#pex-dirty[hidden]').waitFor({ state: 'attached' });
  await page.locator('#pex-source-note', { hasText: '使用已儲存的轉出格式。' }).waitFor();

  await page.click('#pex-quick [data-range="month"]');
  await page.click('#pex-preview');
  await page.locator('#pex-preview-box:not([hidden])').waitFor();
  const lines = (await page.textContent('#pex-preview-lines')).split('\n');
  assert.equal(lines.length, 2);
  assert.match(lines[0], /^081530;\d{8};01;大門;A001;王小明;\*{10}$/, lines[0]);
  assert.match(await page.textContent('#pex-preview-summary'), /共 2 列、1 個檔/);
  await page.screenshot({ path: screenshotPath('punch-export-preview.png'), fullPage: true });

  const download = page.waitForEvent('download');
  await page.click('#pex-download');
  const file = await download;
  assert.match(file.suggestedFilename(), /^\d{8}\.txt$/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the export page at phone width', async () => {
  const page = await signedInPage(390, 844);
  await page.locator('#pex-source-note', { hasText: '使用已儲存的轉出格式。' }).waitFor();
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 1, `no sideways scrolling (${overflow}px)`);
  await page.screenshot({ path: screenshotPath('punch-export-phone.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});
