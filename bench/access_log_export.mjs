// The access log's CSV export of 100,000 events in Chromium (the screen's own
// export, reading 1,000 pages and writing the file) against the same 1,000 page
// reads from a plain client, in the same process and run. Prints both times and
// their ratio.
// Usage: VEKO_BINARY=<veko-roveva> node bench/access_log_export.mjs
import { Server, launchBrowser, setupAdmin, signedInPage } from '../tests/browser/harness.mjs';
import { cookieHeader, printRatio, timePlainPages, timeScreenExport } from './export_timing.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
const EVENTS = 100000;
// A past day: no live update runs beside the export.
const DAY = new Date(Date.now() + 8 * 3600 * 1000 - 86400 * 1000).toISOString().slice(0, 10);

// Every tenth a refusal; the day's seconds spread over the events; 200 people.
const SEED = `BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
INSERT INTO users(user_no, name, card_tag) SELECT i, '員工' || i, 3000000000 + i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${EVENTS - 1})
INSERT INTO roveva_events(node, event_time, func_code, event_name, user_no, card_tag, card_display, name_snapshot,
  source_device, device_name_snapshot, device_node_snapshot, door_name_snapshot, area_snapshot, device_direction_snapshot)
SELECT 1, '${DAY} ' || printf('%02d:%02d:%02d', s / 3600, s / 60 % 60, s % 60),
  CASE WHEN i % 10 = 9 THEN 5 ELSE 11 END, CASE WHEN i % 10 = 9 THEN '拒絕｜沒有此門權限' ELSE '允許｜刷卡' END,
  i % 200 + 1, 3000000000 + i % 200 + 1, printf('%010d', 3000000000 + i % 200 + 1), '員工' || (i % 200 + 1),
  '127.0.0.9:1621@1', '大廳', 1, '正門', '一樓', CASE WHEN i % 2 = 0 THEN 'in' ELSE 'out' END
FROM (SELECT i, i * 86399 / ${EVENTS - 1} AS s FROM n);
COMMIT;`;

const server = await Server.start();
let browser = null;
try {
  await setupAdmin(server, ADMIN);
  await server.restart((s) => s.sql(SEED));
  browser = await launchBrowser();
  const page = await signedInPage(browser, server, ADMIN, '#log/list', 1280, 900);
  await page.locator('section[data-view="log/list"]:not([hidden]) #lg-page-text', { hasText: '共' }).waitFor();
  await page.evaluate((day) => lgSetDay(day), DAY);
  await page.locator('#lg-page-text', { hasText: `共 ${EVENTS.toLocaleString('en-US')} 筆` }).waitFor({ timeout: 120000 });
  const query = await page.evaluate(() => lgParams(false).toString());
  const cookie = await cookieHeader(browser);
  const pages = Array.from({ length: EVENTS / 100 }, (_, i) => `${server.base}/api/roveva/log?${query}&page=${i + 1}`);
  const p = await timePlainPages(pages, cookie, EVENTS);
  const s = await timeScreenExport(page, 'lgExportCsv', '#toast', `已匯出 ${EVENTS.toLocaleString('en-US')} 筆`);
  printRatio(`access log CSV export of ${EVENTS.toLocaleString('en-US')} events (${EVENTS / 100} pages):`,
    `${EVENTS / 100} GET /api/roveva/log`, p, s);
} finally {
  if (browser) await browser.close();
  await server.stop();
}
