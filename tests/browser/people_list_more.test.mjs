// The people list's write state (asked at most once a minute), the batch
// attendance plan while the schedule workbench is not there, and the people
// settings page: the photo switches and the people file format editor.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null;
let browser = null;

before(async () => {
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  // Two controllers, both offline (nothing listens there); nobody written yet.
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model) VALUES
      ('127.0.0.9@1','127.0.0.9',1,'大門','E'),('127.0.0.10@1','127.0.0.10',1,'後門','E');
    INSERT INTO event_transport_health(source_device,state,failures) VALUES('127.0.0.9@1','transport_error',3),('127.0.0.10@1','transport_error',3);
    INSERT INTO users(user_no,name,card_tag,card_display) VALUES(1,'王大明',65537,'1:00001'),(2,'李小華',65538,'1:00002');
    INSERT INTO person_identity(user_no) VALUES(1),(2);
    INSERT INTO user_roveva(user_no,mode,zone,group_id) SELECT n,1,0,(SELECT id FROM roveva_groups WHERE builtin='all') FROM (SELECT 1 AS n UNION SELECT 2);`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function listPage(width) {
  const page = await signedInPage(browser, server, ADMIN, '#people/list', width, 900);
  await page.locator('section[data-view="people/list"]:not([hidden])').waitFor();
  await page.locator('#ppl-pageline', { hasText: /共|沒有/ }).waitFor();
  return page;
}
async function noSideways(page) {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 1, `no sideways scrolling (${overflow}px)`);
}

test('each row tells how many controllers still miss the person, asked at most once a minute', async () => {
  const page = await listPage(1280);
  await page.clock.install();
  const asked = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/sync') asked.push(r.url()); });
  await page.locator('#ppl-rows tr[data-no="1"] td[data-col="reminder"]', { hasText: '待寫入 2/2（2 台離線）' }).waitFor();
  await page.screenshot({ path: screenshotPath('people-list-write-state.png'), fullPage: true });
  const reload = async (q) => {
    await page.fill('#ppl-q', q);
    await page.clock.runFor(300);
    await page.locator('#ppl-pageline', { hasText: '共 ' + (q ? 1 : 2) + ' 位' }).waitFor();
  };
  await reload('王');
  await reload('');
  assert.equal(asked.length, 0, 'a reload within the minute reuses the last answer');
  await page.clock.runFor(61000);
  await reload('王');
  await page.waitForFunction(() => !PPL_SYNC.busy);
  assert.equal(asked.length, 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the batch attendance plan waits for the schedule workbench; the other steps still save', async () => {
  const page = await listPage(375);
  await page.check('#ppl-rows [data-tick="1"]');
  await page.click('#ppl-batch-open');
  await page.locator('#bat-dialog[open]').waitFor();
  assert.equal(await page.textContent('#bat-att-hint'), '考勤組別：尚未提供');
  assert.equal(await page.isDisabled('#bat-att'), true);
  await page.selectOption('#bat-zone', '0');
  await page.click('#bat-save');
  await page.click('#ui-confirm-ok');
  await page.locator('#toast', { hasText: '已儲存 1 位人員' }).waitFor();
  await noSideways(page);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the settings page: the photo switch saves; the format editor fills the 701 default without saving, then saves', async () => {
  for (const width of [1280, 375]) {
    const page = await signedInPage(browser, server, ADMIN, '#people/settings', width, 900);
    await page.locator('section[data-view="people/photos"]:not([hidden]) [data-self-service="photos"]').waitFor();
    if (width === 1280) {
      await page.check('[data-self-service="photos"]');
      await page.click('#ph-save');
      await page.locator('#ph-feedback', { hasText: '員工自助設定已儲存' }).waitFor();
      assert.equal(server.sql("SELECT value FROM app_settings WHERE key='photos_enabled'").trim(), '1');
    } else {
      assert.equal(await page.isChecked('[data-self-service="photos"]'), true, 'read back');
      assert.equal(await page.isChecked('[data-self-service="card_qr"]'), false);
    }
    await page.screenshot({ path: screenshotPath(`people-photos-${width}.png`), fullPage: true });
    await page.locator('#page-tabs [data-tab="format"], [data-tab="format"]').first().click();
    await page.locator('section[data-view="people/format"]:not([hidden])').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('#pfm-slots select').length === 18);
    if (width === 1280) {
      await page.selectOption('#pfm-slots select[data-slot="17"]', 'W');
      await page.click('#pfm-default');
      assert.equal(await page.textContent('#pfm-feedback'), '已填入 701 預設，按「儲存」才會生效。');
      assert.equal(server.sql("SELECT COUNT(*) FROM app_settings WHERE key='people_io_format_v1'").trim(), '0');
      await page.selectOption('#pfm-enc', 'utf8');
      await page.fill('#pfm-headers input[data-letter="C"]', '姓名');
      await page.click('#pfm-save');
      await page.locator('#pfm-feedback', { hasText: '匯出入格式已儲存' }).waitFor();
      const saved = JSON.parse(server.sql("SELECT value FROM app_settings WHERE key='people_io_format_v1'").trim());
      assert.equal(saved.encoding, 'utf8');
      assert.equal(saved.headers.C, '姓名');
      assert.equal(saved.order.length, 18);
    } else {
      assert.equal(await page.inputValue('#pfm-enc'), 'utf8', 'read back');
      await noSideways(page);
    }
    await page.screenshot({ path: screenshotPath(`people-format-${width}.png`), fullPage: true });
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});
