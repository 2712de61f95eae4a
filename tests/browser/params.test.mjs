// The parameters pane in a real browser against the real server and simulated
// E and H controllers: writes read back (and a write the controller dropped),
// the clock, snapshots, person slots brought into the program, the template.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null, browser = null;
const sims = {};

before(async () => {
  sims.e1 = await startControllerSim(['E', '127.0.0.1', '0', '1']);
  sims.e2 = await startControllerSim(['E', '127.0.0.2', '0', '1']);
  sims.h = await startControllerSim(['H', '127.0.0.3', '0', '1']);
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  const row = (s, name, model) => `('${s.address}@1','${s.address}',1,'${name}','${model}')`;
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model)
      VALUES${row(sims.e1, '大門', 'E')},${row(sims.e2, '側門', 'E')},${row(sims.h, '倉庫', 'H')};
    INSERT INTO users(user_no,name) VALUES(1,'王小明'),(2,'李小華');`);
  await sims.e1.send('user 1 2601791679 1234');
  await sims.e1.send('clock 3');
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  Object.values(sims).forEach((s) => s.stop());
});

const key = (s) => s.address + '@1';

async function paramsPage(width, height) {
  const page = await signedInPage(browser, server, ADMIN, '#roveva/params', width, height);
  page.on('dialog', (d) => d.accept());
  await page.locator('section[data-view="roveva/params"]:not([hidden])').waitFor();
  await page.locator('#pm-head b').waitFor();
  return page;
}

async function applied(page, kind, ok) {
  const out = page.locator(`#pm-body [data-msg="${kind}"]`);
  await out.locator('xpath=self::*[not(contains(., "讀回核對中"))]').waitFor();
  await page.waitForFunction((k) => !document.querySelector(`#pm-body [data-apply="${k}"]`).disabled, kind);
  assert.equal(await out.evaluate((el) => el.classList.contains('ok')), ok, await out.textContent());
  return out.textContent();
}

test('an E controller: header, clock, writes read back, a dropped write', async () => {
  const page = await paramsPage(1280, 900);
  assert.equal(await page.inputValue('#pm-dev'), key(sims.e1));
  const head = await page.textContent('#pm-head');
  assert.match(head, /UART2／生物模組設定：.* · 主門 \d+／WG \d+ · 反潛回（主門）[開關] · Egress[開關] · 一般密碼 [已未]設定/);
  assert.match(await page.textContent('#pm-clock'), /^卡機 .* · 比主機快 3 秒$/);
  const clocks = await page.evaluate(() => [2, -2, 3, -3, null].map((d) => pmClockText({ clock: 'X', clock_drift: d })));
  assert.deepEqual(clocks, ['卡機 X · 與主機一致', '卡機 X · 與主機一致', '卡機 X · 比主機快 3 秒', '卡機 X · 比主機慢 3 秒', '卡機 X（時間無效）']);
  await page.screenshot({ path: screenshotPath('params-e.png'), fullPage: true });

  await page.fill('#pm-relay-main', '7');
  await page.click('[data-apply="relay"]');
  await applied(page, 'relay', true);
  assert.equal(await page.inputValue('#pm-relay-main'), '7');

  await page.check('[data-opt="main_antipassback"]');
  await page.fill('#pm-alarm-delay', '9');
  await page.click('[data-apply="options"]');
  await applied(page, 'options', true);
  assert.equal(await page.isChecked('[data-opt="main_antipassback"]'), true);
  assert.equal(await page.inputValue('#pm-alarm-delay'), '9');

  await page.fill('#pm-m0', '123:45678');
  await page.fill('#pm-m1', '');
  await page.click('[data-apply="master"]');
  await applied(page, 'master', true);
  assert.deepEqual([await page.inputValue('#pm-m0'), await page.inputValue('#pm-m1')], ['123:45678', '']);

  // The password is never filled in; an untouched field sends nothing.
  const posts = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/params/apply')) posts.push(r.postData()); });
  await page.click('[data-apply="editpw"]');
  assert.equal(await page.textContent('[data-msg="editpw"]'), '請輸入新的 Edit 密碼');
  await page.fill('#pm-pw', '2468');
  await page.click('[data-apply="editpw"]');
  await applied(page, 'editpw', true);
  assert.deepEqual(posts.map((b) => new URLSearchParams(b).get('pw')), ['2468']);
  assert.equal(await page.inputValue('#pm-pw'), '');

  await sims.e1.send('ignore-writes on');
  await page.fill('#pm-relay-main', '12');
  await page.click('[data-apply="relay"]');
  assert.match(await applied(page, 'relay', false), /讀回與寫入不符；未自動重寫/);
  assert.equal(await page.inputValue('#pm-relay-main'), '7');
  await sims.e1.send('ignore-writes off');
  await page.screenshot({ path: screenshotPath('params-e-mismatch.png'), fullPage: true });

  await sims.e1.send('skew 30');
  await page.click('#pm-clock-sync');
  await page.locator('#pm-clock-msg.bad').waitFor();
  await sims.e1.send('skew 0');
  await page.click('#pm-clock-sync');
  await page.locator('#pm-clock-msg.ok').waitFor();
  await page.locator('#pm-clock', { hasText: '與主機一致' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('snapshots, person slots into the program, the template', async () => {
  const page = await paramsPage(1280, 900);
  await page.fill('#pm-snap-name', '大門 設定');
  await page.click('#pm-snap-save');
  await page.locator('#pm-snaps .pm-snap', { hasText: '大門 設定' }).waitFor();
  assert.match(await page.textContent('#pm-snaps'), /大門 · .* · E 系列開門 [\d.]+s\/WG [\d.]+s · PIN模式 \d+ · 一般密碼 [已未]設定/);
  assert.equal(await page.inputValue('#pm-snap-name'), '');

  await page.click('#pm-slots-read');
  await page.locator('#pm-slots-msg', { hasText: '已讀回 2 位人員（E 系列）' }).waitFor();
  const rows = await page.$$eval('#pm-slots tbody tr', (trs) => trs.map((tr) => tr.textContent));
  assert.match(rows[0], /^#139700:\d{5}程式 （空）密碼開門/);
  assert.match(rows[1], /#2讀取失敗或空槽/);
  await page.screenshot({ path: screenshotPath('params-slots.png'), fullPage: true });
  await page.click('#pm-snaps [data-del]');
  await page.locator('#pm-snaps', { hasText: '尚無快照' }).waitFor();

  await page.uncheck('#pm-imp-card');
  await page.uncheck('#pm-imp-alias');
  await page.click('#pm-import');
  await page.locator('#toast', { hasText: '請勾選要存回的欄位' }).waitFor();
  await page.check('#pm-imp-card');
  await page.click('#pm-import');
  await page.locator('#pm-imp-msg.ok').waitFor();
  assert.equal(server.sql('SELECT card_tag FROM users WHERE user_no=1').trim(), '2601791679');
  await page.locator('#pm-slots tbody tr', { hasText: '#1' }).first().waitFor();

  assert.match(await page.textContent('#pm-tpl-src'), /^來源：大門$/);
  const targets = await page.$$eval('#pm-tpl-targets [data-target]', (b) => b.map((x) => x.dataset.target));
  assert.deepEqual(targets, [key(sims.e2)]);
  await page.click('#pm-tpl-go');
  assert.equal(await page.textContent('#pm-tpl-msg'), '請至少勾選一台目標卡機。');
  await page.check(`[data-target="${key(sims.e2)}"]`);
  await page.click('#pm-tpl-go');
  assert.match(await page.textContent('#pm-ask-body'), /^來源：大門目標（1 台）：・側門會寫入/);
  await page.click('#pm-ask-ok');
  await page.locator('#pm-tpl-msg', { hasText: '完成：1/1 台讀回相符' }).waitFor();
  assert.match(await page.textContent('#pm-tpl-results'), /側門✓ /);
  await page.screenshot({ path: screenshotPath('params-template.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('bell rows and a duty weekday, written once and read back', async () => {
  const page = await paramsPage(1280, 900);
  await page.click('#pm-bell-read');
  await page.locator('#pm-bell-msg', { hasText: '已讀回 16 組定時鈴' }).waitFor();
  const bell = (i) => page.locator(`#pm-bell-rows tr[data-bell="${i}"]`);
  await bell(0).locator('[data-f="start"]').fill('07:30');
  await bell(0).locator('[data-f="secs"]').fill('5');
  // The simulator starts with every day on (its stored byte is the days inverted).
  for (const box of await bell(0).locator('[data-day]').all()) await box.uncheck();
  await bell(0).locator('[data-day="2"]').check();
  await page.click('[data-bell-apply="0"]');
  assert.equal(await page.textContent('#pm-ask-body'), '卡機：大門第 1 組：07:30 起響 5 秒適用日：一套用第 1 組定時鈴到目前卡機？到時會驅動警報繼電器。');
  await page.click('#pm-ask-ok');
  await page.locator('#pm-bell-msg.ok:not(:has-text("組定時鈴"))').waitFor();
  assert.equal(await bell(0).locator('[data-f="start"]').inputValue(), '07:30');
  assert.equal(await bell(0).locator('[data-f="secs"]').inputValue(), '5');
  assert.deepEqual(await bell(0).locator('[data-day]').evaluateAll((b) => b.map((x) => x.checked)),
    [false, false, true, false, false, false, false, false]);

  await bell(1).locator('[data-f="start"]').fill('12:00');
  await bell(1).locator('[data-f="secs"]').fill('0');
  await page.click('[data-bell-apply="1"]');
  assert.equal(await page.textContent('#pm-bell-msg'), '響鈴秒數須為 1～3600 的整數。');
  await bell(1).locator('[data-f="secs"]').fill('3');
  for (const box of await bell(1).locator('[data-day]').all()) await box.uncheck();
  await page.click('[data-bell-apply="1"]');
  assert.match(await page.textContent('#pm-ask-body'), /適用日：未選（停用）/);
  await page.click('#pm-ask button[value="cancel"]');

  await page.click('#pm-duty-read');
  await page.locator('#pm-duty-msg', { hasText: '已讀回 7 天值班時段' }).waitFor();
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/params/duty')) posts.push(r.postData()); });
  const monday = page.locator('#pm-duty-days [data-weekday="1"] tr[data-sec="0"]');
  await monday.locator('[data-f="start"]').fill('08:00');
  await page.click('[data-duty-apply="1"]');
  assert.equal(await page.textContent('#pm-duty-msg'), '每段的起迄時刻請都填，或兩者都留空＝停用該段。');
  assert.equal(await page.isVisible('#pm-ask'), false);
  await monday.locator('[data-f="end"]').fill('09:00');
  await monday.locator('[data-f="workday"]').selectOption('3');
  await page.click('[data-duty-apply="1"]');
  assert.match(await page.textContent('#pm-ask-body'), /週一：1 段有效時段/);
  const written = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/params/duty'),
    { timeout: 60000 });
  await page.click('#pm-ask-ok');
  const answer = await (await written).json();
  assert.equal(answer.ok, true, answer.msg);
  // The pane reads the table again, then shows the write's own answer.
  await page.locator('#pm-duty-msg.ok', { hasText: answer.msg }).waitFor({ timeout: 60000 });
  assert.equal(posts.length, 1);
  assert.match(new URLSearchParams(posts[0]).get('day'), /^08000900(ff){28}03(ff){7}$/);
  assert.equal(await monday.locator('[data-f="end"]').inputValue(), '09:00');
  assert.equal(await monday.locator('[data-f="workday"]').inputValue(), '3');
  await page.screenshot({ path: screenshotPath('params-bell-duty.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an H controller hides the E sections; the pane fits a phone', async () => {
  const page = await paramsPage(375, 812);
  await page.selectOption('#pm-dev', key(sims.h));
  await page.locator('#pm-head', { hasText: 'H 系列（AR-721H／727H）' }).waitFor();
  assert.match(await page.textContent('#pm-head'), /操作模式 \d+ · 主密碼 [已未]設定/);
  for (const id of ['#pm-relay-wg', '#pm-relay-lift', '#pm-pin-mode', '#pm-m0', '#pm-pw', '#pm-options-btn', '#pm-tpl', '#pm-imp-alias'])
    assert.equal(await page.isVisible(id), false, id);
  assert.equal(await page.isVisible('#pm-close-delay'), true);
  await page.fill('#pm-close-delay', '4');
  await page.click('[data-apply="closedelay"]');
  await applied(page, 'closedelay', true);
  assert.equal(await page.inputValue('#pm-close-delay'), '4');
  const sideways = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
  assert.equal(sideways, false);
  await page.screenshot({ path: screenshotPath('params-h-phone.png'), fullPage: true });
  await page.selectOption('#pm-dev', key(sims.e1));
  await page.locator('#pm-head', { hasText: '一般密碼' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1), false);
  await page.screenshot({ path: screenshotPath('params-e-phone.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});
