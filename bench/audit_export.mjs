// The audit log screen's CSV export of 100,000 of 1,000,000 audit rows in
// Chromium (the screen's own export, 200 pages of 500 and the file) against the
// same 200 page requests from a plain client, in the same process and run.
// Prints both times and their ratio.
// Usage: VEKO_BINARY=<veko-roveva> node bench/audit_export.mjs
import { Server, launchBrowser, setupAdmin, signedInPage } from '../tests/browser/harness.mjs';
import { cookieHeader, printRatio, timePlainPages, timeScreenExport } from './export_timing.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
const ROWS = 1000000, CHOSEN = 100000, PAGE = 500;

// Every tenth row a sign-in (the exported selection), the rest routine requests,
// 25 seconds apart back from now, so none is old enough to be cleaned.
const SEED = `BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${ROWS - 1})
INSERT INTO auth_audit(actor_id, action, target, outcome, created_at)
SELECT (SELECT id FROM auth_accounts WHERE username = '${ADMIN.user}'),
  CASE WHEN i % 10 = 0 THEN 'login' ELSE 'request' END,
  CASE WHEN i % 10 = 0 THEN '127.0.0.1' ELSE 'GET /api/roveva/log?page=' || i END, 'ok',
  datetime('now', '-' || ((${ROWS} - i) * 25) || ' seconds')
FROM n;
COMMIT;`;

const server = await Server.start();
let browser = null;
try {
  await setupAdmin(server, ADMIN);
  await server.restart((s) => s.sql(SEED));
  browser = await launchBrowser();
  const page = await signedInPage(browser, server, ADMIN, '#system/audit', 1280, 900);
  await page.locator('section[data-view="system/audit"]:not([hidden]) #aud-export').waitFor({ timeout: 120000 });
  await page.waitForFunction(() => typeof exportAudit === 'function' && $('aud-status').textContent === '');
  await page.selectOption('#aud-action', 'login');
  const cookie = await cookieHeader(browser);
  const base = await page.evaluate(() => audQuery(500, 0).replace(/&?offset=0$/, ''));
  const pages = Array.from({ length: CHOSEN / PAGE }, (_, i) => `${server.base}${base}&offset=${i * PAGE}`);
  const p = await timePlainPages(pages, cookie, CHOSEN);
  const s = await timeScreenExport(page, 'exportAudit', '#aud-status', `已匯出 ${CHOSEN} 筆`);
  printRatio(`audit log CSV export of ${CHOSEN.toLocaleString('en-US')} of ${ROWS.toLocaleString('en-US')} rows (${CHOSEN / PAGE} pages):`,
    `${CHOSEN / PAGE} GET /api/auth/audit`, p, s);
} finally {
  if (browser) await browser.close();
  await server.stop();
}
