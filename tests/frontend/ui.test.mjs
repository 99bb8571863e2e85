import { test } from 'node:test';
import assert from 'node:assert/strict';
import { UI } from '../../frontend/src/ui.js';

test('UI.esc escapes &, < and " in that order and leaves > and \' alone', () => {
  const cases = [
    [null, ''],
    [undefined, ''],
    ['', ''],
    [0, '0'],
    [false, 'false'],
    ['<b>"A" & B</b>', '&lt;b>&quot;A&quot; &amp; B&lt;/b>'],
    ['&lt;', '&amp;lt;'],
    ['a > b', 'a > b'],
    ["it's", "it's"],
  ];
  for (const [input, want] of cases) assert.equal(UI.esc(input), want, `esc(${JSON.stringify(input)})`);
});

test('UI.formatBytes', () => {
  const cases = [
    [0, '—'],
    ['', '—'],
    [null, '—'],
    [undefined, '—'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1,0 KB'],
    [1126, '1,1 KB'],
    [1536, '1,5 KB'],
    [1048576, '1,0 MB'],
    [1073741824, '1,0 GB'],
    [5 * 1024 ** 4, '5,0 TB'],
    [3000 * 1024 ** 4, '3.000,0 TB'],
  ];
  for (const [input, want] of cases) assert.equal(UI.formatBytes(input), want, `formatBytes(${input})`);
});

test('UI.normalizeTestResult takes lower-case keys, else capitalised ones', () => {
  const cases = [
    [null, null],
    [undefined, null],
    ['ok', null],
    [42, null],
    [{}, { ok: false, title: '', message: '', hint: '', log: '' }],
    [
      { ok: true, title: 'Conexão OK', message: 'm', hint: 'h', log: 'l' },
      { ok: true, title: 'Conexão OK', message: 'm', hint: 'h', log: 'l' },
    ],
    [
      { OK: true, Title: 'T', Message: 'M', Hint: 'H', Log: 'L' },
      { ok: true, title: 'T', message: 'M', hint: 'H', log: 'L' },
    ],
    [
      { ok: false, OK: true, title: 'low', Title: 'Cap', Hint: 'only cap' },
      { ok: false, title: 'low', message: '', hint: 'only cap', log: '' },
    ],
  ];
  for (const [input, want] of cases) assert.deepEqual(UI.normalizeTestResult(input), want, JSON.stringify(input));
});

test('UI.statusLabel maps run statuses to labels and chip kinds', () => {
  const cases = [
    ['success', 'Sucesso', 'ok'],
    ['running', 'Executando', 'run'],
    ['failed_gbak', 'Falha gbak', 'err'],
    ['failed_upload', 'Falha upload', 'err'],
    ['failed_verify', 'Falha verificação', 'err'],
    ['failed', 'Falha', 'err'],
    ['weird', 'weird', 'err'],
    ['', 'Desconhecido', 'err'],
  ];
  for (const [status, label, kind] of cases) assert.deepEqual(UI.statusLabel(status), { label, kind }, status);
});

test('UI.badge and UI.empty escape their texts', () => {
  assert.equal(UI.badge('<x>', 'ok'), '<span class="chip chip-ok">&lt;x></span>');
  const html = UI.empty({ title: '<t>', actionId: 'a', actionLabel: '"go"' });
  assert.match(html, /&lt;t>/);
  assert.match(html, /&quot;go&quot;/);
  assert.doesNotMatch(UI.empty({ title: 'x' }), /<button/);
});

test('UI.formatDate: pt-BR short date and time in the local zone', () => {
  process.env.TZ = 'America/Sao_Paulo';
  const cases = [
    ['', '—'],
    [null, '—'],
    [undefined, '—'],
    ['2026-06-01T05:30:00Z', '01/06/2026, 02:30'],
    ['2026-06-01T05:30:00.123456789Z', '01/06/2026, 02:30'],
    ['not a date', 'not a date'],
  ];
  for (const [input, want] of cases) assert.equal(UI.formatDate(input), want, String(input));
});

test('UI.errorSentence shows the service\'s sentence without the transport\'s prefix', () => {
  assert.equal(UI.errorSentence('RuntimeError: já existe um backup em andamento'), 'já existe um backup em andamento');
  assert.equal(UI.errorSentence('Error: Não há espaço livre suficiente no destino.'), 'Não há espaço livre suficiente no destino.');
});
