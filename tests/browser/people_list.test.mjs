// The people list against the real server: filters in the address with their
// chips, a selection cleared by a filter change, a batch whose access step fails
// after the HR step, delete with the 3-second button and the undo bar, import.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null;
let browser = null;

before(async () => {
  server = await Server.start();
  await setupAdmin(server, ADMIN);
  // #1–#3 at work (#3 without access settings), #4 and #5 departed.
  server.sql(`INSERT INTO users(user_no,name,emp_id,card_tag,card_display,employment_status) VALUES
      (1,'王大明','E01',65537,'1:00001','active'),(2,'李小華','E02',65538,'1:00002','active'),(3,'陳阿三','E03',NULL,'','active'),
      (4,'甲離職','E04',NULL,'','inactive'),(5,'乙離職','E05',NULL,'','inactive');
    INSERT INTO person_identity(user_no) VALUES(1),(2),(3),(4),(5);
    INSERT INTO user_roveva(user_no,mode,zone,group_id) SELECT n,1,0,(SELECT id FROM roveva_groups WHERE builtin='all') FROM (SELECT 1 AS n UNION SELECT 2);
    INSERT INTO hr_departments(name) VALUES('業務部');`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function listPage(width, hash = '#people/list') {
  const page = await signedInPage(browser, server, ADMIN, hash, width, 900);
  await page.locator('section[data-view="people/list"]:not([hidden])').waitFor();
  await page.locator('#ppl-pageline', { hasText: /共|沒有/ }).waitFor();
  return page;
}
const names = (page) => page.locator('#ppl-rows td[data-col="name"]').allTextContents();
async function noSideways(page) {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 1, `no sideways scrolling (${overflow}px)`);
}

test('filters in the address show departed persons by name, descending, with two chips', async () => {
  for (const width of [1280, 375]) {
    const page = await listPage(width, '#people/list?emp=inactive&sort=name&desc=1');
    await page.locator('#ppl-rows tr[data-no="5"]').waitFor();
    assert.equal(await page.inputValue('#ppl-emp'), 'inactive');
    // People strokes order: 甲 (5 strokes) before 乙 (1 stroke) when descending.
    assert.deepEqual(await names(page), ['甲離職', '乙離職']);
    assert.equal(await page.locator('#ppl-chips .ppl-chip').count(), 2);
    assert.match(await page.textContent('#ppl-chips'), /已離職.*排序：姓名（遞減）.*清除全部/);
    await noSideways(page);
    await page.screenshot({ path: screenshotPath(`people-list-filtered-${width}.png`), fullPage: true });
    // Removing the sort chip goes back to the position order and out of the address.
    await page.click('#ppl-chips [data-chip="sort"]');
    await page.waitForFunction(() => location.hash === '#people/list?emp=inactive');
    await page.locator('#ppl-rows tr:first-child[data-no="4"]').waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('changing a filter clears the selection and says so', async () => {
  const page = await listPage(1280);
  await page.check('#ppl-rows [data-tick="1"]');
  await page.check('#ppl-rows [data-tick="2"]');
  assert.equal(await page.textContent('#ppl-sel-count'), '已選 2 位');
  await page.selectOption('#ppl-pass', 'unset');
  await page.locator('#toast', { hasText: '已清除原本選取的人員' }).waitFor();
  await page.locator('#ppl-rows tr[data-no="3"]').waitFor();
  assert.equal(await page.isHidden('#ppl-batch'), true);
  assert.equal(await page.locator('#ppl-rows tr[data-no]').count(), 1);
  await page.close();
});

test('the chosen columns are kept with the account; a hidden sort column gives way to the first shown', async () => {
  const page = await listPage(1280);
  await page.click('#ppl-head [data-sort="emp_id"]');
  await page.waitForFunction(() => location.hash === '#people/list?sort=emp_id');
  await page.click('#ppl-columns-open');
  for (const key of ['position', 'emp_id']) await page.uncheck(`#ppl-col-list li[data-key="${key}"] input`);
  await page.check('#ppl-col-list li[data-key="alias"] input');
  // alias moved up to the front.
  for (let i = 0; i < 7; i++) await page.click('#ppl-col-list li[data-key="alias"] [data-move="-1"]');
  await page.screenshot({ path: screenshotPath('people-list-columns.png'), fullPage: true });
  await page.click('#ppl-col-save');
  await page.waitForFunction(() => location.hash === '#people/list?sort=alias');
  await page.close();

  const again = await listPage(1280);
  assert.deepEqual(await again.locator('#ppl-head [data-sort]').evaluateAll((l) => l.map((e) => e.dataset.sort)),
    ['alias', 'name', 'department', 'card', 'roveva', 'reminder']);
  // None chosen is refused.
  await again.click('#ppl-columns-open');
  for (const box of await again.locator('#ppl-col-list li input').all()) await box.uncheck();
  await again.click('#ppl-col-save');
  assert.equal(await again.textContent('#ppl-col-feedback'), '至少要選一個欄位。');
  await again.click('#ppl-col-reset');
  await again.click('#ppl-col-save');
  await again.locator('#ppl-head [data-sort="position"]').waitFor();
  assert.equal(await again.locator('#ppl-head [data-sort]').count(), 7);
  await again.close();
});

test('a batch whose access step fails after the HR step reports both', async () => {
  const page = await listPage(1280);
  await page.click('#ppl-select-all');
  await page.locator('#toast', { hasText: '已選取 3 位人員。' }).waitFor();
  await page.click('#ppl-batch-open');
  await page.locator('#bat-dialog[open]').waitFor();
  await page.selectOption('#bat-dept', { label: '業務部' });
  await page.selectOption('#bat-zone', '0');
  await page.click('#bat-save');
  await page.locator('#ui-confirm-body', { hasText: '部門：業務部' }).waitFor();
  await page.click('#ui-confirm-ok');
  // #3 has no access settings yet, so the access step refuses the whole batch.
  await page.locator('#bat-feedback', { hasText: /^部門與任職已儲存；位置 #3 尚無通行設定/ }).waitFor();
  await page.screenshot({ path: screenshotPath('people-list-batch.png'), fullPage: true });
  assert.equal(server.sql(`SELECT COUNT(*) FROM hr_person_assignments a JOIN hr_departments d ON d.id=a.department_id
    WHERE d.name='業務部'`).trim(), '3');
  await page.click('#bat-cancel');
  await page.close();
});

test('delete waits 3 seconds to be confirmed, then the undo bar counts down and undoes', async () => {
  const page = await listPage(1280);
  await page.clock.install();
  await page.check('#ppl-rows [data-tick="1"]');
  await page.check('#ppl-rows [data-tick="2"]');
  await page.click('#ppl-delete');
  assert.equal(await page.textContent('#bat-del-ok'), '確定刪除（3）');
  assert.equal(await page.isDisabled('#bat-del-ok'), true);
  await page.clock.runFor(2000);
  assert.equal(await page.textContent('#bat-del-ok'), '確定刪除（1）');
  await page.clock.runFor(1000);
  assert.equal(await page.textContent('#bat-del-ok'), '確定刪除');
  await page.click('#bat-del-ok');
  await page.locator('#ppl-undo-text', { hasText: '已刪除 2 位 · 10 秒內可復原' }).waitFor();
  await page.clock.runFor(3000);
  assert.equal(await page.textContent('#ppl-undo-text'), '已刪除 2 位 · 7 秒內可復原');
  await page.screenshot({ path: screenshotPath('people-list-undo.png'), fullPage: true });
  await page.click('#ppl-undo-btn');
  await page.locator('#toast', { hasText: '已復原 2 位' }).waitFor();
  assert.equal(server.sql('SELECT COUNT(*) FROM pending_user_deletes').trim(), '0');
  await page.close();
});

test('an import previews the file and saves it; the list exports as a spreadsheet', async () => {
  const page = await listPage(375);
  const dir = fs.mkdtempSync(path.join(server.dir, 'imp-'));
  const file = path.join(dir, 'people.csv');
  fs.writeFileSync(file, 'user_no,name,emp_id\n7,新進員工,E07\n');
  await page.click('#ppl-import-open');
  await page.setInputFiles('#imp-file', file);
  await page.locator('#imp-counts', { hasText: '共 1 筆：新增 1、更新 0、略過 0' }).waitFor();
  await noSideways(page);
  await page.screenshot({ path: screenshotPath('people-list-import-375.png'), fullPage: true });
  await page.click('#imp-apply');
  await page.locator('#imp-feedback.ok', { hasText: '安全備份已完成並驗證' }).waitFor({ timeout: 20000 });
  assert.equal(server.sql('SELECT name FROM users WHERE user_no=7').trim(), '新進員工');
  await page.click('#imp-close');
  await page.click('#ppl-export-open');
  await page.selectOption('#exp-type', 'directory');
  const download = page.waitForEvent('download');
  await page.click('#exp-go');
  assert.match((await download).suggestedFilename(), /^人員名單-\d{8}\.xlsx$/);
  await page.locator('#exp-feedback', { hasText: '已匯出 4 位。' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});
