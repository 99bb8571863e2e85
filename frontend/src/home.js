// Home: the banner, the jobs that need a look, the recent runs; schedules in words.
import { UI } from './ui.js';
import { $, cache, esc, goView, isOpen, runError, svc } from './core.js';
import { openRunLog } from './history.js';
import { nameOf } from './jobs.js';
import { isIncremental, planNextText, planText } from './levels.js';
import { schedulerStatusText } from './settings.js';

// ---------------------------------------------------------------------------------------------
// Home

// ---------------------------------------------------------------------------------------------
// Schedules in words and their next times

export const DAY_PLURAL = ['Domingos', 'Segundas', 'Terças', 'Quartas', 'Quintas', 'Sextas', 'Sábados'];
export const DAY_SHORT = ['Dom', 'Seg', 'Ter', 'Qua', 'Qui', 'Sex', 'Sáb'];
export const two = (n) => String(n).padStart(2, '0');
export const listPT = (xs) => (xs.length < 2 ? xs.join('') : `${xs.slice(0, -1).join(', ')} e ${xs.at(-1)}`);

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
export const nextCache = new Map();
export async function nextRuns(expr, n = 1, from = '') {
  const key = `${expr}|${n}|${from}`;
  const hit = nextCache.get(key);
  if (hit && Date.now() - hit.at < 60000) return hit.value;
  const value = (await svc().NextRuns(expr, n, from)) || { times: [], zone: '' };
  nextCache.set(key, { at: Date.now(), value });
  return value;
}

export async function nextRunText(expr) {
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

export const jobName = (id) => nameOf(cache.jobs, id);
// How long ago, in the words one says it: "há 5 min", "há 3 h", "há 2 dias".
export function ageText(iso, now = Date.now()) {
  const t = new Date(iso).getTime();
  if (Number.isNaN(t)) return '';
  const min = Math.max(0, Math.round((now - t) / 60000));
  if (min < 1) return 'agora há pouco';
  if (min < 60) return `há ${min} min`;
  const h = Math.round(min / 60);
  if (h < 48) return `há ${h} h`;
  return `há ${Math.round(h / 24)} dias`;
}

export const isFailed = (status) => String(status ?? '').startsWith('failed');
// A run whose copy is at the job's main destination: a success, or a partial run that saved it there.
export const hasCopy = (r) => r.status === 'success' || (r.status === 'partial' && Boolean(r.remote_key));

// The state Home shows for a job: failed (last run failed), late (no success since a scheduled time
// passed, an hour of grace), running, ok, never (no run yet), off (paused).
export async function jobHealth(job, allRuns, now = Date.now()) {
  // A restore says nothing of the job's backups, and a run the user stopped is neither good nor bad.
  const runs = allRuns.filter((r) => !r.kind && r.status !== 'cancelled');
  const last = runs[0];
  if (last && last.status === 'running') return { kind: 'running', last };
  if (last && isFailed(last.status)) return { kind: 'failed', last };
  if (last && last.status === 'partial') return { kind: 'partial', last };
  if (!job.enabled) return { kind: 'off', last };
  const success = runs.find((r) => r.status === 'success');
  // An incremental job is late when no level ran since the first of its levels' times after the last success.
  const schedules = (isIncremental(job) ? (job.levels || []).map((l) => l.schedule) : [job.schedule]).filter((e) =>
    String(e ?? '').trim(),
  );
  let firstDue = '';
  for (const expr of success ? schedules : []) {
    try {
      const r = await nextRuns(expr, 1, success.finished_at || success.started_at);
      const t = r.times?.[0];
      if (t && (!firstDue || new Date(t) < new Date(firstDue))) firstDue = t;
    } catch (_) {
      /* a schedule the service refuses shows in the scheduler line */
    }
  }
  if (firstDue && new Date(firstDue).getTime() + 3600000 < now) return { kind: 'late', last, due: firstDue };
  return { kind: last ? 'ok' : 'never', last };
}

// What Home and the cards say of when a job runs: its schedule, or its plan of levels.
const scheduleWords = (job) =>
  isIncremental(job) ? planText(job.levels) : job.schedule ? describeCron(job.schedule) || job.schedule : 'Manual';
const nextText = (job) => (isIncremental(job) ? planNextText(job.levels) : nextRunText(job.schedule));

export const HEALTH_ORDER = { alarm: -1, failed: 0, partial: 0.5, late: 1, running: 2, never: 3, ok: 4, off: 5 };

// The jobs the service holds in alarm (no success for their alarm_after_hours), by job id.
export async function alarmsByJob() {
  try {
    const list = (await svc().GetAlarms()) || [];
    return Object.fromEntries(list.map((a) => [a.job_id, a]));
  } catch (_) {
    return {};
  }
}

export function runRow(r) {
  const what = r.kind === 'restore' ? `restauração em ${r.local_path || '—'}` : r.remote_key || '—';
  const sub = `${UI.formatDate(r.started_at)} · ${r.status === 'success' ? what : runError(r) || '—'}`;
  return `<div class="run-row" data-run="${esc(r.id)}" title="Ver log" role="button" tabindex="0">
    <div class="run-main"><b>${esc(jobName(r.job_id))}</b><small>${esc(sub)}</small></div>${UI.runChip(r)}</div>`;
}

export function bindRunRows(root) {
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
  // Once set up, Home is about the backups: each job's last good copy below takes the steps' place.
  $('setup-wizard').hidden = allDone;
  $('home-title').textContent = allDone ? 'Seus backups' : 'Bem-vindo';
  $('home-lead').textContent = allDone
    ? 'O último backup bom de cada job e o que precisa de atenção.'
    : 'Configure em poucos passos. Não precisa de Firebird instalado para montar o ambiente.';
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

export let homeJobsSeq = 0;

// Each job with its last result; the ones that need attention first, in red, under a banner.
export async function renderHomeJobs() {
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
    rows.push({ job: j, health, next: j.enabled ? await nextText(j) : '' });
  }
  if (seq !== homeJobsSeq) return;
  rows.sort((a, b) => HEALTH_ORDER[a.health.kind] - HEALTH_ORDER[b.health.kind]);
  const inAlarm = rows.filter((r) => r.health.kind === 'alarm').length;
  const failed = rows.filter((r) => r.health.kind === 'failed').length;
  const late = rows.filter((r) => r.health.kind === 'late').length;
  const partial = rows.filter((r) => r.health.kind === 'partial').length;
  const parts = [];
  if (inAlarm) parts.push(inAlarm === 1 ? '1 backup em alerta: sem sucesso há horas demais' : `${inAlarm} backups em alerta: sem sucesso há horas demais`);
  if (failed) parts.push(failed === 1 ? '1 backup falhou na última execução' : `${failed} backups falharam na última execução`);
  if (partial) parts.push(partial === 1 ? '1 backup guardado só em parte dos destinos' : `${partial} backups guardados só em parte dos destinos`);
  if (late) parts.push(late === 1 ? '1 backup sem sucesso no horário agendado' : `${late} backups sem sucesso no horário agendado`);
  banner.textContent = parts.join(' · ');
  banner.hidden = parts.length === 0;
  const chip = {
    alarm: () => UI.badge('Em alerta', 'err'),
    failed: () => UI.badge('Falhou', 'err'),
    partial: () => UI.badge('Parcial', 'warn'),
    late: () => UI.badge('Atrasado', 'err'),
    running: () => UI.badge('Executando', 'run'),
    ok: () => UI.badge('Sucesso', 'ok'),
    never: () => UI.badge('Nunca executado', 'neutral'),
    off: () => UI.badge('Pausado', 'warn'),
  };
  box.innerHTML = rows
    .map(({ job, health, next }) => {
      const bad = health.kind === 'failed' || health.kind === 'partial' || health.kind === 'late' || health.kind === 'alarm';
      const lines = [];
      if (health.kind === 'alarm') {
        const a = health.alarm;
        lines.push(`sem backup com sucesso há mais de ${a.after_hours} h${a.last_success_at ? ` (último: ${UI.formatDate(a.last_success_at)})` : ''}`);
      }
      const good = (runsByJob[job.id] || []).find((r) => !r.kind && r.status === 'success');
      if (good) lines.push(`último backup bom: ${UI.formatDate(good.finished_at || good.started_at)} (${ageText(good.finished_at || good.started_at)})`);
      else if (health.last) lines.push('nenhum backup bom ainda');
      if (health.last && health.last !== good) lines.push(`última execução: ${UI.formatDate(health.last.started_at)}`);
      if ((health.kind === 'failed' || health.kind === 'partial') && health.last.error) lines.push(runError(health.last));
      if (health.kind === 'late') lines.push(`sem sucesso desde o horário de ${UI.formatDate(health.due)}`);
      if (next) lines.push(next);
      lines.push(scheduleWords(job));
      return `<div class="job-health${bad ? ' bad' : ''}" data-job="${esc(job.id)}"${health.last ? ` data-run="${esc(health.last.id)}" role="button" tabindex="0" title="Ver log"` : ''}>
        <div class="run-main"><b>${esc(job.name || job.id)}</b><small>${esc(lines.join(' · '))}</small></div>${chip[health.kind]()}</div>`;
    })
    .join('');
  box.querySelectorAll('.job-health[data-run]').forEach((row) => row.addEventListener('click', () => openRunLog(row.dataset.run)));
}

// Home says so only when something is wrong with scheduling: jobs left out, or another process schedules.
export async function showHomeScheduler() {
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

export function redrawHomeIfOpen() {
  if (isOpen('home')) renderHome();
}
