// The run slot and the live run: one backup at a time, its drawer with progress and log.
import { UI } from './ui.js';
import { refreshQuietly } from './connections.js';
import { $, errText, esc, hasDOM, isOpen, runError, svc } from './core.js';
import { renderHistory, showRunLog } from './history.js';
import { jobName, renderHome } from './home.js';
import { displayLog, renderJobs } from './jobs.js';

// The run slot: one backup at a time (a page run or a scheduled one). Every card knows whether it is taken.

// The run whose log the drawer follows, whether it scrolls with the end, and when History was last
// drawn for it (the history's log view shares it).
export const liveLog = { runId: '', follow: true, lastHistoryRedraw: 0 };

export const slot = { active: false, job_id: '', run_id: '', ownRun: false };
export let slotTimer = null;

export function applySlot() {
  if (!hasDOM) return;
  const running = slot.active ? slot.job_id : '';
  document.querySelectorAll('#list-jobs .card[data-id]').forEach((card) => {
    const mine = running && card.dataset.id === running;
    const run = card.querySelector('[data-act=run]');
    run.disabled = Boolean(running);
    run.title = running ? `Aguarde: “${jobName(running)}” está em execução` : '';
    card.querySelector('[data-act=cancel]').hidden = !mine || !slot.run_id;
    card.classList.toggle('running', Boolean(mine));
    const line = card.querySelector('.running-line');
    line.hidden = !mine;
    line.innerHTML = mine ? `${UI.badge('Em execução', 'run')} <small class="inline-small">${esc(slot.message || '')}</small>` : '';
  });
  const who = $('slot-line');
  if (who) {
    who.hidden = !running;
    who.textContent = running ? `Em execução: ${jobName(running)}` : '';
  }
  const cancel = $('run-log-cancel');
  if (cancel) cancel.hidden = !(slot.active && slot.run_id && cancel.dataset.run === slot.run_id);
}

export function setSlot(p) {
  const was = slot.active;
  slot.active = Boolean(p.active) && (p.status === 'running' || !p.status);
  slot.job_id = p.job_id || '';
  slot.run_id = p.run_id || '';
  slot.message = p.stage ? `${stageLabel(p.stage)} — ${Number(p.percent) || 0}%` : '';
  applySlot();
  // A live view opened from History or a card follows the run here, and shows its end.
  const shown = $('run-log-text');
  if (shown && p.run_id && shown.dataset.run === p.run_id && shown.classList.contains('live')) {
    if (slot.active) updateLiveRunLog(p);
    else showRunEnd(p.run_id);
  }
  // A run that ended (a scheduled one too) changes what the lists show.
  if (was && !slot.active && !slot.ownRun) afterRunEnded();
}

export async function afterRunEnded() {
  await refreshQuietly();
  if (isOpen('jobs')) renderJobs();
  if (isOpen('home')) renderHome();
  if (isOpen('history')) renderHistory();
}

// A slow look at the slot while no page run polls it: scheduled runs show up on the cards too.
export function watchSlot(ms = 1500) {
  clearInterval(slotTimer);
  slotTimer = setInterval(async () => {
    if (slot.ownRun) return;
    try {
      const p = await svc().GetProgress();
      if (slot.ownRun || !p) return;
      setSlot(p);
    } catch (_) {
      /* the next look tries again */
    }
  }, ms);
}

export async function cancelRun() {
  if (!slot.active || !slot.run_id) return;
  const runId = slot.run_id;
  const yes = await UI.confirm(`Cancelar o backup “${jobName(slot.job_id)}” em andamento? As ações pós-backup ainda serão executadas.`, {
    okLabel: 'Cancelar backup',
    cancelLabel: 'Continuar backup',
  });
  if (!yes) return;
  try {
    await svc().CancelRun(runId);
    // One toast, at the end ("Backup cancelado"); meanwhile the banner says it.
    $('progress-text').textContent = `${jobName(slot.job_id)}: cancelando…`;
  } catch (e) {
    // The run ended while the question was open: nothing to cancel, nothing wrong.
    if (e.kind === 'not_found') UI.toast('O backup já tinha terminado.', 'info');
    else UI.toast(errText(e), 'err');
  }
}

export let bannerTimer = null;

// The engine's stages in words, with the share of the bar each one covers.
export const STAGES = {
  start: ['Iniciando', 0, 5],
  pre: ['Ações antes do backup', 5, 9],
  gbak: ['Copiando a base (gbak)', 10, 50],
  verify: ['Verificando a cópia (restauração de teste)', 55, 57],
  compress: ['Compactando', 58, 59],
  upload: ['Salvando no destino', 60, 95],
  retention: ['Aplicando a retenção', 98, 98],
  post: ['Ações depois do backup', 99, 99],
  done: ['Concluído', 100, 100],
  failed: ['Não concluído', 100, 100],
};

export function stageLabel(stage) {
  return STAGES[stage]?.[0] || 'Executando';
}

// The banner's text and the bar come from the same answer, so they never tell different stories.
export function progressText(p) {
  const pct = Math.max(0, Math.min(100, Number(p.percent) || 0));
  return `${jobName(p.job_id)}: ${stageLabel(p.stage)} — ${pct}%`;
}

export let liveEnded = '';

export async function runJob(id) {
  if (slot.active) {
    UI.toast(`Aguarde: “${jobName(slot.job_id)}” está em execução.`, 'warn');
    return;
  }
  const banner = $('backup-progress');
  clearTimeout(bannerTimer);
  banner.hidden = false;
  banner.classList.remove('failed');
  $('progress-fill').style.width = '0%';
  $('progress-text').textContent = `${jobName(id)}: Iniciando…`;
  liveLog.runId = '';
  liveEnded = '';
  liveLog.follow = true;
  // Taken at once: a second click, here or on another card, must not start a second run.
  slot.ownRun = true;
  Object.assign(slot, { active: true, job_id: id, run_id: '', message: 'Iniciando…' });
  applySlot();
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
  let rec = null;
  let failure = null;
  try {
    rec = await svc().RunJob(id);
  } catch (e) {
    failure = e;
  }
  polling = false;
  clearInterval(poll);
  slot.ownRun = false;
  Object.assign(slot, { active: false, run_id: '', message: '' });
  applySlot();
  if (!failure && rec && rec.status === 'partial') {
    $('progress-fill').style.width = '100%';
    $('progress-text').textContent = `Parcial: ${runError(rec)}`;
    UI.toast(`Backup parcial. ${runError(rec)}`, 'warn', 8000);
  } else if (!failure) {
    $('progress-fill').style.width = '100%';
    $('progress-text').textContent = `Concluído → ${(rec && rec.remote_key) || ''}`;
    UI.toast('Backup concluído!', 'ok');
  } else if (failure.kind === 'cancelled') {
    $('progress-text').textContent = 'Backup cancelado: nenhuma cópia foi gravada';
    UI.toast('Backup cancelado', 'info');
  } else {
    const text = errText(failure);
    banner.classList.add('failed');
    $('progress-text').textContent = `Falhou: ${text}`;
    UI.toast(text, 'err');
  }
  // The run's end in the drawer, if the drawer still shows this run; a closed one stays closed.
  let runId = rec?.id || liveLog.runId;
  if (!runId && failure) {
    try {
      const p = await svc().GetProgress();
      if (p && p.job_id === id) runId = p.run_id;
    } catch (_) {
      /* no run to show */
    }
  }
  if (openedLive && runId) await showRunEnd(runId, rec);
  liveLog.runId = '';
  await refreshQuietly();
  if (isOpen('jobs')) renderJobs();
  if (isOpen('home')) renderHome();
  if (isOpen('history')) renderHistory();
  bannerTimer = setTimeout(() => {
    banner.hidden = true;
  }, 8000);
}

// The recorded end of a run replaces its live view, if that view is still on screen.
export async function showRunEnd(runId, rec = null) {
  if (!$('drawer').classList.contains('open') || $('run-log-text')?.dataset.run !== runId) return;
  let final = rec;
  if (!final || final.id !== runId) {
    try {
      final = await svc().GetRun(runId);
    } catch (_) {
      return;
    }
  }
  if (!final || final.status === 'running') return;
  if ($('drawer').classList.contains('open') && $('run-log-text')?.dataset.run === runId) showRunLog(final, { live: false });
}

// Answers true when this answer opened the live log view.
export function applyLiveProgress(p) {
  if (!p) return false;
  // What the slot held before this run started (the last run's end) is not this run.
  if (!p.active && p.run_id !== liveLog.runId) return false;
  const ended = p.status && p.status !== 'running';
  if (p.percent !== undefined && p.percent !== null && p.stage) $('progress-fill').style.width = `${Math.min(100, Number(p.percent) || 0)}%`;
  if (p.stage && !ended) $('progress-text').textContent = progressText(p);
  if (p.run_id) {
    slot.run_id = p.run_id;
    slot.message = p.stage ? `${stageLabel(p.stage)} — ${Number(p.percent) || 0}%` : '';
    applySlot();
  }
  let opened = false;
  if (p.active && p.run_id && !ended) {
    if (p.run_id !== liveLog.runId) {
      liveLog.runId = p.run_id;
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
        { live: true, progress: p },
      );
      updateLiveRunLog(p);
      opened = true;
    } else {
      updateLiveRunLog(p);
    }
    if (isOpen('history') && Date.now() - liveLog.lastHistoryRedraw >= 1200) {
      liveLog.lastHistoryRedraw = Date.now();
      renderHistory();
    }
  } else if (ended && p.run_id && p.run_id === liveLog.runId && liveEnded !== p.run_id) {
    // The run is recorded as ended (post-actions may still be running): the drawer shows the end now.
    liveEnded = p.run_id;
    if (p.status === 'cancelled') {
      $('progress-text').textContent = 'Backup cancelado: nenhuma cópia foi gravada';
    } else if (p.status === 'partial') {
      $('progress-text').textContent = `Parcial: ${UI.errorSentence(p.message)}`;
    } else if (p.status !== 'success') {
      $('backup-progress').classList.add('failed');
      $('progress-text').textContent = `Falhou: ${UI.errorSentence(p.message)}`;
    }
    showRunEnd(p.run_id);
  }
  return opened;
}

export function updateLiveRunLog(p) {
  const box = $('run-log-text');
  if (!box || !p || !p.log || box.dataset.run !== p.run_id) return;
  const text = displayLog(p.log);
  if (box.textContent !== text) {
    const nearEnd = box.scrollHeight - box.scrollTop - box.clientHeight <= 80;
    box.textContent = text;
    if (liveLog.follow || nearEnd) box.scrollTop = box.scrollHeight;
  }
  const msg = $('run-log-live-msg');
  if (msg && p.stage) msg.textContent = stageLabel(p.stage);
  const pct = $('run-log-live-pct');
  if (pct) pct.textContent = `${Number(p.percent) || 0}%`;
}
