// The mobile-key controls of the people screens against the real server, whose
// remote address comes up through its own tunnel loop: a loopback stand-in for
// the cloud service hands out the tunnel and serves the fake connector (signed
// with the test build's key pair), the connector answers ready. One key issued
// with its QR dialog and revoked, a batch of two downloaded as CSV, and the
// lock reason when there is no remote address.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Server, freePort, launchBrowser, screenshotPath, setupAdmin, signedInPage } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
const HOST = 'keys.example.test';
const LINK = new RegExp(`^https://${HOST.replace(/\./g, '\\.')}/d/([0-9a-f]{32})\\?openExternalBrowser=1$`);
let server = null, browser = null, cloud = null;

function binDir() { return path.dirname(process.env.VEKO_BINARY); }

// The connector list as the maker signs it: Ed25519 over the context and the text.
function signedConnector(url, bytes) {
  const manifest = `format=1\nproduct=cloudflared-darwin-arm64\nversion=2026.1.0\nurl=${url}\n` +
    `sha256=${crypto.createHash('sha256').update(bytes).digest('hex')}\nsize=${bytes.length}\n`;
  const key = fs.readFileSync(path.join(binDir(), '..', 'test-keys', 'central.pem'));
  const sig = crypto.sign(null, Buffer.from('Veko-Roveva-connector-v1\n' + manifest), key).toString('hex');
  return { manifest, sig };
}

// The cloud service: POST /api/v1/tunnel names the host and the connector, GET
// /connector serves it, anything else is accepted.
async function startCloud() {
  const connector = fs.readFileSync(path.join(binDir(), 'veko-fake-connector'));
  const port = await freePort(), publicPort = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const list = signedConnector(base + '/connector', connector);
  const peer = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      if (req.method === 'GET' && req.url === '/connector') {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': connector.length });
        return res.end(connector);
      }
      let answer = { ok: true, msg: '已完成' };
      if (req.method === 'POST' && req.url === '/api/v1/tunnel') {
        const asked = JSON.parse(body || '{}');
        answer = { ok: true, token: `fake:${publicPort}:${asked.port}`, hostname: HOST, connector: list };
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answer));
    });
  });
  await new Promise((r) => peer.listen(port, '127.0.0.1', r));
  return { base, close: () => new Promise((r) => peer.close(r)) };
}

function writeCloudState(remote) {
  fs.writeFileSync(path.join(path.dirname(server.db), 'cloud.json'), JSON.stringify({
    site_id: 'site-7', secret: 's3cret', status: 'active', remote_enabled: remote,
    email: 'site@example.com', contact: '王小明', phone: '02-1234',
  }), { mode: 0o600 });
}

// The key list once the share state is as wanted (the tunnel loop passes every 2 s).
async function keysWhen(page, remoteOk) {
  const end = Date.now() + 60000;
  let answer = null;
  do {
    if (answer) await new Promise((r) => setTimeout(r, 200));
    answer = await page.evaluate(async () => (await fetch('/api/mobile-keys')).json());
  } while (answer.remote_ok !== remoteOk && Date.now() < end);
  assert.equal(answer.remote_ok, remoteOk, JSON.stringify(answer));
  return answer;
}
async function noSideways(page) {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 1, `no sideways scrolling (${overflow}px)`);
}
const sha256 = (t) => crypto.createHash('sha256').update(t).digest('hex');
const liveKeys = (n) => server.sql(`SELECT token_hash FROM mobile_keys WHERE user_no=${n} AND revoked_at IS NULL`).trim();

before(async () => {
  cloud = await startCloud();
  server = await Server.start({ VEKO_ROVEVA_CLOUD_URL: cloud.base });
  await setupAdmin(server, ADMIN);
  server.sql(`INSERT INTO app_settings(key,value) VALUES('module_mobile_keys','on');
    INSERT INTO users(user_no,name,employment_status) VALUES(1,'王大明','active'),(2,'李小華','active');
    INSERT INTO person_identity(user_no) VALUES(1),(2);
    INSERT INTO hr_departments(name) VALUES('業務部');
    INSERT INTO hr_person_assignments(person_id,department_id,effective_from)
      SELECT id,(SELECT id FROM hr_departments WHERE name='業務部'),'2026-01-01' FROM person_identity WHERE user_no=1;`);
  writeCloudState(true);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (cloud) await cloud.close();
});

async function editor(width, n) {
  const page = await signedInPage(browser, server, ADMIN, `#people/person?u=${n}`, width, 900);
  await page.locator('#person-view:not([hidden])').waitFor();
  await page.locator('#person-mk-status').waitFor();
  return page;
}

test('one key: its link and QR code shown once, then revoked', async () => {
  const page = await editor(1280, 1);
  await keysWhen(page, true);
  await page.reload();
  await page.locator('#person-mk-issue:enabled').waitFor({ state: 'attached', timeout: 30000 });
  assert.equal(await page.textContent('#person-mk-status'), '尚未發放');
  assert.equal(await page.isVisible('#person-mk-menu'), false);
  await page.click('#person-mk-toggle');
  assert.equal(await page.isVisible('#person-mk-revoke'), false);
  assert.equal(await page.textContent('#person-mk-issue'), '產生連結');
  await page.screenshot({ path: screenshotPath('mobile-keys-none.png'), fullPage: true });

  await page.click('#person-mk-issue');
  await page.locator('#person-mk-dialog[open]').waitFor();
  const url = await page.textContent('#person-mk-url');
  const token = url.match(LINK)?.[1];
  assert.ok(token, url);
  assert.equal(liveKeys(1), sha256(token), 'the link opens the stored key');
  assert.equal(await page.textContent('#person-mk-who'), '王大明 · 部門：業務部 · #1');
  assert.equal(await page.locator('#person-mk-qr svg').count(), 1);
  await page.locator('#toast', { hasText: '已產生 1 把手機鑰匙' }).waitFor();
  await page.screenshot({ path: screenshotPath('mobile-keys-dialog.png') });

  await browser.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
  await page.click('#person-mk-copy');
  await page.locator('#toast', { hasText: '已複製手機鑰匙連結' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
  // A click on the backdrop closes the dialog and the link is gone from the page.
  await page.mouse.click(5, 5);
  await page.locator('#person-mk-dialog').waitFor({ state: 'hidden' });
  await page.waitForFunction((t) => !document.documentElement.outerHTML.includes(t), token);

  assert.match(await page.textContent('#person-mk-status'), /^已發放 · 建立 \d{4}-\d\d-\d\d \d\d:\d\d · 尚未開門$/);
  await page.click('#person-mk-toggle');
  assert.equal(await page.textContent('#person-mk-issue'), '換發連結');
  await page.screenshot({ path: screenshotPath('mobile-keys-issued.png'), fullPage: true });
  // A click elsewhere closes the menu.
  await page.click('#per-title');
  assert.equal(await page.isVisible('#person-mk-menu'), false);

  // Reissued after the question: the old link stops at once.
  await page.click('#person-mk-toggle');
  await page.click('#person-mk-issue');
  await page.locator('#ui-confirm-title', { hasText: '此住戶已有手機鑰匙。換發後舊連結會立即失效，確定要換發嗎？' }).waitFor();
  await page.click('#ui-confirm-ok');
  await page.locator('#person-mk-dialog[open]').waitFor();
  const next = (await page.textContent('#person-mk-url')).match(LINK)?.[1];
  assert.ok(next && next !== token);
  assert.equal(liveKeys(1), sha256(next));
  await page.locator('#toast', { hasText: '已產生 1 把手機鑰匙（其中 1 位已換發，舊連結失效）' }).waitFor();
  await page.click('#person-mk-close');
  await page.locator('#person-mk-dialog').waitFor({ state: 'hidden' });

  await page.click('#person-mk-toggle');
  await page.click('#person-mk-revoke');
  await page.locator('#ui-confirm-title', { hasText: '確定要撤銷這位住戶的手機鑰匙嗎？撤銷後原連結立即失效。' }).waitFor();
  await page.click('#ui-confirm-ok');
  await page.locator('#toast', { hasText: '已撤銷這位人員的手機鑰匙' }).waitFor();
  await page.locator('#person-mk-status', { hasText: /^尚未發放$/ }).waitFor();
  assert.equal(liveKeys(1), '');
  assert.equal(await page.isVisible('#person-mk-revoke'), false);
  await noSideways(page);
  await page.screenshot({ path: screenshotPath('mobile-keys-revoked.png'), fullPage: true });

  await page.goto(`${server.base}/#people/new`);
  await page.locator('#person-mk-status', { hasText: /^尚未儲存人員$/ }).waitFor();
  assert.equal(await page.textContent('#person-mk-note'), '請先儲存人員後再產生手機鑰匙');
  await page.click('#person-mk-toggle');
  assert.equal(await page.isDisabled('#person-mk-issue'), true);
  assert.equal(await page.isVisible('#person-mk-revoke'), false);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('two selected persons download one CSV of their two links', async () => {
  const page = await signedInPage(browser, server, ADMIN, '#people/list', 375, 800);
  await page.locator('#ppl-rows input[data-tick="2"]').waitFor();
  await keysWhen(page, true);
  await page.check('#ppl-rows input[data-tick="1"]');
  await page.check('#ppl-rows input[data-tick="2"]');
  await page.locator('#b-mobile-keys:enabled').waitFor();
  await noSideways(page);
  await page.screenshot({ path: screenshotPath('mobile-keys-batch-375.png'), fullPage: true });

  await page.click('#b-mobile-keys');
  await page.locator('#ui-confirm-title', { hasText: '將為已選 2 位產生手機鑰匙並下載 CSV（連結只會顯示這一次），確定要繼續嗎？' }).waitFor();
  const answered = page.waitForResponse(`${server.base}/api/mobile-keys/issue`);
  const download = page.waitForEvent('download');
  await page.click('#ui-confirm-ok');
  const answer = await (await answered).json();
  assert.equal(answer.items.filter((i) => 'qr_svg' in i).length, 0, 'no QR code in a batch');
  const file = await download;
  assert.equal(file.suggestedFilename(), '手機鑰匙連結.csv');
  const text = fs.readFileSync(await file.path(), 'utf8');
  const lines = text.split('\r\n');
  assert.equal(lines.length, 3, text);
  assert.equal(lines[0], '\ufeff"部門","姓名","用戶位置","手機鑰匙連結"');
  const rows = lines.slice(1).map((l) => l.match(/^"(.*)","(.*)","(\d+)","(.*)"$/));
  assert.deepEqual(rows.map((r) => r.slice(1, 4)), [['業務部', '王大明', '1'], ['', '李小華', '2']]);
  for (const r of rows) assert.equal(liveKeys(r[3]), sha256(r[4].match(LINK)[1]), r[0]);
  await page.locator('#toast', { hasText: '已產生 2 把手機鑰匙' }).waitFor();

  // Both now hold keys: the question says both are replaced; cancelled, nothing changes.
  await page.click('#b-mobile-keys');
  await page.locator('#ui-confirm-title', { hasText: '已選 2 位，其中 2 位會換發，舊連結失效。確定要產生並下載 CSV（只會顯示這一次）嗎？' }).waitFor();
  await page.click('#ui-confirm-cancel');
  assert.equal(liveKeys(1), sha256(rows[0][4].match(LINK)[1]));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('without a remote address the issue controls are locked with the reason', async () => {
  writeCloudState(false);
  const lan = '手機鑰匙需要遠端網址才能從外面開門；請到「系統設定 → 訂閱、雲端與通知」開啟遠端網址';
  for (const [width, shareOnLan] of [[1280, false], [375, true]]) {
    // A LAN-only address needs the LAN listener on every interface, which a test
    // does not open: the server's own answer is given the LAN refusal instead.
    const prepare = shareOnLan ? (page) => page.route(`${server.base}/api/mobile-keys`, async (route) => {
      const body = await (await route.fetch()).json();
      await route.fulfill({ json: { ...body, remote_ok: false, share_reason: lan } });
    }) : null;
    const page = await signedInPage(browser, server, ADMIN, '#people/person?u=2', width, 900, prepare);
    await page.locator('#person-mk-status').waitFor();
    const answer = await keysWhen(page, false);
    const reason = shareOnLan ? lan : '還沒有可分享的網址：請到「雲端服務」開啟遠端網址，或到「內網存取」開啟內網存取';
    assert.equal(answer.share_reason, reason);
    await page.reload();
    await page.locator('#person-mk-note', { hasText: reason }).waitFor();
    await page.click('#person-mk-toggle');
    assert.equal(await page.isDisabled('#person-mk-issue'), true);
    assert.match(await page.textContent('#person-mk-status'), /^已發放 · /, 'the key of the batch stays');
    await noSideways(page);
    await page.screenshot({ path: screenshotPath(`mobile-keys-locked-${width}.png`), fullPage: true });

    await page.goto(`${server.base}/#people/list`);
    await page.check('#ppl-rows input[data-tick="2"]');
    await page.locator('#b-mobile-keys-note', { hasText: reason }).waitFor();
    assert.equal(await page.isDisabled('#b-mobile-keys'), true);
    await noSideways(page);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('with the module off the controls stay hidden and no key list is asked for', async () => {
  server.sql("UPDATE app_settings SET value='off' WHERE key='module_mobile_keys'");
  const asked = [];
  const page = await signedInPage(browser, server, ADMIN, '#people/person?u=1', 1280, 900,
    (p) => p.on('request', (r) => { if (r.url().includes('/api/mobile-keys')) asked.push(r.url()); }));
  await page.locator('#person-view:not([hidden])').waitFor();
  await page.locator('#ppl-rows input[data-tick="1"]').waitFor({ state: 'attached' });
  await page.goto(`${server.base}/#people/list`);
  await page.check('#ppl-rows input[data-tick="1"]');
  await page.locator('#ppl-batch:not([hidden])').waitFor();
  assert.equal(await page.isVisible('#b-mobile-keys'), false);
  await page.goto(`${server.base}/#people/person?u=1`);
  await page.locator('#per-name').waitFor();
  assert.equal(await page.isVisible('#person-mk-box'), false);
  assert.deepEqual(asked, []);
  assert.deepEqual(page.errors, []);
  await page.close();
  server.sql("UPDATE app_settings SET value='on' WHERE key='module_mobile_keys'");
});
