// The person editor against the real server and a simulated H-series controller
// on loopback: the position capped at the capacity, card boxes in both display
// formats, a card read at the door, the PIN rule of mode 3, saving with the
// question whether to write the controller (written and read back, or "先不要"),
// and delete.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null;
let browser = null;
let sim = null;

before(async () => {
  sim = await startControllerSim(['H', '127.0.0.3', '0', '1']);
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model) VALUES('${sim.address}@1','${sim.address}',1,'大門','H');
    INSERT INTO users(user_no,name,card_tag,card_display) VALUES(1,'王大明',65537,'1:00001');
    INSERT INTO person_identity(user_no) VALUES(1);
    INSERT INTO user_roveva(user_no,mode,zone,group_id) VALUES(1,1,0,(SELECT id FROM roveva_groups WHERE builtin='all'));`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (sim) sim.stop();
});

async function editor(width, hash) {
  const page = await signedInPage(browser, server, ADMIN, hash, width, 900);
  await page.locator('#person-view:not([hidden])').waitFor();
  await page.waitForFunction(() => document.getElementById('per-group').options.length > 0 && document.getElementById('per-no').value !== '');
  return page;
}
async function noSideways(page) {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 1, `no sideways scrolling (${overflow}px)`);
}
async function paste(page, selector, text) {
  await page.focus(selector);
  await page.evaluate(([sel, t]) => {
    const data = new DataTransfer();
    data.setData('text/plain', t);
    document.querySelector(sel).dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, [selector, text]);
}

test('the position box stops at the capacity; WG34 boxes split a pasted card', async () => {
  const page = await editor(1280, '#people/new');
  assert.equal(await page.inputValue('#per-no'), '2', 'the highest stored position plus one');
  await page.fill('#per-no', '70000');
  assert.equal(await page.inputValue('#per-no'), '1023', 'an H-series controller holds 1,023 persons');
  await page.fill('#per-no', '2');
  for (const [text, site, card] of [['1:00002', '1', '00002'], ['0000300009', '3', '00009'], ['５：７', '5', '00007']]) {
    await paste(page, '#per-site', text);
    assert.deepEqual([await page.inputValue('#per-site'), await page.inputValue('#per-card')], [site, card], text);
  }
  await page.fill('#per-site', '70000');
  assert.equal(await page.inputValue('#per-site'), '70000');
  await page.fill('#per-card', '1');
  assert.equal(await page.textContent('#per-card-hint'), '場碼與卡號兩格都要填，各為 0～65535');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a card read at the door fills the field; another person\'s card keeps waiting', async () => {
  const page = await editor(1280, '#people/new');
  await page.click('#per-read');
  await page.locator('#per-card-hint', { hasText: '請到卡機刷卡' }).waitFor();
  await sim.send('swipe 65537');
  await page.locator('#per-card-hint', { hasText: '這張卡已屬於 #1 王大明，沒有帶入；可以換一張再刷。' }).waitFor({ timeout: 30000 });
  assert.equal(await page.textContent('#per-read'), '停止讀卡', 'still reading');
  await sim.send('swipe 65539');
  await page.locator('#per-card-hint', { hasText: '已帶入卡號 1:00003；按「儲存」才會存，不會寫入卡機。' }).waitFor({ timeout: 30000 });
  assert.deepEqual([await page.inputValue('#per-site'), await page.inputValue('#per-card')], ['1', '00003']);
  await page.screenshot({ path: screenshotPath('person-card-read.png'), fullPage: true });

  // Mode 3 without a PIN cannot be saved.
  await page.fill('#per-name', '林小美');
  await page.selectOption('#per-mode', '3');
  assert.equal(await page.textContent('#per-mode-hint'), '沒有開門密碼，這位刷卡後無法開門，不能儲存。');
  assert.equal(await page.isDisabled('#per-save'), true);
  await page.fill('#per-pin', '0982');
  assert.equal(await page.isDisabled('#per-save'), false);

  // Saved, then written to the controller and read back.
  await page.click('#per-save');
  await page.locator('#ui-confirm-title', { hasText: '寫入卡機' }).waitFor();
  assert.equal(await page.textContent('#ui-confirm-body'),
    '要現在寫入卡機嗎？會寫到 1 台卡機（門組「全部門（ALL）」：可通行 1 台），寫入後會讀回核對。');
  await page.screenshot({ path: screenshotPath('person-ask-write.png'), fullPage: true });
  await page.click('#ui-confirm-ok');
  await page.locator('#per-state', { hasText: '各卡機人員參數皆已讀回核對相符' }).waitFor({ timeout: 30000 });
  assert.equal(server.sql('SELECT name||card_tag||pin FROM users WHERE user_no=2').trim(), '林小美65539982');
  assert.equal(server.sql("SELECT state FROM device_upload_attempts WHERE user_no=2 ORDER BY id DESC LIMIT 1").trim(), 'verified');
  assert.equal(await page.evaluate(() => location.hash), '#people/person?u=2');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('"先不要" leaves the controller unwritten; delete removes the person', async () => {
  const page = await editor(375, '#people/person?u=2');
  assert.equal(await page.inputValue('#per-name'), '林小美');
  // The employee number is not kept on the controller: nothing to write.
  await page.fill('#per-emp', 'E02');
  await page.click('#per-save');
  await page.locator('#per-state', { hasText: '已儲存；卡機上的資料已經相同，不用寫入。' }).waitFor();
  await page.fill('#per-pin', '1357');
  await page.click('#per-save');
  await page.locator('#ui-confirm-cancel', { hasText: '先不要' }).click();
  await page.locator('#per-state', { hasText: '已存到電腦，卡機還沒寫入。' }).waitFor();
  assert.equal(await page.isVisible('#per-write'), true);
  await noSideways(page);
  await page.screenshot({ path: screenshotPath('person-not-written-375.png'), fullPage: true });
  await page.click('#per-delete');
  await page.locator('#ui-confirm-title', { hasText: '從系統刪除 林小美（#2），並從 1 台卡機移除？' }).waitFor();
  await page.click('#ui-confirm-ok');
  await page.locator('#toast', { hasText: '已刪除 #2' }).waitFor();
  await page.waitForFunction(() => location.hash === '#people/list');
  assert.equal(server.sql('SELECT COUNT(*) FROM users WHERE user_no=2').trim(), '0');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('in the ABA10 format one box takes the number and converts a pasted site:card', async () => {
  server.sql("INSERT INTO app_settings(key,value) VALUES('card_display_format','aba10')");
  const page = await editor(375, '#people/new');
  assert.equal(await page.isHidden('#per-site'), true);
  await paste(page, '#per-aba', '1:00002');
  assert.equal(await page.inputValue('#per-aba'), '0000065538');
  await page.fill('#per-aba', '4294967295');
  assert.equal(await page.textContent('#per-card-hint'), 'ABA 卡號須為 1～4294967294 的數字');
  await noSideways(page);
  await page.screenshot({ path: screenshotPath('person-aba10-375.png'), fullPage: true });

  // Leaving with unsaved changes asks first: stay keeps the form, discard leaves.
  await page.fill('#per-name', '未存的人');
  await page.click('#per-close');
  await page.locator('#per-leave-dialog[open]').waitFor();
  await page.click('#per-leave-stay');
  assert.equal(await page.inputValue('#per-name'), '未存的人');
  assert.match(await page.evaluate(() => location.hash), /^#people\/new/);
  await page.click('#per-close');
  await page.click('#per-leave-drop');
  await page.waitForFunction(() => location.hash === '#people/list');
  assert.equal(server.sql("SELECT COUNT(*) FROM users WHERE name='未存的人'").trim(), '0');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a named time zone is offered by its name and number, and the choice is stored', async () => {
  server.sql("INSERT INTO time_zones(idx,name) VALUES(1,'早班')");
  const page = await editor(1280, '#people/person?u=1');
  const options = await page.$$eval('#per-zone option', (list) => list.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [['0', '不限時間'], ['1', '早班 · 01']]);
  await page.selectOption('#per-zone', '1');
  await page.click('#per-save');
  await page.locator('#ui-confirm-cancel', { hasText: '先不要' }).click();
  await page.locator('#per-state', { hasText: '已存到電腦，卡機還沒寫入。' }).waitFor();
  assert.equal(server.sql('SELECT zone FROM user_roveva WHERE user_no=1').trim(), '1');
  assert.deepEqual(page.errors, []);
  await page.close();
});
