// The lift floors page in a real browser against the real server and simulated
// E and H controllers: a new H car with floors for two persons written and read
// back (and a relay changed on the controller), the legacy floor file in Big5,
// picked persons, an E car kept on the computer only, phone width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null, browser = null;
const sims = {};

before(async () => {
  sims.h = await startControllerSim(['H', '127.0.0.7', '0', '2']);
  sims.e = await startControllerSim(['E', '127.0.0.8', '0', '1']);
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  const row = (s, node, name, model) => `('${s.address}@${node}','${s.address}',${node},'${name}','${model}')`;
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model)
      VALUES${row(sims.e, 1, '大廳 E', 'E')},${row(sims.h, 2, '電梯機', 'H')};
    INSERT INTO users(user_no,name) VALUES(1,'王小明'),(2,'李小華'),(3,'陳大文');
    INSERT INTO user_roveva(user_no,mode,zone,group_id) SELECT 1,1,1,id FROM roveva_groups WHERE builtin='all';
    INSERT INTO user_roveva(user_no,mode,zone,group_id) SELECT 2,1,1,id FROM roveva_groups WHERE builtin='all';
    INSERT INTO user_roveva(user_no,mode,zone,group_id) SELECT 3,0,1,id FROM roveva_groups WHERE builtin='all';`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  Object.values(sims).forEach((s) => s.stop());
});

async function liftsPage(width, height) {
  const page = await signedInPage(browser, server, ADMIN, '#roveva/lifts', width, height);
  page.on('dialog', (d) => d.accept());
  await page.locator('section[data-view="roveva/lifts"]:not([hidden])').waitFor();
  await page.locator('#lf-tabs [data-car="new"]').waitFor();
  return page;
}

const msg = (page) => page.textContent('#lf-msg');
// The message once the running text ("… 中…") has given way to the outcome.
async function outcome(page) {
  await page.waitForFunction(() => !/中…/.test(document.getElementById('lf-msg').textContent), null, { timeout: 120000 });
  return { text: await msg(page), bad: await page.locator('#lf-msg.bad').count() > 0 };
}
const floorsOf = (pos) => server.sql(`SELECT COALESCE(lift_floors,'') FROM users WHERE user_no=${pos}`).trim();

async function noSideScroll(page) {
  const [scroll, client] = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
  assert.ok(scroll <= client, `page scrolls sideways: ${scroll} > ${client}`);
}

// Big5 bytes of a text, through the reverse of the platform's Big5 decoder.
function big5(text) {
  const table = new Map(), dec = new TextDecoder('big5');
  for (let lead = 0x81; lead <= 0xFE; lead++) {
    for (let trail = 0x40; trail <= 0xFE; trail++) {
      if (trail > 0x7E && trail < 0xA1) continue;
      const ch = dec.decode(Uint8Array.from([lead, trail]));
      if (ch.length === 1 && ch !== '\uFFFD' && !table.has(ch)) table.set(ch, [lead, trail]);
    }
  }
  const out = [];
  for (const ch of text) {
    if (ch.charCodeAt(0) < 0x80) out.push(ch.charCodeAt(0));
    else if (table.has(ch)) out.push(...table.get(ch));
    else throw new Error('no Big5 for ' + ch);
  }
  return Buffer.from(out);
}

test('an H car: floors for two persons, rename, save, write, read back, a relay changed on the controller', async () => {
  const page = await liftsPage(1280, 900);
  await page.locator('#lf-empty', { hasText: '還沒有電梯。按「新增電梯」，選一台 E 或 H 系列卡機。' }).waitFor();
  await page.screenshot({ path: screenshotPath('lifts-empty.png'), fullPage: true });
  assert.equal(await page.evaluate(() => AUTH.hw.lifts), false);

  await page.click('#lf-tabs [data-car="new"]');
  // A new car starts on the free H controller, one board, default labels.
  assert.equal(await page.inputValue('#lf-dev'), sims.h.address + '@2');
  assert.equal(await page.inputValue('#lf-name'), '電梯 1');
  assert.equal(await page.inputValue('#lf-boards'), '1');
  assert.equal(await page.locator('#lf-grid [data-relay]').count(), 16);
  assert.equal(await page.textContent('#lf-grid [data-relay="16"] .lf-label'), 'FL16');
  assert.equal(await page.isDisabled('#lf-export'), true);
  assert.equal(await page.isDisabled('#lf-write'), true);

  await page.click('#lf-head [data-act="rename"]');
  await page.fill('[data-label="1"]', '1F');
  await page.press('[data-label="1"]', 'Enter');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.label), '2');
  await page.fill('[data-label="2"]', '2F');
  await page.fill('[data-label="3"]', ' 3F ');
  await page.fill('[data-label="4"]', '');
  await page.press('[data-label="4"]', 'Tab');
  assert.equal(await page.inputValue('[data-label="4"]'), 'FL4');
  await page.click('#lf-head [data-act="rename"]');
  assert.equal(await page.textContent('#lf-grid [data-relay="3"] .lf-label'), '3F');

  assert.match(await page.textContent('#lf-head'), /001 王小明沒有樓層/);
  await page.click('#lf-grid [data-relay="1"]');
  await page.click('#lf-grid [data-relay="2"]');
  assert.match(await page.textContent('#lf-head'), /已選 2 層/);
  await page.click('#lf-list [data-pos="2"] .lf-name');
  await page.click('#lf-grid [data-relay="3"]');
  assert.equal(await page.textContent('#lf-dirty'), '未儲存 2 位');
  assert.equal(await page.textContent('#lf-write'), '寫入這位');
  await page.fill('#lf-name', 'A 棟電梯');
  await page.screenshot({ path: screenshotPath('lifts-editing.png'), fullPage: true });

  await page.click('#lf-save');
  await page.locator('#lf-ask', { hasText: '已儲存。要把這 2 位寫入卡機「電梯機」嗎？' }).waitFor();
  assert.match(await page.textContent('#lf-tabs'), /A 棟電梯 H · 16 路/);
  // The first car turns the menu's lift flag on.
  assert.equal(await page.evaluate(() => AUTH.hw.lifts), true);
  assert.deepEqual([floorsOf(1), floorsOf(2), floorsOf(3)], ['1F,2F', '3F', '']);
  assert.equal(await page.isDisabled('#lf-export'), false);
  // 陳大文 has access switched off: marked, and told so.
  await page.locator('#lf-list [data-pos="3"] .lf-warn').waitFor();
  await page.screenshot({ path: screenshotPath('lifts-saved-ask.png'), fullPage: true });

  await page.click('#lf-ask [data-ask="yes"]');
  assert.match(await msg(page), /^寫入 這 2 位 中…/);
  const wrote = await outcome(page);
  assert.equal(wrote.bad, false, wrote.text);
  assert.equal(server.sql(`SELECT user_no||':'||bits FROM lift_applied ORDER BY user_no`).trim().split('\n').join(' '), '1:3 2:4');

  await page.click('#lf-list [data-pos="1"] .lf-name');
  await page.click('#lf-read');
  await page.locator('#lf-msg', { hasText: '讀回 001 王小明：卡機和電腦相符。' }).waitFor();

  // Someone changed the relay table on the controller: only relay 1 is left.
  await sims.h.send('lift 1 1');
  await page.click('#lf-read');
  await page.locator('#lf-panel', { hasText: '用戶 001：卡機和電腦不同' }).waitFor();
  const row = await page.$$eval('#lf-panel tbody tr td', (tds) => tds.map((td) => td.textContent));
  assert.deepEqual(row, ['001 王小明', '1F 2F', '1F']);
  assert.equal(await page.locator('#lf-grid .lf-relay.diff').count(), 1);
  assert.equal(await page.getAttribute('#lf-grid .lf-relay.diff', 'data-relay'), '2');
  await page.screenshot({ path: screenshotPath('lifts-read-diff.png'), fullPage: true });
  // Reading stores nothing.
  assert.equal(floorsOf(1), '1F,2F');

  await page.click('#lf-list [data-pos="3"] .lf-name');
  assert.match(await page.textContent('#lf-head'), /陳大文的門組沒有這部電梯（或設成不可通行），勾了也搭不了。到人員頁改門組 ›/);
  await page.click('#lf-write');
  const blocked = await outcome(page);
  assert.equal(blocked.bad, false, blocked.text);
  assert.match(blocked.text, /；這位的門組沒有這部電梯，卡機上是無樓層$/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the legacy floor file: a Big5 file imported, a file without the header refused', async () => {
  const page = await liftsPage(1280, 900);
  await page.locator('#lf-tabs [data-car].active', { hasText: 'A 棟電梯' }).waitFor();
  const labels2 = Array.from({ length: 16 }, (_, i) => (i === 7 ? '頂樓' : '')).join(',');
  const labels3 = Array.from({ length: 16 }, (_, i) => (i === 7 ? '屋頂' : '')).join(',');
  const text = ['EANF,01,B 棟電梯,0,7,0,1,  #Elevator ID,Name,Area,Node,Subnode,Flags',
    'L0116,大廳,2F,三樓,FL4,FL5,FL6,FL7,FL8,FL9,FL10,FL11,FL12,FL13,FL14,FL15,FL16,  #Floor 01 ~ 16 Label Name',
    `L1732,${labels2}`, `L3348,${labels3}`, 'U00001,大廳,頂樓,屋頂,', 'U00002,三樓,', 'U00009,大廳,', 'U00003,地下室,', ''].join('\r\n');
  const bytes = big5(text);
  assert.throws(() => new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  await page.setInputFiles('#lf-file', { name: 'LiftFloor01.txt', mimeType: 'text/plain', buffer: bytes });
  const preview = page.locator('#lf-panel');
  await preview.locator('h3', { hasText: '匯入預覽：LiftFloor01.txt' }).waitFor();
  const items = await preview.locator('li').allTextContents();
  assert.deepEqual(items, [
    '電梯名稱「B 棟電梯」；檔案站號 7，和這部電梯的卡機（站號 2）不同，請確認是這部電梯',
    '各路名稱：照檔案；檔案用到第 40 路，H 系列最多 32 路，超過的不匯入',
    '用戶：1 位會變更（檔案共 4 位）；9 系統沒有這個位置，略過；不認得的樓層名稱 地下室，略過',
  ]);
  await page.screenshot({ path: screenshotPath('lifts-import-preview.png'), fullPage: true });
  // Nothing changes before 套用.
  assert.equal(await page.inputValue('#lf-boards'), '1');
  await preview.locator('[data-panel="apply"]').click();
  assert.equal(await msg(page), '已匯入：1 位變更，按「儲存」才存。');
  assert.equal(await page.inputValue('#lf-boards'), '2');
  assert.equal(await page.inputValue('#lf-name'), 'B 棟電梯');
  assert.equal(await page.locator('#lf-grid [data-relay]').count(), 32);
  assert.equal(await page.textContent('#lf-grid [data-relay="24"] .lf-label'), '頂樓');
  assert.equal(await page.textContent('#lf-grid [data-relay="1"] .lf-label'), '大廳');
  assert.match(await page.textContent('#lf-head'), /001 王小明已選 2 層/);
  await page.click('#lf-save');
  await page.locator('#lf-ask', { hasText: '已儲存。要把 001 王小明 寫入卡機「電梯機」嗎？' }).waitFor();
  await page.click('#lf-ask [data-ask="no"]');
  assert.equal(await msg(page), '已儲存（只存電腦）。之後按「寫入這位」才會寫到卡機。');
  // The renames travel into the people's lists.
  assert.deepEqual([floorsOf(1), floorsOf(2)], ['大廳,頂樓', '三樓']);

  // The exported file reads back as it was saved: nothing to change.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#lf-export')]);
  assert.equal(download.suggestedFilename(), 'LiftFloor01.txt');
  assert.equal(await msg(page), '已匯出 LiftFloor01.txt（701 格式）。');
  const exported = fs.readFileSync(await download.path());
  await page.setInputFiles('#lf-file', { name: 'LiftFloor01.txt', mimeType: 'text/plain', buffer: exported });
  await preview.locator('li', { hasText: '用戶：0 位會變更（檔案共 2 位）' }).waitFor();
  assert.equal(await preview.locator('li').first().textContent(), '電梯名稱「B 棟電梯」；檔案站號 2');
  await preview.locator('[data-panel="close"]').click();

  // Fewer boards drop relays 17 and above from the labels and every selection.
  await page.selectOption('#lf-boards', '1');
  assert.equal(await page.locator('#lf-grid [data-relay]').count(), 16);
  assert.match(await page.textContent('#lf-head'), /001 王小明已選 1 層/);
  await page.selectOption('#lf-boards', '2');
  assert.equal(await page.textContent('#lf-grid [data-relay="24"] .lf-label'), 'FL24');

  await page.setInputFiles('#lf-file', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('U00001,1F,\r\nhello\r\n') });
  await page.locator('#lf-msg.bad', { hasText: '這不是 701 電梯檔（找不到 EANF 開頭的那一行）' }).waitFor();
  assert.equal(await page.isHidden('#lf-panel'), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an E car is kept on the computer only: write and read disabled', async () => {
  const page = await liftsPage(1280, 900);
  await page.locator('#lf-tabs [data-car].active').waitFor();
  await page.click('#lf-tabs [data-car="new"]');
  // The H controller serves a car already: offered, but not to choose.
  assert.equal(await page.inputValue('#lf-dev'), sims.e.address + '@1');
  const used = page.locator(`#lf-dev option[value="${sims.h.address}@2"]`);
  assert.equal(await used.textContent(), '電梯機（H 系列，站號 2） 已用');
  assert.equal(await used.evaluate((o) => o.disabled), true);
  assert.deepEqual(await page.$$eval('#lf-boards option', (o) => o.map((x) => x.textContent)), ['1 片', '2 片', '3 片', '4 片']);
  await page.locator('#lf-settings', { hasText: 'E 系列樓層寫入尚未驗證，只存電腦' }).waitFor();
  await page.fill('#lf-name', ' ');
  await page.click('#lf-save');
  await page.locator('#lf-msg.bad', { hasText: '請填電梯名稱。' }).waitFor();
  await page.fill('#lf-name', '貨梯');
  await page.click('#lf-head [data-act="rename"]');
  await page.fill('[data-label="2"]', 'FL1 ');
  await page.click('#lf-save');
  await page.locator('#lf-msg.bad', { hasText: '「FL1」重複了，每一路的名稱要不一樣。' }).waitFor();
  assert.equal(server.sql(`SELECT count(*) FROM lift_cars`).trim(), '1');
  assert.equal(await page.locator('#lf-grid [data-label]').count(), 0);
  await page.click('#lf-head [data-act="rename"]');
  await page.fill('[data-label="2"]', 'FL2');
  await page.click('#lf-head [data-act="rename"]');
  await page.click('#lf-grid [data-relay="1"]');
  await page.click('#lf-save');
  await page.locator('#lf-msg', { hasText: '已儲存（只存電腦；E 系列樓層寫入尚未驗證）。' }).waitFor();
  assert.match(await page.textContent('#lf-tabs'), /貨梯 E · 16 路/);
  for (const b of ['#lf-write', '#lf-read']) {
    assert.equal(await page.isDisabled(b), true, b);
    assert.equal(await page.getAttribute(b, 'title'), 'E 系列樓層寫入尚未驗證');
  }
  assert.deepEqual(floorsOf(1).split(',').sort(), ['FL1', '大廳', '頂樓']);
  await page.screenshot({ path: screenshotPath('lifts-e-car.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('phone width: picked persons edited together, no sideways scroll', async () => {
  const page = await liftsPage(375, 800);
  await page.locator('#lf-tabs [data-car].active').waitFor();
  await page.click('#lf-tabs [data-car]:has-text("B 棟電梯")');
  await page.locator('#lf-name').waitFor();
  await noSideScroll(page);
  await page.screenshot({ path: screenshotPath('lifts-phone.png'), fullPage: true });

  // The search field: Enter takes the first match, arrows step through the shown rows.
  await page.fill('#lf-q', '李');
  assert.equal(await page.textContent('#lf-count'), '1 位');
  await page.press('#lf-q', 'Enter');
  assert.match(await page.textContent('#lf-head'), /^002 李小華/);
  await page.fill('#lf-q', '');
  await page.press('#lf-q', 'ArrowDown');
  assert.match(await page.textContent('#lf-head'), /^003 陳大文/);
  await page.check('#lf-has');
  assert.deepEqual(await page.$$eval('#lf-list .lf-row', (r) => r.map((x) => x.dataset.pos)), ['1', '2']);
  await page.uncheck('#lf-has');
  await page.click('#lf-list [data-pos="1"] .lf-name');

  // Shift on a pick box picks the run from the last one picked.
  await page.check('#lf-list [data-pick="1"]');
  await page.click('#lf-list [data-pick="3"]', { modifiers: ['Shift'] });
  assert.match(await page.textContent('#lf-head'), /勾選的 3 位/);
  await page.click('#lf-head [data-act="unpick"]');
  assert.equal(await page.textContent('#lf-write'), '寫入這位');

  await page.check('#lf-list [data-pick="1"]');
  await page.check('#lf-list [data-pick="2"]');
  assert.match(await page.textContent('#lf-head'), /勾選的 2 位/);
  assert.equal(await page.textContent('#lf-write'), '寫入勾選 2 位');
  // 大廳 is 001's only: partly on for the two.
  assert.equal(await page.textContent('#lf-grid [data-relay="1"] .lf-part'), '1/2');
  await page.click('#lf-grid [data-relay="5"]');
  assert.equal(await msg(page), 'FL5：勾選的 2 位已加上，按「儲存」才存。');
  assert.equal(await page.getAttribute('#lf-grid [data-relay="5"]', 'aria-pressed'), 'true');
  await page.click('#lf-grid [data-relay="5"]');
  assert.equal(await msg(page), 'FL5：勾選的 2 位已拿掉，按「儲存」才存。');
  await page.click('#lf-head [data-act="spread"]');
  assert.equal(await msg(page), '已把 001 的樓層套到 1 位，按「儲存」才存。');
  assert.equal(await page.textContent('#lf-dirty'), '未儲存 1 位');
  await noSideScroll(page);
  await page.screenshot({ path: screenshotPath('lifts-phone-picked.png'), fullPage: true });
  // Writing is refused while the working copy is unsaved.
  await page.click('#lf-write');
  assert.equal(await msg(page), '有未儲存的變更，請先按「儲存」。');
  // Leaving through a tab asks first; declining keeps the changes.
  page.removeAllListeners('dialog');
  const asked = [];
  page.on('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
  await page.click('#lf-tabs [data-car]:has-text("貨梯")');
  assert.deepEqual(asked, ['電梯設定有未儲存的變更，要放棄嗎？']);
  assert.equal(await page.inputValue('#lf-name'), 'B 棟電梯');
  assert.equal(await page.textContent('#lf-dirty'), '未儲存 1 位');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the department filter lists the tree: siblings by order then name, numbers as numbers', async () => {
  const page = await liftsPage(1280, 900);
  await page.locator('#lf-tabs [data-car].active').waitFor();
  const got = await page.evaluate(() => {
    const kept = LF.data.depts;
    LF.data.depts = [{ id: 1, name: '業務', parent_id: 0, sort: 2 }, { id: 2, name: '10 組', parent_id: 1, sort: 0 },
      { id: 3, name: '9 組', parent_id: 1, sort: 0 }, { id: 4, name: '研發', parent_id: 0, sort: 1 }, { id: 5, name: '孤兒', parent_id: 99, sort: 3 }];
    const doc = document.createElement('select');
    doc.innerHTML = lfDeptOptions();
    const out = { options: Array.from(doc.options).map((o) => o.value + ':' + o.textContent), under: lfDeptSet(1) };
    LF.data.depts = kept;
    return out;
  });
  assert.deepEqual(got.options, [':全部部門', '4:研發', '1:業務', '3:　9 組', '2:　10 組', '5:孤兒', '0:（未指派）']);
  assert.deepEqual(got.under.sort(), [1, 2, 3]);
  await page.close();
});

test('the person page floor box follows access and group, writes the person, leads to the lift page', async () => {
  let page = await signedInPage(browser, server, ADMIN, '#people/person?u=3', 1280, 900);
  let cars = page.locator('#per-lift-cars');
  await cars.locator('li', { hasText: 'B 棟電梯' }).waitFor();
  assert.deepEqual(await cars.locator('li').allTextContents(), ['B 棟電梯：不可通行，不能搭', '貨梯：不可通行，不能搭']);
  await page.selectOption('#per-mode', '1');
  assert.deepEqual(await cars.locator('li').allTextContents(), ['B 棟電梯：沒有樓層', '貨梯：沒有樓層']);
  await page.check('#per-lift input[value="三樓"]');
  assert.equal(await cars.locator('li').first().textContent(), 'B 棟電梯：三樓');
  await page.screenshot({ path: screenshotPath('lifts-person-box.png'), fullPage: true });

  assert.deepEqual(page.errors, []);
  await page.close();

  page = await signedInPage(browser, server, ADMIN, '#people/person?u=1', 1280, 900);
  cars = page.locator('#per-lift-cars');
  await cars.locator('li', { hasText: 'B 棟電梯' }).waitFor();
  assert.equal(await cars.locator('li').first().textContent(), 'B 棟電梯：大廳、頂樓');
  await page.click('#per-lift-write');
  await page.locator('#per-lift-msg', { hasText: '貨梯：' }).waitFor({ timeout: 120000 });
  const result = await page.textContent('#per-lift-msg');
  assert.match(result, /^B 棟電梯：.+；貨梯：E 系列/);
  assert.equal(server.sql(`SELECT bits FROM lift_applied WHERE user_no=1`).trim(), String(1 | (1 << 23)));

  await page.click('#per-lift-edit');
  await page.locator('section[data-view="roveva/lifts"]:not([hidden])').waitFor();
  await page.locator('#lf-list .lf-row.active[data-pos="1"]').waitFor();
  assert.match(await page.textContent('#lf-head'), /001 王小明已選 2 層/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a controller link opens its car; deleting a car keeps the people\'s floors', async () => {
  const page = await signedInPage(browser, server, ADMIN, `#roveva/lifts?device=${encodeURIComponent(sims.e.address + '@1')}`, 1280, 900);
  await page.locator('#lf-tabs [data-car].active', { hasText: '貨梯' }).waitFor();
  await page.click('#lf-delete');
  await page.locator('#lf-panel', { hasText: '刪除電梯「貨梯」？' }).waitFor();
  assert.match(await page.textContent('#lf-panel'), /只刪電腦上的設定；卡機上的樓層不會清除，人員的樓層保留。/);
  await page.screenshot({ path: screenshotPath('lifts-delete.png'), fullPage: true });
  await page.click('#lf-panel [data-panel="delete"]');
  await page.locator('#toast', { hasText: '已刪除電梯設定' }).waitFor();
  await page.locator('#lf-tabs [data-car].active', { hasText: 'B 棟電梯' }).waitFor();
  assert.equal(await page.locator('#lf-tabs [data-car]', { hasText: '貨梯' }).count(), 0);
  assert.equal(server.sql(`SELECT count(*) FROM lift_cars`).trim(), '1');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the controller drawer leads to the lift page: its car, or a new car on it', async () => {
  const page = await signedInPage(browser, server, ADMIN, `#roveva/settings?device=${encodeURIComponent(sims.h.address + '@2')}`, 1280, 900);
  const entry = page.locator('#cd-drawer:not([hidden]) #cd-dr-lift:not([hidden])');
  await entry.waitFor();
  assert.equal(await entry.textContent(), '電梯樓層');
  await page.click('#cd-dr-close');
  await page.goto(server.base + `/#roveva/settings?device=${encodeURIComponent(sims.e.address + '@1')}`);
  await page.locator('#cd-drawer:not([hidden]) #cd-dr-lift:not([hidden])', { hasText: '設為電梯卡機' }).waitFor();
  await page.click('#cd-dr-lift');
  await page.locator('section[data-view="roveva/lifts"]:not([hidden])').waitFor();
  await page.locator('#lf-tabs [data-car="new"].active').waitFor();
  assert.equal(await page.inputValue('#lf-dev'), sims.e.address + '@1');
  assert.equal(await page.inputValue('#lf-name'), '電梯 2');
  assert.deepEqual(page.errors, []);
  await page.close();
});
