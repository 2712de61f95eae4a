// The web interface in a real browser against the real server: first administrator,
// sign-in messages, menus by permissions, bundle loading and the self-service page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null;
let browser = null;
let skipReason = '';
let noIdentity = '';

before(async () => {
  try {
    server = await Server.start();
  } catch (e) {
    if (!e.notAvailable) throw e;
    skipReason = 'the server cannot serve yet: ' + e.message;
    return;
  }
  const health = await (await fetch(server.base + '/api/health')).json().catch(() => ({}));
  if (health.requires_setup !== true) {
    skipReason = 'the server has no first-administrator set-up yet';
    return;
  }
  // Without the sign-in routes every POST is refused for want of a session.
  const probe = await fetch(server.base + '/api/auth/login', {
    method: 'POST', headers: { Origin: server.base, 'Content-Type': 'application/x-www-form-urlencoded' }, body: '',
  });
  const refusal = await probe.json().catch(() => ({}));
  if (probe.status === 401 && refusal.msg === '請先登入') noIdentity = 'the server has no sign-in routes yet';
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

function guard(t, needsSignIn = true) {
  const reason = skipReason || (needsSignIn ? noIdentity : '');
  if (reason) t.skip(reason);
  return !!reason;
}

async function freshPage() {
  await browser.clearCookies();
  const page = await browser.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return page;
}

// Signs in through the page at the given address; the page returns to it afterwards.
async function signIn(page, user, pass, hash = '#log/list') {
  await page.goto(server.base + '/' + hash);
  await page.locator('#submit:enabled').waitFor();
  await page.fill('#username', user);
  await page.fill('#password', pass);
  await page.click('#submit');
}

function signedInAs(page, user) {
  return page.waitForFunction((name) => document.getElementById('session-info')?.textContent === name, user);
}

async function menuLabels(page) {
  await page.locator('#modules .nav-item').first().waitFor();
  return page.locator('#modules .nav-item').allTextContents();
}

test('a new database: the sign-in page offers the first administrator set-up', async (t) => {
  if (guard(t, false)) return;
  const page = await freshPage();
  await page.goto(server.base + '/');
  await page.locator('#submit:enabled').waitFor();
  assert.equal(await page.textContent('#title'), '建立第一位管理者');
  assert.equal(await page.isVisible('#lang-btn'), false, 'set-up stays in Chinese');
  assert.equal(await page.isVisible('#terms-row'), true);
  await page.check('input[name="purpose"][value="branch"]');
  assert.equal(await page.isVisible('#terms-row'), false, 'only a standalone host accepts the terms');
  await page.check('input[name="purpose"][value="standalone"]');
  await page.click('#terms-open');
  await page.locator('#terms-dialog .small', { hasText: '條款版本：2026-11-13' }).waitFor();
  await page.click('#terms-close');
  await page.screenshot({ path: screenshotPath('sign-in-setup.png'), fullPage: true });

  await page.fill('#username', ADMIN.user);
  await page.fill('#password', ADMIN.pass);
  await page.fill('#confirm', ADMIN.pass + 'x');
  await page.click('#submit');
  assert.equal(await page.textContent('#message'), '兩次密碼不一致');

  await page.fill('#password', ADMIN.pass);
  await page.fill('#confirm', ADMIN.pass);
  await page.click('#submit');
  assert.equal(await page.textContent('#message'), '請先閱讀並勾選同意使用條款');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a new database: the sign-in page creates the first administrator and lands in the shell', async (t) => {
  if (guard(t)) return;
  const page = await freshPage();
  await page.goto(server.base + '/');
  await page.locator('#submit:enabled').waitFor();
  await page.fill('#username', ADMIN.user);
  await page.fill('#password', ADMIN.pass);
  await page.fill('#confirm', ADMIN.pass);
  await page.check('#terms');
  await page.click('#submit');
  await signedInAs(page, ADMIN.user);
  // A new installation opens the first-run wizard of the system settings.
  await page.waitForFunction(() => location.pathname === '/' && location.hash === '#system/wizard');
  await page.locator('#sys-nav .nav-item.active', { hasText: '首次設定精靈' }).waitFor();
  await page.click('#sys-nav [data-go="log/list"]');
  assert.ok((await menuLabels(page)).includes('進出紀錄'));
  await page.screenshot({ path: screenshotPath('shell-admin.png') });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a wrong password shows the server\'s message and keeps the form usable', async (t) => {
  if (guard(t)) return;
  const page = await freshPage();
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/auth/login'));
  await signIn(page, ADMIN.user, 'not-the-password');
  const body = await (await answer).json();
  assert.equal(body.ok, false);
  await page.locator('#message', { hasText: body.msg }).waitFor();
  assert.equal(await page.inputValue('#password'), '', 'the password field is cleared');
  assert.equal(await page.isEnabled('#submit'), true);
  await page.screenshot({ path: screenshotPath('sign-in-wrong-password.png') });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a hash route loads its bundle once and shows the placeholder of a later screen', async (t) => {
  if (guard(t)) return;
  const page = await freshPage();
  const bundleLoads = [];
  page.on('request', (r) => { if (r.url().includes('/ui/bundle/')) bundleLoads.push(new URL(r.url()).pathname); });
  await signIn(page, ADMIN.user, ADMIN.pass);
  await signedInAs(page, ADMIN.user);

  await page.goto(server.base + '/#payroll/settings');
  await page.locator('#planned-body', { hasText: '規劃中 · 尚未實作' }).waitFor();
  await page.locator('#lazy-slot-payroll').waitFor({ state: 'detached' });
  await page.click('#modules [data-go^="people/"]');
  await page.locator('#lazy-slot-people').waitFor({ state: 'detached' });
  await page.click('#subnav [data-go="people/departments"]');
  await page.waitForFunction(() => location.hash === '#people/departments');
  await page.click('#modules [data-go="log/list"]');
  await page.locator('section[data-view="log/list"]').waitFor();
  await page.click('#modules [data-go^="people/"]');
  await page.waitForFunction(() => location.hash.startsWith('#people/'));
  await page.locator('section[data-view="people/list"]:not([hidden])').waitFor();
  assert.deepEqual(bundleLoads.filter((p) => p === '/ui/bundle/people.js'), ['/ui/bundle/people.js']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Accounts that no route creates yet are written beside the administrator, with the
// administrator's password hash, so they sign in with the same password.
function addAccount(name, { permissions = [], personNo = null } = {}) {
  const group = `g_${name}`;
  let sql = `INSERT INTO auth_accounts(username, password_hash, role)
               SELECT '${name}', password_hash, 'viewer' FROM auth_accounts WHERE username='${ADMIN.user}';`;
  if (permissions.length) {
    sql += `INSERT INTO auth_groups(name) VALUES('${group}');` +
      permissions.map((p) => `INSERT INTO auth_group_permissions(group_id, permission)
               SELECT id, '${p}' FROM auth_groups WHERE name='${group}';`).join('') +
      `INSERT INTO auth_account_groups(account_id, group_id)
         SELECT a.id, g.id FROM auth_accounts a, auth_groups g WHERE a.username='${name}' AND g.name='${group}';`;
  }
  if (personNo !== null) {
    sql += `INSERT INTO users(user_no, name) VALUES(${personNo}, '王小明');
            INSERT INTO auth_account_people(account_id, user_no) SELECT id, ${personNo} FROM auth_accounts WHERE username='${name}';`;
  }
  server.sql(sql);
}

test('the menu follows the account: all modules for the administrator, one for a restricted account', async (t) => {
  if (guard(t)) return;
  addAccount('clerk', { permissions: ['people'] });
  let page = await freshPage();
  await signIn(page, ADMIN.user, ADMIN.pass);
  await signedInAs(page, ADMIN.user);
  const adminMenu = await menuLabels(page);
  for (const label of ['進出紀錄', '門禁', '人員']) assert.ok(adminMenu.includes(label), `${label} in ${adminMenu}`);
  const systemEntryHidden = () => page.$eval('#system-open', (e) => e.hidden);
  assert.equal(await systemEntryHidden(), false, 'system settings in the account menu');

  assert.deepEqual(page.errors, []);
  await page.close();

  page = await freshPage();
  await signIn(page, 'clerk', ADMIN.pass);
  await signedInAs(page, 'clerk');
  assert.deepEqual(await menuLabels(page), ['進出紀錄', '人員']);
  assert.equal(await systemEntryHidden(), true);
  await page.goto(server.base + '/#roveva/groups');
  await page.waitForFunction(() => location.hash === '#log/list');
  await page.screenshot({ path: screenshotPath('shell-restricted.png') });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an employee account opens the self-service page', async (t) => {
  if (guard(t)) return;
  addAccount('emp', { personNo: 101 });
  const page = await freshPage();
  await signIn(page, 'emp', ADMIN.pass, '');
  await page.waitForURL((u) => u.pathname === '/self');
  await page.locator('#s-shell').waitFor();
  await page.locator('#account-name', { hasText: 'emp' }).waitFor();
  assert.equal(await page.isVisible('#view-unbound'), false);
  await page.screenshot({ path: screenshotPath('self-employee.png') });
  assert.deepEqual(page.errors, []);
  await page.close();
});
