// The remote door wall in a real browser against the real server and simulated E
// and H controllers: doors by area, status reads on Playwright's clock (none while
// the page is hidden), one open as exactly one 0x21 frame, a lost answer that is
// never retried, and a batch of three where the second door fails.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null, browser = null;
const sims = {};
const frames = {};

// Door command frames (0x21) the simulator received for station 1.
// Door opening pulses (0x21 with action 0x84) the simulator received for station 1;
// the status reads are 0x21 frames too, with action 0.
function doorFrames(name) { return (frames[name] || '').split('\n').filter((l) => /^RX 7E [0-9A-F]{2} 01 21 84 /.test(l)).length; }

async function until(check) {
  for (let i = 0; i < 60 && !check(); i++) await new Promise((r) => setTimeout(r, 50));
  return check();
}

before(async () => {
  for (const [name, series, ip] of [['front', 'E', '127.0.0.1'], ['side', 'E', '127.0.0.2'], ['store', 'H', '127.0.0.3']]) {
    sims[name] = await startControllerSim([series, ip, '0', '1']);
    frames[name] = '';
    sims[name].proc.stdout.on('data', (d) => { frames[name] += d; });
  }
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  const row = (s, name, model, door, dir, area) => `('${s.address}@1','${s.address}',1,'${name}','${model}','${door}','${dir}','${area}')`;
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model,door_name,direction,area) VALUES
    ${row(sims.front, '一號機', 'E', '大門', 'single', 'A 棟')}, ${row(sims.side, '二號機', 'E', '側門', 'in', 'A 棟')},
    ${row(sims.store, '三號機', 'H', '倉庫', 'single', 'B 棟')}, ${row({ address: '127.0.0.9:9' }, '舊機', 'X', '舊門', 'single', 'B 棟')};
    INSERT INTO configured_devices(device_key,address,node,name,model,retired_at) VALUES('127.0.0.8:9@1','127.0.0.8:9',1,'停用機','E',datetime('now'));`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  Object.values(sims).forEach((s) => s.stop());
});

const key = (s) => s.address + '@1';
const card = (page, s) => page.locator(`#rm-walls [data-card="${key(s)}"]`);

async function remotePage(width, height) {
  const page = await signedInPage(browser, server, ADMIN, '#roveva/remote', width, height, (p) => p.clock.install());
  await page.locator('section[data-view="roveva/remote"]:not([hidden]) .rm-card').first().waitFor();
  await page.clock.pauseAt(Date.now() + 1000);
  page.statusReads = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/door/status') page.statusReads.push(r.url()); });
  return page;
}

async function confirmWith(page, title) {
  await page.locator('#rm-dialog[open] #rm-title', { hasText: title }).waitFor();
  await page.click('#rm-confirm');
}

async function feedback(page) {
  await page.locator('#rm-feedback:not(:has-text("中…"))').waitFor();
  return page.textContent('#rm-feedback');
}

test('doors by area, status on the clock, one open as one 0x21 frame', async () => {
  const page = await remotePage(1280, 900);
  const heads = await page.$$eval('.rm-area-head', (hs) => hs.map((h) => h.textContent));
  assert.deepEqual(heads, ['A 棟 2 扇', 'B 棟 2 扇']);
  const doors = await page.$$eval('.rm-card .rm-pick b', (bs) => bs.map((b) => b.textContent));
  assert.deepEqual(doors, ['大門', '側門', '倉庫', '舊門']);
  assert.equal(await page.locator('#rm-walls', { hasText: '停用機' }).count(), 0);
  const old = page.locator('#rm-walls [data-card="127.0.0.9:9@1"]');
  assert.match(await old.textContent(), /此型號尚未支援/);
  assert.equal(await old.locator('[data-rm-pick]').isDisabled(), true);

  await page.clock.runFor(5000);
  await card(page, sims.front).locator('.rm-chip', { hasText: '門磁' }).waitFor();
  await card(page, sims.store).locator('.rm-chip', { hasText: /常開/ }).waitFor();
  assert.match(await card(page, sims.front).textContent(), /上鎖門磁 (Active|Inactive)狀態 \d\d:\d\d:\d\d/);
  assert.equal(page.statusReads.some((u) => u.includes('127.0.0.9')), false);
  await page.screenshot({ path: screenshotPath('remote-wall.png'), fullPage: true });

  await card(page, sims.front).locator('[data-rm-open][data-port="0"]').click();
  assert.equal(await page.textContent('#rm-dlg-body'), '・大門（1 · 一號機） 主門');
  assert.equal(await page.textContent('#rm-dlg-note'), '這會立即開啟實體門鎖（單次脈衝，依開門時間自動復歸）。確定要開門？');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'rm-cancel');
  await page.screenshot({ path: screenshotPath('remote-confirm.png') });
  const before = doorFrames('front');
  // Two quick confirmations send one command.
  await page.evaluate(() => { $('rm-confirm').click(); $('rm-confirm').click(); });
  assert.match(await feedback(page), /^已送出遠端開門（.*）。卡機回覆只代表命令送到，不等於門真的開了。$/);
  assert.equal(await until(() => doorFrames('front') - before === 1), true);

  // An arm on the E series says where its state shows.
  await card(page, sims.side).locator('.rm-menu summary').click();
  await card(page, sims.side).locator('[data-action="arm"]').click();
  assert.match(await page.textContent('#rm-dlg-body'), /E 系列只送主門；警戒狀態讀不回來，送出後請看進出紀錄是否出現「保全｜啟用」。$/);
  await page.click('#rm-cancel');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a lost answer is reported once and never retried; a batch of three with the second failing', async () => {
  const page = await remotePage(1280, 900);
  const opens = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/door/open') opens.push(r.postData()); });
  await sims.side.send('silence on');
  // The server gets the command, the browser never sees the answer.
  await page.route('**/api/door/open', async (route) => { await route.fetch(); await route.abort(); });
  const before = doorFrames('side');
  await card(page, sims.side).locator('[data-rm-open][data-port="0"]').click();
  await confirmWith(page, '遠端開門 · 確認');
  assert.equal(await feedback(page), '側門 進：未取得開門結果；命令可能已送達，請勿連續重試，先確認現場門鎖。');
  assert.equal(await page.getAttribute('#rm-feedback', 'class'), 'feedback bad');
  await page.unroute('**/api/door/open');
  await page.clock.runFor(10000);
  assert.equal(opens.length, 1);
  assert.equal(await until(() => doorFrames('side') - before === 1), true);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(doorFrames('side') - before, 1);
  await page.screenshot({ path: screenshotPath('remote-lost-answer.png'), fullPage: true });

  await page.click('#rm-pick-all');
  assert.equal(await page.textContent('#rm-batch-count'), '已選 3 扇門');
  await page.click('#rm-batch [data-rm-batch=""]');
  assert.match(await page.textContent('#rm-dlg-body'), /^共 3 扇門（逐台送出一次）：\n・大門（1 · 一號機） 主門\n・側門 進（1 · 二號機） 主門\n・倉庫（1 · 三號機） 主門\nH 系列開門不回讀門鎖狀態；請確認現場安全。$/);
  await page.click('#rm-confirm');
  const text = await feedback(page);
  assert.match(text, /^2／3 扇已送出；失敗：側門 進（沒拿到卡機回覆，命令可能已送達/);
  assert.doesNotMatch(text, /不等於門真的開了/);
  assert.equal(opens.length, 4);
  await sims.side.send('silence off');
  await page.screenshot({ path: screenshotPath('remote-batch.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a hidden page reads no status; the wall fits a phone', async () => {
  const page = await remotePage(375, 812);
  await page.clock.runFor(5000);
  await card(page, sims.front).locator('.rm-chip', { hasText: '門磁' }).waitFor();
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  const seen = page.statusReads.length;
  await page.clock.runFor(20000);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(page.statusReads.length, seen);
  await page.evaluate(() => { delete document.visibilityState; });
  await page.clock.runFor(5000);
  await until(() => page.statusReads.length > seen);
  assert.ok(page.statusReads.length > seen);
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1), false);
  await page.screenshot({ path: screenshotPath('remote-phone.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});
