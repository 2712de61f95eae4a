// The organisation page against the real server: the tree (a department under an
// inactive parent shows at the top), no drop onto an own child, a drop that makes
// a child, ticked members moved to 未指派, co-approvers and the assignment history.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null;
let browser = null;

before(async () => {
  server = await Server.start();
  await setupAdmin(server, ADMIN);
  // 總部 > 業務部 > 北區; 舊部門 (inactive) > 倉儲; 研發部 alone.
  server.sql(`INSERT INTO hr_departments(id,name,parent_id,sort_order,active) VALUES
      (1,'總部',NULL,1,1),(2,'業務部',1,1,1),(3,'北區',2,1,1),(4,'舊部門',NULL,2,0),(5,'倉儲',4,2,1),(6,'研發部',NULL,3,1);
    INSERT INTO users(user_no,name) VALUES(1,'王大明'),(2,'李小華'),(3,'陳阿三');
    INSERT INTO person_identity(user_no) VALUES(1),(2),(3);
    INSERT INTO hr_person_assignments(person_id,department_id,effective_from) SELECT id,2,'2026-01-01' FROM person_identity WHERE user_no IN (1,2);
    INSERT INTO hr_person_assignments(person_id,department_id,effective_from) SELECT id,3,'2026-01-01' FROM person_identity WHERE user_no=3;`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function orgPage(width) {
  const page = await signedInPage(browser, server, ADMIN, '#people/departments', width, 900);
  await page.locator('#org-tree [data-dept="1"]').waitFor();
  return page;
}
const parentOf = (id) => server.sql(`SELECT COALESCE(parent_id,0) FROM hr_departments WHERE id=${id}`).trim();
const topLevel = (page) => page.locator('#org-tree > ul > li > .org-node .org-name').allTextContents();

test('the tree counts whole subtrees and lifts a department under an inactive parent to the top', async () => {
  for (const width of [1280, 375]) {
    const page = await orgPage(width);
    assert.deepEqual(await topLevel(page), ['總部', '倉儲', '研發部', '未指派部門']);
    assert.equal(await page.textContent('#org-tree [data-dept="1"] .small'), '3');
    await page.click('#org-tree [data-dept="2"]');
    assert.equal(await page.textContent('#org-member-head'), '3 位（本層 2、下層 1）');
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 1, `no sideways scrolling (${overflow}px)`);
    await page.screenshot({ path: screenshotPath(`org-tree-${width}.png`), fullPage: true });
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('a department cannot be dropped onto its own child; onto another it becomes a child', async () => {
  const page = await orgPage(1280);
  const moves = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/hr/department/move')) moves.push(r.postData()); });
  await page.locator('#org-tree [data-dept="1"]').dragTo(page.locator('#org-tree [data-dept="3"]'));
  assert.equal(await page.locator('#org-tree .org-node.drop').count(), 0);
  assert.deepEqual(moves, [], 'no move was asked');
  assert.equal(parentOf(1), '0');
  // The parent select leaves out the department and its subtree as well.
  await page.click('#org-tree [data-dept="2"]');
  assert.deepEqual(await page.locator('#org-parent option').allTextContents(), ['（最上層）', '總部', '倉儲', '研發部']);

  await page.locator('#org-tree [data-dept="6"]').dragTo(page.locator('#org-tree [data-dept="1"]'));
  await page.locator('#toast', { hasText: '已移動' }).waitFor();
  assert.equal(parentOf(6), '1');
  assert.equal(moves.length, 1);
  assert.match(decodeURIComponent(moves[0]), /id=6&parent_id=1&order=2,6/);
  await page.close();
});

test('ticked members moved to 未指派 lose their department', async () => {
  const page = await orgPage(1280);
  await page.click('#org-tree [data-dept="2"]');
  await page.check('#org-members [data-tick="1"]');
  await page.check('#org-members [data-tick="3"]');
  assert.equal(await page.textContent('#org-pick-count'), '已勾選 2 位');
  await page.screenshot({ path: screenshotPath('org-ticked.png'), fullPage: true });
  await page.selectOption('#org-pick-dept', { label: '未指派' });
  await page.locator('#toast', { hasText: '已更新 2 位' }).waitFor();
  assert.equal(server.sql(`SELECT group_concat(p.user_no||'='||COALESCE(a.department_id,0)) FROM person_identity p
    JOIN hr_person_assignments a ON a.person_id=p.id ORDER BY p.user_no`).trim(), '1=0,2=2,3=0');
  // The member list reloads after the answer; wait for the new count.
  await page.waitForFunction(() => document.querySelector('#org-member-head')?.textContent === '1 位');
  await page.click('#org-tree [data-dept="0"]');
  assert.deepEqual(await page.locator('#org-members [data-member]').evaluateAll((l) => l.map((e) => e.dataset.member)), ['1', '3']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('co-approvers are saved with the department; the recent assignment changes show on request', async () => {
  const page = await orgPage(375);
  await page.click('#org-tree [data-dept="2"]');
  await page.locator('#org-approvers input[value="2"]').waitFor();
  await page.fill('#org-approvers-q', '李');
  assert.deepEqual(await page.locator('#org-approvers input').evaluateAll((l) => l.map((e) => e.value)), ['2']);
  await page.check('#org-approvers input[value="2"]');
  await page.click('#org-form button[type="submit"]');
  await page.locator('#toast').waitFor();
  await page.waitForFunction(() => document.querySelector('#org-approvers input[value="2"]')?.checked);
  assert.equal(server.sql('SELECT group_concat(department_id||":"||user_no) FROM hr_department_approvers').trim(), '2:2');
  assert.equal(await page.isHidden('#org-history'), true);
  await page.click('#org-history-toggle');
  // The members moved to 未指派 by the test before.
  await page.locator('#org-history li', { hasText: '#1 王大明：業務部 → 未指派' }).waitFor();
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 1, `no sideways scrolling (${overflow}px)`);
  await page.screenshot({ path: screenshotPath('org-approvers-history-375.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});
