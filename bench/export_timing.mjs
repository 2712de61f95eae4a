// What the two screen-export benchmarks share: the signed-in cookie for a plain
// client, the plain client's page reads, the screen's own export timed inside the
// page until its file is downloaded, and the printed ratio.

export async function cookieHeader(browser) {
  return (await browser.cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
}

// Reads every address in turn and counts the rows of their answers.
export async function timePlainPages(urls, cookie, expectedRows) {
  const t0 = performance.now();
  let rows = 0;
  for (const url of urls) {
    const body = await (await fetch(url, { headers: { Cookie: cookie } })).json();
    if (!body.ok) throw new Error(`${url}: ${body.msg}`);
    rows += body.rows.length;
  }
  if (rows !== expectedRows) throw new Error(`the plain client read ${rows} rows`);
  return performance.now() - t0;
}

// Runs the page's export function `name` and waits for its file; the element
// `said` must then hold `expected`.
export async function timeScreenExport(page, name, said, expected) {
  const download = page.waitForEvent('download', { timeout: 600000 });
  const ms = await page.evaluate(async (fn) => {
    const t0 = performance.now();
    await window[fn]();
    return performance.now() - t0;
  }, name);
  await download;
  const text = await page.textContent(said);
  if (!text.includes(expected)) throw new Error(`the export said: ${text}`);
  return ms;
}

export function printRatio(title, plainLabel, plainMs, screenMs) {
  console.log(title);
  console.log(`  plain client (${plainLabel}): ${(plainMs / 1000).toFixed(2)} s`);
  console.log(`  screen export (pages, cells, file):  ${(screenMs / 1000).toFixed(2)} s`);
  console.log(`  ratio screen / plain: ${(screenMs / plainMs).toFixed(2)}x`);
}
