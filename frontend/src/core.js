// The shell shared by every screen: the bridge, the cache of records, navigation, the field rules and
// the form helpers.
import { UI } from './ui.js';
import { renderFirebird } from './connections.js';
import { renderCloud } from './destinations.js';
import { renderHistory } from './history.js';
import { renderCopies } from './copies.js';
import { refreshJobRuns, renderHome } from './home.js';
import { renderJobs } from './jobs.js';
import { renderSettings } from './settings.js';

export const hasDOM = typeof document !== 'undefined';
export const $ = (id) => document.getElementById(id);
export const esc = UI.esc;

// ---------------------------------------------------------------------------------------------
// Shell: cache, bridge, navigation

export const cache = { fb: [], cloud: [], jobs: [], runs: [], jobRuns: {}, scheduler: null };

// When scheduled backups run, as true for the way this program was started (the window in the tray,
// the pages of a headless service, or another process that schedules for this data folder).
export function scheduleWhereText(st = cache.scheduler) {
  if (!st) return '';
  if (!st.running) {
    return st.message
      ? `Os backups agendados não rodam neste processo: ${st.message}.`
      : 'O agendador não está ativo neste processo: os backups só rodam quando você clicar em “Executar agora”.';
  }
  if (st.shell === 'window') {
    return `Os backups agendados rodam enquanto o Tarnwell estiver aberto ou na bandeja (marque “${TEXTS.startWith}” nas Preferências); se encerrar pelo ícone, eles não disparam.`;
  }
  return 'Os backups agendados rodam enquanto este serviço (tarnwell --headless) estiver em execução neste computador, com ou sem estas páginas abertas.';
}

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

export let RULES = {};
export function setRules(rules) {
  RULES = rules && typeof rules === 'object' ? rules : {};
}
export const ruleOf = (table, key) => (RULES[table] && RULES[table][key]) || {};
// A rule's sentence as a form shows it: capitalised, with its full stop.
export const sentence = (text) => (text ? `${text.charAt(0).toUpperCase()}${text.slice(1)}.` : '');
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

export const chars = (s) => [...String(s ?? '')].length;

export function checkName(errors, table, field, value, required = true) {
  const max = maxChars(table, field);
  if (required && !String(value ?? '').trim()) errors[field] = 'Informe um nome.';
  else if (max && chars(value) > max) errors[field] = `${sentence(ruleOf(table, field).message).slice(0, -1)} (tem ${chars(value)}).`;
}

export function checkID(errors, table, value, { isNew, taken, what }) {
  if (!isNew) return;
  const rule = ruleOf(table, 'id');
  if (!value) errors.id = 'Informe um ID.';
  else if (rule.pattern && !new RegExp(rule.pattern).test(value)) errors.id = sentence(rule.message);
  else if (taken.includes(value)) errors.id = `Já existe ${what} com o ID “${value}”.`;
}

// A whole number within the rule's range, or its sentence; an empty field is left to the form's default.
export function checkRange(errors, table, field, text) {
  const t = String(text ?? '').trim();
  const rule = ruleOf(table, field);
  if (t === '' || rule.min === undefined) return;
  const n = Number(t);
  if (!Number.isInteger(n) || n < rule.min || n > rule.max) errors[field] = sentence(rule.message);
}

export function checkPattern(errors, table, field, text) {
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
  // 0 is no limit; anything else keeps to the rule's range.
  for (const field of ['max_upload_kbps', 'max_download_kbps']) {
    if (Number(v[field] ?? 0) !== 0) checkRange(errors, 'cloud_profiles', field, v[field]);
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
export function bindIdFromName(f) {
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
  // Each job's own runs too: a job card opened straight after the load says how its last backup went.
  await refreshJobRuns();
  try {
    cache.scheduler = (await s.GetSchedulerStatus()) || null;
  } catch (_) {
    cache.scheduler = null;
  }
  const where = $('help-schedule-where');
  if (where) where.textContent = scheduleWhereText();
  updateBadges();
}

export function updateBadges() {
  $('badge-fb').textContent = String(cache.fb.length);
  $('badge-cloud').textContent = String(cache.cloud.length);
  $('badge-jobs').textContent = String(cache.jobs.length);
}

export const VIEWS = {
  home: () => renderHome(),
  firebird: () => renderFirebird(),
  cloud: () => renderCloud(),
  jobs: () => renderJobs(),
  history: () => renderHistory(),
  copies: () => renderCopies(),
  settings: () => renderSettings(),
  help: () => {},
};

export let currentView = '';

export function goView(name) {
  document.querySelectorAll('#main-nav .nav-item').forEach((b) => b.classList.toggle('active', b.dataset.view === name));
  document.querySelectorAll('#main-content .view').forEach((s) => s.classList.toggle('active', s.id === `view-${name}`));
  currentView = name;
  const render = VIEWS[name];
  if (render) render();
}

export const isOpen = (name) => currentView === name && $(`view-${name}`)?.classList.contains('active');

export function isLocalProvider(p) {
  return String(p ?? '').toLowerCase() === 'local';
}

// The text of a failed call for a person: the service's sentence (it names the common causes itself).
export const errText = (e) => UI.errorSentence((e && e.message) || String(e));
// A run's error as a person reads it: the common cause when the run told it, else its own text.
export const runError = (r) => r.hint || r.error || '';
