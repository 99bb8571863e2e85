// Jobs: the cards, the job drawer (tabs, schedule, actions, advanced) and its save.
import { UI } from './ui.js';
import { addAction, addPickedAction, collectActions, duplicateJobValues, newJobValues, renderActionsList } from './actions.js';
import { ID_ATTRS, ID_HINT, checkbox, fc, form, fv, input, refreshQuietly, saveRefused } from './connections.js';
import { $, ALARM_DEFAULT_HOURS, bindIdFromName, cache, errText, esc, isLocalProvider, refreshAll, ruleOf, scheduleWhereText, showFieldErrors, svc, validateJob } from './core.js';
import { describeCron, formatNextRun, jobName, nextRunText, nextRuns, redrawHomeIfOpen } from './home.js';
import { bindLevelPlan, checkPlan, collectLevels, isIncremental, kindFieldHTML, levelPlanHTML, planNextText, planText } from './levels.js';
import { AGE_TABS, ageRetentionHTML, ageRetentionText, bindRetentionPreview, checkAgeRetention, collectAgeRetention } from './retention.js';
import { applySlot, cancelRun, runJob } from './runs.js';

// ---------------------------------------------------------------------------------------------
// Jobs

export const CRON_OPTS = [
  { value: '', label: 'Manual', sub: 'Só quando você clicar Executar' },
  { value: '0 2 * * *', label: 'Todo dia às 02:00', sub: 'Recomendado' },
  { value: '0 3 * * *', label: 'Todo dia às 03:00', sub: '' },
  { value: '0 2 * * 1-5', label: 'Dias úteis 02:00', sub: 'Seg–Sex' },
  { value: '0 2 * * 0', label: 'Domingo 02:00', sub: 'Semanal' },
  { value: '0 * * * *', label: 'A cada hora', sub: '' },
  { value: '__custom__', label: 'Personalizado', sub: 'Expressão cron' },
];

export const ACTION_TYPES = [
  ['command', 'Comando'],
  ['kill_app', 'Encerrar aplicativo'],
  ['start_app', 'Iniciar aplicativo'],
];

export const LOG_CAP = 150000;
export const LOG_CUT_LINE = '… log cortado para a interface não travar …';

export function displayLog(text) {
  const s = String(text ?? '');
  if (s.length <= LOG_CAP) return s;
  return `${LOG_CUT_LINE}\n${s.slice(s.length - LOG_CAP)}`;
}

export function basenamePath(p) {
  const s = String(p ?? '').replace(/[\\/]+$/, '');
  const i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return i < 0 ? s : s.slice(i + 1);
}

export function newActionId(prefix) {
  let rand = '';
  for (let i = 0; i < 4; i++) rand += Math.floor(Math.random() * 36).toString(36);
  return `${prefix}-${Date.now().toString(36)}-${rand}`;
}


export const nameOf = (list, id) => {
  const x = list.find((p) => p.id === id);
  return (x && x.name) || id;
};

export function jobCard(j) {
  const dest = cache.cloud.find((c) => c.id === j.cloud_profile_id);
  const destIcon = dest && isLocalProvider(dest.provider) ? '📁' : '☁️';
  const inc = isIncremental(j);
  const words = inc ? planText(j.levels) : j.schedule ? describeCron(j.schedule) : 'Manual';
  const retention = j.retention_count > 0 ? j.retention_count : 7;
  // The job's last backup: restores have their own rows in History.
  const last = (cache.jobRuns[j.id] || []).find((r) => !r.kind);
  return `<div class="card" data-id="${esc(j.id)}">
    <div class="card-head"><h3>${esc(j.name || j.id)}</h3><span class="job-chip">${j.enabled ? UI.badge('Ativo', 'ok') : UI.badge('Pausado', 'warn')}</span></div>
    <div class="card-lines">
      <div>🗄 ${esc(nameOf(cache.fb, j.firebird_profile_id))}</div>
      <div>${destIcon} ${esc(nameOf(cache.cloud, j.cloud_profile_id))}${
        (j.copy_to || []).length ? ` <small class="inline-small">+ ${esc(j.copy_to.map((id) => nameOf(cache.cloud, id)).join(', '))}</small>` : ''
      }</div>
      <div class="sched-line">🕐 ${esc(words || j.schedule)}${!inc && j.schedule && words ? ` <code>${esc(j.schedule)}</code>` : ''}</div>
      <div class="next-line" hidden></div>
      <div>📦 Retenção: ${esc(retention)} backups${ageRetentionText(j.retention) ? ` + ${esc(ageRetentionText(j.retention))}` : ''}</div>
      ${last ? `<div class="last-line">Última: ${UI.statusChip(last.status)} <small class="inline-small">${esc(UI.formatDate(last.started_at))}</small></div>` : ''}
    </div>
    <div class="running-line" hidden></div>
    <div class="card-actions">
      <button type="button" class="btn btn-sm btn-primary" data-act="run">▶ Executar agora</button>
      <button type="button" class="btn btn-sm btn-danger" data-act="cancel" hidden>■ Cancelar</button>
      <button type="button" class="btn btn-sm" data-act="edit">Editar</button>
      <button type="button" class="btn btn-sm" data-act="dup">Duplicar</button>
      <label class="switch" title="Ativar ou pausar o agendamento"><input type="checkbox" data-act="toggle"${j.enabled ? ' checked' : ''}> Ativo</label>
      <button type="button" class="btn btn-sm btn-danger" data-act="del">Excluir</button>
    </div></div>`;
}

export function renderJobs() {
  const list = $('list-jobs');
  if (!cache.jobs.length) {
    let text = 'Defina quando e para onde enviar o backup.';
    const noFb = !cache.fb.length;
    const noCloud = !cache.cloud.length;
    if (noFb || noCloud) text = `Antes, configure ${noFb ? 'o banco' : ''}${noFb && noCloud ? ' e ' : ''}${noCloud ? 'o destino' : ''}.`;
    list.innerHTML = UI.empty({ icon: '📋', title: 'Nenhum backup configurado', text, actionId: 'empty-add-job', actionLabel: '+ Novo backup' });
    $('empty-add-job').addEventListener('click', () => openJobDrawer());
    return;
  }
  list.innerHTML = cache.jobs.map(jobCard).join('');
  bindJobCards();
  applySlot();
  fillNextRuns(list);
}

// "próxima: hoje às 02:00" under each scheduled, active job; an incremental one's names its level.
export async function fillNextRuns(list) {
  for (const card of list.querySelectorAll('.card[data-id]')) {
    const j = cache.jobs.find((x) => x.id === card.dataset.id);
    if (!j || !j.enabled) continue;
    const text = isIncremental(j) ? await planNextText(j.levels) : j.schedule ? await nextRunText(j.schedule) : '';
    const line = card.querySelector('.next-line');
    if (line && text) {
      line.textContent = `⏭ ${text}`;
      line.hidden = false;
    }
  }
}

export function bindJobCards() {
  $('list-jobs')
    .querySelectorAll('.card')
    .forEach((card) => {
      const id = card.dataset.id;
      card.querySelector('[data-act=run]').addEventListener('click', () => runJob(id));
      card.querySelector('[data-act=cancel]').addEventListener('click', () => cancelRun());
      card.querySelector('[data-act=edit]').addEventListener('click', () => openJobDrawer(id));
      card.querySelector('[data-act=dup]').addEventListener('click', () => openJobDrawer(id, { duplicate: true }));
      const toggle = card.querySelector('[data-act=toggle]');
      toggle.addEventListener('change', () => setJobEnabled(id, toggle));
      card.querySelector('[data-act=del]').addEventListener('click', async () => {
        const text = `Excluir o job “${jobName(id)}”? Apagam-se só as configurações dele: as cópias já gravadas no destino e o histórico ficam, e a senha dos arquivos ZIP continua no cofre para abri-las.`;
        if (!(await UI.confirm(text))) return;
        try {
          await svc().DeleteJob(id);
          await refreshAll();
          renderJobs();
          UI.toast('Job removido', 'ok');
        } catch (e) {
          UI.toast(errText(e), 'err');
        }
      });
    });
}

// The card's switch saves the job at once, as an edit of the stored record.
export async function setJobEnabled(id, toggle) {
  const j = cache.jobs.find((x) => x.id === id);
  if (!j) return;
  toggle.disabled = true;
  try {
    await svc().SaveJob({ job: { ...j, enabled: toggle.checked }, archive_password: '', clear_archive_password: false });
    UI.toast(toggle.checked ? `“${j.name || j.id}” ativado` : `“${j.name || j.id}” pausado`, 'ok');
    await refreshQuietly();
    renderJobs();
    redrawHomeIfOpen();
  } catch (e) {
    toggle.checked = !toggle.checked;
    toggle.disabled = false;
    UI.toast(errText(e), 'err');
  }
}

// The choices of the job drawer: connections, destinations and the schedule tiles.
export function jobChoicesHTML(v, schedule, custom) {
  const fbOptions = cache.fb.length
    ? cache.fb.map((p) => `<option value="${esc(p.id)}"${p.id === v.firebird_profile_id ? ' selected' : ''}>${esc(p.name || p.id)}</option>`).join('')
    : '<option value="">— Cadastre uma conexão —</option>';
  const cloudOptions = cache.cloud.length
    ? cache.cloud
        .map(
          (p) =>
            `<option value="${esc(p.id)}"${p.id === v.cloud_profile_id ? ' selected' : ''}>${esc(p.name || p.id)} (${esc(
              isLocalProvider(p.provider) ? 'pasta local' : p.provider || 's3',
            )})</option>`,
        )
        .join('')
    : '<option value="">— Cadastre um destino —</option>';
  const tiles = CRON_OPTS.map((o) => {
    const on = custom ? o.value === '__custom__' : o.value === schedule;
    return `<button type="button" class="tile sched${on ? ' selected' : ''}" data-cron="${esc(o.value)}"><b>${o.label}</b>${
      o.sub ? `<small>${o.sub}</small>` : ''
    }</button>`;
  }).join('');
  return { fbOptions, cloudOptions, tiles };
}

// The further destinations that receive the same copy: every destination but the main one.
function copyToField(v) {
  const chosen = new Set(v.copy_to || []);
  const others = cache.cloud.filter((p) => p.id !== v.cloud_profile_id);
  if (!others.length && !chosen.size) return '';
  const boxes = others
    .map(
      (p) =>
        `<label class="check"><input type="checkbox" name="copy_to" value="${esc(p.id)}"${chosen.has(p.id) ? ' checked' : ''}> ${esc(
          p.name || p.id,
        )} <small class="inline-small">(${esc(isLocalProvider(p.provider) ? 'pasta local' : p.provider || 's3')})</small></label>`,
    )
    .join('');
  return UI.field(
    'Também guardar em',
    `<div class="copy-to">${boxes || '<small class="inline-small">Cadastre outro destino para guardar a mesma cópia em dois lugares.</small>'}</div>`,
    'A mesma cópia, conferida em cada destino. Se um falhar e outro guardar, a execução fica parcial.',
  );
}

export function jobGeneralPane(v, j, { fbOptions, cloudOptions }) {
  return `    <div class="tab-pane" data-pane="geral">
      ${UI.field('Nome do backup', input('name', v.name, `placeholder="Ex: Diário produção"`))}
      ${UI.field('ID', input('id', v.id, `required ${ID_ATTRS}${j ? ' readonly' : ''}`), ID_HINT)}
      ${UI.field('Conexão Firebird', `<select name="firebird_profile_id">${fbOptions}</select>`)}
      ${UI.field('Destino', `<select name="cloud_profile_id">${cloudOptions}</select>`)}
      ${copyToField(v)}
      ${kindFieldHTML(v)}
      ${UI.field('Cliente / pasta lógica', input('customer', v.customer, `placeholder="nome da empresa"`), 'Usado no caminho dos arquivos no destino')}
      ${checkbox('enabled', v.enabled, 'Job ativo')}
    </div>
`;
}

export function jobAgendaPane(v, schedule, custom, { tiles }) {
  return `    <div class="tab-pane" data-pane="agenda" hidden>
      <div id="single-schedule"${isIncremental(v) ? ' hidden' : ''}>
      <input type="hidden" name="schedule" value="${esc(schedule)}">
      <div class="tiles sched-grid">${tiles}</div>
      <div id="custom-cron"${custom ? '' : ' hidden'}>${UI.field(
        'Cron personalizado',
        input('schedule_custom', custom ? schedule : '', 'class="mono" placeholder="0 2 * * *"'),
      )}</div>
      <p id="schedule-error" class="field-error" role="alert" hidden></p>
      <div id="next-runs" class="next-runs" aria-live="polite"></div>
      </div>
      ${levelPlanHTML(v)}
      <p class="hint">${esc(scheduleWhereText())}</p>
      <div class="row2">
        ${UI.field('Janela início', input('allowed_window_start', v.allowed_window_start, 'placeholder="22:00" inputmode="numeric" maxlength="5"'), 'Opcional — HH:MM')}
        ${UI.field('Janela fim', input('allowed_window_end', v.allowed_window_end, 'placeholder="06:00" inputmode="numeric" maxlength="5"'))}
      </div>
      ${UI.sectionTitle('Alerta de backup parado')}
      ${checkbox('alarm_on', v.alarm_after_hours > 0, 'Avisar se não houver backup com sucesso', 'aria-controls="alarm-hours-field"')}
      <div id="alarm-hours-field"${v.alarm_after_hours > 0 ? '' : ' hidden'}>${UI.field(
        'Avisar depois de (horas sem sucesso)',
        `<input type="number" name="alarm_after_hours" min="${ruleOf('backup_jobs', 'alarm_after_hours').min}" max="${ruleOf('backup_jobs', 'alarm_after_hours').max}" step="1" value="${esc(v.alarm_after_hours > 0 ? v.alarm_after_hours : ALARM_DEFAULT_HOURS)}">`,
        'As horas seguem a agenda: contam a partir do backup que ela esperava, e dias sem backup agendado (um fim de semana, por exemplo) não disparam o aviso. Para backup diário ou de dias úteis, 26 h dá 2 h de folga a um atraso. O aviso sai uma vez (notificação e os canais das Preferências) e se encerra no próximo sucesso.',
      )}</div>
    </div>
`;
}

export function jobActionsPane() {
  return `    <div class="tab-pane" data-pane="acoes" hidden>
      <p class="hint">Pré: antes do gbak. Pós: <strong>sempre</strong> após o backup (sucesso ou erro). Pode haver várias ações em cada lista.</p>
      <div class="actions-block">
        <div class="actions-head"><b>Antes do backup</b><span>
          <button type="button" class="btn btn-sm" id="add-pre-kill">+ Encerrar app</button>
          <button type="button" class="btn btn-sm" id="add-pre-cmd">+ Comando livre</button></span></div>
        <div id="actions-pre" class="actions-list"></div>
      </div>
      <div class="actions-block">
        <div class="actions-head"><b>Depois do backup</b><span>
          <button type="button" class="btn btn-sm" id="add-post-start">+ Iniciar app</button>
          <button type="button" class="btn btn-sm" id="add-post-cmd">+ Comando livre</button></span></div>
        <div id="actions-post" class="actions-list"></div>
      </div>
    </div>
`;
}

export function jobAdvancedPane(v, template) {
  const retention = v.retention_count > 0 ? v.retention_count : 7;
  const hasArchive = Boolean(v.archive_password_ref);
  return `    <div class="tab-pane" data-pane="avancado" hidden>
      ${UI.field('Manter últimos N backups', `<input type="number" name="retention_count" min="${ruleOf('backup_jobs', 'retention_count').min}" max="${ruleOf('backup_jobs', 'retention_count').max}" step="1" value="${esc(retention)}">`)}
      ${ageRetentionHTML(v)}
      ${UI.field('Template do caminho', input('path_template', v.path_template || template, 'class="mono"'))}
      ${checkbox('post_verify', v.post_verify, 'Verificar o backup antes de guardá-lo (restaura numa base temporária)')}
      ${UI.field(
        'Testar a cópia guardada',
        `<select name="verify_stored_copy">${[
          ['never', 'Nunca'],
          ['after_each', 'Após cada backup'],
          ['weekly', 'Uma vez por semana'],
        ]
          .map(([value, label]) => `<option value="${value}"${(v.verify_stored_copy || 'never') === value ? ' selected' : ''}>${label}</option>`)
          .join('')}</select>`,
        'Baixa a cópia do destino, restaura num banco temporário e compara as tabelas com o backup.',
      )}
      ${checkbox('compress', v.compress, 'Compactar backup')}
      <p class="hint">Sem senha → <code>.gz</code> (gzip). Com senha → <code>.zip</code> AES-256.</p>
      ${UI.field(
        'Senha do arquivo compactado',
        `<input type="password" name="archive_password" autocomplete="new-password" placeholder="${
          hasArchive ? '•••••••• (deixe vazio para manter)' : 'Opcional — protege o ZIP'
        }">`,
        'Salva no cofre do sistema. Abra o ZIP com 7-Zip, WinZip ou similar.',
      )}
      ${hasArchive ? checkbox('clear_archive_password', false, 'Remover senha do arquivo') : ''}
      <div class="full-only"${isIncremental(v) ? ' hidden' : ''}>
      ${checkbox('gbak_verbose', v.gbak_options?.verbose, 'Log detalhado do gbak')}
      <p class="hint">Mostra o andamento tabela a tabela. Só as últimas linhas e os erros são salvos, para o histórico não crescer nem travar a tela.</p>
      </div>
      <div class="row2">
        ${UI.field(
          'Backup pelo servidor',
          `<select name="service_manager">${[
            ['auto', 'Automático'],
            ['on', 'Sempre pelo servidor'],
            ['off', 'Sempre pela rede'],
          ]
            .map(([value, label]) => `<option value="${value}"${(v.gbak_options?.service_manager || 'auto') === value ? ' selected' : ''}>${label}</option>`)
            .join('')}</select>`,
          'Com o Firebird nesta máquina, o próprio servidor grava o backup (bem mais rápido). Automático usa a rede quando não dá.',
        )}
        <div class="full-only"${isIncremental(v) ? ' hidden' : ''}>${UI.field(
          'Processos do gbak',
          `<input type="number" name="gbak_parallel" min="0" max="${ruleOf('gbak_options', 'parallel').max}" step="1" value="${esc(v.gbak_options?.parallel > 0 ? v.gbak_options.parallel : 0)}">`,
          'Firebird 4 ou mais novo. 0 = um por núcleo.',
        )}</div>
      </div>
      <div class="row2">
        ${UI.field('Tentativas em falha', `<input type="number" name="retry_count" min="${ruleOf('backup_jobs', 'retry_count').min}" max="${ruleOf('backup_jobs', 'retry_count').max}" step="1" value="${esc(v.retry_count > 0 ? v.retry_count : 3)}">`)}
        ${UI.field('Intervalo (seg)', `<input type="number" name="retry_interval_sec" min="${ruleOf('backup_jobs', 'retry_interval_sec').min}" max="${ruleOf('backup_jobs', 'retry_interval_sec').max}" step="1" value="${esc(v.retry_interval_sec > 0 ? v.retry_interval_sec : 300)}">`)}
      </div>
    </div>
`;
}

export function jobFormHTML(v, j, template) {
  // An incremental job has no schedule of its own: should it become a whole backup, it starts daily.
  const schedule = v.schedule || (isIncremental(v) ? '0 2 * * *' : '');
  const tileMatch = CRON_OPTS.some((o) => o.value === schedule && o.value !== '__custom__');
  const custom = schedule !== '' && !tileMatch;
  const choices = jobChoicesHTML(v, schedule, custom);
  return `<form id="df"${j ? '' : ' data-new="1"'} data-kind="${esc(v.kind || '')}" autocomplete="off" novalidate onsubmit="return false">
    <div class="tabs" role="tablist">
      <button type="button" class="tab active" data-tab="geral">Geral</button>
      <button type="button" class="tab" data-tab="agenda">Agenda</button>
      <button type="button" class="tab" data-tab="acoes">Ações</button>
      <button type="button" class="tab" data-tab="avancado">Avançado</button>
    </div>
${jobGeneralPane(v, j, choices)}${jobAgendaPane(v, schedule, custom, choices)}${jobActionsPane()}${jobAdvancedPane(v, template)}  </form>`;
}

// The drawer's tabs, the schedule tiles with the next runs, and the alarm's hours.
export function bindJobTabsAndSchedule(f) {
  f.elements.namedItem('alarm_on')?.addEventListener('change', (ev) => {
    $('alarm-hours-field').hidden = !ev.target.checked;
  });
  f.querySelectorAll('.tab').forEach((tab) =>
    tab.addEventListener('click', () => {
      f.querySelectorAll('.tab').forEach((t) => t.classList.toggle('active', t === tab));
      f.querySelectorAll('.tab-pane').forEach((p) => {
        p.hidden = p.dataset.pane !== tab.dataset.tab;
      });
    }),
  );
  f.querySelectorAll('.tile.sched').forEach((tile) =>
    tile.addEventListener('click', () => {
      f.querySelectorAll('.tile.sched').forEach((t) => t.classList.toggle('selected', t === tile));
      const val = tile.dataset.cron;
      if (val === '__custom__') {
        $('custom-cron').hidden = false;
        f.elements.namedItem('schedule_custom').focus();
      } else {
        $('custom-cron').hidden = true;
        f.elements.namedItem('schedule').value = val;
      }
      previewSchedule();
    }),
  );
  f.elements.namedItem('schedule_custom').addEventListener('input', previewSchedule);
  previewSchedule();
  bindLevelPlan(f);
}

// The pre and post actions: the lists as saved, and the buttons that add to them.
export function bindJobActions(v) {
  renderActionsList('pre', v.pre_actions || []);
  renderActionsList('post', v.post_actions || []);
  $('add-pre-kill').addEventListener('click', () =>
    addPickedAction('pre', 'process', (p) => {
      const name = basenamePath(p);
      return {
        type: 'kill_app',
        label: p ? `Encerrar ${name}` : 'Encerrar aplicativo',
        process_name: p ? name : '',
        wait_sec: 3,
        continue_on_error: true,
      };
    }),
  );
  $('add-pre-cmd').addEventListener('click', () => addAction('pre', { type: 'command', label: 'Comando pré', continue_on_error: false }));
  $('add-post-start').addEventListener('click', () =>
    addPickedAction('post', 'executable', (p) => ({
      type: 'start_app',
      label: p ? `Iniciar ${basenamePath(p)}` : 'Iniciar aplicativo',
      app_path: p,
      continue_on_error: true,
    })),
  );
  $('add-post-cmd').addEventListener('click', () => addAction('post', { type: 'command', label: 'Comando pós', continue_on_error: true }));
}

export async function openJobDrawer(id, { duplicate = false } = {}) {
  let template = '';
  try {
    template = (await svc().DefaultPathTemplate()) || '';
  } catch (_) {
    /* the field stays empty and the service fills the default on save */
  }
  const source = id ? cache.jobs.find((x) => x.id === id) : null;
  const j = duplicate ? null : source;
  const v = duplicate && source ? duplicateJobValues(source, cache.jobs.map((x) => x.id)) : j || newJobValues(template);
  const foot = `<button type="button" class="btn" id="job-cancel">Cancelar</button>
    <button type="button" class="btn btn-primary" id="job-save">Salvar backup</button>`;
  UI.openDrawer({ kicker: j ? 'Editar' : duplicate ? 'Duplicar backup' : 'Novo backup', title: (j && j.name) || v.name || 'Job de backup',
    bodyHTML: jobFormHTML(v, j, template), footHTML: foot });

  const f = form();
  bindJobTabsAndSchedule(f);
  bindIdFromName(f);
  f.elements.namedItem('archive_password').addEventListener('input', (e) => {
    if (e.target.value !== '') f.elements.namedItem('compress').checked = true;
  });
  bindJobActions(v);
  bindRetentionPreview(j);
  $('job-cancel').addEventListener('click', UI.closeDrawer);
  $('job-save').addEventListener('click', () => saveJob());
}

export const scheduleOf = (f) => (f.querySelector('.tile.sched.selected')?.dataset.cron === '__custom__' ? fv('schedule_custom').trim() : fv('schedule'));

export let scheduleSeq = 0;

// The next three times of the schedule as it is typed, or the parser's message beside the field.
export async function previewSchedule() {
  const f = form();
  const box = $('next-runs');
  const err = $('schedule-error');
  if (!f || !box) return;
  const expr = scheduleOf(f);
  const seq = ++scheduleSeq;
  if (!expr) {
    box.innerHTML = '<p class="hint">Manual: só roda quando você clicar em Executar.</p>';
    err.hidden = true;
    return;
  }
  let answer;
  let failure = '';
  try {
    answer = await nextRuns(expr, 3);
  } catch (e) {
    failure = (e && e.message) || String(e);
  }
  if (seq !== scheduleSeq) return; // a later keystroke asked again
  if (failure) {
    box.innerHTML = '';
    err.textContent = failure;
    err.hidden = false;
    return;
  }
  err.hidden = true;
  const words = describeCron(expr);
  const times = answer.times || [];
  box.innerHTML = `${words ? `<p class="sched-words"><b>${esc(words)}</b> <code>${esc(expr)}</code></p>` : ''}
    <p class="hint">Próximas execuções${answer.zone ? ` (${esc(answer.zone)})` : ''}:</p>
    <ul class="next-list">${times.map((t) => `<li>${esc(formatNextRun(t, new Date(), answer.zone || undefined))}</li>`).join('') || '<li>nenhuma nos próximos anos</li>'}</ul>`;
}

export const intOr = (text, fallback) => {
  const t = String(text ?? '').trim();
  return t === '' ? fallback : Number(t);
};

export const TAB_OF = {
  name: 'geral', id: 'geral', customer: 'geral', firebird_profile_id: 'geral', cloud_profile_id: 'geral',
  allowed_window_start: 'agenda', allowed_window_end: 'agenda', schedule_custom: 'agenda', alarm_after_hours: 'agenda',
  retention_count: 'avancado', retry_count: 'avancado', retry_interval_sec: 'avancado', path_template: 'avancado',
  ...AGE_TABS,
};

// The job as the drawer holds it; an incremental job runs by its levels, a whole one by its schedule.
export function jobFromForm(f, cached, compress) {
  const inc = fv('kind') === 'incremental';
  const keptKind = String(f.dataset.kind ?? '').trim().toLowerCase() === 'full' ? 'full' : '';
  return {
    id: fv('id').trim(),
    name: fv('name').trim(),
    firebird_profile_id: fv('firebird_profile_id'),
    cloud_profile_id: fv('cloud_profile_id'),
    copy_to: [...f.querySelectorAll('input[name="copy_to"]:checked')]
      .map((i) => i.value)
      .filter((id) => id !== fv('cloud_profile_id')),
    enabled: fc('enabled'),
    kind: inc ? 'incremental' : keptKind,
    schedule: inc ? '' : scheduleOf(f),
    levels: inc ? collectLevels() : [],
    path_template: fv('path_template').trim(),
    customer: fv('customer').trim(),
    retention_count: intOr(fv('retention_count'), 7),
    retention: collectAgeRetention(),
    post_verify: fc('post_verify'),
    verify_stored_copy: fv('verify_stored_copy') === 'never' ? '' : fv('verify_stored_copy'),
    compress,
    archive_password_ref: (cached && cached.archive_password_ref) || '',
    // Switches the form does not show stay as config.yaml has them.
    gbak_options: {
      ...((cached && cached.gbak_options) || {}),
      verbose: fc('gbak_verbose'),
      service_manager: fv('service_manager') || 'auto',
      parallel: intOr(fv('gbak_parallel'), 0),
    },
    allowed_window_start: fv('allowed_window_start').trim(),
    allowed_window_end: fv('allowed_window_end').trim(),
    retry_count: intOr(fv('retry_count'), 1),
    retry_interval_sec: intOr(fv('retry_interval_sec'), 300),
    alarm_after_hours: fc('alarm_on') ? intOr(fv('alarm_after_hours'), ALARM_DEFAULT_HOURS) : 0,
    pre_actions: collectActions('pre'),
    post_actions: collectActions('post'),
  };
}

// The fields wrong before a save, each on its tab; answers whether there were any.
function formErrors(f, isNew) {
  const errors = validateJob(
    {
      name: fv('name'), id: fv('id').trim(), customer: fv('customer'), firebird_profile_id: fv('firebird_profile_id'), cloud_profile_id: fv('cloud_profile_id'),
      retention_count: fv('retention_count'), retry_count: fv('retry_count'), retry_interval_sec: fv('retry_interval_sec'),
      allowed_window_start: fv('allowed_window_start'), allowed_window_end: fv('allowed_window_end'),
      alarm_on: fc('alarm_on'), alarm_after_hours: fv('alarm_after_hours'),
    },
    { isNew, taken: cache.jobs.map((x) => x.id) },
  );
  checkAgeRetention(errors);
  const planErrors = fv('kind') === 'incremental' ? checkPlan(collectLevels()) : {};
  Object.assign(errors, planErrors);
  showPlanError('');
  const bad = showFieldErrors(f, errors);
  if (!bad) return false;
  const tab = TAB_OF[bad.name] || (bad.name.startsWith('level_') ? 'agenda' : 'geral');
  f.querySelector(`.tab[data-tab="${tab}"]`)?.click();
  bad.focus();
  return true;
}

function showPlanError(text) {
  const box = $('levels-error');
  if (!box) return;
  box.textContent = text;
  box.hidden = !text;
}

// A refused schedule or plan is shown beside what it came from; any other field on its own tab.
function showSaveRefusal(f, e) {
  const field = e && e.kind === 'invalid' ? e.field : '';
  const schedErr = $('schedule-error');
  if (schedErr && field === 'schedule') {
    schedErr.textContent = e.message;
    schedErr.hidden = false;
    f.querySelector('.tab[data-tab="agenda"]')?.click();
  } else if (field === 'levels' || field.startsWith('levels[')) {
    showPlanError(e.message);
    f.querySelector('.tab[data-tab="agenda"]')?.click();
    UI.toast(errText(e), 'err');
    return;
  } else if (field) {
    f.querySelector(`.tab[data-tab="${TAB_OF[field] || 'geral'}"]`)?.click();
  }
  saveRefused(e);
}

export async function saveJob() {
  const f = form();
  const archivePassword = fv('archive_password');
  const clear = fc('clear_archive_password');
  const compress = fc('compress') || (archivePassword !== '' && !clear);
  const isNew = f.dataset.new === '1';
  const cached = isNew ? null : cache.jobs.find((x) => x.id === fv('id').trim());
  if (formErrors(f, isNew)) return;
  const job = jobFromForm(f, cached, compress);
  const schedErr = $('schedule-error');
  if (schedErr) schedErr.hidden = true;
  try {
    await svc().SaveJob({ job, archive_password: archivePassword, clear_archive_password: clear, is_new: isNew });
  } catch (e) {
    showSaveRefusal(f, e);
    return;
  }
  UI.toast('Backup salvo', 'ok');
  UI.closeDrawer();
  await refreshQuietly();
  renderJobs();
  redrawHomeIfOpen();
}
