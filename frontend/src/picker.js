// Choosing a file, a folder or a running program. In the window the system's own dialog opens; where
// none can (the pages of a headless service, seen in a browser), a picker served by the program lists
// this computer's folders and processes instead.
import { UI } from './ui.js';
import { $, cache, errText, esc, hasDOM, svc } from './core.js';

const NATIVE = { database: 'PickDatabaseFile', gbak: 'PickGbakFile', executable: 'PickExecutable', folder: 'PickBackupFolder' };
const TITLES = {
  database: 'Escolha o arquivo da base (.fdb ou .gdb)',
  gbak: 'Escolha o gbak do Firebird',
  executable: 'Escolha o aplicativo',
  folder: 'Escolha a pasta dos backups',
};

const nativeDialogs = () => cache.scheduler?.shell === 'window';

function modal(title) {
  let box = $('picker-modal');
  if (!box) {
    box = document.createElement('div');
    box.id = 'picker-modal';
    box.className = 'modal';
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    box.setAttribute('aria-labelledby', 'picker-title');
    document.body.appendChild(box);
  }
  box.innerHTML = `<div class="modal-card picker-card">
      <h3 id="picker-title">${esc(title)}</h3>
      <input type="text" id="picker-filter" class="picker-filter" placeholder="Filtrar pelo nome" aria-label="Filtrar pelo nome">
      <p class="picker-path"><code id="picker-path"></code></p>
      <ul id="picker-list" class="picker-list" role="listbox" aria-labelledby="picker-title"></ul>
      <p id="picker-error" class="field-error" role="alert" hidden></p>
      <div class="modal-actions">
        <button type="button" id="picker-cancel" class="btn">Cancelar</button>
        <button type="button" id="picker-choose" class="btn btn-primary" hidden>Escolher esta pasta</button>
      </div>
    </div>`;
  box.hidden = false;
  return box;
}

// Resolves with the choice, or '' when the user gives up; Escape and "Cancelar" give up.
function served(title, { load, render, folderChoice }) {
  const before = hasDOM ? document.activeElement : null;
  const box = modal(title);
  let closed = false;
  return new Promise((resolve) => {
    const done = (value) => {
      closed = true;
      box.hidden = true;
      box.innerHTML = '';
      document.removeEventListener('keydown', onKey, true);
      if (before && typeof before.focus === 'function' && document.contains(before)) before.focus({ preventScroll: true });
      resolve(value || '');
    };
    const onKey = (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        done('');
      }
    };
    document.addEventListener('keydown', onKey, true);
    $('picker-cancel').addEventListener('click', () => done(''));
    const state = { data: null };
    const show = async (arg) => {
      const err = $('picker-error');
      try {
        const data = await load(arg);
        if (closed) return; // an answer that came after the user gave up
        state.data = data;
        err.hidden = true;
      } catch (e) {
        if (closed) return;
        err.textContent = errText(e);
        err.hidden = false;
        return;
      }
      draw();
    };
    const draw = () => {
      if (closed) return;
      const filter = $('picker-filter').value.trim().toLowerCase();
      const list = $('picker-list');
      list.innerHTML = render(state.data, filter);
      if (state.data?.path !== undefined) $('picker-path').textContent = state.data.path;
      list.querySelectorAll('[data-go]').forEach((b) => b.addEventListener('click', () => show(b.dataset.go)));
      list.querySelectorAll('[data-pick]').forEach((b) => b.addEventListener('click', () => done(b.dataset.pick)));
    };
    $('picker-filter').addEventListener('input', draw);
    if (folderChoice) {
      const choose = $('picker-choose');
      choose.hidden = false;
      choose.addEventListener('click', () => done(state.data?.path));
    }
    show(undefined).then(() => {
      if (!closed) $('picker-filter').focus();
    });
  });
}

const entryButton = (attr, value, label) => `<li><button type="button" class="picker-item" ${attr}="${esc(value)}">${label}</button></li>`;

// A path of this computer for kind ("database", "gbak", "executable", "folder"), starting near current.
export async function pickPath(kind, current = '') {
  if (nativeDialogs()) return (await svc()[NATIVE[kind]](current)) || '';
  return served(TITLES[kind], {
    folderChoice: kind === 'folder',
    // First the folder of what the field holds, then the folders the user goes into.
    load: (path) => svc().BrowseFolder(path ?? current, kind),
    render: (d, filter) => {
      const rows = [];
      if (d.parent) rows.push(entryButton('data-go', d.parent, '⬆️ Pasta acima'));
      for (const e of d.entries) {
        if (filter && !e.name.toLowerCase().includes(filter)) continue;
        rows.push(e.dir ? entryButton('data-go', e.path, `📁 ${esc(e.name)}`) : entryButton('data-pick', e.path, `📄 ${esc(e.name)}`));
      }
      if (rows.length === (d.parent ? 1 : 0)) {
        rows.push(`<li class="hint">${kind === 'folder' ? 'Nenhuma subpasta: escolha esta ou volte.' : 'Nada para escolher aqui.'}</li>`);
      }
      return rows.join('');
    },
  });
}

// The name of a program running now, for "Encerrar app"; '' when the user gives up.
export async function pickProcess() {
  if (nativeDialogs()) {
    const p = (await svc().PickExecutable('')) || '';
    return p.split(/[\\/]/).filter(Boolean).pop() || '';
  }
  return served('Escolha o programa a encerrar', {
    load: async () => ({ names: (await svc().RunningProcesses()) || [] }),
    render: (d, filter) => {
      const names = d.names.filter((n) => !filter || n.toLowerCase().includes(filter));
      return names.length ? names.map((n) => entryButton('data-pick', n, esc(n))).join('') : '<li class="hint">Nenhum programa com esse nome.</li>';
    },
  });
}

// The picker's errors, in one voice for every button that opens one.
export function pickFailed(e) {
  UI.toast(`Não foi possível abrir o seletor: ${errText(e)}`, 'err');
}
