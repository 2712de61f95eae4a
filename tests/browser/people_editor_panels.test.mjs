// The person editor's further fields and panels against the real server: the
// fold with alias, flags and expiry; lift floors and the second time zone; the
// position; the profile; the login account with its one-time password; a QR
// card number; the photo; the last swipes; the employment history; and the
// jump to the organisation page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
// A 2×2 PNG; the page scales it to JPEG before upload.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR42mP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==', 'base64');
let server = null;
let browser = null;

before(async () => {
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model) VALUES('127.0.0.9@1','127.0.0.9',1,'大門','H');
    INSERT INTO app_settings(key,value) VALUES('photos_enabled','1');
    INSERT INTO lift_cars(id,name,device_key) VALUES(1,'A 梯','127.0.0.9@1');
    INSERT INTO lift_floors(car_id,seq,name,relay) VALUES(1,1,'1F',1),(1,2,'2F',2);
    INSERT INTO hr_departments(id,name) VALUES(1,'研發部');
    INSERT INTO hr_positions(id,name) VALUES(1,'工程師'),(2,'主任');
    INSERT INTO users(user_no,name,alias,card_tag,card_display,lift_floors) VALUES(1,'王大明','阿明',65537,'1:00001','1F'),(3,'陳小華','',NULL,'','');
    INSERT INTO person_identity(user_no) VALUES(1),(3);
    INSERT INTO hr_person_assignments(person_id,department_id,position_id,effective_from)
      VALUES((SELECT id FROM person_identity WHERE user_no=1),1,1,'2026-01-05');
    INSERT INTO legacy_user_profiles(user_no,phone) VALUES(1,'0912345678');
    INSERT INTO user_roveva(user_no,mode,zone,group_id,expire_enable,expire_y,expire_m,expire_d,fp_card_omit,card_fp_omit)
      VALUES(1,1,0,(SELECT id FROM roveva_groups WHERE builtin='all'),1,26,12,31,1,1),
            (3,1,0,(SELECT id FROM roveva_groups WHERE builtin='all'),0,0,0,0,1,1);
    INSERT INTO roveva_events(node,event_time,func_code,event_name,user_no,card_tag,card_display,name_snapshot,source_device)
      VALUES(1,datetime('now','+8 hours','-1 hour'),0,'刷卡開門',1,65537,'1:00001','王大明','127.0.0.9@1');`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function editor(width, n) {
  const page = await signedInPage(browser, server, ADMIN, '#people/person?u=' + n, width, 900);
  await page.locator('#person-view:not([hidden])').waitFor();
  await page.waitForFunction((no) => document.getElementById('per-no').value === String(no) && !document.getElementById('per-panels').hidden, n);
  await page.locator('#per-history li').first().waitFor();
  return page;
}
async function noSideways(page) {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 1, `no sideways scrolling (${overflow}px)`);
}
const one = (sql) => server.sql(sql).trim();

test('the stored extras show and save: fold, expiry, lift floors, position, profile', async () => {
  const page = await editor(1280, 1);
  // Stored values fill the fold; the controller's two-digit year reads back as 2026.
  assert.equal(await page.inputValue('#per-alias'), '阿明');
  assert.equal(await page.inputValue('#per-expire'), '2026-12-31');
  assert.equal(await page.isChecked('#per-expire-on'), true);
  assert.equal(await page.isChecked('#per-lift input[value="1F"]'), true);
  assert.equal(await page.inputValue('#per-pos'), '1');
  assert.equal(await page.inputValue('#per-phone'), '0912345678');
  assert.match(await page.textContent('#per-swipes'), /大門|刷卡/);
  assert.equal(await page.getAttribute('#per-swipes-link', 'href').then((h) => h.split('&')[0]), '#roveva/log?user_no=1');

  // The fold's state is remembered per browser.
  await page.click('#per-more > summary');
  await page.waitForFunction(() => localStorage.getItem('veko.person.more') === '1');
  if (!(await page.evaluate(() => document.getElementById('per-more').open))) await page.click('#per-more > summary');
  await page.fill('#per-alias', '小明');
  await page.check('#per-apb');
  await page.uncheck('#per-card-only');
  await page.check('#per-lift input[value="2F"]');
  await page.selectOption('#per-pos', '2');
  await page.click('#per-profile-box > summary');
  await page.fill('#per-email', 'ming@example.com');
  await page.screenshot({ path: screenshotPath('person-panels.png'), fullPage: true });
  await page.click('#per-save');
  await page.locator('#ui-confirm-cancel', { hasText: '先不要' }).click();
  await page.locator('#per-state', { hasText: '已存到電腦，卡機還沒寫入。' }).waitFor();
  assert.equal(one('SELECT alias||lift_floors FROM users WHERE user_no=1'), '小明1F,2F');
  assert.equal(one('SELECT antipassback||card_fp_omit||fp_card_omit||expire_enable||expire_y||expire_m||expire_d FROM user_roveva WHERE user_no=1'), '1011261231');
  assert.equal(one('SELECT department_id||position_id FROM hr_person_assignments'), '12', 'the department stays when only the position changes');
  assert.equal(one('SELECT phone||email FROM legacy_user_profiles WHERE user_no=1'), '0912345678ming@example.com');

  // A changed expiry without a date is refused in the page.
  await page.fill('#per-expire', '');
  await page.click('#per-save');
  await page.locator('#toast', { hasText: '請選擇指定期限的日期。' }).waitFor();
  await page.fill('#per-expire', '2026-12-31');

  // The saved card's QR code, downloaded as a PNG named after the person.
  await page.click('#per-qr-show');
  await page.locator('#per-qr svg').waitFor();
  const download = page.waitForEvent('download');
  await page.click('#per-qr-png');
  const file = await download;
  assert.equal(file.suggestedFilename(), 'QR-王大明.png');
  // 600 × 600 code plus the 90-pixel name band, read from the PNG header.
  const png = fs.readFileSync(await file.path());
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [600, 690]);

  // The organisation page opens at the person's department.
  await page.click('#per-org');
  await page.waitForFunction(() => location.hash === '#people/departments?dept=1');
  await page.waitForFunction(() => document.getElementById('org-name').value === '研發部');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('login account with a one-time password, photo, QR card number and the history at phone width', async () => {
  const page = await editor(375, 3);
  await page.fill('#per-login', 'chen');
  await page.click('#per-login-save');
  await page.locator('#per-otp:not([hidden])').waitFor();
  assert.match(await page.textContent('#per-otp-text'), /\S{6,}/);
  assert.equal(one("SELECT a.username FROM auth_accounts a JOIN auth_account_people p ON p.account_id=a.id WHERE p.user_no=3"), 'chen');

  await page.setInputFiles('#per-photo-file', { name: 'me.png', mimeType: 'image/png', buffer: PNG });
  await page.locator('#per-photo-state', { hasText: '照片已儲存' }).waitFor();
  await page.locator('#per-photo-img:not([hidden])').waitFor();
  assert.equal(one('SELECT COUNT(*) FROM person_photos WHERE user_no=3'), '1');

  // No card yet: the QR number is offered and filled without saving.
  await page.click('#per-qr-number');
  await page.locator('#per-qr-state', { hasText: '已填入 QR 卡號' }).waitFor();
  assert.ok(Number(await page.inputValue('#per-site')) >= 65000, 'a QR-only site number');
  assert.equal(one('SELECT COALESCE(card_tag,0) FROM users WHERE user_no=3'), '0');

  // Status and start changes land in the employment history.
  await page.fill('#per-name', '陳小華');
  await page.fill('#per-start', '2026-02-01');
  await page.click('#per-save');
  await page.locator('#ui-confirm-cancel', { hasText: '先不要' }).click();
  await page.locator('#per-history li', { hasText: '到職日：' }).first().waitFor();
  assert.match(await page.textContent('#per-history'), /→ 2026-02-01/);
  await noSideways(page);
  await page.screenshot({ path: screenshotPath('person-panels-375.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('continuous card setting previews, then creates the range; the save bar queues the one person', async () => {
  const page = await editor(1280, 1);
  await page.click('#per-copy');
  await page.locator('#pcp-dialog[open]').waitFor();
  assert.equal(await page.inputValue('#pcp-from'), '2');
  await page.fill('#pcp-from', '5');
  await page.fill('#pcp-to', '6');
  await page.check('#pcp-items input[value="card"]');
  await page.check('#pcp-items input[value="group"]');
  await page.locator('#pcp-preview', { hasText: '共 2 位：更新 0、新增 2' }).waitFor();
  assert.match(await page.textContent('#pcp-preview'), /卡號 1:00002 ～ 1:00003/);
  await page.screenshot({ path: screenshotPath('person-copy-range.png'), fullPage: true });
  await page.click('#pcp-ok');
  await page.locator('#pcp-feedback', { hasText: '已設定 2 位（更新 0、新增 2）' }).waitFor();
  assert.equal(one("SELECT group_concat(user_no||'='||card_tag, ',') FROM users WHERE user_no IN (5,6)"), '5=65538,6=65539');
  assert.equal(await page.isVisible('#pcp-sync'), true);
  await page.click('#pcp-close');

  await page.click('#per-sync');
  // Nothing listens at the controller's address: the job keeps it for later.
  await page.locator('#per-state', { hasText: '1 台離線待套用' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});
