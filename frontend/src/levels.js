// Incremental jobs: the choice of kind in the job drawer, the plan of levels that replaces the single
// schedule, and the plan in words with its next run for the cards.
import { $, esc, ruleOf, sentence } from './core.js';
import { describeCron, formatNextRun, nextRuns } from './home.js';

export const isIncremental = (j) => String(j?.kind ?? '').trim().toLowerCase() === 'incremental';

// The choices of a level's row; the default plan uses the 01:00 ones.
export const LEVEL_CRON_OPTS = [
  { value: '0 1 * * 0', label: 'Domingo 01:00' },
  { value: '0 2 * * 0', label: 'Domingo 02:00' },
  { value: '0 1 * * *', label: 'Todo dia às 01:00' },
  { value: '0 2 * * *', label: 'Todo dia às 02:00' },
  { value: '0 2 * * 1-5', label: 'Dias úteis 02:00' },
  { value: '0 * * * *', label: 'A cada hora' },
  { value: '__custom__', label: 'Personalizado' },
];

// Offered when a job becomes incremental: the whole database on Sundays, the week's changes daily.
export const DEFAULT_PLAN = [
  { level: 0, schedule: '0 1 * * 0' },
  { level: 1, schedule: '0 1 * * *' },
];
const addedSchedule = (level) => (level === 1 ? '0 1 * * *' : '0 * * * *');

export const sortedLevels = (levels) => [...(levels || [])].sort((a, b) => Number(a.level) - Number(b.level));

// A level's schedule as the card says it: "domingo 01:00", "todo dia 01:00", "de hora em hora".
export function levelWhen(expr) {
  const cron = String(expr ?? '').trim();
  if (!cron) return 'sem agenda';
  const words = describeCron(cron);
  if (!words) return cron;
  if (words === 'A cada hora') return 'de hora em hora';
  const short = words.replace(' às ', ' ').replace(/^(Domingo|Segunda|Terça|Quarta|Quinta|Sexta|Sábado)s /, '$1 ');
  return short.toLowerCase();
}

export function planText(levels) {
  return ['Incremental', ...sortedLevels(levels).map((l) => `nível ${l.level} ${levelWhen(l.schedule)}`)].join(' · ');
}

// The runs of every level in time order; where two levels fall due together the lower one runs (it
// holds what the higher one would).
export function mergeLevelRuns(perLevel) {
  const at = new Map();
  for (const { level, times } of perLevel) {
    for (const t of times || []) {
      const key = new Date(t).getTime();
      if (Number.isNaN(key)) continue;
      const seen = at.get(key);
      if (!seen || level < seen.level) at.set(key, { time: t, level });
    }
  }
  return [...at.entries()].sort((a, b) => a[0] - b[0]).map(([, v]) => v);
}

// The plan's next n runs as the service computes each level's; a schedule it refuses is left out.
export async function planRuns(levels, n) {
  const perLevel = [];
  let zone = '';
  for (const l of sortedLevels(levels)) {
    if (!String(l.schedule ?? '').trim()) continue;
    try {
      const r = await nextRuns(l.schedule, n);
      zone ||= r.zone || '';
      perLevel.push({ level: Number(l.level), times: r.times || [] });
    } catch (_) {
      /* the drawer shows the parser's message beside the level */
    }
  }
  return { runs: mergeLevelRuns(perLevel).slice(0, n), zone };
}

export async function planNextText(levels) {
  const { runs, zone } = await planRuns(levels, 1);
  if (!runs.length) return '';
  return `próxima: ${formatNextRun(runs[0].time, new Date(), zone || undefined)} · nível ${runs[0].level}`;
}

// The checks before a save, by the rules the program serves: { field: message } by the rows' names.
export function checkPlan(levels) {
  const errors = {};
  const rule = ruleOf('levels', 'schedule');
  for (const l of levels) {
    if (rule.required && !String(l.schedule ?? '').trim()) errors[`level_schedule_${l.level}`] = sentence(rule.message);
  }
  return errors;
}

// ---------------------------------------------------------------------------------------------
// The drawer

export function kindFieldHTML(v) {
  const inc = isIncremental(v);
  const opt = (value, on, title, sub) =>
    `<label class="tile kind-opt"><input type="radio" name="kind" value="${value}"${on ? ' checked' : ''}><span><b>${title}</b><small>${sub}</small></span></label>`;
  return `<div class="field"><span class="field-label" id="kind-label">Tipo de backup</span>
      <div class="tiles kind-grid" role="radiogroup" aria-labelledby="kind-label">
        ${opt('full', !inc, 'Completo (gbak)', 'A base inteira a cada execução')}
        ${opt('incremental', inc, 'Incremental (nbackup)', 'Níveis físicos, para bases grandes')}
      </div>
      <p id="kind-note" class="hint"${inc ? '' : ' hidden'}>O incremental lê o arquivo da base: o Tarnwell precisa rodar na máquina do servidor Firebird, ou o servidor grava a cópia pelo seu gerenciador de serviços; e restaurar um ponto pede a cadeia inteira (o nível 0 e cada nível até ele), por isso a retenção guarda cadeias completas.</p>
    </div>`;
}

export function levelRowHTML({ level, schedule }, last) {
  const known = LEVEL_CRON_OPTS.some((o) => o.value === schedule && o.value !== '__custom__');
  const pick = known ? schedule : '__custom__';
  const opts = LEVEL_CRON_OPTS.map((o) => `<option value="${esc(o.value)}"${o.value === pick ? ' selected' : ''}>${esc(o.label)}</option>`).join('');
  const what = level === 0 ? 'a base inteira' : `o que mudou desde o nível ${level - 1}`;
  return `<div class="level-row" data-level="${esc(level)}">
      <div class="level-name"><b>Nível ${esc(level)}</b><small>${what}</small></div>
      <div class="level-when field">
        <select name="level_preset_${esc(level)}" aria-label="Quando roda o nível ${esc(level)}">${opts}</select>
        <input type="text" name="level_schedule_${esc(level)}" class="mono" value="${esc(known ? '' : schedule)}" placeholder="0 1 * * *" aria-label="Cron do nível ${esc(level)}"${known ? ' hidden' : ''}>
        <p class="level-next hint" aria-live="polite"></p>
      </div>
      <div class="level-act">${last && level > 0 ? `<button type="button" class="btn btn-xs btn-danger" data-act="remove-level" aria-label="Remover o nível ${esc(level)}">Remover</button>` : ''}</div>
    </div>`;
}

export function levelPlanHTML(v) {
  const inc = isIncremental(v);
  return `<div id="level-plan"${inc ? '' : ' hidden'}>
      <p class="hint">Cada execução grava um nível: o 0 copia a base inteira; o nível N, só as páginas que mudaram desde o último nível N-1. Quando dois níveis vencem no mesmo horário, roda o menor.</p>
      <div id="level-rows" class="level-rows" data-levels="${esc(JSON.stringify(inc ? sortedLevels(v.levels) : []))}"></div>
      <button type="button" class="btn btn-sm" id="add-level">+ Nível</button>
      <p id="levels-error" class="field-error" role="alert" hidden></p>
      <div id="plan-runs" class="next-runs" aria-live="polite"></div>
    </div>`;
}

// The plan as the rows hold it.
export function collectLevels() {
  return [...($('level-rows')?.querySelectorAll('.level-row') || [])].map((row) => {
    const level = Number(row.dataset.level);
    const preset = row.querySelector('select').value;
    return { level, schedule: preset === '__custom__' ? row.querySelector('input').value.trim() : preset };
  });
}

function renderLevelRows(levels) {
  const box = $('level-rows');
  box.innerHTML = levels.map((l, i) => levelRowHTML(l, i === levels.length - 1)).join('');
  const max = ruleOf('levels', 'level').max ?? 9;
  const next = levels.length ? levels.at(-1).level + 1 : 0;
  const add = $('add-level');
  add.hidden = next > max;
  add.textContent = `+ Nível ${next}`;
  for (const row of box.querySelectorAll('.level-row')) {
    const select = row.querySelector('select');
    const custom = row.querySelector('input');
    select.addEventListener('change', () => {
      custom.hidden = select.value !== '__custom__';
      if (!custom.hidden) custom.focus();
      previewPlan();
    });
    custom.addEventListener('input', previewPlan);
    row.querySelector('[data-act=remove-level]')?.addEventListener('click', () => renderLevelRows(collectLevels().slice(0, -1)));
  }
  previewPlan();
}

// The kind's choice shows the single schedule or the plan; the plan starts as the default one.
export function bindLevelPlan(f) {
  const rows = $('level-rows');
  if (!rows) return;
  renderLevelRows(JSON.parse(rows.dataset.levels || '[]'));
  $('add-level').addEventListener('click', () => {
    const levels = collectLevels();
    const level = levels.length ? levels.at(-1).level + 1 : 0;
    renderLevelRows([...levels, { level, schedule: addedSchedule(level) }]);
  });
  f.querySelectorAll('input[name=kind]').forEach((radio) =>
    radio.addEventListener('change', () => {
      const inc = f.elements.namedItem('kind').value === 'incremental';
      $('single-schedule').hidden = inc;
      $('level-plan').hidden = !inc;
      $('kind-note').hidden = !inc;
      // gbak's own switches mean nothing to nbackup.
      f.querySelectorAll('.full-only').forEach((el) => {
        el.hidden = inc;
      });
      if (inc && !collectLevels().length) renderLevelRows(DEFAULT_PLAN);
    }),
  );
}

let planSeq = 0;

// Beside each level its next two times or the parser's message; under the plan, the next runs of all.
export async function previewPlan() {
  // A refusal was about the plan as it was: any change retires it.
  const refused = $('levels-error');
  if (refused) refused.hidden = true;
  const levels = collectLevels();
  const seq = ++planSeq;
  const notes = [];
  for (const l of levels) {
    if (!l.schedule) {
      notes.push('');
      continue;
    }
    try {
      const r = await nextRuns(l.schedule, 2);
      const words = describeCron(l.schedule);
      const times = (r.times || []).map((t) => formatNextRun(t, new Date(), r.zone || undefined));
      notes.push({ ok: `${words ? `${words} · ` : ''}${times.length ? `próximas: ${times.join(', ')}` : 'nenhuma execução nos próximos anos'}` });
    } catch (e) {
      notes.push({ err: (e && e.message) || String(e) });
    }
  }
  const { runs, zone } = await planRuns(levels, 4);
  if (seq !== planSeq || !$('level-rows')) return; // a later change asked again
  $('level-rows').querySelectorAll('.level-row').forEach((row, i) => {
    const p = row.querySelector('.level-next');
    const note = notes[i] || {};
    p.textContent = note.ok || note.err || '';
    p.classList.toggle('field-error', Boolean(note.err));
  });
  $('plan-runs').innerHTML = runs.length
    ? `<p class="hint">Próximas execuções do plano${zone ? ` (${esc(zone)})` : ''}:</p>
      <ul class="next-list">${runs.map((r) => `<li>${esc(formatNextRun(r.time, new Date(), zone || undefined))} · nível ${esc(r.level)}</li>`).join('')}</ul>`
    : '';
}
