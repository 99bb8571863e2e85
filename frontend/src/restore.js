// Restore and the test of a stored copy, from History.
import { UI } from './ui.js';
import { checkbox, fc, fv, input, refreshQuietly } from './connections.js';
import { $, cache, errText, esc, isOpen, runError, svc } from './core.js';
import { renderHistory } from './history.js';
import { displayLog } from './jobs.js';

// ---------------------------------------------------------------------------------------------
// Restore and the test of a stored copy

// What History says of a run beside its status: a restore, and how the stored copy's test went.
export function runBadges(r) {
  let out = '';
  // A copy retention deleted: what its test once said is no longer about anything that exists.
  if (r.copy_removed_at) return `${out} ${UI.badge('removida pela retenção', 'neutral')}`;
  if (r.deep_check === 'ok') out += ` ${UI.badge('cópia testada', 'ok')}`;
  if (r.deep_check === 'failed') out += ` ${UI.badge('cópia com defeito', 'err')}`;
  if (r.deep_check === 'error') out += ` ${UI.badge('teste da cópia não concluído', 'warn')}`;
  return out;
}

export function restoreLine(r) {
  const base = `${UI.formatDate(r.started_at)} · restauração em ${r.local_path || '—'}`;
  return r.error ? `${base} · ${runError(r).slice(0, 80)}` : base;
}

// Polls the run slot while work started from this page goes on; the drawer shows percent, message and log,
// and its "Cancelar" ends that work (the run id comes from the slot: the call itself answers only at the end).
export function followSlot() {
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

export function restoreProgressHTML(title) {
  return `<div class="box box-run" id="restore-box" role="status"><b>${esc(title)}</b> — <span id="restore-pct">0%</span> · <span id="restore-msg">iniciando…</span>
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

export async function startRestore(run) {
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
    // A copy known from its destination alone (another machine's) goes by destination and key.
    const rec = await svc().RestoreRun({
      run_id: run.id,
      ...(run.at ? { dest: run.at.dest, key: run.at.key } : {}),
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

// What the backup wrote and what the test's restore gave back, table by table.
export function tablesCompareHTML(rec) {
  let wrote = {};
  let gave = {};
  try {
    wrote = rec.tables ? JSON.parse(rec.tables) : {};
    gave = rec.deep_check_tables ? JSON.parse(rec.deep_check_tables) : {};
  } catch (_) {
    return '';
  }
  const names = [...new Set([...Object.keys(wrote), ...Object.keys(gave)])].sort();
  if (!names.length) return '<p class="hint">O backup não registrou contagens por tabela (gbak sem -v): conferida só a restauração.</p>';
  const rows = names
    .map((n) => {
      const same = wrote[n] === gave[n];
      return `<tr class="${same ? '' : 'diff'}"><td>${esc(n)}</td><td>${esc(wrote[n] ?? '—')}</td><td>${esc(gave[n] ?? '—')}</td><td>${same ? '✓' : '✗'}</td></tr>`;
    })
    .join('');
  return `<table class="tables-compare"><thead><tr><th>Tabela</th><th>No backup</th><th>Restaurados</th><th></th></tr></thead><tbody>${rows}</tbody></table>`;
}

// The end of a copy test in its colour, with its log and the comparison of the tables. A copy known from
// its destination alone has no run here: its test's record is the one given.
async function showDeepCheckEnd(run, ok, message, log, given = null) {
  const box = $('restore-box');
  if (!box) return;
  let rec = given;
  try {
    if (!run.at) rec = await svc().GetRun(run.id);
  } catch (_) {
    /* the answer above still says how it went */
  }
  const defect = rec && rec.deep_check === 'failed';
  box.classList.remove('box-run');
  box.classList.add(ok ? 'box-ok' : defect ? 'box-err' : 'box-warn');
  $('restore-stop')?.remove();
  $('restore-pct').textContent = '100%';
  $('restore-fill').style.width = '100%';
  $('restore-msg').textContent = message;
  if (log) $('restore-log').textContent = displayLog(log);
  // A test that ended before its restore has no tables to compare.
  if (rec && (ok || rec.deep_check_tables)) $('restore-tables').innerHTML = tablesCompareHTML(rec);
}

export async function runDeepCheck(run) {
  if (!run) return;
  const job = cache.jobs.find((j) => j.id === run.job_id);
  // Another machine's ZIP copy: its password is not saved here, so it is asked for first.
  const askPassword = Boolean(run.at) && String(run.remote_key || '').toLowerCase().endsWith('.zip');
  UI.openDrawer({
    kicker: run.at ? 'Cópias no destino · testar cópia' : 'Histórico · testar cópia',
    title: `Testar a cópia guardada · ${job ? job.name || job.id : run.job_id || run.remote_key}`,
    bodyHTML: `<p class="hint">A cópia é baixada do destino, conferida, descompactada e restaurada num banco temporário; as tabelas são comparadas com o que o backup gravou.</p>
      <p class="hint">Backup de ${esc(UI.formatDate(run.started_at))} · execução <code class="run-id">${esc(run.id)}</code></p>
      ${askPassword ? UI.field('Senha do arquivo ZIP', '<input type="password" id="deep-password" autocomplete="off">', 'A senha não está salva neste computador: digite a do arquivo.') : ''}
      <p id="restore-error" class="field-error" role="alert" hidden></p><div id="deep-progress"></div>
      <div id="restore-tables"></div>`,
    footHTML: `<button type="button" class="btn${askPassword ? '' : ' btn-primary'}" id="restore-cancel">Fechar</button>${askPassword ? '<button type="button" class="btn btn-primary" id="deep-go">Testar</button>' : ''}`,
  });
  $('restore-cancel').addEventListener('click', UI.closeDrawer);
  if (askPassword) {
    $('deep-go').addEventListener('click', () => {
      $('deep-go').disabled = true;
      startDeepCheck(run, $('deep-password').value);
    });
    return;
  }
  await startDeepCheck(run, '');
}

async function startDeepCheck(run, password) {
  $('deep-progress').innerHTML = restoreProgressHTML('Testando a cópia');
  const stop = followSlot();
  try {
    const rec = run.at ? await svc().DeepCheckCopyAt(run.at.dest, run.at.key, password) : await svc().DeepCheckRun(run.id, password);
    stop();
    await showDeepCheckEnd(run, true, 'Cópia testada: restaurada e conferida', rec && rec.log, rec);
    UI.toast('Cópia testada', 'ok');
  } catch (e) {
    stop();
    const err = $('restore-error');
    err.textContent = errText(e);
    err.hidden = false;
    let log = '';
    try {
      const p = await svc().GetProgress();
      if (p && (p.run_id === run.id || run.at)) log = p.log || '';
    } catch (_) {
      /* the error above is what there is */
    }
    await showDeepCheckEnd(run, false, e.kind === 'cancelled' ? 'Teste cancelado' : 'Teste da cópia falhou', log);
  } finally {
    await refreshQuietly();
    if (isOpen('history')) renderHistory();
  }
}

// "Baixar": the program fetches the stored copy and proves it (progress and "Cancelar" here, as for a
// restore), then the browser downloads it from the program once.
export async function downloadCopy(run) {
  if (!run) return;
  const job = cache.jobs.find((j) => j.id === run.job_id);
  UI.openDrawer({
    kicker: 'Histórico · baixar cópia',
    title: `Baixar a cópia guardada · ${job ? job.name || job.id : run.job_id}`,
    bodyHTML: `<p class="hint">A cópia é trazida do destino e conferida (tamanho e SHA-256) antes de o navegador baixá-la.</p>
      <p class="hint">Backup de ${esc(UI.formatDate(run.started_at))} · ${esc(UI.formatBytes(run.size))} · execução <code class="run-id">${esc(run.id)}</code></p>
      <p id="restore-error" class="field-error" role="alert" hidden></p>${restoreProgressHTML('Baixando a cópia')}`,
    footHTML: '<button type="button" class="btn btn-primary" id="restore-cancel">Fechar</button>',
  });
  $('restore-cancel').addEventListener('click', UI.closeDrawer);
  $('restore-log').hidden = true; // a download writes no log
  const stop = followSlot();
  const title = (text) => {
    const b = $('restore-box')?.querySelector('b');
    if (b) b.textContent = text;
  };
  try {
    const t = await svc().PrepareDownload(run.id);
    stop();
    title('Cópia pronta');
    $('restore-pct').textContent = '100%';
    $('restore-fill').style.width = '100%';
    $('restore-box').classList.replace('box-run', 'box-ok');
    $('restore-stop')?.remove();
    $('restore-msg').textContent = `Cópia conferida: ${t.name} (${UI.formatBytes(t.size)}) — o download começou no navegador`;
    const a = document.createElement('a');
    a.href = window.tarnwellDownloadHref(t.ticket);
    a.download = t.name;
    a.hidden = true;
    document.body.appendChild(a);
    a.click();
    a.remove();
  } catch (e) {
    stop();
    const box = $('restore-box');
    box?.classList.remove('box-run');
    if (e.kind !== 'cancelled') box?.classList.add('box-err');
    title(e.kind === 'cancelled' ? 'Download cancelado' : 'Download falhou');
    $('restore-stop')?.remove();
    const err = $('restore-error');
    err.textContent = errText(e);
    err.hidden = false;
    $('restore-msg').textContent = 'Nada foi baixado';
  }
}
