// `tarnwell.exe --headless` under Wine, its pages driven by Debian's Chromium from the Linux side:
//   node headless.mjs WINE64 TARNWELL_EXE
// The data folder comes in APPDATA (already holding the jobs named by TARNWELL_E2E_JOBS). Prints one
// "ok NAME" or "FAIL NAME: why" line per check; e2e.sh counts them.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// playwright-core is installed once for the Linux browser tests (tests/e2e, pinned there).
const require = createRequire(path.join(here, '../e2e/package.json'));
const { chromium } = require('playwright-core');
const { CHROMIUM_ARGS } = await import('../e2e/browser.mjs');

const [wine, exe] = process.argv.slice(2);
const wantJobs = (process.env.TARNWELL_E2E_JOBS || '').split(',').filter(Boolean).sort();
const wantVersion = process.env.TARNWELL_E2E_VERSION;

let failures = 0;
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}: ${String(e && e.message ? e.message : e).split('\n')[0]}`);
  }
}
function assertEq(got, want, what) {
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    throw new Error(`${what}: want ${JSON.stringify(want)}, got ${JSON.stringify(got)}`);
  }
}

const child = spawn(wine, [exe, '--headless'], { stdio: ['ignore', 'pipe', 'pipe'] });
let stderr = '';
child.stderr.setEncoding('utf8');
child.stderr.on('data', (s) => (stderr += s));
const url = await new Promise((resolve) => {
  let out = '';
  // The first start of a Wine prefix takes a while; later ones a second or two.
  const timer = setTimeout(() => resolve(null), 90000);
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (s) => {
    out += s;
    const m = /Tarnwell em (http:\/\/127\.0\.0\.1:\d+\/\?token=([0-9A-Za-z]+))\r?$/m.exec(out);
    if (m) {
      clearTimeout(timer);
      resolve(m[1]);
    }
  });
  child.once('exit', () => {
    clearTimeout(timer);
    resolve(null);
  });
});

let browser;
try {
  await check('--headless prints its address with a token', () => {
    if (!url) throw new Error(`no "Tarnwell em …" line; stderr: ${stderr.slice(-400)}`);
  });
  if (url) {
    const base = new URL(url);
    const origin = base.origin;
    const token = base.searchParams.get('token');
    browser = await chromium.launch({
      executablePath: process.env.TARNWELL_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_ARGS,
    });
    const page = await (await browser.newContext({ locale: 'pt-BR' })).newPage();

    await check('the page loads (title, connected)', async () => {
      await page.goto(url);
      await page.locator('#conn-status', { hasText: 'Conectado' }).waitFor({ timeout: 30000 });
      assertEq(await page.title(), 'Tarnwell', 'title');
    });
    await check('the page counts the configured jobs', async () => {
      const want = String(wantJobs.length);
      const loc = page.locator('#home-stats .stat-num').nth(2);
      for (const end = Date.now() + 15000; Date.now() < end && (await loc.textContent()) !== want; ) {
        await page.waitForTimeout(200);
      }
      assertEq(await loc.textContent(), want, 'active jobs');
    });
    await check('a call by name from the page: AppVersion', async () => {
      assertEq(await page.evaluate(() => window.tarnwellSvc().AppVersion()), wantVersion, 'AppVersion');
    });
    await check('a call by name from the page: ListJobs', async () => {
      const jobs = await page.evaluate(() => window.tarnwellSvc().ListJobs());
      assertEq(jobs.map((j) => j.id).sort(), wantJobs, 'job ids');
    });
    await check('a call by name from the page: ListRuns shows the command line runs', async () => {
      const runs = await page.evaluate(() => window.tarnwellSvc().ListRuns('gz', 10));
      const list = Array.isArray(runs) ? runs : runs.runs || runs.items || [];
      if (!list.some((r) => r.job_id === 'gz' && r.status === 'success')) {
        throw new Error(`no successful gz run in ${JSON.stringify(runs).slice(0, 300)}`);
      }
    });

    const call = (headers) =>
      page.evaluate(
        async ([h]) => {
          const res = await fetch('/call', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', ...h },
            body: JSON.stringify({ method: 'tarnwell/internal/gui.BackupService.AppVersion', args: [] }),
          });
          return [res.status, await res.text()];
        },
        [headers],
      );
    await check('a call with the token answers 200', async () => {
      assertEq(await call({ 'X-Tarnwell-Token': token }), [200, JSON.stringify(wantVersion)], 'answer');
    });
    await check('a call without the token is refused (403)', async () => {
      assertEq((await call({}))[0], 403, 'status');
    });
    await check('a call with a wrong token is refused (403)', async () => {
      assertEq((await call({ 'X-Tarnwell-Token': '0'.repeat(token.length) }))[0], 403, 'status');
    });
    await check('a call from another origin is refused (403)', async () => {
      const res = await fetch(`${origin}/call`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Tarnwell-Token': token, Origin: 'http://example.invalid' },
        body: JSON.stringify({ method: 'tarnwell/internal/gui.BackupService.AppVersion', args: [] }),
      });
      assertEq(res.status, 403, 'status');
    });
  }
} finally {
  if (browser) await browser.close();
  child.kill('SIGTERM');
}
process.exit(failures ? 1 : 0);
