// One status round of the remote door wall (the page reading every door in turn
// and redrawing its card) over 32 simulated controllers, against the same 32
// GET /api/door/status from a plain client, in the same process and run.
// Prints the median of each and their ratio.
// Usage: VEKO_BINARY=<veko-roveva> node bench/remote_wall.mjs [rounds]
import { Server, launchBrowser, setupAdmin, signedInPage, startControllerSim } from '../tests/browser/harness.mjs';

const ADMIN = { user: 'admin', pass: 'correct-horse-battery' };
const DOORS = 32;
const rounds = Number(process.argv[2] || 7);

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const sims = [];
for (let i = 0; i < DOORS; i++) sims.push(await startControllerSim(['E', `127.0.0.${11 + i}`, '0', '1']));
const server = await Server.start({ VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES: '1' });
let browser = null;
try {
  await setupAdmin(server, ADMIN);
  server.sql('INSERT INTO configured_devices(device_key,address,node,name,model,door_name) VALUES' +
    sims.map((s, i) => `('${s.address}@1','${s.address}',1,'卡機${i + 1}','E','門 ${i + 1}')`).join(',') + ';');
  browser = await launchBrowser();
  const page = await signedInPage(browser, server, ADMIN, '#roveva/remote', 1280, 900);
  await page.locator(`#rm-walls .rm-card:nth-child(${DOORS})`).waitFor();
  // The wall's own timer stays out of the measured rounds.
  await page.evaluate(() => rmStop());
  const cookie = (await browser.cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
  const keys = sims.map((s) => `${s.address}@1`);

  const plainRound = async () => {
    const t0 = performance.now();
    for (const k of keys) {
      const r = await fetch(`${server.base}/api/door/status?device=${encodeURIComponent(k)}`, { headers: { Cookie: cookie } });
      const body = await r.json();
      if (!body.ok) throw new Error(`status of ${k}: ${body.msg}`);
    }
    return performance.now() - t0;
  };
  const wallRound = () => page.evaluate(async (n) => {
    const t0 = performance.now();
    await rmPass(RM.token);
    const read = Object.values(RM.status).filter((s) => s.data).length;
    if (read !== n) throw new Error(`the wall read ${read} of ${n} doors`);
    return performance.now() - t0;
  }, DOORS);

  await plainRound();
  await wallRound();
  const plain = [], wall = [];
  for (let i = 0; i < rounds; i++) {
    plain.push(await plainRound());
    wall.push(await wallRound());
  }
  const p = median(plain), w = median(wall);
  console.log(`remote wall status round over ${DOORS} controllers, median of ${rounds}:`);
  console.log(`  plain client (32 GET /api/door/status): ${p.toFixed(1)} ms`);
  console.log(`  remote wall (reads and card redraws):   ${w.toFixed(1)} ms`);
  console.log(`  ratio wall / plain: ${(w / p).toFixed(2)}x`);
} finally {
  if (browser) await browser.close();
  await server.stop();
  sims.forEach((s) => s.stop());
}
