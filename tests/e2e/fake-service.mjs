// PAGE-DEVELOPMENT FIXTURE — not the program's service and not a stand-in for it in any test
// that claims to prove the program. It serves frontend/src plus a /runtime.js whose
// Call.ByName answers from an in-memory model shaped like the service's method list, so the
// pages can be driven in a browser before (and besides) `tarnwell --headless`.
// Only edge.test.mjs uses it, for states the real program cannot be put into on demand;
// the user scenarios (pages.test.mjs) always run against `tarnwell --headless`.
//
// Run alone: node tests/e2e/fake-service.mjs [port]   (prints the page address)

import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { awsSetupLocal } from '../../frontend/src/aws-help.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = path.resolve(here, '../../frontend/src');
const UPLOT_DIST = path.resolve(here, '../../frontend/node_modules/uplot/dist');
const SERVICE = 'tarnwell/internal/gui.BackupService.';
const DEFAULT_TEMPLATE = '{prefix}/{customer}/{database}/{yyyy}/{mm}/{dd}/{job_name}_{HHmmss}.fbk';

// The transport of this fixture: one POST per call, the launch token in a header.
const RUNTIME_JS = `const token = new URLSearchParams(location.search).get('token') || '';
export const Call = {
  async ByName(name, ...args) {
    const r = await fetch('/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tarnwell-Token': token },
      body: JSON.stringify({ name, args }),
    });
    const body = await r.json();
    if (!r.ok || typeof body.error === 'string') {
      const err = new Error(body.error || ('HTTP ' + r.status));
      err.kind = body.kind || 'error';
      err.field = body.field || '';
      throw err;
    }
    return body.result === undefined ? null : body.result;
  },
};
`;

const MIME = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

// A refusal with the kind and field the service gives it (the pages decide by those, never by the text).
class Fail extends Error {
  constructor(msg, field = '') {
    super(msg);
    this.field = field;
  }
}
const fail = (msg, field = '') => {
  throw new Fail(msg, field);
};
const q = (s) => JSON.stringify(String(s));
const nowISO = () => new Date().toISOString();
// Unreferenced: a pending fake delay never keeps the test process alive after the server closed.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms).unref());

export class FakeModel {
  constructor({ fbPassword = 'masterkey', runStepMs = 180 } = {}) {
    this.fbPassword = fbPassword;
    this.runStepMs = runStepMs;
    this.dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-fake-'));
    this.config = {
      app: { staging_dir: '', log_level: 'info', timezone: 'America/Sao_Paulo', history_keep: 100, start_with_windows: false,
        start_minimized: true, check_updates: null, auto_install_updates: false, update_base_url: '', mail_report_enabled: false, mail_report_url: '', default_path_template: '' },
      firebird_profiles: [],
      cloud_profiles: [],
      backup_jobs: [],
      notifications: { smtp: { host: '', port: 0, security: '', user: '', password_ref: '', from: '', to: [] }, webhooks: [], notify_on: '' },
    };
    this.secrets = new Map();
    this.alarms = [];
    this.runs = [];
    this.progress = this.emptyProgress();
    this.running = false;
    this.mails = [];
    this.pending = new Map();
    this.pickAnswer = '';
    this.hangTests = false; // a connection test that never answers in time
    this.callDelayMs = {}; // method name → extra wait before it answers
    this.calls = [];
  }

  emptyProgress() {
    return { stage: '', percent: 0, message: '', run_id: '', job_id: '', log: '', status: '', active: false };
  }

  // Lists the configuration holds empty cross as null, as the service sends them.
  list(xs) {
    return xs.length ? structuredClone(xs) : null;
  }

  async call(method, args) {
    this.calls.push(method);
    const fn = this[`m_${method}`];
    if (!fn) fail(`método desconhecido: ${method}`);
    if (this.callDelayMs[method]) await sleep(this.callDelayMs[method]);
    return fn.apply(this, args);
  }

  // Preferences and facts
  m_GetConfig() {
    return structuredClone({ ...this.config, firebird_profiles: this.list(this.config.firebird_profiles),
      cloud_profiles: this.list(this.config.cloud_profiles), backup_jobs: this.list(this.config.backup_jobs) });
  }
  m_SaveAppSettings(s) {
    const app = { ...s };
    app.default_path_template = String(app.default_path_template ?? '').trim();
    if (app.default_path_template) this.checkTemplate(app.default_path_template);
    let keep = Number(app.history_keep) || 0;
    if (keep <= 0) keep = 100;
    if (keep > 10000) keep = 10000;
    app.history_keep = keep;
    this.config.app = app;
    this.runs = this.runs.slice(0, keep);
  }
  m_ConfigPath() {
    return path.join(this.dataDir, 'config.yaml');
  }
  m_AppVersion() {
    return '1.3.1';
  }
  // The program's own rules (the fixture keeps no copy): read from the built tarnwell.
  m_FieldRules() {
    if (!process.env.TARNWELL_BIN) fail('TARNWELL_BIN must name the built tarnwell');
    return JSON.parse(execFileSync(process.env.TARNWELL_BIN, ['config', 'rules'], { encoding: 'utf8' }));
  }
  async m_CheckForUpdates() {
    const base = String(this.config.app.update_base_url || '').trim().replace(/\/+$/, '');
    const res = { update_available: false, current_version: '1.3.1', latest_version: '', notes: '', setup_url: '', sha256: '', size: 0,
      channel: '', checked_at: new Date().toISOString().replace(/\.\d+Z$/, 'Z'), message: '', disabled: false };
    if (!base) return { ...res, disabled: true, message: 'Canal de atualização não configurado (UPDATE_BASE_URL).' };
    let m;
    try {
      const r = await fetch(`${base}/latest.json`);
      if (r.status !== 200) fail(`manifesto HTTP ${r.status}: ${(await r.text()).slice(0, 512).trim()}`);
      m = await r.json();
    } catch (e) {
      if (e instanceof Fail) throw e;
      fail(`baixar manifesto: ${e.message}`);
    }
    const parts = (v) => String(v).replace(/^v/i, '').split(/[-+]/)[0].split('.').map((x) => Number(x) || 0);
    const [a, b] = [parts(m.version), parts('1.3.1')];
    let cmp = 0;
    for (let i = 0; i < 3 && !cmp; i++) cmp = Math.sign((a[i] || 0) - (b[i] || 0));
    return { ...res, update_available: cmp > 0, latest_version: m.version, notes: m.notes || '', channel: m.channel || '',
      setup_url: m.windows?.setup_url || '', sha256: m.windows?.sha256 || '', size: m.windows?.size || 0,
      message: cmp > 0 ? `Nova versão ${m.version} disponível (atual: 1.3.1).` : 'Você já está na versão mais recente.' };
  }
  m_ApplyUpdate() {
    fail('instalar atualização só é possível no Windows');
  }
  m_GetMailStatus() {
    return { enabled: Boolean(this.config.app.mail_report_enabled), emails: [...this.mails], has_token: this.mails.length > 0 };
  }
  m_RegisterMail(email) {
    const id = `pend-${crypto.randomUUID().slice(0, 8)}`;
    this.pending.set(id, email);
    return id;
  }
  m_ConfirmMail(id, code) {
    if (!this.pending.has(id)) fail('cadastro pendente não encontrado');
    if (code !== '123456') fail('código inválido');
    this.mails.push(this.pending.get(id));
    this.pending.delete(id);
  }
  m_RemoveMail(email) {
    this.mails = this.mails.filter((m) => m !== email);
  }

  // Connections
  m_ListFirebirdProfiles() {
    return this.list(this.config.firebird_profiles);
  }
  // As the service: a record from "Novo…" never replaces one with its id.
  checkNew(isNew, list, id, what) {
    if (!isNew) return;
    if (!/^[a-z0-9_-]{1,64}$/.test(id)) fail(`ID: use só letras minúsculas, números, _ e - (até 64)`, 'id');
    if (list.some((x) => x.id === id)) fail(`já existe ${what} com o ID ${q(id)}`, 'id');
  }
  checkName(name, label) {
    if ([...String(name ?? '')].length > 60) fail(`${label} pode ter no máximo 60 caracteres`);
  }
  checkTemplate(t) {
    this.m_PathPreview(t);
  }
  m_SaveFirebirdProfile({ profile, password, is_new: isNew }) {
    const p = { ...profile };
    if (!p.id) fail('id do perfil é obrigatório');
    if (p.port < 0 || p.port > 65535) fail('porta: use um número de 1 a 65535', 'port');
    if (!String(p.database ?? '').trim()) fail('o arquivo da base é obrigatório');
    this.checkName(p.name, 'o nome da conexão');
    this.checkNew(isNew, this.config.firebird_profiles, p.id, 'uma conexão');
    if (!p.port) p.port = 3050;
    if (!p.auth_plugin) p.auth_plugin = 'Srp256';
    if (!p.password_ref) p.password_ref = `fb/${p.id}/password`;
    upsert(this.config.firebird_profiles, p);
    if (password) this.secrets.set(p.password_ref, password);
  }
  m_DeleteFirebirdProfile(id) {
    if (!id) fail('id do perfil é obrigatório');
    const job = this.config.backup_jobs.find((j) => j.firebird_profile_id === id);
    if (job) fail(`conexão ${q(id)} está em uso pelo job ${q(job.name)} — remova ou altere o job antes`);
    const before = this.config.firebird_profiles.length;
    this.config.firebird_profiles = this.config.firebird_profiles.filter((p) => p.id !== id);
    if (before === this.config.firebird_profiles.length) fail(`conexão ${q(id)} não encontrada`);
  }
  m_FirebirdSecretStatus(id) {
    const p = this.config.firebird_profiles.find((x) => x.id === id);
    return { has_password: Boolean(p && p.password_ref && this.secrets.has(p.password_ref)), has_access_key: false, has_secret_key: false, has_archive_password: false };
  }
  async m_TestFirebird(id) {
    await sleep(this.hangTests ? 60000 : 300);
    const p = this.config.firebird_profiles.find((x) => x.id === id);
    if (!p) return { ok: false, title: 'Falha no teste', message: `conexão ${q(id)} não encontrada`, hint: '', log: `conexão ${q(id)} não encontrada` };
    const pwd = this.secrets.get(p.password_ref);
    if (pwd !== this.fbPassword) {
      const raw = 'gbak: ERROR:Your user name and password are not defined. Ask your database administrator to set up a Firebird login.\ngbak:Exiting before completion due to errors';
      return { ok: false, title: 'Usuário ou senha inválidos', message: 'Não foi possível autenticar no Firebird.',
        hint: 'Confira usuário, senha e plugin de autenticação (Srp256 / Legacy).', log: `$ gbak -b -m ${p.host}/${p.port}:${p.database} (stdout)\n${raw}` };
    }
    return { ok: true, title: 'Conexão OK', message: 'Firebird respondeu e a autenticação foi aceita.',
      hint: 'O teste usou backup só de metadados (rápido) — a base está acessível.', log: '' };
  }

  // Destinations
  m_ListCloudProfiles() {
    return this.list(this.config.cloud_profiles);
  }
  m_SaveCloudProfile({ profile, access_key: ak, secret_key: sk, is_new: isNew }) {
    const p = { ...profile };
    if (!p.id) fail('id do destino é obrigatório');
    this.checkName(p.name, 'o nome do destino');
    if (String(p.provider).toLowerCase() === 'local') {
      if (!String(p.base_path || '').trim()) fail('pasta local é obrigatória');
      if (!path.isAbsolute(String(p.base_path).trim())) fail('a pasta local precisa ser um caminho absoluto (por exemplo /srv/backups)');
      Object.assign(p, { provider: 'local', endpoint: '', region: '', bucket: '', path_style: false, access_key_ref: '', secret_ref: '' });
    } else {
      if (!p.access_key_ref) p.access_key_ref = `cloud/${p.id}/access_key`;
      if (!p.secret_ref) p.secret_ref = `cloud/${p.id}/secret_key`;
      if (!String(p.bucket ?? '').trim()) fail('o nome do bucket é obrigatório');
    }
    this.checkNew(isNew, this.config.cloud_profiles, p.id, 'um destino');
    upsert(this.config.cloud_profiles, p);
    if (p.provider !== 'local' && ak && sk) {
      this.secrets.set(p.access_key_ref, ak);
      this.secrets.set(p.secret_ref, sk);
    }
  }
  m_DeleteCloudProfile(id) {
    if (!id) fail('id do destino é obrigatório');
    const job = this.config.backup_jobs.find((j) => j.cloud_profile_id === id);
    if (job) fail(`destino ${q(id)} está em uso pelo job ${q(job.name)} — remova ou altere o job antes`);
    const before = this.config.cloud_profiles.length;
    this.config.cloud_profiles = this.config.cloud_profiles.filter((p) => p.id !== id);
    if (before === this.config.cloud_profiles.length) fail(`destino ${q(id)} não encontrado`);
  }
  hasKeys(p) {
    return this.secrets.has(p.access_key_ref) && this.secrets.has(p.secret_ref);
  }
  m_CloudSecretStatus(id) {
    const p = this.config.cloud_profiles.find((x) => x.id === id);
    const st = { has_password: false, has_access_key: false, has_secret_key: false, has_archive_password: false };
    if (!p) return st;
    if (p.provider === 'local') {
      try {
        fs.mkdirSync(p.base_path, { recursive: true });
        st.has_access_key = st.has_secret_key = true;
      } catch (_) {
        /* an unusable folder reads as false */
      }
      return st;
    }
    st.has_access_key = Boolean(p.access_key_ref) && this.hasKeys(p);
    st.has_secret_key = Boolean(p.secret_ref) && this.hasKeys(p);
    return st;
  }
  async m_TestCloud(id) {
    await sleep(250);
    const p = this.config.cloud_profiles.find((x) => x.id === id);
    const local = p && p.provider === 'local';
    const failWith = (err) => ({ ok: false, title: 'Falha no destino', message: err,
      hint: local ? 'Confira se a pasta existe e se o app tem permissão de escrita.' : 'Confira endpoint, bucket, região e as chaves de acesso.', log: err });
    if (!p) return failWith(`destino ${q(id)} não encontrado`);
    if (local) {
      try {
        const probe = path.join(p.base_path, '.probe', `probe-${Date.now()}.txt`);
        fs.mkdirSync(path.dirname(probe), { recursive: true });
        fs.writeFileSync(probe, 'probe');
        fs.rmSync(probe);
      } catch (e) {
        return failWith(e.message);
      }
      return { ok: true, title: 'Pasta OK', message: 'A pasta aceitou gravação e remoção de um arquivo de teste.',
        hint: 'Os backups serão salvos nesta pasta com a estrutura do template do job.', log: '' };
    }
    if (!this.hasKeys(p)) return failWith('sem credenciais para o destino');
    return { ok: true, title: 'Destino OK', message: 'Upload de teste no bucket funcionou.', hint: '', log: '' };
  }
  m_GetAWSSetupLinks(bucket, region, prefix) {
    return awsSetupLocal(bucket, region, prefix);
  }

  // Jobs
  m_ListJobs() {
    return this.list(this.config.backup_jobs);
  }
  m_GetJob(id) {
    return structuredClone(this.config.backup_jobs.find((j) => j.id === id) || fail(`job ${q(id)} não encontrado`));
  }
  m_SaveJob({ job, archive_password: pwd, clear_archive_password: clear, is_new: isNew }) {
    const j = { ...job };
    if (!j.id) fail('id do job é obrigatório');
    if (!j.path_template) j.path_template = this.m_DefaultPathTemplate();
    this.checkName(j.name, 'o nome do backup');
    this.checkName(j.customer, 'o cliente');
    if (j.retention_count < 0 || j.retention_count > 1000) fail('retenção inválida: mantenha de 1 a 1000 backups');
    if (j.retry_count < 0 || j.retry_count > 10) fail('tentativas inválidas: use de 1 a 10');
    if (j.retry_interval_sec < 0 || j.retry_interval_sec > 86400) fail('intervalo entre tentativas inválido: use de 1 a 86400 segundos');
    for (const w of [j.allowed_window_start, j.allowed_window_end]) {
      if (w && !/^([01]\d|2[0-3]):[0-5]\d$/.test(w)) fail(`janela inválida ${q(w)}: use HH:MM, como 22:00`);
    }
    if (Boolean(j.allowed_window_start) !== Boolean(j.allowed_window_end)) fail('janela incompleta: informe início e fim, ou deixe os dois vazios');
    this.checkTemplate(j.path_template);
    if (String(j.schedule ?? '').trim()) {
      try {
        parseCron(j.schedule);
      } catch (e) {
        fail(`agendamento inválido: ${e.message}`, 'schedule');
      }
    }
    this.checkNew(isNew, this.config.backup_jobs, j.id, 'um backup');
    if (!this.config.firebird_profiles.some((p) => p.id === j.firebird_profile_id)) fail(`conexão ${q(j.firebird_profile_id)} não encontrada`);
    if (!this.config.cloud_profiles.some((p) => p.id === j.cloud_profile_id)) fail(`destino ${q(j.cloud_profile_id)} não encontrado`);
    const old = this.config.backup_jobs.find((x) => x.id === j.id);
    if (old && !j.archive_password_ref) j.archive_password_ref = old.archive_password_ref;
    if (clear) {
      if (j.archive_password_ref) this.secrets.delete(j.archive_password_ref);
      j.archive_password_ref = '';
    } else if (String(pwd || '').trim()) {
      j.compress = true;
      if (!j.archive_password_ref) j.archive_password_ref = `job/${j.id}/archive_password`;
      this.secrets.set(j.archive_password_ref, String(pwd).trim());
    }
    upsert(this.config.backup_jobs, j);
  }
  m_DeleteJob(id) {
    const before = this.config.backup_jobs.length;
    this.config.backup_jobs = this.config.backup_jobs.filter((j) => j.id !== id);
    if (before === this.config.backup_jobs.length) fail(`job ${q(id)} não encontrado`);
  }
  m_JobArchivePasswordStatus(id) {
    const j = this.config.backup_jobs.find((x) => x.id === id);
    return { has_password: false, has_access_key: false, has_secret_key: false, has_archive_password: Boolean(j && this.secrets.has(j.archive_password_ref)) };
  }
  m_DefaultPathTemplate() {
    return String(this.config.app.default_path_template ?? '').trim() || DEFAULT_TEMPLATE;
  }
  m_NextRuns(expr, n, from) {
    let fields;
    try {
      fields = parseCron(expr);
    } catch (e) {
      fail(`agendamento inválido: ${e.message}`);
    }
    const start = from ? new Date(from) : new Date(this.now());
    const times = [];
    let t = start;
    for (let i = 0; i < Math.min(Math.max(n || 1, 1), 20); i++) {
      t = nextCron(fields, t);
      if (!t) break;
      times.push(saoPaulo(t));
    }
    return { times, zone: 'America/Sao_Paulo' };
  }
  now() {
    return Date.now();
  }
  m_PathPreview(template) {
    if (!String(template).trim()) fail('template vazio');
    const vals = { prefix: 'firebird', customer: 'cliente', database: 'ERP', yyyy: '2026', mm: '06', dd: '01', job_name: 'diario', HHmmss: '023000', timestamp: '20260601_023000' };
    const out = String(template).replace(/\{([A-Za-z_]+)\}/g, (m, k) => (k in vals ? vals[k] : m));
    if (out.includes('{')) {
      const names = [...new Set(out.match(/\{[^{}]*\}?/g) || [])].join(', ');
      fail(`marcador desconhecido no caminho: ${names}. Use {prefix}, {customer}, {database}, {job_name}, {hostname}, {yyyy}, {mm}, {dd}, {HH}, {mmss}, {HHmmss} ou {timestamp}`, 'path_template');
    }
    return out;
  }
  m_CronPresets() {
    return { manual: '', hourly: '0 * * * *', daily_2am: '0 2 * * *', daily_3am: '0 3 * * *', weekly_sun: '0 2 * * 0', weekdays_2am: '0 2 * * 1-5' };
  }

  // Runs
  async m_RunJob(jobId) {
    if (this.running) fail('já existe um backup em andamento');
    this.running = true;
    this.cancelled = false;
    this.progress = { ...this.emptyProgress(), active: true, job_id: jobId, status: 'running', message: 'Iniciando…' };
    try {
      return await this.simulateRun(jobId);
    } finally {
      this.running = false;
    }
  }
  // A run the scheduler started: it takes the slot as a page run does, with nobody waiting on RunJob.
  startScheduledRun(jobId) {
    if (this.running) fail('já existe um backup em andamento');
    this.running = true;
    this.cancelled = false;
    this.progress = { ...this.emptyProgress(), active: true, job_id: jobId, status: 'running', message: 'Iniciando…' };
    return this.simulateRun(jobId)
      .catch(() => {})
      .finally(() => {
        this.running = false;
      });
  }
  m_CancelRun(runId) {
    if (!this.running || !this.progress.active) fail('nenhum backup em andamento');
    if (runId && runId !== this.progress.run_id) fail('este backup já terminou');
    this.cancelled = true;
  }
  async simulateRun(jobId) {
    const job = this.config.backup_jobs.find((j) => j.id === jobId);
    if (!job) fail(`job ${q(jobId)} não encontrado`);
    const rec = { id: crypto.randomUUID(), job_id: jobId, started_at: nowISO(), finished_at: '0001-01-01T00:00:00Z', status: 'running' };
    this.runs.unshift(rec);
    let log = `=== Tarnwell backup ===\njob: ${job.id} (${job.name})\nrun: ${rec.id}\n`;
    // failRun: { at: stage, error, hint, postMs } makes the run fail there (hint: the service's sentence); its post-actions then take postMs while
    // the record already says it failed, as the engine records the end before the post-actions run.
    const failRun = this.failRun;
    const end = async (status, error) => {
      log += `status: ${status}\nerro: ${error}\n`;
      Object.assign(rec, { finished_at: nowISO(), status, error, hint: failRun?.hint || '', log, gbak_exit: failRun?.gbakExit || 0, size: 123456, remote_key: 'firebird/nunca/gravado.fbk' });
      Object.assign(this.progress, { active: false, status, run_id: rec.id, log, percent: this.progress.percent, message: error });
      if (failRun?.postMs) await sleep(failRun.postMs);
      Object.assign(this.progress, { percent: 100 });
      fail(error);
    };
    const step = async (stage, percent, message, lines = []) => {
      if (this.cancelled) await end('failed', 'backup cancelado pelo usuário');
      if (failRun && failRun.at === stage) await end(failRun.status || 'failed', failRun.error);
      log += lines.map((l) => `${l}\n`).join('');
      Object.assign(this.progress, { stage, percent, message, run_id: rec.id, job_id: jobId, log, status: 'running', active: true });
      // A long pre-action (preMs) ends early when the run is cancelled.
      for (let left = stage === 'pre' && this.preMs ? this.preMs : this.runStepMs; left > 0 && !this.cancelled; left -= 50) await sleep(Math.min(50, left));
    };
    // The engine's stage names and percentages.
    await step('start', 2, 'Backup iniciado', ['[pre] início']);
    for (const a of job.pre_actions || []) await step('pre', 5, 'Executando ações pré-backup...', [`[pre] ${a.label}: ${a.type} ${a.command || a.process_name || a.app_path} — ok`]);
    for (let i = 1; i <= 8; i++) await step('gbak', 25, `gbak: writing data for table T${i}`, [`gbak: writing data for table T${i}`, `gbak:    ${i * 1000} records written`]);
    if (job.post_verify) await step('verify', 55, 'Verificando integridade do .fbk...', ['verify: restore OK']);
    if (job.compress) await step('compress', 58, 'Compactando backup...', ['gzip: 123456 bytes']);
    const key = this.m_PathPreview(job.path_template || DEFAULT_TEMPLATE).replace('diario', job.name) + (job.compress ? '.gz' : '');
    await step('upload', 60, 'Salvando 0%', [`upload: ${key}`]);
    for (const a of job.post_actions || []) await step('post', 99, 'Executando ações pós-backup...', [`[post] ${a.label}: ${a.type} ${a.command || a.app_path} — ok`]);
    log += 'status: success\n';
    Object.assign(rec, { finished_at: nowISO(), status: 'success', remote_key: key, size: 123456, checksum: 'sha256:00', upload_ms: 40, log });
    Object.assign(this.progress, { active: false, status: 'success', run_id: rec.id, log, percent: 100, message: 'Concluído' });
    this.runs = this.runs.slice(0, this.config.app.history_keep || 100);
    return structuredClone(rec);
  }
  m_GetProgress() {
    return { ...this.progress };
  }
  m_GetRun(id) {
    const rec = this.runs.find((r) => r.id === id);
    if (!rec) fail('sql: no rows in result set');
    const out = structuredClone(rec);
    if (this.progress.active && this.progress.run_id === id && this.progress.log) Object.assign(out, { log: this.progress.log, status: 'running' });
    return out;
  }
  m_ListRuns(jobId, limit) {
    const n = limit > 0 ? limit : jobId ? 50 : 20;
    const out = this.runs.filter((r) => !jobId || r.job_id === jobId).slice(0, n).map(({ log, ...r }) => structuredClone(r));
    if (this.progress.active && this.progress.run_id) {
      const hit = out.find((r) => r.id === this.progress.run_id);
      if (hit) hit.status = 'running';
    }
    return out.length ? out : null;
  }
  m_VerifyRun(id) {
    const rec = this.runs.find((r) => r.id === id);
    if (!rec) fail('sql: no rows in result set');
    if (rec.status !== 'success') fail('execução sem backup para verificar');
  }
  m_GetNotifications() {
    const n = this.config.notifications;
    return { notifications: structuredClone(n), has_smtp_password: this.secrets.has('notify/smtp/password'),
      webhooks: n.webhooks.map((w) => ({ has_secret: this.secrets.has(w.secret_ref) })), relay_available: false };
  }
  m_GetAlarms() {
    return structuredClone(this.alarms);
  }
  m_GetSchedulerStatus() {
    const n = this.config.backup_jobs.filter((j) => j.enabled && j.schedule).length;
    // As the window in the tray: the system's own dialogs answer the pickers (pickAnswer).
    return { running: true, job_count: n, supported: true, shell: 'window' };
  }
  m_GetAutostartStatus() {
    return { supported: true, enabled: false, start_minimized: true, executable_path: '/usr/bin/tarnwell' };
  }
  m_PickDatabaseFile() {
    return this.pickAnswer;
  }
  m_PickGbakFile() {
    return this.pickAnswer;
  }
  m_PickExecutable() {
    return this.pickAnswer;
  }
  m_PickBackupFolder() {
    return this.pickAnswer;
  }
}

function upsert(list, rec) {
  const i = list.findIndex((x) => x.id === rec.id);
  if (i >= 0) list[i] = rec;
  else list.push(rec);
}

// runtime false leaves /runtime.js out, as a service that never brings its bridge up.
export async function startFakeService({ port = 0, model = new FakeModel(), runtime = true } = {}) {
  const token = crypto.randomBytes(16).toString('hex');
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const send = (status, type, body) => {
      res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      res.end(body);
    };
    if (req.method === 'POST' && url.pathname === '/call') {
      if (req.headers['x-tarnwell-token'] !== token) return send(403, 'application/json', JSON.stringify({ error: 'token inválido' }));
      let raw = '';
      for await (const chunk of req) raw += chunk;
      try {
        const { name, args } = JSON.parse(raw);
        if (!String(name).startsWith(SERVICE)) fail(`serviço desconhecido: ${name}`);
        const result = await model.call(String(name).slice(SERVICE.length), Array.isArray(args) ? args : []);
        return send(200, 'application/json', JSON.stringify({ result: result === undefined ? null : result }));
      } catch (e) {
        const field = e instanceof Fail ? e.field : '';
        return send(200, 'application/json', JSON.stringify({ error: e.message, kind: field ? 'invalid' : 'error', field }));
      }
    }
    if (req.method !== 'GET') return send(405, 'text/plain', 'method not allowed');
    if (url.pathname === '/runtime.js') return runtime ? send(200, MIME['.js'], RUNTIME_JS) : send(404, 'text/plain', 'not found');
    // The chart library as the build embeds it: from the pinned package under frontend/node_modules.
    const vendor = { '/vendor/uplot.js': 'uPlot.iife.min.js', '/vendor/uplot.css': 'uPlot.min.css' }[url.pathname];
    if (vendor) {
      const file = path.join(UPLOT_DIST, vendor);
      if (!fs.existsSync(file)) return send(404, 'text/plain', 'not found');
      return send(200, url.pathname.endsWith('.css') ? MIME['.css'] : MIME['.js'], fs.readFileSync(file));
    }
    const rel = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = path.resolve(DIST, rel);
    if (!file.startsWith(DIST + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) return send(404, 'text/plain', 'not found');
    send(200, MIME[path.extname(file)] || 'application/octet-stream', fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/?token=${token}`;
  return {
    url,
    model,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
        fs.rmSync(model.dataDir, { recursive: true, force: true });
      }),
  };
}

// The five cron fields as sets, enough of the service's parser for the pages: *, lists, ranges, steps.
const CRON_BOUNDS = [[0, 59], [0, 23], [1, 31], [1, 12], [0, 7]];
const CRON_FIELDS = ['minuto', 'hora', 'dia', 'mês', 'dia da semana'];
export function parseCron(expr) {
  const f = String(expr ?? '').trim().split(/\s+/);
  if (f.length !== 5) throw new Error(`são 5 campos (minuto hora dia mês dia-da-semana), e há ${f.length}: [${String(expr ?? '').trim()}]`);
  return f.map((field, i) => {
    const [lo, hi] = CRON_BOUNDS[i];
    const name = `campo ${CRON_FIELDS[i]} (${lo} a ${hi})`;
    const set = new Set();
    for (const part of field.split(',')) {
      const m = /^(\*|(\d+)(?:-(\d+))?)(?:\/(\d+))?$/.exec(part);
      if (!m) throw new Error(`${name}: "${part}" não é um número`);
      const a = m[1] === '*' ? lo : Number(m[2]);
      const b = m[1] === '*' ? hi : m[3] !== undefined ? Number(m[3]) : m[4] ? hi : a;
      if (a < lo) throw new Error(`${name}: ${a} fica abaixo de ${lo}`);
      if (b > hi) throw new Error(`${name}: ${b} passa de ${hi}`);
      for (let v = a; v <= b; v += Number(m[4] || 1)) set.add(i === 4 ? v % 7 : v);
    }
    return { set, star: field === '*' };
  });
}
// Fixed UTC−3: São Paulo keeps no summer time.
const SP_MS = 3 * 3600000;
function nextCron(fields, after) {
  let t = Math.floor((after.getTime() - SP_MS) / 60000 + 1) * 60000; // São Paulo wall clock as UTC fields
  for (let i = 0; i < 366 * 24 * 60; i++, t += 60000) {
    const d = new Date(t);
    const [mi, ho, dom, mon, dow] = fields;
    const dayOk = dom.star || dow.star ? dom.set.has(d.getUTCDate()) && dow.set.has(d.getUTCDay()) : dom.set.has(d.getUTCDate()) || dow.set.has(d.getUTCDay());
    if (mi.set.has(d.getUTCMinutes()) && ho.set.has(d.getUTCHours()) && mon.set.has(d.getUTCMonth() + 1) && dayOk) return new Date(t + SP_MS);
  }
  return null;
}
function saoPaulo(t) {
  return `${new Date(t.getTime() - SP_MS).toISOString().slice(0, 19)}-03:00`;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const svc = await startFakeService({ port: Number(process.argv[2] || 0) });
  console.log(svc.url);
}
