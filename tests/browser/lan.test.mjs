// The LAN access and local port page in a real browser against the real server:
// the listener's states, the headless lock, remote sessions, and the page following
// the loopback listener to its new port.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { Server, freePort, launchBrowser, noSidewaysScroll, screenshotPath, setupAdmin, signedInPage } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
const OFF = '已關閉：只有這台主機能開啟管理頁。';
const RENEW = ' 主機名稱或 IP 已改變，請按「重新產生伺服器憑證」。';
let server = null;
let browser = null;

before(async () => {
  server = await Server.start();
  await setupAdmin(server, ADMIN);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const shown = (hash) => `section[data-view="${hash}"]:not([hidden])`;

async function openLan(width, height, prepare, on = server) {
  const page = await signedInPage(browser, on, ADMIN, '#system/lan', width, height, prepare);
  await page.waitForFunction(() => {
    const s = document.getElementById('lan-status');
    return s && s.offsetParent !== null && s.textContent !== '讀取中…';
  });
  return page;
}

// The server's own /api/lan answer with some members replaced: states the test host
// cannot take safely (a headless host owns port 8443 and answers on the LAN).
async function overrideLan(page, changes, seen = []) {
  await page.route('**/api/lan', async (route) => {
    const real = await (await route.fetch()).json();
    seen.push(real);
    await route.fulfill({ json: { ...real, ...changes } });
  });
  return seen;
}

function holdPort(port) {
  const s = net.createServer();
  return new Promise((resolve, reject) => {
    s.once('error', reject);
    s.listen(port, '127.0.0.1', () => resolve(s));
  });
}

// Waits for a condition that a request of the page makes true.
async function until(done) {
  for (let i = 0; i < 200; i++) {
    if (done()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail('the condition never held');
}

const audits = (action) => server.sql(`SELECT target FROM auth_audit WHERE action='${action}' ORDER BY id`).trim();

test('a fresh host: LAN off, the fixed local address locked, each address with its QR code', async () => {
  const page = await openLan(1280, 900);
  const api = await page.evaluate(() => fetch('/api/lan').then((r) => r.json()));
  assert.equal(await page.textContent('#lan-status'), OFF);
  assert.equal(await page.getAttribute('#lan-status', 'class'), 'lan-status');
  assert.equal(await page.isChecked('#lan-enabled'), false);
  assert.equal(await page.inputValue('#lan-port'), '8443');
  assert.equal(await page.isDisabled('#lan-regen'), true);
  assert.equal(await page.isHidden('#lan-headless-lock'), true);
  assert.equal(await page.textContent('#lan-fp'), api.ca_sha256 || '（開啟後產生）');
  assert.ok(api.urls.length >= 1);
  assert.deepEqual(await page.locator('#lan-urls figcaption').allTextContents(), api.urls);
  assert.equal(await page.locator('#lan-urls .lan-qr svg').count(), api.urls.length);
  assert.equal(await page.getAttribute('#lan-urls a', 'href'), '/lan/help');
  assert.equal(await page.getAttribute('#lan-urls a', 'target'), '_blank');
  // The test server was given its address on the command line.
  assert.equal(await page.textContent('#lp-url'), `http://127.0.0.1:${server.port}/`);
  assert.equal(await page.inputValue('#lp-port'), String(server.port));
  assert.equal(await page.isDisabled('#lp-port'), true);
  assert.equal(await page.isDisabled('#lp-save'), true);
  assert.equal(await page.textContent('#lp-notice'), '這次啟動時以命令列指定了位址，連接埠不能在這裡修改。');
  assert.equal(await page.isHidden(`${shown('system/lan')} .remote-only`), true);
  await noSidewaysScroll(page);
  await page.screenshot({ path: screenshotPath('lan-off-1280.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('switching on at a taken port: the card follows the start to its failure, then renews and switches off', async () => {
  const port = await freePort();
  const holder = await holdPort(port);
  try {
    const page = await openLan(1280, 900);
    await page.check('#lan-enabled');
    await page.fill('#lan-port', String(port));
    await page.click('#lan-save');
    assert.equal(await page.textContent('#ui-confirm-title'), '開啟後，公司內網的裝置可以連到這台主機的登入頁。確定開啟？');
    await page.click('#ui-confirm-ok');
    await page.locator('#lan-feedback', { hasText: '已開啟內網存取；幾秒內生效' }).waitFor();
    // The listener reads its settings every few seconds; the card re-reads until the outcome shows.
    await page.locator('#lan-status', { hasText: '開啟失敗：' }).waitFor({ timeout: 30000 });
    assert.match(await page.textContent('#lan-status'), new RegExp(`^開啟失敗：無法開啟連接埠 ${port}：`));
    assert.match(await page.getAttribute('#lan-status', 'class'), /\bwarn\b/);
    assert.equal(await page.isDisabled('#lan-regen'), false);
    assert.match(await page.textContent('#lan-fp'), /^[0-9a-fA-F:]{64,}$/);
    assert.equal(audits('lan_https_save'), `enabled=true;port=${port}`);
    await page.screenshot({ path: screenshotPath('lan-failed-1280.png'), fullPage: true });

    await page.click('#lan-regen');
    assert.equal(await page.textContent('#ui-confirm-title'), '依目前的主機名稱與 IP 重新產生伺服器憑證？已安裝的根憑證不受影響。');
    await page.click('#ui-confirm-ok');
    await page.locator('#lan-feedback', { hasText: '已依目前的主機名稱與 IP 重新產生伺服器憑證；已安裝的根憑證不必重裝' }).waitFor();
    assert.equal(audits('lan_https_regenerate'), 'server certificate');

    // Switching off asks nothing.
    await page.uncheck('#lan-enabled');
    await page.click('#lan-save');
    await page.locator('#lan-feedback', { hasText: '已關閉內網存取；幾秒內生效' }).waitFor();
    await page.locator('#lan-status', { hasText: OFF }).waitFor();
    assert.equal(await page.isDisabled('#lan-regen'), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    holder.close();
  }
});

test('a refused LAN save shows the server text and leaves the settings alone', async () => {
  const page = await openLan(1280, 900);
  const cases = [['1023', '連接埠需介於 1024～65535'], [String(server.port), `${server.port} 已經是本機管理頁的連接埠，兩者不能相同`]];
  for (const [port, msg] of cases) {
    await page.uncheck('#lan-enabled');
    await page.fill('#lan-port', port);
    await page.click('#lan-save');
    await page.locator('#lan-feedback', { hasText: msg }).waitFor();
    assert.match(await page.getAttribute('#lan-feedback', 'class'), /\bbad\b/, port);
  }
  await page.route('**/api/lan/save', (r) => r.abort());
  await page.click('#lan-save');
  await page.locator('#lan-feedback', { hasText: '未取得結果，請重新整理核對' }).waitFor();
  assert.equal(await page.isEnabled('#lan-save'), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the status line for each listener state', async () => {
  const cases = [
    { name: 'listening', set: { enabled: true, port: 8443, listening: true, error: '', cert_current: true },
      text: '已開啟：內網裝置可用 HTTPS 連線（連接埠 8443）。', warn: false },
    { name: 'renew', set: { enabled: true, port: 8443, listening: true, error: '', cert_current: false },
      text: '已開啟：內網裝置可用 HTTPS 連線（連接埠 8443）。' + RENEW, warn: true },
    { name: 'failed-renew', set: { enabled: true, port: 8443, listening: false, error: '無法開啟連接埠 8443：Address in use', cert_current: false },
      text: '開啟失敗：無法開啟連接埠 8443：Address in use' + RENEW, warn: true },
    { name: 'off-renew', set: { enabled: false, listening: false, error: '', cert_current: false }, text: OFF, warn: false },
  ];
  for (const c of cases) {
    const page = await openLan(1280, 900, (p) => overrideLan(p, c.set));
    assert.equal(await page.textContent('#lan-status'), c.text, c.name);
    assert.equal(/\bwarn\b/.test(await page.getAttribute('#lan-status', 'class')), c.warn, c.name);
    assert.equal(await page.isDisabled('#lan-regen'), !c.set.enabled, c.name);
    if (c.name === 'renew') await page.screenshot({ path: screenshotPath('lan-renew-1280.png'), fullPage: true });
    assert.deepEqual(page.errors, [], c.name);
    await page.close();
  }
});

test('while starting the card re-reads every 2 seconds, and stops once the page is left', async () => {
  const seen = [];
  const page = await openLan(375, 800, async (p) => {
    await p.clock.install();
    await overrideLan(p, { enabled: true, listening: false, error: '' }, seen);
  });
  assert.equal(await page.textContent('#lan-status'), '啟動中…');
  assert.match(await page.getAttribute('#lan-status', 'class'), /\bwarn\b/);
  await page.screenshot({ path: screenshotPath('lan-starting-375.png'), fullPage: true });
  const reads = seen.length;
  await page.clock.runFor(1900);
  assert.equal(seen.length, reads, 'not before 2 seconds');
  await page.clock.runFor(200);
  await until(() => seen.length === reads + 1);
  await page.evaluate(() => { location.hash = '#system/audit'; });
  await page.locator(`${shown('system/audit')}`).waitFor();
  const left = seen.length;
  await page.clock.runFor(10000);
  await page.waitForTimeout(500);
  assert.equal(seen.length, left, 'no re-read after leaving the page');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('on a headless host the switch, port and save are locked at phone width', async () => {
  const page = await openLan(375, 800, (p) => overrideLan(p, { headless: true, enabled: true, port: 8443, listening: true, error: '' }));
  assert.equal(await page.isVisible('#lan-headless-lock'), true);
  assert.equal(await page.textContent('#lan-headless-lock'), '這台主機沒有螢幕，內網是唯一的管理入口，無法關閉或更改 8443 連接埠。');
  for (const id of ['#lan-enabled', '#lan-port', '#lan-save']) assert.equal(await page.isDisabled(id), true, id);
  assert.equal(await page.isDisabled('#lan-regen'), false);
  await noSidewaysScroll(page);
  await page.screenshot({ path: screenshotPath('lan-headless-375.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a remote session sees only the notice unless the customer lets support change LAN settings', async () => {
  const cases = [
    { name: 'remote', me: { remote: true, email_missing: false }, cards: false },
    { name: 'support-lan', me: { remote: true, support: true, support_lan: true }, cards: true },
  ];
  for (const c of cases) {
    let lanReads = 0;
    const page = await signedInPage(browser, server, ADMIN, '#system/lan', 375, 800, async (p) => {
      await p.route('**/api/auth/me', async (route) => {
        const real = await (await route.fetch()).json();
        await route.fulfill({ json: { ...real, ...c.me } });
      });
      await p.route('**/api/lan', (route) => { lanReads++; return route.continue(); });
    });
    await page.locator(shown('system/lan')).waitFor();
    if (c.cards) await page.locator('#lan-status', { hasNotText: '讀取中…' }).waitFor();
    const notice = page.locator(`${shown('system/lan')} .remote-only`);
    assert.equal(await notice.isVisible(), !c.cards, c.name);
    assert.equal(await notice.textContent(), '內網存取與連接埠只能從內網設定。');
    assert.equal(await page.isVisible('#lan-status'), c.cards, c.name);
    assert.equal(await page.isVisible('#lp-port'), c.cards, c.name);
    assert.equal(lanReads > 0, c.cards, c.name);
    if (!c.cards) {
      await noSidewaysScroll(page);
      await page.screenshot({ path: screenshotPath('lan-remote-375.png'), fullPage: true });
    }
    assert.deepEqual(page.errors, [], c.name);
    await page.close();
  }
});

test('the page follows the local listener to its new port with the same fragment', async () => {
  const moving = await Server.start({}, { storedPort: true });
  try {
    await setupAdmin(moving, ADMIN);
    const page = await openLan(1280, 900, undefined, moving);
    assert.equal(await page.textContent('#lp-url'), `http://127.0.0.1:${moving.port}/`);
    assert.equal(await page.isEnabled('#lp-port'), true);
    assert.equal(await page.isHidden('#lp-notice'), true);
    await page.screenshot({ path: screenshotPath('lan-local-port-1280.png'), fullPage: true });

    // A port held by another program is refused and nothing moves.
    const taken = await freePort();
    const holder = await holdPort(taken);
    try {
      await page.fill('#lp-port', String(taken));
      page.once('dialog', (d) => d.accept());
      await page.click('#lp-save');
      await page.locator('#lp-feedback', { hasText: `連接埠 ${taken} 已被其他程式使用，請換一個` }).waitFor();
      assert.equal(page.url(), `${moving.base}/#system/lan`);
    } finally {
      holder.close();
    }

    // The port already bound moves nothing: the card is only read again.
    await page.fill('#lp-port', String(moving.port));
    page.once('dialog', (d) => d.accept());
    await page.click('#lp-save');
    await page.locator('#lp-feedback', { hasText: `管理頁已改到連接埠 ${moving.port}` }).waitFor();
    assert.equal(await page.textContent('#lp-feedback'), `管理頁已改到連接埠 ${moving.port}`);
    assert.equal(page.url(), `${moving.base}/#system/lan`);

    // Declining the question sends nothing.
    const target = await freePort();
    await page.fill('#lp-port', String(target));
    page.once('dialog', (d) => d.dismiss());
    await page.click('#lp-save');
    assert.equal(moving.sql("SELECT value FROM app_settings WHERE key='local_http_port'").trim(), String(moving.port));

    let question = '';
    page.once('dialog', (d) => { question = d.message(); d.accept(); });
    await page.click('#lp-save');
    await page.locator('#lp-feedback', { hasText: `管理頁已改到連接埠 ${target}，正在換到新網址…` }).waitFor();
    assert.equal(question, `把本機管理頁改到連接埠 ${target}？書籤與捷徑請改用新網址；系統列圖示會自動跟上。`);
    await page.waitForURL(`http://127.0.0.1:${target}/#system/lan`, { timeout: 20000 });
    await page.locator('#lp-url', { hasText: `http://127.0.0.1:${target}/` }).waitFor({ timeout: 20000 });
    assert.equal(await page.inputValue('#lp-port'), String(target));
    assert.equal(moving.sql("SELECT value FROM app_settings WHERE key='local_http_port'").trim(), String(target));
    assert.equal(moving.sql("SELECT target FROM auth_audit WHERE action='local_port_save' ORDER BY id").trim(), `port=${moving.port}->${moving.port}\nport=${moving.port}->${target}`);
    await page.screenshot({ path: screenshotPath('lan-port-moved-1280.png'), fullPage: true });
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    await moving.stop();
  }
});
