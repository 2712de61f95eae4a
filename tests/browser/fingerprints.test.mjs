// The fingerprint screen in a real browser against the real server and simulated
// Fingerprint 9000 controllers: templates read into the vault, dispatched with
// an occupied target position skipped, and the screen without such a controller.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null, browser = null;
const sims = {};
const key = (s, node) => `${s.address}@${node}`;

before(async () => {
  sims.a = await startControllerSim(['E', '127.0.0.7', '0', '1', 'fp9000']);
  sims.b = await startControllerSim(['E', '127.0.0.8', '0', '2', 'fp9000']);
  sims.c = await startControllerSim(['E', '127.0.0.9', '0', '3']);
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  const row = (s, node, name, fp) => `('${key(s, node)}','${s.address}',${node},'${name}','E','${fp}')`;
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model,biometric)
      VALUES${row(sims.a, 1, '大門', 'fp')},${row(sims.b, 2, '側門', 'fp')},${row(sims.c, 3, '倉庫', 'none')};
    INSERT INTO users(user_no,name,card_tag) VALUES(1,'王小明',2601791679),(2,'李小華',2601791680),(3,'陳大同',2601791681);`);
  // Both controllers hold the people's cards; the source also their templates.
  for (const s of [sims.a, sims.b]) {
    await s.send('user 1 2601791679');
    await s.send('user 2 2601791680');
  }
  await sims.a.send('finger 1 2');
  await sims.a.send('finger 2 1');
  await sims.b.send('finger 2 1');
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  Object.values(sims).forEach((s) => s.stop());
});

async function fpPage(width, height) {
  const page = await signedInPage(browser, server, ADMIN, '#roveva/fingerprints', width, height);
  page.asked = [];
  page.on('dialog', (d) => { page.asked.push(d.message()); d.accept(); });
  await page.locator('section[data-view="roveva/fingerprints"]:not([hidden])').waitFor();
  await page.locator('#fp-list [data-user]').first().waitFor();
  await page.locator('#fp-sources input, #fp-sources .mut').first().waitFor();
  return page;
}

test('templates are read from the source and dispatched, an occupied position skipped', async () => {
  const page = await fpPage(1280, 900);
  assert.equal(await page.textContent('#fp-unsupported'), '另有1台不支援指紋');
  assert.equal(await page.isChecked(`[data-source="${key(sims.a, 1)}"]`), true);
  assert.equal(await page.isDisabled(`[data-target="${key(sims.a, 1)}"]`), true);
  assert.equal(await page.textContent('#fp-msg'), '先在左邊勾選人員。');
  await page.click('#fp-list [data-user="1"]');
  await page.click('#fp-list [data-user="2"]', { modifiers: ['Shift'] });
  assert.equal(await page.textContent('#fp-picked'), '已勾選 2 位');
  assert.equal(await page.textContent('#fp-read'), '從來源讀取 2 位');

  await page.click('#fp-read');
  assert.match(page.asked[0], /1-大門.*2 位[\s\S]*已保存的會以卡機目前的指紋更新。/);
  await page.locator('#fp-msg', { hasText: '已建立來源讀取與保存工作：2 位人員' }).waitFor();
  await page.locator('#fp-list [data-user="1"]', { hasText: '2枚' }).waitFor({ timeout: 30000 });
  await page.locator('#fp-list [data-user="2"]', { hasText: '1枚' }).waitFor({ timeout: 30000 });
  assert.match(await page.textContent('#fp-filters'), /全部 3已保存 2未保存 1/);
  await page.screenshot({ path: screenshotPath('fingerprints-saved.png'), fullPage: true });

  await page.check(`[data-target="${key(sims.b, 2)}"]`);
  assert.equal(await page.textContent('#fp-send'), '派送到 1 台');
  await page.click('#fp-send');
  await page.locator('#fp-msg', { hasText: '批次已建立並開始' }).waitFor();
  assert.match(page.asked[1], /可派送 2 筆到 1 台卡機[\s\S]*每筆寫入後讀回核對；目標位置已有指紋會略過、不覆寫。[\s\S]*確定開始？/);
  await page.locator('#fp-job', { hasText: '最新一批 #2 派送' }).waitFor();
  await page.waitForFunction(() => !/進行中/.test(document.getElementById('fp-job').textContent), null, { timeout: 30000 });
  const job = await page.textContent('#fp-job');
  assert.match(job, /成功 1/);
  assert.match(job, /#2李小華2-側門已略過/);
  await page.screenshot({ path: screenshotPath('fingerprints-dispatched.png'), fullPage: true });

  await page.click('#fp-job summary');
  await page.click('#fp-job [data-job="1"]');
  await page.locator('#fp-job', { hasText: '批次 #1 讀取' }).waitFor();
  await page.click('#fp-newest');
  await page.locator('#fp-job', { hasText: '最新一批 #2' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the screen fits a phone and says when no controller reads fingerprints', async () => {
  let page = await fpPage(375, 812);
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1), false);
  await page.screenshot({ path: screenshotPath('fingerprints-phone.png'), fullPage: true });
  await page.close();

  server.sql(`UPDATE configured_devices SET retired_at=datetime('now') WHERE device_key IN ('${key(sims.a, 1)}','${key(sims.b, 2)}');`);
  page = await fpPage(1280, 900);
  assert.equal(await page.textContent('#fp-sources'), '沒有支援指紋的卡機（需要 Fingerprint 9000 機型）。');
  assert.equal(await page.isDisabled('#fp-read'), true);
  await page.screenshot({ path: screenshotPath('fingerprints-none.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});
