// The camera screen in a real browser against the real server and ONVIF stand-ins:
// a camera added by its test shot, a four-channel NVR import, a scan whose known
// camera shows as imported, at desktop and phone width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath, setupAdmin, signedInPage as harnessPage } from './harness.mjs';
import { OnvifNvr, DiscoveryResponder } from './onvif_peer.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let server = null, browser = null, camera = null, nvr = null, discovery = null;

before(async () => {
  camera = await new OnvifNvr({ user: 'admin', pass: 'Cam#1', channels: 1 }).start();
  nvr = await new OnvifNvr({ user: 'admin', pass: 'Nvr#1', channels: 3 }).start();
  discovery = await new DiscoveryResponder([
    { name: 'Lobby_Cam', xaddr: `http://127.0.0.1:${camera.port}/onvif/device_service` },
  ]).start();
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1', VEKO_ROVEVA_CAMERA_DISCOVERY: `127.0.0.1:${discovery.port}` });
  await setupAdmin(server, ADMIN);
  server.sql(`INSERT INTO app_settings(key,value) VALUES('module_cameras','on') ON CONFLICT(key) DO UPDATE SET value=excluded.value;
    INSERT INTO configured_devices(device_key,address,node,name,model,door_name) VALUES('10.0.0.9:4370@1','10.0.0.9:4370',1,'大廳','E','正門');`);
  browser = await launchBrowser();
  // A real picture for the stand-ins, drawn by the browser itself.
  const draw = await browser.newPage();
  const data = await draw.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 320; c.height = 180;
    const g = c.getContext('2d');
    const grad = g.createLinearGradient(0, 0, 320, 180);
    grad.addColorStop(0, '#1e3a8a'); grad.addColorStop(1, '#38bdf8');
    g.fillStyle = grad; g.fillRect(0, 0, 320, 180);
    g.fillStyle = '#fff'; g.font = '28px sans-serif'; g.fillText('CAM', 120, 100);
    return c.toDataURL('image/jpeg', 0.8);
  });
  await draw.close();
  camera.jpeg = nvr.jpeg = Buffer.from(data.split(',')[1], 'base64');
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (camera) await camera.stop();
  if (nvr) await nvr.stop();
  if (discovery) discovery.stop();
});

async function signedInPage(width, height) {
  const page = await harnessPage(browser, server, ADMIN, '#roveva/cameras', width, height);
  await page.locator('section[data-view="roveva/cameras"]:not([hidden])').waitFor();
  await page.waitForFunction(() => /已用/.test(document.getElementById('cam-storage-text').textContent));
  return page;
}

test('an ONVIF camera is added by its test shot and an NVR by its channels', async () => {
  const page = await signedInPage(1280, 900);
  await page.click('#cam-add');
  await page.locator('#cam-editor[open]').waitFor();
  await page.fill('#cam-host', '127.0.0.1');
  await page.click('#cam-advanced summary');
  await page.fill('#cam-port', String(camera.port));
  await page.fill('#cam-pass', 'wrong');
  await page.click('#cam-probe');
  await page.locator('#cam-pass-msg', { hasText: '攝影機帳號或密碼錯誤' }).waitFor();
  await page.fill('#cam-pass', 'Cam#1');
  await page.click('#cam-probe');
  await page.locator('#cam-editor-msg', { hasText: '拍照成功' }).waitFor();
  assert.equal(await page.inputValue('#cam-name'), '正門鏡頭', 'named after the one door');
  assert.match(await page.inputValue('#cam-found-url'), /\/snap\/p1\.jpg$/);
  await page.screenshot({ path: screenshotPath('cameras-editor.png') });
  await page.click('#cam-save');
  await page.locator('.cam-card', { hasText: '正門鏡頭' }).waitFor();
  assert.equal(await page.locator('.cam-card .cam-badge').first().textContent(), '1-大廳（正門）');

  // An NVR of three video sources: channels 1-4 stop at channel 4, nothing saved.
  await page.click('#cam-add');
  await page.fill('#cam-name', '倉庫');
  await page.fill('#cam-host', '127.0.0.1');
  await page.click('#cam-advanced summary');
  await page.fill('#cam-port', String(nvr.port));
  await page.fill('#cam-pass', 'Nvr#1');
  await page.check('input[name="cam-entry"][value="nvr"]');
  await page.click('#cam-save');
  await page.locator('#cam-editor-msg', { hasText: 'CH4：ONVIF 找不到第 4 個通道（此設備共 3 個影像來源）' }).waitFor();
  assert.equal(await page.locator('.cam-card').count(), 1);
  await page.uncheck('#cam-channel-grid input[value="4"]');
  await page.click('#cam-save');
  await page.locator('.cam-card', { hasText: '倉庫 CH3' }).waitFor();
  assert.equal(await page.locator('.cam-card').count(), 4);
  await page.locator('.cam-card', { hasText: '倉庫 CH1' }).locator('.cam-thumb').click();
  await page.locator('.cam-card', { hasText: '倉庫 CH1' }).locator('.cam-thumb img').waitFor();
  await page.screenshot({ path: screenshotPath('cameras-list.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the scan marks a known camera as imported, at phone width', async () => {
  const page = await signedInPage(390, 844);
  await page.click('#cam-scan');
  await page.locator('.cam-scan-row').first().waitFor();
  const row = page.locator('.cam-scan-row').first();
  assert.match(await row.textContent(), /已匯入/);
  assert.equal(await row.locator('input[type="checkbox"]').isChecked(), false);
  assert.equal(await row.locator('.cam-scan-name').inputValue(), 'Lobby Cam');
  await page.screenshot({ path: screenshotPath('cameras-scan-phone.png'), fullPage: true });
  await page.click('#cam-scan-close');
  assert.deepEqual(page.errors, []);
  await page.close();
});
