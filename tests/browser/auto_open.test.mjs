// The auto-open screen in a real browser against the real server and simulated
// controllers: an overnight slot written as two rows and read back as one, the
// switches step, copying to another door, the editor's refusals, phone width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null, browser = null;
const sims = {};

before(async () => {
  sims.e1 = await startControllerSim(['E', '127.0.0.4', '0', '1']);
  sims.e2 = await startControllerSim(['E', '127.0.0.5', '0', '2']);
  sims.h = await startControllerSim(['H', '127.0.0.6', '0', '3']);
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  const row = (s, node, name, model) => `('${s.address}@${node}','${s.address}',${node},'${name}','${model}')`;
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model)
      VALUES${row(sims.e1, 1, '大門', 'E')},${row(sims.e2, 2, '側門', 'E')},${row(sims.h, 3, '倉庫', 'H')};`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  Object.values(sims).forEach((s) => s.stop());
});

async function autoPage(width, height) {
  const page = await signedInPage(browser, server, ADMIN, '#roveva/auto', width, height);
  page.on('dialog', (d) => d.accept());
  await page.locator('section[data-view="roveva/auto"]:not([hidden])').waitFor();
  await page.locator('#ao-doors [data-door]').first().waitFor();
  return page;
}

test('slots compile, join and order their steps', async () => {
  const page = await autoPage(1280, 900);
  const got = await page.evaluate(() => {
    const slot = (start, stop, days) => ({ start, stop, ports: 3, days, rows: [] });
    const night = aoCompile([slot(1320, 360, 4)]);
    const back = aoSlotsOf(night.rows);
    const evening = aoCompile([slot(1080, 0, 124)]);
    const used = (c) => c.rows.filter(aoUsed).map((r) => [r.start, r.stop, r.days]);
    const on = [true, true, false, false, false, false], off = [false, true, false, false, false, false];
    const empty = night.rows.map(() => ({ start: 0, stop: 0, ports: 0, days: 0 }));
    return {
      night: used(night), back: back.map((s) => [s.start, s.stop, s.days, s.rows.length]),
      evening: used(evening), eveningText: aoSlotTimes(slot(1080, 0, 124)),
      same: aoCompile([slot(0, 0, 4)]).error, noDay: aoCompile([slot(60, 120, 0)]).error,
      offFirst: aoSteps(night.rows, empty, on, off).map((s) => s.kind),
      onLast: aoSteps(empty, night.rows, off, on).map((s) => s.kind),
      days: [254, 124, 130, 5, 1, 0, 255].map(aoDaysText),
    };
  });
  assert.deepEqual(got.night, [[1320, 1439, 4], [0, 360, 8]]);
  assert.deepEqual(got.back, [[1320, 360, 4, 2]]);
  assert.deepEqual(got.evening, [[1080, 1439, 124]]);
  assert.equal(got.eveningText, '18:00～24:00');
  assert.equal(got.same, '開始和結束不能相同');
  assert.equal(got.noDay, '請選星期');
  assert.deepEqual(got.offFirst, ['flags', 'row', 'row']);
  assert.deepEqual(got.onLast, ['row', 'row', 'flags']);
  assert.deepEqual(got.days, ['每天', '平日', '週末', '一＋假日', '假日', '未選星期', '每天＋假日']);
  await page.close();
});

test('an overnight slot is written as two rows, read back as one, and copied', async () => {
  const page = await autoPage(1280, 900);
  assert.equal(await page.isVisible('#ao-empty'), true);
  assert.match(await page.textContent('#ao-doors [disabled]'), /倉庫站號 3 · H 系列，此型號尚未支援/);
  await page.screenshot({ path: screenshotPath('auto-open-empty.png'), fullPage: true });

  await page.click(`[data-door="${sims.e1.address}@1"]`);
  await page.locator('#ao-state', { hasText: '和卡機一致' }).waitFor();
  await page.click('#ao-add');
  for (const day of ['3', '4', '5', '6']) await page.click(`.ao-slot-edit [data-day="${day}"]`);
  await page.fill('.ao-slot-edit [data-f="start"]', '22:00');
  await page.fill('.ao-slot-edit [data-f="stop"]', '06:00');
  await page.locator('#ao-slots', { hasText: '跨夜 · 佔 2 組' }).waitFor();
  const wasOn = await page.isChecked('[data-flag="0"]');
  if (!wasOn) await page.check('[data-flag="0"]');
  await page.screenshot({ path: screenshotPath('auto-open-edit.png'), fullPage: true });
  await page.click('#ao-write');
  const preview = await page.textContent('#ao-ask-body');
  assert.match(preview, /^卡機：大門・第 1 組：一　22:00～23:59　兩門・第 2 組：二　00:00～06:00　兩門/);
  assert.equal(preview.includes('主門自動開門：開'), !wasOn);
  await page.click('#ao-ask-ok');
  const steps = wasOn ? 2 : 3;
  await page.locator('#ao-msg', { hasText: `已寫入 ${steps} 項並讀回核對` }).waitFor();
  assert.equal(await page.textContent('#ao-state'), '和卡機一致');
  assert.equal(await page.textContent('#ao-count'), '已用 2／16 組');
  assert.equal(await page.locator('#ao-slots .ao-slot').count(), 1);
  assert.match(await page.textContent('#ao-slots'), /一　22:00～隔天 06:00　跨夜 · 佔 2 組　兩門/);
  assert.match(await page.textContent(`[data-door="${sims.e1.address}@1"]`), /站號 1 · 一 22:00～隔天 06:00/);
  await page.screenshot({ path: screenshotPath('auto-open-written.png'), fullPage: true });

  await page.click('#ao-copy');
  assert.match(await page.textContent('#ao-ask-body'), /^來源：大門 · 一 22:00～隔天 06:00/);
  await page.check(`#ao-ask-body [data-copy="${sims.e2.address}@2"]`);
  await page.click('#ao-ask-ok');
  await page.locator('#ao-copy-results', { hasText: '✓ 側門：已寫入' }).waitFor();
  await page.click('#ao-copy');
  await page.check(`#ao-ask-body [data-copy="${sims.e2.address}@2"]`);
  await page.click('#ao-ask-ok');
  await page.locator('#ao-copy-results', { hasText: '✓ 側門：本來就一樣，沒有寫入' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a table changed meanwhile and a controller gone silent stop the write', async () => {
  const page = await autoPage(1280, 900);
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/params/auto-open')) posts.push(r.postData()); });
  await page.click(`[data-door="${sims.e1.address}@1"]`);
  await page.locator('#ao-state', { hasText: '和卡機一致' }).waitFor();
  await page.click('#ao-add');
  await page.locator('#ao-state', { hasText: '未寫入 1 項變更' }).waitFor();
  await sims.e1.send('autoopen 9 600 660');
  await page.click('#ao-write');
  await page.click('#ao-ask-ok');
  await page.locator('#ao-msg', { hasText: '卡機時段已變更，請重新讀取後再編輯；未寫入' }).waitFor();
  assert.match(await page.textContent('#ao-msg'), /^第 3 組：平日　08:30～17:30　兩門：/);
  // The fresh read shows the keypad's row; the editor starts again from it.
  assert.match(await page.textContent('#ao-slots'), /日　10:00～11:00　兩門/);

  await page.click('#ao-add');
  await page.click('#ao-add');
  await page.locator('#ao-state', { hasText: '未寫入 2 項變更' }).waitFor();
  await page.click('#ao-write');
  await sims.e1.send('silence on');
  await page.click('#ao-ask-ok');
  await page.locator('#ao-msg.bad', { hasText: '重新讀回失敗' }).waitFor({ timeout: 60000 });
  assert.equal(posts.length, 2, 'one refused write, then one write and nothing after it');
  assert.match(await page.textContent('#ao-msg'), /^第 3 組：平日　08:30～17:30　兩門：.+；重新讀回失敗，請按「重新讀取」。$/);
  await sims.e1.send('silence off');
  await page.screenshot({ path: screenshotPath('auto-open-stopped.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the editor refuses a slot it cannot write, and fits a phone', async () => {
  const page = await autoPage(375, 812);
  await page.click(`[data-door="${sims.e2.address}@2"]`);
  await page.locator('#ao-state', { hasText: '和卡機一致' }).waitFor();
  await page.click('#ao-add');
  await page.fill('.ao-slot-edit [data-f="start"]', '08:00');
  await page.fill('.ao-slot-edit [data-f="stop"]', '08:00');
  await page.locator('#ao-state', { hasText: '開始和結束不能相同' }).waitFor();
  assert.equal(await page.isDisabled('#ao-write'), true);
  assert.equal(await page.isDisabled('#ao-copy'), true);
  const sideways = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
  assert.equal(sideways, false);
  await page.screenshot({ path: screenshotPath('auto-open-phone.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});
