// The rooms page against the real server and a simulated H-series power saver on
// loopback: a card put in shows up by the long poll, floors sort high to low and
// the layout is saved, filters hide the drag handles.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null;
let browser = null;
let sim = null;

before(async () => {
  sim = await startControllerSim(['H', '127.0.0.4', '0', '1']);
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  // Room 101 is the simulator; the others sit on addresses nobody answers.
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model,power_saver,area,door_name) VALUES
      ('${sim.address}@1','${sim.address}',1,'節電器A','H',1,'1F','101'),
      ('127.0.0.5:9@1','127.0.0.5:9',1,'節電器B','H',1,'B1','B01'),
      ('127.0.0.6:9@1','127.0.0.6:9',1,'節電器C','H',1,'3F','301'),
      ('127.0.0.7:9@1','127.0.0.7:9',1,'節電器D','H',1,'2F','201');`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (sim) sim.stop();
});

async function roomsPage(width) {
  const page = await signedInPage(browser, server, ADMIN, '#rooms/list', width, 900);
  await page.locator('#rms-body .rms-card').first().waitFor();
  return page;
}
const floorOrder = (page) => page.locator('#rms-body [data-floor-row]').evaluateAll((l) => l.map((e) => e.dataset.floorRow));
const card = (page, room) => page.locator('#rms-body .rms-card', { has: page.locator('.rms-no', { hasText: room }) });

test('a card put into the power saver shows 用電中 by the long poll', async () => {
  const page = await roomsPage(1280);
  assert.match(await page.textContent('#rms-summary'), /^共 4 間 · 節電器紀錄即時連動$/);
  assert.match(await card(page, '101').textContent(), /尚無紀錄/);
  await sim.send('swipe 65537 49 1');
  await card(page, '101').locator('.rms-state', { hasText: '［用電中］' }).waitFor({ timeout: 30000 });
  // The simulator's power-saver event names no card holder.
  assert.match(await card(page, '101').textContent(), /［用電中］未綁定姓名\d\d:\d\d 起/);
  assert.match(await page.textContent('#rms-filters [data-filter="occupied"]'), /用電中 1/);
  await page.screenshot({ path: screenshotPath('rooms-occupied.png'), fullPage: true });

  // A filter shows fewer rooms and says so; a room opens the people list.
  await page.click('#rms-filters [data-filter="occupied"]');
  assert.match(await page.textContent('#rms-summary'), / · 目前顯示 1 間$/);
  await card(page, '101').click();
  await page.waitForFunction(() => location.hash === '#people/list?q=101');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('floors 1F, B1, 3F, 2F sort high to low as 3F, 2F, 1F, B1 and the layout is saved', async () => {
  const page = await roomsPage(375);
  await page.click('#rms-edit');
  await page.locator('#rms-sort-floors:visible').waitFor();
  await page.click('#rms-sort-floors');
  await page.locator('#toast', { hasText: '已儲存排列順序' }).waitFor();
  assert.deepEqual(await floorOrder(page), ['3F', '2F', '1F', 'B1']);
  assert.equal(server.sql("SELECT json_extract(value,'$.floors') FROM app_settings WHERE key='rooms_layout'").trim(), '["3F","2F","1F","B1"]');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 1, `no sideways scrolling (${overflow}px)`);
  await page.screenshot({ path: screenshotPath('rooms-edit-375.png'), fullPage: true });

  // No dragging while a search is active.
  assert.ok(await page.locator('#rms-body [draggable="true"]').count() > 0);
  await page.fill('#rms-q', '30');
  assert.equal(await page.locator('#rms-body [draggable="true"]').count(), 0);
  assert.equal(await page.isVisible('#rms-drag-note'), true);
  await page.fill('#rms-q', '');

  // "儲存全部" takes the typed room number.
  await page.fill('#rms-body [data-room="127.0.0.6:9@1"]', '302');
  await page.click('#rms-save-all');
  await page.locator('#rms-edit:visible').waitFor();
  assert.equal(server.sql("SELECT door_name FROM configured_devices WHERE device_key='127.0.0.6:9@1'").trim(), '302');
  assert.deepEqual(page.errors, []);
  await page.close();
});
