// The pages tried as a new user would, in Debian's Chromium, against the real program: the test
// starts `tarnwell --headless` (TARNWELL_BIN) in a fresh data folder and types in what the test
// services exported (TARNWELL_TEST_FB_*, TARNWELL_TEST_S3_*, the keyring's D-Bus session).
// Without them the scenarios are skipped, unless TARNWELL_REQUIRE_SERVICES=1: then they fail.
// Screenshots go to TARNWELL_SHOTS_DIR (default /tmp/tarnwell-shots).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { launchBrowser, settledTexts } from './browser.mjs';
import { assertListening, missingEnv, startTarnwell } from './service.mjs';

const SHOTS = process.env.TARNWELL_SHOTS_DIR || '/tmp/tarnwell-shots';
const missing = missingEnv();
const required = process.env.TARNWELL_REQUIRE_SERVICES === '1';
const skip = missing.length && !required ? `needs ${missing.join(', ')}` : false;
const scenario = (name, fn) => test(name, { skip }, fn);

const e = process.env;
const FB = {
  host: e.TARNWELL_TEST_FB_HOST || '127.0.0.1',
  port: e.TARNWELL_TEST_FB_PORT || '3050',
  database: e.TARNWELL_TEST_FB_DATABASE,
  user: e.TARNWELL_TEST_FB_USER || 'SYSDBA',
  password: e.TARNWELL_TEST_FB_PASSWORD,
};
const S3 = {
  endpoint: e.TARNWELL_TEST_S3_ENDPOINT,
  bucket: e.TARNWELL_TEST_S3_BUCKET,
  accessKey: e.TARNWELL_TEST_S3_ACCESS_KEY,
  secretKey: e.TARNWELL_TEST_S3_SECRET_KEY,
};

let service;
let browser;
let page;
let localDir;
let channel;
let baseURL;
const pageErrors = [];
const consoleErrors = [];

before(async () => {
  if (skip) return;
  if (missing.length) throw new Error(`TARNWELL_REQUIRE_SERVICES=1 but missing: ${missing.join(', ')}`);
  await assertListening(FB.host, FB.port, 'Firebird');
  const s3 = new URL(S3.endpoint);
  await assertListening(s3.hostname, s3.port || 80, 'the S3 test server');
  fs.mkdirSync(SHOTS, { recursive: true });
  localDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-e2e-dest-'));
  service = await startTarnwell();
  baseURL = service.url;
  channel = await startUpdateChannel();
  browser = await launchBrowser();
  page = browser.page;
  page.on('pageerror', (err) => pageErrors.push(err.message));
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });
});

after(async () => {
  await browser?.close();
  const status = await service?.close();
  // The program's own log goes next to the screenshots for whoever reads a failure.
  if (service) fs.writeFileSync(path.join(SHOTS, 'tarnwell-stderr.log'), service.stderr());
  await new Promise((r) => (channel ? channel.server.close(r) : r()));
  if (localDir) fs.rmSync(localDir, { recursive: true, force: true });
  // A clean stop is part of what the program promises.
  if (status) assert.deepEqual(status, { code: 0, signal: null }, `tarnwell stopped badly; stderr:\n${service.stderr()}`);
});

// A local update channel: one folder with latest.json announcing a newer version.
async function startUpdateChannel() {
  const manifest = { version: '9.9.0', channel: 'e2e', published_at: '2026-01-01T00:00:00Z', notes: 'Notas da 9.9.0',
    windows: { setup_url: 'http://127.0.0.1:1/setup.exe', sha256: '00', size: 1 } };
  const server = http.createServer((req, res) => {
    if (req.url === '/canal/latest.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(manifest));
    } else {
      res.writeHead(404);
      res.end('not found');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, base: `http://127.0.0.1:${server.address().port}/canal` };
}

// A short pause lets view fades and drawer slides settle before the capture.
const shot = async (name) => {
  await page.waitForTimeout(350);
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
};
const toastsGone = () => page.waitForFunction(() => !document.querySelector('#toast-root .toast'), null, { timeout: 10000 });
const toast = (text) => page.locator('#toast-root .toast', { hasText: text }).first();
const drawerTitle = () => page.locator('#drawer-title');
const df = (name) => page.locator(`#df [name="${name}"]`);
const nav = (view) => page.click(`#main-nav [data-view="${view}"]`);
// Every file under dir, at any depth.
const filesUnder = (dir) =>
  fs.readdirSync(dir, { withFileTypes: true }).flatMap((x) => (x.isDirectory() ? filesUnder(path.join(dir, x.name)) : [path.join(dir, x.name)]));

const svcCall = (method, ...args) => page.evaluate(([m, a]) => window.tarnwellSvc()[m](...a), [method, args]);

async function drawerOpen() {
  await page.locator('#drawer.open').waitFor();
  await page.waitForTimeout(300); // let the slide finish before a screenshot
}

scenario('first load: connected, three pending steps, zeros, no runs', async () => {
  await page.goto(baseURL);
  await page.locator('#conn-status', { hasText: 'Conectado' }).waitFor();
  assert.equal(await page.title(), 'Tarnwell');
  assert.equal(await page.getAttribute('html', 'lang'), 'pt-BR');
  assert.match(await page.locator('#conn-status').getAttribute('class'), /pill-ok/);
  await settledTexts(page, '#setup-wizard .step .chip', ['Pendente', 'Pendente', 'Pendente']);
  await settledTexts(page, '#home-stats .stat-num', ['0', '0', '0']);
  await settledTexts(page, '#home-stats .stat-label', ['Conexões', 'Destinos', 'Jobs ativos']);
  await page.locator('#home-runs', { hasText: 'Nenhuma execução ainda.' }).waitFor();
  assert.equal((await page.locator('#home-runs').textContent()).trim(), 'Nenhuma execução ainda.');
  await settledTexts(page, '.nav-badge', ['0', '0', '0']);
  assert.ok(page.url().includes('token='), 'the page keeps its token in the address');
  await shot('01-home-empty');
});

scenario('connection: "Testar" tries the form and saves nothing; a wrong password typed to try it is never kept', async () => {
  await nav('firebird');
  await page.locator('#list-fb .empty', { hasText: 'Nenhuma conexão' }).waitFor();
  await page.click('#btn-add-fb');
  await drawerOpen();
  assert.equal(await page.textContent('#drawer-kicker'), 'Nova conexão');
  assert.equal(await df('host').inputValue(), 'localhost');
  assert.equal(await df('port').inputValue(), '3050');
  assert.equal(await df('user').inputValue(), 'SYSDBA');
  assert.ok(await df('wire_crypt').isChecked());
  await df('name').fill('Demo');
  await df('id').fill('demo');
  await df('host').fill(FB.host);
  await df('port').fill(FB.port);
  await df('database').fill(FB.database);
  await df('user').fill(FB.user);
  await df('password').fill(FB.password);
  await shot('02-firebird-drawer-new');
  await page.click('#drawer-foot >> text=Testar conexão');
  // The answer comes inside the form, which keeps what was typed; nothing is saved by a test.
  await page.locator('#form-test.result-ok', { hasText: 'Conexão OK' }).waitFor({ timeout: 30000 });
  assert.equal(await df('password').inputValue(), FB.password);
  assert.deepEqual(await svcCall('ListFirebirdProfiles'), []);
  await shot('03-firebird-test-ok');
  await page.click('#drawer-foot >> text=Salvar');
  await toast('Conexão salva').waitFor();

  const card = page.locator('#list-fb .card[data-id="demo"]');
  await card.locator('.chip', { hasText: 'Senha salva' }).waitFor();

  // Wrong password through "Substituir a senha salva".
  await card.locator('[data-act=edit]').click();
  await drawerOpen();
  await page.locator('#drawer-body', { hasText: 'Senha já salva no cofre.' }).waitFor();
  assert.ok(await df('id').getAttribute('readonly') !== null, 'id is read-only when editing');
  assert.equal(await df('password').isVisible(), false);
  await df('replace_password').check();
  await df('password').fill(`${FB.password}-errada`);
  await shot('04-firebird-drawer-saved');
  await page.click('#drawer-foot >> text=Testar conexão');
  await page.locator('#form-test.result-err', { hasText: 'Usuário ou senha inválidos' }).waitFor({ timeout: 30000 });
  const log = await page.locator('#test-log').textContent();
  assert.ok(log.trim().length > 0, 'the failure carries its log');
  await page.click('#btn-copy-test-log');
  await toast('Log copiado').waitFor();
  await shot('05-firebird-test-fail');
  await page.click('#drawer-foot >> text=Cancelar');
  await page.locator('#drawer.open').waitFor({ state: 'detached' }).catch(() => {});
  // The saved password is the right one still: the card's own test passes.
  const kept = await svcCall('TestFirebird', 'demo');
  assert.equal(kept.ok, true, JSON.stringify(kept));
  assert.equal(await page.textContent('#badge-fb'), '1');
});

scenario('destinations: local folder and S3 (MinIO tile) test OK; reopening shows the keys as saved', async () => {
  await nav('cloud');
  await page.click('#btn-add-cloud');
  await drawerOpen();
  assert.equal(await page.getAttribute('.tile.selected', 'data-provider'), 'local');
  assert.equal(await df('prefix_local').inputValue(), 'firebird');
  await df('name').fill('Disco');
  await df('id').fill('disco');
  await df('base_path').fill(localDir);
  await shot('06-cloud-drawer-local');
  await page.click('#drawer-foot >> text=Testar destino');
  await page.locator('#form-test.result-ok', { hasText: 'Pasta OK' }).waitFor({ timeout: 30000 });
  assert.deepEqual(await svcCall('ListCloudProfiles'), []);
  await page.click('#drawer-foot >> text=Salvar');
  await toast('Destino salvo').waitFor();
  await page.locator('#list-cloud .card[data-id="disco"] .chip', { hasText: 'Pasta OK' }).waitFor();

  await page.click('#btn-add-cloud');
  await drawerOpen();
  await page.click('.tile[data-provider="minio"]');
  assert.equal(await df('endpoint').inputValue(), 'http://127.0.0.1:9000');
  assert.equal(await df('region').inputValue(), 'us-east-1');
  assert.ok(await df('path_style').isChecked());
  assert.equal(await page.isVisible('#part-local'), false);
  await df('name').fill('Objetos');
  await df('id').fill('objetos');
  await df('endpoint').fill(S3.endpoint);
  await df('bucket').fill(S3.bucket);
  await df('prefix').fill('e2e');
  // Keys are both required.
  await df('access_key').fill(S3.accessKey);
  await page.click('#drawer-foot >> text=Salvar');
  await toast('Informe access key e secret. As duas são necessárias.').waitFor();
  await df('secret_key').fill(S3.secretKey);
  await toastsGone();
  await shot('07-cloud-drawer-minio');
  // Typed keys that are wrong fail the test and are not kept; the right ones pass, then "Salvar" keeps them.
  await df('secret_key').fill(`${S3.secretKey}-errada`);
  await page.click('#drawer-foot >> text=Testar destino');
  await page.locator('#form-test.result-err').waitFor({ timeout: 30000 });
  await df('secret_key').fill(S3.secretKey);
  await page.click('#drawer-foot >> text=Testar destino');
  await page.locator('#form-test.result-ok', { hasText: 'Destino OK' }).waitFor({ timeout: 30000 });
  assert.deepEqual((await svcCall('ListCloudProfiles')).map((c) => c.id), ['disco']);
  await page.click('#drawer-foot >> text=Salvar');
  await toast('Destino salvo').waitFor();

  await page.locator('#list-cloud .card[data-id="objetos"] .chip', { hasText: 'Chaves salvas' }).waitFor();
  await page.click('#list-cloud .card[data-id="objetos"] [data-act=edit]');
  await drawerOpen();
  await page.locator('#cloud-creds', { hasText: 'Chaves já salvas no cofre.' }).waitFor();
  assert.equal(await page.locator('#cloud-creds .saved-line', { hasText: '•••••••• salva' }).count(), 2);
  assert.equal(await df('access_key').isVisible(), false);
  assert.equal(await page.isVisible('#aws-help'), false);
  await page.locator('#cloud-creds').scrollIntoViewIfNeeded();
  await toastsGone(); // the earlier toasts would cover the saved-key lines
  await shot('08-cloud-drawer-saved-keys');
  await page.click('#drawer-foot >> text=Cancelar');
  assert.equal(await page.textContent('#badge-cloud'), '2');
});

scenario('destination drawer: the AWS help panel follows the typed bucket', async () => {
  await page.click('#btn-add-cloud');
  await drawerOpen();
  await page.click('.tile[data-provider="aws"]');
  await page.locator('#aws-help a', { hasText: 'Criar usuário IAM' }).waitFor();
  assert.equal(await page.locator('#aws-help a', { hasText: 'Bucket' }).count(), 0);
  await df('bucket').fill('meu-bucket');
  await page.locator('#aws-help a', { hasText: 'Bucket' }).waitFor();
  await page.waitForFunction(() => document.getElementById('aws-policy')?.value.includes('arn:aws:s3:::meu-bucket'));
  assert.equal(await page.getAttribute('#aws-help a >> nth=0', 'target'), '_blank');
  await page.locator('#aws-help').scrollIntoViewIfNeeded();
  await shot('09-cloud-drawer-aws-help');
  await page.click('#drawer-foot >> text=Cancelar');
});

scenario('destination limits: a negative one is refused, 8192 KB/s is kept and shown on the card', async () => {
  await page.click('#list-cloud .card[data-id="objetos"] [data-act=edit]');
  await drawerOpen();
  assert.equal(await df('max_upload_kbps').inputValue(), '0');
  await df('max_upload_kbps').fill('-5');
  await page.click('#drawer-foot >> text=Salvar');
  await page.locator('#df .field-error[data-for="max_upload_kbps"]', { hasText: 'Use de 1 a 10000000 KB/s.' }).waitFor();
  await df('max_upload_kbps').fill('8192');
  await df('max_download_kbps').fill('20480');
  await df('max_download_kbps').scrollIntoViewIfNeeded();
  await shot('09b-cloud-drawer-limits');
  await page.click('#drawer-foot >> text=Salvar');
  await toast('Destino salvo').waitFor();
  const saved = (await svcCall('ListCloudProfiles')).find((c) => c.id === 'objetos');
  assert.equal(saved.max_upload_kbps, 8192);
  assert.equal(saved.max_download_kbps, 20480);
  const card = page.locator('#list-cloud .card[data-id="objetos"] .card-lines');
  await card.locator('div', { hasText: '⏱ envio até 8,0 MB/s · download até 20,0 MB/s' }).waitFor();
  // A destination without limits says nothing about them.
  assert.equal(await page.locator('#list-cloud .card[data-id="disco"] .card-lines', { hasText: '⏱' }).count(), 0);
  await toastsGone();
  await shot('09c-cloud-cards-limits');
});

let runStartedAt;
scenario('job: defaults, a pre and a post command, save; run shows the bar, the live log and the end', async (t) => {
  await nav('jobs');
  await page.click('#btn-add-job');
  await drawerOpen();
  assert.equal(await page.textContent('#drawer-kicker'), 'Novo backup');
  assert.deepEqual(await page.locator('#df .tab').allTextContents(), ['Geral', 'Agenda', 'Ações', 'Avançado']);
  await df('name').fill('Diário demo');
  await df('id').fill('diario-demo');
  assert.equal(await df('firebird_profile_id').inputValue(), 'demo');
  assert.equal(await df('customer').inputValue(), 'default');
  await shot('10-job-drawer-geral');

  await page.click('#df .tab[data-tab=agenda]');
  assert.equal(await page.locator('.tile.sched.selected').textContent().then((t) => t.trim()), 'Todo dia às 02:00Recomendado');
  await page.click('.tile.sched[data-cron=""]'); // manual: no cron entry fires during the test
  await shot('11-job-drawer-agenda');

  await page.click('#df .tab[data-tab=acoes]');
  await page.click('#add-pre-cmd');
  // The demo database backs up in well under a second; the pause keeps the run long enough to watch live.
  await page.locator('#actions-pre [data-f=command]').fill('sleep 2; echo antes');
  await page.click('#add-post-cmd');
  await page.locator('#actions-post [data-f=command]').fill('echo depois');
  await shot('12-job-drawer-acoes');

  await page.click('#df .tab[data-tab=avancado]');
  assert.equal(await df('retention_count').inputValue(), '7');
  assert.equal(await df('retry_count').inputValue(), '3');
  await df('compress').uncheck();
  await shot('13-job-drawer-avancado');
  await page.click('#job-save');
  await toast('Backup salvo').waitFor();

  const saved = (await svcCall('ListJobs')).find((j) => j.id === 'diario-demo');
  assert.equal(saved.schedule, '');
  assert.deepEqual(
    saved.pre_actions.map((a) => [a.type, a.label, a.command, a.continue_on_error]),
    [['command', 'Comando pré', 'sleep 2; echo antes', false]],
  );
  assert.deepEqual(
    saved.post_actions.map((a) => [a.type, a.label, a.command, a.continue_on_error]),
    [['command', 'Comando pós', 'echo depois', true]],
  );
  assert.deepEqual(saved.gbak_options, { verbose: true, garbage: false, ignore: false, transportable: false, service_manager: 'auto', parallel: 0 });

  const card = page.locator('#list-jobs .card[data-id="diario-demo"]');
  await card.waitFor();
  assert.match(await card.textContent(), /🕐 Manual/);
  await shot('14-jobs-list');

  runStartedAt = Date.now();
  await card.locator('[data-act=run]').click();
  await page.locator('#backup-progress').waitFor();
  const widths = [];
  const texts = [];
  // A failed wait must not leave the sampler running: it would keep the test process alive for ever.
  const sampler = setInterval(async () => {
    try {
      const [w, text] = await page.evaluate(() => [parseFloat(document.getElementById('progress-fill').style.width) || 0, document.getElementById('progress-text').textContent]);
      widths.push(w);
      texts.push([w, text]);
    } catch (_) {
      /* page busy */
    }
  }, 100);
  let liveAfter;
  try {
    await page.locator('#drawer-kicker', { hasText: 'Histórico · ao vivo' }).waitFor({ timeout: 5000 });
    liveAfter = Date.now() - runStartedAt;
    await page.waitForTimeout(600);
    await shot('15-live-run');
    await toast('Backup concluído!').waitFor({ timeout: 120000 });
  } finally {
    clearInterval(sampler);
  }
  await shot('16-run-finished');
  t.diagnostic(`live log drawer opened ${liveAfter} ms after the click`);
  assert.ok(liveAfter < 2500, `live log drawer opened ${liveAfter} ms after the click`);
  const rising = widths.filter((w, i) => i > 0 && w > widths[i - 1]).length;
  assert.ok(rising >= 2, `bar should rise in steps, saw ${JSON.stringify(widths)}`);
  assert.equal(widths.at(-1) <= 100, true);
  // The banner's words and its bar come from the same answer: the stage in Portuguese and the bar's own percent.
  const staged = texts.filter(([, text]) => /^Diário demo: .+ — \d+%$/.test(text));
  assert.ok(staged.length >= 2, `the banner names the stage: ${JSON.stringify(texts)}`);
  for (const [w, text] of staged) assert.equal(`${w}%`, /(\d+%)$/.exec(text)[1], text);
  assert.ok(texts.every(([, text]) => !/gbak:|verify:/.test(text)), 'no raw gbak line in the banner');
  assert.equal(await page.evaluate(() => document.getElementById('progress-fill').style.width), '100%');
  assert.match(await page.textContent('#progress-text'), /^Concluído → \S+/);
  // The live view turned into the final record.
  await page.locator('#drawer-kicker', { hasText: /^Histórico$/ }).waitFor();
  assert.match(await page.textContent('#run-log-text'), /\S/);
  await page.click('#run-log-close');

  // The copy is where the record says, in the local folder, with the recorded size.
  const [rec] = await svcCall('ListRuns', 'diario-demo', 1);
  assert.equal(rec.status, 'success');
  assert.ok((await page.textContent('#progress-text')).endsWith(` → ${rec.remote_key}`), 'the bar names the stored copy');
  const copy = fs.statSync(path.join(localDir, rec.remote_key));
  assert.equal(copy.size, rec.size);
  assert.ok(copy.size > 0);
});

scenario('history: the run is "Sucesso"; "Ver log" shows facts and log; "Verificar" confirms', async () => {
  await nav('history');
  const row = page.locator('#list-history .history-row').first();
  await row.waitFor();
  assert.match(await row.locator('.chip').textContent(), /^Sucesso$/);
  assert.match(await row.textContent(), /Diário demo/, 'the job is named, not its ID');
  assert.match(await row.locator('small').textContent(), / · \d+(,\d)? (B|KB|MB) · /, 'sizes written as Brazilian Portuguese does');
  await shot('17-history');
  await row.locator('[data-act=log]').click();
  await drawerOpen();
  assert.equal(await page.textContent('#drawer-title'), 'Execução · Diário demo');
  const facts = await page.locator('#drawer-body .facts').textContent();
  for (const label of ['Status:', 'Início:', 'Fim:', 'Tamanho:', 'Destino:', 'gbak exit:']) assert.ok(facts.includes(label), label);
  // The log says gbak ended with 0, and so does the fact.
  assert.match(await page.textContent('#run-log-text'), /exit_code: 0/);
  assert.match(facts, /gbak exit:\s*0/);
  assert.match(await page.textContent('#run-log-text'), /\S/);
  // The run's ID is there to copy, for "tarnwell verify ID" on the command line.
  assert.equal(await page.textContent('#run-log-id'), await row.getAttribute('data-run'));
  await page.click('#btn-copy-run-id');
  await toast('ID copiado').waitFor();
  await shot('18-run-log');
  await page.click('#run-log-close');
  await row.locator('[data-act=verify]').click();
  await toast('Verificação OK').waitFor({ timeout: 120000 });
  const home = await svcCall('ListRuns', '', 15);
  assert.equal(home[0].status, 'success');
});

scenario('history: "Restaurar" brings the database back; a second time is refused; "Testar cópia" adds its badge', async () => {
  await nav('history');
  const row = page.locator('#list-history .history-row').filter({ has: page.locator('[data-act=restore]') }).first();
  await row.waitFor();
  const runId = await row.getAttribute('data-run');
  await row.locator('[data-act=restore]').click();
  await drawerOpen();
  const target = path.join(localDir, 'restaurado.fdb');
  await df('target').fill(target);
  // What the drawer shows while the restore goes on is collected as it changes.
  await page.evaluate(() => {
    window.__restoreSeen = [];
    new MutationObserver(() => window.__restoreSeen.push(document.getElementById('restore-pct')?.textContent || '')).observe(
      document.getElementById('restore-progress'),
      { subtree: true, childList: true, characterData: true },
    );
  });
  await page.click('#restore-go');
  await toast('Banco restaurado em').waitFor({ timeout: 120000 });
  assert.equal(await page.textContent('#restore-pct'), '100%');
  assert.match(await page.textContent('#restore-log'), /--- relatório ---/);
  assert.ok((await page.evaluate(() => window.__restoreSeen.length)) > 0);
  await shot('19-restore');
  assert.ok(fs.existsSync(target));
  const before = fs.statSync(target).mtimeMs;
  await page.click('#restore-go');
  await page.locator('#restore-error:not([hidden])').waitFor();
  assert.match(await page.textContent('#restore-error'), /já existe/);
  assert.equal(fs.statSync(target).mtimeMs, before);
  await page.click('#restore-cancel');

  await nav('history');
  const restoreRow = page.locator('#list-history .history-row', { hasText: 'Restauração' }).first();
  await restoreRow.waitFor();
  assert.match(await restoreRow.textContent(), /restaurado\.fdb/);
  const source = page.locator(`#list-history .history-row[data-run="${runId}"]`);
  await source.locator('[data-act=deep]').click();
  await toast('Cópia testada').waitFor({ timeout: 120000 });
  // The panel ends in its colour, with a full bar, the log, each table compared, and the job's name.
  await page.locator('#restore-box.box-ok').waitFor();
  assert.equal(await page.locator('#restore-fill').evaluate((el) => el.style.width), '100%');
  assert.match(await page.textContent('#restore-log'), /--- comparação ---/);
  assert.ok((await page.locator('#restore-tables .tables-compare tbody tr').count()) > 0);
  assert.equal(await page.locator('#restore-tables tr.diff').count(), 0);
  assert.match(await page.textContent('#drawer-title'), /Diário demo/);
  await shot('19c-deep-check-ok');
  await page.click('#restore-cancel');
  await nav('history');
  await page.locator(`#list-history .history-row[data-run="${runId}"] .chip`, { hasText: 'cópia testada' }).waitFor();
  await shot('19b-history-badges');
  assert.equal((await svcCall('GetRun', runId)).deep_check, 'ok');

  // A restore that fails is a restore's failure, never the job's: its card, Home's row and banner still
  // read by the job's last backup.
  await assert.rejects(svcCall('RestoreRun', { run_id: runId, target: '/proc/nao-pode.fdb', replace: false, page_size: 0, archive_password: '' }));
  const failedRestore = (await svcCall('ListRuns', 'diario-demo', 5)).find((r) => r.kind === 'restore' && r.status !== 'success');
  assert.ok(failedRestore, 'the failed restore is recorded');
  await page.reload();
  await page.locator('#conn-status', { hasText: 'Conectado' }).waitFor();
  await nav('jobs');
  assert.match(await page.locator('#list-jobs .card[data-id="diario-demo"] .last-line').textContent(), /Última: Sucesso/);
  await nav('home');
  await page.locator('#home-jobs .job-health[data-job="diario-demo"] .chip', { hasText: 'Sucesso' }).waitFor();
  assert.equal(await page.isVisible('#home-alert'), false);
  await page.locator(`#home-runs .run-row[data-run="${failedRestore.id}"] .chip`, { hasText: 'Restauração falhou' }).waitFor();
  await shot('19d-home-after-failed-restore');
});

scenario('preferences: range check blocks 5, 20 saves, preview follows typing, update banner', async () => {
  await nav('settings');
  await page.waitForFunction(() => document.getElementById('cfg-path').value !== '');
  await page.locator('#app-version-line', { hasText: 'Versão: ' }).waitFor();
  const before = (await svcCall('GetConfig')).app.history_keep;

  await page.fill('#cfg-history-keep', '5');
  await page.click('#btn-save-settings');
  assert.equal(await page.evaluate(() => document.getElementById('cfg-history-keep').validity.rangeUnderflow), true);
  await page.waitForTimeout(400);
  assert.equal(await toast('Preferências salvas').count(), 0);
  assert.equal((await svcCall('GetConfig')).app.history_keep, before);

  await page.fill('#cfg-history-keep', '20');
  await page.fill('#cfg-update-url', channel.base);
  await page.click('#btn-save-settings');
  await toast('Preferências salvas').waitFor();
  const app = (await svcCall('GetConfig')).app;
  assert.equal(app.history_keep, 20);
  assert.equal(app.update_base_url, channel.base);

  await page.fill('#path-template', '{customer}/copia-e2e.fbk');
  await page.locator('#path-preview', { hasText: 'copia-e2e.fbk' }).waitFor();
  assert.match(await page.textContent('#path-preview'), /^Exemplo: /);
  await page.fill('#path-template', '{customer}/outra-copia.fbk');
  await page.locator('#path-preview', { hasText: 'outra-copia.fbk' }).waitFor();

  await page.click('#btn-check-update');
  await page.locator('#update-banner:not([hidden])').waitFor({ timeout: 70000 });
  assert.match(await page.textContent('#update-banner'), /9\.9\.0.* — Notas da 9\.9\.0$/);
  assert.equal(await page.isVisible('#btn-apply-update'), true);
  await page.locator('#update-banner').scrollIntoViewIfNeeded();
  await shot('19-preferences');

  // Coming back shows the last check again without asking.
  await nav('home');
  await nav('settings');
  await page.locator('#update-banner:not([hidden])').waitFor();
});

scenario('deleting a connection a job uses toasts the refusal and changes nothing', async () => {
  await nav('firebird');
  await page.click('#list-fb .card[data-id="demo"] [data-act=del]');
  await page.locator('#confirm-modal:not([hidden])').waitFor();
  assert.equal(await page.textContent('#confirm-msg'), 'Excluir a conexão “Demo”? A senha guardada no cofre também será apagada.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-cancel', 'focus starts on "Cancelar"');
  await shot('20-confirm-delete');
  await page.click('#confirm-ok');
  const refusal = toast('está em uso pelo job');
  await refusal.waitFor();
  assert.doesNotMatch(await refusal.textContent(), /^RuntimeError/);
  await shot('21-delete-refused');
  assert.equal(await page.locator('#list-fb .card[data-id="demo"]').count(), 1);
  assert.equal(await page.textContent('#badge-fb'), '1');
  assert.deepEqual((await svcCall('ListFirebirdProfiles')).map((p) => p.id), ['demo']);

  // Escape answers no.
  await page.click('#list-fb .card[data-id="demo"] [data-act=del]');
  await page.locator('#confirm-modal:not([hidden])').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('#confirm-modal').waitFor({ state: 'hidden' });
  assert.deepEqual((await svcCall('ListFirebirdProfiles')).map((p) => p.id), ['demo']);
});

scenario('a schedule the parser refuses is shown beside its field and nothing is saved', async () => {
  await nav('jobs');
  const id = (await svcCall('ListJobs'))[0].id;
  const before = await svcCall('GetJob', id);
  await page.click(`#list-jobs .card[data-id="${id}"] [data-act=edit]`);
  await drawerOpen();
  await page.click('#df .tab[data-tab=agenda]');
  await page.click('#df .tile.sched[data-cron="__custom__"]');
  await df('schedule_custom').fill('0 0 2 * * *');
  await page.click('#job-save');
  const err = page.locator('#schedule-error');
  await err.waitFor();
  assert.match(await err.textContent(), /^agendamento inválido: são 5 campos \(minuto hora dia mês dia-da-semana\), e há 6/);
  await shot('22-schedule-refused');
  assert.deepEqual(await svcCall('GetJob', id), before);
  assert.equal(await page.locator('#drawer.open').count(), 1);
  await page.click('#job-cancel');
  await page.locator('#drawer.open').waitFor({ state: 'detached' }).catch(() => {});
});

scenario('home after setup: the steps give way to each job\'s last good backup and its age, counts, the run listed', async () => {
  await nav('home');
  await page.locator('#setup-wizard').waitFor({ state: 'hidden' });
  await settledTexts(page, '#home-stats .stat-num', ['1', '2', '1']);
  const row = page.locator('#home-runs .run-row').first();
  assert.match(await row.textContent(), /Diário demo/);
  const demo = page.locator('#home-jobs .job-health', { hasText: 'Diário demo' });
  await demo.locator('.chip', { hasText: 'Sucesso' }).waitFor();
  assert.match(await demo.textContent(), /último backup bom: \d\d\/\d\d\/\d{4},? \d\d:\d\d \((agora há pouco|há \d+ min)\)/);
  assert.equal(await page.isVisible('#home-alert'), false, 'no banner while nothing failed');
  await shot('22-home-ready');
  await row.click();
  await page.locator('#drawer-title', { hasText: 'Execução · Diário demo' }).waitFor();
  await page.click('#run-log-close');
});

// Names are the user's text: whatever they hold is shown as text, never read as markup.
const HOSTILE = '<img src=x onerror="window.__xss=1">"Q" & <b>B</b>';

scenario('a name full of markup is shown literally; the confirmation: a click outside says no, Enter on the focused "Cancelar" says no, Tab and Enter say yes', async () => {
  await svcCall('SaveFirebirdProfile', {
    profile: { id: 'hostil', name: HOSTILE, host: FB.host, port: Number(FB.port), database: FB.database, user: FB.user },
    password: '',
  });
  await page.reload();
  await page.locator('#conn-status', { hasText: 'Conectado' }).waitFor();
  await nav('firebird');
  const card = page.locator('#list-fb .card[data-id="hostil"]');
  assert.equal(await card.locator('h3').textContent(), HOSTILE);
  await card.locator('.chip', { hasText: 'Sem senha' }).waitFor();
  assert.equal(await page.locator('#list-fb img, #list-fb b').count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);

  await card.locator('[data-act=del]').click();
  await page.locator('#confirm-modal:not([hidden])').waitFor();
  await page.mouse.click(10, 400);
  await page.locator('#confirm-modal').waitFor({ state: 'hidden' });
  assert.deepEqual((await svcCall('ListFirebirdProfiles')).map((p) => p.id).sort(), ['demo', 'hostil']);

  await card.locator('[data-act=del]').click();
  await page.locator('#confirm-modal:not([hidden])').waitFor();
  await page.keyboard.press('Enter');
  await page.locator('#confirm-modal').waitFor({ state: 'hidden' });
  assert.deepEqual((await svcCall('ListFirebirdProfiles')).map((p) => p.id).sort(), ['demo', 'hostil']);

  await card.locator('[data-act=del]').click();
  await page.locator('#confirm-modal:not([hidden])').waitFor();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-ok');
  await page.keyboard.press('Enter');
  await toast('Conexão removida').waitFor();
  await card.waitFor({ state: 'detached' });
  assert.deepEqual((await svcCall('ListFirebirdProfiles')).map((p) => p.id), ['demo']);
  assert.equal(await page.textContent('#badge-fb'), '1');
});

scenario('during a run every "Executar agora" is disabled and the running job is named; the service refuses a second run', async () => {
  await svcCall('SaveJob', {
    job: {
      id: 'lento', name: 'Lento', firebird_profile_id: 'demo', cloud_profile_id: 'disco', enabled: true, schedule: '',
      path_template: '', customer: 'default', retention_count: 7, post_verify: false, compress: false,
      archive_password_ref: '', gbak_options: { verbose: true }, allowed_window_start: '', allowed_window_end: '',
      retry_count: 1, retry_interval_sec: 300,
      // Holds the run slot long enough for the second click.
      pre_actions: [{ id: 'pre-lento', type: 'command', label: 'Espera', enabled: true, command: 'sleep 3', continue_on_error: false }],
      post_actions: [],
    },
    archive_password: '', clear_archive_password: false,
  });
  await page.reload();
  await page.locator('#conn-status', { hasText: 'Conectado' }).waitFor();
  await nav('jobs');
  const run = page.locator('#list-jobs .card[data-id="lento"] [data-act=run]');
  await run.click();
  await page.locator('#drawer-kicker', { hasText: 'Histórico · ao vivo' }).waitFor({ timeout: 5000 });
  await page.click('#drawer-close');
  await page.locator('#slot-line', { hasText: 'Em execução: Lento' }).waitFor();
  for (const id of ['diario-demo', 'lento']) assert.equal(await page.isDisabled(`#list-jobs .card[data-id="${id}"] [data-act=run]`), true, id);
  await page.locator('#list-jobs .card[data-id="lento"] .running-line', { hasText: 'Em execução' }).waitFor();
  assert.equal(await page.locator('#list-jobs .card[data-id="diario-demo"] .running-line').isVisible(), false);
  await shot('23-one-run-at-a-time');
  await assert.rejects(svcCall('RunJob', 'lento'), /já existe um backup em andamento/);
  await toast('Backup concluído!').waitFor({ timeout: 120000 });
  await page.waitForFunction(() => !document.querySelector('#list-jobs .card[data-id="diario-demo"] [data-act=run]').disabled);
  const runs = await svcCall('ListRuns', 'lento', 10);
  assert.deepEqual(runs.map((r) => r.status), ['success']);
});

const RED = 'rgb(220, 38, 38)';
const borderOf = (sel) => page.locator(sel).evaluate((el) => getComputedStyle(el).borderTopColor);

scenario('new records: the ID follows the name, its pattern works, an ID in use is refused at the field and by the service', async () => {
  // A drawer just opened shows no red field.
  await nav('jobs');
  await page.click('#btn-add-job');
  await drawerOpen();
  assert.notEqual(await borderOf('#df [name="id"]'), RED, 'the ID field is not red before anything was typed');
  await df('id').fill('ABC');
  // The service's own pattern, served with the field rules, judges the ID as it is typed.
  assert.deepEqual(await df('id').evaluate((el) => [el.validity.valid, el.validationMessage]),
    [false, 'Use só letras minúsculas, números, _ e - (até 64).'], 'the pattern compiles and checks');
  await df('id').fill('');
  await page.click('#job-cancel'); // an explicit "Cancelar" throws away without asking
  await page.waitForFunction(() => !document.getElementById('drawer').classList.contains('open'));

  const cases = [
    { view: 'firebird', add: '#btn-add-fb', save: '#fb-save', name: 'Demo', id: 'demo', extra: async () => df('database').fill('/outra/base.fdb'),
      text: 'Já existe uma conexão com o ID “demo”.', list: () => svcCall('ListFirebirdProfiles'), kept: (xs) => xs.find((x) => x.id === 'demo').database === FB.database },
    { view: 'cloud', add: '#btn-add-cloud', save: '#cloud-save', name: 'Disco', id: 'disco', extra: async () => df('base_path').fill('/tmp/outra-pasta'),
      text: 'Já existe um destino com o ID “disco”.', list: () => svcCall('ListCloudProfiles'), kept: (xs) => xs.find((x) => x.id === 'disco').base_path === localDir },
    { view: 'jobs', add: '#btn-add-job', save: '#job-save', name: 'Diário demo', id: 'diario-demo', extra: async () => {},
      text: 'Já existe um backup com o ID “diario-demo”.', list: () => svcCall('ListJobs'), kept: (xs) => xs.find((x) => x.id === 'diario-demo').schedule === '' && xs.length === 2 },
  ];
  for (const c of cases) {
    await nav(c.view);
    await page.click(c.add);
    await drawerOpen();
    await df('name').pressSequentially(c.name);
    assert.equal(await df('id').inputValue(), c.id, `${c.view}: the ID is proposed from the name`);
    await c.extra();
    const before = await c.list();
    await page.click(c.save);
    await page.locator('#df .field-error[data-for="id"]', { hasText: c.text }).waitFor();
    assert.equal(await borderOf('#df [name="id"]'), RED);
    assert.deepEqual(await c.list(), before, `${c.view}: nothing replaced`);
    assert.ok(c.kept(before), c.view);
    await page.keyboard.press('Escape');
    await page.locator('#confirm-modal:not([hidden])').waitFor();
    await page.click('#confirm-ok');
    await page.waitForFunction(() => !document.getElementById('drawer').classList.contains('open'));
  }
  // Another caller gets the same answer from the service.
  await assert.rejects(
    svcCall('SaveFirebirdProfile', { profile: { id: 'demo', name: 'X', host: 'h', database: '/x.fdb' }, password: '', is_new: true }),
    /já existe uma conexão com o ID "demo"/,
  );
  assert.equal((await svcCall('ListFirebirdProfiles')).find((p) => p.id === 'demo').name, 'Demo');
});

let marker;
scenario('a run that fails: the drawer shows its end while post-actions still run, in Portuguese, with nothing claimed written', async () => {
  marker = path.join(localDir, 'pos-acao-terminou');
  await svcCall('SaveCloudProfile', {
    profile: { id: 'fora', name: 'Bucket fora do ar', provider: 'minio', endpoint: 'http://127.0.0.1:9', region: 'us-east-1', bucket: 'b', prefix: 'x', path_style: true },
    access_key: 'AK', secret_key: 'SK', is_new: true,
  });
  await svcCall('SaveJob', {
    job: {
      id: 'nuvem', name: 'Nuvem fora', firebird_profile_id: 'demo', cloud_profile_id: 'fora', enabled: true, schedule: '', path_template: '',
      customer: 'default', retention_count: 7, post_verify: false, compress: false, archive_password_ref: '', gbak_options: { verbose: true },
      allowed_window_start: '', allowed_window_end: '', retry_count: 1, retry_interval_sec: 300, pre_actions: [],
      // The end is recorded before this runs; the drawer must not wait for it.
      post_actions: [{ id: 'post-nuvem', type: 'command', label: 'Depois', enabled: true, command: `sleep 6; touch '${marker}'`, continue_on_error: true }],
    },
    archive_password: '', clear_archive_password: false, is_new: true,
  });
  await page.reload();
  await page.locator('#conn-status', { hasText: 'Conectado' }).waitFor();
  await nav('jobs');
  await page.click('#list-jobs .card[data-id="nuvem"] [data-act=run]');
  await page.locator('#drawer-body .facts .chip', { hasText: 'Falha upload' }).waitFor({ timeout: 60000 });
  assert.equal(fs.existsSync(marker), false, 'the drawer showed the end before the post-action finished');
  assert.equal(await page.textContent('#drawer-kicker'), 'Histórico');
  assert.equal(await page.isVisible('#run-log-cancel'), false);
  const sentence = await page.textContent('#drawer-body .run-error b');
  assert.match(sentence, /^O servidor recusou a conexão/);
  assert.match(await page.textContent('#drawer-body .run-error .tech'), /^Detalhe técnico: .*127\.0\.0\.1/);
  const facts = await page.textContent('#drawer-body .facts');
  assert.match(facts, /Tamanho:\s*não gravado/);
  assert.match(facts, /Destino:\s*não gravado/);
  assert.match(facts, /gbak exit:\s*0/);
  await shot('24-run-failed-drawer');
  const answer = toast('O servidor recusou a conexão');
  await answer.waitFor({ timeout: 60000 });
  assert.doesNotMatch(await answer.textContent(), /RuntimeError|Failed to connect/);
  assert.match(await page.textContent('#progress-text'), /^Falhou: O servidor recusou a conexão/);
  await page.click('#run-log-close');
  await nav('history');
  const row = page.locator('#list-history .history-row', { hasText: 'Nuvem fora' }).first();
  await row.waitFor();
  assert.match(await row.locator('small').textContent(), /O servidor recusou a conexão/);
  assert.doesNotMatch(await row.locator('small').textContent(), /Failed to connect|b\/x/);
});

scenario('Home with a failing job: it comes first, in red, under "1 backup falhou na última execução"', async () => {
  await nav('home');
  await page.locator('#home-alert:not([hidden])').waitFor();
  assert.equal(await page.textContent('#home-alert'), '1 backup falhou na última execução');
  const first = page.locator('#home-jobs .job-health').first();
  assert.match(await first.locator('b').textContent(), /^Nuvem fora$/);
  assert.match(await first.getAttribute('class'), /\bbad\b/);
  assert.equal(await first.locator('.chip').textContent(), 'Falhou');
  assert.equal(await first.evaluate((el) => getComputedStyle(el).borderLeftColor), RED);
  assert.match(await first.textContent(), /O servidor recusou a conexão/);
  await shot('25-home-failing-job');
});

scenario('cancel: from the live drawer and from the card, after a confirmation, like Ctrl-C', async () => {
  const lento = (await svcCall('ListJobs')).find((j) => j.id === 'lento');
  lento.pre_actions[0].command = 'sleep 60';
  await svcCall('SaveJob', { job: lento, archive_password: '', clear_archive_password: false });
  await page.reload();
  await page.locator('#conn-status', { hasText: 'Conectado' }).waitFor();
  await nav('jobs');
  // From the drawer.
  await page.click('#list-jobs .card[data-id="lento"] [data-act=run]');
  await page.locator('#drawer-kicker', { hasText: 'Histórico · ao vivo' }).waitFor({ timeout: 10000 });
  await page.locator('#run-log-cancel').waitFor();
  await page.click('#run-log-cancel');
  await page.locator('#confirm-modal:not([hidden])').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Continuar backup');
  await page.click('#confirm-ok');
  // Shown as what it is, in grey: nobody's backup failed.
  const chip = page.locator('#drawer-body .facts .chip', { hasText: 'Cancelado' });
  await chip.waitFor({ timeout: 30000 });
  assert.match(await chip.getAttribute('class'), /chip-neutral/);
  await toast('Backup cancelado').waitFor();
  assert.equal(await page.locator('#toast-root .toast', { hasText: /Cancelando|Falha|falhou/ }).count(), 0);
  assert.equal(await page.textContent('#drawer-body .run-error'), 'backup cancelado pelo usuário');
  await page.click('#run-log-close');
  await page.waitForFunction(() => !document.querySelector('#list-jobs .card[data-id="lento"] [data-act=run]').disabled, null, { timeout: 30000 });
  // From the card.
  await page.click('#list-jobs .card[data-id="lento"] [data-act=run]');
  await page.locator('#drawer-kicker', { hasText: 'Histórico · ao vivo' }).waitFor({ timeout: 10000 });
  await page.click('#run-log-close');
  const cancel = page.locator('#list-jobs .card[data-id="lento"] [data-act=cancel]');
  await cancel.waitFor();
  await cancel.click();
  await page.locator('#confirm-modal:not([hidden])').waitFor();
  await page.click('#confirm-ok');
  await page.waitForFunction(() => !document.querySelector('#list-jobs .card[data-id="lento"] [data-act=run]').disabled, null, { timeout: 30000 });
  const runs = await svcCall('ListRuns', 'lento', 3);
  assert.deepEqual(runs.map((r) => [r.status, r.error || '']).slice(0, 2), [
    ['cancelled', 'backup cancelado pelo usuário'],
    ['cancelled', 'backup cancelado pelo usuário'],
  ]);
  // A deliberate cancel is no failure on Home: the job still reads by its last backup that ran to its end.
  await nav('home');
  const health = page.locator('#home-jobs .job-health[data-job="lento"]');
  await health.waitFor();
  assert.doesNotMatch(await health.getAttribute('class'), /\bbad\b/);
  assert.doesNotMatch(await page.locator('#home-alert').textContent(), /lento|Lento/);
  await shot('24b-home-after-cancel');
});

scenario('preferences: the backup path is saved and comes back after a reload; a bad one is explained in Portuguese and not saved', async () => {
  await nav('settings');
  await page.waitForFunction(() => document.getElementById('cfg-path').value !== '');
  await page.fill('#path-template', '{customer}/{job_name}_{timestamp}.fbk');
  await page.locator('#path-preview', { hasText: 'Exemplo: acme/daily_20260601_023000.fbk' }).waitFor();
  await page.click('#btn-save-settings');
  await toast('Preferências salvas').waitFor();
  await page.reload();
  await page.locator('#conn-status', { hasText: 'Conectado' }).waitFor();
  await nav('settings');
  await page.waitForFunction(() => document.getElementById('path-template').value !== '');
  assert.equal(await page.inputValue('#path-template'), '{customer}/{job_name}_{timestamp}.fbk');
  assert.equal(await svcCall('DefaultPathTemplate'), '{customer}/{job_name}_{timestamp}.fbk');

  await page.fill('#path-template', '{cliente}/{MM}.fbk');
  await page.locator('#path-preview', { hasText: 'Marcador desconhecido no caminho: {cliente}, {MM}.' }).waitFor();
  // Earlier toasts sit over the form's buttons; the click waits until they are gone.
  await toastsGone();
  await page.click('#btn-save-settings');
  await toast('O caminho dos backups tem um erro').waitFor();
  assert.equal(await svcCall('DefaultPathTemplate'), '{customer}/{job_name}_{timestamp}.fbk');
  // New jobs start from the saved template.
  await nav('jobs');
  await page.click('#btn-add-job');
  await drawerOpen();
  assert.equal(await df('path_template').inputValue(), '{customer}/{job_name}_{timestamp}.fbk');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('drawer').classList.contains('open'));
});

scenario('values are checked at the field, in Portuguese, and nothing is saved; the service refuses them too', async () => {
  const setValue = (name, value) => df(name).evaluate((el, v) => {
    el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, value);
  const cases = [
    { view: 'firebird', add: '#btn-add-fb', save: '#fb-save', values: { name: 'Porta errada', port: '70000', database: '' },
      want: { port: 'Use um número de 1 a 65535.', database: 'Informe o arquivo da base.' } },
    { view: 'cloud', add: '#btn-add-cloud', save: '#cloud-save', values: { name: 'Relativa', base_path: 'backups/aqui' },
      want: { base_path: 'Use um caminho completo, começando com /.' } },
    { view: 'jobs', add: '#btn-add-job', save: '#job-save',
      values: { name: 'n'.repeat(500), retention_count: '-1', retry_count: '50', allowed_window_start: '25:00', allowed_window_end: '06:00' },
      want: { name: 'Use no máximo 60 caracteres (tem 500).', retention_count: 'Mantenha de 1 a 1000 backups.', retry_count: 'Use de 1 a 10 tentativas.',
        allowed_window_start: 'Use HH:MM, como 22:00.' } },
  ];
  const config = () => svcCall('GetConfig');
  const before = await config();
  for (const c of cases) {
    await nav(c.view);
    await page.click(c.add);
    await drawerOpen();
    for (const [k, v] of Object.entries(c.values)) await setValue(k, v);
    if (c.view === 'jobs') {
      // Typed or pasted, a long name stays whole, so the field can say what is wrong with it.
      await df('name').fill('n'.repeat(500));
      assert.equal((await df('name').inputValue()).length, 500);
    }
    await page.click(c.save);
    await page.locator('#df .field-error[data-for]').first().waitFor();
    const shown = Object.fromEntries(
      await page.locator('#df .field-error[data-for]').evaluateAll((els) => els.map((e) => [e.dataset.for, e.textContent])),
    );
    assert.deepEqual(shown, c.want, c.view);
    if (c.view === 'jobs') await shot('26-job-drawer-field-errors');
    await page.keyboard.press('Escape');
    await page.locator('#confirm-modal:not([hidden])').waitFor();
    await page.click('#confirm-ok');
    await page.waitForFunction(() => !document.getElementById('drawer').classList.contains('open'));
  }
  assert.deepEqual(await config(), before, 'nothing was saved');
  // The service refuses them by the same rules, and its answer says which field and why; the pages
  // decide by kind and field, never by the text.
  const refusal = (method, ...args) => page.evaluate(async ([m, a]) => {
    try {
      await window.tarnwellSvc()[m](...a);
      return null;
    } catch (e) {
      return { kind: e.kind, field: e.field, message: e.message };
    }
  }, [method, args]);
  const job = (await svcCall('ListJobs')).find((j) => j.id === 'diario-demo');
  for (const [change, want] of [
    [{ name: 'n'.repeat(500) }, { field: 'name', message: 'nome: use no máximo 60 caracteres' }],
    [{ retention_count: -1 }, { field: 'retention_count', message: 'retenção: mantenha de 1 a 1000 backups (0: sem limite)' }],
    [{ allowed_window_start: '22:00', allowed_window_end: '' }, { field: 'allowed_window_end', message: 'janela: informe início e fim da janela, ou deixe os dois vazios' }],
    [{ path_template: '{cliente}/x.fbk' }, { field: 'path_template', message: /^marcador desconhecido no caminho: \{cliente\}\. Use \{prefix\}/ }],
  ]) {
    const got = await refusal('SaveJob', { job: { ...job, ...change }, archive_password: '', clear_archive_password: false });
    assert.equal(got?.kind, 'invalid', JSON.stringify(change));
    assert.equal(got.field, want.field);
    if (want.message instanceof RegExp) assert.match(got.message, want.message);
    else assert.equal(got.message, want.message);
  }
  const fb = (await svcCall('ListFirebirdProfiles')).find((p) => p.id === 'demo');
  assert.deepEqual(await refusal('SaveFirebirdProfile', { profile: { ...fb, port: 70000 }, password: '', is_new: false }),
    { kind: 'invalid', field: 'port', message: 'porta: use um número de 1 a 65535 (0: 3050)' });
  assert.deepEqual(await refusal('SaveCloudProfile', { profile: { id: 'rel', name: 'R', provider: 'local', base_path: 'rel/ativo' }, is_new: true }),
    { kind: 'invalid', field: 'base_path', message: 'pasta local: use um caminho absoluto (por exemplo /srv/backups)' });
  // A refusal only the service can make (the pages do not parse templates) is marked at its field, on its tab.
  await nav('jobs');
  await page.click('#list-jobs .card[data-id="diario-demo"] [data-act=edit]');
  await drawerOpen();
  await page.click('#df .tab[data-tab=avancado]');
  await df('path_template').fill('{cliente}/{job_name}.fbk');
  await page.click('#df .tab[data-tab=geral]');
  await page.click('#job-save');
  await page.locator('#df .field-error[data-for="path_template"]', { hasText: /^Marcador desconhecido no caminho: \{cliente\}\./ }).waitFor();
  assert.equal(await page.locator('#df .tab.active').getAttribute('data-tab'), 'avancado');
  assert.equal(await df('path_template').getAttribute('aria-invalid'), 'true');
  await page.keyboard.press('Escape');
  await page.locator('#confirm-modal:not([hidden])').waitFor();
  await page.click('#confirm-ok');
  await page.waitForFunction(() => !document.getElementById('drawer').classList.contains('open'));
  assert.deepEqual(await config(), before);
});

scenario('wording: what the pages say holds on this system (no Windows, WebView2 or macOS paths)', async () => {
  const foreign = /Windows|WebView2|\/Users\//;
  for (const view of ['home', 'firebird', 'cloud', 'jobs', 'history', 'settings', 'help']) {
    if (view === 'help') await page.click('#btn-help');
    else await nav(view);
    await page.waitForTimeout(300);
    const text = await page.locator(`#view-${view}`).evaluate((el) => el.innerText + [...el.querySelectorAll('input')].map((i) => i.placeholder).join(' '));
    assert.doesNotMatch(text, foreign, view);
  }
  await nav('settings');
  assert.equal(await page.textContent('#start-with-label'), 'Iniciar com o sistema');
  for (const [view, add] of [['firebird', '#btn-add-fb'], ['cloud', '#btn-add-cloud'], ['jobs', '#btn-add-job']]) {
    await nav(view);
    await page.click(add);
    await drawerOpen();
    const text = await page.locator('#drawer').evaluate((el) => el.innerText + [...el.querySelectorAll('input')].map((i) => i.placeholder).join(' '));
    assert.doesNotMatch(text, foreign, view);
    if (view === 'firebird') assert.match(text, /cofre de senhas do sistema/);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('drawer').classList.contains('open'));
  }
});

scenario('keyboard: focus enters the drawer and stays; Escape closes, asking first when something was typed; Enter saves', async () => {
  await nav('firebird');
  await page.click('#btn-add-fb');
  await drawerOpen();
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('name')), 'name');
  for (let i = 0; i < 25; i++) {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => Boolean(document.activeElement.closest('#drawer'))), true, `Tab ${i + 1} left the drawer`);
  }
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('drawer').classList.contains('open'));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-add-fb', 'focus goes back where it was');

  await page.click('#btn-add-fb');
  await drawerOpen();
  await df('name').pressSequentially('Digitado');
  await page.keyboard.press('Escape');
  await page.locator('#confirm-modal:not([hidden])').waitFor();
  assert.equal(await page.textContent('#confirm-msg'), 'Descartar o que foi digitado?');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-cancel');
  await page.keyboard.press('Escape');
  await page.locator('#confirm-modal').waitFor({ state: 'hidden' });
  assert.equal(await df('name').inputValue(), 'Digitado', 'the drawer and what was typed stay');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('name')), 'name', 'focus goes back to the field');
  await page.mouse.click(20, 400); // the backdrop asks too
  await page.locator('#confirm-modal:not([hidden])').waitFor();
  await page.click('#confirm-ok');
  await page.waitForFunction(() => !document.getElementById('drawer').classList.contains('open'));
  assert.equal((await svcCall('ListFirebirdProfiles')).some((p) => p.id === 'digitado'), false);

  // Enter in a field does what "Salvar" does.
  await nav('jobs');
  await page.click('#btn-add-job');
  await drawerOpen();
  await df('name').pressSequentially('Via Enter');
  await page.keyboard.press('Enter');
  await toast('Backup salvo').waitFor();
  assert.ok((await svcCall('ListJobs')).some((j) => j.id === 'via-enter'));
});

scenario('schedules: the drawer previews the next three times as one types and shows the parser for a bad one; cards and Home show the next run', async () => {
  await nav('jobs');
  await page.click('#list-jobs .card[data-id="via-enter"] [data-act=edit]');
  await drawerOpen();
  await page.click('#df .tab[data-tab=agenda]');
  await page.click('.tile.sched[data-cron="__custom__"]');
  await df('schedule_custom').pressSequentially('61 2 * * *');
  // Each keystroke asks again; an answer about the first characters may show before the last one's does.
  await page.locator('#schedule-error:not([hidden])', { hasText: /^agendamento inválido: campo minuto \(0 a 59\): 61 passa de 59/ }).waitFor();
  await df('schedule_custom').fill('');
  await df('schedule_custom').pressSequentially('30 2 * * 1-5');
  await page.locator('#next-runs .sched-words', { hasText: 'Dias úteis às 02:30' }).waitFor();
  assert.equal(await page.isVisible('#schedule-error'), false);
  const items = await page.locator('#next-runs li').allTextContents();
  assert.equal(items.length, 3);
  const want = (await svcCall('NextRuns', '30 2 * * 1-5', 3, '')).times.map((t) => t.slice(11, 16));
  assert.deepEqual(items.map((t) => /às (\d\d:\d\d)$/.exec(t)[1]), want);
  assert.ok(items.every((t) => /^(hoje|amanhã|\S+, \d\d\/\d\d) às 02:30$/.test(t)), JSON.stringify(items));
  await shot('27-job-drawer-next-runs');
  await page.click('#job-save');
  await toast('Backup salvo').waitFor();
  const card = page.locator('#list-jobs .card[data-id="via-enter"]');
  // The card is drawn again with the saved schedule, then its next run is filled in.
  await card.locator('.sched-line', { hasText: 'Dias úteis às 02:30' }).waitFor();
  await card.locator('.next-line:not([hidden])', { hasText: '02:30' }).waitFor();
  assert.match(await card.locator('.next-line').textContent(), /próxima: (hoje|amanhã|\S+, \d\d\/\d\d) às 02:30$/);
  assert.match(await card.locator('.sched-line').textContent(), /Dias úteis às 02:30 30 2 \* \* 1-5/);
  await nav('home');
  await page.locator('#home-jobs .job-health', { hasText: 'Via Enter' }).filter({ hasText: 'próxima: ' }).waitFor();
});

scenario('job cards: the switch pauses and resumes a job; "Duplicar" makes a new job with the same settings', async () => {
  await nav('jobs');
  const toggle = page.locator('#list-jobs .card[data-id="via-enter"] [data-act=toggle]');
  await toggle.uncheck();
  await toast('“Via Enter” pausado').waitFor();
  assert.equal((await svcCall('ListJobs')).find((j) => j.id === 'via-enter').enabled, false);
  await page.locator('#list-jobs .card[data-id="via-enter"] .job-chip', { hasText: 'Pausado' }).waitFor();
  await page.locator('#list-jobs .card[data-id="via-enter"] [data-act=toggle]').check();
  await toast('“Via Enter” ativado').waitFor();
  assert.equal((await svcCall('ListJobs')).find((j) => j.id === 'via-enter').enabled, true);

  await page.click('#list-jobs .card[data-id="diario-demo"] [data-act=dup]');
  await drawerOpen();
  assert.equal(await page.textContent('#drawer-kicker'), 'Duplicar backup');
  assert.equal(await df('name').inputValue(), 'Cópia de Diário demo');
  assert.equal(await df('id').inputValue(), 'copia-de-diario-demo');
  await page.click('#job-save');
  await toast('Backup salvo').waitFor();
  const jobs = await svcCall('ListJobs');
  const [orig, copy] = ['diario-demo', 'copia-de-diario-demo'].map((id) => jobs.find((j) => j.id === id));
  const same = (j) => ({ ...j, id: '', name: '', pre_actions: j.pre_actions.map((a) => ({ ...a, id: '' })), post_actions: j.post_actions.map((a) => ({ ...a, id: '' })) });
  assert.deepEqual(same(copy), same(orig));
  assert.equal(orig.name, 'Diário demo', 'the original is untouched');
});

scenario('History: filters by status and period; charts of size and duration per job; the space on a destination card', async () => {
  await nav('history');
  await page.locator('#list-history .history-row').first().waitFor();
  // A row's first chip is its status; badges (a restore, a tested copy) follow it.
  const statuses = () => page.$$eval('#list-history .history-row', (rows) => rows.map((r) => r.querySelector('.chip')?.textContent || ''));
  const all = await statuses();
  assert.ok(all.includes('Sucesso') && all.some((s) => s.startsWith('Falha')), JSON.stringify(all));
  await page.selectOption('#filter-status', 'failed');
  await page.waitForFunction(() =>
    [...document.querySelectorAll('#list-history .history-row')].every((r) => /^Falha|^Restauração falhou$/.test(r.querySelector('.chip')?.textContent || '')),
  );
  // The cancelled runs are not among them.
  assert.ok((await statuses()).length >= 1);
  await page.selectOption('#filter-status', 'success');
  await page.waitForFunction(() =>
    [...document.querySelectorAll('#list-history .history-row')].every((r) => ['Sucesso', 'Restauração concluída'].includes(r.querySelector('.chip')?.textContent)),
  );
  await page.selectOption('#filter-period', '24h');
  assert.ok((await statuses()).length >= 1);
  await page.selectOption('#filter-status', '');
  await page.selectOption('#filter-period', '');
  await page.waitForFunction((n) => document.querySelectorAll('#list-history .history-row').length === n, all.length);
  const chart = page.locator('#history-charts .chart-card', { hasText: 'Diário demo' });
  await chart.locator('canvas').waitFor();
  assert.ok((await page.locator('#history-charts .chart-card canvas').count()) >= 2, 'one chart per job with ended runs');
  assert.match(await chart.locator('.u-legend').textContent(), /Tamanho \((B|KB|MB|GB)\)[\s\S]*Duração \(s\)[\s\S]*Falhou/);
  await page.setViewportSize({ width: 1920, height: 1080 });
  await toastsGone();
  // Drawn again at the new width.
  await nav('home');
  await nav('history');
  await page.locator('#history-charts .chart-card canvas').first().waitFor();
  await shot('28-history-charts');
  // At 1920 px the content uses the width.
  assert.ok(await page.locator('#list-history').evaluate((el) => el.getBoundingClientRect().width) > 1500);
  await nav('cloud');
  const usage = page.locator('#list-cloud .card[data-id="disco"] .dest-usage');
  await usage.locator('canvas').waitFor();
  assert.match(await usage.textContent(), /Espaço dos backups: \d+(,\d)? (KB|MB) em \d+ cópia/);
  assert.ok(await page.locator('#list-cloud').evaluate((el) => el.getBoundingClientRect().width) > 1500);
  await shot('29-destinations-space');
  await page.setViewportSize({ width: 1280, height: 820 });
});

scenario('retention: a copy it removed reads "removida pela retenção"; its run offers neither restore, test nor check', async () => {
  await svcCall('SaveJob', {
    job: {
      id: 'retido', name: 'Retido', firebird_profile_id: 'demo', cloud_profile_id: 'disco', enabled: true, schedule: '',
      path_template: '', customer: 'Padaria Sol', retention_count: 1, post_verify: false, compress: true,
      archive_password_ref: '', gbak_options: {}, allowed_window_start: '', allowed_window_end: '',
      retry_count: 1, retry_interval_sec: 300, pre_actions: [], post_actions: [],
    },
    archive_password: '', clear_archive_password: false,
  });
  const first = await svcCall('RunJob', 'retido');
  await new Promise((r) => setTimeout(r, 1200)); // the keys have one-second stamps
  const second = await svcCall('RunJob', 'retido');
  assert.equal(second.status, 'success');
  const removed = await svcCall('GetRun', first.id);
  assert.ok(removed.copy_removed_at, JSON.stringify(removed));
  assert.equal((await svcCall('GetRun', second.id)).copy_removed_at, undefined);
  assert.match(second.log, /execuções marcadas com a cópia removida: 1/);

  await page.reload();
  await page.locator('#conn-status', { hasText: 'Conectado' }).waitFor();
  await nav('history');
  const row = page.locator(`#list-history .history-row[data-run="${first.id}"]`);
  await row.locator('.chip', { hasText: 'removida pela retenção' }).waitFor();
  for (const act of ['verify', 'deep', 'restore']) assert.equal(await row.locator(`[data-act=${act}]`).isDisabled(), true, act);
  assert.match(await row.locator('[data-act=restore]').getAttribute('title'), /removida pela retenção em/);
  const kept = page.locator(`#list-history .history-row[data-run="${second.id}"]`);
  assert.equal(await kept.locator('[data-act=restore]').isDisabled(), false);
  assert.equal(await kept.locator('.chip', { hasText: 'removida' }).count(), 0);
  // Its chart's legend names no failure: this job never failed.
  assert.doesNotMatch(await page.locator('#history-charts .chart-card[data-job="retido"] .hint').textContent(), /falhou/);
  // History draws its list again as the program's state moves: the row may be replaced under the scroll.
  for (let i = 0; ; i++) {
    try {
      await row.scrollIntoViewIfNeeded({ timeout: 5000 });
      break;
    } catch (err) {
      if (i >= 4 || !/not attached/.test(String(err))) throw err;
    }
  }
  await shot('30-history-retention');
  // With two customers, History filters by customer.
  await page.selectOption('#filter-customer', 'Padaria Sol');
  await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('#list-history .history-row')];
    return rows.length === 2 && rows.every((r) => r.textContent.includes('Retido'));
  });
  await page.selectOption('#filter-customer', '');
  // The service refuses too, in Portuguese, and records nothing for the refused attempts.
  const target = path.join(localDir, 'nunca.fdb');
  await assert.rejects(svcCall('RestoreRun', { run_id: first.id, target, replace: false, page_size: 0, archive_password: '' }), /removida pela retenção/);
  await assert.rejects(svcCall('DeepCheckRun', first.id, ''), /removida pela retenção/);
  assert.equal(fs.existsSync(target), false);
  assert.deepEqual((await svcCall('ListRuns', 'retido', 10)).map((r) => r.id), [second.id, first.id]);

  // "Baixar": the program fetches and proves the kept copy with its progress in a drawer, then the
  // browser downloads it, byte for byte; a removed copy offers no button; the link serves once, never
  // without the token, and the program keeps nothing of it afterwards.
  assert.equal(await row.locator('[data-act=download]').count(), 0);
  const [download] = await Promise.all([page.waitForEvent('download'), kept.locator('[data-act=download]').click()]);
  await page.locator('#restore-box.box-ok', { hasText: 'Cópia conferida' }).waitFor();
  assert.match(download.suggestedFilename(), /\.fbk\.gz$/);
  const original = filesUnder(localDir).find((p) => p.endsWith(path.basename(second.remote_key)));
  assert.ok(fs.readFileSync(await download.path()).equals(fs.readFileSync(original)), 'the download is the stored copy, byte for byte');
  await shot('31-history-download');
  const origin = new URL(baseURL).origin;
  const pageToken = new URL(baseURL).searchParams.get('token');
  const again = await page.request.get(`${origin}${new URL(download.url()).pathname}${new URL(download.url()).search}`);
  assert.equal(again.status(), 404, 'a ticket serves once');
  assert.match(await again.text(), /já foi entregue ou expirou/);
  const ticket = await svcCall('PrepareDownload', second.id);
  assert.equal((await page.request.get(`${origin}/download?ticket=${ticket.ticket}&token=errado`)).status(), 403);
  const got = await page.request.get(`${origin}/download?ticket=${ticket.ticket}&token=${pageToken}`);
  assert.equal(got.status(), 200);
  assert.match(got.headers()['content-disposition'], /attachment; filename\*=UTF-8''.*\.fbk\.gz/);
  const downloads = path.join(service.dataDir, 'cache', 'Tarnwell', 'download');
  for (let i = 0; i < 50 && fs.existsSync(downloads) && fs.readdirSync(downloads).length; i++) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(fs.existsSync(downloads) ? fs.readdirSync(downloads) : [], []);
  await assert.rejects(svcCall('PrepareDownload', first.id), /removida pela retenção/);
  await page.keyboard.press('Escape');

  // The kept copy changed on the destination: its test says so, in red, and History marks it.
  const file = filesUnder(localDir).find((p) => p.endsWith(path.basename(second.remote_key)));
  assert.ok(file, JSON.stringify(filesUnder(localDir)));
  const bytes = fs.readFileSync(file);
  bytes[Math.floor(bytes.length / 2)] ^= 0xff;
  fs.writeFileSync(file, bytes);
  await kept.locator('[data-act=deep]').click();
  await page.locator('#restore-box.box-err').waitFor({ timeout: 120000 });
  assert.match(await page.textContent('#restore-error'), /defeito/);
  await shot('31-deep-check-defect');
  await page.click('#restore-cancel');
  await page.locator(`#list-history .history-row[data-run="${second.id}"] .chip`, { hasText: 'cópia com defeito' }).waitFor();
});

scenario('copies at a destination: every copy from its manifest, the machine that writes them in green, and one restored and tested from there', async () => {
  await toastsGone();
  const fresh = await svcCall('RunJob', 'retido'); // retention takes the copy changed above
  assert.equal(fresh.status, 'success');
  await nav('copies');
  await page.selectOption('#copies-dest', 'disco');
  const card = page.locator('#copies-servers .server-card[data-job="retido"]');
  await card.waitFor();
  assert.equal(await card.evaluate((el) => el.classList.contains('late')), false);
  assert.match(await card.textContent(), /em dia/);
  const row = page.locator(`#list-copies .history-row[data-key$="${path.basename(fresh.remote_key)}"]`);
  await row.waitFor();
  assert.match(await row.textContent(), /confere/);
  assert.match(await row.textContent(), /restaurada no backup|Retido/);
  await shot('32-copies-at-destination');

  // Restored from the destination, as another machine would: by destination and key.
  await row.locator('[data-act=restore]').click();
  await drawerOpen();
  const target = path.join(localDir, 'do-destino.fdb');
  await df('target').fill(target);
  await page.click('#restore-go');
  await toast('Banco restaurado em').waitFor({ timeout: 120000 });
  assert.ok(fs.existsSync(target));
  await page.click('#restore-cancel');
  await toastsGone();
  await row.locator('[data-act=deep]').click();
  await page.locator('#restore-box.box-ok').waitFor({ timeout: 120000 });
  assert.match(await page.textContent('#restore-tables'), /Tabela/);
  await page.click('#restore-cancel');

  // A copy gone from under its manifest is said so, in red, with nothing to restore.
  fs.rmSync(filesUnder(localDir).find((p) => p.endsWith(path.basename(fresh.remote_key))));
  await page.click('#copies-refresh');
  const gone = page.locator(`#list-copies .history-row[data-key$="${path.basename(fresh.remote_key)}"]`, { hasText: 'cópia ausente' });
  await gone.waitFor();
  assert.equal(await gone.locator('[data-act=restore]').isDisabled(), true);
});

scenario('pickers in a browser: the program lists its folders, the .fdb files and its running programs', async () => {
  await toastsGone();
  // The database: the picker opens at the typed path's folder and offers the .fdb there.
  await nav('firebird');
  await page.click('#btn-add-fb');
  await drawerOpen();
  await df('database').fill(path.join(path.dirname(FB.database), 'nao-existe.fdb'));
  await page.click('#pick-db');
  // The list is drawn once the program answered.
  await page.waitForFunction((p) => document.getElementById('picker-path')?.textContent === p, path.dirname(FB.database));
  await page.locator('#picker-list [data-pick]', { hasText: path.basename(FB.database) }).waitFor();
  await shot('32-served-file-picker');
  await page.click(`#picker-list [data-pick="${FB.database}"]`);
  await page.locator('#picker-modal').waitFor({ state: 'hidden' });
  assert.equal(await df('database').inputValue(), FB.database);
  await page.click('#drawer-foot >> text=Cancelar');

  // The backup folder: up, into a folder, and "Escolher esta pasta".
  fs.mkdirSync(path.join(localDir, 'pasta escolhida'), { recursive: true });
  await nav('cloud');
  await page.click('#btn-add-cloud');
  await drawerOpen();
  await df('base_path').fill(localDir);
  await page.click('#pick-folder');
  await page.click('#picker-modal:not([hidden]) #picker-list [data-go]:has-text("pasta escolhida")');
  await page.waitForFunction((p) => document.getElementById('picker-path').textContent === p, path.join(localDir, 'pasta escolhida'));
  await shot('33-served-folder-picker');
  await page.click('#picker-choose');
  assert.equal(await df('base_path').inputValue(), path.join(localDir, 'pasta escolhida'));
  // Escape gives up and leaves the field as it was.
  await page.click('#pick-folder');
  await page.locator('#picker-modal:not([hidden]) #picker-list [data-go]').first().waitFor();
  await page.keyboard.press('Escape');
  await page.locator('#picker-modal').waitFor({ state: 'hidden' });
  assert.equal(await df('base_path').inputValue(), path.join(localDir, 'pasta escolhida'));
  await page.click('#drawer-foot >> text=Cancelar');

  // "+ Encerrar app": the programs running now, filtered by name.
  await nav('jobs');
  await page.click('#btn-add-job');
  await drawerOpen();
  await page.click('.tab[data-tab=acoes]');
  await page.click('#add-pre-kill');
  await page.locator('#picker-modal:not([hidden]) #picker-list [data-pick]').first().waitFor();
  // This test runs under node, so a node process is running.
  await page.fill('#picker-filter', 'nod');
  await page.click('#picker-list [data-pick="node"]');
  await page.locator('#picker-modal').waitFor({ state: 'hidden' });
  assert.equal(await page.locator('#actions-pre [data-f=process_name]').last().inputValue(), 'node');
  await page.keyboard.press('Escape');
  if (await page.locator('#confirm-modal:not([hidden])').count()) await page.click('#confirm-ok');
});

scenario('"Ajuda rápida" opens the help view', async () => {
  await toastsGone();
  await page.click('#btn-help');
  await page.locator('#view-help.active').waitFor();
  assert.deepEqual(await page.locator('#view-help .help-card h2').allTextContents(), [
    'Primeiro backup', 'S3, R2 e MinIO', 'Agendamentos e janelas', 'Ações antes e depois', 'Restaurar um backup', 'Alertas e avisos',
  ]);
  // Said as it is for this start (tarnwell --headless): the service schedules, no tray is needed.
  assert.match(await page.textContent('#help-schedule-where'), /enquanto este serviço \(tarnwell --headless\) estiver em execução/);
  assert.doesNotMatch(await page.textContent('#view-help'), /7-Zip|bandeja/);
  assert.equal(await page.locator('#toast-root .toast').count(), 0);
  await shot('30-help');
});

const SMTP = { port: e.TARNWELL_TEST_SMTP_PLAIN_PORT, user: e.TARNWELL_TEST_SMTP_USER, password: e.TARNWELL_TEST_SMTP_PASSWORD };
const HOOK_SECRET = 'segredo-do-webhook-e2e';

scenario('notificações: the mail server and a webhook saved, the test buttons show the server\'s answer and the success', async () => {
  // A webhook receiver of the test's own on loopback.
  const got = [];
  const receiver = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      got.push({ headers: req.headers, body });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{}');
    });
  });
  await new Promise((r) => receiver.listen(0, '127.0.0.1', r));
  try {
    await nav('settings');
    await page.locator('#notify-title').scrollIntoViewIfNeeded();
    await page.selectOption('#ntf-notify-on', 'always');
    await page.fill('#ntf-smtp-host', '127.0.0.1');
    await page.fill('#ntf-smtp-port', SMTP.port);
    await page.selectOption('#ntf-smtp-security', 'none');
    await page.fill('#ntf-smtp-user', SMTP.user);
    // The fields are reached by their accessible names, as a screen reader user would.
    await page.getByLabel('Senha', { exact: true }).fill('senha-errada-e2e');
    await page.getByLabel('Remetente').fill('backups@tarnwell.example');
    await page.getByLabel('Destinatários').fill('ana@example.com, rui@example.com');

    await page.click('#btn-ntf-test-smtp');
    const result = page.locator('#ntf-smtp-result');
    await result.locator('xpath=self::*[contains(@class,"ntf-result-err")]').waitFor({ timeout: 60000 });
    assert.match(await result.textContent(), /^✗ Falha no envio: o servidor de e-mail recusou: 535 5\.7\.8 Authentication credentials invalid/);
    assert.equal(await result.getAttribute('role'), 'status');
    // The test saved nothing (the keyring outlives the data folder, so the server's absence says it).
    const untouched = await svcCall('GetNotifications');
    assert.equal(untouched.notifications.smtp.host || '', '');

    await page.getByLabel('Senha', { exact: true }).fill(SMTP.password);
    await page.click('#btn-ntf-add-hook');
    // The new row takes the focus; its fields carry their names.
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Endereço do webhook 1');
    await page.keyboard.type(`http://127.0.0.1:${receiver.address().port}/aviso`);
    await page.getByLabel('Segredo do webhook 1').fill(HOOK_SECRET);
    await page.click('#btn-save-notify');
    await toast('Notificações salvas').waitFor();

    await page.click('#btn-ntf-test-smtp');
    await result.locator('xpath=self::*[contains(@class,"ntf-result-ok")]').waitFor({ timeout: 60000 });
    assert.match(await result.textContent(), /^✓ E-mail enviado: O servidor aceitou a mensagem de teste para 2 destinatário\(s\)\.$/);

    await page.click('#ntf-webhooks .ntf-hook-test');
    const hookResult = page.locator('#ntf-webhooks .ntf-hook-result');
    await hookResult.locator('xpath=self::*[contains(@class,"ntf-result-ok")]').waitFor({ timeout: 60000 });
    assert.equal(await hookResult.textContent(), '✓ Webhook OK: O receptor aceitou a mensagem de teste.');
    assert.equal(got.length, 1);
    assert.equal(JSON.parse(got[0].body).event, 'test');
    assert.match(got[0].headers['x-tarnwell-signature'], /^sha256=[0-9a-f]{64}$/);
    await shot('31-notifications');

    const saved = await svcCall('GetNotifications');
    assert.equal(saved.has_smtp_password, true);
    assert.deepEqual(saved.webhooks, [{ has_secret: true }]);
    const n = saved.notifications;
    assert.equal(n.notify_on, 'always');
    assert.deepEqual(n.smtp.to, ['ana@example.com', 'rui@example.com']);
    assert.equal(n.smtp.password_ref, 'notify/smtp/password');
    assert.match(n.webhooks[0].secret_ref, /^notify\/webhook\/[0-9a-f]+$/);

    // After a reload the form shows what was saved, the secrets only as kept.
    await page.reload();
    await page.locator('#conn-status', { hasText: 'Conectado' }).waitFor();
    await nav('settings');
    await page.waitForFunction(() => document.getElementById('ntf-smtp-host').value === '127.0.0.1');
    assert.equal(await page.inputValue('#ntf-smtp-password'), '');
    assert.match(await page.getAttribute('#ntf-smtp-password', 'placeholder'), /deixe vazio para manter/);
    assert.equal(await page.inputValue('#ntf-webhooks .ntf-hook-url'), `http://127.0.0.1:${receiver.address().port}/aviso`);
  } finally {
    await new Promise((r) => receiver.close(r));
  }
});

scenario('the job drawer turns the alarm on with 26 hours and saves the hours', async () => {
  await nav('jobs');
  const id = (await svcCall('ListJobs'))[0].id;
  await page.click(`#list-jobs .card[data-id="${id}"] [data-act=edit]`);
  await drawerOpen();
  await page.click('#df .tab[data-tab=agenda]');
  assert.equal(await page.isVisible('#alarm-hours-field'), false);
  await page.getByLabel('Avisar se não houver backup com sucesso').check();
  const hours = page.getByLabel('Avisar depois de (horas sem sucesso)');
  assert.equal(await hours.inputValue(), '26');
  await hours.fill('30');
  await page.click('#job-save');
  await toast('Backup salvo').waitFor();
  assert.equal((await svcCall('GetJob', id)).alarm_after_hours, 30);
});

scenario('one backup in two places: "Também guardar em" saves copy_to; a bucket that is down makes the run partial, amber, its folder copy still restorable', async () => {
  await nav('jobs');
  await page.click('#list-jobs .card[data-id="diario-demo"] [data-act=edit]');
  await drawerOpen();
  const main = await df('cloud_profile_id').inputValue();
  assert.equal(await page.locator(`#df input[name=copy_to][value="${main}"]`).count(), 0, 'the main destination is offered again');
  await page.locator('#df input[name=copy_to][value="fora"]').check();
  await page.click('#df .tab[data-tab=avancado]');
  await df('retry_count').fill('1'); // no second try: the bucket stays down
  await page.click('#df .tab[data-tab=geral]');
  await shot('50-job-drawer-copy-to');
  await page.click('#job-save');
  await toast('Backup salvo').waitFor();
  assert.deepEqual((await svcCall('GetJob', 'diario-demo')).copy_to, ['fora']);
  const card = page.locator('#list-jobs .card[data-id="diario-demo"]');
  await card.locator('text=+ Bucket fora do ar').waitFor();

  await card.locator('[data-act=run]').click();
  await page.locator('#drawer-body .facts .chip', { hasText: 'Parcial' }).waitFor({ timeout: 60000 });
  const said = toast('Backup parcial. Guardada em Disco; não em Bucket fora do ar (O servidor recusou a conexão');
  await said.waitFor({ timeout: 60000 });
  assert.doesNotMatch(await said.textContent(), /Failed to connect|PutObject/);
  assert.doesNotMatch(await page.textContent('#drawer-body .facts'), /não gravado/);
  await shot('51-run-partial-drawer');
  await page.click('#run-log-close');
  await nav('history');
  const row = page.locator('#list-history .history-row', { hasText: 'Diário demo' }).first();
  await row.locator('.chip', { hasText: 'Parcial' }).waitFor();
  assert.match(await row.locator('small').textContent(), /Guardada em Disco; não em Bucket fora do ar \(O servidor recusou a conexão/);
  assert.equal(await row.locator('[data-act=restore]').count(), 1, 'the copy in the folder is not offered for restore');
  assert.equal(await row.locator('.chip', { hasText: 'Parcial' }).evaluate((el) => el.className), 'chip chip-warn');
  await shot('52-history-partial');
  await nav('home');
  await page.locator('#home-alert', { hasText: '1 backup guardado só em parte dos destinos' }).waitFor();

  // Back as it was, for what follows.
  await nav('jobs');
  await page.click('#list-jobs .card[data-id="diario-demo"] [data-act=edit]');
  await drawerOpen();
  await page.locator('#df input[name=copy_to][value="fora"]').uncheck();
  await page.click('#job-save');
  await toast('Backup salvo').waitFor();
  assert.deepEqual((await svcCall('GetJob', 'diario-demo')).copy_to ?? [], []);
});

scenario('retention by age: "Prévia" lists the copies in the folder the rules keep, and by which, and the ones they would delete, deleting none', async () => {
  // Beside the job's own copies of today: two of one earlier day and a far older one, in its folder.
  const rec = (await svcCall('ListRuns', 'diario-demo', 20)).find((r) => !r.kind && r.remote_key);
  const newest = path.join(localDir, rec.remote_key);
  const stem = newest.replace(/_\d{6}\.fbk$/, '');
  const day = Date.now() - 3 * 86400000;
  const noon = new Date(new Date(day).toISOString().slice(0, 10) + 'T12:00:00Z');
  const older = [
    [`${stem}_000001.fbk`, noon],
    [`${stem}_000002.fbk`, new Date(noon.getTime() - 3600000)],
    [`${stem}_000003.fbk`, new Date(noon.getTime() - 40 * 86400000)],
  ];
  for (const [file, at] of older) {
    fs.copyFileSync(newest, file);
    fs.utimesSync(file, at, at);
  }
  await nav('jobs');
  await page.click('#list-jobs .card[data-id="diario-demo"] [data-act=edit]');
  await drawerOpen();
  await page.click('#df .tab[data-tab=avancado]');
  assert.equal(await page.getByRole('group', { name: 'Manter por idade' }).isVisible(), true);
  for (const label of ['Diários', 'Semanais', 'Mensais', 'Anuais']) assert.equal(await page.getByLabel(label, { exact: true }).inputValue(), '0', label);
  await df('retention_count').fill('1');
  await page.getByLabel('Diários', { exact: true }).fill('2');
  await page.click('#retention-preview-btn');
  const box = page.locator('#retention-preview');
  await box.locator('.retention-sum').first().waitFor();
  const [kept, gone] = await box.locator('.retention-sum').allTextContents();
  const name = (file) => path.basename(file);
  assert.match(kept, /^Ficam 2/);
  assert.match(kept, new RegExp(`${name(newest)}.*entre os mais novos, diário`));
  assert.match(kept, new RegExp(`${name(older[0][0])}.*diário`));
  for (const [file] of older.slice(1)) assert.match(gone, new RegExp(`${name(file)}.*apagar`));
  assert.match(await box.textContent(), /manter: 1 mais novo, 2 diários/);
  await toastsGone();
  await box.scrollIntoViewIfNeeded();
  await shot('53-job-drawer-retention-preview');
  for (const [file] of older) assert.ok(fs.existsSync(file), `${file} is still there`);

  // A rule out of range is named at its field, on its tab, before anything is asked.
  await page.getByLabel('Anuais', { exact: true }).fill('101');
  await page.click('#job-save');
  await page.locator('#df .field-error[data-for="retention.yearly"]', { hasText: 'Use de 0 a 100 anos.' }).waitFor();
  // The sentence sits in the field's label now: the field by its name.
  await df('retention.yearly').fill('0');
  await df('retention.weekly').fill('4');
  await page.click('#job-save');
  await toast('Backup salvo').waitFor();
  const saved = await svcCall('GetJob', 'diario-demo');
  assert.deepEqual(saved.retention, { daily: 2, weekly: 4, monthly: 0, yearly: 0 });
  await page.locator('#list-jobs .card[data-id="diario-demo"]', { hasText: 'Retenção: 1 backups + 2 diários, 4 semanais' }).waitFor();

  // Back as it was, for what follows.
  await page.click('#list-jobs .card[data-id="diario-demo"] [data-act=edit]');
  await drawerOpen();
  await page.click('#df .tab[data-tab=avancado]');
  await df('retention_count').fill('7');
  for (const key of ['daily', 'weekly']) await df(`retention.${key}`).fill('0');
  await page.click('#job-save');
  await toast('Backup salvo').waitFor();
  for (const [file] of older) fs.rmSync(file);
});

scenario('an incremental job: the kind, a plan of three levels with its errors beside it, saved as levels; reopened as planned; the card in words with the next run and its level', async () => {
  await nav('jobs');
  await page.click('#btn-add-job');
  await drawerOpen();
  await df('name').fill('Incremental demo');
  const kind = page.getByRole('radiogroup', { name: 'Tipo de backup' });
  assert.ok(await kind.getByLabel('Completo (gbak)').isChecked(), 'a new job is a whole backup');
  assert.equal(await page.isVisible('#kind-note'), false);
  await kind.getByLabel('Incremental (nbackup)').check();
  await toastsGone();
  assert.match(await page.locator('#kind-note').textContent(), /máquina do servidor Firebird.*gerenciador de serviços.*cadeia inteira/);
  await shot('55-job-drawer-kind');

  // The default plan comes with the switch; the single schedule gives way to it.
  await page.click('#df .tab[data-tab=agenda]');
  assert.equal(await page.isVisible('#single-schedule'), false);
  const row = (level) => page.locator(`#level-rows .level-row[data-level="${level}"]`);
  assert.equal(await page.locator('#level-rows .level-row').count(), 2);
  assert.equal(await df('level_preset_0').inputValue(), '0 1 * * 0');
  assert.equal(await df('level_preset_1').inputValue(), '0 1 * * *');
  assert.equal(await row(0).locator('[data-act=remove-level]').count(), 0, 'level 0 cannot be removed');
  await page.click('#add-level');
  await page.click('#add-level');
  assert.equal(await page.textContent('#add-level'), '+ Nível 4');
  // Only the last level goes, so the plan never has a gap.
  assert.equal(await row(2).locator('[data-act=remove-level]').count(), 0);
  await row(3).locator('[data-act=remove-level]').click();
  assert.equal(await page.locator('#level-rows .level-row').count(), 3);
  assert.equal(await page.textContent('#add-level'), '+ Nível 3');

  // A level without its schedule is named by the rule before anything is asked.
  await df('level_preset_2').selectOption('__custom__');
  await page.click('#job-save');
  await row(2).locator('.field-error[data-for="level_schedule_2"]', { hasText: 'Informe quando este nível roda.' }).waitFor();
  assert.equal(await df('level_schedule_2').getAttribute('aria-invalid'), 'true');
  assert.equal((await svcCall('ListJobs')).some((j) => j.id === 'incremental-demo'), false, 'nothing saved');
  // One the parser refuses shows beside its level as it is typed, and the program's refusal beside the plan.
  await df('level_schedule_2').fill('0 25 * * *');
  await row(2).locator('.level-next.field-error', { hasText: /^agendamento inválido: .*25/ }).waitFor();
  await page.click('#job-save');
  await page.locator('#levels-error:not([hidden])', { hasText: /^agendamento inválido: .*25/ }).waitFor();
  assert.equal(await page.isVisible('#df .tab-pane[data-pane=agenda]'), true);
  await toastsGone();
  await shot('56-job-drawer-plan-refused');
  assert.equal((await svcCall('ListJobs')).some((j) => j.id === 'incremental-demo'), false, 'nothing saved');

  await df('level_preset_2').selectOption('0 * * * *');
  assert.equal(await df('level_schedule_2').isVisible(), false);
  assert.equal(await page.isVisible('#levels-error'), false, 'the refusal goes with the change');
  await row(2).locator('.level-next', { hasText: 'A cada hora · próximas: ' }).waitFor();
  await page.locator('#plan-runs li').first().waitFor();
  assert.equal(await page.locator('#plan-runs li').count(), 4);
  await shot('57-job-drawer-plan');
  await page.click('#job-save');
  await toast('Backup salvo').waitFor();
  const saved = await svcCall('GetJob', 'incremental-demo');
  assert.equal(saved.kind, 'incremental');
  assert.equal(saved.schedule, '');
  assert.deepEqual(saved.levels, [
    { level: 0, schedule: '0 1 * * 0' },
    { level: 1, schedule: '0 1 * * *' },
    { level: 2, schedule: '0 * * * *' },
  ]);

  // The card: the plan in words and the next run of any level, with its level (the lower one when two fall due).
  const card = page.locator('#list-jobs .card[data-id="incremental-demo"]');
  assert.equal((await card.locator('.sched-line').textContent()).trim(),
    '🕐 Incremental · nível 0 domingo 01:00 · nível 1 todo dia 01:00 · nível 2 de hora em hora');
  await card.locator('.next-line:not([hidden])').waitFor();
  const next = (await svcCall('NextRuns', '0 * * * *', 1, '')).times[0];
  const hm = next.slice(11, 16);
  const sunday = new Date(`${next.slice(0, 10)}T12:00:00Z`).getUTCDay() === 0;
  const level = hm !== '01:00' ? 2 : sunday ? 0 : 1;
  assert.match(await card.locator('.next-line').textContent(), new RegExp(`^⏭ próxima: (hoje|amanhã|\\S+, \\d\\d/\\d\\d) às ${hm} · nível ${level}$`));
  await card.scrollIntoViewIfNeeded();
  await shot('58-job-card-incremental');

  // Reopened, the plan is shown back; back to "Completo" there is a schedule to keep, not "Manual".
  await card.locator('[data-act=edit]').click();
  await drawerOpen();
  assert.ok(await page.getByRole('radiogroup', { name: 'Tipo de backup' }).getByLabel('Incremental (nbackup)').isChecked());
  await page.click('#df .tab[data-tab=agenda]');
  assert.deepEqual(await page.locator('#level-rows .level-row').evaluateAll((rows) => rows.map((r) => [r.dataset.level, r.querySelector('select').value])),
    [['0', '0 1 * * 0'], ['1', '0 1 * * *'], ['2', '0 * * * *']]);
  await page.click('#df .tab[data-tab=geral]');
  await page.getByRole('radiogroup', { name: 'Tipo de backup' }).getByLabel('Completo (gbak)').check();
  await page.click('#df .tab[data-tab=agenda]');
  assert.equal(await page.isVisible('#level-plan'), false);
  assert.equal((await page.locator('.tile.sched.selected').textContent()).trim(), 'Todo dia às 02:00Recomendado');
  await page.click('#job-save');
  await toast('Backup salvo').waitFor();
  const full = await svcCall('GetJob', 'incremental-demo');
  assert.deepEqual([full.kind, full.schedule, full.levels], ['', '0 2 * * *', []]);
  await card.locator('.sched-line', { hasText: 'Todo dia às 02:00' }).waitFor();
  // Its schedules would fire while the other scenarios run.
  await svcCall('DeleteJob', 'incremental-demo');
});

scenario('the saved passwords and keys live in the Secret Service, not in the data folder', () => {
  const files = fs.readdirSync(service.dataDir, { recursive: true }).map((f) => path.join(service.dataDir, f));
  const config = path.join(service.dataDir, 'Tarnwell', 'config.yaml');
  assert.ok(files.includes(config), 'config.yaml written');
  for (const f of files) {
    if (!fs.statSync(f).isFile()) continue;
    const body = fs.readFileSync(f);
    for (const secret of [FB.password, S3.secretKey, S3.accessKey, SMTP.password, HOOK_SECRET]) {
      assert.equal(body.includes(secret), false, `${f} holds a secret`);
    }
  }
});

scenario('no script error happened on the page, and no invalid pattern was reported', () => {
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(consoleErrors.filter((m) => /pattern/i.test(m)), []);
});
