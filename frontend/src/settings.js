// Preferences: the program's settings, updates, the e-mail report and the scheduler line.
import { UI } from './ui.js';
import { $, cache, errText, esc, scheduleWhereText, sentence, svc } from './core.js';
import { renderNotifications } from './notifications.js';

// ---------------------------------------------------------------------------------------------
// Preferences

export let lastUpdateCheck = null;

// Set once the user types or picks in the form, cleared when it is saved: a later drawing of the view (the
// page's first load ends after the user already went there) must not put back what they changed.
let edited = false;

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
    $('cfg-path').value = cfgPath;
    if (!edited) {
      if (template !== undefined) $('path-template').value = template;
      $('cfg-timezone').value = app.timezone || 'America/Sao_Paulo';
      $('cfg-host-name').value = app.host_name || '';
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
    }
  } catch (e) {
    if (template !== undefined && !edited) $('path-template').value = template;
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
      const tray = cache.scheduler?.shell === 'window' ? ' Fechar a janela vai para a bandeja — use Encerrar no ícone para sair.' : '';
      $('autostart-hint').textContent = `Executável: ${st.executable_path}.${tray} ${scheduleWhereText()}`;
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

export let previewSeq = 0;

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

export async function saveSettings(ev) {
  ev.preventDefault();
  const n = parseInt($('cfg-history-keep').value, 10);
  const settings = {
    staging_dir: $('cfg-staging').value,
    timezone: $('cfg-timezone').value,
    host_name: $('cfg-host-name').value.trim(),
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
    edited = false;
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

export function bindSettings() {
  $('settings-form').addEventListener('submit', saveSettings);
  ['input', 'change'].forEach((type) => $('settings-form').addEventListener(type, () => { edited = true; }));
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
