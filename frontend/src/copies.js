// Copies at a destination, from every machine that writes there, read from their manifests: the servers
// they come from (each one's newest copy and its age, red when it is late) and any copy to restore or
// test with the drawers History uses.
import { UI } from './ui.js';
import { $, cache, errText, esc, svc } from './core.js';
import { openRestoreDrawer, runDeepCheck } from './restore.js';

// Hours after which a machine's newest copy is late: a daily job has a day and two hours of slack.
export const kWatchHours = 26;

// A copy as the restore and test drawers take a run: its destination and key go with it.
export function copyAsRun(c, dest) {
  const m = c.manifest || {};
  return {
    id: m.run_id || c.key,
    job_id: m.job_id || '',
    started_at: c.started_at,
    remote_key: c.key,
    size: c.size,
    tables: m.tables ? JSON.stringify(m.tables) : '',
    at: { dest, key: c.key },
  };
}

// One entry per machine and job that wrote here: its newest copy, that copy's age in hours at now (ms),
// the sizes of its last copies (oldest first) and whether it is late. Copies without a manifest have no
// machine to belong to.
export function serversOf(copies, now) {
  const groups = new Map();
  for (const c of copies || []) {
    if (!c.manifest) continue;
    const id = `${c.manifest.host}\u0000${c.manifest.job_id}`;
    if (!groups.has(id)) groups.set(id, []);
    groups.get(id).push(c);
  }
  const out = [];
  for (const list of groups.values()) {
    list.sort((a, b) => String(b.started_at).localeCompare(String(a.started_at)));
    const newest = list[0];
    const at = Date.parse(newest.started_at);
    const ageHours = Number.isNaN(at) ? null : Math.max(0, (now - at) / 3600000);
    out.push({
      host: newest.manifest.host || '—',
      job_id: newest.manifest.job_id || '—',
      job_name: newest.manifest.job_name || newest.manifest.job_id || '—',
      customer: newest.manifest.customer || '',
      newest,
      count: list.length,
      ageHours,
      sizes: list.slice(0, 10).map((c) => c.size).reverse(),
      late: ageHours === null || ageHours > kWatchHours,
    });
  }
  out.sort((a, b) => a.host.localeCompare(b.host, 'pt-BR') || a.job_name.localeCompare(b.job_name, 'pt-BR'));
  return out;
}

function ageText(h) {
  if (h === null) return 'idade desconhecida';
  if (h < 1) return 'há menos de 1 hora';
  if (h < 48) return `há ${Math.floor(h)} h`;
  return `há ${Math.floor(h / 24)} dias`;
}

let seq = 0;
let shown = { dest: '', copies: [] };

function fillDestinations() {
  const sel = $('copies-dest');
  const before = sel.value;
  sel.innerHTML = cache.cloud.map((d) => `<option value="${esc(d.id)}">${esc(d.name || d.id)}</option>`).join('');
  if ([...sel.options].some((o) => o.value === before)) sel.value = before;
}

function fillFilters(copies) {
  for (const [id, key, all] of [
    ['copies-host', 'host', 'Todas as máquinas'],
    ['copies-job', 'job_id', 'Todos os jobs'],
  ]) {
    const sel = $(id);
    const had = sel.value;
    const names = [...new Set(copies.filter((c) => c.manifest).map((c) => c.manifest[key]).filter(Boolean))].sort();
    sel.innerHTML = `<option value="">${all}</option>` + names.map((n) => `<option value="${esc(n)}">${esc(n)}</option>`).join('');
    if ([...sel.options].some((o) => o.value === had)) sel.value = had;
  }
}

export async function renderCopies() {
  fillDestinations();
  const list = $('list-copies');
  const servers = $('copies-servers');
  if (!cache.cloud.length) {
    servers.innerHTML = '';
    list.innerHTML = UI.empty({ icon: '📁', title: 'Nenhum destino', text: 'Cadastre a pasta ou o bucket onde as cópias estão para vê-las aqui.' });
    return;
  }
  const dest = $('copies-dest').value || cache.cloud[0].id;
  const s = ++seq;
  list.innerHTML = '<p class="hint">Lendo o destino…</p>';
  let copies;
  try {
    copies = (await svc().ListDestinationCopies(dest)) || [];
  } catch (e) {
    if (s !== seq) return;
    servers.innerHTML = '';
    list.innerHTML = `<p class="field-error" role="alert">${esc(errText(e))}</p>`;
    return;
  }
  if (s !== seq) return;
  shown = { dest, copies };
  fillFilters(copies);
  drawCopies();
}

export function drawCopies() {
  const { dest, copies } = shown;
  const host = $('copies-host').value;
  const job = $('copies-job').value;
  const groups = serversOf(copies, Date.now()).filter((g) => (!host || g.host === host) && (!job || g.job_id === job));
  $('copies-servers').innerHTML = groups
    .map(
      (g) => `<div class="server-card${g.late ? ' late' : ''}" data-host="${esc(g.host)}" data-job="${esc(g.job_id)}">
        <div><b>${esc(g.host)}</b> · ${esc(g.job_name)}${g.customer ? ` <small>(${esc(g.customer)})</small>` : ''}</div>
        <div>${g.late ? UI.badge('atrasado', 'err') : UI.badge('em dia', 'ok')} <small>última cópia ${esc(ageText(g.ageHours))} · ${esc(UI.formatDate(g.newest.started_at))}</small></div>
        <small class="hint">${g.count} cópia(s) · tamanhos: ${g.sizes.map((n) => esc(UI.formatBytes(n))).join(' → ')}</small>
      </div>`,
    )
    .join('');
  const rows = copies.filter((c) => (!host && !job) || (c.manifest && (!host || c.manifest.host === host) && (!job || c.manifest.job_id === job)));
  const list = $('list-copies');
  if (!rows.length) {
    list.innerHTML = UI.empty({ icon: '📭', title: copies.length ? 'Nada com esses filtros' : 'Nenhuma cópia neste destino', text: '' });
    return;
  }
  list.innerHTML = rows
    .map((c, i) => {
      const m = c.manifest;
      const there = c.size >= 0;
      const tested = m && m.restore_test === 'ok' ? ` ${UI.badge('restaurada no backup', 'ok')}` : '';
      return `<div class="history-row${c.agrees ? '' : ' failed'}" data-key="${esc(c.key)}" data-i="${i}">
        <div class="run-main"><div><b>${esc(m ? m.job_name || m.job_id : 'sem manifesto')}</b> · ${esc(m ? m.host : '—')} · ${UI.badge(c.state, c.agrees ? (m ? 'ok' : 'neutral') : 'err')}${tested}</div>
        <small>${esc(UI.formatDate(c.started_at))} · ${there ? esc(UI.formatBytes(c.size)) : '—'} · ${esc(c.key)}</small></div>
        <div class="row-actions">
          <button type="button" class="btn btn-sm" data-act="deep"${there ? '' : ' disabled'}>Testar cópia</button>
          <button type="button" class="btn btn-sm" data-act="restore"${there ? '' : ' disabled'}>Restaurar</button>
        </div></div>`;
    })
    .join('');
  list.querySelectorAll('.history-row').forEach((row) => {
    const c = rows[Number(row.dataset.i)];
    row.querySelector('[data-act=restore]').addEventListener('click', () => openRestoreDrawer(copyAsRun(c, dest)));
    row.querySelector('[data-act=deep]').addEventListener('click', () => runDeepCheck(copyAsRun(c, dest)));
  });
}
