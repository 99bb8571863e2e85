// Notifications (Preferences): the user's own mail server and webhooks.
import { UI } from './ui.js';
import { $, errText, esc, svc } from './core.js';

// ---------------------------------------------------------------------------------------------
// Notifications (Preferences): the user's own mail server and webhooks

export let ntfLoaded = { notifications: {}, webhooks: [] };

export function hookRow(hook, hasSecret, n) {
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

export function notificationsFromForm() {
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
export async function saveNotificationsQuietly() {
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

export function showChannelResult(el, r) {
  el.classList.remove('ntf-result-ok', 'ntf-result-err');
  if (!r) {
    el.textContent = '';
    return;
  }
  el.classList.add(r.ok ? 'ntf-result-ok' : 'ntf-result-err');
  el.textContent = r.ok ? `✓ ${r.title}: ${r.message}` : `✗ ${r.title || 'Falha no envio'}: ${r.message}`;
}

export async function saveNotifications(ev) {
  ev.preventDefault();
  const err = await saveNotificationsQuietly();
  if (err) return UI.toast(err, 'err');
  UI.toast('Notificações salvas', 'ok');
}

export async function testSmtp() {
  const out = $('ntf-smtp-result');
  const btn = $('btn-ntf-test-smtp');
  out.classList.remove('ntf-result-ok', 'ntf-result-err');
  out.textContent = 'Enviando…';
  btn.disabled = true;
  try {
    // What the form holds is tried as it is, the typed password included; only "Salvar" saves.
    const port = String($('ntf-smtp-port').value).trim();
    if (port !== '' && !(Number.isInteger(Number(port)) && Number(port) >= 1 && Number(port) <= 65535)) {
      $('ntf-smtp-port').focus();
      return showChannelResult(out, { ok: false, title: 'Porta inválida', message: 'Use um número de 1 a 65535.' });
    }
    showChannelResult(out, (await svc().TestSmtpForm(notificationsFromForm())) || { ok: false, message: 'sem resposta' });
  } catch (e) {
    showChannelResult(out, { ok: false, message: errText(e) });
  } finally {
    btn.disabled = false;
  }
}

export async function testHook(row) {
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

export function bindNotifications() {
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
