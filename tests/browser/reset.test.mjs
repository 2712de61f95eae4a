// The sign-in page's password reset in a real browser: the server mails the code
// through a stand-in cloud service on 127.0.0.1, which records what it was asked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Server, launchBrowser, screenshotPath } from './harness.mjs';

const ADMIN = { user: 'ann', pass: 'first-admin-password', email: 'ann@example.com' };
const NEW_PASS = 'a-brand-new-password';
let cloud = null;
let mails = [];
let server = null;
let browser = null;

function startCloud() {
  return new Promise((resolve) => {
    const s = http.createServer((req, res) => {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        if (req.url === '/api/v1/mail-code') mails.push(JSON.parse(body));
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ ok: true, msg: '已寄出' }));
      });
    });
    s.listen(0, '127.0.0.1', () => resolve(s));
  });
}

before(async () => {
  cloud = await startCloud();
  server = await Server.start({ VEKO_ROVEVA_CLOUD_URL: `http://127.0.0.1:${cloud.address().port}` });
  fs.writeFileSync(path.join(server.dir, 'cloud.json'),
    JSON.stringify({ site_id: 'site-1', secret: 's', status: 'active', email: 'site@example.com' }));
  const setup = await fetch(server.base + '/api/auth/setup', {
    method: 'POST', headers: { Origin: server.base, 'Content-Type': 'application/json' },
    body: JSON.stringify({ purpose: 'branch', username: ADMIN.user, password: ADMIN.pass, email: ADMIN.email }),
  });
  assert.equal(setup.status, 200, await setup.text());
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (cloud) cloud.close();
});

test('forgotten password: the code from the e-mail sets a new password on the sign-in page', async () => {
  await browser.clearCookies();
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(server.base + '/login');
  await page.locator('#forgot-row:not([hidden])').waitFor();
  await page.fill('#username', ADMIN.user);
  await page.click('#forgot');
  await page.locator('#reset-form:not([hidden])').waitFor();
  assert.equal(await page.inputValue('#reset-user'), ADMIN.user);
  await page.click('#reset-send');
  await page.locator('#reset-code-form:not([hidden])').waitFor();
  await page.locator('#message', { hasText: '六位數驗證碼已寄出' }).waitFor();
  assert.equal(mails.length, 1);
  assert.equal(mails[0].email, ADMIN.email);
  assert.equal(mails[0].purpose, 'reset');
  await page.screenshot({ path: screenshotPath('sign-in-reset-code.png') });

  // A wrong code keeps the step open with the server's words.
  const wrong = mails[0].code === '000000' ? '111111' : '000000';
  await page.fill('#reset-code', wrong);
  await page.fill('#reset-new', NEW_PASS);
  await page.fill('#reset-confirm', NEW_PASS);
  await page.click('#reset-save');
  await page.locator('#message', { hasText: '驗證碼不正確' }).waitFor();
  assert.equal(await page.isVisible('#reset-code-form'), true);

  await page.fill('#reset-code', mails[0].code);
  await page.fill('#reset-new', NEW_PASS);
  await page.fill('#reset-confirm', NEW_PASS);
  await page.click('#reset-save');
  await page.locator('#message', { hasText: '密碼已重設，請用新密碼登入。' }).waitFor();
  assert.equal(await page.inputValue('#username'), ADMIN.user);
  await page.screenshot({ path: screenshotPath('sign-in-reset-done.png') });

  await page.fill('#password', NEW_PASS);
  await page.click('#submit');
  await page.waitForFunction((name) => document.getElementById('session-info')?.textContent === name, ADMIN.user);
  assert.deepEqual(errors, []);
  await page.close();
});
