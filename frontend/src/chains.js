// Incremental chains in History: a level 0 copy and every copy that builds on it (nbk_parent → nbk_guid,
// any depth), and whether a point can still be restored: only with every copy down to its level 0 stored.
import { UI } from './ui.js';
import { esc } from './core.js';
import { hasCopy } from './home.js';

export const isIncremental = (r) => !r.kind && Number.isInteger(r.level) && r.level >= 0;
export const isStored = (r) => hasCopy(r) && !r.copy_removed_at;

export function levelChip(r) {
  return UI.badge(r.level === 0 ? 'nível 0 · base inteira' : `nível ${r.level}`, 'level');
}

const when = (r) => UI.formatDate(r.started_at);
export const levelOf = (r) => `nível ${r.level} de ${when(r)}`;

// The copies by nbackup GUID; a run that stored its copy wins over one that did not.
export function byGuid(runs) {
  const out = new Map();
  for (const r of runs) {
    if (!isIncremental(r) || !r.nbk_guid) continue;
    const had = out.get(r.nbk_guid);
    if (!had || (!hasCopy(had) && hasCopy(r))) out.set(r.nbk_guid, r);
  }
  return out;
}

const parentOf = (r, guids) => (r.level > 0 && r.nbk_parent ? guids.get(r.nbk_parent) : undefined);

// The copies a point needs, level 0 first, and what keeps it from being restored:
// { path, ok, lost (a copy of the chain no longer stored), unknown (the level whose copy History lacks) }.
export function restorePath(r, guids) {
  const path = [r];
  const seen = new Set([r]);
  for (let cur = r; cur.level > 0; ) {
    const up = parentOf(cur, guids);
    if (!up || seen.has(up)) return { path, ok: false, lost: null, unknown: cur.level - 1 };
    path.unshift(up);
    seen.add(up);
    cur = up;
  }
  const lost = path.find((c) => !isStored(c)) || null;
  return { path, ok: !lost, lost, unknown: null };
}

// Why a point cannot be restored, in words; '' when it can.
export function brokenText(state, r) {
  if (state.ok) return '';
  if (state.lost === r) return r.copy_removed_at ? 'esta cópia foi removida pela retenção' : 'esta execução não gravou cópia';
  if (state.lost) {
    const how = state.lost.copy_removed_at ? `removida pela retenção em ${UI.formatDate(state.lost.copy_removed_at)}` : 'não gravada';
    return `falta o ${levelOf(state.lost)} (${how})`;
  }
  return `a cópia de nível ${state.unknown} em que se apoia não está no histórico carregado`;
}

// The topmost run of r's chain that History holds (its level 0 when the chain is whole).
function topOf(r, guids) {
  const seen = new Set();
  let cur = r;
  for (let up = parentOf(cur, guids); up && !seen.has(up); up = parentOf(cur, guids)) {
    seen.add(cur);
    cur = up;
  }
  return cur;
}

// The order a chain is read in: its top, then each copy followed by those that build on it, oldest first.
function chainOrder(top, runs) {
  const kids = new Map();
  for (const r of runs) {
    if (!isIncremental(r) || !r.nbk_parent || r.level === 0) continue;
    if (!kids.has(r.nbk_parent)) kids.set(r.nbk_parent, []);
    kids.get(r.nbk_parent).push(r);
  }
  const order = new Map();
  const walk = (r, depth) => {
    if (order.has(r.id)) return;
    order.set(r.id, { index: order.size, depth });
    const next = (r.nbk_guid && kids.get(r.nbk_guid)) || [];
    next.sort((a, b) => String(a.started_at).localeCompare(String(b.started_at))).forEach((k) => walk(k, depth + 1));
  };
  // A chain whose base History no longer holds starts at the copies that build on the missing one.
  if (top.level > 0 && top.nbk_parent) walk({ id: '', nbk_guid: top.nbk_parent }, -1);
  else walk(top, 0);
  return order;
}

// Runs of one chain share its key: its base, or the missing copy its topmost runs build on.
const chainKey = (top) => (top.level > 0 && top.nbk_parent ? `guid:${top.nbk_parent}` : `run:${top.id}`);

// History's list in entries: { run } for a run outside any chain, { top, runs, order } for a chain, placed
// where its newest shown run falls (shown is newest first, so the newest chain comes first). shown: what
// the filters let through; all: every run loaded, for the links the filters hid.
export function groupChains(shown, all) {
  const guids = byGuid(all);
  const entries = [];
  const chains = new Map();
  for (const r of shown) {
    const top = isIncremental(r) ? topOf(r, guids) : null;
    // A run that never stored a copy and that nothing builds on stands alone.
    if (!top || (top === r && !hasCopy(r))) {
      entries.push({ run: r });
      continue;
    }
    let chain = chains.get(chainKey(top));
    if (!chain) {
      chain = { top, runs: [], order: chainOrder(top, all) };
      chains.set(chainKey(top), chain);
      entries.push(chain);
    }
    // The heading names the oldest of the copies a cut chain starts with.
    if (String(top.started_at) < String(chain.top.started_at)) chain.top = top;
    chain.runs.push(r);
  }
  for (const c of chains.values()) c.runs.sort((a, b) => (c.order.get(a.id)?.index ?? 0) - (c.order.get(b.id)?.index ?? 0));
  return { entries, guids };
}

// The chain's heading: its base, how many points can be restored, what it keeps stored.
export function chainHeadHTML(chain, guids, all) {
  const members = all.filter((r) => chain.order.has(r.id) && hasCopy(r));
  const points = members.map((r) => restorePath(r, guids));
  const ok = points.filter((p) => p.ok).length;
  const kept = members.filter(isStored);
  const bytes = kept.reduce((n, r) => n + (Number(r.size) || 0), 0);
  const base = chain.top.level === 0 ? `Cadeia da base de ${when(chain.top)}` : `Cadeia a partir do ${levelOf(chain.top)}`;
  const removed = members.length - kept.length;
  const facts = [
    `${kept.length} cópia(s) guardada(s)${removed ? `, ${removed} removida(s)` : ''}`,
    bytes ? UI.formatBytes(bytes) : '',
    `${ok} de ${points.length} ponto(s) restaurável(is)`,
  ].filter(Boolean);
  let warn = '';
  if (chain.top.level !== 0) warn = 'A base (nível 0) desta cadeia não está no histórico carregado: não dá para confirmar que ela pode ser restaurada.';
  else if (!isStored(chain.top)) warn = 'A base desta cadeia não está mais guardada: nenhum ponto dela pode ser restaurado.';
  return `<div class="chain-head"><b>${esc(base)}</b> <small class="inline-small">${esc(facts.join(' · '))}</small>
    ${warn ? `<div class="chain-warn">${esc(warn)}</div>` : ''}</div>`;
}

// A point's chip and note in its row: restorable or not, and why not.
export function pointHTML(r, guids) {
  if (!hasCopy(r)) return { chip: '', note: '', state: null };
  const state = restorePath(r, guids);
  if (state.ok) return { chip: ` ${UI.badge('restaurável', 'ok')}`, note: '', state };
  if (state.lost === r) return { chip: '', note: '', state };
  return { chip: ` ${UI.badge(state.unknown !== null ? 'restauração não confirmada' : 'não restaurável', state.unknown !== null ? 'warn' : 'err')}`,
    note: `Não dá para restaurar este ponto: ${brokenText(state, r)}.`, state };
}

// What a run's details say of an incremental: its level, what it builds on, what restoring it takes.
export function chainBoxHTML(rec, all) {
  const guids = byGuid([rec, ...all.filter((r) => r.id !== rec.id)]);
  const up = parentOf(rec, guids);
  const on = rec.level === 0 ? 'Base inteira' : up ? `Depende de: ${levelOf(up)}` : `Depende de: uma cópia de nível ${rec.level - 1} que não está no histórico carregado`;
  const lines = [`<b>Nível ${esc(rec.level)}</b>`, `<div class="chain-on">${esc(on)}</div>`];
  if (!hasCopy(rec)) return `<div class="box box-info chain-box">${lines.join('')}</div>`;
  const state = restorePath(rec, guids);
  const copies = state.path.map(levelOf).join(', ');
  if (state.ok) {
    lines.push(`<div class="chain-need">Restaurar este ponto baixa ${state.path.length} cópia${state.path.length > 1 ? 's' : ''}: ${esc(copies)}.</div>`);
    return `<div class="box box-info chain-box">${lines.join('')}</div>`;
  }
  lines.push(`<div class="chain-need">Este ponto não pode ser restaurado: ${esc(brokenText(state, rec))}.</div>`);
  return `<div class="box box-warn chain-box">${lines.join('')}</div>`;
}
