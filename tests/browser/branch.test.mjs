// The branch screens in a real browser: a branch host whose pairing file makes
// the whole page the link status (and which falls back to the normal interface
// when the pairing goes away), and a head office's branch dialog with a code
// shown once and a locked link switch; a branch door on the remote door wall.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Server, freePort, launchBrowser, screenshotPath, setupAdmin, signedInPage } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let hq = null, host = null, browser = null;

before(async () => {
  hq = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  host = await Server.start();
  await setupAdmin(hq, ADMIN);
  await setupAdmin(host, ADMIN);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (hq) await hq.stop();
  if (host) await host.stop();
});

test('branch host screen replaces the page and leaves when the pairing is removed', async () => {
  const closed = await freePort();
  const file = path.join(path.dirname(host.db), 'branch_host.json');
  fs.writeFileSync(file, JSON.stringify({ hq: `http://127.0.0.1:${closed}`, token: 'f'.repeat(64), branch_id: 3,
    branch_name: 'Taipei', paired_at: 1798761600 }, null, 2), { mode: 0o600 });
  for (const [width, height, name] of [[1280, 800, 'branch-host.png'], [390, 844, 'branch-host-phone.png']]) {
    const page = await signedInPage(browser, host, ADMIN, '', width, height);
    await page.locator('#branch-host #bh-name', { hasText: 'Taipei' }).waitFor();
    assert.equal(await page.textContent('#bh-hq'), `http://127.0.0.1:${closed}`);
    assert.equal(await page.textContent('#bh-paired'), '2027-01-01 08:00');
    await page.locator('#bh-detail', { hasText: '秒後重新連線' }).waitFor({ timeout: 15000 });
    assert.equal(await page.textContent('#bh-badge'), '重新連線中');
    await page.screenshot({ path: screenshotPath(name), fullPage: true });
    assert.deepEqual(page.errors, []);
    await page.close();
  }
  const page = await signedInPage(browser, host, ADMIN, '', 1280, 800);
  await page.locator('#branch-host').waitFor();
  fs.rmSync(file);
  await page.locator('#branch-host').waitFor({ state: 'detached', timeout: 8000 });
  await page.locator('#modules').waitFor({ state: 'attached' });
  await page.close();
});

test('head office dialog: the code shown once, the switch locked before registration', async () => {
  for (const [width, height, name] of [[1280, 900, 'branches.png'], [390, 844, 'branches-phone.png']]) {
    const page = await signedInPage(browser, hq, ADMIN, '#system/devices', width, height);
    await page.locator('#br-open').click();
    await page.locator('#br-dialog[open] #br-summary', { hasText: '共' }).waitFor();
    assert.equal(await page.isDisabled('#br-switch'), true);
    assert.match(await page.textContent('#br-lock'), /這台還沒註冊雲端服務/);
    const branchName = 'Taipei' + width;
    await page.fill('#br-name', branchName);
    await page.click('#br-add');
    const code = await page.locator('#br-code-text').textContent();
    assert.match(code, /^[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}$/);
    assert.match(await page.textContent('#br-code'), /請在 30 分鐘內，到分店主機輸入這串配對碼：/);
    assert.match(await page.textContent('#br-code'), /請先開啟分店連線/);
    await page.locator(`#br-rows tr:has-text("${branchName}")`, { hasText: '等待配對（配對碼 ' }).waitFor();
    await page.screenshot({ path: screenshotPath(name), fullPage: true });
    await page.click('#br-close');
    await page.locator('#br-open').click();
    assert.equal(await page.isHidden('#br-code'), true, 'the code is not shown again');
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('a door behind an offline branch shows its branch and reads no state', async () => {
  hq.sql(`INSERT INTO configured_devices(device_key,address,node,name,model,door_name,direction,area)
    VALUES('b1/127.0.0.5:1621@1','b1/127.0.0.5:1621',1,'分店機','E','分店大門','single','')`);
  const page = await signedInPage(browser, hq, ADMIN, '#roveva/remote', 1280, 900);
  const card = page.locator('#rm-walls [data-card="b1/127.0.0.5:1621@1"]');
  await card.waitFor();
  assert.match(await card.textContent(), /分店「Taipei1280」（分店主機離線）/);
  assert.match(await card.textContent(), /分店主機離線，未讀取狀態/);
  await card.locator('[data-rm-open][data-port="0"]').click();
  await page.locator('#rm-dialog[open] #rm-dlg-body', { hasText: '分店「Taipei1280」' }).waitFor();
  await page.screenshot({ path: screenshotPath('remote-branch.png') });
  assert.deepEqual(page.errors, []);
  await page.close();
});
