// The pages' entry: the shell's bindings and the start-up. The screens live in their own modules; every
// name they export is exported here too, for the unit tests and for whoever reads the pages whole.
// Every value that comes from the service passes through UI.esc before it becomes HTML.
import { UI } from './ui.js';
import { openFirebirdDrawer } from './connections.js';
import { $, TEXTS, currentView, errText, goView, hasDOM, refreshAll, setRules, svc, waitBridge } from './core.js';
import { openCloudDrawer } from './destinations.js';
import { drawCopies, renderCopies } from './copies.js';
import { fillJobFilter, renderHistory } from './history.js';
import { openJobDrawer } from './jobs.js';
import { bindNotifications } from './notifications.js';
import { watchSlot } from './runs.js';
import { bindSettings } from './settings.js';

export * from './core.js';
export * from './home.js';
export * from './connections.js';
export * from './destinations.js';
export * from './jobs.js';
export * from './actions.js';
export * from './runs.js';
export * from './history.js';
export * from './settings.js';
export * from './notifications.js';
export * from './restore.js';
export * from './copies.js';
export * from './retention.js';

function bindShell() {
  document.querySelectorAll('#main-nav .nav-item').forEach((b) => b.addEventListener('click', () => goView(b.dataset.view)));
  $('btn-help').addEventListener('click', () => goView('help'));
  $('drawer-close').addEventListener('click', UI.requestCloseDrawer);
  $('drawer-backdrop').addEventListener('click', UI.requestCloseDrawer);
  UI.bindDrawerKeys();
  $('start-with-label').textContent = TEXTS.startWith;
  $('btn-add-fb').addEventListener('click', () => openFirebirdDrawer());
  $('btn-add-cloud').addEventListener('click', () => openCloudDrawer());
  $('btn-add-job').addEventListener('click', () => openJobDrawer());
  ['filter-customer', 'filter-job', 'filter-status', 'filter-period'].forEach((id) => $(id).addEventListener('change', () => renderHistory()));
  $('copies-dest').addEventListener('change', () => renderCopies());
  ['copies-host', 'copies-job'].forEach((id) => $(id).addEventListener('change', () => drawCopies()));
  $('copies-refresh').addEventListener('click', () => renderCopies());
  bindSettings();
  bindNotifications();
}

export async function init() {
  bindShell();
  const pill = $('conn-status');
  try {
    await waitBridge();
    // What the badge means: these pages reach the program that runs the backups.
    pill.textContent = 'Conectado ao Tarnwell';
    pill.title = 'As páginas estão ligadas ao programa que executa os backups neste computador';
    pill.className = 'pill pill-ok';
    setRules(await svc().FieldRules());
    await refreshAll();
    fillJobFilter();
    watchSlot();
    // A view picked while the lists were loading stays; it is drawn again with the data.
    goView(currentView || 'home');
  } catch (e) {
    pill.textContent = 'Offline';
    pill.className = 'pill pill-warn';
    UI.toast(errText(e), 'err');
  }
}

if (hasDOM && document.getElementById('main-content')) init();
