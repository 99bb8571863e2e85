// The pre and post actions of a job: their cards, the assistants and what the drawer collects.
import { UI } from './ui.js';
import { $, TEXTS, cache, esc, hasDOM, maxChars, slugify } from './core.js';
import { pickFailed, pickPath, pickProcess } from './picker.js';
import { ACTION_TYPES, basenamePath, newActionId } from './jobs.js';

export function newJobValues(template) {
  return {
    id: '',
    name: '',
    firebird_profile_id: cache.fb[0]?.id || '',
    cloud_profile_id: cache.cloud[0]?.id || '',
    enabled: true,
    schedule: '0 2 * * *',
    path_template: template,
    customer: 'default',
    retention_count: 7,
    post_verify: true,
    compress: true,
    archive_password_ref: '',
    allowed_window_start: '',
    allowed_window_end: '',
    retry_count: 3,
    retry_interval_sec: 300,
    gbak_options: { verbose: true, garbage: false, ignore: false, transportable: false, service_manager: 'auto', parallel: 0 },
    pre_actions: [],
    post_actions: [],
  };
}

export function actionFieldsHTML(a) {
  const t = a.type || 'command';
  return `<div class="afields" data-type="command"${t === 'command' ? '' : ' hidden'}>
      ${UI.field('Comando', `<input type="text" data-f="command" class="mono" value="${esc(a.command)}" placeholder="${esc(TEXTS.cmdPlaceholder)}">`)}
    </div>
    <div class="afields" data-type="kill_app"${t === 'kill_app' ? '' : ' hidden'}>
      ${UI.field('Nome do processo', `<input type="text" data-f="process_name" value="${esc(a.process_name)}" placeholder="${esc(TEXTS.procPlaceholder)}">`, TEXTS.killHint)}
    </div>
    <div class="afields" data-type="start_app"${t === 'start_app' ? '' : ' hidden'}>
      ${UI.field(
        'Caminho do aplicativo',
        `<div class="inline"><input type="text" data-f="app_path" value="${esc(a.app_path)}" placeholder="${esc(TEXTS.appPlaceholder)}">
          <button type="button" class="btn btn-sm" data-act="pick-exe" aria-label="Escolher aplicativo">…</button></div>`,
      )}
      ${UI.field('Argumentos', `<input type="text" data-f="arguments" value="${esc(a.arguments)}" placeholder="opcional">`)}
    </div>`;
}

export function actionCardHTML(phase, a) {
  const type = a.type || 'command';
  return `<div class="action-card" data-phase="${esc(phase)}" data-id="${esc(a.id)}">
    <div class="action-head"><b>${esc(a.label || 'Ação')}</b>
      <button type="button" class="btn btn-xs btn-danger" data-act="remove">Remover</button></div>
    <label class="check"><input type="checkbox" data-f="enabled"${a.enabled === false ? '' : ' checked'}> Ativa</label>
    <div class="row2">
      ${UI.field('Nome', `<input type="text" data-f="label" value="${esc(a.label)}" placeholder="Ex: Encerrar ERP">`)}
      ${UI.field(
        'Tipo',
        `<select data-f="type">${ACTION_TYPES.map(([v, l]) => `<option value="${v}"${v === type ? ' selected' : ''}>${l}</option>`).join('')}</select>`,
      )}
    </div>
    ${actionFieldsHTML(a)}
    <div class="row2 row-center">
      ${UI.field('Esperar (seg)', `<input type="number" data-f="wait_sec" min="0" value="${esc(a.wait_sec || 0)}">`)}
      <label class="check"><input type="checkbox" data-f="continue_on_error"${a.continue_on_error ? ' checked' : ''}> Continuar se falhar</label>
    </div></div>`;
}

export const EMPTY_ACTIONS = '<p class="hint actions-empty">Nenhuma ação. Use os assistentes ou “Comando livre”.</p>';

export function renderActionsList(phase, actions) {
  const list = $(`actions-${phase}`);
  list.innerHTML = actions && actions.length ? actions.map((a) => actionCardHTML(phase, a)).join('') : EMPTY_ACTIONS;
  bindActionCards(list);
}

export function bindActionCards(root) {
  root.querySelectorAll('.action-card:not([data-bound])').forEach((card) => {
    card.dataset.bound = '1';
    card.querySelector('[data-f=type]').addEventListener('change', (e) => {
      card.querySelectorAll('.afields').forEach((d) => {
        d.hidden = d.dataset.type !== e.target.value;
      });
    });
    card.querySelector('[data-act=remove]').addEventListener('click', () => {
      const list = card.parentElement;
      card.remove();
      if (!list.querySelector('.action-card')) list.innerHTML = EMPTY_ACTIONS;
    });
    card.querySelector('[data-act=pick-exe]').addEventListener('click', async () => {
      try {
        const appPath = card.querySelector('[data-f=app_path]');
        const chosen = await pickPath('executable', appPath.value);
        if (chosen) {
          appPath.value = chosen;
          const proc = card.querySelector('[data-f=process_name]');
          if (!proc.value) proc.value = basenamePath(chosen);
        }
      } catch (e) {
        pickFailed(e);
      }
    });
  });
}

export function collectActions(phase, root = hasDOM ? document : null) {
  const cards = root ? [...root.querySelectorAll(`.action-card[data-phase="${phase}"]`)] : [];
  return cards.map((card) => {
    const el = (f) => card.querySelector(`[data-f="${f}"]`);
    const text = (f) => String(el(f)?.value ?? '').trim();
    const wait = parseInt(el('wait_sec')?.value ?? '', 10);
    return {
      id: card.dataset.id || newActionId(phase),
      type: el('type')?.value || 'command',
      enabled: Boolean(el('enabled')?.checked),
      label: text('label'),
      command: text('command'),
      process_name: text('process_name'),
      app_path: text('app_path'),
      arguments: text('arguments'),
      wait_sec: Number.isNaN(wait) ? 0 : wait,
      continue_on_error: Boolean(el('continue_on_error')?.checked),
    };
  });
}

export function addAction(phase, values = {}) {
  const list = $(`actions-${phase}`);
  list.querySelector('.actions-empty')?.remove();
  const a = {
    id: newActionId(phase),
    type: 'command',
    enabled: true,
    label: '',
    command: '',
    process_name: '',
    app_path: '',
    arguments: '',
    wait_sec: 0,
    continue_on_error: phase === 'post',
    ...values,
  };
  list.insertAdjacentHTML('beforeend', actionCardHTML(phase, a));
  bindActionCards(list);
}

// kind "process": a program running now (for "Encerrar app"); "executable": a file to start.
export async function addPickedAction(phase, kind, build) {
  let chosen;
  try {
    chosen = kind === 'process' ? await pickProcess() : await pickPath('executable', '');
  } catch (e) {
    pickFailed(e);
    return;
  }
  addAction(phase, build(chosen || ''));
}

// A copy made by "Duplicar": a new record with the same settings, its own name, ID and action ids, and
// no archive password (a secret is never copied behind the user's back).
export function duplicateJobValues(j, takenIds = []) {
  let name = `Cópia de ${j.name || j.id}`.slice(0, maxChars('backup_jobs', 'name'));
  let n = 2;
  while (takenIds.includes(slugify(name))) name = `Cópia ${n++} de ${j.name || j.id}`.slice(0, maxChars('backup_jobs', 'name'));
  const copyActions = (list, phase) => (list || []).map((a) => ({ ...a, id: newActionId(phase) }));
  return {
    ...structuredClone(j),
    id: slugify(name),
    name,
    archive_password_ref: '',
    pre_actions: copyActions(j.pre_actions, 'pre'),
    post_actions: copyActions(j.post_actions, 'post'),
  };
}
