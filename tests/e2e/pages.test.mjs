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

scenario('connection: create with the password, test OK; a wrong password shows the diagnosis and its log', async () => {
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
  await page.locator('#drawer-title', { hasText: 'Conexão OK' }).waitFor({ timeout: 30000 });
  await toast('Firebird respondeu').waitFor();
  await shot('03-firebird-test-ok');
  await page.click('#test-close');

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
  await page.locator('#drawer-title', { hasText: 'Usuário ou senha inválidos' }).waitFor({ timeout: 30000 });
  const log = await page.locator('#test-log').textContent();
  assert.ok(log.trim().length > 0, 'the failure carries its log');
  await page.click('#btn-copy-test-log');
  await toast('Log copiado').waitFor();
  await shot('05-firebird-test-fail');
  await page.click('#test-close');

  // Put the right password back for the run later.
  await card.locator('[data-act=edit]').click();
  await drawerOpen();
  await df('replace_password').check();
  await df('password').fill(FB.password);
  await page.click('#drawer-foot >> text=Salvar');
  await toast('Conexão salva').waitFor();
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
  await page.locator('#drawer-title', { hasText: 'Pasta OK' }).waitFor({ timeout: 30000 });
  await page.click('#test-close');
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
  await page.click('#drawer-foot >> text=Testar destino');
  await page.locator('#drawer-title', { hasText: 'Destino OK' }).waitFor({ timeout: 30000 });
  await page.click('#test-close');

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
  assert.deepEqual(saved.gbak_options, { verbose: true, garbage: false, ignore: false, transportable: false });

  const card = page.locator('#list-jobs .card[data-id="diario-demo"]');
  await card.waitFor();
  assert.match(await card.textContent(), /🕐 Manual/);
  await shot('14-jobs-list');

  runStartedAt = Date.now();
  await card.locator('[data-act=run]').click();
  await page.locator('#backup-progress').waitFor();
  const widths = [];
  // A failed wait must not leave the sampler running: it would keep the test process alive for ever.
  const sampler = setInterval(async () => {
    try {
      widths.push(await page.evaluate(() => parseFloat(document.getElementById('progress-fill').style.width) || 0));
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
  assert.match(await row.textContent(), /diario-demo/);
  await shot('17-history');
  await row.locator('[data-act=log]').click();
  await drawerOpen();
  assert.equal(await page.textContent('#drawer-title'), 'Execução · diario-demo');
  const facts = await page.locator('#drawer-body .facts').textContent();
  for (const label of ['Status:', 'Início:', 'Fim:', 'Tamanho:', 'Destino:', 'gbak exit:']) assert.ok(facts.includes(label), label);
  assert.match(facts, /gbak exit:\s*—/);
  assert.match(await page.textContent('#run-log-text'), /\S/);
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
  await page.click('#restore-cancel');
  await nav('history');
  await page.locator(`#list-history .history-row[data-run="${runId}"] .chip`, { hasText: 'cópia testada' }).waitFor();
  await shot('19b-history-badges');
  assert.equal((await svcCall('GetRun', runId)).deep_check, 'ok');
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
  assert.equal(await page.textContent('#confirm-msg'), 'Excluir a conexão “demo”?');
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
  assert.match(await err.textContent(), /^agendamento inválido: expected exactly 5 fields, found 6/);
  await shot('22-schedule-refused');
  assert.deepEqual(await svcCall('GetJob', id), before);
  assert.equal(await page.locator('#drawer.open').count(), 1);
  await page.click('#job-cancel');
  await page.locator('#drawer.open').waitFor({ state: 'detached' }).catch(() => {});
});

scenario('home after setup: steps done, counts, the run listed', async () => {
  await nav('home');
  await settledTexts(page, '#setup-wizard .step .chip', ['Pronto', 'Pronto', 'Pronto']);
  await settledTexts(page, '#home-stats .stat-num', ['1', '2', '1']);
  const row = page.locator('#home-runs .run-row').first();
  assert.match(await row.textContent(), /diario-demo/);
  await shot('22-home-ready');
  await row.click();
  await page.locator('#drawer-title', { hasText: 'Execução · diario-demo' }).waitFor();
  await page.click('#run-log-close');
});

// Names are the user's text: whatever they hold is shown as text, never read as markup.
const HOSTILE = '<img src=x onerror="window.__xss=1">"Q" & <b>B</b>';

scenario('a name full of markup is shown literally; the confirmation: a click outside says no, Enter says yes', async () => {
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
  await toast('Conexão removida').waitFor();
  await card.waitFor({ state: 'detached' });
  assert.deepEqual((await svcCall('ListFirebirdProfiles')).map((p) => p.id), ['demo']);
  assert.equal(await page.textContent('#badge-fb'), '1');
});

scenario('a second "Executar agora" during a run is refused with the service text', async () => {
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
  await run.click();
  await toast('RuntimeError: já existe um backup em andamento').waitFor();
  await toast('Backup concluído!').waitFor({ timeout: 120000 });
  const runs = await svcCall('ListRuns', 'lento', 10);
  assert.deepEqual(runs.map((r) => r.status), ['success']);
});

scenario('the saved passwords and keys live in the Secret Service, not in the data folder', () => {
  const files = fs.readdirSync(service.dataDir, { recursive: true }).map((f) => path.join(service.dataDir, f));
  const config = path.join(service.dataDir, 'Tarnwell', 'config.yaml');
  assert.ok(files.includes(config), 'config.yaml written');
  for (const f of files) {
    if (!fs.statSync(f).isFile()) continue;
    const body = fs.readFileSync(f);
    for (const secret of [FB.password, S3.secretKey, S3.accessKey]) {
      assert.equal(body.includes(secret), false, `${f} holds a secret`);
    }
  }
});

scenario('no script error happened on the page', () => {
  assert.deepEqual(pageErrors, []);
});
