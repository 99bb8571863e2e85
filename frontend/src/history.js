// History: the list of runs, their log view and the charts.
import { UI } from './ui.js';
import { $, cache, errText, esc, runError, svc } from './core.js';
import { hasCopy, isFailed, jobName, refreshJobRuns } from './home.js';
import { displayLog } from './jobs.js';
import { downloadCopy, openRestoreDrawer, restoreLine, runBadges, runDeepCheck } from './restore.js';
import { cancelRun, liveLog, slot } from './runs.js';
import { chainBoxHTML, chainHeadHTML, groupChains, isIncremental, levelChip, pointHTML } from './chains.js';

// ---------------------------------------------------------------------------------------------
// History

export function fillJobFilter() {
  const sel = $('filter-job');
  const before = sel.value;
  sel.innerHTML =
    '<option value="">Todos os jobs</option>' + cache.jobs.map((j) => `<option value="${esc(j.id)}">${esc(j.name || j.id)}</option>`).join('');
  if ([...sel.options].some((o) => o.value === before)) sel.value = before;
  // The customers the jobs name, for those who back up several.
  const cust = $('filter-customer');
  if (!cust) return;
  const had = cust.value;
  const names = [...new Set(cache.jobs.map((j) => String(j.customer || '').trim()).filter(Boolean))].sort((a, b) => a.localeCompare(b, 'pt-BR'));
  cust.innerHTML = '<option value="">Todos os clientes</option>' + names.map((n) => `<option value="${esc(n)}">${esc(n)}</option>`).join('');
  cust.hidden = names.length < 2;
  if ([...cust.options].some((o) => o.value === had)) cust.value = had;
}

export function historyLimit() {
  const n = parseInt($('cfg-history-keep')?.value ?? '', 10);
  return Math.max(Number.isNaN(n) ? 100 : n, 50);
}

export const PERIOD_MS = { '24h': 86400000, '7d': 7 * 86400000, '30d': 30 * 86400000 };

// The runs the status, period and customer filters let through ('' means any); jobs: the saved jobs, for
// their customers.
export function filterRuns(runs, { status = '', period = '', customer = '' } = {}, now = Date.now(), jobs = []) {
  const since = PERIOD_MS[period] ? now - PERIOD_MS[period] : -Infinity;
  const ofCustomer = customer ? new Set(jobs.filter((j) => String(j.customer || '').trim() === customer).map((j) => j.id)) : null;
  return runs.filter((r) => {
    if (ofCustomer && !ofCustomer.has(r.job_id)) return false;
    if (status === 'success' && r.status !== 'success') return false;
    if (status === 'failed' && !isFailed(r.status)) return false;
    if (status === 'running' && r.status !== 'running') return false;
    const t = new Date(String(r.started_at).replace(/(\.\d{3})\d+/, '$1')).getTime();
    return !(t < since);
  });
}

// Seconds from start to end, or null when the run has not ended.
export function runSeconds(r) {
  const a = new Date(String(r.started_at).replace(/(\.\d{3})\d+/, '$1')).getTime();
  const b = new Date(String(r.finished_at ?? '').replace(/(\.\d{3})\d+/, '$1')).getTime();
  if (!String(r.finished_at ?? '') || String(r.finished_at).startsWith('0001-') || Number.isNaN(a) || Number.isNaN(b)) return null;
  return Math.max(0, (b - a) / 1000);
}

const canDownload = () => typeof window !== 'undefined' && Boolean(window.tarnwellDownloadHref);

export let historySeq = 0;

// One row of History; chain: { depth, point } for a run drawn inside its incremental chain.
function historyRowHTML(r, chain = null) {
  const live = r.status === 'running';
  const ok = hasCopy(r);
  const second = live
    ? `${UI.formatDate(r.started_at)} · log ao vivo — abra “Ver log”`
    : ok
      ? `${UI.formatDate(r.started_at)} · ${UI.formatBytes(r.size)} · ${r.remote_key || '—'}`
      : `${UI.formatDate(r.started_at)}${r.error ? ` · ${runError(r).slice(0, 80)}` : ''}`;
  const partialNote = ok && r.status === 'partial' && r.error ? ` · ${runError(r).slice(0, 80)}` : '';
  const isBackup = !r.kind;
  const removed = Boolean(r.copy_removed_at);
  const restorable = isBackup && ok && r.remote_key;
  const point = chain?.point;
  // Kept in place, disabled, so the row says why there is nothing to restore.
  const off = removed
    ? ` disabled title="${esc(`A cópia foi removida pela retenção em ${UI.formatDate(r.copy_removed_at)}`)}"`
    : '';
  const chainOff = !off && point?.note ? ` disabled title="${esc(point.note)}"` : off;
  const level = isIncremental(r) ? ` ${levelChip(r)}` : '';
  const depth = chain ? ` style="--depth:${Math.min(chain.depth, 6)}"` : '';
  return `<div class="history-row${chain ? ` in-chain${chain.depth ? ' sub' : ''}` : ''}${live ? ' live' : ''}${isFailed(r.status) || r.status === 'partial' ? ' failed' : ''}" data-run="${esc(r.id)}"${depth}>
    <div class="run-main"><div><b>${esc(jobName(r.job_id))}</b> · ${UI.runChip(r)}${level}${runBadges(r)}${point?.chip || ''}</div><small>${esc(
      r.kind === 'restore' ? restoreLine(r) : second + partialNote,
    )}</small>${point?.note ? `<small class="chain-note">${esc(point.note)}</small>` : ''}</div>
    <div class="row-actions">
      <button type="button" class="btn btn-sm" data-act="log">${live ? 'Log ao vivo' : 'Ver log'}</button>
      ${isBackup && ok ? `<button type="button" class="btn btn-sm" data-act="verify"${off}>Verificar</button>` : ''}
      ${restorable ? `<button type="button" class="btn btn-sm" data-act="deep"${chainOff}>Testar cópia</button>` : ''}
      ${restorable ? `<button type="button" class="btn btn-sm" data-act="restore"${chainOff}>Restaurar</button>` : ''}
      ${restorable && !removed && canDownload() ? `<button type="button" class="btn btn-sm" data-act="download" title="Baixa a cópia guardada, conferida, para este computador">Baixar</button>` : ''}
    </div></div>`;
}

export async function renderHistory() {
  fillJobFilter(); // jobs and customers saved since the last look
  const jobId = $('filter-job').value;
  const seq = ++historySeq;
  let all;
  try {
    all = (await svc().ListRuns(jobId, historyLimit())) || [];
  } catch (_) {
    return;
  }
  if (seq !== historySeq) return;
  const runs = filterRuns(
    all,
    { status: $('filter-status').value, period: $('filter-period').value, customer: $('filter-customer')?.value || '' },
    Date.now(),
    cache.jobs,
  );
  renderHistoryCharts(runs);
  const list = $('list-history');
  if (!runs.length) {
    list.innerHTML = all.length
      ? UI.empty({ icon: '🔎', title: 'Nada com esses filtros', text: 'Mude o status ou o período para ver outras execuções.' })
      : UI.empty({ icon: '📊', title: 'Sem histórico', text: 'Execuções aparecerão aqui após o primeiro backup.' });
    return;
  }
  const { entries, guids } = groupChains(runs, all);
  list.innerHTML = entries
    .map((e) =>
      e.run
        ? historyRowHTML(e.run)
        : `<div class="chain-group" data-chain="${esc(e.top.id)}">${chainHeadHTML(e, guids, all)}${e.runs
            .map((r) => historyRowHTML(r, { depth: e.order.get(r.id)?.depth ?? 0, point: pointHTML(r, guids) }))
            .join('')}</div>`,
    )
    .join('');
  list.querySelectorAll('.history-row').forEach((row) => {
    const id = row.dataset.run;
    row.querySelector('[data-act=log]').addEventListener('click', () => openRunLog(id));
    row.querySelector('[data-act=restore]')?.addEventListener('click', () => openRestoreDrawer(runs.find((r) => r.id === id)));
    row.querySelector('[data-act=deep]')?.addEventListener('click', () => runDeepCheck(runs.find((r) => r.id === id)));
    row.querySelector('[data-act=download]')?.addEventListener('click', () => downloadCopy(runs.find((r) => r.id === id)));
    const verify = row.querySelector('[data-act=verify]');
    if (verify) {
      verify.addEventListener('click', async () => {
        verify.disabled = true;
        try {
          await svc().VerifyRun(id);
          UI.toast('Verificação OK', 'ok');
        } catch (e) {
          UI.toast(errText(e), 'err');
        } finally {
          verify.disabled = false;
        }
      });
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Charts (uPlot, embedded from the pinned npm package): size and duration per job in History, the space
// each destination's copies take on its card.

export const charts = new Map();
export const chartLib = () => (typeof window !== 'undefined' ? window.uPlot : undefined);

export function dropCharts(prefix) {
  for (const [key, plot] of charts) {
    if (key.startsWith(prefix)) {
      plot.destroy();
      charts.delete(key);
    }
  }
}

// Points of one job's recent ended runs, oldest first: time (s), size (MB), duration (s), failed.
export function chartSeries(runs) {
  const ended = runs.filter((r) => r.status !== 'running' && runSeconds(r) !== null).slice(0, 30).reverse();
  return {
    x: ended.map((r) => Math.round(new Date(String(r.started_at).replace(/(\.\d{3})\d+/, '$1')).getTime() / 1000)),
    size: ended.map((r) => (r.status === 'success' ? r.size / 1048576 : null)),
    secs: ended.map((r) => runSeconds(r)),
    failed: ended.map((r) => (isFailed(r.status) ? runSeconds(r) : null)),
  };
}

export const numFmt = new Intl.NumberFormat('pt-BR', { maximumFractionDigits: 2 });
export const whenFmt = new Intl.DateTimeFormat('pt-BR', { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' });

// The unit that keeps the largest value readable: sizes of a few KB are not drawn as 0,00 MB.
export function sizeUnit(maxBytes) {
  const units = [['B', 1], ['KB', 1024], ['MB', 1048576], ['GB', 1073741824]];
  let pick = units[0];
  for (const u of units) if (maxBytes >= u[1]) pick = u;
  return { label: pick[0], div: pick[1] };
}

// Runs are drawn one after another (by index) and labelled with their time: runs days apart and runs
// minutes apart stay readable, and a single run is a point in the middle, not a scale of one instant.
export function renderHistoryCharts(runs) {
  const box = $('history-charts');
  if (!box) return;
  dropCharts('h:');
  const U = chartLib();
  const byJob = new Map();
  for (const r of runs) {
    if (r.kind) continue;  // restores are not backups of the job
    if (!byJob.has(r.job_id)) byJob.set(r.job_id, []);
    byJob.get(r.job_id).push(r);
  }
  const jobs = [...byJob.entries()].filter(([, rs]) => chartSeries(rs).x.length > 0).slice(0, 6);
  box.hidden = !jobs.length || !U;
  if (box.hidden) {
    box.innerHTML = '';
    return;
  }
  box.innerHTML = jobs
    .map(
      ([id, rs]) => `<div class="chart-card" data-job="${esc(id)}"><h3>${esc(jobName(id))}</h3>
        <p class="hint">Tamanho e duração das últimas execuções${rs.some((r) => isFailed(r.status)) ? ' · <span class="legend-fail">● falhou</span>' : ''}</p>
        <div class="chart-slot"></div></div>`,
    )
    .join('');
  for (const [id, rs] of jobs) {
    const d = chartSeries(rs);
    const ended = rs.filter((r) => r.status !== 'running' && runSeconds(r) !== null).slice(0, 30).reverse();
    const unit = sizeUnit(Math.max(0, ...ended.map((r) => (r.status === 'success' ? Number(r.size) || 0 : 0))));
    const idx = d.x.map((_, i) => i);
    const label = (i) => (Number.isInteger(i) && d.x[i] !== undefined ? whenFmt.format(d.x[i] * 1000) : '');
    const every = Math.max(1, Math.ceil(idx.length / 5));
    const slotEl = box.querySelector(`.chart-card[data-job="${CSS.escape(id)}"] .chart-slot`);
    const width = Math.max(280, Math.floor(slotEl.getBoundingClientRect().width) || 420);
    const plot = new U(
      {
        width,
        height: 190,
        cursor: { drag: { x: false, y: false } },
        legend: { show: true },
        scales: { x: { time: false, range: [-0.5, idx.length - 0.5] }, size: { range: (u, lo, hi) => [0, (hi || 1) * 1.15] }, s: { range: (u, lo, hi) => [0, (hi || 1) * 1.15] } },
        axes: [
          { splits: () => idx.filter((i) => i % every === 0), values: (u, ticks) => ticks.map(label), grid: { show: false } },
          { scale: 'size', label: unit.label, values: (u, ticks) => ticks.map((t) => numFmt.format(t)), size: 56 },
          { scale: 's', side: 1, label: 'segundos', grid: { show: false }, values: (u, ticks) => ticks.map((t) => numFmt.format(t)) },
        ],
        series: [
          { label: 'Execução', value: (u, v) => label(v) || '—' },
          { label: `Tamanho (${unit.label})`, scale: 'size', stroke: '#2563eb', width: 2, points: { show: true, size: 7 },
            value: (u, v) => (v == null ? '—' : numFmt.format(v)) },
          { label: 'Duração (s)', scale: 's', stroke: '#059669', width: 1.5, dash: [4, 3], points: { show: true, size: 5 },
            value: (u, v) => (v == null ? '—' : numFmt.format(v)) },
          { label: 'Falhou', scale: 's', stroke: '#dc2626', width: 0, paths: () => null, points: { show: true, size: 10, fill: '#dc2626' },
            value: (u, v) => (v == null ? '—' : `${numFmt.format(v)} s`) },
        ],
      },
      [idx, d.size.map((v) => (v == null ? null : (v * 1048576) / unit.div)), d.secs, d.failed],
      slotEl,
    );
    charts.set(`h:${id}`, plot);
  }
}

// What a destination keeps, as History knows it: per job that saves there (as its main destination or a
// further one), the newest retention_count successful copies.
export function destinationUsage(destId, jobs, runsByJob) {
  return jobs
    .filter((j) => j.cloud_profile_id === destId || (j.copy_to || []).includes(destId))
    .map((j) => {
      const keep = j.retention_count > 0 ? j.retention_count : Infinity;
      const copies = (runsByJob[j.id] || []).filter((r) => r.status === 'success' && !r.kind).slice(0, keep);
      return { id: j.id, name: j.name || j.id, copies: copies.length, bytes: copies.reduce((n, r) => n + (Number(r.size) || 0), 0) };
    });
}

export async function renderCloudCharts() {
  dropCharts('d:');
  const U = chartLib();
  if (!U || !cache.jobs.length) return;
  const runsByJob = await refreshJobRuns();
  for (const card of $('list-cloud').querySelectorAll('.card[data-id]')) {
    const usage = destinationUsage(card.dataset.id, cache.jobs, runsByJob).filter((u) => u.copies > 0);
    const slotEl = card.querySelector('.dest-usage');
    if (!slotEl || !usage.length) continue;
    const total = usage.reduce((n, u) => n + u.bytes, 0);
    const copies = usage.reduce((n, u) => n + u.copies, 0);
    slotEl.hidden = false;
    slotEl.innerHTML = `<p class="hint">Espaço dos backups: <b>${esc(UI.formatBytes(total))}</b> em ${copies} cópia(s)</p><div class="chart-slot"></div>`;
    const holder = slotEl.querySelector('.chart-slot');
    const width = Math.max(240, Math.floor(holder.getBoundingClientRect().width) || 260);
    const bars = U.paths.bars({ size: [0.6, 48] });
    const unit = sizeUnit(Math.max(...usage.map((u) => u.bytes)));
    const plot = new U(
      {
        width,
        height: 130,
        legend: { show: false },
        cursor: { show: false },
        scales: { x: { time: false, range: [-0.5, usage.length - 0.5] }, y: { range: (u, lo, hi) => [0, hi * 1.15 || 1] } },
        axes: [
          { values: (u, ticks) => ticks.map((t) => (Number.isInteger(t) && usage[t] ? usage[t].name.slice(0, 14) : '')), splits: () => usage.map((_, i) => i), grid: { show: false } },
          { values: (u, ticks) => ticks.map((t) => `${numFmt.format(t)} ${unit.label}`), size: 70 },
        ],
        series: [{}, { label: 'Espaço', stroke: '#2563eb', fill: 'rgba(37,99,235,.35)', paths: bars, points: { show: false } }],
      },
      [usage.map((_, i) => i), usage.map((u) => u.bytes / unit.div)],
      holder,
    );
    charts.set(`d:${card.dataset.id}`, plot);
  }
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

// gbak's exit code: recorded when it is not 0; a 0 is left out of the record, so the log says it.
export function gbakExitOf(rec) {
  if (rec.gbak_exit) return String(rec.gbak_exit);
  const m = /^exit_code: (-?\d+)\s*$/m.exec(String(rec.log ?? ''));
  return m ? m[1] : '';
}

export function showRunLog(rec, { live = false } = {}) {
  const isLive = live || rec.status === 'running';
  const ok = hasCopy(rec);
  const fact = (label, valueHTML) => `<div class="fact"><span>${label}</span><span>${valueHTML}</span></div>`;
  // A failed run was never stored: its size and key are what it would have written.
  const size = isLive ? '—' : ok ? esc(UI.formatBytes(rec.size)) : 'não gravado';
  const dest = ok && rec.remote_key ? `<code>${esc(rec.remote_key)}</code>` : isLive ? '—' : 'não gravado';
  const exit = gbakExitOf(rec);
  const sentence = rec.hint || '';
  const body = `${
    isLive
      ? `<div class="box box-run"><b>Ao vivo</b> — <span id="run-log-live-pct">0%</span> · <span id="run-log-live-msg">${esc('executando…')}</span></div>`
      : ''
  }
    <div class="facts">
      ${fact('Status: ', UI.runChip(rec))}
      ${fact('Execução: ', `<code class="run-id" id="run-log-id">${esc(rec.id)}</code> <button type="button" class="btn btn-sm" id="btn-copy-run-id" title="Para usar com tarnwell verify, restore ou history">Copiar ID</button>`)}
      ${fact('Início: ', esc(UI.formatDate(rec.started_at)))}
      ${fact('Fim: ', isLive ? '—' : esc(UI.formatDate(rec.finished_at && !String(rec.finished_at).startsWith('0001-') ? rec.finished_at : '')))}
      ${fact('Tamanho: ', size)}
      ${fact('Destino: ', dest)}
      ${fact('gbak exit: ', exit ? esc(exit) : '—')}
    </div>
    ${!isLive && isIncremental(rec) ? `<div id="run-chain" data-run="${esc(rec.id)}">${chainBoxHTML(rec, [])}</div>` : ''}
    ${
      rec.error
        ? `<div class="box box-warn run-error">${sentence ? `<b>${esc(sentence)}</b><small class="tech">Detalhe técnico: ${esc(rec.error)}</small>` : esc(rec.error)}</div>`
        : ''
    }
    <details class="log-details" open><summary>Log da execução${isLive ? ' (atualiza em tempo real)' : ''}</summary>
      <pre id="run-log-text" class="log${isLive ? ' live' : ''}" data-run="${esc(rec.id)}"></pre>
      <p class="hint">Últimas linhas e erros. A saída completa do gbak não é armazenada.</p>
      <button type="button" class="btn btn-sm" id="btn-copy-run-log">Copiar log</button>
    </details>`;
  UI.openDrawer({
    kicker: isLive ? 'Histórico · ao vivo' : 'Histórico',
    title: `Execução · ${rec.job_id ? jobName(rec.job_id) : '—'}`,
    bodyHTML: body,
    footHTML: `${isLive ? `<button type="button" class="btn btn-danger" id="run-log-cancel" data-run="${esc(rec.id)}">■ Cancelar backup</button>` : ''}
      <button type="button" class="btn btn-primary" id="run-log-close">Fechar</button>`,
  });
  const box = $('run-log-text');
  box.textContent = displayLog(rec.log || '(sem log)');
  box.scrollTop = box.scrollHeight;
  box.addEventListener('scroll', () => {
    liveLog.follow = box.scrollHeight - box.scrollTop - box.clientHeight <= 80;
  });
  $('btn-copy-run-id').addEventListener('click', async () => {
    await UI.copyText(rec.id);
    UI.toast('ID copiado', 'ok', 2000);
  });
  $('btn-copy-run-log').addEventListener('click', async () => {
    await UI.copyText(box.textContent || rec.log || '');
    UI.toast('Log copiado', 'ok', 2000);
  });
  $('run-log-close').addEventListener('click', UI.closeDrawer);
  if ($('run-chain')) fillRunChain(rec);
  const cancel = $('run-log-cancel');
  if (cancel) {
    cancel.hidden = !(slot.active && slot.run_id === rec.id);
    cancel.addEventListener('click', () => cancelRun());
  }
}

// The chain box of a run's details, once the job's runs are in: what the copy builds on and what restoring
// it takes. The drawer may show another run by then.
async function fillRunChain(rec) {
  let runs;
  try {
    runs = (await svc().ListRuns(rec.job_id, historyLimit())) || [];
  } catch (_) {
    return;
  }
  const box = $('run-chain');
  if (box && box.dataset.run === rec.id) box.innerHTML = chainBoxHTML(rec, runs);
}
