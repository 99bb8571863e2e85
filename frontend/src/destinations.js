// Destinations: folders and buckets, their keys and the AWS help.
import { UI } from './ui.js';
import { awsSetupLocal } from './aws-help.js';
import { ID_ATTRS, ID_HINT, checkbox, fc, form, fv, input, refreshQuietly, saveRefused, testFormValues } from './connections.js';
import { $, TEXTS, bindIdFromName, cache, errText, esc, isLocalProvider, refreshAll, showFieldErrors, svc, validateCloud } from './core.js';
import { renderCloudCharts } from './history.js';
import { redrawHomeIfOpen } from './home.js';
import { nameOf } from './jobs.js';
import { pickFailed, pickPath } from './picker.js';

// ---------------------------------------------------------------------------------------------
// Destinations

export const PROVIDERS = [
  { key: 'local', icon: '📁', name: 'Pasta local' },
  { key: 'aws', icon: '🟠', name: 'AWS S3', endpoint: 'https://s3.amazonaws.com', region: 'us-east-1', pathStyle: false },
  { key: 'r2', icon: '🟡', name: 'Cloudflare R2', endpoint: 'https://ACCOUNT_ID.r2.cloudflarestorage.com', region: 'auto', pathStyle: false },
  { key: 'minio', icon: '🔴', name: 'MinIO', endpoint: 'http://127.0.0.1:9000', region: 'us-east-1', pathStyle: true },
  { key: 'custom', icon: '⚙️', name: 'Outro S3', endpoint: '', region: '', pathStyle: false },
];

export const providerOf = (key) => PROVIDERS.find((p) => p.key === key) || PROVIDERS[PROVIDERS.length - 1];
export const providerIcon = (key) => (isLocalProvider(key) ? '📁' : providerOf(key).icon);
export const dash = (v) => (v === undefined || v === null || v === '' ? '—' : v);

// A KB/s limit (1 KB = 1024 bytes) in the units sizes are shown in: 8192 → "8,0 MB/s".
export const rateText = (kbps) => `${UI.formatBytes(kbps * 1024)}/s`;

// "⏱ envio até 8,0 MB/s · download até 20,0 MB/s", or null for a destination without limits.
export function ratesLine(p) {
  const parts = [];
  if (p.max_upload_kbps > 0) parts.push(`envio até ${rateText(p.max_upload_kbps)}`);
  if (p.max_download_kbps > 0) parts.push(`download até ${rateText(p.max_download_kbps)}`);
  return parts.length ? `⏱ ${parts.join(' · ')}` : null;
}

export function cloudCard(p) {
  const lines = isLocalProvider(p.provider)
    ? [`📁 ${dash(p.base_path)}`, `📂 subpasta: ${dash(p.prefix)}`, '💾 armazenamento local']
    : [`🪣 ${dash(p.bucket)}`, `📂 prefixo: ${dash(p.prefix)}`, `🌐 ${dash(p.provider)} · ${dash(p.region)}`];
  const rates = ratesLine(p);
  if (rates) lines.push(rates);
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

export async function bindCloudCards() {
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
      if (!(await UI.confirm(`Excluir o destino “${nameOf(cache.cloud, id)}”? As chaves guardadas no cofre também serão apagadas; as cópias já gravadas no destino ficam onde estão.`))) return;
      try {
        const out = (await svc().DeleteCloudProfile(id)) || {};
        await refreshAll();
        renderCloud();
        if (out.secret_error) UI.toast(`Destino removido, mas as chaves não saíram do cofre: ${out.secret_error}`, 'warn');
        else UI.toast(out.secrets_removed ? 'Destino removido, com as chaves guardadas no cofre' : 'Destino removido', 'ok');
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

export async function cloudCredMode(p) {
  if (!p || isLocalProvider(p.provider)) return 'new';
  if (p.access_key_ref === 'aws-default' && p.secret_ref === 'aws-default') return 'ambient';
  try {
    const st = await svc().CloudSecretStatus(p.id);
    return st && st.has_access_key && st.has_secret_key ? 'saved' : 'missing';
  } catch (_) {
    return 'missing';
  }
}

export function credSectionHTML(mode) {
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

// The two limits of the destination form; 0 (or empty) is none.
function rateFieldsHTML(v) {
  const box = (name) => `<input type="number" name="${name}" min="0" max="10000000" step="1" value="${esc(v[name] || 0)}">`;
  return `${UI.sectionTitle('Limites de velocidade')}
    <div class="row2">
      ${UI.field('Limite de envio (KB/s)', box('max_upload_kbps'), '0 = sem limite. Somadas as partes que sobem juntas.')}
      ${UI.field('Limite de download (KB/s)', box('max_download_kbps'), '0 = sem limite. Para restaurar, testar e Baixar.')}
    </div>
    <p class="hint">1 KB = 1024 bytes: 8192 KB/s são 8 MB/s. Vale também para uma pasta num compartilhamento pela VPN, que usa a mesma linha.</p>`;
}

// The destination drawer's form: the provider tiles, the folder part and the bucket part.
export function cloudFormHTML(v, p, mode, isNew) {
  const tiles = PROVIDERS.map(
    (t) => `<button type="button" class="tile${t.key === (isLocalProvider(v.provider) ? 'local' : v.provider) ? ' selected' : ''}" data-provider="${t.key}">
      <span class="tile-icon">${t.icon}</span><span>${t.name}</span></button>`,
  ).join('');
  return `<form id="df" data-mode="${mode}"${isNew ? ' data-new="1"' : ''} autocomplete="off" novalidate onsubmit="return false">
    ${UI.sectionTitle('Tipo')}
    <div class="tiles providers">${tiles}</div>
    <input type="hidden" name="provider" value="${esc(isLocalProvider(v.provider) ? 'local' : v.provider || 'custom')}">
    ${UI.sectionTitle('Identificação')}
    ${UI.field('Nome', input('name', v.name, `placeholder="Ex: Backups no disco"`))}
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
    ${UI.sectionTitle('Vigiar as máquinas')}
    ${UI.field(
      'Avisar quando uma máquina passar tantas horas sem cópia nova',
      `<input type="number" name="watch_after_hours" min="0" max="8784" step="1" value="${esc(v.watch_after_hours || 0)}">`,
      'Lido dos manifestos de todas as máquinas que gravam aqui (um servidor parado não avisa por si), onde os agendamentos rodam; 0 desliga. 26 serve a um backup diário.',
    )}
    ${checkbox('recovery_proof', v.recovery_proof === 'weekly', 'Prova de recuperação semanal: restaurar toda semana a cópia mais nova de cada máquina e conferir as tabelas')}
    ${rateFieldsHTML(v)}
  </form>
  <div id="form-test" role="status" hidden></div>`;
}

// A provider tile chosen: the parts it needs, and its endpoint and region for a new or empty one.
export function bindProviderTiles(f, isNew, showParts) {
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
}

// "Trocar chaves" and the folder picker of the destination drawer.
export function bindCloudKeysAndPicker(f) {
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
      const chosen = await pickPath('folder', fv('base_path'));
      if (chosen) f.elements.namedItem('base_path').value = chosen;
    } catch (e) {
      pickFailed(e);
    }
  });
}

export async function openCloudDrawer(id) {
  const p = id ? cache.cloud.find((x) => x.id === id) : null;
  const mode = await cloudCredMode(p);
  const v = p || { provider: 'local', prefix: 'firebird', path_style: false };
  const isNew = !p;
  const foot = `<button type="button" class="btn" id="cloud-cancel">Cancelar</button>
    <button type="button" class="btn" id="cloud-test">Testar destino</button>
    <button type="button" class="btn btn-primary" id="cloud-save">Salvar</button>`;
  UI.openDrawer({ kicker: p ? 'Editar' : 'Novo destino', title: (p && p.name) || 'Destino do backup', bodyHTML: cloudFormHTML(v, p, mode, isNew), footHTML: foot });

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
  bindProviderTiles(f, isNew, showParts);
  ['bucket', 'region', 'prefix'].forEach((n) => f.elements.namedItem(n).addEventListener('input', showParts));
  bindCloudKeysAndPicker(f);
  bindIdFromName(f);
  $('cloud-cancel').addEventListener('click', UI.closeDrawer);
  $('cloud-test').addEventListener('click', () => testCloudForm());
  $('cloud-save').addEventListener('click', () => saveCloud());
  showParts();
}

export let awsPanelSeq = 0;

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

// The destination as the form holds it, with the keys typed; null when a field refuses it.
function cloudFromForm() {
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
    watch_after_hours: parseInt(fv('watch_after_hours'), 10) || 0,
    recovery_proof: fc('recovery_proof') ? 'weekly' : '',
    max_upload_kbps: Number(fv('max_upload_kbps')) || 0,
    max_download_kbps: Number(fv('max_download_kbps')) || 0,
  };
  const isNew = f.dataset.new === '1';
  const errors = validateCloud(profile, { isNew, taken: cache.cloud.map((x) => x.id) });
  const bad = showFieldErrors(f, errors);
  if (bad) {
    bad.focus();
    if (errors.base_path === 'Escolha a pasta local.') UI.toast('Escolha a pasta local', 'warn');
    return null;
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
      return null;
    }
  }
  return { profile, access_key: accessKey, secret_key: secretKey, is_new: isNew };
}

export async function saveCloud() {
  const input = cloudFromForm();
  if (!input) return;
  try {
    await svc().SaveCloudProfile(input);
  } catch (e) {
    saveRefused(e);
    return;
  }
  UI.toast('Destino salvo', 'ok');
  UI.closeDrawer();
  await refreshQuietly();
  renderCloud();
  redrawHomeIfOpen();
}

// "Testar destino" writes and deletes a probe with what the form holds.
export const testCloudForm = () => testFormValues('Testando destino…', 'TestCloudForm', cloudFromForm());
