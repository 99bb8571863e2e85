// Retention by age in the job drawer: the four fields under the count, and the preview of what the rules
// would keep and delete among the copies now at the job's destination.
import { UI } from './ui.js';
import { $, checkRange, errText, esc, ruleOf, svc } from './core.js';
import { fc, fv } from './connections.js';

// [key in config.yaml, label, unit]
export const AGE_RULES = [
  ['daily', 'Diários', 'dia'],
  ['weekly', 'Semanais', 'semana'],
  ['monthly', 'Mensais', 'mês'],
  ['yearly', 'Anuais', 'ano'],
];

const KEPT_BY = {
  newest: 'entre os mais novos',
  daily: 'diário',
  weekly: 'semanal',
  monthly: 'mensal',
  yearly: 'anual',
  just_saved: 'gravado agora',
  no_rule: 'sem regra de retenção',
  built_on: 'base de uma cópia guardada',
};

// The fields' tab, for a refusal the service names by field.
export const AGE_TABS = Object.fromEntries(AGE_RULES.map(([key]) => [`retention.${key}`, 'avancado']));

const field = (key) => `retention.${key}`;
const whole = (text) => {
  const t = String(text ?? '').trim();
  return t === '' ? 0 : Number(t);
};

export function ageRetentionHTML(v) {
  const r = v.retention || {};
  const inputs = AGE_RULES.map(([key, label]) =>
    UI.field(label, `<input type="number" name="${field(key)}" min="0" max="${ruleOf('retention', key).max}" step="1" value="${esc(r[key] > 0 ? r[key] : 0)}">`),
  ).join('');
  return `<div class="age-retention" role="group" aria-labelledby="age-retention-title">
        <span class="field-label" id="age-retention-title">Manter por idade</span>
        <div class="row4">${inputs}</div>
        <p class="hint">Além dos N mais novos, a cópia mais nova de cada um dos últimos dias, semanas, meses e anos que tiveram backup. 0 desliga a regra.</p>
        <div class="btn-row"><button type="button" class="btn btn-sm" id="retention-preview-btn">Prévia</button></div>
        <div id="retention-preview" aria-live="polite"></div>
      </div>`;
}

// The four rules as typed (0 for an empty field).
export function collectAgeRetention() {
  return Object.fromEntries(AGE_RULES.map(([key]) => [key, whole(fv(field(key)))]));
}

// Each field outside its rule's range gets its sentence, under the field's own name.
export function checkAgeRetention(errors) {
  for (const [key] of AGE_RULES) {
    const one = {};
    checkRange(one, 'retention', key, fv(field(key)));
    if (one[key]) errors[field(key)] = one[key];
  }
}

// "7 diários, 4 semanais" for a card; empty without age rules.
export function ageRetentionText(r) {
  const words = { daily: ['diário', 'diários'], weekly: ['semanal', 'semanais'], monthly: ['mensal', 'mensais'], yearly: ['anual', 'anuais'] };
  return AGE_RULES.filter(([key]) => (r || {})[key] > 0)
    .map(([key]) => `${r[key]} ${words[key][r[key] === 1 ? 0 : 1]}`)
    .join(', ');
}

// The job as the drawer holds it, enough for its series and its rules; zip when a password is typed.
export function previewInput(saved) {
  const clear = fc('clear_archive_password');
  const typed = fv('archive_password') !== '' && !clear;
  const ref = clear ? '' : (saved && saved.archive_password_ref) || '';
  const count = whole(fv('retention_count'));
  return {
    job: {
      id: fv('id').trim(),
      name: fv('name').trim(),
      firebird_profile_id: fv('firebird_profile_id'),
      cloud_profile_id: fv('cloud_profile_id'),
      customer: fv('customer').trim(),
      path_template: fv('path_template').trim(),
      retention_count: Number.isInteger(count) && count > 0 ? count : 7,
      retention: collectAgeRetention(),
      compress: fc('compress') || typed,
      archive_password_ref: ref,
    },
    zip: typed,
  };
}

const keptText = (names) => names.map((n) => KEPT_BY[n] || n).join(', ');

function copyRow(c) {
  const name = String(c.key).split('/').pop();
  const why = c.keep ? UI.badge(keptText(c.kept_by || []), 'ok') : UI.badge('apagar', 'err');
  return `<li><span class="mono" title="${esc(c.key)}">${esc(name)}</span> <small class="inline-small">${esc(UI.formatDate(c.modified))}</small> ${why}</li>`;
}

export function previewHTML(a) {
  if (!a.timed) return '<p class="hint">O caminho não tem data nem hora: cada backup substitui o anterior e fica sempre uma cópia.</p>';
  const where = a.folder || 'a raiz do destino';
  const copies = a.copies || [];
  if (!copies.length) return `<p class="hint">Nenhuma cópia deste backup em <code>${esc(where)}</code> ainda.</p>`;
  const kept = copies.filter((c) => c.keep);
  const gone = copies.filter((c) => !c.keep);
  const list = (items, empty) => (items.length ? `<ul class="retention-list">${items.map(copyRow).join('')}</ul>` : `<p class="hint">${empty}</p>`);
  return `<p class="hint">Cópias agora em <code>${esc(where)}</code> · manter: ${esc(a.rules)} · dias no fuso ${esc(a.zone)}</p>
        <div class="retention-sum"><b>Ficam ${kept.length}</b>${list(kept, 'Nenhuma.')}</div>
        <div class="retention-sum"><b>Seriam apagadas ${gone.length}</b>${list(gone, 'Nenhuma: todas ficam.')}</div>`;
}

let previewSeq = 0;

// Asks the service about the copies as they stand; a later click wins over an answer still on its way.
export async function showRetentionPreview(saved) {
  const box = $('retention-preview');
  if (!box) return;
  const seq = ++previewSeq;
  box.innerHTML = '<p class="hint">Lendo as cópias no destino…</p>';
  let answer;
  let failure = '';
  try {
    answer = await svc().PreviewRetention(previewInput(saved));
  } catch (e) {
    failure = errText(e);
  }
  if (seq !== previewSeq) return;
  box.innerHTML = failure ? `<p class="field-error" role="alert">${esc(failure)}</p>` : previewHTML(answer);
}

export function bindRetentionPreview(saved) {
  $('retention-preview-btn')?.addEventListener('click', () => showRetentionPreview(saved));
}
