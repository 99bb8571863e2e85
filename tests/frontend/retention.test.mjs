// The job drawer's retention by age, without a browser: the card's words for the rules and the preview of
// what stays and what goes, as the service answers it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ageRetentionText, previewHTML } from '../../frontend/src/app.js';

test('the card says the rules that are on', () => {
  const cases = [
    [undefined, ''],
    [{}, ''],
    [{ daily: 0, weekly: 0, monthly: 0, yearly: 0 }, ''],
    [{ daily: 7, weekly: 4, monthly: 12, yearly: 3 }, '7 diários, 4 semanais, 12 mensais, 3 anuais'],
    [{ daily: 1, yearly: 1 }, '1 diário, 1 anual'],
  ];
  for (const [rules, want] of cases) assert.equal(ageRetentionText(rules), want, JSON.stringify(rules));
});

test('the preview lists what stays, by which rule, and what goes', () => {
  const copy = (key, keep, keptBy = []) => ({ key, size: 10, modified: '2026-03-10T12:00:00Z', keep, kept_by: keptBy });
  const html = previewHTML({
    timed: true,
    folder: 'fb/acme/',
    zone: 'America/Sao_Paulo',
    rules: '7 mais novos, 2 diários',
    copies: [
      copy('fb/acme/d_20260310_120000.fbk', true, ['newest', 'daily']),
      copy('fb/acme/<b>_20260309_120000.fbk', true, ['monthly']),
      copy('fb/acme/d_20260301_120000.fbk', false),
    ],
  });
  const [kept, gone] = html.split('Seriam apagadas');
  assert.match(kept, /Ficam 2/);
  assert.match(kept, /d_20260310_120000\.fbk.*entre os mais novos, diário/s);
  assert.match(kept, /&lt;b>_20260309_120000\.fbk.*mensal/s);
  assert.doesNotMatch(html, /<b>_2026/);
  assert.match(gone, /^ 1/);
  assert.match(gone, /d_20260301_120000\.fbk.*apagar/s);
  assert.doesNotMatch(kept, /d_20260301/);

  assert.match(previewHTML({ timed: true, folder: 'fb/', copies: [copy('fb/x_20260101_000000.fbk', true, ['newest'])] }),
    /Seriam apagadas 0.*Nenhuma: todas ficam/s);
  assert.match(previewHTML({ timed: true, folder: '', copies: [] }), /Nenhuma cópia deste backup em <code>a raiz do destino<\/code>/);
  assert.match(previewHTML({ timed: false, copies: [] }), /não tem data nem hora/);
});
