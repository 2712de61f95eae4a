// The home to-do panel against the real server and simulated controllers: a held
// event queue resumed in place, and failed sync and fingerprint jobs opened on
// their screens with that job shown rather than the newest.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, noSidewaysScroll, screenshotPath, setupAdmin, signedInPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
const QUEUE_ASK = '請先確認卡機狀態與 701 等其他程式沒有同時讀取。恢復後會重新讀取最舊事件；已收過的事件不會重複入庫。確定恢復？';
let server = null, browser = null;
const sims = {}, keys = {};

async function until(check, what) {
  for (let i = 0; i < 150; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail('never happened: ' + (typeof what === 'function' ? what() : what));
}

const count = (sql) => Number(server.sql(sql).trim());

before(async () => {
  sims.fail = await startControllerSim(['E', '127.0.0.51', '0', '1']);
  sims.ok = await startControllerSim(['E', '127.0.0.52', '0', '1']);
  sims.queue = await startControllerSim(['E', '127.0.0.53', '0', '1']);
  for (const [name, s] of Object.entries(sims)) keys[name] = `${s.address}@1`;
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  const row = (k, name) => `('${keys[k]}','${sims[k].address}',1,'${name}','E',0)`;
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model,apply_target)
      VALUES${row('fail', '大門')},${row('ok', '側門')},${row('queue', '後門')};
    INSERT INTO users(user_no,name,card_tag) VALUES(1,'王小明',2601791679),(2,'李小華',2601791680);`);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  Object.values(sims).forEach((s) => s.stop());
});

async function homePage(width, height) {
  const page = await signedInPage(browser, server, ADMIN, '#log/list', width, height);
  await page.waitForFunction(() => window.AUTH && typeof loadHomeTodo === 'function');
  await page.waitForLoadState('networkidle');
  return page;
}

const row = (page, k) => page.locator(`#todo-panel .todo-body > .todo-list > [data-todo-key="${k}"]`);

// The panel reloaded until it lists the item, opened and unfolded in full.
async function openWith(page, k) {
  const seen = [];
  await until(async () => {
    await page.evaluate(() => loadHomeTodo());
    seen[0] = await page.evaluate(() => ((HOME_TODO.data || {}).todos || []).map((i) => i.key).join(', '));
    if (!(await page.locator('#todo-panel').count())) return false;
    if (!(await page.locator('#todo-panel[open]').count())) await page.click('.todo-line');
    const all = page.locator('[data-todo-all]', { hasText: '顯示全部' });
    if (await all.count()) await all.click();
    return (await row(page, k).count()) > 0;
  }, () => 'the item ' + k + ' among ' + seen[0]);
  return row(page, k);
}

test('a held queue is resumed from the panel after its confirmation', async () => {
  // The simulator cannot leave a removal unproven on request, so the hold is the row
  // the collector would have written.
  server.sql(`INSERT INTO queue_holds(device,reason) VALUES('${keys.queue}','response_not_verified_ack')`);
  const page = await homePage(1280, 900);
  const item = await openWith(page, `queue_hold:${keys.queue}`);
  assert.equal(await item.locator('.todo-reason').textContent(), '卡機回覆不是預期的確認');
  assert.deepEqual(await item.locator('button').allTextContents(), ['確認後恢復收取', '刪除警告']);
  let held = null;
  await page.route('**/api/queue/resolve', (r) => { held = r; });
  await item.locator('[data-todo-act]').click();
  await page.locator('#ui-confirm-dialog[open]').waitFor();
  assert.equal(await page.textContent('#ui-confirm-title'), QUEUE_ASK);
  await page.click('#ui-confirm-ok');
  await until(() => held, 'the resume sent');
  assert.equal(await item.locator('[data-todo-act]').textContent(), '恢復中…');
  assert.equal(await item.locator('button:enabled, select:enabled').count(), 0, 'the item is locked while it runs');
  assert.deepEqual(Object.fromEntries(new URLSearchParams(held.request().postData())), { device: keys.queue });
  await page.screenshot({ path: screenshotPath('home-todo-resuming.png'), fullPage: true });
  await held.continue();
  await page.locator('#toast', { hasText: /^已恢復收取/ }).waitFor();
  await item.waitFor({ state: 'detached' });
  assert.equal(count(`SELECT COUNT(*) FROM queue_holds WHERE device='${keys.queue}'`), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// No route leaves a job failed without people whose access is set, so the job tables
// get an older job with a failed item and a newer one that finished well.
function jobRows() {
  server.sql(`INSERT INTO apply_jobs(id,label) VALUES(7,'人員卡機套用'),(8,'人員卡機套用');
    INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,state,msg)
      VALUES(7,1,'${keys.fail}','x','failed','讀回資料不符'),(8,1,'${keys.ok}','x','verified','');
    INSERT INTO apply_run_devices(job_id,device_key,status,pending) VALUES(7,'${keys.fail}','queued',1),(8,'${keys.ok}','queued',1);
    INSERT INTO fingerprint_jobs(id,mode,source_device,label) VALUES(3,'copy','${keys.ok}','指紋派送'),(4,'capture','${keys.ok}','指紋讀取');
    INSERT INTO fingerprint_job_items(job_id,user_no,target_device,state,msg)
      VALUES(3,1,'${keys.fail}','failed','讀回不符'),(4,1,'${keys.ok}','verified','');`);
}

test('a failed job opened from the panel is the job its screen shows, not the newest', async () => {
  jobRows();
  const cases = [
    { key: 'job:7', head: '同步工作 套用工作 #7', url: /#roveva\/sync\?job=7$/, shown: '#ap-rows .ap-problem',
      text: /^1 筆沒寫成功（完成 0\/1）$/, shot: 'home-todo-sync-job' },
    { key: 'fingerprint_job:3', head: '指紋工作 指紋工作 #3', url: /#roveva\/fingerprints\?job=3$/, shown: '#fp-job .pm-sec > b',
      text: /^批次 #3 派送$/, shot: 'home-todo-fingerprint-job' },
  ];
  for (const c of cases) {
    for (const width of [1280, 375]) {
      const page = await homePage(width, 900);
      const item = await openWith(page, c.key);
      assert.equal(await item.locator('.todo-head').textContent(), c.head);
      await item.locator('[data-todo-open]', { hasText: '處理 →' }).click();
      await page.waitForURL(c.url);
      await page.locator(c.shown).waitFor();
      assert.match(await page.textContent(c.shown), c.text);
      await noSidewaysScroll(page);
      await page.screenshot({ path: screenshotPath(`${c.shot}-${width}.png`), fullPage: true });
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  }
});
