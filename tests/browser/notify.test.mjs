// The notification bell in a real browser against the real server: the badge
// caps at "99+", two open tabs that see the same new approval show one desktop
// notice between them (each still shows its own card), and on the local address
// the background push switch is locked with its reason while the bell works.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null, browser = null;

// Desktop notices are counted instead of shown; permission is granted.
function countNotices(page) {
  return page.addInitScript(() => {
    window.__shown = [];
    const N = function (title) { window.__shown.push(title); };
    N.permission = 'granted';
    N.requestPermission = async () => 'granted';
    window.Notification = N;
  });
}

async function bellPage(width, height) {
  const page = await signedInPage(browser, server, ADMIN, '', width, height, countNotices);
  await page.waitForFunction(() => typeof notifyApply === 'function' && AUTH && AUTH.ok);
  return page;
}

const pending = (n, key, label) => ({
  count: n, overdue: 0, overdue_days: 2, latest_key: key, latest_label: label, seen_at: '',
  pending_items: Array.from({ length: Math.min(n, 3) }, (_, i) => ({
    key: 'leave-' + i, name: '王小明', kind_label: '請假', date: '2027-01-0' + (i + 1), step_name: '主管', role: '', overdue: false,
  })),
  self_updates: [],
});

before(async () => {
  server = await Server.start();
  await setupAdmin(server, ADMIN);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test('badge shows 99+ above 99 and the title counts too', async () => {
  for (const [width, height, shot] of [[1280, 900, 'notify.png'], [390, 844, 'notify-phone.png']]) {
    const page = await bellPage(width, height);
    const updates = Array.from({ length: 20 }, (_, i) => ({
      key: 'u' + i, status: 'approved', status_label: '已核准', label: '請假 2027-01-1' + (i % 10), note: '', at: '2027-01-01 09:00',
    }));
    await page.evaluate((s) => notifyApply(s), { ...pending(100, 'k1', '王小明 請假'), self_updates: updates });
    assert.equal(await page.textContent('#notify-badge'), '99+');
    assert.match(await page.title(), /^\(99\+\) /);
    await page.evaluate((s) => notifyApply(s), pending(0, 'k1', ''));
    assert.equal(await page.locator('#notify-badge').isHidden(), true);
    assert.doesNotMatch(await page.title(), /^\(/);
    await page.evaluate((s) => notifyApply(s, true), pending(7, 'k2', '陳大文 加班'));
    assert.equal(await page.textContent('#notify-badge'), '7');
    await page.click('#notify-bell');
    await page.locator('#notify-panel:not([hidden]) .notify-item').first().waitFor();
    await page.screenshot({ path: screenshotPath(shot) });
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('two tabs seeing the same new approval show one desktop notice', async () => {
  const first = await bellPage(1280, 900);
  const second = await browser.newPage();
  second.errors = [];
  second.on('pageerror', (e) => second.errors.push(e.message));
  await countNotices(second);
  await second.goto(server.base + '/');
  await second.waitForFunction(() => typeof notifyApply === 'function' && AUTH && AUTH.ok);
  await first.evaluate(() => localStorage.setItem('veko-notify-desktop', '1'));
  for (const page of [first, second]) await page.evaluate((s) => notifyApply(s), pending(1, 'leave-1', '王小明 請假'));
  for (const page of [first, second]) await page.evaluate((s) => notifyApply(s), pending(2, 'leave-2', '林小美 請假'));
  const shown = [...(await first.evaluate(() => window.__shown)), ...(await second.evaluate(() => window.__shown))];
  assert.deepEqual(shown, ['2 筆申請待簽核']);
  for (const page of [first, second]) {
    assert.equal(await page.locator('#notify-toast-stack .notify-card').count(), 1);
    assert.match(await page.textContent('#notify-toast-stack .notify-card'), /林小美 請假/);
  }
  assert.deepEqual([...first.errors, ...second.errors], []);
  await second.close();
  await first.close();
});

test('on the local address the push switch is locked with its reason', async () => {
  const page = await bellPage(1280, 900);
  await page.evaluate((s) => notifyApply(s), pending(1, 'k', '王小明 請假'));
  await page.click('#notify-bell');
  await page.locator('#notify-panel:not([hidden])').waitFor();
  assert.equal(await page.locator('#notify-push').isDisabled(), true);
  assert.equal(await page.locator('#notify-push').isChecked(), false);
  assert.equal(await page.textContent('#notify-lock'), '需透過遠端 HTTPS 網址開啟才能啟用背景推播；內網自動使用站內即時提醒');
  assert.equal(await page.locator('#notify-desktop').isDisabled(), false);
  assert.equal(await page.locator('#notify-push-test').isHidden(), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#notify-panel').isHidden(), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});
