// Shared widgets of the pages: toasts, escaping, the drawer, the confirmation modal,
// test results and small formatters. Pure helpers touch no DOM so they load under Node too.

const hasDOM = typeof document !== 'undefined';
const byId = (id) => (hasDOM ? document.getElementById(id) : null);

const STATUS = {
  success: ['Sucesso', 'ok'],
  running: ['Executando', 'run'],
  failed_gbak: ['Falha gbak', 'err'],
  failed_upload: ['Falha upload', 'err'],
  failed_verify: ['Falha verificação', 'err'],
  failed: ['Falha', 'err'],
  // Saved at some of the job's destinations, not all: what was saved stays.
  partial: ['Parcial', 'warn'],
  // Stopped by the user: no copy, and nothing went wrong.
  cancelled: ['Cancelado', 'neutral'],
};

// A restore's own words and colour: it is never the state of the job's backups.
const RESTORE_STATUS = {
  success: ['Restauração concluída', 'restore'],
  running: ['Restaurando', 'run'],
  cancelled: ['Restauração cancelada', 'neutral'],
};

function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/"/g, '&quot;');
}

function toast(message, type = 'info', ms = 4200) {
  const root = byId('toast-root');
  if (!root) return;
  const box = document.createElement('div');
  box.className = `toast toast-${type}`;
  box.setAttribute('role', type === 'err' ? 'alert' : 'status');
  box.textContent = String(message ?? '');
  root.appendChild(box);
  requestAnimationFrame(() => box.classList.add('show'));
  setTimeout(() => {
    box.classList.remove('show');
    setTimeout(() => box.remove(), 300);
  }, ms);
}

// What had focus before the drawer opened gets it back when the drawer closes.
let drawerOpener = null;
let drawerDirty = false;

const FOCUSABLE = 'input:not([type=hidden]):not([disabled]), select:not([disabled]), textarea:not([disabled]), button:not([disabled]), a[href], [tabindex="0"]';

function drawerFocusables() {
  const drawer = byId('drawer');
  return drawer ? [...drawer.querySelectorAll(FOCUSABLE)].filter((el) => el.offsetParent !== null || el === document.activeElement) : [];
}

function openDrawer({ kicker = '', title = '', bodyHTML = '', footHTML = '' } = {}) {
  const drawer = byId('drawer');
  if (!drawer) return;
  const wasOpen = drawer.classList.contains('open');
  if (!wasOpen) drawerOpener = document.activeElement;
  drawerDirty = false;
  byId('drawer-kicker').textContent = kicker;
  byId('drawer-title').textContent = title;
  byId('drawer-body').innerHTML = bodyHTML || '';
  byId('drawer-foot').innerHTML = footHTML || '';
  byId('drawer-body').scrollTop = 0;
  drawer.classList.add('open');
  drawer.setAttribute('aria-hidden', 'false');
  byId('drawer-backdrop').classList.add('open');
  document.body.classList.add('no-scroll');
  // The first field to type in, else the first button: keyboard users start inside the drawer.
  const body = byId('drawer-body');
  const first =
    body.querySelector('input:not([type=hidden]):not([readonly]):not([disabled]):not([type=checkbox]), select, textarea:not([readonly])') ||
    drawerFocusables().find((el) => el.id !== 'drawer-close') ||
    byId('drawer-close');
  if (first) first.focus({ preventScroll: true });
}

function closeDrawer() {
  const drawer = byId('drawer');
  if (!drawer) return;
  drawer.classList.remove('open');
  drawer.setAttribute('aria-hidden', 'true');
  byId('drawer-backdrop').classList.remove('open');
  document.body.classList.remove('no-scroll');
  drawerDirty = false;
  const back = drawerOpener;
  drawerOpener = null;
  if (back && typeof back.focus === 'function' && document.contains(back)) back.focus({ preventScroll: true });
}

const drawerIsOpen = () => Boolean(byId('drawer')?.classList.contains('open'));

// Escape, the backdrop and ✕ close the drawer; what was typed is not thrown away without asking.
async function requestCloseDrawer() {
  if (!drawerIsOpen()) return true;
  if (drawerDirty) {
    const discard = await confirm('Descartar o que foi digitado?', { okLabel: 'Descartar', cancelLabel: 'Continuar editando' });
    if (!discard) return false;
  }
  closeDrawer();
  return true;
}

function bindDrawerKeys() {
  if (!hasDOM) return;
  const drawer = byId('drawer');
  if (!drawer) return;
  drawer.addEventListener('input', (e) => {
    if (e.target.closest('#drawer-body form')) drawerDirty = true;
  });
  drawer.addEventListener('change', (e) => {
    if (e.target.closest('#drawer-body form')) drawerDirty = true;
  });
  document.addEventListener('keydown', (e) => {
    if (e.defaultPrevented || !drawerIsOpen() || !byId('confirm-modal').hidden) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      requestCloseDrawer();
    } else if (e.key === 'Tab') {
      // Focus stays in the drawer while it is open.
      const all = drawerFocusables();
      if (!all.length) return;
      const i = all.indexOf(document.activeElement);
      if (e.shiftKey && (i <= 0)) {
        e.preventDefault();
        all[all.length - 1].focus();
      } else if (!e.shiftKey && (i === -1 || i === all.length - 1)) {
        e.preventDefault();
        all[0].focus();
      }
    } else if (e.key === 'Enter' && e.target.matches('#drawer-body input:not([type=checkbox]):not([type=button])')) {
      // Enter in a field does what the drawer's main button does.
      const primary = byId('drawer-foot').querySelector('.btn-primary:not([disabled])');
      if (primary) {
        e.preventDefault();
        primary.click();
      }
    }
  });
}

function confirm(message, { okLabel = 'Excluir', cancelLabel = 'Cancelar', danger = true } = {}) {
  const modal = byId('confirm-modal');
  const msg = byId('confirm-msg');
  const ok = byId('confirm-ok');
  const cancel = byId('confirm-cancel');
  if (!modal || !msg || !ok || !cancel) return Promise.resolve(false);
  msg.textContent = String(message ?? '');
  ok.textContent = okLabel;
  cancel.textContent = cancelLabel;
  ok.className = danger ? 'btn btn-danger' : 'btn btn-primary';
  modal.hidden = false;
  // Focus goes back where it was (a field of the drawer, the button that asked) when the question ends.
  const before = hasDOM ? document.activeElement : null;
  return new Promise((resolve) => {
    const done = (answer) => {
      modal.hidden = true;
      if (before && typeof before.focus === 'function' && document.contains(before) && before !== document.body) {
        before.focus({ preventScroll: true });
      }
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancel);
      modal.removeEventListener('click', onOutside);
      document.removeEventListener('keydown', onKey, true);
      resolve(answer);
    };
    const onOk = () => done(true);
    const onCancel = () => done(false);
    const onOutside = (e) => {
      if (e.target === modal) done(false);
    };
    // Enter presses the focused button, which starts as the harmless one; Tab stays between the two.
    const onKey = (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        done(false);
      } else if (e.key === 'Tab') {
        e.preventDefault();
        (document.activeElement === ok ? cancel : ok).focus();
      }
    };
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    modal.addEventListener('click', onOutside);
    document.addEventListener('keydown', onKey, true);
    cancel.focus();
  });
}

function normalizeTestResult(r) {
  if (r === null || typeof r !== 'object') return null;
  const pick = (k) => {
    if (r[k] !== undefined && r[k] !== null) return r[k];
    const cap = k === 'ok' ? 'OK' : k[0].toUpperCase() + k.slice(1);
    return r[cap];
  };
  const text = (k) => {
    const v = pick(k);
    return v === undefined || v === null ? '' : String(v);
  };
  return { ok: Boolean(pick('ok')), title: text('title'), message: text('message'), hint: text('hint'), log: text('log') };
}

function showTesting(label = 'Testando conexão…') {
  openDrawer({
    kicker: 'Teste',
    title: 'Aguarde',
    bodyHTML: `<div class="testing"><div class="spinner" aria-hidden="true"></div>
      <h3>${esc(label)}</h3>
      <p class="muted">Isso pode levar alguns segundos. Se a base não responder, o teste expira em 20s.</p></div>`,
    footHTML: '<button type="button" class="btn" disabled>Testando…</button>',
  });
}

function copyText(text) {
  if (typeof navigator !== 'undefined' && navigator.clipboard && navigator.clipboard.writeText) {
    return navigator.clipboard.writeText(text).catch(() => fallbackCopy(text));
  }
  return Promise.resolve(fallbackCopy(text));
}

// The clipboard API needs a secure context or a permission; a hidden text area works everywhere.
function fallbackCopy(text) {
  const ta = document.createElement('textarea');
  ta.value = text;
  ta.setAttribute('readonly', '');
  ta.style.position = 'fixed';
  ta.style.opacity = '0';
  document.body.appendChild(ta);
  ta.select();
  try {
    document.execCommand('copy');
  } catch (_) {
    /* nothing more to try */
  }
  ta.remove();
}

function showTestResult(result) {
  const r = normalizeTestResult(result);
  if (!r) {
    toast('Sem resposta do teste', 'err');
    return;
  }
  if (r.ok) {
    const title = r.title || 'Conexão OK';
    const body = `<div class="result result-ok"><div class="result-icon">✅</div>
      <h3>${esc(title)}</h3><p>${esc(r.message)}</p>
      ${r.hint ? `<div class="box box-ok">${esc(r.hint)}</div>` : ''}
      ${r.log ? `<details class="log-details"><summary>Log técnico</summary><pre class="log">${esc(r.log)}</pre></details>` : ''}</div>`;
    openDrawer({ kicker: 'Teste', title, bodyHTML: body, footHTML: '<button type="button" class="btn btn-primary" id="test-close">Fechar</button>' });
    byId('test-close').addEventListener('click', closeDrawer);
    toast(r.message || r.title || 'OK', 'ok', 4000);
    return;
  }
  const title = r.title || 'Falha';
  const hasLog = r.log.trim() !== '';
  const body = `<div class="result result-err"><div class="result-icon">⚠️</div>
    <h3>${esc(title)}</h3><p>${esc(r.message)}</p>
    ${r.hint ? `<div class="box box-warn">${esc(r.hint)}</div>` : ''}
    ${
      hasLog
        ? `<details class="log-details" open><summary>Log técnico</summary><pre class="log" id="test-log">${esc(r.log)}</pre>
           <button type="button" class="btn btn-sm" id="btn-copy-test-log">Copiar log</button></details>`
        : '<p class="hint">Nenhum log retornado pelo backend.</p>'
    }</div>`;
  openDrawer({ kicker: 'Teste', title, bodyHTML: body, footHTML: '<button type="button" class="btn btn-primary" id="test-close">Entendi</button>' });
  byId('test-close').addEventListener('click', closeDrawer);
  if (hasLog) {
    byId('btn-copy-test-log').addEventListener('click', async () => {
      await copyText(r.log);
      toast('Log copiado', 'ok', 2000);
    });
  }
}

const TEST_TIMEOUT_MS = 25000;

// A form's test, answered inside the form (in box) so what was typed stays there to be saved or mended.
async function runTestInline(box, label, start) {
  box.hidden = false;
  box.className = 'form-test';
  box.innerHTML = `<div class="testing-inline"><div class="spinner" aria-hidden="true"></div><span>${esc(label)}</span></div>`;
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('Tempo esgotado na interface (25s): o teste não respondeu.')), TEST_TIMEOUT_MS);
  });
  let r;
  try {
    r = normalizeTestResult(await Promise.race([Promise.resolve().then(start), limit]));
  } catch (e) {
    r = { ok: false, title: 'Falha no teste', message: errorSentence((e && e.message) || String(e)), hint: '', log: '' };
  } finally {
    clearTimeout(timer);
  }
  if (!r) r = { ok: false, title: 'Sem resposta do teste', message: '', hint: '', log: '' };
  const hasLog = r.log.trim() !== '';
  box.className = `form-test result ${r.ok ? 'result-ok' : 'result-err'}`;
  box.innerHTML = `<h3>${r.ok ? '✅' : '⚠️'} ${esc(r.title || (r.ok ? 'OK' : 'Falha'))}</h3><p>${esc(r.message)}</p>
    ${r.hint ? `<div class="box ${r.ok ? 'box-ok' : 'box-warn'}">${esc(r.hint)}</div>` : ''}
    ${hasLog ? `<details class="log-details"${r.ok ? '' : ' open'}><summary>Log técnico</summary><pre class="log" id="test-log">${esc(r.log)}</pre>
      <button type="button" class="btn btn-sm" id="btn-copy-test-log">Copiar log</button></details>` : ''}
    <p class="hint">Nada foi salvo pelo teste: use “Salvar” para guardar.</p>`;
  if (hasLog) {
    byId('btn-copy-test-log').addEventListener('click', async () => {
      await copyText(r.log);
      toast('Log copiado', 'ok', 2000);
    });
  }
  box.scrollIntoView({ block: 'nearest' });
  return r;
}

async function runTest(label, start) {
  showTesting(label);
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(
      () => reject(new Error('Tempo esgotado na interface (25s). O gbak pode ter travado — veja o Firebird e tente novamente.')),
      TEST_TIMEOUT_MS,
    );
  });
  try {
    const answer = await Promise.race([Promise.resolve().then(start), limit]);
    showTestResult(answer);
    return answer;
  } catch (e) {
    showTestResult({
      ok: false,
      title: 'Falha no teste',
      message: (e && e.message) || String(e),
      hint: 'Se o log estiver vazio, o processo ficou sem resposta. Confira se o Firebird está ativo.',
      log: (e && e.stack) || String(e),
    });
    return null;
  } finally {
    clearTimeout(timer);
  }
}

function formatDate(v) {
  if (v === null || v === undefined || v === '') return '—';
  try {
    // The history writes up to nine fractional digits; not every engine parses more than three.
    const d = new Date(String(v).replace(/(\.\d{3})\d+/, '$1'));
    if (Number.isNaN(d.getTime())) return String(v);
    return new Intl.DateTimeFormat('pt-BR', { dateStyle: 'short', timeStyle: 'short' }).format(d);
  } catch (_) {
    return String(v);
  }
}

const decimal1 = new Intl.NumberFormat('pt-BR', { minimumFractionDigits: 1, maximumFractionDigits: 1 });

// Sizes as Brazilian Portuguese writes them: 1,5 KB.
function formatBytes(n) {
  let v = Number(n);
  if (!v) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} B` : `${decimal1.format(v)} ${units[i]}`;
}

// What a person reads for an error: the service already says it in Portuguese (a run's hint for the
// common causes, a refusal's message); only the transport's own prefix is dropped.
function errorSentence(text) {
  return String(text ?? '').replace(/^(RuntimeError|Error):\s*/, '');
}

function statusLabel(status) {
  const known = STATUS[status];
  if (known) return { label: known[0], kind: known[1] };
  return { label: status ? String(status) : 'Desconhecido', kind: 'err' };
}

function badge(text, kind = 'neutral') {
  return `<span class="chip chip-${esc(kind)}">${esc(text)}</span>`;
}

function statusChip(status) {
  const s = statusLabel(status);
  return badge(s.label, s.kind);
}

// The chip of a history row: a backup's status, or what became of a restore.
function runChip(r) {
  if (r.kind !== 'restore') return statusChip(r.status);
  const [label, kind] = RESTORE_STATUS[r.status] || ['Restauração falhou', 'warn'];
  return badge(label, kind);
}

function empty({ icon = '📭', title = '', text = '', actionId = '', actionLabel = '' } = {}) {
  return `<div class="empty"><div class="empty-icon">${icon}</div><h3>${esc(title)}</h3>
    <p>${text}</p>${actionId ? `<button type="button" class="btn btn-primary" id="${esc(actionId)}">${esc(actionLabel)}</button>` : ''}</div>`;
}

function field(label, controlHTML, hint) {
  // A wrapping label ties the text to the first control inside it (clicks and accessible names).
  return `<label class="field">${label ? `<span class="field-label">${label}</span>` : ''}${controlHTML}${hint ? `<span class="hint">${hint}</span>` : ''}</label>`;
}

function sectionTitle(text) {
  return `<div class="section-title">${esc(text)}</div>`;
}

export const UI = {
  toast,
  esc,
  openDrawer,
  closeDrawer,
  requestCloseDrawer,
  bindDrawerKeys,
  drawerIsOpen,
  errorSentence,
  confirm,
  normalizeTestResult,
  showTesting,
  showTestResult,
  runTest,
  runTestInline,
  formatDate,
  formatBytes,
  statusLabel,
  statusChip,
  runChip,
  badge,
  empty,
  field,
  sectionTitle,
  copyText,
};

if (typeof window !== 'undefined') window.UI = UI;
