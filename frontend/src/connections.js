// Connections: the Firebird drawer, its test and its password.
import { UI } from './ui.js';
import { $, TEXTS, bindIdFromName, cache, errText, esc, refreshAll, sentence, showFieldErrors, svc, validateFirebird } from './core.js';
import { redrawHomeIfOpen } from './home.js';
import { nameOf } from './jobs.js';
import { pickFailed, pickPath } from './picker.js';

// ---------------------------------------------------------------------------------------------
// Connections

export const ID_HINT = 'Letras minúsculas, números, _ e - (proposto a partir do nome)';
// Chromium compiles pattern with the v flag: a "-" inside a class must be escaped.
// The ID's rule is checked before a save (checkID), with the service's own pattern.
export const ID_ATTRS = 'spellcheck="false" autocapitalize="none"';

export function input(name, value, attrs = '') {
  return `<input type="text" name="${name}" value="${esc(value ?? '')}" ${attrs}>`;
}

export function checkbox(name, checked, label, attrs = '') {
  return `<label class="check"><input type="checkbox" name="${name}"${checked ? ' checked' : ''} ${attrs}> ${label}</label>`;
}

export const form = () => $('df');
export const fv = (name) => {
  const el = form()?.elements.namedItem(name);
  return el ? el.value : '';
};
export const fc = (name) => {
  const el = form()?.elements.namedItem(name);
  return Boolean(el && el.checked);
};

export function fbCard(p) {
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

export async function bindFbCards() {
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
      if (!(await UI.confirm(`Excluir a conexão “${nameOf(cache.fb, id)}”? A senha guardada no cofre também será apagada.`))) return;
      try {
        const out = (await svc().DeleteFirebirdProfile(id)) || {};
        await refreshAll();
        renderFirebird();
        if (out.secret_error) UI.toast(`Conexão removida, mas a senha não saiu do cofre: ${out.secret_error}`, 'warn');
        else UI.toast(out.secrets_removed ? 'Conexão removida, com a senha guardada no cofre' : 'Conexão removida', 'ok');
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

export async function fbPasswordMode(p) {
  if (!p) return 'new';
  try {
    const st = await svc().FirebirdSecretStatus(p.id);
    return st && st.has_password ? 'saved' : 'missing';
  } catch (_) {
    return 'missing';
  }
}

export function fbPasswordHTML(mode) {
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

export function flash(el, text) {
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
    ${UI.field('Nome amigável', input('name', v.name, `placeholder="Ex: Produção matriz"`))}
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
  </form>
  <div id="form-test" role="status" hidden></div>`;
  const foot = `<button type="button" class="btn" id="fb-cancel">Cancelar</button>
    <button type="button" class="btn" id="fb-test">Testar conexão</button>
    <button type="button" class="btn btn-primary" id="fb-save">Salvar</button>`;
  UI.openDrawer({ kicker: p ? 'Editar' : 'Nova conexão', title: (p && p.name) || 'Banco Firebird', bodyHTML: body, footHTML: foot });

  const pick = (btnId, kind, fieldName, msgId, msg) => {
    $(btnId).addEventListener('click', async () => {
      try {
        const chosen = await pickPath(kind, fv(fieldName));
        if (chosen) {
          form().elements.namedItem(fieldName).value = chosen;
          flash($(msgId), msg);
        }
      } catch (e) {
        pickFailed(e);
      }
    });
  };
  pick('pick-db', 'database', 'database', 'pick-db-msg', 'Arquivo selecionado');
  pick('pick-gbak', 'gbak', 'gbak_path', 'pick-gbak-msg', 'gbak selecionado');
  const replace = form().elements.namedItem('replace_password');
  if (replace) {
    replace.addEventListener('change', () => {
      $('fb-new-password').hidden = !replace.checked;
      if (!replace.checked) form().elements.namedItem('password').value = '';
    });
  }
  bindIdFromName(form());
  $('fb-cancel').addEventListener('click', UI.closeDrawer);
  $('fb-test').addEventListener('click', () => testFirebirdForm());
  $('fb-save').addEventListener('click', () => saveFirebird());
}

// The connection as the form holds it, checked at its fields; null when a field refuses it.
function firebirdFromForm() {
  const mode = form().dataset.mode;
  let password = fv('password');
  if (mode === 'saved') {
    if (!fc('replace_password')) password = '';
    else if (password.trim() === '') {
      UI.toast('Digite a senha nova ou desmarque a opção para manter a atual.', 'warn');
      return null;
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
    return null;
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
  return { profile, password, is_new: isNew };
}

export async function saveFirebird() {
  const input = firebirdFromForm();
  if (!input) return;
  try {
    await svc().SaveFirebirdProfile(input);
  } catch (e) {
    saveRefused(e);
    return;
  }
  UI.toast('Conexão salva', 'ok');
  UI.closeDrawer();
  await refreshQuietly();
  renderFirebird();
  redrawHomeIfOpen();
}

// A form's "Testar": the service's method tries what the form holds and saves nothing; the answer shows
// in the form, and a refused value is marked at its field.
export async function testFormValues(label, method, input) {
  if (!input) return;
  await UI.runTestInline($('form-test'), label, async () => {
    try {
      return await svc()[method](input);
    } catch (e) {
      markRefused(e);
      throw e;
    }
  });
}

// "Testar conexão": the typed password, or the saved one.
export const testFirebirdForm = () => testFormValues('Testando conexão Firebird…', 'TestFirebirdForm', firebirdFromForm());

// A value the service refused goes under its field (the service names it); any refusal is also a toast.
// A refused value is marked at its field (the service names it), wherever the refusal came from.
export function markRefused(e) {
  const f = form();
  if (f && e && e.kind === 'invalid' && e.field) {
    showFieldErrors(f, { [e.field]: sentence(e.message) })?.focus();
  }
}

export function saveRefused(e) {
  markRefused(e);
  UI.toast(errText(e), 'err');
}

export async function refreshQuietly() {
  try {
    await refreshAll();
  } catch (e) {
    UI.toast(errText(e), 'err');
  }
}
