// The home to-do panel against the real server and simulated controllers: the
// in-place actions for pending controller changes and a held event queue, and
// failed sync and fingerprint jobs opened on their screens with that job shown
// rather than the newest. Two controllers (one of them for fingerprints) keep none
// of the writes they acknowledge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, noSidewaysScroll, screenshotPath, setupAdmin, signedInPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
const QUEUE_ASK = '請先確認卡機狀態與 701 等其他程式沒有同時讀取。恢復後會重新讀取最舊事件；已收過的事件不會重複入庫。確定恢復？';
let server = null, browser = null;
const sims = {}, keys = {};

async function until(check, what) {
  for (let i = 0; i < 600; i++) {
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
  sims.fpa = await startControllerSim(['E', '127.0.0.54', '0', '1', 'fp9000']);
  sims.fpb = await startControllerSim(['E', '127.0.0.55', '0', '1', 'fp9000']);
  for (const [name, s] of Object.entries(sims)) keys[name] = `${s.address}@1`;
  await sims.fail.send('ignore-writes on');
  server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(server, ADMIN);
  const row = (k, name, fp) => `('${keys[k]}','${sims[k].address}',1,'${name}','E',0,'${fp || 'none'}')`;
  server.sql(`INSERT INTO configured_devices(device_key,address,node,name,model,apply_target,biometric)
      VALUES${row('fail', '大門')},${row('ok', '側門')},${row('queue', '後門')},${row('fpa', '指紋甲', 'fp')},${row('fpb', '指紋乙', 'fp')};`);
  browser = await launchBrowser();
  // Two people with access to every door wait to be written to each controller.
  const page = await homePage(1280, 900);
  const all = server.sql("SELECT id FROM roveva_groups WHERE builtin='all'").trim();
  for (const [no, name] of [['12', '王小明'], ['13', '李小華']]) {
    const saved = await page.evaluate((p) => post('/api/user/save',
      { user_no: p[0], name: p[1], card: '1:000' + p[0], roveva_mode: '1', zone: '0', group_id: p[2] }), [no, name, all]);
    assert.equal(saved.ok, true, JSON.stringify(saved));
  }
  await page.close();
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

const finished = (job) => count(`SELECT COUNT(*) FROM apply_items WHERE job_id=${job} AND state IN ('queued','running')`) === 0;
const newestJob = (k) => count(`SELECT COALESCE(MAX(job_id),0) FROM apply_items WHERE device_key='${keys[k]}'`);

test('the in-place actions show their busy text, send their request and reload the panel', async () => {
  // The simulator cannot leave a removal unproven on request, so the hold is the row
  // the collector would have written.
  server.sql(`INSERT INTO queue_holds(device,reason) VALUES('${keys.queue}','response_not_verified_ack')`);
  const cases = [
    { key: `device_pending:${keys.ok}`, buttons: ['立即同步', '同步頁 →', '刪除警告'], busy: '排入中…', path: '/api/apply/device',
      sent: { device: keys.ok, pending_only: '1' }, done: () => newestJob('ok') > 0 && finished(newestJob('ok')) },
    { key: `queue_hold:${keys.queue}`, buttons: ['確認後恢復收取', '刪除警告'], busy: '恢復中…', path: '/api/queue/resolve',
      ask: QUEUE_ASK, reason: '卡機回覆不是預期的確認', sent: { device: keys.queue }, toast: /^已恢復收取/,
      done: () => count(`SELECT COUNT(*) FROM queue_holds WHERE device='${keys.queue}'`) === 0 },
  ];
  const page = await homePage(1280, 900);
  for (const c of cases) {
    const item = await openWith(page, c.key);
    assert.deepEqual(await item.locator('button').allTextContents(), c.buttons);
    if (c.reason) assert.equal(await item.locator('.todo-reason').textContent(), c.reason);
    let held = null;
    await page.route('**' + c.path, (r) => { held = r; });
    await item.locator('[data-todo-act]').click();
    if (c.ask) {
      await page.locator('#ui-confirm-dialog[open]').waitFor();
      assert.equal(await page.textContent('#ui-confirm-title'), c.ask);
      await page.click('#ui-confirm-ok');
    }
    await until(() => held, c.path + ' sent');
    assert.equal(await item.locator('[data-todo-act]').textContent(), c.busy);
    assert.equal(await item.locator('button:enabled, select:enabled').count(), 0, c.key + ': locked while it runs');
    assert.deepEqual(Object.fromEntries(new URLSearchParams(held.request().postData())), c.sent);
    await page.screenshot({ path: screenshotPath(`home-todo-busy-${cases.indexOf(c) + 1}.png`), fullPage: true });
    await held.continue();
    await page.unroute('**' + c.path);
    if (c.toast) await page.locator('#toast', { hasText: c.toast }).waitFor();
    await until(c.done, c.key + ' done');
    await until(async () => {
      await page.evaluate(() => loadHomeTodo());
      return (await row(page, c.key).count()) === 0;
    }, c.key + ' gone from the panel');
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Two jobs through the sync route: the older one on the controller that keeps
// nothing, the newer one fine.
async function failedThenGoodJob(page) {
  const jobs = [];
  for (const k of ['fail', 'ok']) {
    const r = await page.evaluate((device) => post('/api/apply/device', { device, users: '12' }), keys[k]);
    assert.equal(r.ok, true, JSON.stringify(r));
    await until(() => finished(r.job), 'job ' + r.job + ' finished');
    jobs.push(r.job);
  }
  assert.ok(jobs[1] > jobs[0]);
  return jobs[0];
}

// A dispatch to the fingerprint controller that keeps nothing (left for a read-back
// check), then a newer capture.
async function failedFingerprintJob(page) {
  for (const no of [12, 13]) {
    const card = server.sql(`SELECT card_tag FROM users WHERE user_no=${no}`).trim();
    for (const k of ['fpa', 'fpb']) await sims[k].send(`user ${no} ${card}`);
    await sims.fpa.send(`finger ${no} 1`);
  }
  await sims.fpb.send('ignore-writes on');
  const newest = () => count('SELECT COALESCE(MAX(id),0) FROM fingerprint_jobs');
  const settle = (what) => until(() => newest() > 0 && count(`SELECT COUNT(*) FROM fingerprint_job_items WHERE job_id=${newest()}
    AND state IN ('queued','running','reconcile_queued')`) === 0, what);
  const capture = (users) => page.evaluate((a) => post('/api/fingerprint/capture', { source: a[0], users: a[1] }), [keys.fpa, users]);
  assert.equal((await capture('12')).ok, true);
  await settle('the first capture');
  const sent = await page.evaluate((targets) => post('/api/fingerprint/batch/create', { users: '12', targets }), keys.fpb);
  assert.equal(sent.ok, true, JSON.stringify(sent));
  await settle('the dispatch');
  const failed = newest();
  // A person with an open job gets no other, so the newer job is about the second one.
  assert.equal((await capture('13')).ok, true);
  await settle('the second capture');
  return failed;
}

test('a failed job opened from the panel is the job its screen shows, not the newest', async () => {
  const setup = await homePage(1280, 900);
  const job = await failedThenGoodJob(setup);
  const fpJob = await failedFingerprintJob(setup);
  await setup.close();
  const cases = [
    { key: `job:${job}`, head: `同步工作 套用工作 #${job}`, url: new RegExp(`#roveva/sync\\?job=${job}$`),
      shown: `#ap-rows tr[data-key="${keys.fail}"] .ap-problem`, text: /^1 筆沒寫成功（完成 0\/1）$/, shot: 'home-todo-sync-job' },
    { key: `fingerprint_job:${fpJob}`, head: `指紋工作 指紋工作 #${fpJob}`, url: new RegExp(`#roveva/fingerprints\\?job=${fpJob}$`),
      shown: '#fp-job .pm-sec > b', text: new RegExp(`^批次 #${fpJob} 派送$`), shot: 'home-todo-fingerprint-job' },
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
