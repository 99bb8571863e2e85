// The screens: home, connections, destinations, jobs with the live run, history and preferences.
// Every value that comes from the service passes through UI.esc before it becomes HTML.
import { UI } from './ui.js';
import { awsSetupLocal } from './aws-help.js';

const hasDOM = typeof document !== 'undefined';
const $ = (id) => document.getElementById(id);
const esc = UI.esc;

// ---------------------------------------------------------------------------------------------
// Shell: cache, bridge, navigation

export const cache = { fb: [], cloud: [], jobs: [], runs: [], jobRuns: {} };

// Texts that name the operating system's facilities: the pages are shown on the machine the program runs on.
export const IS_WINDOWS = typeof navigator !== 'undefined' && /Windows/i.test(navigator.userAgent || '');
export const TEXTS = IS_WINDOWS
  ? {
      vault: 'cofre do Windows',
      startWith: 'Iniciar com o Windows',
      autostartHint: 'O app fica na bandeja. Fechar a janela não encerra — use Encerrar no ícone da bandeja.',
      folderPlaceholder: 'D:\\Backups\\firebird',
      dbPlaceholder: 'C:\\Dados\\ERP.FDB · alias · servidor:/dados/erp.fdb',
      dbHint: 'Nesta máquina, use Procurar — funciona mesmo com a base aberta no Firebird. Em servidor remoto, digite o caminho de lá. Drive mapeado (Z:) costuma falhar.',
      killHint: 'Nome do .exe (taskkill)',
      procPlaceholder: 'MeuApp.exe',
      appPlaceholder: 'C:\\Programa\\app.exe',
      cmdPlaceholder: 'ex: net stop MeuServico',
      absPathHint: 'Use um caminho completo, como D:\\Backups.',
    }
  : {
      vault: 'cofre de senhas do sistema',
      startWith: 'Iniciar com o sistema',
      autostartHint: 'O app fica na bandeja. Fechar a janela não encerra — use Encerrar no ícone da bandeja.',
      folderPlaceholder: '/home/voce/backups/firebird',
      dbPlaceholder: '/dados/erp.fdb · alias · servidor:/dados/erp.fdb',
      dbHint: 'Nesta máquina, use Procurar — funciona mesmo com a base aberta no Firebird. Em servidor remoto, digite o caminho de lá.',
      killHint: 'Nome do processo, como aparece em ps',
      procPlaceholder: 'meuapp',
      appPlaceholder: '/opt/meuapp/bin/meuapp',
      cmdPlaceholder: 'ex: systemctl stop meu-servico',
      absPathHint: 'Use um caminho completo, começando com /.',
    };

// ---------------------------------------------------------------------------------------------
// Field rules: the service serves its own tables (FieldRules), the ones that judge a save and a hand-edited
// config.yaml, and the checks before a save read them; there is no copy of them here.

let RULES = {};
export function setRules(rules) {
  RULES = rules && typeof rules === 'object' ? rules : {};
}
const ruleOf = (table, key) => (RULES[table] && RULES[table][key]) || {};
// A rule's sentence as a form shows it: capitalised, with its full stop.
const sentence = (text) => (text ? `${text.charAt(0).toUpperCase()}${text.slice(1)}.` : '');
export const maxChars = (table, key) => ruleOf(table, key).max_chars || 0;

// Hours suggested when the alarm is turned on: a daily backup with two hours to spare.
export const ALARM_DEFAULT_HOURS = 26;

// An ID proposed from a name: lower case, accents dropped, anything else a hyphen.
export function slugify(name) {
  return String(name ?? '')
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/[^a-z0-9_-]+/g, '-')
    .replace(/-{2,}/g, '-')
    .replace(/^[-_]+|[-_]+$/g, '')
    .slice(0, 64)
    .replace(/[-_]+$/, '');
}

export function isAbsolutePath(p) {
  return /^\//.test(p) || /^[A-Za-z]:[\\/]/.test(p) || /^\\\\/.test(p);
}

const chars = (s) => [...String(s ?? '')].length;

function checkName(errors, table, field, value, required = true) {
  const max = maxChars(table, field);
  if (required && !String(value ?? '').trim()) errors[field] = 'Informe um nome.';
  else if (max && chars(value) > max) errors[field] = `${sentence(ruleOf(table, field).message).slice(0, -1)} (tem ${chars(value)}).`;
}

function checkID(errors, table, value, { isNew, taken, what }) {
  if (!isNew) return;
  const rule = ruleOf(table, 'id');
  if (!value) errors.id = 'Informe um ID.';
  else if (rule.pattern && !new RegExp(rule.pattern).test(value)) errors.id = sentence(rule.message);
  else if (taken.includes(value)) errors.id = `Já existe ${what} com o ID “${value}”.`;
}

// A whole number within the rule's range, or its sentence; an empty field is left to the form's default.
function checkRange(errors, table, field, text) {
  const t = String(text ?? '').trim();
  const rule = ruleOf(table, field);
  if (t === '' || rule.min === undefined) return;
  const n = Number(t);
  if (!Number.isInteger(n) || n < rule.min || n > rule.max) errors[field] = sentence(rule.message);
}

function checkPattern(errors, table, field, text) {
  const t = String(text ?? '').trim();
  const rule = ruleOf(table, field);
  if (t && rule.pattern && !new RegExp(rule.pattern).test(t)) errors[field] = sentence(rule.message);
}

// Each answers { field: message } for the fields that are wrong; empty when all is well.
export function validateFirebird(v, { isNew = false, taken = [] } = {}) {
  const errors = {};
  checkName(errors, 'firebird_profiles', 'name', v.name);
  checkID(errors, 'firebird_profiles', v.id, { isNew, taken, what: 'uma conexão' });
  if (!String(v.host ?? '').trim()) errors.host = 'Informe o host.';
  checkRange(errors, 'firebird_profiles', 'port', v.port);
  if (!String(v.database ?? '').trim()) errors.database = sentence(ruleOf('firebird_profiles', 'database').message);
  return errors;
}

export function validateCloud(v, { isNew = false, taken = [] } = {}) {
  const errors = {};
  checkName(errors, 'cloud_profiles', 'name', v.name);
  checkID(errors, 'cloud_profiles', v.id, { isNew, taken, what: 'um destino' });
  if (isLocalProvider(v.provider)) {
    const base = String(v.base_path ?? '').trim();
    if (!base) errors.base_path = 'Escolha a pasta local.';
    else if (!isAbsolutePath(base)) errors.base_path = TEXTS.absPathHint;
  } else if (!String(v.bucket ?? '').trim()) {
    errors.bucket = 'Informe o nome do bucket.';
  }
  return errors;
}

export function validateJob(v, { isNew = false, taken = [] } = {}) {
  const errors = {};
  const J = 'backup_jobs';
  checkName(errors, J, 'name', v.name);
  checkID(errors, J, v.id, { isNew, taken, what: 'um backup' });
  checkName(errors, J, 'customer', v.customer, false);
  if (!v.firebird_profile_id) errors.firebird_profile_id = 'Selecione uma conexão.';
  if (!v.cloud_profile_id) errors.cloud_profile_id = 'Selecione um destino.';
  for (const field of ['retention_count', 'retry_count', 'retry_interval_sec']) checkRange(errors, J, field, v[field]);
  if (v.alarm_on) checkRange(errors, J, 'alarm_after_hours', v.alarm_after_hours ?? '');
  if (v.alarm_on && String(v.alarm_after_hours ?? '').trim() === '') errors.alarm_after_hours = 'Informe em quantas horas avisar.';
  checkPattern(errors, J, 'allowed_window_start', v.allowed_window_start);
  checkPattern(errors, J, 'allowed_window_end', v.allowed_window_end);
  const ws = String(v.allowed_window_start ?? '').trim();
  const we = String(v.allowed_window_end ?? '').trim();
  if (!errors.allowed_window_start && !errors.allowed_window_end && Boolean(ws) !== Boolean(we)) {
    errors[ws ? 'allowed_window_end' : 'allowed_window_start'] = 'Informe início e fim, ou deixe os dois vazios.';
  }
  return errors;
}

// Shows each message under its field (and clears the old ones); answers the first field in error.
export function showFieldErrors(formEl, errors) {
  formEl.querySelectorAll('.field-error[data-for]').forEach((el) => el.remove());
  formEl.querySelectorAll('.invalid').forEach((el) => {
    el.classList.remove('invalid');
    el.removeAttribute('aria-invalid');
  });
  let first = null;
  for (const [name, message] of Object.entries(errors)) {
    const el = formEl.elements.namedItem(name);
    if (!el) continue;
    el.classList.add('invalid');
    el.setAttribute('aria-invalid', 'true');
    const note = document.createElement('span');
    note.className = 'field-error';
    note.dataset.for = name;
    note.setAttribute('role', 'alert');
    note.textContent = message;
    const holder = el.closest('.field') || el.parentElement;
    holder.appendChild(note);
    first ??= el;
  }
  return first;
}

// The ID follows the name until the user types an ID of their own; as it is typed, the field is marked
// invalid by the service's own pattern for IDs.
function bindIdFromName(f) {
  const name = f.elements.namedItem('name');
  const id = f.elements.namedItem('id');
  if (!name || !id || id.readOnly) return;
  let own = id.value !== '' && id.value !== slugify(name.value);
  const rule = ruleOf('backup_jobs', 'id');
  id.addEventListener('input', () => {
    own = id.value !== '';
    const bad = id.value !== '' && rule.pattern && !new RegExp(rule.pattern).test(id.value);
    id.setCustomValidity(bad ? sentence(rule.message) : '');
  });
  name.addEventListener('input', () => {
    if (!own) id.value = slugify(name.value);
  });
}

export function svc() {
  if (typeof window === 'undefined' || typeof window.tarnwellSvc !== 'function') {
    throw new Error('Aguarde o app carregar…');
  }
  return window.tarnwellSvc();
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitBridge(limit = 10000) {
  const started = Date.now();
  for (;;) {
    if (typeof window !== 'undefined' && typeof window.tarnwellSvc === 'function') return;
    if (Date.now() - started > limit) throw new Error('Não foi possível conectar ao backend.');
    await sleep(40);
  }
}

export async function refreshAll() {
  const s = svc();
  cache.fb = (await s.ListFirebirdProfiles()) || [];
  cache.cloud = (await s.ListCloudProfiles()) || [];
  cache.jobs = (await s.ListJobs()) || [];
  cache.runs = (await s.ListRuns('', 15)) || [];
  updateBadges();
}

export function updateBadges() {
  $('badge-fb').textContent = String(cache.fb.length);
  $('badge-cloud').textContent = String(cache.cloud.length);
  $('badge-jobs').textContent = String(cache.jobs.length);
}

const VIEWS = {
  home: () => renderHome(),
  firebird: () => renderFirebird(),
  cloud: () => renderCloud(),
  jobs: () => renderJobs(),
  history: () => renderHistory(),
  settings: () => renderSettings(),
  help: () => {},
};

let currentView = '';

export function goView(name) {
  document.querySelectorAll('#main-nav .nav-item').forEach((b) => b.classList.toggle('active', b.dataset.view === name));
  document.querySelectorAll('#main-content .view').forEach((s) => s.classList.toggle('active', s.id === `view-${name}`));
  currentView = name;
  const render = VIEWS[name];
  if (render) render();
}

const isOpen = (name) => currentView === name && $(`view-${name}`)?.classList.contains('active');

export function isLocalProvider(p) {
  return String(p ?? '').toLowerCase() === 'local';
}

// The text of a failed call for a person: the service's sentence (it names the common causes itself).
const errText = (e) => UI.errorSentence((e && e.message) || String(e));
// A run's error as a person reads it: the common cause when the run told it, else its own text.
const runError = (r) => r.hint || r.error || '';

// ---------------------------------------------------------------------------------------------
// Home

// ---------------------------------------------------------------------------------------------
// Schedules in words and their next times

const DAY_PLURAL = ['Domingos', 'Segundas', 'Terças', 'Quartas', 'Quintas', 'Sextas', 'Sábados'];
const DAY_SHORT = ['Dom', 'Seg', 'Ter', 'Qua', 'Qui', 'Sex', 'Sáb'];
const two = (n) => String(n).padStart(2, '0');
const listPT = (xs) => (xs.length < 2 ? xs.join('') : `${xs.slice(0, -1).join(', ')} e ${xs.at(-1)}`);

// The common cron forms said in Portuguese; '' for the rest (the expression is shown as it is).
export function describeCron(expr) {
  let cron = String(expr ?? '').trim();
  if (!cron) return 'Manual';
  cron = cron.replace(/^(CRON_)?TZ=\S+\s+/, '');
  const at = { '@hourly': 'A cada hora', '@daily': 'Todo dia às 00:00', '@midnight': 'Todo dia às 00:00', '@weekly': 'Domingos às 00:00',
    '@monthly': 'Dia 1 de cada mês às 00:00', '@yearly': 'Todo 1º de janeiro às 00:00', '@annually': 'Todo 1º de janeiro às 00:00' };
  if (at[cron]) return at[cron];
  const every = /^@every\s+(\S+)$/.exec(cron);
  if (every) return `A cada ${every[1]}`;
  const f = cron.split(/\s+/);
  if (f.length !== 5) return '';
  const [mi, ho, dom, mon, dow] = f;
  const num = (x, max) => /^\d+$/.test(x) && Number(x) <= max;
  if (mon !== '*') return '';
  if (/^\*\/\d+$/.test(mi) && ho === '*' && dom === '*' && dow === '*') return `A cada ${mi.slice(2)} minutos`;
  if (num(mi, 59) && ho === '*' && dom === '*' && dow === '*') return Number(mi) === 0 ? 'A cada hora' : `A cada hora, aos ${mi} minutos`;
  if (!num(mi, 59) || !num(ho, 23)) return '';
  const time = `${two(ho)}:${two(mi)}`;
  if (dom === '*' && dow === '*') return `Todo dia às ${time}`;
  if (dom === '*' && dow === '1-5') return `Dias úteis às ${time}`;
  if (dom === '*' && /^[0-7](,[0-7])*$/.test(dow)) {
    const days = [...new Set(dow.split(',').map((d) => Number(d) % 7))].sort();
    return days.length === 1 ? `${DAY_PLURAL[days[0]]} às ${time}` : `${listPT(days.map((d) => DAY_SHORT[d]))} às ${time}`;
  }
  if (num(dom, 31) && Number(dom) > 0 && dow === '*') return `Dia ${Number(dom)} de cada mês às ${time}`;
  return '';
}

// "hoje às 02:00", "amanhã às 02:00", "sex., 12/06 às 02:00": a run time read on the clock of zone.
export function formatNextRun(iso, now = new Date(), zone = undefined) {
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return '';
  const opts = zone ? { timeZone: zone } : {};
  const day = (d) => new Intl.DateTimeFormat('en-CA', { ...opts, year: 'numeric', month: '2-digit', day: '2-digit' }).format(d);
  const hm = new Intl.DateTimeFormat('pt-BR', { ...opts, hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(t);
  const tomorrow = new Date(now.getTime() + 86400000);
  if (day(t) === day(now)) return `hoje às ${hm}`;
  if (day(t) === day(tomorrow)) return `amanhã às ${hm}`;
  const date = new Intl.DateTimeFormat('pt-BR', { ...opts, weekday: 'short', day: '2-digit', month: '2-digit' }).format(t);
  return `${date} às ${hm}`;
}

// Next times by expression, kept for a minute: cards and Home ask for the same few schedules.
const nextCache = new Map();
export async function nextRuns(expr, n = 1, from = '') {
  const key = `${expr}|${n}|${from}`;
  const hit = nextCache.get(key);
  if (hit && Date.now() - hit.at < 60000) return hit.value;
  const value = (await svc().NextRuns(expr, n, from)) || { times: [], zone: '' };
  nextCache.set(key, { at: Date.now(), value });
  return value;
}

async function nextRunText(expr) {
  if (!String(expr ?? '').trim()) return '';
  try {
    const r = await nextRuns(expr, 1);
    return r.times?.length ? `próxima: ${formatNextRun(r.times[0], new Date(), r.zone || undefined)}` : '';
  } catch (_) {
    return '';
  }
}

// ---------------------------------------------------------------------------------------------
// Each job's recent runs: the last result on Home and the cards, the charts in History.

export async function refreshJobRuns() {
  const out = {};
  for (const j of cache.jobs) {
    try {
      out[j.id] = (await svc().ListRuns(j.id, 20)) || [];
    } catch (_) {
      out[j.id] = cache.jobRuns[j.id] || [];
    }
  }
  cache.jobRuns = out;
  return out;
}

const jobName = (id) => nameOf(cache.jobs, id);
const isFailed = (status) => String(status ?? '').startsWith('failed');

// The state Home shows for a job: failed (last run failed), late (no success since a scheduled time
// passed, an hour of grace), running, ok, never (no run yet), off (paused).
export async function jobHealth(job, allRuns, now = Date.now()) {
  const runs = allRuns.filter((r) => !r.kind);  // a restore says nothing of the job's backups
  const last = runs[0];
  if (last && last.status === 'running') return { kind: 'running', last };
  if (last && isFailed(last.status)) return { kind: 'failed', last };
  if (!job.enabled) return { kind: 'off', last };
  const success = runs.find((r) => r.status === 'success');
  if (job.schedule && success) {
    try {
      const r = await nextRuns(job.schedule, 1, success.finished_at || success.started_at);
      const due = r.times?.[0] ? new Date(r.times[0]).getTime() : NaN;
      if (due + 3600000 < now) return { kind: 'late', last, due: r.times[0] };
    } catch (_) {
      /* a schedule the service refuses shows in the scheduler line */
    }
  }
  return { kind: last ? 'ok' : 'never', last };
}

const HEALTH_ORDER = { alarm: -1, failed: 0, late: 1, running: 2, never: 3, ok: 4, off: 5 };

// The jobs the service holds in alarm (no success for their alarm_after_hours), by job id.
async function alarmsByJob() {
  try {
    const list = (await svc().GetAlarms()) || [];
    return Object.fromEntries(list.map((a) => [a.job_id, a]));
  } catch (_) {
    return {};
  }
}

function runRow(r) {
  const sub = `${UI.formatDate(r.started_at)} · ${r.status === 'success' ? r.remote_key || '—' : runError(r) || '—'}`;
  return `<div class="run-row" data-run="${esc(r.id)}" title="Ver log" role="button" tabindex="0">
    <div class="run-main"><b>${esc(jobName(r.job_id))}</b><small>${esc(sub)}</small></div>${UI.statusChip(r.status)}</div>`;
}

function bindRunRows(root) {
  root.querySelectorAll('.run-row').forEach((row) => {
    row.addEventListener('click', () => openRunLog(row.dataset.run));
    row.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        openRunLog(row.dataset.run);
      }
    });
  });
}

export function renderHome() {
  const steps = [
    { n: 1, title: 'Conectar ao Firebird', sub: 'Host, base e senha', view: 'firebird', done: cache.fb.length > 0 },
    { n: 2, title: 'Configurar destino', sub: 'Pasta local, AWS, R2 ou MinIO', view: 'cloud', done: cache.cloud.length > 0 },
    { n: 3, title: 'Criar job de backup', sub: 'Agenda e retenção', view: 'jobs', done: cache.jobs.length > 0 },
  ];
  const allDone = steps.every((s) => s.done);
  $('setup-wizard').classList.toggle('compact', allDone);
  $('setup-wizard').innerHTML = `<h2>Configure em 3 passos</h2>
    <p class="muted">Clique em cada etapa para ir direto à tela. Você pode testar tudo sem Firebird instalado.</p>
    <div class="steps">${steps
      .map(
        (s) => `<button type="button" class="step${s.done ? ' done' : ''}" data-open="${s.view}">
        <span class="step-num">${s.done ? '✓' : s.n}</span>
        <span class="step-text"><b>${s.title}</b><small>${s.sub}</small>
        ${s.done ? UI.badge('Pronto', 'ok') : UI.badge('Pendente', 'warn')}</span></button>`,
      )
      .join('')}</div>`;
  $('setup-wizard').querySelectorAll('.step').forEach((b) => b.addEventListener('click', () => goView(b.dataset.open)));

  const active = cache.jobs.filter((j) => j.enabled === true).length;
  $('home-stats').innerHTML = [
    ['Conexões', cache.fb.length],
    ['Destinos', cache.cloud.length],
    ['Jobs ativos', active],
  ]
    .map(([label, n]) => `<div class="stat"><div class="stat-num">${n}</div><div class="stat-label">${label}</div></div>`)
    .join('');

  const runs = cache.runs.slice(0, 5);
  $('home-runs').innerHTML = runs.length ? runs.map(runRow).join('') : '<p class="hint center">Nenhuma execução ainda.</p>';
  bindRunRows($('home-runs'));
  showHomeScheduler();
  renderHomeJobs();
}

let homeJobsSeq = 0;

// Each job with its last result; the ones that need attention first, in red, under a banner.
async function renderHomeJobs() {
  const seq = ++homeJobsSeq;
  const box = $('home-jobs');
  const banner = $('home-alert');
  if (!box) return;
  if (!cache.jobs.length) {
    box.innerHTML = '<p class="hint center">Nenhum backup configurado.</p>';
    banner.hidden = true;
    return;
  }
  const runsByJob = await refreshJobRuns();
  const alarms = await alarmsByJob();
  const rows = [];
  for (const j of cache.jobs) {
    const health = await jobHealth(j, runsByJob[j.id] || []);
    // An alarm outranks the rest, whatever the last run was.
    if (alarms[j.id] && health.kind !== 'running') Object.assign(health, { kind: 'alarm', alarm: alarms[j.id] });
    rows.push({ job: j, health, next: j.enabled ? await nextRunText(j.schedule) : '' });
  }
  if (seq !== homeJobsSeq) return;
  rows.sort((a, b) => HEALTH_ORDER[a.health.kind] - HEALTH_ORDER[b.health.kind]);
  const inAlarm = rows.filter((r) => r.health.kind === 'alarm').length;
  const failed = rows.filter((r) => r.health.kind === 'failed').length;
  const late = rows.filter((r) => r.health.kind === 'late').length;
  const parts = [];
  if (inAlarm) parts.push(inAlarm === 1 ? '1 backup em alerta: sem sucesso há horas demais' : `${inAlarm} backups em alerta: sem sucesso há horas demais`);
  if (failed) parts.push(failed === 1 ? '1 backup falhou na última execução' : `${failed} backups falharam na última execução`);
  if (late) parts.push(late === 1 ? '1 backup sem sucesso no horário agendado' : `${late} backups sem sucesso no horário agendado`);
  banner.textContent = parts.join(' · ');
  banner.hidden = parts.length === 0;
  const chip = {
    alarm: () => UI.badge('Em alerta', 'err'),
    failed: () => UI.badge('Falhou', 'err'),
    late: () => UI.badge('Atrasado', 'err'),
    running: () => UI.badge('Executando', 'run'),
    ok: () => UI.badge('Sucesso', 'ok'),
    never: () => UI.badge('Nunca executado', 'neutral'),
    off: () => UI.badge('Pausado', 'warn'),
  };
  box.innerHTML = rows
    .map(({ job, health, next }) => {
      const bad = health.kind === 'failed' || health.kind === 'late' || health.kind === 'alarm';
      const lines = [];
      if (health.kind === 'alarm') {
        const a = health.alarm;
        lines.push(`sem backup com sucesso há mais de ${a.after_hours} h${a.last_success_at ? ` (último: ${UI.formatDate(a.last_success_at)})` : ''}`);
      }
      if (health.last) lines.push(`última: ${UI.formatDate(health.last.started_at)}`);
      if (health.kind === 'failed' && health.last.error) lines.push(runError(health.last));
      if (health.kind === 'late') lines.push(`sem sucesso desde o horário de ${UI.formatDate(health.due)}`);
      if (next) lines.push(next);
      lines.push(job.schedule ? describeCron(job.schedule) || job.schedule : 'Manual');
      return `<div class="job-health${bad ? ' bad' : ''}" data-job="${esc(job.id)}"${health.last ? ` data-run="${esc(health.last.id)}" role="button" tabindex="0" title="Ver log"` : ''}>
        <div class="run-main"><b>${esc(job.name || job.id)}</b><small>${esc(lines.join(' · '))}</small></div>${chip[health.kind]()}</div>`;
    })
    .join('');
  box.querySelectorAll('.job-health[data-run]').forEach((row) => row.addEventListener('click', () => openRunLog(row.dataset.run)));
}

// Home says so only when something is wrong with scheduling: jobs left out, or another process schedules.
async function showHomeScheduler() {
  const line = $('home-scheduler');
  if (!line) return;
  try {
    const st = (await svc().GetSchedulerStatus()) || {};
    const wrong = (Array.isArray(st.skipped) && st.skipped.length > 0) || (!st.running && st.message);
    line.textContent = wrong ? schedulerStatusText(st) : '';
    line.hidden = !wrong;
  } catch (_) {
    line.hidden = true;
  }
}

function redrawHomeIfOpen() {
  if (isOpen('home')) renderHome();
}

// ---------------------------------------------------------------------------------------------
// Connections

const ID_HINT = 'Letras minúsculas, números, _ e - (proposto a partir do nome)';
// Chromium compiles pattern with the v flag: a "-" inside a class must be escaped.
// The ID's rule is checked before a save (checkID), with the service's own pattern.
const ID_ATTRS = 'spellcheck="false" autocapitalize="none"';

function input(name, value, attrs = '') {
  return `<input type="text" name="${name}" value="${esc(value ?? '')}" ${attrs}>`;
}

function checkbox(name, checked, label, attrs = '') {
  return `<label class="check"><input type="checkbox" name="${name}"${checked ? ' checked' : ''} ${attrs}> ${label}</label>`;
}

const form = () => $('df');
const fv = (name) => {
  const el = form()?.elements.namedItem(name);
  return el ? el.value : '';
};
const fc = (name) => {
  const el = form()?.elements.namedItem(name);
  return Boolean(el && el.checked);
};

function fbCard(p) {
  return `<div class="card" data-id="${esc(p.id)}">
    <div class="card-head"><h3>${esc(p.name || p.id)}</h3><span class="fb-chip">${UI.badge('…')}</span></div>
    <div class="card-lines">
      <div>🖥 ${esc(p.host)}:${esc(p.port || 3050)}</div>
      <div>📁 ${esc(p.database)}</div>
      <div>👤 ${esc(p.user)}</div>
    </div>
    <div class="card-actions">
      <button type="button" class="btn btn-sm" data-act="edit">Editar</button>
      <button type="button" class="btn btn-sm" data-act="test">Testar</button>
      <button type="button" class="btn btn-sm btn-danger" data-act="del">Excluir</button>
    </div></div>`;
}

export function renderFirebird() {
  const list = $('list-fb');
  if (!cache.fb.length) {
    list.innerHTML = UI.empty({
      icon: '🗄️',
      title: 'Nenhuma conexão',
      text: 'Adicione host, porta e caminho do arquivo .fdb',
      actionId: 'empty-add-fb',
      actionLabel: '+ Nova conexão',
    });
    $('empty-add-fb').addEventListener('click', () => openFirebirdDrawer());
    return;
  }
  list.innerHTML = cache.fb.map(fbCard).join('');
  bindFbCards();
}

async function bindFbCards() {
  const cards = [...$('list-fb').querySelectorAll('.card')];
  for (const card of cards) {
    const id = card.dataset.id;
    card.querySelector('[data-act=edit]').addEventListener('click', () => openFirebirdDrawer(id));
    const testBtn = card.querySelector('[data-act=test]');
    testBtn.addEventListener('click', async () => {
      testBtn.disabled = true;
      try {
        await UI.runTest('Testando conexão Firebird…', () => svc().TestFirebird(id));
      } finally {
        testBtn.disabled = false;
      }
    });
    card.querySelector('[data-act=del]').addEventListener('click', async () => {
      if (!(await UI.confirm(`Excluir a conexão “${nameOf(cache.fb, id)}”?`))) return;
      try {
        await svc().DeleteFirebirdProfile(id);
        await refreshAll();
        renderFirebird();
        UI.toast('Conexão removida', 'ok');
      } catch (e) {
        UI.toast(errText(e), 'err');
      }
    });
  }
  for (const card of cards) {
    try {
      const st = await svc().FirebirdSecretStatus(card.dataset.id);
      const chip = card.querySelector('.fb-chip');
      if (chip) chip.innerHTML = st && st.has_password ? UI.badge('Senha salva', 'ok') : UI.badge('Sem senha', 'warn');
    } catch (_) {
      /* the chip keeps "…" */
    }
  }
}

async function fbPasswordMode(p) {
  if (!p) return 'new';
  try {
    const st = await svc().FirebirdSecretStatus(p.id);
    return st && st.has_password ? 'saved' : 'missing';
  } catch (_) {
    return 'missing';
  }
}

function fbPasswordHTML(mode) {
  const pwd = (placeholder) => `<input type="password" name="password" autocomplete="new-password" placeholder="${placeholder}">`;
  if (mode === 'saved') {
    return `<div class="box box-ok"><b>Senha já salva no cofre.</b> Não cadastre de novo. O campo fica oculto para não parecer vazio. Só preencha se quiser substituir.</div>
      <div class="saved-line"><span>Senha</span><span class="mono">•••••••• salva</span></div>
      ${checkbox('replace_password', false, 'Substituir a senha salva')}
      <div id="fb-new-password" hidden>${UI.field('Nova senha', pwd('Digite a senha nova'), 'Se desmarcar a opção, a senha atual continua valendo.')}</div>`;
  }
  if (mode === 'missing') {
    return `<div class="box box-warn"><b>Esta conexão ainda não tem senha.</b> Informe a senha do usuário para testar e fazer backup.</div>
      ${UI.field('Senha', pwd(''))}`;
  }
  return UI.field('Senha', pwd('Salva no cofre do sistema'), `Fica no ${TEXTS.vault}, não no arquivo de configuração.`);
}

function flash(el, text) {
  if (!el) return;
  el.textContent = text;
  el.hidden = false;
  setTimeout(() => {
    el.hidden = true;
  }, 2500);
}

export async function openFirebirdDrawer(id) {
  const p = id ? cache.fb.find((x) => x.id === id) : null;
  const mode = await fbPasswordMode(p);
  const v = p || { host: 'localhost', port: 3050, user: 'SYSDBA', wire_crypt: true };
  const body = `<form id="df" data-mode="${mode}"${p ? '' : ' data-new="1"'} autocomplete="off" novalidate onsubmit="return false">
    ${UI.sectionTitle('Identificação')}
    ${UI.field('Nome amigável', input('name', v.name, `placeholder="Ex: Produção matriz" maxlength="${maxChars('firebird_profiles', 'name')}"`))}
    ${UI.field('ID interno', input('id', v.id, `${ID_ATTRS} placeholder="ex: producao"${p ? ' readonly' : ''}`), ID_HINT)}
    ${UI.sectionTitle('Servidor')}
    <div class="row2 row-host">
      ${UI.field('Host', input('host', v.host))}
      ${UI.field('Porta', `<input type="number" name="port" min="1" max="65535" step="1" value="${esc(v.port ?? '')}">`)}
    </div>
    ${UI.field(
      'Arquivo da base (.fdb)',
      `<div class="inline">${input('database', v.database, `placeholder="${esc(TEXTS.dbPlaceholder)}"`)}
        <button type="button" class="btn btn-sm" id="pick-db">📁 Procurar…</button></div><span class="flash" id="pick-db-msg" hidden></span>`,
      TEXTS.dbHint,
    )}
    ${UI.sectionTitle('Autenticação')}
    ${UI.field('Usuário', input('user', v.user))}
    ${fbPasswordHTML(mode)}
    ${UI.field(
      'Caminho do gbak (opcional)',
      `<div class="inline">${input('gbak_path', v.gbak_path, 'placeholder="Detecta automaticamente se vazio"')}
        <button type="button" class="btn btn-sm" id="pick-gbak">📁 Procurar…</button></div><span class="flash" id="pick-gbak-msg" hidden></span>`,
    )}
    ${checkbox('wire_crypt', v.wire_crypt, 'Criptografia na rede')}
  </form>`;
  const foot = `<button type="button" class="btn" id="fb-cancel">Cancelar</button>
    <button type="button" class="btn" id="fb-test">Testar conexão</button>
    <button type="button" class="btn btn-primary" id="fb-save">Salvar</button>`;
  UI.openDrawer({ kicker: p ? 'Editar' : 'Nova conexão', title: (p && p.name) || 'Banco Firebird', bodyHTML: body, footHTML: foot });

  const pick = (btnId, method, fieldName, msgId, msg) => {
    $(btnId).addEventListener('click', async () => {
      try {
        const chosen = await svc()[method](fv(fieldName));
        if (chosen) {
          form().elements.namedItem(fieldName).value = chosen;
          flash($(msgId), msg);
        }
      } catch (e) {
        UI.toast(`Não foi possível abrir o seletor: ${errText(e)}`, 'err');
      }
    });
  };
  pick('pick-db', 'PickDatabaseFile', 'database', 'pick-db-msg', 'Arquivo selecionado');
  pick('pick-gbak', 'PickGbakFile', 'gbak_path', 'pick-gbak-msg', 'gbak selecionado');
  const replace = form().elements.namedItem('replace_password');
  if (replace) {
    replace.addEventListener('change', () => {
      $('fb-new-password').hidden = !replace.checked;
      if (!replace.checked) form().elements.namedItem('password').value = '';
    });
  }
  bindIdFromName(form());
  $('fb-cancel').addEventListener('click', UI.closeDrawer);
  $('fb-test').addEventListener('click', () => saveFirebird(true));
  $('fb-save').addEventListener('click', () => saveFirebird(false));
}

export async function saveFirebird(test) {
  const mode = form().dataset.mode;
  let password = fv('password');
  if (mode === 'saved') {
    if (!fc('replace_password')) password = '';
    else if (password.trim() === '') {
      UI.toast('Digite a senha nova ou desmarque a opção para manter a atual.', 'warn');
      return;
    }
  }
  const id = fv('id').trim();
  const isNew = form().dataset.new === '1';
  const cached = isNew ? null : cache.fb.find((x) => x.id === id);
  const errors = validateFirebird(
    { name: fv('name'), id, host: fv('host'), port: fv('port'), database: fv('database') },
    { isNew, taken: cache.fb.map((x) => x.id) },
  );
  const bad = showFieldErrors(form(), errors);
  if (bad) {
    bad.focus();
    return;
  }
  const port = parseInt(fv('port'), 10);
  const profile = {
    id,
    name: fv('name').trim(),
    host: fv('host').trim(),
    port: Number.isNaN(port) ? 3050 : port,
    database: fv('database').trim(),
    user: fv('user').trim(),
    role: '',
    auth_plugin: 'Srp256',
    wire_crypt: fc('wire_crypt'),
    gbak_path: fv('gbak_path').trim(),
  };
  if (cached && cached.password_ref) profile.password_ref = cached.password_ref;
  try {
    await svc().SaveFirebirdProfile({ profile, password, is_new: isNew });
  } catch (e) {
    saveRefused(e);
    return;
  }
  // Saved: the record exists now, so a second click (Testar after Salvar) edits it.
  delete form().dataset.new;
  if (!test) {
    UI.toast('Conexão salva', 'ok');
    UI.closeDrawer();
    await refreshQuietly();
    renderFirebird();
    redrawHomeIfOpen();
    return;
  }
  if (!password && mode !== 'saved') {
    let has = true;
    try {
      const st = await svc().FirebirdSecretStatus(id);
      has = Boolean(st && st.has_password);
    } catch (_) {
      has = true; // an unanswered question lets the test decide
    }
    if (!has) {
      UI.showTestResult({
        ok: false,
        title: 'Senha não configurada',
        message: 'Digite a senha no formulário antes de testar.',
        hint: 'Informe a senha. Ela só pode ficar em branco se já estiver salva no cofre.',
        log: 'SaveFirebirdProfile com password="" e FirebirdSecretStatus.has_password=false',
      });
      await refreshQuietly();
      renderFirebird();
      return;
    }
  }
  await UI.runTest('Testando conexão Firebird…', () => svc().TestFirebird(id));
  await refreshQuietly();
  renderFirebird();
}

// A value the service refused goes under its field (the service names it); any refusal is also a toast.
function saveRefused(e) {
  const f = form();
  if (f && e && e.kind === 'invalid' && e.field) {
    showFieldErrors(f, { [e.field]: sentence(e.message) })?.focus();
  }
  UI.toast(errText(e), 'err');
}

async function refreshQuietly() {
  try {
    await refreshAll();
  } catch (e) {
    UI.toast(errText(e), 'err');
  }
}

// ---------------------------------------------------------------------------------------------
// Destinations

export const PROVIDERS = [
  { key: 'local', icon: '📁', name: 'Pasta local' },
  { key: 'aws', icon: '🟠', name: 'AWS S3', endpoint: 'https://s3.amazonaws.com', region: 'us-east-1', pathStyle: false },
  { key: 'r2', icon: '🟡', name: 'Cloudflare R2', endpoint: 'https://ACCOUNT_ID.r2.cloudflarestorage.com', region: 'auto', pathStyle: false },
  { key: 'minio', icon: '🔴', name: 'MinIO', endpoint: 'http://127.0.0.1:9000', region: 'us-east-1', pathStyle: true },
  { key: 'custom', icon: '⚙️', name: 'Outro S3', endpoint: '', region: '', pathStyle: false },
];

const providerOf = (key) => PROVIDERS.find((p) => p.key === key) || PROVIDERS[PROVIDERS.length - 1];
const providerIcon = (key) => (isLocalProvider(key) ? '📁' : providerOf(key).icon);
const dash = (v) => (v === undefined || v === null || v === '' ? '—' : v);

function cloudCard(p) {
  const lines = isLocalProvider(p.provider)
    ? [`📁 ${dash(p.base_path)}`, `📂 subpasta: ${dash(p.prefix)}`, '💾 armazenamento local']
    : [`🪣 ${dash(p.bucket)}`, `📂 prefixo: ${dash(p.prefix)}`, `🌐 ${dash(p.provider)} · ${dash(p.region)}`];
  return `<div class="card" data-id="${esc(p.id)}">
    <div class="card-head"><h3>${providerIcon(p.provider)} ${esc(p.name || p.id)}</h3><span class="cloud-chip">${UI.badge('…')}</span></div>
    <div class="card-lines">${lines.map((l) => `<div>${esc(l)}</div>`).join('')}</div>
    <div class="dest-usage" hidden></div>
    <div class="card-actions">
      <button type="button" class="btn btn-sm" data-act="edit">Editar</button>
      <button type="button" class="btn btn-sm" data-act="test">Testar</button>
      <button type="button" class="btn btn-sm btn-danger" data-act="del">Excluir</button>
    </div></div>`;
}

export function renderCloud() {
  const list = $('list-cloud');
  if (!cache.cloud.length) {
    list.innerHTML = UI.empty({
      icon: '📁',
      title: 'Nenhum destino',
      text: 'Use pasta local para testes ou configure um bucket S3-compatível',
      actionId: 'empty-add-cloud',
      actionLabel: '+ Novo destino',
    });
    $('empty-add-cloud').addEventListener('click', () => openCloudDrawer());
    return;
  }
  list.innerHTML = cache.cloud.map(cloudCard).join('');
  bindCloudCards();
  renderCloudCharts();
}

async function bindCloudCards() {
  const cards = [...$('list-cloud').querySelectorAll('.card')];
  for (const card of cards) {
    const id = card.dataset.id;
    card.querySelector('[data-act=edit]').addEventListener('click', () => openCloudDrawer(id));
    const testBtn = card.querySelector('[data-act=test]');
    testBtn.addEventListener('click', async () => {
      testBtn.disabled = true;
      try {
        await UI.runTest('Testando destino…', () => svc().TestCloud(id));
      } finally {
        testBtn.disabled = false;
      }
    });
    card.querySelector('[data-act=del]').addEventListener('click', async () => {
      if (!(await UI.confirm(`Excluir o destino “${nameOf(cache.cloud, id)}”?`))) return;
      try {
        await svc().DeleteCloudProfile(id);
        await refreshAll();
        renderCloud();
        UI.toast('Destino removido', 'ok');
      } catch (e) {
        UI.toast(errText(e), 'err');
      }
    });
  }
  for (const card of cards) {
    const p = cache.cloud.find((x) => x.id === card.dataset.id);
    if (!p) continue;
    try {
      const st = (await svc().CloudSecretStatus(p.id)) || {};
      let chip;
      if (isLocalProvider(p.provider)) chip = st.has_access_key ? UI.badge('Pasta OK', 'ok') : UI.badge('Pasta inválida', 'warn');
      else if (p.access_key_ref === 'aws-default') chip = UI.badge('Sessão AWS CLI', 'ok');
      else chip = st.has_access_key ? UI.badge('Chaves salvas', 'ok') : UI.badge('Sem chaves', 'warn');
      const slot = card.querySelector('.cloud-chip');
      if (slot) slot.innerHTML = chip;
    } catch (_) {
      /* the chip keeps "…" */
    }
  }
}

async function cloudCredMode(p) {
  if (!p || isLocalProvider(p.provider)) return 'new';
  if (p.access_key_ref === 'aws-default' && p.secret_ref === 'aws-default') return 'ambient';
  try {
    const st = await svc().CloudSecretStatus(p.id);
    return st && st.has_access_key && st.has_secret_key ? 'saved' : 'missing';
  } catch (_) {
    return 'missing';
  }
}

function credSectionHTML(mode) {
  const newFields = () =>
    UI.field('Access Key ID', input('access_key', '', 'autocomplete="off" placeholder="Cole após criar no console"')) +
    UI.field(
      'Secret Access Key',
      '<input type="password" name="secret_key" autocomplete="new-password" placeholder="Salva no cofre do sistema">',
      `As duas são salvas no ${TEXTS.vault}, não no arquivo de configuração.`,
    );
  let inner;
  if (mode === 'ambient') {
    inner = '<div class="box box-ok"><b>Sessão da AWS CLI</b> Este destino usa o login da AWS já feito neste computador. Não há access key para preencher.</div>';
  } else if (mode === 'saved') {
    inner = `<div class="box box-ok"><b>Chaves já salvas no cofre.</b> Não cadastre de novo. Os campos ficam ocultos para não parecer que estão vazios. Só preencha se quiser substituir.</div>
      <div class="saved-line"><span>Access Key ID</span><span class="mono">•••••••• salva</span></div>
      <div class="saved-line"><span>Secret Access Key</span><span class="mono">•••••••• salva</span></div>
      ${checkbox('replace_keys', false, 'Substituir as chaves salvas')}
      <div id="cloud-new-keys" hidden>
        ${UI.field('Nova Access Key ID', input('access_key', '', 'autocomplete="off" placeholder="Cole a chave nova"'))}
        ${UI.field(
          'Novo Secret Access Key',
          '<input type="password" name="secret_key" autocomplete="new-password" placeholder="Cole o secret novo">',
          'As duas precisam ser preenchidas. Se cancelar a substituição, as atuais continuam valendo.',
        )}
      </div>`;
  } else if (mode === 'missing') {
    inner = `<div class="box box-warn"><b>Este destino ainda não tem chaves.</b> Preencha access key e secret para conseguir enviar o backup.</div>${newFields()}`;
  } else {
    inner = newFields();
  }
  return `${UI.sectionTitle('Credenciais')}<div id="cloud-creds">${inner}</div>`;
}

export async function openCloudDrawer(id) {
  const p = id ? cache.cloud.find((x) => x.id === id) : null;
  const mode = await cloudCredMode(p);
  const v = p || { provider: 'local', prefix: 'firebird', path_style: false };
  const isNew = !p;
  const tiles = PROVIDERS.map(
    (t) => `<button type="button" class="tile${t.key === (isLocalProvider(v.provider) ? 'local' : v.provider) ? ' selected' : ''}" data-provider="${t.key}">
      <span class="tile-icon">${t.icon}</span><span>${t.name}</span></button>`,
  ).join('');
  const body = `<form id="df" data-mode="${mode}"${isNew ? ' data-new="1"' : ''} autocomplete="off" novalidate onsubmit="return false">
    ${UI.sectionTitle('Tipo')}
    <div class="tiles providers">${tiles}</div>
    <input type="hidden" name="provider" value="${esc(isLocalProvider(v.provider) ? 'local' : v.provider || 'custom')}">
    ${UI.sectionTitle('Identificação')}
    ${UI.field('Nome', input('name', v.name, `placeholder="Ex: Backups no disco" maxlength="${maxChars('cloud_profiles', 'name')}"`))}
    ${UI.field('ID', input('id', v.id, `${ID_ATTRS}${p ? ' readonly' : ''}`), ID_HINT)}
    <div id="part-local">
      ${UI.sectionTitle('Pasta local')}
      ${UI.field(
        'Caminho da pasta',
        `<div class="inline">${input('base_path', v.base_path, `placeholder="${esc(TEXTS.folderPlaceholder)}"`)}
          <button type="button" class="btn btn-sm" id="pick-folder">📁 Procurar…</button></div>`,
      )}
      ${UI.field('Subpasta (prefixo)', input('prefix_local', v.prefix || 'firebird', 'placeholder="firebird"'))}
      <p class="hint">Os arquivos .fbk serão salvos dentro desta pasta, com pastas por data/cliente conforme o job.</p>
    </div>
    <div id="part-bucket">
      ${UI.sectionTitle('Bucket')}
      <div class="row2">
        ${UI.field('Nome do bucket', input('bucket', v.bucket))}
        ${UI.field('Pasta (prefixo)', input('prefix', v.prefix, 'placeholder="firebird"'))}
      </div>
      ${UI.field('Endpoint', input('endpoint', v.endpoint, 'class="mono"'))}
      <div class="row2 row-center">
        ${UI.field('Região', input('region', v.region))}
        ${checkbox('path_style', v.path_style, 'Path-style URL')}
      </div>
      ${credSectionHTML(mode)}
      <div id="aws-help" class="aws-help" hidden></div>
    </div>
  </form>`;
  const foot = `<button type="button" class="btn" id="cloud-cancel">Cancelar</button>
    <button type="button" class="btn" id="cloud-test">Testar destino</button>
    <button type="button" class="btn btn-primary" id="cloud-save">Salvar</button>`;
  UI.openDrawer({ kicker: p ? 'Editar' : 'Novo destino', title: (p && p.name) || 'Destino do backup', bodyHTML: body, footHTML: foot });

  const f = form();
  const showParts = () => {
    const prov = f.elements.namedItem('provider').value;
    const local = isLocalProvider(prov);
    $('part-local').hidden = !local;
    $('part-bucket').hidden = local;
    const help = $('aws-help');
    help.hidden = prov !== 'aws';
    if (prov === 'aws') loadAwsPanel(mode, fv('bucket'), fv('region'), fv('prefix'));
  };
  f.querySelectorAll('.tile[data-provider]').forEach((tile) =>
    tile.addEventListener('click', () => {
      f.querySelectorAll('.tile[data-provider]').forEach((t) => t.classList.toggle('selected', t === tile));
      const key = tile.dataset.provider;
      f.elements.namedItem('provider').value = key;
      const preset = providerOf(key);
      if (key !== 'local' && (isNew || fv('endpoint').trim() === '')) {
        f.elements.namedItem('endpoint').value = preset.endpoint || '';
        f.elements.namedItem('region').value = preset.region || '';
        f.elements.namedItem('path_style').checked = Boolean(preset.pathStyle);
      }
      showParts();
    }),
  );
  ['bucket', 'region', 'prefix'].forEach((n) => f.elements.namedItem(n).addEventListener('input', showParts));
  const replace = f.elements.namedItem('replace_keys');
  if (replace) {
    replace.addEventListener('change', () => {
      $('cloud-new-keys').hidden = !replace.checked;
      if (!replace.checked) {
        f.elements.namedItem('access_key').value = '';
        f.elements.namedItem('secret_key').value = '';
      }
    });
  }
  $('pick-folder').addEventListener('click', async () => {
    try {
      const chosen = await svc().PickBackupFolder(fv('base_path'));
      if (chosen) f.elements.namedItem('base_path').value = chosen;
    } catch (e) {
      UI.toast(errText(e), 'err');
    }
  });
  bindIdFromName(f);
  $('cloud-cancel').addEventListener('click', UI.closeDrawer);
  $('cloud-test').addEventListener('click', () => saveCloud(true));
  $('cloud-save').addEventListener('click', () => saveCloud(false));
  showParts();
}

let awsPanelSeq = 0;

export async function loadAwsPanel(mode, bucket, region, prefix) {
  const seq = ++awsPanelSeq;
  let info;
  try {
    info = await svc().GetAWSSetupLinks(bucket, region, prefix);
    if (!info || typeof info !== 'object') throw new Error('sem resposta');
  } catch (_) {
    info = awsSetupLocal(bucket, region, prefix);
  }
  const panel = $('aws-help');
  if (!panel || seq !== awsPanelSeq) return; // a newer keystroke already asked again
  const intro =
    mode === 'saved'
      ? 'As chaves atuais continuam salvas. Use os links só se for criar um usuário novo e marcar “Substituir as chaves salvas”.'
      : mode === 'ambient'
        ? 'Este destino já autentica pela AWS CLI. Os links abaixo são só referência, caso queira passar a usar access key.'
        : 'Abra os links no navegador (login AWS), crie usuário + política, depois cole as chaves abaixo.';
  const link = (url, label) => `<a href="${esc(url)}" target="_blank" rel="noopener noreferrer">${label}</a>`;
  panel.innerHTML = `<div class="section-title">Ajuda AWS</div><p class="hint">${intro}</p>
    <div class="links">${link(info.create_user_url, 'Criar usuário IAM')}${link(info.create_policy_url, 'Criar política')}${link(
      info.create_access_key_help,
      'Access keys',
    )}${info.s3_bucket_url ? link(info.s3_bucket_url, 'Bucket') : ''}</div>
    <button type="button" class="btn btn-sm" id="btn-copy-policy">Copiar política IAM</button>
    <textarea id="aws-policy" class="mono" rows="6" readonly aria-label="Política IAM">${esc(info.iam_policy_json)}</textarea>`;
  $('btn-copy-policy').addEventListener('click', async () => {
    await UI.copyText(info.iam_policy_json || '');
    UI.toast('Política copiada', 'ok');
  });
}

export async function saveCloud(test) {
  const f = form();
  const mode = f.dataset.mode;
  const provider = fv('provider');
  const local = isLocalProvider(provider);
  const id = fv('id').trim();
  const profile = {
    id,
    name: fv('name').trim(),
    provider,
    endpoint: local ? '' : fv('endpoint').trim(),
    region: local ? '' : fv('region').trim(),
    bucket: local ? '' : fv('bucket').trim(),
    prefix: local ? fv('prefix_local').trim() : fv('prefix').trim(),
    base_path: local ? fv('base_path').trim() : '',
    path_style: local ? false : fc('path_style'),
  };
  const isNew = f.dataset.new === '1';
  const errors = validateCloud(profile, { isNew, taken: cache.cloud.map((x) => x.id) });
  const bad = showFieldErrors(f, errors);
  if (bad) {
    bad.focus();
    if (errors.base_path === 'Escolha a pasta local.') UI.toast('Escolha a pasta local', 'warn');
    return;
  }
  const cached = isNew ? null : cache.cloud.find((x) => x.id === id);
  if (cached) {
    profile.access_key_ref = cached.access_key_ref || '';
    profile.secret_ref = cached.secret_ref || '';
  }
  let accessKey = '';
  let secretKey = '';
  const wantKeys = !local && mode !== 'ambient' && !(mode === 'saved' && !fc('replace_keys'));
  if (wantKeys) {
    accessKey = fv('access_key').trim();
    secretKey = fv('secret_key').trim();
    if (!accessKey || !secretKey) {
      UI.toast(
        mode === 'saved'
          ? 'Preencha access key e secret para substituir, ou desmarque a opção para manter as chaves atuais.'
          : 'Informe access key e secret. As duas são necessárias.',
        'warn',
      );
      return;
    }
  }
  try {
    await svc().SaveCloudProfile({ profile, access_key: accessKey, secret_key: secretKey, is_new: isNew });
  } catch (e) {
    saveRefused(e);
    return;
  }
  delete f.dataset.new;
  if (!test) {
    UI.toast('Destino salvo', 'ok');
    UI.closeDrawer();
    await refreshQuietly();
    renderCloud();
    redrawHomeIfOpen();
    return;
  }
  await UI.runTest('Testando destino…', () => svc().TestCloud(id));
  await refreshQuietly();
  renderCloud();
}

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

const ACTION_TYPES = [
  ['command', 'Comando'],
  ['kill_app', 'Encerrar aplicativo'],
  ['start_app', 'Iniciar aplicativo'],
];

export const LOG_CAP = 150000;
const LOG_CUT_LINE = '… log cortado para a interface não travar …';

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

let liveLogRunId = '';
let liveLogFollow = true;
let lastHistoryRedraw = 0;

const nameOf = (list, id) => {
  const x = list.find((p) => p.id === id);
  return (x && x.name) || id;
};

function jobCard(j) {
  const dest = cache.cloud.find((c) => c.id === j.cloud_profile_id);
  const destIcon = dest && isLocalProvider(dest.provider) ? '📁' : '☁️';
  const words = j.schedule ? describeCron(j.schedule) : 'Manual';
  const retention = j.retention_count > 0 ? j.retention_count : 7;
  const last = (cache.jobRuns[j.id] || [])[0];
  return `<div class="card" data-id="${esc(j.id)}">
    <div class="card-head"><h3>${esc(j.name || j.id)}</h3><span class="job-chip">${j.enabled ? UI.badge('Ativo', 'ok') : UI.badge('Pausado', 'warn')}</span></div>
    <div class="card-lines">
      <div>🗄 ${esc(nameOf(cache.fb, j.firebird_profile_id))}</div>
      <div>${destIcon} ${esc(nameOf(cache.cloud, j.cloud_profile_id))}</div>
      <div class="sched-line">🕐 ${esc(words || j.schedule)}${j.schedule && words ? ` <code>${esc(j.schedule)}</code>` : ''}</div>
      <div class="next-line" hidden></div>
      <div>📦 Retenção: ${esc(retention)} backups</div>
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

// "próxima: hoje às 02:00" under each scheduled, active job.
async function fillNextRuns(list) {
  for (const card of list.querySelectorAll('.card[data-id]')) {
    const j = cache.jobs.find((x) => x.id === card.dataset.id);
    if (!j || !j.enabled || !j.schedule) continue;
    const text = await nextRunText(j.schedule);
    const line = card.querySelector('.next-line');
    if (line && text) {
      line.textContent = `⏭ ${text}`;
      line.hidden = false;
    }
  }
}

function bindJobCards() {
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
        if (!(await UI.confirm(`Excluir o backup “${jobName(id)}”?`))) return;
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
async function setJobEnabled(id, toggle) {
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

// ---------------------------------------------------------------------------------------------
// The run slot: one backup at a time (a page run or a scheduled one). Every card knows whether it is taken.

export const slot = { active: false, job_id: '', run_id: '', ownRun: false };
let slotTimer = null;

export function applySlot() {
  if (!hasDOM) return;
  const running = slot.active ? slot.job_id : '';
  document.querySelectorAll('#list-jobs .card[data-id]').forEach((card) => {
    const mine = running && card.dataset.id === running;
    const run = card.querySelector('[data-act=run]');
    run.disabled = Boolean(running);
    run.title = running ? `Aguarde: “${jobName(running)}” está em execução` : '';
    card.querySelector('[data-act=cancel]').hidden = !mine || !slot.run_id;
    card.classList.toggle('running', Boolean(mine));
    const line = card.querySelector('.running-line');
    line.hidden = !mine;
    line.innerHTML = mine ? `${UI.badge('Em execução', 'run')} <small class="inline-small">${esc(slot.message || '')}</small>` : '';
  });
  const who = $('slot-line');
  if (who) {
    who.hidden = !running;
    who.textContent = running ? `Em execução: ${jobName(running)}` : '';
  }
  const cancel = $('run-log-cancel');
  if (cancel) cancel.hidden = !(slot.active && slot.run_id && cancel.dataset.run === slot.run_id);
}

function setSlot(p) {
  const was = slot.active;
  slot.active = Boolean(p.active) && (p.status === 'running' || !p.status);
  slot.job_id = p.job_id || '';
  slot.run_id = p.run_id || '';
  slot.message = p.stage ? `${stageLabel(p.stage)} — ${Number(p.percent) || 0}%` : '';
  applySlot();
  // A live view opened from History or a card follows the run here, and shows its end.
  const shown = $('run-log-text');
  if (shown && p.run_id && shown.dataset.run === p.run_id && shown.classList.contains('live')) {
    if (slot.active) updateLiveRunLog(p);
    else showRunEnd(p.run_id);
  }
  // A run that ended (a scheduled one too) changes what the lists show.
  if (was && !slot.active && !slot.ownRun) afterRunEnded();
}

async function afterRunEnded() {
  await refreshQuietly();
  if (isOpen('jobs')) renderJobs();
  if (isOpen('home')) renderHome();
  if (isOpen('history')) renderHistory();
}

// A slow look at the slot while no page run polls it: scheduled runs show up on the cards too.
export function watchSlot(ms = 1500) {
  clearInterval(slotTimer);
  slotTimer = setInterval(async () => {
    if (slot.ownRun) return;
    try {
      const p = await svc().GetProgress();
      if (slot.ownRun || !p) return;
      setSlot(p);
    } catch (_) {
      /* the next look tries again */
    }
  }, ms);
}

export async function cancelRun() {
  if (!slot.active || !slot.run_id) return;
  const runId = slot.run_id;
  const yes = await UI.confirm(`Cancelar o backup “${jobName(slot.job_id)}” em andamento? As ações pós-backup ainda serão executadas.`, {
    okLabel: 'Cancelar backup',
    cancelLabel: 'Continuar backup',
  });
  if (!yes) return;
  try {
    await svc().CancelRun(runId);
    UI.toast('Cancelando o backup…', 'warn');
  } catch (e) {
    UI.toast(errText(e), 'err');
  }
}

function newJobValues(template) {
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

const EMPTY_ACTIONS = '<p class="hint actions-empty">Nenhuma ação. Use os assistentes ou “Comando livre”.</p>';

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
        const chosen = await svc().PickExecutable(appPath.value);
        if (chosen) {
          appPath.value = chosen;
          const proc = card.querySelector('[data-f=process_name]');
          if (!proc.value) proc.value = basenamePath(chosen);
        }
      } catch (e) {
        UI.toast(errText(e), 'err');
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

async function addPickedAction(phase, build) {
  let chosen;
  try {
    chosen = await svc().PickExecutable('');
  } catch (e) {
    UI.toast(errText(e), 'err');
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
  const schedule = v.schedule || '';
  const tileMatch = CRON_OPTS.some((o) => o.value === schedule && o.value !== '__custom__');
  const custom = schedule !== '' && !tileMatch;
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
  const retention = v.retention_count > 0 ? v.retention_count : 7;
  const hasArchive = Boolean(v.archive_password_ref);
  const body = `<form id="df"${j ? '' : ' data-new="1"'} autocomplete="off" novalidate onsubmit="return false">
    <div class="tabs" role="tablist">
      <button type="button" class="tab active" data-tab="geral">Geral</button>
      <button type="button" class="tab" data-tab="agenda">Agenda</button>
      <button type="button" class="tab" data-tab="acoes">Ações</button>
      <button type="button" class="tab" data-tab="avancado">Avançado</button>
    </div>
    <div class="tab-pane" data-pane="geral">
      ${UI.field('Nome do backup', input('name', v.name, `placeholder="Ex: Diário produção" maxlength="${maxChars('backup_jobs', 'name')}"`))}
      ${UI.field('ID', input('id', v.id, `required ${ID_ATTRS}${j ? ' readonly' : ''}`), ID_HINT)}
      ${UI.field('Conexão Firebird', `<select name="firebird_profile_id">${fbOptions}</select>`)}
      ${UI.field('Destino', `<select name="cloud_profile_id">${cloudOptions}</select>`)}
      ${UI.field('Cliente / pasta lógica', input('customer', v.customer, `placeholder="nome da empresa" maxlength="${maxChars('backup_jobs', 'customer')}"`), 'Usado no caminho dos arquivos no destino')}
      ${checkbox('enabled', v.enabled, 'Job ativo')}
    </div>
    <div class="tab-pane" data-pane="agenda" hidden>
      <p class="hint">Quando o agente <code>tarnwell agent</code> estiver rodando, o backup dispara automaticamente.</p>
      <input type="hidden" name="schedule" value="${esc(schedule)}">
      <div class="tiles sched-grid">${tiles}</div>
      <div id="custom-cron"${custom ? '' : ' hidden'}>${UI.field(
        'Cron personalizado',
        input('schedule_custom', custom ? schedule : '', 'class="mono" placeholder="0 2 * * *"'),
      )}</div>
      <p id="schedule-error" class="field-error" role="alert" hidden></p>
      <div id="next-runs" class="next-runs" aria-live="polite"></div>
      <p class="hint">O agendamento roda enquanto o app estiver na bandeja (marque “${esc(TEXTS.startWith)}” nas Preferências). Se encerrar pelo ícone, o backup agendado não dispara.</p>
      <div class="row2">
        ${UI.field('Janela início', input('allowed_window_start', v.allowed_window_start, 'placeholder="22:00" inputmode="numeric" maxlength="5"'), 'Opcional — HH:MM')}
        ${UI.field('Janela fim', input('allowed_window_end', v.allowed_window_end, 'placeholder="06:00" inputmode="numeric" maxlength="5"'))}
      </div>
      ${UI.sectionTitle('Alerta de backup parado')}
      ${checkbox('alarm_on', v.alarm_after_hours > 0, 'Avisar se não houver backup com sucesso', 'aria-controls="alarm-hours-field"')}
      <div id="alarm-hours-field"${v.alarm_after_hours > 0 ? '' : ' hidden'}>${UI.field(
        'Avisar depois de (horas sem sucesso)',
        `<input type="number" name="alarm_after_hours" min="1" max="8784" step="1" value="${esc(v.alarm_after_hours > 0 ? v.alarm_after_hours : ALARM_DEFAULT_HOURS)}">`,
        'O aviso sai uma vez (notificação e os canais das Preferências) e se encerra no próximo sucesso. Para backup diário, 26 h dá folga a um atraso.',
      )}</div>
    </div>
    <div class="tab-pane" data-pane="acoes" hidden>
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
    <div class="tab-pane" data-pane="avancado" hidden>
      ${UI.field('Manter últimos N backups', `<input type="number" name="retention_count" min="1" max="1000" step="1" value="${esc(retention)}">`)}
      ${UI.field('Template do caminho', input('path_template', v.path_template || template, 'class="mono"'))}
      ${checkbox('post_verify', v.post_verify, 'Verificar .fbk após backup')}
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
      <p class="hint">Sem senha → <code>.fbk.gz</code> (gzip). Com senha → <code>.fbk.zip</code> AES-256.</p>
      ${UI.field(
        'Senha do arquivo compactado',
        `<input type="password" name="archive_password" autocomplete="new-password" placeholder="${
          hasArchive ? '•••••••• (deixe vazio para manter)' : 'Opcional — protege o ZIP'
        }">`,
        'Salva no cofre do sistema. Abra o ZIP com 7-Zip, WinZip ou similar.',
      )}
      ${hasArchive ? checkbox('clear_archive_password', false, 'Remover senha do arquivo') : ''}
      ${checkbox('gbak_verbose', v.gbak_options?.verbose, 'Log detalhado do gbak')}
      <p class="hint">Mostra o andamento tabela a tabela. Só as últimas linhas e os erros são salvos, para o histórico não crescer nem travar a tela.</p>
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
          'Com o Firebird nesta máquina, o próprio servidor grava o .fbk (bem mais rápido). Automático usa a rede quando não dá.',
        )}
        ${UI.field(
          'Processos do gbak',
          `<input type="number" name="gbak_parallel" min="0" max="64" step="1" value="${esc(v.gbak_options?.parallel > 0 ? v.gbak_options.parallel : 0)}">`,
          'Firebird 4 ou mais novo. 0 = um por núcleo.',
        )}
      </div>
      <div class="row2">
        ${UI.field('Tentativas em falha', `<input type="number" name="retry_count" min="1" max="10" step="1" value="${esc(v.retry_count > 0 ? v.retry_count : 3)}">`)}
        ${UI.field('Intervalo (seg)', `<input type="number" name="retry_interval_sec" min="1" max="86400" step="1" value="${esc(v.retry_interval_sec > 0 ? v.retry_interval_sec : 300)}">`)}
      </div>
    </div>
  </form>`;
  const foot = `<button type="button" class="btn" id="job-cancel">Cancelar</button>
    <button type="button" class="btn btn-primary" id="job-save">Salvar backup</button>`;
  UI.openDrawer({ kicker: j ? 'Editar' : duplicate ? 'Duplicar backup' : 'Novo backup', title: (j && j.name) || v.name || 'Job de backup', bodyHTML: body, footHTML: foot });

  const f = form();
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
  bindIdFromName(f);
  f.elements.namedItem('archive_password').addEventListener('input', (e) => {
    if (e.target.value !== '') f.elements.namedItem('compress').checked = true;
  });
  renderActionsList('pre', v.pre_actions || []);
  renderActionsList('post', v.post_actions || []);
  $('add-pre-kill').addEventListener('click', () =>
    addPickedAction('pre', (p) => {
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
    addPickedAction('post', (p) => ({
      type: 'start_app',
      label: p ? `Iniciar ${basenamePath(p)}` : 'Iniciar aplicativo',
      app_path: p,
      continue_on_error: true,
    })),
  );
  $('add-post-cmd').addEventListener('click', () => addAction('post', { type: 'command', label: 'Comando pós', continue_on_error: true }));
  $('job-cancel').addEventListener('click', UI.closeDrawer);
  $('job-save').addEventListener('click', () => saveJob());
}

const scheduleOf = (f) => (f.querySelector('.tile.sched.selected')?.dataset.cron === '__custom__' ? fv('schedule_custom').trim() : fv('schedule'));

let scheduleSeq = 0;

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

const intOr = (text, fallback) => {
  const t = String(text ?? '').trim();
  return t === '' ? fallback : Number(t);
};

const TAB_OF = {
  name: 'geral', id: 'geral', customer: 'geral', firebird_profile_id: 'geral', cloud_profile_id: 'geral',
  allowed_window_start: 'agenda', allowed_window_end: 'agenda', schedule_custom: 'agenda', alarm_after_hours: 'agenda',
  retention_count: 'avancado', retry_count: 'avancado', retry_interval_sec: 'avancado', path_template: 'avancado',
};

export async function saveJob() {
  const f = form();
  const schedule = scheduleOf(f);
  const archivePassword = fv('archive_password');
  const clear = fc('clear_archive_password');
  const compress = fc('compress') || (archivePassword !== '' && !clear);
  const id = fv('id').trim();
  const isNew = f.dataset.new === '1';
  const cached = isNew ? null : cache.jobs.find((x) => x.id === id);
  const errors = validateJob(
    {
      name: fv('name'), id, customer: fv('customer'), firebird_profile_id: fv('firebird_profile_id'), cloud_profile_id: fv('cloud_profile_id'),
      retention_count: fv('retention_count'), retry_count: fv('retry_count'), retry_interval_sec: fv('retry_interval_sec'),
      allowed_window_start: fv('allowed_window_start'), allowed_window_end: fv('allowed_window_end'),
      alarm_on: fc('alarm_on'), alarm_after_hours: fv('alarm_after_hours'),
    },
    { isNew, taken: cache.jobs.map((x) => x.id) },
  );
  const bad = showFieldErrors(f, errors);
  if (bad) {
    f.querySelector(`.tab[data-tab="${TAB_OF[bad.name] || 'geral'}"]`)?.click();
    bad.focus();
    return;
  }
  const job = {
    id,
    name: fv('name').trim(),
    firebird_profile_id: fv('firebird_profile_id'),
    cloud_profile_id: fv('cloud_profile_id'),
    enabled: fc('enabled'),
    schedule,
    path_template: fv('path_template').trim(),
    customer: fv('customer').trim(),
    retention_count: intOr(fv('retention_count'), 7),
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
  const schedErr = $('schedule-error');
  if (schedErr) schedErr.hidden = true;
  try {
    await svc().SaveJob({ job, archive_password: archivePassword, clear_archive_password: clear, is_new: isNew });
  } catch (e) {
    const field = e && e.kind === 'invalid' ? e.field : '';
    // A refused schedule is shown beside the schedule it came from; any other field on its own tab.
    if (schedErr && field === 'schedule') {
      schedErr.textContent = e.message;
      schedErr.hidden = false;
      f.querySelector('.tab[data-tab="agenda"]')?.click();
    } else if (field) {
      f.querySelector(`.tab[data-tab="${TAB_OF[field] || 'geral'}"]`)?.click();
    }
    saveRefused(e);
    return;
  }
  UI.toast('Backup salvo', 'ok');
  UI.closeDrawer();
  await refreshQuietly();
  renderJobs();
  redrawHomeIfOpen();
}

let bannerTimer = null;

// The engine's stages in words, with the share of the bar each one covers.
export const STAGES = {
  start: ['Iniciando', 0, 5],
  pre: ['Ações antes do backup', 5, 9],
  gbak: ['Copiando a base (gbak)', 10, 50],
  verify: ['Verificando a cópia (restauração de teste)', 55, 57],
  compress: ['Compactando', 58, 59],
  upload: ['Salvando no destino', 60, 95],
  retention: ['Aplicando a retenção', 98, 98],
  post: ['Ações depois do backup', 99, 99],
  done: ['Concluído', 100, 100],
};

export function stageLabel(stage) {
  return STAGES[stage]?.[0] || 'Executando';
}

// The banner's text and the bar come from the same answer, so they never tell different stories.
export function progressText(p) {
  const pct = Math.max(0, Math.min(100, Number(p.percent) || 0));
  return `${jobName(p.job_id)}: ${stageLabel(p.stage)} — ${pct}%`;
}

let liveEnded = '';

export async function runJob(id) {
  if (slot.active) {
    UI.toast(`Aguarde: “${jobName(slot.job_id)}” está em execução.`, 'warn');
    return;
  }
  const banner = $('backup-progress');
  clearTimeout(bannerTimer);
  banner.hidden = false;
  banner.classList.remove('failed');
  $('progress-fill').style.width = '0%';
  $('progress-text').textContent = `${jobName(id)}: Iniciando…`;
  liveLogRunId = '';
  liveEnded = '';
  liveLogFollow = true;
  // Taken at once: a second click, here or on another card, must not start a second run.
  slot.ownRun = true;
  Object.assign(slot, { active: true, job_id: id, run_id: '', message: 'Iniciando…' });
  applySlot();
  let openedLive = false;
  let polling = true;
  const poll = setInterval(async () => {
    if (!polling) return;
    try {
      const p = await svc().GetProgress();
      if (!polling) return;
      if (applyLiveProgress(p)) openedLive = true;
    } catch (_) {
      /* polling failures are silent */
    }
  }, 350);
  let rec = null;
  let failure = null;
  try {
    rec = await svc().RunJob(id);
  } catch (e) {
    failure = e;
  }
  polling = false;
  clearInterval(poll);
  slot.ownRun = false;
  Object.assign(slot, { active: false, run_id: '', message: '' });
  applySlot();
  if (!failure) {
    $('progress-fill').style.width = '100%';
    $('progress-text').textContent = `Concluído → ${(rec && rec.remote_key) || ''}`;
    UI.toast('Backup concluído!', 'ok');
  } else {
    const text = errText(failure);
    banner.classList.add('failed');
    $('progress-text').textContent = `Falhou: ${text}`;
    UI.toast(text, 'err');
  }
  // The run's end in the drawer, if the drawer still shows this run; a closed one stays closed.
  let runId = rec?.id || liveLogRunId;
  if (!runId && failure) {
    try {
      const p = await svc().GetProgress();
      if (p && p.job_id === id) runId = p.run_id;
    } catch (_) {
      /* no run to show */
    }
  }
  if (openedLive && runId) await showRunEnd(runId, rec);
  liveLogRunId = '';
  await refreshQuietly();
  if (isOpen('jobs')) renderJobs();
  if (isOpen('home')) renderHome();
  if (isOpen('history')) renderHistory();
  bannerTimer = setTimeout(() => {
    banner.hidden = true;
  }, 8000);
}

// The recorded end of a run replaces its live view, if that view is still on screen.
async function showRunEnd(runId, rec = null) {
  if (!$('drawer').classList.contains('open') || $('run-log-text')?.dataset.run !== runId) return;
  let final = rec;
  if (!final || final.id !== runId) {
    try {
      final = await svc().GetRun(runId);
    } catch (_) {
      return;
    }
  }
  if (!final || final.status === 'running') return;
  if ($('drawer').classList.contains('open') && $('run-log-text')?.dataset.run === runId) showRunLog(final, { live: false });
}

// Answers true when this answer opened the live log view.
export function applyLiveProgress(p) {
  if (!p) return false;
  // What the slot held before this run started (the last run's end) is not this run.
  if (!p.active && p.run_id !== liveLogRunId) return false;
  const ended = p.status && p.status !== 'running';
  if (p.percent !== undefined && p.percent !== null && p.stage) $('progress-fill').style.width = `${Math.min(100, Number(p.percent) || 0)}%`;
  if (p.stage && !ended) $('progress-text').textContent = progressText(p);
  if (p.run_id) {
    slot.run_id = p.run_id;
    slot.message = p.stage ? `${stageLabel(p.stage)} — ${Number(p.percent) || 0}%` : '';
    applySlot();
  }
  let opened = false;
  if (p.active && p.run_id && !ended) {
    if (p.run_id !== liveLogRunId) {
      liveLogRunId = p.run_id;
      showRunLog(
        {
          id: p.run_id,
          job_id: p.job_id,
          status: 'running',
          started_at: new Date().toISOString(),
          finished_at: '',
          size: 0,
          remote_key: '',
          error: '',
          log: p.log || 'Iniciando…\n',
        },
        { live: true, progress: p },
      );
      updateLiveRunLog(p);
      opened = true;
    } else {
      updateLiveRunLog(p);
    }
    if (isOpen('history') && Date.now() - lastHistoryRedraw >= 1200) {
      lastHistoryRedraw = Date.now();
      renderHistory();
    }
  } else if (ended && p.run_id && p.run_id === liveLogRunId && liveEnded !== p.run_id) {
    // The run is recorded as ended (post-actions may still be running): the drawer shows the end now.
    liveEnded = p.run_id;
    if (p.status !== 'success') {
      $('backup-progress').classList.add('failed');
      $('progress-text').textContent = `Falhou: ${UI.errorSentence(p.message)}`;
    }
    showRunEnd(p.run_id);
  }
  return opened;
}

export function updateLiveRunLog(p) {
  const box = $('run-log-text');
  if (!box || !p || !p.log || box.dataset.run !== p.run_id) return;
  const text = displayLog(p.log);
  if (box.textContent !== text) {
    const nearEnd = box.scrollHeight - box.scrollTop - box.clientHeight <= 80;
    box.textContent = text;
    if (liveLogFollow || nearEnd) box.scrollTop = box.scrollHeight;
  }
  const msg = $('run-log-live-msg');
  if (msg && p.stage) msg.textContent = stageLabel(p.stage);
  const pct = $('run-log-live-pct');
  if (pct) pct.textContent = `${Number(p.percent) || 0}%`;
}

// ---------------------------------------------------------------------------------------------
// History

export function fillJobFilter() {
  const sel = $('filter-job');
  const before = sel.value;
  sel.innerHTML =
    '<option value="">Todos os jobs</option>' + cache.jobs.map((j) => `<option value="${esc(j.id)}">${esc(j.name || j.id)}</option>`).join('');
  if ([...sel.options].some((o) => o.value === before)) sel.value = before;
}

function historyLimit() {
  const n = parseInt($('cfg-history-keep')?.value ?? '', 10);
  return Math.max(Number.isNaN(n) ? 100 : n, 50);
}

const PERIOD_MS = { '24h': 86400000, '7d': 7 * 86400000, '30d': 30 * 86400000 };

// The runs the status and period filters let through ('' means any).
export function filterRuns(runs, { status = '', period = '' } = {}, now = Date.now()) {
  const since = PERIOD_MS[period] ? now - PERIOD_MS[period] : -Infinity;
  return runs.filter((r) => {
    if (status === 'success' && r.status !== 'success') return false;
    if (status === 'failed' && !isFailed(r.status)) return false;
    if (status === 'running' && r.status !== 'running') return false;
    const t = new Date(String(r.started_at).replace(/(\.\d{3})\d+/, '$1')).getTime();
    return !(t < since);
  });
}

// Seconds from start to end, or null when the run has not ended.
export function runSeconds(r) {
  const a = new Date(String(r.started_at).replace(/(\.\d{3})\d+/, '$1')).getTime();
  const b = new Date(String(r.finished_at ?? '').replace(/(\.\d{3})\d+/, '$1')).getTime();
  if (!String(r.finished_at ?? '') || String(r.finished_at).startsWith('0001-') || Number.isNaN(a) || Number.isNaN(b)) return null;
  return Math.max(0, (b - a) / 1000);
}

let historySeq = 0;

export async function renderHistory() {
  const jobId = $('filter-job').value;
  const seq = ++historySeq;
  let all;
  try {
    all = (await svc().ListRuns(jobId, historyLimit())) || [];
  } catch (_) {
    return;
  }
  if (seq !== historySeq) return;
  const runs = filterRuns(all, { status: $('filter-status').value, period: $('filter-period').value });
  renderHistoryCharts(runs);
  const list = $('list-history');
  if (!runs.length) {
    list.innerHTML = all.length
      ? UI.empty({ icon: '🔎', title: 'Nada com esses filtros', text: 'Mude o status ou o período para ver outras execuções.' })
      : UI.empty({ icon: '📊', title: 'Sem histórico', text: 'Execuções aparecerão aqui após o primeiro backup.' });
    return;
  }
  list.innerHTML = runs
    .map((r) => {
      const live = r.status === 'running';
      const ok = r.status === 'success';
      const second = live
        ? `${UI.formatDate(r.started_at)} · log ao vivo — abra “Ver log”`
        : ok
          ? `${UI.formatDate(r.started_at)} · ${UI.formatBytes(r.size)} · ${r.remote_key || '—'}`
          : `${UI.formatDate(r.started_at)}${r.error ? ` · ${runError(r).slice(0, 80)}` : ''}`;
      const isBackup = !r.kind;
      const restorable = isBackup && ok && r.remote_key;
      return `<div class="history-row${live ? ' live' : ''}${isFailed(r.status) ? ' failed' : ''}" data-run="${esc(r.id)}">
        <div class="run-main"><div><b>${esc(jobName(r.job_id))}</b> · ${UI.statusChip(r.status)}${runBadges(r)}</div><small>${esc(
          r.kind === 'restore' ? restoreLine(r) : second,
        )}</small></div>
        <div class="row-actions">
          <button type="button" class="btn btn-sm" data-act="log">${live ? 'Log ao vivo' : 'Ver log'}</button>
          ${isBackup && ok ? '<button type="button" class="btn btn-sm" data-act="verify">Verificar</button>' : ''}
          ${restorable ? '<button type="button" class="btn btn-sm" data-act="deep">Testar cópia</button>' : ''}
          ${restorable ? '<button type="button" class="btn btn-sm" data-act="restore">Restaurar</button>' : ''}
        </div></div>`;
    })
    .join('');
  list.querySelectorAll('.history-row').forEach((row) => {
    const id = row.dataset.run;
    row.querySelector('[data-act=log]').addEventListener('click', () => openRunLog(id));
    row.querySelector('[data-act=restore]')?.addEventListener('click', () => openRestoreDrawer(runs.find((r) => r.id === id)));
    row.querySelector('[data-act=deep]')?.addEventListener('click', () => runDeepCheck(runs.find((r) => r.id === id)));
    const verify = row.querySelector('[data-act=verify]');
    if (verify) {
      verify.addEventListener('click', async () => {
        verify.disabled = true;
        try {
          await svc().VerifyRun(id);
          UI.toast('Verificação OK', 'ok');
        } catch (e) {
          UI.toast(errText(e), 'err');
        } finally {
          verify.disabled = false;
        }
      });
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Charts (uPlot, embedded from the pinned npm package): size and duration per job in History, the space
// each destination's copies take on its card.

const charts = new Map();
const chartLib = () => (typeof window !== 'undefined' ? window.uPlot : undefined);

function dropCharts(prefix) {
  for (const [key, plot] of charts) {
    if (key.startsWith(prefix)) {
      plot.destroy();
      charts.delete(key);
    }
  }
}

// Points of one job's recent ended runs, oldest first: time (s), size (MB), duration (s), failed.
export function chartSeries(runs) {
  const ended = runs.filter((r) => r.status !== 'running' && runSeconds(r) !== null).slice(0, 30).reverse();
  return {
    x: ended.map((r) => Math.round(new Date(String(r.started_at).replace(/(\.\d{3})\d+/, '$1')).getTime() / 1000)),
    size: ended.map((r) => (r.status === 'success' ? r.size / 1048576 : null)),
    secs: ended.map((r) => runSeconds(r)),
    failed: ended.map((r) => (isFailed(r.status) ? runSeconds(r) : null)),
  };
}

const numFmt = new Intl.NumberFormat('pt-BR', { maximumFractionDigits: 2 });
const whenFmt = new Intl.DateTimeFormat('pt-BR', { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' });

// The unit that keeps the largest value readable: sizes of a few KB are not drawn as 0,00 MB.
export function sizeUnit(maxBytes) {
  const units = [['B', 1], ['KB', 1024], ['MB', 1048576], ['GB', 1073741824]];
  let pick = units[0];
  for (const u of units) if (maxBytes >= u[1]) pick = u;
  return { label: pick[0], div: pick[1] };
}

// Runs are drawn one after another (by index) and labelled with their time: runs days apart and runs
// minutes apart stay readable, and a single run is a point in the middle, not a scale of one instant.
function renderHistoryCharts(runs) {
  const box = $('history-charts');
  if (!box) return;
  dropCharts('h:');
  const U = chartLib();
  const byJob = new Map();
  for (const r of runs) {
    if (r.kind) continue;  // restores are not backups of the job
    if (!byJob.has(r.job_id)) byJob.set(r.job_id, []);
    byJob.get(r.job_id).push(r);
  }
  const jobs = [...byJob.entries()].filter(([, rs]) => chartSeries(rs).x.length > 0).slice(0, 6);
  box.hidden = !jobs.length || !U;
  if (box.hidden) {
    box.innerHTML = '';
    return;
  }
  box.innerHTML = jobs
    .map(
      ([id]) => `<div class="chart-card" data-job="${esc(id)}"><h3>${esc(jobName(id))}</h3>
        <p class="hint">Tamanho e duração das últimas execuções · <span class="legend-fail">● falhou</span></p>
        <div class="chart-slot"></div></div>`,
    )
    .join('');
  for (const [id, rs] of jobs) {
    const d = chartSeries(rs);
    const ended = rs.filter((r) => r.status !== 'running' && runSeconds(r) !== null).slice(0, 30).reverse();
    const unit = sizeUnit(Math.max(0, ...ended.map((r) => (r.status === 'success' ? Number(r.size) || 0 : 0))));
    const idx = d.x.map((_, i) => i);
    const label = (i) => (Number.isInteger(i) && d.x[i] !== undefined ? whenFmt.format(d.x[i] * 1000) : '');
    const every = Math.max(1, Math.ceil(idx.length / 5));
    const slotEl = box.querySelector(`.chart-card[data-job="${CSS.escape(id)}"] .chart-slot`);
    const width = Math.max(280, Math.floor(slotEl.getBoundingClientRect().width) || 420);
    const plot = new U(
      {
        width,
        height: 190,
        cursor: { drag: { x: false, y: false } },
        legend: { show: true },
        scales: { x: { time: false, range: [-0.5, idx.length - 0.5] }, size: { range: (u, lo, hi) => [0, (hi || 1) * 1.15] }, s: { range: (u, lo, hi) => [0, (hi || 1) * 1.15] } },
        axes: [
          { splits: () => idx.filter((i) => i % every === 0), values: (u, ticks) => ticks.map(label), grid: { show: false } },
          { scale: 'size', label: unit.label, values: (u, ticks) => ticks.map((t) => numFmt.format(t)), size: 56 },
          { scale: 's', side: 1, label: 'segundos', grid: { show: false }, values: (u, ticks) => ticks.map((t) => numFmt.format(t)) },
        ],
        series: [
          { label: 'Execução', value: (u, v) => label(v) || '—' },
          { label: `Tamanho (${unit.label})`, scale: 'size', stroke: '#2563eb', width: 2, points: { show: true, size: 7 },
            value: (u, v) => (v == null ? '—' : numFmt.format(v)) },
          { label: 'Duração (s)', scale: 's', stroke: '#059669', width: 1.5, dash: [4, 3], points: { show: true, size: 5 },
            value: (u, v) => (v == null ? '—' : numFmt.format(v)) },
          { label: 'Falhou', scale: 's', stroke: '#dc2626', width: 0, paths: () => null, points: { show: true, size: 10, fill: '#dc2626' },
            value: (u, v) => (v == null ? '—' : `${numFmt.format(v)} s`) },
        ],
      },
      [idx, d.size.map((v) => (v == null ? null : (v * 1048576) / unit.div)), d.secs, d.failed],
      slotEl,
    );
    charts.set(`h:${id}`, plot);
  }
}

// What a destination keeps, as History knows it: per job, the newest retention_count successful copies.
export function destinationUsage(destId, jobs, runsByJob) {
  return jobs
    .filter((j) => j.cloud_profile_id === destId)
    .map((j) => {
      const keep = j.retention_count > 0 ? j.retention_count : Infinity;
      const copies = (runsByJob[j.id] || []).filter((r) => r.status === 'success' && !r.kind).slice(0, keep);
      return { id: j.id, name: j.name || j.id, copies: copies.length, bytes: copies.reduce((n, r) => n + (Number(r.size) || 0), 0) };
    });
}

async function renderCloudCharts() {
  dropCharts('d:');
  const U = chartLib();
  if (!U || !cache.jobs.length) return;
  const runsByJob = await refreshJobRuns();
  for (const card of $('list-cloud').querySelectorAll('.card[data-id]')) {
    const usage = destinationUsage(card.dataset.id, cache.jobs, runsByJob).filter((u) => u.copies > 0);
    const slotEl = card.querySelector('.dest-usage');
    if (!slotEl || !usage.length) continue;
    const total = usage.reduce((n, u) => n + u.bytes, 0);
    const copies = usage.reduce((n, u) => n + u.copies, 0);
    slotEl.hidden = false;
    slotEl.innerHTML = `<p class="hint">Espaço dos backups: <b>${esc(UI.formatBytes(total))}</b> em ${copies} cópia(s)</p><div class="chart-slot"></div>`;
    const holder = slotEl.querySelector('.chart-slot');
    const width = Math.max(240, Math.floor(holder.getBoundingClientRect().width) || 260);
    const bars = U.paths.bars({ size: [0.6, 48] });
    const unit = sizeUnit(Math.max(...usage.map((u) => u.bytes)));
    const plot = new U(
      {
        width,
        height: 130,
        legend: { show: false },
        cursor: { show: false },
        scales: { x: { time: false, range: [-0.5, usage.length - 0.5] }, y: { range: (u, lo, hi) => [0, hi * 1.15 || 1] } },
        axes: [
          { values: (u, ticks) => ticks.map((t) => (Number.isInteger(t) && usage[t] ? usage[t].name.slice(0, 14) : '')), splits: () => usage.map((_, i) => i), grid: { show: false } },
          { values: (u, ticks) => ticks.map((t) => `${numFmt.format(t)} ${unit.label}`), size: 70 },
        ],
        series: [{}, { label: 'Espaço', stroke: '#2563eb', fill: 'rgba(37,99,235,.35)', paths: bars, points: { show: false } }],
      },
      [usage.map((_, i) => i), usage.map((u) => u.bytes / unit.div)],
      holder,
    );
    charts.set(`d:${card.dataset.id}`, plot);
  }
}

export async function openRunLog(id) {
  try {
    const rec = await svc().GetRun(id);
    if (!rec) {
      UI.toast('Execução não encontrada', 'err');
      return;
    }
    showRunLog(rec);
  } catch (e) {
    UI.toast(errText(e), 'err');
  }
}

// gbak's exit code: recorded when it is not 0; a 0 is left out of the record, so the log says it.
export function gbakExitOf(rec) {
  if (rec.gbak_exit) return String(rec.gbak_exit);
  const m = /^exit_code: (-?\d+)\s*$/m.exec(String(rec.log ?? ''));
  return m ? m[1] : '';
}

export function showRunLog(rec, { live = false } = {}) {
  const isLive = live || rec.status === 'running';
  const ok = rec.status === 'success';
  const fact = (label, valueHTML) => `<div class="fact"><span>${label}</span><span>${valueHTML}</span></div>`;
  // A failed run was never stored: its size and key are what it would have written.
  const size = isLive ? '—' : ok ? esc(UI.formatBytes(rec.size)) : 'não gravado';
  const dest = ok && rec.remote_key ? `<code>${esc(rec.remote_key)}</code>` : isLive ? '—' : 'não gravado';
  const exit = gbakExitOf(rec);
  const sentence = rec.hint || '';
  const body = `${
    isLive
      ? `<div class="box box-run"><b>Ao vivo</b> — <span id="run-log-live-pct">0%</span> · <span id="run-log-live-msg">${esc('executando…')}</span></div>`
      : ''
  }
    <div class="facts">
      ${fact('Status: ', UI.statusChip(rec.status))}
      ${fact('Início: ', esc(UI.formatDate(rec.started_at)))}
      ${fact('Fim: ', isLive ? '—' : esc(UI.formatDate(rec.finished_at && !String(rec.finished_at).startsWith('0001-') ? rec.finished_at : '')))}
      ${fact('Tamanho: ', size)}
      ${fact('Destino: ', dest)}
      ${fact('gbak exit: ', exit ? esc(exit) : '—')}
    </div>
    ${
      rec.error
        ? `<div class="box box-warn run-error">${sentence ? `<b>${esc(sentence)}</b><small class="tech">Detalhe técnico: ${esc(rec.error)}</small>` : esc(rec.error)}</div>`
        : ''
    }
    <details class="log-details" open><summary>Log da execução${isLive ? ' (atualiza em tempo real)' : ''}</summary>
      <pre id="run-log-text" class="log${isLive ? ' live' : ''}" data-run="${esc(rec.id)}"></pre>
      <p class="hint">Últimas linhas e erros. A saída completa do gbak não é armazenada.</p>
      <button type="button" class="btn btn-sm" id="btn-copy-run-log">Copiar log</button>
    </details>`;
  UI.openDrawer({
    kicker: isLive ? 'Histórico · ao vivo' : 'Histórico',
    title: `Execução · ${rec.job_id ? jobName(rec.job_id) : '—'}`,
    bodyHTML: body,
    footHTML: `${isLive ? `<button type="button" class="btn btn-danger" id="run-log-cancel" data-run="${esc(rec.id)}">■ Cancelar backup</button>` : ''}
      <button type="button" class="btn btn-primary" id="run-log-close">Fechar</button>`,
  });
  const box = $('run-log-text');
  box.textContent = displayLog(rec.log || '(sem log)');
  box.scrollTop = box.scrollHeight;
  box.addEventListener('scroll', () => {
    liveLogFollow = box.scrollHeight - box.scrollTop - box.clientHeight <= 80;
  });
  $('btn-copy-run-log').addEventListener('click', async () => {
    await UI.copyText(box.textContent || rec.log || '');
    UI.toast('Log copiado', 'ok', 2000);
  });
  $('run-log-close').addEventListener('click', UI.closeDrawer);
  const cancel = $('run-log-cancel');
  if (cancel) {
    cancel.hidden = !(slot.active && slot.run_id === rec.id);
    cancel.addEventListener('click', () => cancelRun());
  }
}

// ---------------------------------------------------------------------------------------------
// Preferences

let lastUpdateCheck = null;

export async function renderSettings() {
  const s = svc();
  // Asked for before any field is filled, and filled with the others in one go: an answer arriving later
  // would overwrite what the user has begun typing into the form.
  let template;
  try {
    template = (await s.DefaultPathTemplate()) || '';
  } catch (_) {
    /* the preview will show the error */
  }
  try {
    const cfg = (await s.GetConfig()) || {};
    const app = cfg.app || {};
    const cfgPath = (await s.ConfigPath()) || '';
    if (template !== undefined) $('path-template').value = template;
    $('cfg-path').value = cfgPath;
    $('cfg-timezone').value = app.timezone || 'America/Sao_Paulo';
    $('cfg-log').value = ['info', 'debug', 'warn'].includes(app.log_level) ? app.log_level : 'info';
    $('cfg-staging').value = app.staging_dir || '';
    $('cfg-history-keep').value = app.history_keep || 100;
    $('cfg-start-windows').checked = Boolean(app.start_with_windows);
    $('cfg-start-minimized').checked = app.start_minimized !== false;
    $('cfg-check-updates').checked = app.check_updates !== false;
    $('cfg-auto-install').checked = Boolean(app.auto_install_updates);
    $('cfg-update-url').value = app.update_base_url || '';
    $('cfg-mail-enabled').checked = Boolean(app.mail_report_enabled);
    $('cfg-mail-url').value = app.mail_report_url || '';
  } catch (e) {
    if (template !== undefined) $('path-template').value = template;
    UI.toast(errText(e), 'err');
  }
  refreshMailStatus();
  renderNotifications();
  $('mail-pending-id').value = '';
  $('mail-code-row').hidden = true;
  try {
    $('app-version-line').textContent = `Versão: ${(await s.AppVersion()) || '—'}`;
  } catch (_) {
    $('app-version-line').textContent = '';
  }
  try {
    const st = await s.GetAutostartStatus();
    if (st && st.supported === false) {
      $('autostart-hint').textContent = st.message || 'Iniciar com o sistema não está disponível neste computador.';
      $('cfg-start-windows').disabled = true;
    } else if (st && st.executable_path) {
      $('autostart-hint').textContent = `Executável: ${st.executable_path}. Fechar a janela vai para a bandeja — use Encerrar no ícone para sair. Backups agendados só rodam com o app na bandeja.`;
    }
  } catch (_) {
    /* silent */
  }
  try {
    const st = (await s.GetSchedulerStatus()) || {};
    $('scheduler-status-line').textContent = schedulerStatusText(st);
  } catch (_) {
    /* silent */
  }
  if (lastUpdateCheck) showUpdateBanner(lastUpdateCheck);
  previewPath();
}

// The scheduler's state in one line: who schedules, the jobs left out (a refused schedule or setting), and
// the values of config.yaml the rules refuse.
export function schedulerStatusText(st) {
  let text = st.running ? `Agendador ativo — ${st.job_count || 0} job(s) com horário.` : 'Agendador inativo.';
  if (!st.running && st.message) text = `Agendador inativo neste processo: ${st.message}.`;
  const skipped = Array.isArray(st.skipped) ? st.skipped : [];
  if (skipped.length) {
    text += ` Não agendado(s): ${skipped.map((s) => `${s.job_id} (${s.error})`).join('; ')}.`;
  }
  const problems = Array.isArray(st.problems) ? st.problems : [];
  if (problems.length) text += ` Valores recusados no config.yaml: ${problems.join('; ')}.`;
  return text;
}

export function showUpdateBanner(r) {
  const banner = $('update-banner');
  const apply = $('btn-apply-update');
  if (!r || r.disabled) {
    banner.hidden = true;
    apply.hidden = true;
    return;
  }
  if (r.update_available) {
    banner.textContent = `${r.message || 'Nova versão disponível.'}${r.notes ? ` — ${r.notes}` : ''}`;
    apply.hidden = false;
  } else {
    banner.textContent = r.message || 'Você já está na versão mais recente.';
    apply.hidden = true;
  }
  banner.hidden = false;
}

let previewSeq = 0;

export async function previewPath() {
  const seq = ++previewSeq;
  let text;
  let bad = false;
  try {
    text = `Exemplo: ${await svc().PathPreview($('path-template').value)}`;
  } catch (e) {
    text = e && e.kind === 'invalid' ? sentence(e.message) : errText(e);
    bad = true;
  }
  if (seq !== previewSeq) return; // only the latest keystroke wins
  $('path-preview').textContent = text;
  $('path-preview').classList.toggle('field-error', bad);
  $('path-template').classList.toggle('invalid', bad);
}

export async function refreshMailStatus() {
  const list = $('mail-emails');
  try {
    const st = (await svc().GetMailStatus()) || {};
    const emails = st.emails || [];
    if (!emails.length) {
      list.innerHTML = '<p class="hint">Nenhum e-mail confirmado.</p>';
      return;
    }
    list.innerHTML = emails
      .map(
        (m) => `<div class="mail-row">${UI.badge('Confirmado', 'ok')} <code>${esc(m)}</code>
          <button type="button" class="btn btn-xs" data-mail="${esc(m)}">Remover</button></div>`,
      )
      .join('');
    list.querySelectorAll('[data-mail]').forEach((b) =>
      b.addEventListener('click', async () => {
        try {
          await svc().RemoveMail(b.dataset.mail);
          UI.toast('E-mail removido', 'ok');
          refreshMailStatus();
        } catch (e) {
          UI.toast(errText(e), 'err');
        }
      }),
    );
  } catch (e) {
    list.innerHTML = `<p class="hint">${esc(errText(e))}</p>`;
  }
}

async function saveSettings(ev) {
  ev.preventDefault();
  const n = parseInt($('cfg-history-keep').value, 10);
  const settings = {
    staging_dir: $('cfg-staging').value,
    timezone: $('cfg-timezone').value,
    log_level: $('cfg-log').value,
    history_keep: Number.isNaN(n) ? 100 : n,
    start_with_windows: $('cfg-start-windows').checked,
    start_minimized: $('cfg-start-minimized').checked,
    check_updates: $('cfg-check-updates').checked,
    auto_install_updates: $('cfg-auto-install').checked,
    update_base_url: $('cfg-update-url').value.trim(),
    mail_report_enabled: $('cfg-mail-enabled').checked,
    mail_report_url: $('cfg-mail-url').value.trim(),
    default_path_template: $('path-template').value.trim(),
  };
  try {
    await svc().SaveAppSettings(settings);
    UI.toast('Preferências salvas', 'ok');
  } catch (e) {
    if (e && e.kind === 'invalid' && e.field === 'default_path_template') {
      $('path-preview').textContent = sentence(e.message);
      $('path-preview').classList.add('field-error');
      $('path-template').focus();
      UI.toast('O caminho dos backups tem um erro; as preferências não foram salvas.', 'err');
      return;
    }
    UI.toast(errText(e), 'err');
  }
}

function bindSettings() {
  $('settings-form').addEventListener('submit', saveSettings);
  $('path-template').addEventListener('input', previewPath);
  $('btn-check-update').addEventListener('click', async () => {
    UI.toast('Verificando atualizações…');
    try {
      const r = await svc().CheckForUpdates();
      lastUpdateCheck = r;
      showUpdateBanner(r);
      UI.toast((r && r.message) || 'Verificação concluída', 'ok');
    } catch (e) {
      UI.toast(errText(e), 'err');
    }
  });
  $('btn-apply-update').addEventListener('click', async () => {
    const yes = await UI.confirm('Baixar e instalar a atualização agora? O aplicativo será reiniciado.', {
      okLabel: 'Atualizar',
      cancelLabel: 'Cancelar',
      danger: false,
    });
    if (!yes) return;
    UI.toast('Baixando e instalando…');
    try {
      await svc().ApplyUpdate();
      UI.toast('Atualização em andamento — o app vai fechar e reabrir na nova versão.', 'ok');
    } catch (e) {
      UI.toast(errText(e), 'err');
    }
  });
  $('btn-mail-send').addEventListener('click', async () => {
    const email = $('cfg-mail-email').value.trim();
    if (!email) return UI.toast('Informe o e-mail', 'warn');
    try {
      const pending = await svc().RegisterMail(email);
      $('mail-pending-id').value = pending || '';
      $('mail-code-row').hidden = false;
      UI.toast('Código enviado. Confira a caixa de entrada.', 'ok');
    } catch (e) {
      UI.toast(errText(e), 'err');
    }
  });
  $('btn-mail-confirm').addEventListener('click', async () => {
    const pending = $('mail-pending-id').value;
    const code = $('cfg-mail-code').value.trim();
    if (!pending || code.length !== 6) return UI.toast('Digite o código de 6 dígitos', 'warn');
    try {
      await svc().ConfirmMail(pending, code);
      $('cfg-mail-enabled').checked = true;
      $('cfg-mail-code').value = '';
      $('mail-pending-id').value = '';
      $('mail-code-row').hidden = true;
      UI.toast('E-mail confirmado. Salve as preferências para ativar o envio.', 'ok');
      refreshMailStatus();
    } catch (e) {
      UI.toast(errText(e), 'err');
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Notifications (Preferences): the user's own mail server and webhooks

let ntfLoaded = { notifications: {}, webhooks: [] };

function hookRow(hook, hasSecret, n) {
  const row = document.createElement('div');
  row.className = 'ntf-hook';
  row.dataset.ref = hook.secret_ref || '';
  row.innerHTML = `<input type="text" inputmode="url" class="mono ntf-hook-url" placeholder="https://exemplo.com.br/avisos" value="${esc(hook.url || '')}"
      aria-label="Endereço do webhook ${n}" spellcheck="false">
    <input type="password" class="ntf-hook-secret" autocomplete="new-password" aria-label="Segredo do webhook ${n}"
      placeholder="${hasSecret ? '•••••••• (guardado)' : 'Segredo da assinatura'}"
      title="${hasSecret ? 'Segredo guardado; deixe vazio para manter' : 'Segredo usado na assinatura HMAC-SHA256'}">
    <button type="button" class="btn btn-sm ntf-hook-test">Testar</button>
    <button type="button" class="btn btn-sm ntf-hook-remove" aria-label="Remover webhook ${n}">Remover</button>
    <p class="hint ntf-hook-result" role="status" aria-live="polite"></p>`;
  row.querySelector('.ntf-hook-remove').addEventListener('click', () => {
    const next = row.nextElementSibling || row.previousElementSibling;
    row.remove();
    (next?.querySelector('input') || $('btn-ntf-add-hook')).focus();
  });
  row.querySelector('.ntf-hook-test').addEventListener('click', () => testHook(row));
  return row;
}

export async function renderNotifications() {
  try {
    ntfLoaded = (await svc().GetNotifications()) || { notifications: {}, webhooks: [] };
  } catch (e) {
    UI.toast(errText(e), 'err');
    return;
  }
  const n = ntfLoaded.notifications || {};
  const smtp = n.smtp || {};
  $('ntf-notify-on').value = n.notify_on === 'always' ? 'always' : 'failure';
  $('ntf-smtp-host').value = smtp.host || '';
  $('ntf-smtp-port').value = smtp.port > 0 ? smtp.port : '';
  $('ntf-smtp-security').value = ['starttls', 'tls', 'none'].includes(smtp.security) ? smtp.security : 'starttls';
  $('ntf-smtp-user').value = smtp.user || '';
  $('ntf-smtp-password').value = '';
  $('ntf-smtp-password').placeholder = ntfLoaded.has_smtp_password ? '•••••••• (deixe vazio para manter)' : '';
  $('ntf-smtp-from').value = smtp.from || '';
  $('ntf-smtp-to').value = (smtp.to || []).join(', ');
  const list = $('ntf-webhooks');
  list.innerHTML = '';
  (n.webhooks || []).forEach((h, i) => list.appendChild(hookRow(h, ntfLoaded.webhooks?.[i]?.has_secret, i + 1)));
  $('ntf-relay').hidden = !ntfLoaded.relay_available;
  $('ntf-relay').textContent = ntfLoaded.relay_available ? 'Este build também envia o relatório pelo serviço do Tarnwell (Relatório por e-mail, acima).' : '';
}

function notificationsFromForm() {
  const loaded = ntfLoaded.notifications || {};
  const port = String($('ntf-smtp-port').value).trim();
  const rows = [...$('ntf-webhooks').querySelectorAll('.ntf-hook')];
  return {
    notifications: {
      smtp: {
        host: $('ntf-smtp-host').value.trim(),
        port: port === '' ? 0 : Number(port),
        security: $('ntf-smtp-security').value,
        user: $('ntf-smtp-user').value.trim(),
        password_ref: loaded.smtp?.password_ref || '',
        from: $('ntf-smtp-from').value.trim(),
        to: $('ntf-smtp-to').value.split(',').map((x) => x.trim()).filter(Boolean),
      },
      webhooks: rows.map((r) => ({ url: r.querySelector('.ntf-hook-url').value.trim(), secret_ref: r.dataset.ref || '' })),
      notify_on: $('ntf-notify-on').value,
    },
    smtp_password: $('ntf-smtp-password').value,
    webhook_secrets: rows.map((r) => r.querySelector('.ntf-hook-secret').value),
  };
}

// Saves what the form holds; the error text when the service refuses it, else ''.
async function saveNotificationsQuietly() {
  const port = String($('ntf-smtp-port').value).trim();
  if (port !== '' && !(Number.isInteger(Number(port)) && Number(port) >= 1 && Number(port) <= 65535)) {
    $('ntf-smtp-port').focus();
    return 'Porta inválida: use um número de 1 a 65535.';
  }
  try {
    await svc().SaveNotifications(notificationsFromForm());
  } catch (e) {
    return errText(e);
  }
  const focused = document.activeElement?.id;
  await renderNotifications();
  if (focused && $(focused)) $(focused).focus();
  return '';
}

function showChannelResult(el, r) {
  el.classList.remove('ntf-result-ok', 'ntf-result-err');
  if (!r) {
    el.textContent = '';
    return;
  }
  el.classList.add(r.ok ? 'ntf-result-ok' : 'ntf-result-err');
  el.textContent = r.ok ? `✓ ${r.title}: ${r.message}` : `✗ ${r.title || 'Falha no envio'}: ${r.message}`;
}

async function saveNotifications(ev) {
  ev.preventDefault();
  const err = await saveNotificationsQuietly();
  if (err) return UI.toast(err, 'err');
  UI.toast('Notificações salvas', 'ok');
}

async function testSmtp() {
  const out = $('ntf-smtp-result');
  const btn = $('btn-ntf-test-smtp');
  out.classList.remove('ntf-result-ok', 'ntf-result-err');
  out.textContent = 'Salvando e enviando…';
  btn.disabled = true;
  try {
    const err = await saveNotificationsQuietly();
    if (err) return showChannelResult(out, { ok: false, title: 'Não salvo', message: err });
    showChannelResult($('ntf-smtp-result'), (await svc().TestSmtp()) || { ok: false, message: 'sem resposta' });
  } catch (e) {
    showChannelResult(out, { ok: false, message: errText(e) });
  } finally {
    btn.disabled = false;
  }
}

async function testHook(row) {
  const rows = [...$('ntf-webhooks').querySelectorAll('.ntf-hook')];
  const index = rows.indexOf(row);
  row.querySelector('.ntf-hook-result').textContent = 'Salvando e enviando…';
  const err = await saveNotificationsQuietly();
  // The rows are drawn again after a save: the result goes to the row at the same place.
  const fresh = [...$('ntf-webhooks').querySelectorAll('.ntf-hook')][index] || row;
  const out = fresh.querySelector('.ntf-hook-result');
  if (err) return showChannelResult(out, { ok: false, title: 'Não salvo', message: err });
  try {
    showChannelResult(out, (await svc().TestWebhook(index)) || { ok: false, message: 'sem resposta' });
  } catch (e) {
    showChannelResult(out, { ok: false, message: errText(e) });
  }
}

function bindNotifications() {
  $('notify-form').addEventListener('submit', saveNotifications);
  $('btn-ntf-test-smtp').addEventListener('click', testSmtp);
  $('btn-ntf-add-hook').addEventListener('click', () => {
    const list = $('ntf-webhooks');
    const row = hookRow({}, false, list.children.length + 1);
    list.appendChild(row);
    row.querySelector('input').focus();
  });
  $('ntf-smtp-security').addEventListener('change', () => {
    const port = $('ntf-smtp-port');
    port.placeholder = { starttls: '587', tls: '465', none: '25' }[$('ntf-smtp-security').value];
  });
}

// ---------------------------------------------------------------------------------------------
// Start-up

function bindShell() {
  document.querySelectorAll('#main-nav .nav-item').forEach((b) => b.addEventListener('click', () => goView(b.dataset.view)));
  $('btn-help').addEventListener('click', () => goView('help'));
  $('drawer-close').addEventListener('click', UI.requestCloseDrawer);
  $('drawer-backdrop').addEventListener('click', UI.requestCloseDrawer);
  UI.bindDrawerKeys();
  $('start-with-label').textContent = TEXTS.startWith;
  $('btn-add-fb').addEventListener('click', () => openFirebirdDrawer());
  $('btn-add-cloud').addEventListener('click', () => openCloudDrawer());
  $('btn-add-job').addEventListener('click', () => openJobDrawer());
  ['filter-job', 'filter-status', 'filter-period'].forEach((id) => $(id).addEventListener('change', () => renderHistory()));
  bindSettings();
  bindNotifications();
}

export async function init() {
  bindShell();
  const pill = $('conn-status');
  try {
    await waitBridge();
    pill.textContent = 'Conectado';
    pill.className = 'pill pill-ok';
    setRules(await svc().FieldRules());
    await refreshAll();
    fillJobFilter();
    watchSlot();
    // A view picked while the lists were loading stays; it is drawn again with the data.
    goView(currentView || 'home');
  } catch (e) {
    pill.textContent = 'Offline';
    pill.className = 'pill pill-warn';
    UI.toast(errText(e), 'err');
  }
}

if (hasDOM && document.getElementById('main-content')) init();

// ---------------------------------------------------------------------------------------------
// Restore and the test of a stored copy

// What History says of a run beside its status: a restore, and how the stored copy's test went.
export function runBadges(r) {
  let out = '';
  if (r.kind === 'restore') out += ` ${UI.badge('Restauração', 'neutral')}`;
  if (r.deep_check === 'ok') out += ` ${UI.badge('cópia testada', 'ok')}`;
  if (r.deep_check === 'failed') out += ` ${UI.badge('cópia com defeito', 'err')}`;
  if (r.deep_check === 'error') out += ` ${UI.badge('teste da cópia não concluído', 'warn')}`;
  return out;
}

function restoreLine(r) {
  const base = `${UI.formatDate(r.started_at)} · restauração em ${r.local_path || '—'}`;
  return r.error ? `${base} · ${runError(r).slice(0, 80)}` : base;
}

// Polls the run slot while work started from this page goes on; the drawer shows percent, message and log,
// and its "Cancelar" ends that work (the run id comes from the slot: the call itself answers only at the end).
function followSlot(onEnd) {
  let runId = '';
  const cancel = $('restore-stop');
  cancel?.addEventListener('click', async () => {
    if (!runId) return;
    try {
      await svc().CancelRun(runId);
      cancel.disabled = true;
      $('restore-msg').textContent = 'Cancelando…';
    } catch (e) {
      UI.toast(errText(e), 'err');
    }
  });
  const timer = setInterval(async () => {
    let p;
    try {
      p = await svc().GetProgress();
    } catch (_) {
      return;
    }
    if (!p) return;
    if (p.active && p.run_id) runId = p.run_id;
    const pct = $('restore-pct');
    if (pct) pct.textContent = `${p.percent || 0}%`;
    const msg = $('restore-msg');
    if (msg) msg.textContent = p.message || '';
    const bar = $('restore-fill');
    if (bar) bar.style.width = `${Math.max(2, p.percent || 0)}%`;
    const log = $('restore-log');
    if (log && p.log) {
      log.textContent = displayLog(p.log);
      log.scrollTop = log.scrollHeight;
    }
  }, 350);
  return () => {
    clearInterval(timer);
    if (cancel) cancel.hidden = true;
  };
}

function restoreProgressHTML(title) {
  return `<div class="box box-run" role="status"><b>${esc(title)}</b> — <span id="restore-pct">0%</span> · <span id="restore-msg">iniciando…</span>
      <button type="button" class="btn btn-sm" id="restore-stop">Cancelar</button>
      <div class="progress-bar"><div id="restore-fill" class="progress-fill" style="width:2%"></div></div></div>
    <pre id="restore-log" class="log live" aria-live="polite"></pre>`;
}

export function openRestoreDrawer(run) {
  if (!run) return;
  const zip = String(run.remote_key || '').toLowerCase().endsWith('.zip');
  const job = cache.jobs.find((j) => j.id === run.job_id);
  const body = `<form id="df" autocomplete="off" onsubmit="return false">
    <p class="hint">Backup de ${esc(UI.formatDate(run.started_at))} · <code>${esc(run.remote_key)}</code></p>
    ${UI.field('Banco a criar', input('target', '', 'required placeholder="/var/lib/firebird/data/restaurado.fdb" class="mono"'),
      'Caminho completo neste computador (o banco é criado com outro nome ao lado e só recebe este nome quando termina), ou <code>servidor/porta:caminho</code> no servidor de uma conexão salva (um banco inacabado lá é apagado).')}
    ${checkbox('replace', false, 'Substituir o banco se ele já existir')}
    ${UI.field('Tamanho de página', `<select name="page_size"><option value="0">O do backup</option><option>4096</option><option>8192</option><option>16384</option><option>32768</option></select>`)}
    ${zip ? UI.field('Senha do arquivo ZIP', '<input type="password" name="archive_password" autocomplete="off">', job && job.archive_password_ref ? 'Deixe vazio para usar a senha salva no job.' : 'O job não tem senha salva: digite a senha do arquivo.') : ''}
    <p id="restore-error" class="field-error" role="alert" hidden></p>
    <div id="restore-progress"></div>
  </form>`;
  UI.openDrawer({
    kicker: 'Histórico · restaurar',
    title: `Restaurar · ${job ? job.name || job.id : run.job_id}`,
    bodyHTML: body,
    footHTML: '<button type="button" class="btn" id="restore-cancel">Fechar</button><button type="button" class="btn btn-primary" id="restore-go">Restaurar</button>',
  });
  $('restore-cancel').addEventListener('click', UI.closeDrawer);
  $('restore-go').addEventListener('click', () => startRestore(run));
}

async function startRestore(run) {
  const target = fv('target').trim();
  const replace = fc('replace');
  const err = $('restore-error');
  err.hidden = true;
  if (!target.startsWith('/') && !/^[A-Za-z0-9._-]{2,}(\/\d{1,5})?:.+/.test(target)) {
    err.textContent = 'Informe o caminho completo do arquivo do banco (começando por /) ou servidor/porta:caminho.';
    err.hidden = false;
    return;
  }
  if (replace) {
    const sure = await UI.confirm(`O banco “${target}” será substituído pela cópia de ${UI.formatDate(run.started_at)}. Substituir?`, {
      okLabel: 'Substituir',
    });
    if (!sure) return;
  }
  const go = $('restore-go');
  go.disabled = true;
  $('restore-progress').innerHTML = restoreProgressHTML('Restaurando');
  const stop = followSlot();
  try {
    const rec = await svc().RestoreRun({
      run_id: run.id,
      target,
      replace,
      page_size: parseInt(fv('page_size'), 10) || 0,
      archive_password: fv('archive_password'),
    });
    stop();
    $('restore-msg').textContent = 'Restauração concluída';
    $('restore-pct').textContent = '100%';
    $('restore-fill').style.width = '100%';
    if (rec && rec.log) $('restore-log').textContent = displayLog(rec.log);
    UI.toast(`Banco restaurado em ${target}`, 'ok');
  } catch (e) {
    stop();
    err.textContent = errText(e);
    err.hidden = false;
    $('restore-msg').textContent = 'Restauração falhou';
  } finally {
    go.disabled = false;
    await refreshQuietly();
    if (isOpen('history')) renderHistory();
  }
}

export async function runDeepCheck(run) {
  if (!run) return;
  UI.openDrawer({
    kicker: 'Histórico · testar cópia',
    title: `Testar a cópia guardada · ${run.job_id}`,
    bodyHTML: `<p class="hint">A cópia é baixada do destino, conferida, descompactada e restaurada num banco temporário; as tabelas são comparadas com o que o backup gravou.</p>
      <p id="restore-error" class="field-error" role="alert" hidden></p>${restoreProgressHTML('Testando a cópia')}`,
    footHTML: '<button type="button" class="btn btn-primary" id="restore-cancel">Fechar</button>',
  });
  $('restore-cancel').addEventListener('click', UI.closeDrawer);
  const stop = followSlot();
  try {
    await svc().DeepCheckRun(run.id, '');
    stop();
    $('restore-msg').textContent = 'Cópia testada: restaurada e conferida';
    $('restore-pct').textContent = '100%';
    UI.toast('Cópia testada', 'ok');
  } catch (e) {
    stop();
    const err = $('restore-error');
    err.textContent = errText(e);
    err.hidden = false;
    $('restore-msg').textContent = 'Teste da cópia falhou';
  } finally {
    await refreshQuietly();
    if (isOpen('history')) renderHistory();
  }
}
