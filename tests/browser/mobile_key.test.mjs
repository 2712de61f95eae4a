// The mobile-key page script in a real browser against the real server: one press,
// exactly one opening request, and the server's answer drawn on the page. The key
// page markup is a fixture on the server's own address, since no key can be issued
// yet; the script and the opening route are the server's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, screenshotPath } from './harness.mjs';

let server = null;
let browser = null;
let skipReason = '';

const KEY = '0123456789abcdef0123456789abcdef';

const PAGE = `<!doctype html><html lang="zh-Hant"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1"><title>大廳 開門</title>
<style>body{font-family:sans-serif;background:#f4f7fb;margin:0}main{max-width:420px;margin:0 auto;padding:24px}
.mk-item{background:#fff;border-radius:14px;padding:16px;margin:12px 0;display:flex;align-items:center;gap:12px}
.mk-row-name{font-weight:600;flex:1}.mk-door{padding:10px 18px;border-radius:10px;border:0;background:#2563eb;color:#fff}
.mk-door:disabled{opacity:.5}.mk-invalid{background:#fff;border-radius:14px;padding:24px}</style></head>
<body data-token="${KEY}"><main>
<section id="mk-doors" class="mk-list" aria-label="可開啟的門">
<div class="mk-item mk-row"><span class="mk-row-name">大門</span>
<div class="mk-door-state" data-idle="大廳" aria-live="polite">大廳</div>
<button class="mk-door" data-device="door-1" aria-label="開啟 大門">開門</button></div>
<div class="mk-item mk-row"><span class="mk-row-name">後門</span>
<div class="mk-door-state" data-idle="一樓" aria-live="polite">一樓</div>
<button class="mk-door" data-device="door-2" aria-label="開啟 後門">開門</button></div>
</section>
<div id="mk-a2hs" hidden><span id="mk-a2hs-text"></span><button id="mk-a2hs-btn" hidden>加到主畫面</button>
<button id="mk-a2hs-x" aria-label="不再顯示">×</button></div>
</main><script src="/d/app.js" defer></script></body></html>`;

before(async () => {
  try {
    server = await Server.start();
  } catch (e) {
    if (!e.notAvailable) throw e;
    skipReason = 'the server cannot serve yet: ' + e.message;
    return;
  }
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test('the mobile-key page script sends one opening request per press', async (t) => {
  if (skipReason) return t.skip(skipReason);
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.route(`${server.base}/d/${KEY}*`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: PAGE }));
  // The real answer, held back a little so that a second tap falls while it is on its way.
  await page.route(`${server.base}/api/mobile-key/open`, async (route) => {
    await new Promise((r) => setTimeout(r, 500));
    await route.continue();
  });
  const posts = [];
  page.on('request', (r) => {
    if (r.url() === `${server.base}/api/mobile-key/open`) posts.push({ method: r.method(), body: r.postData() });
  });

  await page.goto(`${server.base}/d/${KEY}?openExternalBrowser=1`);
  await page.waitForFunction(() => document.getElementById('mk-a2hs') && !document.getElementById('mk-a2hs').hidden);
  // The address keeps its path alone.
  assert.equal(page.url(), `${server.base}/d/${KEY}`);

  const answered = page.waitForResponse(`${server.base}/api/mobile-key/open`);
  const door = page.locator('button.mk-door[data-device="door-1"]');
  await door.click();
  assert.equal(await page.locator('.mk-item', { has: door }).locator('.mk-door-state').textContent(), '開門中…');
  // A second tap while the first is under way finds the button disabled.
  assert.equal(await door.isDisabled(), true);
  await page.screenshot({ path: screenshotPath('mobile-key-opening.png') });
  await page.evaluate(() => document.querySelector('button.mk-door[data-device="door-1"]').click());
  const response = await answered;
  assert.equal(response.status(), 403);
  assert.deepEqual(await response.json(), { code: 'invalid', msg: '這把鑰匙已失效，請洽管理室', ok: false });

  // The key is not valid on this server: the page says so instead of its doors.
  await page.locator('.mk-invalid').waitFor();
  assert.equal(await page.locator('.mk-invalid h1').textContent(), '這把鑰匙已失效');
  await page.waitForTimeout(300);
  assert.equal(posts.length, 1);
  assert.equal(posts[0].method, 'POST');
  assert.deepEqual(JSON.parse(posts[0].body), { token: KEY, device: 'door-1' });
  assert.deepEqual(errors, []);
  await page.screenshot({ path: screenshotPath('mobile-key-one-press.png') });
  await page.close();
});
