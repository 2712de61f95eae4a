// The holidays screen against the real server: a drag over a week, the national
// import falling back to the built-in data, weekends, a copied 29 February, the
// capacity line, and the attendance-only kinds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null, browser = null;

before(async () => {
  server = await Server.start();
  await setupAdmin(server, ADMIN);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function openHolidays(width, height) {
  const page = await signedInPage(browser, server, ADMIN, '#roveva/holidays', width, height);
  await page.locator('section[data-view="roveva/holidays"]:not([hidden]) #hd-status', { hasText: '同步卡機時會寫入' }).waitFor();
  page.on('dialog', (d) => { page.lastDialog = d.message(); d.accept(); });
  return page;
}

const holidays = (like) => server.sql(`SELECT date FROM holiday_dates WHERE date LIKE '${like}' ORDER BY date;`).trim();
const setAttendance = (on) => server.sql(`INSERT OR REPLACE INTO app_settings(key,value) VALUES('module_attendance','${on ? 'on' : 'off'}');`);

async function showYear(page, year) {
  for (let i = 0; i < 5 && Number(await page.textContent('#hd-year')) !== year; i++) {
    await page.click(Number(await page.textContent('#hd-year')) < year ? '#hd-next' : '#hd-prev');
  }
  assert.equal(Number(await page.textContent('#hd-year')), year);
}

// Runs `action` and waits for the page's reload after its save or delete.
async function settled(page, action) {
  const reloaded = page.waitForResponse((r) => r.url().endsWith('/api/holidays'));
  await action();
  await reloaded;
}

async function dragOver(page, from, to) {
  const a = await page.locator(`[data-hd-date="${from}"]`).boundingBox();
  const b = await page.locator(`[data-hd-date="${to}"]`).boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 12 });
  await page.mouse.up();
}

test('a drag sets a week, a second drag clears it; the national import uses the built-in data', async () => {
  setAttendance(false);
  const page = await openHolidays(1280, 900);
  await showYear(page, 2027);
  assert.equal(await page.isHidden('input[name="hd-mode"][value="workday"]'), true);
  await settled(page, () => dragOver(page, '2027-03-07', '2027-03-13'));
  assert.equal(await page.textContent('#hd-count'), '7 天');
  assert.equal(holidays('2027-03-%').split('\n').length, 7);
  await page.screenshot({ path: screenshotPath('holidays-week.png'), fullPage: true });
  await settled(page, () => dragOver(page, '2027-03-07', '2027-03-13'));
  assert.equal(await page.textContent('#hd-count'), '0 天');
  assert.equal(holidays('2027-03-%'), '');

  await showYear(page, 2026);
  // Set-up seeds the attendance calendar; the import must add nothing to it.
  const calendarBefore = server.sql(`SELECT COUNT(*) FROM attendance_calendar;`).trim();
  await page.click('#hd-national');
  await page.locator('#hd-msg', { hasText: '已帶入 2026 年國定假日 22 天。（目前連不上線上來源，改用內建資料）' }).waitFor();
  assert.match(page.lastDialog, /^2026 年國定假日共 22 天（目前連不上線上來源，改用內建資料）\n\n要新增假日 22 天：/);
  assert.doesNotMatch(page.lastDialog, /補行上班日/);
  assert.equal(server.sql(`SELECT COUNT(*) FROM holiday_dates WHERE date LIKE '2026-%';`).trim(), '22');
  assert.equal(server.sql(`SELECT COUNT(*) FROM attendance_calendar;`).trim(), calendarBefore);
  await page.screenshot({ path: screenshotPath('holidays-national.png'), fullPage: true });
  await page.close();
});

test('weekends fill the window past the controllers capacity; a copied 29 February is left out', async () => {
  const page = await openHolidays(1280, 900);
  await page.click('#hd-weekends');
  await page.locator('#hd-msg', { hasText: /已把 \d+ 年的週六、週日 \d+ 天設為門禁假日。/ }).waitFor();
  await showYear(page, Number(await page.evaluate(() => HD.today.slice(0, 4))) + 1);
  await page.click('#hd-weekends');
  await page.locator('#hd-msg', { hasText: '設為門禁假日。' }).waitFor();
  await page.locator('#hd-over').waitFor({ state: 'hidden' });
  // A month of weekdays on top of the weekends passes what an E controller holds.
  const shown = await page.textContent('#hd-year');
  const month = Array.from({ length: 30 }, (_, i) => `('${shown}-06-${String(i + 1).padStart(2, '0')}','')`);
  server.sql(`INSERT OR IGNORE INTO holiday_dates(date,name) VALUES${month.join(',')};`);
  await page.reload();
  await page.locator('#hd-over', { hasText: '超過 E 系列卡機容量 120 天，只會寫入最近的 120 天（H 系列 120 天）。' }).waitFor();
  await page.screenshot({ path: screenshotPath('holidays-over-capacity.png'), fullPage: true });

  server.sql(`INSERT INTO holiday_dates(date,name) VALUES('2028-02-29','閏日'),('2028-03-01','');`);
  await page.reload();
  await page.locator('#hd-status', { hasText: '同步卡機時會寫入' }).waitFor();
  await showYear(page, 2029);
  await page.click('#hd-tools summary');
  await page.click('#hd-copy');
  await page.locator('#hd-msg', { hasText: '已從 2028 年複製 ' }).waitFor();
  assert.equal(server.sql(`SELECT COUNT(*) FROM holiday_dates WHERE date IN ('2029-02-28','2029-03-01','2029-02-29');`).trim(), '1');
  await page.close();
});

test('with attendance on, make-up days and rest days are offered and saved to the calendar; phone width', async () => {
  setAttendance(true);
  const page = await openHolidays(375, 812);
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1), false);
  await showYear(page, 2030);
  await page.check('input[name="hd-mode"][value="workday"]');
  await settled(page, () => page.click('[data-hd-date="2030-05-04"]'));
  await page.locator('.hd-row', { hasText: '補班' }).waitFor();
  await page.check('input[name="hd-mode"][value="rest"]');
  await settled(page, () => page.click('[data-hd-date="2030-05-06"]'));
  await page.locator('.hd-row', { hasText: '休假' }).waitFor();
  assert.equal(server.sql(`SELECT date||' '||kind FROM attendance_calendar WHERE date LIKE '2030-%' ORDER BY date;`).trim(),
    '2030-05-04 workday\n2030-05-06 rest');
  assert.equal(await page.isVisible('#hd-sync'), true);
  await page.screenshot({ path: screenshotPath('holidays-phone-attendance.png'), fullPage: true });
  await settled(page, () => page.click('[data-hd-remove="2030-05-06"]'));
  assert.equal(await page.textContent('#hd-count'), '1 天');
  assert.equal(server.sql(`SELECT COUNT(*) FROM attendance_calendar WHERE date LIKE '2030-%';`).trim(), '1');
  await page.close();
});
