// The pages' own rules, without a browser: IDs from names, the checks before a save, schedules in words,
// next run times, the History filters and the chart data.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  slugify, validateFirebird, validateCloud, validateJob, describeCron, formatNextRun, filterRuns, runSeconds, chartSeries,
  destinationUsage, sizeUnit, gbakExitOf, duplicateJobValues, progressText, isAbsolutePath, setRules,
} from '../../frontend/src/app.js';

// The checks read the rules the program serves, as the pages do: the real ones, from the built program.
if (!process.env.TARNWELL_BIN) throw new Error('TARNWELL_BIN must name the built tarnwell (ctest sets it)');
setRules(JSON.parse(execFileSync(process.env.TARNWELL_BIN, ['config', 'rules'], { encoding: 'utf8' })));

test('slugify proposes an ID the service accepts', () => {
  const cases = [
    ['Produção Matriz', 'producao-matriz'],
    ['  Diário — ERP  ', 'diario-erp'],
    ['Ação_teste 2', 'acao_teste-2'],
    ['ÇÃO!!!', 'cao'],
    ['x'.repeat(70), 'x'.repeat(64)],
    ['---', ''],
    ['', ''],
  ];
  for (const [name, want] of cases) {
    const got = slugify(name);
    assert.equal(got, want, name);
    if (got) assert.match(got, /^[a-z0-9_-]{1,64}$/);
  }
});

test('the checks before a save name the field and say what is wrong', () => {
  const fb = { name: 'Demo', id: 'demo', host: 'h', port: '3050', database: '/d.fdb' };
  const fbCases = [
    [{}, {}, {}],
    [{ port: '0' }, {}, { port: 'Use um número de 1 a 65535.' }],
    [{ port: '65536' }, {}, { port: 'Use um número de 1 a 65535.' }],
    [{ port: '30.5' }, {}, { port: 'Use um número de 1 a 65535.' }],
    [{ port: '' }, {}, {}],
    [{ database: '  ' }, {}, { database: 'Informe o arquivo da base.' }],
    [{ name: 'n'.repeat(61) }, {}, { name: 'Use no máximo 60 caracteres (tem 61).' }],
    [{}, { isNew: true, taken: ['demo'] }, { id: 'Já existe uma conexão com o ID “demo”.' }],
    [{ id: 'Demo' }, { isNew: true }, { id: 'Use só letras minúsculas, números, _ e - (até 64).' }],
    [{ id: 'Demo' }, { isNew: false }, {}],
  ];
  for (const [change, opts, want] of fbCases) assert.deepEqual(validateFirebird({ ...fb, ...change }, opts), want, JSON.stringify(change));

  assert.deepEqual(validateCloud({ name: 'D', id: 'd', provider: 'local', base_path: 'backups' }), { base_path: 'Use um caminho completo, começando com /.' });
  assert.deepEqual(validateCloud({ name: 'D', id: 'd', provider: 'local', base_path: '/srv/b' }), {});
  assert.deepEqual(validateCloud({ name: 'D', id: 'd', provider: 'minio', bucket: '' }), { bucket: 'Informe o nome do bucket.' });

  const job = { name: 'J', id: 'j', customer: 'c', firebird_profile_id: 'f', cloud_profile_id: 'd', retention_count: '7', retry_count: '3',
    retry_interval_sec: '300', allowed_window_start: '', allowed_window_end: '' };
  const jobCases = [
    [{}, {}],
    [{ retention_count: '-1' }, { retention_count: 'Mantenha de 1 a 1000 backups.' }],
    [{ retention_count: '' }, {}],
    [{ retry_count: '11' }, { retry_count: 'Use de 1 a 10 tentativas.' }],
    [{ customer: 'c'.repeat(61) }, { customer: 'Use no máximo 60 caracteres (tem 61).' }],
    [{ id: 'Novo Job' }, { id: 'Use só letras minúsculas, números, _ e - (até 64).' }, { isNew: true }],
    [{ retry_interval_sec: '0' }, { retry_interval_sec: 'Use de 1 a 86400 segundos.' }],
    [{ allowed_window_start: '22h', allowed_window_end: '06:00' }, { allowed_window_start: 'Use HH:MM, como 22:00.' }],
    [{ allowed_window_start: '22:00' }, { allowed_window_end: 'Informe início e fim, ou deixe os dois vazios.' }],
    [{ allowed_window_start: '22:00', allowed_window_end: '06:00' }, {}],
    [{ name: 'n'.repeat(500) }, { name: 'Use no máximo 60 caracteres (tem 500).' }],
    [{ cloud_profile_id: '' }, { cloud_profile_id: 'Selecione um destino.' }],
    [{ alarm_on: false, alarm_after_hours: 'x' }, {}],
    [{ alarm_on: true, alarm_after_hours: '26' }, {}],
    [{ alarm_on: true, alarm_after_hours: '0' }, { alarm_after_hours: 'Use de 1 a 8784 horas.' }],
    [{ alarm_on: true, alarm_after_hours: '2.5' }, { alarm_after_hours: 'Use de 1 a 8784 horas.' }],
    [{ alarm_on: true, alarm_after_hours: ' ' }, { alarm_after_hours: 'Informe em quantas horas avisar.' }],
  ];
  for (const [change, want, opts] of jobCases) assert.deepEqual(validateJob({ ...job, ...change }, opts), want, JSON.stringify(change));
  assert.ok(isAbsolutePath('C:\\Backups') && isAbsolutePath('/srv') && !isAbsolutePath('srv/x'));
});

test('describeCron says the common schedules in words and leaves the rest alone', () => {
  const cases = [
    ['', 'Manual'],
    ['0 2 * * *', 'Todo dia às 02:00'],
    ['30 2 * * 1-5', 'Dias úteis às 02:30'],
    ['0 2 * * 0', 'Domingos às 02:00'],
    ['15 4 * * 2', 'Terças às 04:15'],
    ['0 23 * * 1,3,5', 'Seg, Qua e Sex às 23:00'],
    ['0 * * * *', 'A cada hora'],
    ['*/15 * * * *', 'A cada 15 minutos'],
    ['0 3 10 * *', 'Dia 10 de cada mês às 03:00'],
    ['TZ=America/Recife 0 2 * * *', 'Todo dia às 02:00'],
    ['@every 1h30m', 'A cada 1h30m'],
    ['@daily', 'Todo dia às 00:00'],
    ['0 2 * 6 *', ''],
    ['0 0 2 * * *', ''],
  ];
  for (const [expr, want] of cases) assert.equal(describeCron(expr), want, expr);
});

test('formatNextRun reads the time on the zone clock: today, tomorrow, or the date', () => {
  const now = new Date('2026-06-05T12:00:00-03:00');
  const zone = 'America/Sao_Paulo';
  assert.equal(formatNextRun('2026-06-05T23:30:00-03:00', now, zone), 'hoje às 23:30');
  assert.equal(formatNextRun('2026-06-06T02:00:00-03:00', now, zone), 'amanhã às 02:00');
  assert.match(formatNextRun('2026-06-08T02:00:00-03:00', now, zone), /^seg\.?, 08\/06 às 02:00$/);
  // The same instant on another zone's clock is another day.
  assert.equal(formatNextRun('2026-06-06T01:00:00Z', now, zone), 'hoje às 22:00');
  assert.equal(formatNextRun('nada', now, zone), '');
});

test('History filters by status and period; durations and chart points come from the records', () => {
  const now = Date.parse('2026-06-10T12:00:00Z');
  const runs = [
    { id: 'a', status: 'running', started_at: '2026-06-10T11:59:00Z', finished_at: '0001-01-01T00:00:00Z' },
    { id: 'b', status: 'failed_upload', started_at: '2026-06-10T02:00:00.123456789Z', finished_at: '2026-06-10T02:00:30.123Z', size: 999 },
    { id: 'c', status: 'success', started_at: '2026-06-05T02:00:00Z', finished_at: '2026-06-05T02:01:00Z', size: 2097152 },
    { id: 'd', status: 'success', started_at: '2026-05-01T02:00:00Z', finished_at: '2026-05-01T02:00:10Z', size: 1048576 },
  ];
  const ids = (f) => filterRuns(runs, f, now).map((r) => r.id);
  assert.deepEqual(ids({}), ['a', 'b', 'c', 'd']);
  assert.deepEqual(ids({ status: 'failed' }), ['b']);
  assert.deepEqual(ids({ status: 'success', period: '7d' }), ['c']);
  assert.deepEqual(ids({ period: '24h' }), ['a', 'b']);
  assert.deepEqual(ids({ status: 'running' }), ['a']);
  // By customer, through the jobs that name it.
  const jobs = [{ id: 'j1', customer: 'Padaria' }, { id: 'j2', customer: 'Oficina' }];
  const mixed = [{ id: 'x', job_id: 'j1', started_at: '2026-06-10T02:00:00Z' }, { id: 'y', job_id: 'j2', started_at: '2026-06-10T02:00:00Z' }];
  assert.deepEqual(filterRuns(mixed, { customer: 'Padaria' }, now, jobs).map((r) => r.id), ['x']);
  assert.deepEqual(filterRuns(mixed, { customer: '' }, now, jobs).map((r) => r.id), ['x', 'y']);
  assert.equal(runSeconds(runs[0]), null);
  assert.equal(runSeconds(runs[1]), 30);
  const d = chartSeries(runs);
  assert.deepEqual(d.secs, [10, 60, 30]);
  assert.deepEqual(d.size, [1, 2, null], 'a failed run has no size: it was never stored');
  assert.deepEqual(d.failed, [null, null, 30]);
  assert.deepEqual(d.x, [Date.parse('2026-05-01T02:00:00Z') / 1000, Date.parse('2026-06-05T02:00:00Z') / 1000, Math.round(Date.parse('2026-06-10T02:00:00.123Z') / 1000)]);
});

test('destinationUsage counts what retention keeps, per job of that destination', () => {
  const jobs = [
    { id: 'j1', name: 'Um', cloud_profile_id: 'd1', retention_count: 2 },
    { id: 'j2', name: 'Dois', cloud_profile_id: 'd1', retention_count: 0 },
    { id: 'j3', name: 'Três', cloud_profile_id: 'd2', retention_count: 5 },
    // Also saved at d1: its copies there count.
    { id: 'j4', name: 'Quatro', cloud_profile_id: 'd2', copy_to: ['d1'], retention_count: 1 },
  ];
  const ok = (size) => ({ status: 'success', size });
  const runs = { j1: [ok(10), { status: 'failed', size: 99 }, ok(20), ok(40)], j2: [ok(1), ok(2)], j3: [ok(7)], j4: [ok(5), ok(6)] };
  assert.deepEqual(destinationUsage('d1', jobs, runs), [
    { id: 'j1', name: 'Um', copies: 2, bytes: 30 },
    { id: 'j2', name: 'Dois', copies: 2, bytes: 3 },
    { id: 'j4', name: 'Quatro', copies: 1, bytes: 5 },
  ]);
});

test('gbak exit, duplicated jobs and the progress line', () => {
  assert.equal(gbakExitOf({ gbak_exit: 1, log: 'exit_code: 0' }), '1');
  assert.equal(gbakExitOf({ log: '== gbak ==\nduração: 1s\nexit_code: 0\n' }), '0');
  assert.equal(gbakExitOf({ log: 'pré-backup falhou' }), '');
  const src = { id: 'diario', name: 'Diário', archive_password_ref: 'job/diario/archive_password', pre_actions: [{ id: 'pre-1', command: 'x' }], post_actions: [] };
  const copy = duplicateJobValues(src, ['diario', 'copia-de-diario']);
  assert.equal(copy.name, 'Cópia 2 de Diário');
  assert.equal(copy.id, 'copia-2-de-diario');
  assert.equal(copy.archive_password_ref, '');
  assert.equal(copy.pre_actions[0].command, 'x');
  assert.notEqual(copy.pre_actions[0].id, 'pre-1');
  assert.equal(src.pre_actions[0].id, 'pre-1', 'the source is left as it was');
  assert.equal(progressText({ job_id: 'sem-cache', stage: 'verify', percent: 55 }), 'sem-cache: Verificando a cópia (restauração de teste) — 55%');
});

test('sizeUnit keeps the largest value readable', () => {
  const cases = [[0, 'B', 1], [900, 'B', 1], [4096, 'KB', 1024], [5 * 1048576, 'MB', 1048576], [3 * 1073741824, 'GB', 1073741824]];
  for (const [max, label, div] of cases) assert.deepEqual(sizeUnit(max), { label, div }, String(max));
});
