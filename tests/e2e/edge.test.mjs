// Page behaviour that needs a state the real program cannot be brought into on demand (a missing
// bridge, a failed run with a huge log, a connection test that hangs, a mail service), checked in
// Chromium against the PAGE-DEVELOPMENT FIXTURE in fake-service.mjs: the state is put straight into
// its model. Everything the real program can show is tried against it in pages.test.mjs.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { newIsolatedPage, closeSharedBrowser, settledTexts } from './browser.mjs';
import { startFakeService, FakeModel } from './fake-service.mjs';

const opened = [];
after(async () => {
  for (const c of opened.reverse()) await c();
  await closeSharedBrowser();
});

async function open(prepare, fakeOptions = {}, { fakeClock = false, viewport } = {}) {
  const model = new FakeModel({ runStepMs: 60 });
  prepare?.(model);
  const fake = await startFakeService({ model, ...fakeOptions });
  const browser = await newIsolatedPage(viewport ? { viewport } : {});
  opened.push(fake.close, browser.close);
  const { page } = browser;
  if (fakeClock) await page.clock.install();
  await page.goto(fake.url);
  if (fakeOptions.runtime !== false) await page.locator('#conn-status', { hasText: 'Conectado' }).waitFor();
  return { page, model };
}

const toast = (page, text) => page.locator('#toast-root .toast', { hasText: text }).first();
const df = (page, name) => page.locator(`#df [name="${name}"]`);

const HOSTILE = '<img src=x onerror="window.__xss=1">"Q" & <b>B</b>';

function seed(model) {
  model.m_SaveFirebirdProfile({ profile: { id: 'fb1', name: HOSTILE, host: 'h', port: 3050, database: 'd.fdb', user: 'SYSDBA' }, password: 'masterkey' });
  model.m_SaveFirebirdProfile({ profile: { id: 'livre', name: 'Livre', host: 'h', port: 3050, database: 'e.fdb', user: 'SYSDBA' }, password: '' });
  model.m_SaveFirebirdProfile({ profile: { id: 'outra', name: 'Outra', host: 'h', port: 3050, database: 'f.fdb', user: 'SYSDBA' }, password: '' });
  model.m_SaveCloudProfile({ profile: { id: 'dest', name: 'Disco', provider: 'local', base_path: model.dataDir, prefix: 'firebird' } });
  const job = {
    id: 'pausado', name: 'Pausado', firebird_profile_id: 'fb1', cloud_profile_id: 'dest', enabled: false, schedule: '15 4 * * 2',
    path_template: '', customer: 'c', retention_count: 4, post_verify: false, compress: false, archive_password_ref: '',
    gbak_options: { verbose: true, garbage: true, transportable: true, service_manager: 'off', parallel: 2 }, allowed_window_start: '', allowed_window_end: '', retry_count: 2, retry_interval_sec: 60,
    pre_actions: [], post_actions: [],
  };
  model.m_SaveJob({ job, archive_password: '', clear_archive_password: false });
  const longError = `E${'x'.repeat(298)}Z`;
  model.runs.push({ id: 'r-fail', job_id: 'pausado', started_at: '2026-06-01T02:00:00Z', finished_at: '2026-06-01T02:01:00Z',
    status: 'failed_gbak', error: longError, gbak_exit: 1, log: `${'L'.repeat(150010)}FIM` });
}

test('no bridge within 10 s: "Offline" and the error toast', async () => {
  const { page } = await open(null, { runtime: false });
  await page.locator('#conn-status', { hasText: 'Offline' }).waitFor({ timeout: 20000 });
  assert.match(await page.getAttribute('#conn-status', 'class'), /pill-warn/);
  // The sentence alone: no "Error:" in front of it.
  assert.equal(await toast(page, 'Não foi possível conectar ao backend.').textContent(), 'Não foi possível conectar ao backend.');
});

test('service values are shown literally; disabled jobs are not active; long errors cut in the list', async () => {
  const { page } = await open(seed);
  await settledTexts(page, '#home-stats .stat-num', ['3', '1', '0']);
  assert.equal(await page.textContent('#badge-jobs'), '1');

  await page.click('[data-view=firebird]');
  const title = page.locator('#list-fb .card[data-id="fb1"] h3');
  assert.equal(await title.textContent(), HOSTILE);
  assert.equal(await page.locator('#list-fb img, #list-fb b').count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  await page.locator('#list-fb .card[data-id="livre"] .chip', { hasText: 'Sem senha' }).waitFor();

  await page.click('[data-view=jobs]');
  const card = page.locator('#list-jobs .card[data-id="pausado"]');
  assert.match(await card.textContent(), /Pausado[\s\S]*🕐 Terças às 04:15 15 4 \* \* 2[\s\S]*Retenção: 4 backups/);
  assert.equal(await card.locator('.job-chip .chip').textContent(), 'Pausado');

  await page.click('[data-view=history]');
  const row = page.locator('#list-history .history-row[data-run="r-fail"]');
  await row.waitFor();
  assert.equal(await row.locator('.chip').textContent(), 'Falha gbak');
  assert.equal(await row.locator('[data-act=verify]').count(), 0, 'a failed run has no "Verificar"');
  const line = await row.locator('small').textContent();
  assert.ok(line.endsWith(` · E${'x'.repeat(79)}`), line.slice(-100));
  await row.locator('[data-act=log]').click();
  await page.locator('#drawer.open').waitFor();
  assert.equal(await page.textContent('#drawer-body .box-warn'), `E${'x'.repeat(298)}Z`);
  assert.match(await page.textContent('#drawer-body .facts'), /gbak exit:\s*1/);
  const log = await page.textContent('#run-log-text');
  assert.ok(log.startsWith('… log cortado para a interface não travar …\n'));
  assert.ok(log.endsWith('FIM'));
});

test('job drawer: custom schedule, emptied numbers, archive password, kill-app assistant', async () => {
  const { page, model } = await open(seed);
  model.pickAnswer = 'C:\\ERP\\erp.exe';
  await page.click('[data-view=jobs]');
  await page.click('#list-jobs .card[data-id="pausado"] [data-act=edit]');
  await page.locator('#drawer.open').waitFor();
  assert.ok((await df(page, 'id').getAttribute('readonly')) !== null);
  await page.click('#df .tab[data-tab=agenda]');
  assert.equal(await page.getAttribute('.tile.sched.selected', 'data-cron'), '__custom__');
  assert.equal(await df(page, 'schedule_custom').inputValue(), '15 4 * * 2');

  await page.click('#df .tab[data-tab=acoes]');
  assert.match(await page.textContent('#actions-pre'), /Nenhuma ação/);
  await page.click('#add-pre-kill');
  const kill = page.locator('#actions-pre .action-card').first();
  await kill.waitFor();
  assert.equal(await kill.locator('[data-f=label]').inputValue(), 'Encerrar erp.exe');
  assert.equal(await kill.locator('[data-f=process_name]').inputValue(), 'erp.exe');
  assert.equal(await kill.locator('[data-f=type]').inputValue(), 'kill_app');
  assert.equal(await kill.locator('[data-f=command]').isVisible(), false);
  await page.click('#add-post-start');
  const start = page.locator('#actions-post .action-card').first();
  assert.equal(await start.locator('[data-f=app_path]').inputValue(), 'C:\\ERP\\erp.exe');
  // A second post action removed again leaves the first one.
  await page.click('#add-post-cmd');
  await page.locator('#actions-post .action-card').nth(1).locator('[data-act=remove]').click();

  await page.click('#df .tab[data-tab=avancado]');
  await df(page, 'retention_count').fill('');
  await df(page, 'retry_count').fill('');
  assert.equal(await df(page, 'compress').isChecked(), false);
  // The job's gbak settings as config.yaml has them; the route changed here.
  assert.equal(await df(page, 'service_manager').inputValue(), 'off');
  assert.equal(await df(page, 'gbak_parallel').inputValue(), '2');
  await df(page, 'service_manager').selectOption('auto');
  await df(page, 'archive_password').fill('segredo');
  assert.equal(await df(page, 'compress').isChecked(), true);
  await page.click('#job-save');
  await toast(page, 'Backup salvo').waitFor();

  const job = model.config.backup_jobs.find((j) => j.id === 'pausado');
  assert.equal(job.schedule, '15 4 * * 2');
  assert.equal(job.retention_count, 7);
  assert.equal(job.retry_count, 1);
  assert.equal(job.retry_interval_sec, 60);
  assert.equal(job.compress, true);
  assert.equal(job.archive_password_ref, 'job/pausado/archive_password');
  // Switches the form does not show (garbage, transportable) are kept, not reset.
  assert.deepEqual(job.gbak_options, { verbose: true, garbage: true, transportable: true, service_manager: 'auto', parallel: 2 });
  assert.deepEqual(job.pre_actions.map((a) => [a.type, a.label, a.process_name, a.wait_sec, a.continue_on_error, a.enabled]), [
    ['kill_app', 'Encerrar erp.exe', 'erp.exe', 3, true, true],
  ]);
  assert.deepEqual(job.post_actions.map((a) => [a.type, a.label, a.app_path, a.continue_on_error]), [
    ['start_app', 'Iniciar erp.exe', 'C:\\ERP\\erp.exe', true],
  ]);
  assert.match(job.pre_actions[0].id, /^pre-[0-9a-z]+-[0-9a-z]{4}$/);
});

test('destination drawer: R2 presets on a new profile; back to local sends no keys', async () => {
  const { page, model } = await open(seed);
  await page.click('[data-view=cloud]');
  await page.click('#btn-add-cloud');
  await page.locator('#drawer.open').waitFor();
  await page.click('.tile[data-provider="r2"]');
  assert.match(await df(page, 'endpoint').inputValue(), /^https:\/\/ACCOUNT_ID\./);
  assert.equal(await df(page, 'region').inputValue(), 'auto');
  assert.equal(await df(page, 'path_style').isChecked(), false);
  await df(page, 'bucket').fill('b');
  await df(page, 'access_key').fill('AK');
  await df(page, 'secret_key').fill('SK');
  await page.click('.tile[data-provider="local"]');
  await df(page, 'name').fill('Volta');
  assert.equal(await df(page, 'id').inputValue(), 'volta', 'the ID is proposed from the name');
  await page.click('#drawer-foot >> text=Salvar');
  await toast(page, 'Escolha a pasta local').waitFor();
  await df(page, 'base_path').fill(model.dataDir);
  await page.click('#drawer-foot >> text=Salvar');
  await toast(page, 'Destino salvo').waitFor();
  const saved = model.config.cloud_profiles.find((p) => p.id === 'volta');
  assert.deepEqual([saved.provider, saved.endpoint, saved.region, saved.bucket, saved.prefix], ['local', '', '', '', 'firebird']);
  assert.equal([...model.secrets.keys()].some((k) => k.startsWith('cloud/volta/')), false);
});

test('a connection test that outlasts 25 s fails in the drawer while the call goes on', async () => {
  const { page, model } = await open(seed, {}, { fakeClock: true });
  model.hangTests = true;
  await page.click('[data-view=firebird]');
  await page.click('#list-fb .card[data-id="fb1"] [data-act=test]');
  await page.locator('#drawer-title', { hasText: 'Aguarde' }).waitFor();
  assert.equal(await page.textContent('#drawer-foot button'), 'Testando…');
  assert.equal(await page.isDisabled('#list-fb .card[data-id="fb1"] [data-act=test]'), true);
  await page.clock.fastForward('00:26');
  await page.locator('#drawer-title', { hasText: 'Falha no teste' }).waitFor();
  assert.equal(
    await page.textContent('#drawer-body .result p'),
    'Tempo esgotado na interface (25s). O gbak pode ter travado — veja o Firebird e tente novamente.',
  );
  assert.match(await page.textContent('#drawer-body .box-warn'), /^Se o log estiver vazio/);
  assert.equal(await page.isDisabled('#list-fb .card[data-id="fb1"] [data-act=test]'), false);
});

test('preferences: e-mail registration, template errors, defaults of an unset configuration', async () => {
  const { page, model } = await open((m) => {
    m.config.app = { history_keep: 0, mail_report_url: 'http://127.0.0.1:1/mail' }; // everything else unset
  });
  await page.click('[data-view=settings]');
  await page.waitForFunction(() => document.getElementById('cfg-path').value !== '');
  assert.equal(await page.inputValue('#cfg-timezone'), 'America/Sao_Paulo');
  assert.equal(await page.inputValue('#cfg-history-keep'), '100');
  assert.equal(await page.isChecked('#cfg-check-updates'), true);
  assert.equal(await page.isChecked('#cfg-start-minimized'), true);
  await page.locator('#mail-emails', { hasText: 'Nenhum e-mail confirmado.' }).waitFor();

  await page.click('#btn-mail-send');
  await toast(page, 'Informe o e-mail').waitFor();
  await page.fill('#cfg-mail-email', 'nao-e-email');
  await page.click('#btn-save-settings');
  assert.equal(await page.evaluate(() => document.getElementById('cfg-mail-email').validity.typeMismatch), true);
  assert.equal(model.calls.includes('SaveAppSettings'), false, 'an invalid address blocks the save');

  await page.fill('#cfg-mail-email', 'ops@example.com');
  await page.click('#btn-mail-send');
  await toast(page, 'Código enviado. Confira a caixa de entrada.').waitFor();
  await page.locator('#mail-code-row').waitFor();
  await page.fill('#cfg-mail-code', '123');
  await page.click('#btn-mail-confirm');
  await toast(page, 'Digite o código de 6 dígitos').waitFor();
  await page.fill('#cfg-mail-code', '654321');
  await page.click('#btn-mail-confirm');
  await toast(page, 'código inválido').waitFor();
  assert.equal(await page.isVisible('#mail-code-row'), true, 'the row stays for another try');
  await page.fill('#cfg-mail-code', '123456');
  await page.click('#btn-mail-confirm');
  await toast(page, 'E-mail confirmado. Salve as preferências para ativar o envio.').waitFor();
  assert.equal(await page.isChecked('#cfg-mail-enabled'), true);
  assert.equal(await page.isVisible('#mail-code-row'), false);
  await page.locator('#mail-emails code', { hasText: 'ops@example.com' }).waitFor();
  assert.equal(model.config.app.mail_report_enabled, undefined, 'confirming does not save');

  await page.fill('#path-template', '{nada}/x.fbk');
  await page.locator('#path-preview', { hasText: 'Marcador desconhecido no caminho: {nada}.' }).waitFor();
  assert.doesNotMatch(await page.textContent('#path-preview'), /^Exemplo|unresolved/);
  await page.fill('#path-template', '');

  await page.click('#btn-save-settings');
  await toast(page, 'Preferências salvas').waitFor();
  const saved = model.config.app;
  assert.deepEqual(Object.keys(saved).sort(), [
    'auto_install_updates', 'check_updates', 'default_path_template', 'history_keep', 'host_name', 'log_level', 'mail_report_enabled', 'mail_report_url',
    'staging_dir', 'start_minimized', 'start_with_windows', 'timezone', 'update_base_url',
  ]);
  assert.equal(saved.check_updates, true);
  assert.equal(saved.mail_report_enabled, true);
  assert.equal(saved.mail_report_url, 'http://127.0.0.1:1/mail');
  assert.equal(saved.history_keep, 100);

  await page.click('#mail-emails [data-mail="ops@example.com"]');
  await toast(page, 'E-mail removido').waitFor();
  await page.locator('#mail-emails', { hasText: 'Nenhum e-mail confirmado.' }).waitFor();
});

test('a menu item clicked while the lists load is where the page stays, drawn with the data', async () => {
  const { page, model } = await open((m) => {
    seed(m);
    m.callDelayMs.ListJobs = 1500;
  });
  await page.click('[data-view=jobs]');
  // The lists arrive after the click; the page must not fall back to Home.
  await page.locator('#list-jobs .card[data-id="pausado"]').waitFor();
  await page.waitForFunction(() => document.getElementById('badge-jobs').textContent === '1');
  await page.waitForTimeout(300);
  assert.equal(await page.isVisible('#view-jobs'), true);
  assert.equal(await page.isVisible('#view-home'), false);
  assert.equal(await page.getAttribute('#main-nav [data-view=jobs]', 'class').then((c) => /active/.test(c)), true);
  assert.ok(model.calls.includes('ListJobs'));
});

test('history: the job filter narrows the list', async () => {
  const { page } = await open((m) => {
    seed(m);
    m.runs.unshift({ id: 'r-other', job_id: 'outro', started_at: '2026-06-02T02:00:00Z', finished_at: '2026-06-02T02:01:00Z', status: 'success', size: 1536, remote_key: 'k/outro.fbk' });
  });
  await page.click('[data-view=history]');
  await page.locator('#list-history .history-row[data-run="r-other"]').waitFor();
  assert.equal(await page.locator('#list-history .history-row').count(), 2);
  assert.match(await page.textContent('#list-history .history-row[data-run="r-other"] small'), /1,5 KB · k\/outro\.fbk$/);
  assert.deepEqual(await page.locator('#filter-job option').allTextContents(), ['Todos os jobs', 'Pausado']);
  await page.selectOption('#filter-job', 'pausado');
  await page.locator('#list-history .history-row[data-run="r-other"]').waitFor({ state: 'detached' });
  assert.deepEqual(await page.locator('#list-history .history-row').evaluateAll((rows) => rows.map((r) => r.dataset.run)), ['r-fail']);
});

// A job whose last success is older than its schedule allows: the real program cannot be made to have
// succeeded days ago, so the history is put into the fixture.
test('Home: a failed job and a late one come first, in red, under the banner', async () => {
  const { page } = await open((m) => {
    seed(m);
    m.m_SaveJob({ job: { ...m.config.backup_jobs[0], id: 'diario', name: 'Diário', enabled: true, schedule: '0 2 * * *' }, archive_password: '' });
    m.m_SaveJob({ job: { ...m.config.backup_jobs[0], id: 'bom', name: 'Bom', enabled: true, schedule: '' }, archive_password: '' });
    const day = 86400000;
    m.runs.unshift(
      { id: 'r-bom', job_id: 'bom', started_at: new Date(Date.now() - 3600000).toISOString(), finished_at: new Date(Date.now() - 3500000).toISOString(), status: 'success', size: 10 },
      { id: 'r-old', job_id: 'diario', started_at: new Date(Date.now() - 3 * day).toISOString(), finished_at: new Date(Date.now() - 3 * day + 60000).toISOString(), status: 'success', size: 10 },
    );
  });
  await page.locator('#home-alert:not([hidden])').waitFor();
  assert.equal(await page.textContent('#home-alert'), '1 backup falhou na última execução · 1 backup sem sucesso no horário agendado');
  await settledTexts(page, '#home-jobs .job-health b', ['Pausado', 'Diário', 'Bom']);
  assert.deepEqual(await page.locator('#home-jobs .job-health').evaluateAll((rows) => rows.map((r) => r.classList.contains('bad'))), [true, true, false]);
  assert.deepEqual(await page.locator('#home-jobs .job-health .chip').allTextContents(), ['Falhou', 'Atrasado', 'Sucesso']);
  // The border of a row in trouble is red.
  assert.equal(await page.locator('#home-jobs .job-health.bad').first().evaluate((el) => getComputedStyle(el).borderLeftColor), 'rgb(220, 38, 38)');
});

// The alarm needs hours without a success; the fixture holds one job in alarm, as the service reports it.
test('Home: a job in alarm comes first, before a failed one, with the hours and its last success', async () => {
  const { page } = await open((m) => {
    seed(m);
    m.m_SaveJob({ job: { ...m.config.backup_jobs[0], id: 'parado', name: 'Parado', enabled: true, schedule: '', alarm_after_hours: 26 }, archive_password: '' });
    m.runs.unshift({ id: 'r-parado', job_id: 'parado', started_at: '2026-06-01T01:00:00Z', finished_at: '2026-06-01T01:02:00Z', status: 'success', size: 10 });
    m.alarms = [{ job_id: 'parado', job_name: 'Parado', after_hours: 26, since: '2026-06-02T03:02:00Z', last_success_at: '2026-06-01T01:02:00Z' }];
  });
  await page.locator('#home-alert:not([hidden])').waitFor();
  assert.equal(await page.textContent('#home-alert'), '1 backup em alerta: sem sucesso há horas demais · 1 backup falhou na última execução');
  await settledTexts(page, '#home-jobs .job-health b', ['Parado', 'Pausado']);
  assert.deepEqual(await page.locator('#home-jobs .job-health .chip').allTextContents(), ['Em alerta', 'Falhou']);
  assert.match(await page.locator('#home-jobs .job-health').first().textContent(), /sem backup com sucesso há mais de 26 h \(último: /);
  assert.equal(await page.locator('#home-jobs .job-health').first().evaluate((el) => el.classList.contains('bad')), true);
});

// A scheduled run is started by the program, not by a click: the fixture starts one on demand.
test('a scheduled run disables every "Executar agora", names itself, and is cancelled from its card', async () => {
  const { page, model } = await open((m) => {
    seed(m);
    m.m_SaveJob({ job: { ...m.config.backup_jobs[0], id: 'diario', name: 'Diário', enabled: true }, archive_password: '' });
    m.preMs = 60000; // the pre-action holds the slot until it is cancelled
    m.config.backup_jobs[1].pre_actions = [{ id: 'p1', type: 'command', label: 'Espera', enabled: true, command: 'sleep 60' }];
  });
  await page.click('[data-view=jobs]');
  await page.locator('#list-jobs .card[data-id="diario"]').waitFor();
  assert.equal(await page.isDisabled('#list-jobs .card[data-id="pausado"] [data-act=run]'), false);
  const run = model.startScheduledRun('diario');
  await page.locator('#slot-line', { hasText: 'Em execução: Diário' }).waitFor();
  await page.locator('#list-jobs .card[data-id="diario"] .running-line', { hasText: 'Em execução' }).waitFor();
  for (const id of ['diario', 'pausado']) assert.equal(await page.isDisabled(`#list-jobs .card[data-id="${id}"] [data-act=run]`), true, id);
  const cancel = page.locator('#list-jobs .card[data-id="diario"] [data-act=cancel]');
  await cancel.waitFor();
  assert.equal(await page.locator('#list-jobs .card[data-id="pausado"] [data-act=cancel]').isVisible(), false);
  await cancel.click();
  await page.locator('#confirm-modal:not([hidden])').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-cancel', 'the harmless answer has the focus');
  assert.equal(await page.textContent('#confirm-cancel'), 'Continuar backup');
  await page.click('#confirm-ok');
  await run;
  await page.locator('#slot-line').waitFor({ state: 'hidden' });
  assert.equal(model.runs[0].status, 'failed');
  assert.equal(model.runs[0].error, 'backup cancelado pelo usuário');
  await page.waitForFunction(() => !document.querySelector('#list-jobs .card[data-id="pausado"] [data-act=run]').disabled);
});

// The engine records a failure before its post-actions run; the drawer shows it then, not when they end.
test('the live drawer shows a failed run\'s end while its post-actions still run', async () => {
  const { page, model } = await open((m) => {
    seed(m);
    m.m_SaveJob({ job: { ...m.config.backup_jobs[0], id: 'nuvem', name: 'Nuvem', enabled: true }, archive_password: '' });
    m.runStepMs = 250;
    m.failRun = { at: 'upload', status: 'failed_upload', error: 'upload: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server',
      hint: 'O servidor recusou a conexão. Confira o endereço, a porta e se o serviço está em execução.', postMs: 30000 };
  });
  await page.click('[data-view=jobs]');
  await page.click('#list-jobs .card[data-id="nuvem"] [data-act=run]');
  await page.locator('#drawer-kicker', { hasText: 'Histórico · ao vivo' }).waitFor();
  await page.locator('#drawer-kicker', { hasText: /^Histórico$/ }).waitFor({ timeout: 10000 });
  assert.equal(model.running, true, 'the RunJob call has not answered yet');
  assert.equal(await page.textContent('#drawer-body .facts .chip'), 'Falha upload');
  assert.match(await page.textContent('#drawer-body .run-error b'), /^O servidor recusou a conexão/);
  assert.match(await page.textContent('#drawer-body .run-error .tech'), /Failed to connect to 127\.0\.0\.1 port 9/);
  const facts = await page.textContent('#drawer-body .facts');
  assert.match(facts, /Tamanho:\s*não gravado/);
  assert.match(facts, /Destino:\s*não gravado/);
});

// Incremental chains need weeks of nbackup levels and a retention that removed some of them: the runs are
// put into the fixture as the service records them (level, nbk_guid, nbk_parent, copy_removed_at).
const SHOTS = process.env.TARNWELL_SHOTS_DIR || '/tmp/tarnwell-shots';
const MB = 1048576;
function seedChains(m) {
  seed(m);
  m.m_SaveJob({ job: { ...m.config.backup_jobs[0], id: 'incr', name: 'ERP incremental', enabled: true, schedule: '0 1 * * *', kind: 'incremental',
    levels: [{ level: 0, schedule: '0 1 * * 0' }, { level: 1, schedule: '0 1 * * 3' }, { level: 2, schedule: '0 1 * * *' }] }, archive_password: '' });
  const nbk = (id, level, day, parent, more = {}) => ({ id, job_id: 'incr', started_at: `2026-12-${day}T04:00:00Z`, finished_at: `2026-12-${day}T04:03:00Z`,
    status: 'success', size: (level === 0 ? 50 : 4 - level) * MB, remote_key: `erp/2026/12/${day}/incr_040000.n${level}.nbk.gz`,
    level, nbk_guid: `{G-${id}}`, nbk_parent: parent ? `{G-${parent}}` : '', ...more });
  const removed = (day) => ({ copy_removed_at: `2026-12-${day}T04:05:00Z` });
  m.runs.unshift(
    nbk('c2c', 2, 26, 'c1'),
    nbk('c2b', 2, 25, 'c1'),
    nbk('c2a', 2, 24, 'c1', removed(27)),
    nbk('c1', 1, 23, 'c0'),
    nbk('f1', 1, 22, 'c0', { status: 'failed_upload', size: 0, remote_key: '', error: 'upload: o destino recusou a conexão' }),
    { id: 'r-whole', job_id: 'pausado', started_at: '2026-12-21T02:00:00Z', finished_at: '2026-12-21T02:01:00Z', status: 'success', size: 1536, remote_key: 'k/pausado.fbk' },
    nbk('c0', 0, 20, ''),
    nbk('b2', 2, 17, 'b1'),
    nbk('b1', 1, 16, 'b0', removed(19)),
    nbk('b0', 0, 13, ''),
  );
}

test('history: incremental chains grouped under their level 0, what is stored and what can be restored', async () => {
  const { page } = await open(seedChains, {}, { viewport: { width: 1400, height: 1500 } });
  await page.click('[data-view=history]');
  await page.locator('#list-history .chain-group[data-chain="c0"]').waitFor();
  const date = (iso) => page.evaluate((v) => window.UI.formatDate(v), iso);
  const at = (id, day) => ({ id, day, when: `2026-12-${day}T04:00:00Z` });
  const [c0, c1, c2c, b0, b1] = [at('c0', 20), at('c1', 23), at('c2c', 26), at('b0', 13), at('b1', 16)];
  for (const x of [c0, c1, c2c, b0, b1]) x.date = await date(x.when);

  // Newest chain first; the whole backups stand between them as before.
  assert.deepEqual(await page.locator('#list-history > *').evaluateAll((els) => els.map((e) => e.dataset.chain || e.dataset.run)), ['c0', 'r-whole', 'b0', 'r-fail']);
  const rows = (chain) => page.locator(`#list-history .chain-group[data-chain="${chain}"] .history-row`);
  const shape = (chain) => rows(chain).evaluateAll((els) => els.map((e) => [e.dataset.run, getComputedStyle(e).marginLeft, e.querySelector('.chip-level')?.textContent]));
  assert.deepEqual(await shape('c0'), [
    ['c0', '0px', 'nível 0 · base inteira'], ['f1', '26px', 'nível 1'], ['c1', '26px', 'nível 1'],
    ['c2a', '52px', 'nível 2'], ['c2b', '52px', 'nível 2'], ['c2c', '52px', 'nível 2'],
  ]);
  assert.deepEqual(await shape('b0'), [['b0', '0px', 'nível 0 · base inteira'], ['b1', '26px', 'nível 1'], ['b2', '52px', 'nível 2']]);

  // At a glance: each row's chips, and the notes of the points that lost a link.
  const cases = [
    ['c0', ['Sucesso', 'nível 0 · base inteira', 'restaurável'], false],
    ['f1', ['Falha upload', 'nível 1'], null],
    ['c1', ['Sucesso', 'nível 1', 'restaurável'], false],
    ['c2a', ['Sucesso', 'nível 2', 'removida pela retenção'], true],
    ['c2b', ['Sucesso', 'nível 2', 'restaurável'], false],
    ['c2c', ['Sucesso', 'nível 2', 'restaurável'], false],
    ['b0', ['Sucesso', 'nível 0 · base inteira', 'restaurável'], false],
    ['b1', ['Sucesso', 'nível 1', 'removida pela retenção'], true],
    ['b2', ['Sucesso', 'nível 2', 'não restaurável'], true],
    ['r-whole', ['Sucesso'], false],
  ];
  for (const [id, chips, restoreOff] of cases) {
    const row = page.locator(`#list-history .history-row[data-run="${id}"]`);
    assert.deepEqual(await row.locator('.run-main .chip').allTextContents(), chips, id);
    if (restoreOff === null) assert.equal(await row.locator('[data-act=restore]').count(), 0, id);
    else assert.equal(await row.locator('[data-act=restore]').isDisabled(), restoreOff, id);
  }
  const lost = `Não dá para restaurar este ponto: falta o nível 1 de ${b1.date} (removida pela retenção em ${await date('2026-12-19T04:05:00Z')}).`;
  assert.deepEqual(await page.locator('#list-history .chain-note').allTextContents(), [lost]);
  assert.equal(await page.getAttribute('#list-history .history-row[data-run="b2"] [data-act=restore]', 'title'), lost);
  // What each chain still keeps stored: its copies, their sum, its points that can be restored.
  const head = async (chain) => (await page.textContent(`#list-history .chain-group[data-chain="${chain}"] .chain-head`)).trim();
  assert.equal(await head('c0'), `Cadeia da base de ${c0.date} 4 cópia(s) guardada(s), 1 removida(s) · 57,0 MB · 4 de 5 ponto(s) restaurável(is)`);
  assert.equal(await head('b0'), `Cadeia da base de ${b0.date} 2 cópia(s) guardada(s), 1 removida(s) · 52,0 MB · 1 de 3 ponto(s) restaurável(is)`);
  assert.equal(await page.locator('#list-history .chain-warn').count(), 0, 'both bases are still stored');
  // A whole backup reads as it always did.
  const whole = page.locator('#list-history > .history-row[data-run="r-whole"]');
  assert.match(await whole.locator('small').textContent(), /· 1,5 KB · k\/pausado\.fbk$/);
  assert.equal(await whole.evaluate((e) => getComputedStyle(e).marginLeft), '0px');
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.waitForTimeout(350);
  await page.screenshot({ path: path.join(SHOTS, 'edge-history-chains.png') });

  // The details of a point: its level, what it builds on, what restoring it downloads.
  const details = async (id) => {
    await page.click(`#list-history .history-row[data-run="${id}"] [data-act=log]`);
    await page.locator(`#drawer.open #run-log-text[data-run="${id}"]`).waitFor();
    return page.locator('#run-chain');
  };
  const box = await details('c2c');
  await box.locator('.chain-need').waitFor();
  assert.equal(await box.locator('b').textContent(), 'Nível 2');
  assert.equal(await box.locator('.chain-on').textContent(), `Depende de: nível 1 de ${c1.date}`);
  assert.equal(await box.locator('.chain-need').textContent(),
    `Restaurar este ponto baixa 3 cópias: nível 0 de ${c0.date}, nível 1 de ${c1.date}, nível 2 de ${c2c.date}.`);
  await page.waitForTimeout(350);
  await page.screenshot({ path: path.join(SHOTS, 'edge-history-chain-details.png') });
  await page.click('#run-log-close');
  const base = await details('c0');
  await base.locator('.chain-need').waitFor();
  assert.equal(await base.locator('.chain-on').textContent(), 'Base inteira');
  assert.equal(await base.locator('.chain-need').textContent(), `Restaurar este ponto baixa 1 cópia: nível 0 de ${c0.date}.`);
  await page.click('#run-log-close');
  const broken = await details('b2');
  await broken.locator('.chain-need', { hasText: 'falta' }).waitFor();
  assert.equal(await broken.locator('.chain-need').textContent(),
    `Este ponto não pode ser restaurado: falta o nível 1 de ${b1.date} (removida pela retenção em ${await date('2026-12-19T04:05:00Z')}).`);
  assert.match(await broken.locator('.chain-box').getAttribute('class'), /box-warn/);
  await page.click('#run-log-close');
  await details('r-whole');
  assert.equal(await page.locator('#run-chain').count(), 0, 'a whole backup has no chain box');
});
