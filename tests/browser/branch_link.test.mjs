// Two `serve` processes on loopback: a head office with branch links on and a
// branch host with no controller of its own, tools/controller-sim on 127.0.0.5
// behind the branch host. The branch host pairs with the text an administrator
// would paste; the head office then collects the branch controller's events
// through the link and opens its door from the remote door wall.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Server, freePort, launchBrowser, screenshotPath, setupAdmin, signedInPage, startControllerSim } from './harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
let hq = null, host = null, sim = null, browser = null, tunnelPort = 0, rx = '';

async function until(check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v || Date.now() > end) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function signIn(server) {
  const login = await fetch(server.base + '/api/auth/login', {
    method: 'POST', headers: { Origin: server.base, 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ username: ADMIN.user, password: ADMIN.pass }).toString(),
  });
  const cookie = (login.headers.get('set-cookie') || '').split(';')[0];
  const me = await (await fetch(server.base + '/api/auth/me', { headers: { Cookie: cookie } })).json();
  return {
    async post(p, form) {
      const r = await fetch(server.base + p, {
        method: 'POST', body: new URLSearchParams(form).toString(),
        headers: { Cookie: cookie, 'X-CSRF-Token': me.csrf, Origin: server.base, 'Content-Type': 'application/x-www-form-urlencoded' },
      });
      return { status: r.status, body: await r.json() };
    },
    async get(p) { return (await fetch(server.base + p, { headers: { Cookie: cookie } })).json(); },
  };
}

before(async () => {
  sim = await startControllerSim(['E', '127.0.0.5', '0', '1']);
  sim.proc.stdout.on('data', (d) => { rx += d; });
  hq = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  host = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
  await setupAdmin(hq, ADMIN);
  await setupAdmin(host, ADMIN);
  tunnelPort = await freePort();
  // A registered head office with branch links on; its tunnel listener carries them.
  fs.writeFileSync(path.join(path.dirname(hq.db), 'cloud.json'),
    JSON.stringify({ site_id: 'site-7', secret: 's'.repeat(32), branch_enabled: true, remote_port: tunnelPort }), { mode: 0o600 });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (hq) await hq.stop();
  if (host) await host.stop();
  if (sim) sim.stop();
});

test('paired branch host relays collection and a door opening', async () => {
  const office = await signIn(hq);
  const made = await office.post('/api/branches/create', { name: 'Taipei' });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const typed = made.body.code.toLowerCase().replace('-', ' ');
  const branch = await signIn(host);
  const paired = await until(async () => {
    const r = await branch.post('/api/branch-host/pair', { text: `http://127.0.0.1:${tunnelPort}/` + typed });
    return r.status === 200 || !/連不上總公司/.test(r.body.msg) ? r : null;
  });
  assert.deepEqual(paired.body, { ok: true, msg: '已和總公司配對為「Taipei」，正在連線' });
  const online = await until(async () => (await office.get('/api/branches')).branches[0].online);
  assert.equal(online, true);
  assert.equal((await branch.get('/api/branch-host')).phase, 'connected');

  await sim.send('swipe 1234567');
  await sim.send('swipe 7654321');
  const key = `b${made.body.id}/${sim.address}@1`;
  hq.sql(`INSERT INTO configured_devices(device_key,address,node,name,model,door_name,direction,area)
    VALUES('${key}','b${made.body.id}/${sim.address}',1,'分店機','E','分店大門','single','')`);
  const stored = await until(() => Number(hq.sql(`SELECT COUNT(*) FROM roveva_events WHERE source_device='${key}'`).trim()) >= 2, 40000);
  assert.ok(stored, 'both events collected through the link');
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(hq.sql(`SELECT COUNT(*) FROM roveva_events WHERE source_device='${key}'`).trim(), '2', 'each stored once');
  const removals = rx.split('\n').filter((l) => /^RX 7E [0-9A-F]{2} 01 37 /.test(l)).length;
  assert.equal(removals, 2, 'each removed once');

  const page = await signedInPage(browser, hq, ADMIN, '#roveva/remote', 1280, 900);
  const card = page.locator(`#rm-walls [data-card="${key}"]`);
  await card.waitFor();
  assert.match(await card.textContent(), /分店「Taipei」/);
  await card.locator('[data-rm-open][data-port="0"]').click();
  await page.locator('#rm-dialog[open] #rm-title', { hasText: '遠端開門' }).waitFor();
  await page.click('#rm-confirm');
  await until(() => /^RX 7E [0-9A-F]{2} 01 21 84 /m.test(rx));
  assert.equal(rx.split('\n').filter((l) => /^RX 7E [0-9A-F]{2} 01 21 84 /.test(l)).length, 1, 'one opening, never resent');
  await page.screenshot({ path: screenshotPath('remote-branch-open.png') });
  await page.close();
});
