// The accounts page in a real browser against the real server: a group built
// in the matrix, an account with a generated password shown once, the e-mail
// rule, the last-administrator refusal and the batch of employee logins with
// their CSV. Desktop and phone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
const PASSWORD = /^[ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789]{14}$/;
let server = null;
let browser = null;

before(async () => {
  server = await Server.start();
  await setupAdmin(server, ADMIN);
  server.sql(`INSERT INTO users(user_no,name,emp_id) VALUES(1,'王小明','E001'),(2,'李小華',''),(4,'張美玲','E004');
    INSERT INTO users(user_no,name,emp_id,employment_status) VALUES(3,'陳大同','E003','inactive');`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function openAccounts(width, height) {
  const page = await signedInPage(browser, server, ADMIN, '#system/accounts', width, height);
  await page.locator('section[data-view="system/accounts"]:not([hidden]) #ap-list .ap-entry.active').waitFor();
  return page;
}

async function accept(page) {
  await page.locator('#ui-confirm-dialog[open]').waitFor();
  const text = await page.textContent('#ui-confirm-title');
  await page.click('#ui-confirm-ok');
  return text;
}

async function noSidewaysScroll(page) {
  const over = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(over <= 0, `page scrolls sideways by ${over}px`);
}

async function signsIn(user, pass) {
  const r = await fetch(server.base + '/api/auth/login', {
    method: 'POST', headers: { Origin: server.base, 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ username: user, password: pass }).toString(),
  });
  return (await r.json()).ok === true;
}

const rows = (sql) => server.sql(sql).trim().split('\n').filter(Boolean);

test('a group with people but not its import and export saves exactly those keys', async () => {
  const page = await openAccounts(1280, 900);
  assert.equal(await page.textContent('#ap-list .ap-entry.active b'), '超級管理員');
  await page.locator('#ap-group-head', { hasText: '全部功能，不可取消' }).waitFor();
  assert.equal(await page.isDisabled('[data-ap-item="people.io"]'), true);

  await page.click('#ap-new');
  assert.equal(await page.isVisible('#acc-card'), false);
  await page.click('[data-ap-module="people"]');
  assert.equal(await page.getAttribute('[data-ap-module="people"]', 'aria-pressed'), 'true');
  await page.uncheck('[data-ap-item="people.io"]');
  assert.equal(await page.getAttribute('[data-ap-module="people"]', 'aria-pressed'), 'mixed');
  await page.check('[data-ap-item="log.all"]');
  assert.equal(await page.isDisabled('[data-ap-item="log.export"]'), true);
  await page.locator('#ap-matrix', { hasText: '需要先開門禁、考勤或系統權限' }).waitFor();
  await page.click('#ap-save');
  await page.locator('#ap-msg', { hasText: '請填寫群組名稱' }).waitFor();
  await page.fill('#ap-name', '  人事助理 ');
  await page.screenshot({ path: screenshotPath('accounts-group-new-1280.png'), fullPage: true });
  await page.click('#ap-save');
  await page.locator('#ap-list .ap-entry.active', { hasText: '人事助理' }).waitFor();
  const id = server.sql("SELECT id FROM auth_groups WHERE name='人事助理'").trim();
  assert.deepEqual(rows(`SELECT permission FROM auth_group_permissions WHERE group_id=${id}`), ['people']);
  assert.deepEqual(rows(`SELECT item FROM auth_group_denied WHERE group_id=${id}`), ['people.io']);
  // The reloaded group reads back as saved: nothing differs, so no save button.
  assert.equal(await page.isChecked('[data-ap-item="people.list"]'), true);
  assert.equal(await page.isChecked('[data-ap-item="people.io"]'), false);
  assert.equal(await page.locator('#ap-save').count(), 0);
  await page.locator('#acc-rows', { hasText: '這個群組還沒有帳號' }).waitFor();
  await page.screenshot({ path: screenshotPath('accounts-group-saved-1280.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a new account needs an e-mail in that group and shows its generated password once', async () => {
  const page = await openAccounts(1280, 900);
  await page.click('#ap-list [data-ap-entry]:has-text("人事助理")');
  await page.click('#acc-new');
  assert.equal(await page.inputValue('#acc-group'), server.sql("SELECT id FROM auth_groups WHERE name='人事助理'").trim());
  await page.fill('#acc-username', 'clerk');
  assert.equal(await page.isVisible('#acc-email-warn'), true);
  assert.equal(await page.isDisabled('#acc-save'), true);
  for (const [email, ok] of [['clerk@example', false], ['clerk @example.com', false], ['a@b@example.com', false],
    ['clerk@example.', false], ['clerk@example.com', true]]) {
    await page.fill('#acc-email', email);
    assert.equal(await page.isDisabled('#acc-save'), !ok, email);
  }
  await page.screenshot({ path: screenshotPath('accounts-editor-1280.png'), fullPage: true });

  await page.click('#acc-gen');
  const password = await page.textContent('#acc-gen-shown');
  assert.match(password, PASSWORD);
  assert.equal(await page.inputValue('#acc-pass'), password);
  assert.equal(await page.inputValue('#acc-pass2'), password);
  await page.click('#acc-save');
  const shown = page.locator('#acc-created');
  await shown.waitFor();
  assert.equal(await shown.textContent(), `帳號已建立。初始密碼只顯示這一次：${password}　請交給本人，首次登入時會要求修改。`);
  assert.equal(await page.isVisible('#acc-save'), false);
  assert.equal(server.sql("SELECT email||'|'||must_change_password||'|'||enabled FROM auth_accounts WHERE username='clerk'").trim(),
    'clerk@example.com|1|1');
  assert.ok(await signsIn('clerk', password), 'the shown password is the stored one');
  await page.screenshot({ path: screenshotPath('accounts-created-1280.png'), fullPage: true });

  // Closing and reopening the row no longer shows it.
  await page.click('[data-acc-row] td >> nth=0');
  await page.locator('#acc-form').waitFor({ state: 'detached' });
  await page.click('[data-acc-row] td >> nth=0');
  await page.locator('#acc-form').waitFor();
  assert.equal(await page.isVisible('#acc-created'), false);
  assert.equal(await page.isVisible('#acc-save'), true);
  assert.equal(await page.locator('section[data-view="system/accounts"]', { hasText: password }).count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('unsaved changes ask before leaving; the employee items save; a group with an account is deleted', async () => {
  const page = await openAccounts(1280, 900);
  await page.click('#ap-list [data-ap-entry]:has-text("人事助理")');
  await page.uncheck('[data-ap-item="people.enroll"]');
  await page.locator('#ap-revert').waitFor();
  await page.click('#ap-list [data-ap-entry="employee"]');
  await page.locator('#ui-confirm-dialog[open]').waitFor();
  assert.equal(await page.textContent('#ui-confirm-title'), '這個群組有還沒儲存的變更，要放棄嗎？');
  await page.click('#ui-confirm-cancel');
  assert.equal(await page.textContent('#ap-list .ap-entry.active b'), '人事助理');
  assert.equal(await page.isChecked('[data-ap-item="people.enroll"]'), false);
  await page.click('#ap-revert');
  assert.equal(await page.locator('#ap-save').count(), 0);
  assert.equal(await page.isChecked('[data-ap-item="people.enroll"]'), true);
  // Changed items of a group with an account ask first.
  await page.uncheck('[data-ap-item="people.settings"]');
  await page.click('#ap-save');
  assert.equal(await accept(page), '「人事助理」的 1 個帳號會立即套用新的權限，確定儲存？');
  await page.locator('#toast', { hasText: '群組已儲存；成員的權限立即生效' }).waitFor();
  assert.deepEqual(rows("SELECT item FROM auth_group_denied d JOIN auth_groups g ON g.id=d.group_id WHERE g.name='人事助理' ORDER BY 1"),
    ['people.io', 'people.settings']);

  await page.click('#ap-list [data-ap-entry="employee"]');
  await page.locator('#ap-group-head', { hasText: '綁定員工的帳號自動擁有這些功能；其他群組的帳號綁定員工後也有。' }).waitFor();
  assert.equal(await page.isVisible('#ui-confirm-dialog'), false);
  assert.equal(await page.isChecked('[data-ap-item="correction"]'), false);
  await page.check('[data-ap-item="correction"]');
  await page.uncheck('[data-ap-item="leave"]');
  await page.click('#ap-save');
  await page.locator('#toast', { hasText: '員工自助設定已儲存' }).waitFor();
  const setting = (key) => server.sql(`SELECT value FROM app_settings WHERE key='${key}'`).trim();
  assert.equal(setting('self_service_correction'), '1');
  assert.equal(setting('self_service_leave'), '0');
  await page.screenshot({ path: screenshotPath('accounts-employee-items-1280.png'), fullPage: true });

  await page.click('#ap-list [data-ap-entry]:has-text("人事助理")');
  await page.click('#ap-delete');
  assert.equal(await accept(page), '刪除群組「人事助理」？\n裡面的 1 個帳號會失去這個群組的權限（綁定員工的仍有員工專區）。');
  await page.locator('#ap-list [data-ap-entry="none"]', { hasText: '未指定群組' }).waitFor();
  assert.equal(server.sql("SELECT COUNT(*) FROM auth_groups WHERE name='人事助理'").trim(), '0');
  assert.equal(await page.textContent('#ap-list .ap-entry.active b'), '超級管理員');
  await page.click('#ap-list [data-ap-entry="none"]');
  await page.locator('#ap-group-head', { hasText: '這些帳號沒有任何功能，請點帳號指定群組。' }).waitFor();
  assert.equal(await page.textContent('#ap-matrix'), '');
  assert.equal(await page.textContent('[data-acc-row] b'), 'clerk');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('disabling the last administrator is refused and changes nothing', async () => {
  const page = await openAccounts(375, 800);
  await page.fill('#ap-q', 'ADM');
  await page.locator('#acc-title', { hasText: '搜尋結果' }).waitFor();
  const row = page.locator('[data-acc-row]', { hasText: 'admin（你）' });
  await row.locator('[data-acc-toggle]').click();
  assert.equal(await accept(page), '停用「admin」？會立即登出，之後可以再啟用。');
  await page.locator('#acc-feedback', { hasText: '至少要保留一位啟用中、具備「系統」權限的帳號；此變更未儲存' }).waitFor();
  assert.equal(server.sql("SELECT enabled FROM auth_accounts WHERE username='admin'").trim(), '1');
  assert.equal(await row.locator('[data-acc-toggle]').textContent(), '停用');
  await noSidewaysScroll(page);
  await page.screenshot({ path: screenshotPath('accounts-last-admin-375.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the batch makes logins for active employees and its CSV holds their passwords', async () => {
  const page = await openAccounts(375, 800);
  await page.click('#acc-batch');
  await page.click('#acc-batch-go');
  const csv = page.locator('#acc-batch-csv');
  await csv.waitFor();
  await page.locator('#acc-batch-result', { hasText: '關閉視窗後就看不到初始密碼，請先下載 CSV。' }).waitFor();
  const download = page.waitForEvent('download');
  await csv.click();
  const file = await download;
  const today = new Date(Date.now() + 8 * 3600 * 1000).toISOString().slice(0, 10);
  assert.equal(file.suggestedFilename(), `初始帳號密碼-${today}.csv`);
  const bytes = fs.readFileSync(await file.path());
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  const lines = bytes.toString('utf8').slice(1).split('\r\n');
  assert.equal(lines[0], '"工號","姓名","登入帳號","初始密碼"');
  const made = lines.slice(1).map((l) => l.slice(1, -1).split('","'));
  assert.deepEqual(made.map((c) => c.slice(0, 3)), [['E001', '王小明', 'E001'], ['E004', '張美玲', 'E004']]);
  await page.click('#acc-batch-result summary:has-text("略過的人（1）")');
  assert.equal(await page.textContent('.acc-skipped li'), '李小華：沒有工號');
  for (const [, , user, pass] of made) {
    assert.match(pass, PASSWORD);
    assert.ok(await signsIn(user, pass), `${user} signs in with the CSV password`);
  }
  assert.deepEqual(rows('SELECT p.user_no FROM auth_account_people p ORDER BY 1'), ['1', '4']);
  await noSidewaysScroll(page);
  await page.screenshot({ path: screenshotPath('accounts-batch-375.png'), fullPage: true });

  // Opening the dialog again forgets the passwords.
  await page.click('#acc-batch-close');
  await page.click('#acc-batch');
  assert.equal(await page.locator('#acc-batch-csv').count(), 0);
  await page.click('#acc-batch-close');
  await page.click('#ap-list [data-ap-entry="employee"]');
  assert.equal(await page.locator('[data-acc-row]').count(), 2);
  await page.screenshot({ path: screenshotPath('accounts-employees-375.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the editor refuses before sending, and a bound manager saves an added person', async () => {
  const page = await openAccounts(375, 800);
  await page.click('#ap-list [data-ap-entry="employee"]');
  await page.click('#acc-new');
  assert.equal(await page.inputValue('#acc-group'), '');
  const options = await page.locator('#acc-person option').allTextContents();
  assert.deepEqual(options, ['不綁定', '王小明 · 1（已綁定其他帳號）', '李小華 · 2', '張美玲 · 4（已綁定其他帳號）']);
  const before = server.sql('SELECT COUNT(*) FROM auth_accounts').trim();
  const cases = [
    ['lee', 'long-enough-pw1', 'long-enough-pw2', '', '兩次密碼不一致'],
    ['lee', 'short', 'short', '', '新帳號請設定至少 12 字的密碼'],
    ['lee', 'long-enough-pw1', 'long-enough-pw1', '', '「員工」帳號請綁定一位員工，或改選其他群組'],
  ];
  for (const [user, p1, p2, person, message] of cases) {
    await page.fill('#acc-username', user);
    await page.fill('#acc-pass', p1);
    await page.fill('#acc-pass2', p2);
    await page.selectOption('#acc-person', person);
    await page.click('#acc-save');
    await page.locator('#acc-msg', { hasText: message }).waitFor();
  }
  assert.equal(server.sql('SELECT COUNT(*) FROM auth_accounts').trim(), before);

  await page.selectOption('#acc-person', '2');
  await page.locator('#acc-scope', { hasText: '沒有負責部門' }).waitFor();
  await page.click('#acc-people summary');
  await page.fill('#picker-team-q', '李');
  await page.locator('#picker-team', { hasText: '沒有符合的在職人員。' }).waitFor();
  await page.fill('#picker-team-q', '張');
  await page.check('#picker-team [data-pick-add="4"]');
  await page.locator('#picker-team', { hasText: '張美玲 · #4 ×' }).waitFor();
  await noSidewaysScroll(page);
  await page.screenshot({ path: screenshotPath('accounts-scope-375.png'), fullPage: true });
  await page.click('#acc-save');
  await page.locator('#toast', { hasText: '帳號已建立' }).waitFor();
  const id = server.sql("SELECT id FROM auth_accounts WHERE username='lee'").trim();
  assert.equal(server.sql(`SELECT user_no FROM auth_account_people WHERE account_id=${id}`).trim(), '2');
  assert.equal(server.sql(`SELECT user_no||'|'||mode FROM approval_people WHERE account_id=${id}`).trim(), '4|include');

  // Unbinding clears both lists.
  await page.click(`[data-acc-row="${id}"] td >> nth=0`);
  await page.locator('#picker-team', { hasText: '張美玲 · #4 ×' }).waitFor();
  await page.selectOption('#acc-person', '');
  assert.equal(await page.textContent('#acc-scope'), '');
  await page.selectOption('#acc-person', '2');
  assert.equal(await page.textContent('#picker-team'), '沒有個別加入的人員');
  assert.equal(await page.textContent('#picker-excl'), '沒有排除的人員');
  assert.deepEqual(page.errors, []);
  await page.close();
});
