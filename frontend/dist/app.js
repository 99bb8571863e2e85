// The screens: home, connections, destinations, jobs with the live run, history and preferences.
// Every value that comes from the service passes through UI.esc before it becomes HTML.
import { UI } from './ui.js';
import { awsSetupLocal } from './aws-help.js';

const hasDOM = typeof document !== 'undefined';
const $ = (id) => document.getElementById(id);
const esc = UI.esc;

// ---------------------------------------------------------------------------------------------
// Shell: cache, bridge, navigation

export const cache = { fb: [], cloud: [], jobs: [], runs: [] };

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

const errText = (e) => (e && e.message) || String(e);

// ---------------------------------------------------------------------------------------------
// Home

function runRow(r) {
  const sub = `${UI.formatDate(r.started_at)} · ${r.remote_key || r.error || '—'}`;
  return `<div class="run-row" data-run="${esc(r.id)}" title="Ver log" role="button" tabindex="0">
    <div class="run-main"><b>${esc(r.job_id)}</b><small>${esc(sub)}</small></div>${UI.statusChip(r.status)}</div>`;
}

function bindRunRows(root) {
  root.querySelectorAll('.run-row').forEach((row) => row.addEventListener('click', () => openRunLog(row.dataset.run)));
}

export function renderHome() {
  const steps = [
    { n: 1, title: 'Conectar ao Firebird', sub: 'Host, base e senha', view: 'firebird', done: cache.fb.length > 0 },
    { n: 2, title: 'Configurar destino', sub: 'Pasta local, AWS, R2 ou MinIO', view: 'cloud', done: cache.cloud.length > 0 },
    { n: 3, title: 'Criar job de backup', sub: 'Agenda e retenção', view: 'jobs', done: cache.jobs.length > 0 },
  ];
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

const ID_HINT = 'Letras minúsculas, números, _ e -';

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
      if (!(await UI.confirm(`Excluir a conexão “${id}”?`))) return;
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
  return UI.field('Senha', pwd('Salva no cofre do sistema'), 'Fica no cofre do Windows, não no arquivo de configuração.');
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
  const body = `<form id="df" data-mode="${mode}" autocomplete="off" onsubmit="return false">
    ${UI.sectionTitle('Identificação')}
    ${UI.field('Nome amigável', input('name', v.name, 'placeholder="Ex: Produção matriz"'))}
    ${UI.field('ID interno', input('id', v.id, `pattern="[a-z0-9_-]+" placeholder="ex: producao"${p ? ' readonly' : ''}`), ID_HINT)}
    ${UI.sectionTitle('Servidor')}
    <div class="row2 row-host">
      ${UI.field('Host', input('host', v.host))}
      ${UI.field('Porta', `<input type="number" name="port" value="${esc(v.port ?? '')}">`)}
    </div>
    ${UI.field(
      'Arquivo da base (.fdb)',
      `<div class="inline">${input('database', v.database, 'placeholder="C:\\Dados\\ERP.FDB · alias · servidor:/dados/erp.fdb"')}
        <button type="button" class="btn btn-sm" id="pick-db">📁 Procurar…</button></div><span class="flash" id="pick-db-msg" hidden></span>`,
      'Nesta máquina, use Procurar — funciona mesmo com a base aberta no Firebird. Em servidor remoto, digite o caminho de lá. Drive mapeado (Z:) costuma falhar.',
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
  const cached = cache.fb.find((x) => x.id === id);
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
  if (!profile.id || !profile.name) {
    UI.toast('Preencha nome e ID', 'warn');
    return;
  }
  try {
    await svc().SaveFirebirdProfile({ profile, password });
  } catch (e) {
    UI.toast(errText(e), 'err');
    return;
  }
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

async function refreshQuietly() {
  try {
    await refreshAll();
  } catch (e) {
    UI.toast(String(e), 'err');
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
      if (!(await UI.confirm(`Excluir o destino “${id}”?`))) return;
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
      'As duas são salvas no cofre do Windows, não no arquivo de configuração.',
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
  const body = `<form id="df" data-mode="${mode}" autocomplete="off" onsubmit="return false">
    ${UI.sectionTitle('Tipo')}
    <div class="tiles providers">${tiles}</div>
    <input type="hidden" name="provider" value="${esc(isLocalProvider(v.provider) ? 'local' : v.provider || 'custom')}">
    ${UI.sectionTitle('Identificação')}
    ${UI.field('Nome', input('name', v.name, 'placeholder="Ex: Backups no disco"'))}
    ${UI.field('ID', input('id', v.id, `pattern="[a-z0-9_-]+"${p ? ' readonly' : ''}`), ID_HINT)}
    <div id="part-local">
      ${UI.sectionTitle('Pasta local')}
      ${UI.field(
        'Caminho da pasta',
        `<div class="inline">${input('base_path', v.base_path, 'placeholder="/Users/voce/Backups/firebird"')}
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
  if (!id) return UI.toast('Preencha o ID', 'warn');
  if (local && !profile.base_path) return UI.toast('Escolha a pasta local', 'warn');
  if (!local && !profile.bucket) return UI.toast('Preencha ID e bucket', 'warn');
  const cached = cache.cloud.find((x) => x.id === id);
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
    await svc().SaveCloudProfile({ profile, access_key: accessKey, secret_key: secretKey });
  } catch (e) {
    UI.toast(errText(e), 'err');
    return;
  }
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
  const opt = CRON_OPTS.find((o) => o.value === (j.schedule || '') && o.value !== '__custom__');
  const sched = opt ? opt.label : j.schedule || 'Manual';
  const retention = j.retention_count > 0 ? j.retention_count : 7;
  return `<div class="card" data-id="${esc(j.id)}">
    <div class="card-head"><h3>${esc(j.name || j.id)}</h3>${j.enabled ? UI.badge('Ativo', 'ok') : UI.badge('Pausado', 'warn')}</div>
    <div class="card-lines">
      <div>🗄 ${esc(nameOf(cache.fb, j.firebird_profile_id))}</div>
      <div>${destIcon} ${esc(nameOf(cache.cloud, j.cloud_profile_id))}</div>
      <div>🕐 ${esc(sched)}</div>
      <div>📦 Retenção: ${esc(retention)} backups</div>
    </div>
    <div class="card-actions">
      <button type="button" class="btn btn-sm btn-primary" data-act="run">▶ Executar agora</button>
      <button type="button" class="btn btn-sm" data-act="edit">Editar</button>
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
}

function bindJobCards() {
  $('list-jobs')
    .querySelectorAll('.card')
    .forEach((card) => {
      const id = card.dataset.id;
      card.querySelector('[data-act=run]').addEventListener('click', () => runJob(id));
      card.querySelector('[data-act=edit]').addEventListener('click', () => openJobDrawer(id));
      card.querySelector('[data-act=del]').addEventListener('click', async () => {
        if (!(await UI.confirm(`Excluir o job “${id}”?`))) return;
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
    gbak_options: { verbose: true, garbage: false, ignore: false, transportable: false },
    pre_actions: [],
    post_actions: [],
  };
}

export function actionFieldsHTML(a) {
  const t = a.type || 'command';
  return `<div class="afields" data-type="command"${t === 'command' ? '' : ' hidden'}>
      ${UI.field('Comando', `<input type="text" data-f="command" class="mono" value="${esc(a.command)}" placeholder="ex: net stop MeuServico">`)}
    </div>
    <div class="afields" data-type="kill_app"${t === 'kill_app' ? '' : ' hidden'}>
      ${UI.field('Nome do processo', `<input type="text" data-f="process_name" value="${esc(a.process_name)}" placeholder="MeuApp.exe">`, 'Windows: nome do .exe (taskkill)')}
    </div>
    <div class="afields" data-type="start_app"${t === 'start_app' ? '' : ' hidden'}>
      ${UI.field(
        'Caminho do aplicativo',
        `<div class="inline"><input type="text" data-f="app_path" value="${esc(a.app_path)}" placeholder="C:\\Programa\\app.exe">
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
        UI.toast(String(e), 'err');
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
    UI.toast(String(e), 'err');
    return;
  }
  addAction(phase, build(chosen || ''));
}

export async function openJobDrawer(id) {
  let template = '';
  try {
    template = (await svc().DefaultPathTemplate()) || '';
  } catch (_) {
    /* the field stays empty and the service fills the default on save */
  }
  const j = id ? cache.jobs.find((x) => x.id === id) : null;
  const v = j || newJobValues(template);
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
  const body = `<form id="df" autocomplete="off" onsubmit="return false">
    <div class="tabs" role="tablist">
      <button type="button" class="tab active" data-tab="geral">Geral</button>
      <button type="button" class="tab" data-tab="agenda">Agenda</button>
      <button type="button" class="tab" data-tab="acoes">Ações</button>
      <button type="button" class="tab" data-tab="avancado">Avançado</button>
    </div>
    <div class="tab-pane" data-pane="geral">
      ${UI.field('Nome do backup', input('name', v.name, 'placeholder="Ex: Diário produção"'))}
      ${UI.field('ID', input('id', v.id, `required pattern="[a-z0-9_-]+"${j ? ' readonly' : ''}`), ID_HINT)}
      ${UI.field('Conexão Firebird', `<select name="firebird_profile_id">${fbOptions}</select>`)}
      ${UI.field('Destino', `<select name="cloud_profile_id">${cloudOptions}</select>`)}
      ${UI.field('Cliente / pasta lógica', input('customer', v.customer, 'placeholder="nome da empresa"'), 'Usado no caminho dos arquivos no destino')}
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
      <p class="hint">O agendamento roda enquanto o app estiver na bandeja (inicie com o Windows). Se encerrar pelo ícone, o backup diário não dispara.</p>
      <div class="row2">
        ${UI.field('Janela início', input('allowed_window_start', v.allowed_window_start, 'placeholder="22:00"'), 'Opcional — HH:MM')}
        ${UI.field('Janela fim', input('allowed_window_end', v.allowed_window_end, 'placeholder="06:00"'))}
      </div>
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
      ${UI.field('Manter últimos N backups', `<input type="number" name="retention_count" min="1" value="${esc(retention)}">`)}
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
        ${UI.field('Tentativas em falha', `<input type="number" name="retry_count" value="${esc(v.retry_count > 0 ? v.retry_count : 3)}">`)}
        ${UI.field('Intervalo (seg)', `<input type="number" name="retry_interval_sec" value="${esc(v.retry_interval_sec > 0 ? v.retry_interval_sec : 300)}">`)}
      </div>
    </div>
  </form>`;
  const foot = `<button type="button" class="btn" id="job-cancel">Cancelar</button>
    <button type="button" class="btn btn-primary" id="job-save">Salvar backup</button>`;
  UI.openDrawer({ kicker: j ? 'Editar' : 'Novo backup', title: (j && j.name) || 'Job de backup', bodyHTML: body, footHTML: foot });

  const f = form();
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
    }),
  );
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

const intOr = (text, fallback) => {
  const n = parseInt(text, 10);
  return Number.isNaN(n) || n === 0 ? fallback : n;
};

export async function saveJob() {
  const f = form();
  const customOn = f.querySelector('.tile.sched.selected')?.dataset.cron === '__custom__';
  const schedule = customOn ? fv('schedule_custom').trim() : fv('schedule');
  const archivePassword = fv('archive_password');
  const clear = fc('clear_archive_password');
  const compress = fc('compress') || (archivePassword !== '' && !clear);
  const id = fv('id').trim();
  const cached = cache.jobs.find((x) => x.id === id);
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
    gbak_options: { verbose: fc('gbak_verbose'), garbage: false, ignore: false, transportable: false },
    allowed_window_start: fv('allowed_window_start').trim(),
    allowed_window_end: fv('allowed_window_end').trim(),
    retry_count: intOr(fv('retry_count'), 1),
    retry_interval_sec: intOr(fv('retry_interval_sec'), 300),
    pre_actions: collectActions('pre'),
    post_actions: collectActions('post'),
  };
  if (!job.id || !job.name) return UI.toast('Preencha nome e ID', 'warn');
  if (!job.firebird_profile_id || !job.cloud_profile_id) return UI.toast('Selecione conexão e destino', 'warn');
  const schedErr = $('schedule-error');
  if (schedErr) schedErr.hidden = true;
  try {
    await svc().SaveJob({ job, archive_password: archivePassword, clear_archive_password: clear });
  } catch (e) {
    const msg = e && e.message ? e.message : String(e);
    // A refused schedule is shown beside the field it came from.
    if (schedErr && msg.startsWith('agendamento inválido')) {
      schedErr.textContent = msg;
      schedErr.hidden = false;
      f.querySelector('.tab[data-tab="agenda"]')?.click();
    }
    UI.toast(msg, 'err');
    return;
  }
  UI.toast('Backup salvo', 'ok');
  UI.closeDrawer();
  await refreshQuietly();
  renderJobs();
  redrawHomeIfOpen();
}

let bannerTimer = null;

export async function runJob(id) {
  const banner = $('backup-progress');
  clearTimeout(bannerTimer);
  banner.hidden = false;
  $('progress-fill').style.width = '5%';
  $('progress-text').textContent = 'Iniciando backup…';
  liveLogRunId = '';
  liveLogFollow = true;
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
  try {
    const rec = await svc().RunJob(id);
    polling = false;
    clearInterval(poll);
    $('progress-fill').style.width = '100%';
    $('progress-text').textContent = `Concluído → ${(rec && rec.remote_key) || ''}`;
    UI.toast('Backup concluído!', 'ok');
    // Only a live view still on screen turns into the final record; a closed one stays closed.
    if (openedLive && rec && $('run-log-text') && $('drawer').classList.contains('open')) showRunLog(rec, { live: false });
    await refreshQuietly();
    renderJobs();
    if (isOpen('home')) renderHome();
    if (isOpen('history')) renderHistory();
  } catch (e) {
    polling = false;
    clearInterval(poll);
    $('progress-text').textContent = String(e);
    UI.toast(String(e), 'err');
  } finally {
    polling = false;
    clearInterval(poll);
    liveLogRunId = '';
    bannerTimer = setTimeout(() => {
      banner.hidden = true;
    }, 8000);
  }
}

// Answers true when this answer opened the live log view.
export function applyLiveProgress(p) {
  if (!p) return false;
  if (p.percent !== undefined && p.percent !== null) $('progress-fill').style.width = `${Number(p.percent) || 0}%`;
  if (p.message) $('progress-text').textContent = p.stage ? `${p.stage}: ${p.message}` : p.message;
  let opened = false;
  if (p.active && p.run_id) {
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
        { live: true },
      );
      opened = true;
    } else {
      updateLiveRunLog(p);
    }
    if (isOpen('history') && Date.now() - lastHistoryRedraw >= 1200) {
      lastHistoryRedraw = Date.now();
      renderHistory();
    }
  }
  return opened;
}

export function updateLiveRunLog(p) {
  const box = $('run-log-text');
  if (!box || !p || !p.log) return;
  const text = displayLog(p.log);
  if (box.textContent !== text) {
    const nearEnd = box.scrollHeight - box.scrollTop - box.clientHeight <= 80;
    box.textContent = text;
    if (liveLogFollow || nearEnd) box.scrollTop = box.scrollHeight;
  }
  const msg = $('run-log-live-msg');
  if (msg && p.message) msg.textContent = p.message;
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

export async function renderHistory() {
  const jobId = $('filter-job').value;
  let runs;
  try {
    runs = (await svc().ListRuns(jobId, historyLimit())) || [];
  } catch (_) {
    return;
  }
  const list = $('list-history');
  if (!runs.length) {
    list.innerHTML = UI.empty({ icon: '📊', title: 'Sem histórico', text: 'Execuções aparecerão aqui após o primeiro backup.' });
    return;
  }
  list.innerHTML = runs
    .map((r) => {
      const live = r.status === 'running';
      const second = live
        ? `${UI.formatDate(r.started_at)} · log ao vivo — abra “Ver log”`
        : `${UI.formatDate(r.started_at)} · ${UI.formatBytes(r.size)} · ${r.remote_key || '—'}${r.error ? ` · ${String(r.error).slice(0, 80)}` : ''}`;
      const isBackup = !r.kind;
      const restorable = isBackup && r.status === 'success' && r.remote_key;
      return `<div class="history-row${live ? ' live' : ''}" data-run="${esc(r.id)}">
        <div class="run-main"><div><b>${esc(r.job_id)}</b> · ${UI.statusChip(r.status)}${runBadges(r)}</div><small>${esc(
          r.kind === 'restore' ? restoreLine(r) : second,
        )}</small></div>
        <div class="row-actions">
          <button type="button" class="btn btn-sm" data-act="log">${live ? 'Log ao vivo' : 'Ver log'}</button>
          ${isBackup && r.status === 'success' ? '<button type="button" class="btn btn-sm" data-act="verify">Verificar</button>' : ''}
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
          UI.toast(String(e), 'err');
        } finally {
          verify.disabled = false;
        }
      });
    }
  });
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

export function showRunLog(rec, { live = false } = {}) {
  const isLive = live || rec.status === 'running';
  const fact = (label, valueHTML) => `<div class="fact"><span>${label}</span><span>${valueHTML}</span></div>`;
  const body = `${
    isLive
      ? `<div class="box box-run"><b>Ao vivo</b> — <span id="run-log-live-pct">0%</span> · <span id="run-log-live-msg">${esc(rec.error || 'executando…')}</span></div>`
      : ''
  }
    <div class="facts">
      ${fact('Status: ', UI.statusChip(rec.status))}
      ${fact('Início: ', esc(UI.formatDate(rec.started_at)))}
      ${fact('Fim: ', isLive ? '—' : esc(UI.formatDate(rec.finished_at && !String(rec.finished_at).startsWith('0001-') ? rec.finished_at : '')))}
      ${fact('Tamanho: ', isLive ? '—' : esc(UI.formatBytes(rec.size)))}
      ${fact('Destino: ', rec.remote_key ? `<code>${esc(rec.remote_key)}</code>` : '—')}
      ${fact('gbak exit: ', rec.gbak_exit ? esc(rec.gbak_exit) : '—')}
    </div>
    ${rec.error ? `<div class="box box-warn">${esc(rec.error)}</div>` : ''}
    <details class="log-details" open><summary>Log da execução${isLive ? ' (atualiza em tempo real)' : ''}</summary>
      <pre id="run-log-text" class="log${isLive ? ' live' : ''}"></pre>
      <p class="hint">Últimas linhas e erros. A saída completa do gbak não é armazenada.</p>
      <button type="button" class="btn btn-sm" id="btn-copy-run-log">Copiar log</button>
    </details>`;
  UI.openDrawer({
    kicker: isLive ? 'Histórico · ao vivo' : 'Histórico',
    title: `Execução · ${rec.job_id || '—'}`,
    bodyHTML: body,
    footHTML: '<button type="button" class="btn btn-primary" id="run-log-close">Fechar</button>',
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
}

// ---------------------------------------------------------------------------------------------
// Preferences

let lastUpdateCheck = null;

export async function renderSettings() {
  const s = svc();
  try {
    const cfg = (await s.GetConfig()) || {};
    const app = cfg.app || {};
    $('cfg-path').value = (await s.ConfigPath()) || '';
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
    UI.toast(String(e), 'err');
  }
  refreshMailStatus();
  $('mail-pending-id').value = '';
  $('mail-code-row').hidden = true;
  try {
    $('path-template').value = (await s.DefaultPathTemplate()) || '';
  } catch (_) {
    /* the preview will show the error */
  }
  try {
    $('app-version-line').textContent = `Versão: ${(await s.AppVersion()) || '—'}`;
  } catch (_) {
    $('app-version-line').textContent = '';
  }
  try {
    const st = await s.GetAutostartStatus();
    if (st && st.supported === false) {
      $('autostart-hint').textContent = st.message || 'Início com o Windows só está disponível no Windows.';
      $('cfg-start-windows').disabled = true;
    } else if (st && st.executable_path) {
      $('autostart-hint').textContent = `Executável: ${st.executable_path}. Fechar a janela vai para a bandeja — use Encerrar no ícone para sair. Requer WebView2. Backups agendados só rodam com o app na bandeja.`;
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

// The scheduler's state in one line: who schedules, and the jobs left out for a schedule that is refused.
export function schedulerStatusText(st) {
  let text = st.running ? `Agendador ativo — ${st.job_count || 0} job(s) com horário.` : 'Agendador inativo.';
  if (!st.running && st.message) text = `Agendador inativo neste processo: ${st.message}.`;
  const skipped = Array.isArray(st.skipped) ? st.skipped : [];
  if (skipped.length) {
    text += ` Não agendado(s) por agendamento inválido: ${skipped.map((s) => `${s.job_id} (${s.error})`).join('; ')}.`;
  }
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
  try {
    text = `Exemplo: ${await svc().PathPreview($('path-template').value)}`;
  } catch (e) {
    text = errText(e);
  }
  if (seq === previewSeq) $('path-preview').textContent = text; // only the latest keystroke wins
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
  };
  try {
    await svc().SaveAppSettings(settings);
    UI.toast('Preferências salvas', 'ok');
  } catch (e) {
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
// Start-up

function bindShell() {
  document.querySelectorAll('#main-nav .nav-item').forEach((b) => b.addEventListener('click', () => goView(b.dataset.view)));
  $('btn-help').addEventListener('click', () => {
    UI.toast('Fluxo: 1) Banco → 2) Destino → 3) Backup → Executar ou agendar', 'info', 6000);
    goView('home');
  });
  $('drawer-close').addEventListener('click', UI.closeDrawer);
  $('drawer-backdrop').addEventListener('click', UI.closeDrawer);
  $('btn-add-fb').addEventListener('click', () => openFirebirdDrawer());
  $('btn-add-cloud').addEventListener('click', () => openCloudDrawer());
  $('btn-add-job').addEventListener('click', () => openJobDrawer());
  $('filter-job').addEventListener('change', () => renderHistory());
  bindSettings();
}

export async function init() {
  bindShell();
  const pill = $('conn-status');
  try {
    await waitBridge();
    pill.textContent = 'Conectado';
    pill.className = 'pill pill-ok';
    await refreshAll();
    fillJobFilter();
    // A view picked while the lists were loading stays; it is drawn again with the data.
    goView(currentView || 'home');
  } catch (e) {
    pill.textContent = 'Offline';
    pill.className = 'pill pill-warn';
    UI.toast(String(e), 'err');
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
  return r.error ? `${base} · ${String(r.error).slice(0, 80)}` : base;
}

// Polls the run slot while work started from this page goes on; the drawer shows percent, message and log.
function followSlot(onEnd) {
  const timer = setInterval(async () => {
    let p;
    try {
      p = await svc().GetProgress();
    } catch (_) {
      return;
    }
    if (!p) return;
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
  return () => clearInterval(timer);
}

function restoreProgressHTML(title) {
  return `<div class="box box-run" role="status"><b>${esc(title)}</b> — <span id="restore-pct">0%</span> · <span id="restore-msg">iniciando…</span>
      <div class="progress-bar"><div id="restore-fill" class="progress-fill" style="width:2%"></div></div></div>
    <pre id="restore-log" class="log live" aria-live="polite"></pre>`;
}

export function openRestoreDrawer(run) {
  if (!run) return;
  const zip = String(run.remote_key || '').toLowerCase().endsWith('.zip');
  const job = cache.jobs.find((j) => j.id === run.job_id);
  const body = `<form id="df" autocomplete="off" onsubmit="return false">
    <p class="hint">Backup de ${esc(UI.formatDate(run.started_at))} · <code>${esc(run.remote_key)}</code></p>
    ${UI.field('Arquivo do banco a criar', input('target', '', 'required placeholder="/var/lib/firebird/data/restaurado.fdb" class="mono"'),
      'Caminho completo neste computador. O banco é criado com outro nome ao lado e só recebe este nome quando a restauração termina.')}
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
  if (!target.startsWith('/')) {
    err.textContent = 'Informe o caminho completo do arquivo do banco (começando por /).';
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
