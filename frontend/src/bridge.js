// Bridge to the service: every property of the proxy is a service method called by name.
// /runtime.js is served by the program itself and carries the per-launch token.
import { Call } from '/runtime.js';

const SERVICE = 'tarnwell/internal/gui.BackupService';

// The service's refusal keeps its kind and field, so a page decides by them and never by the text.
function runtimeError(e) {
  const isObj = e && typeof e === 'object';
  const err = new Error(isObj && 'message' in e ? String(e.message) : String(e));
  err.name = 'RuntimeError';
  err.kind = isObj && e.kind ? String(e.kind) : 'error';
  err.field = isObj && e.field ? String(e.field) : '';
  err.detail = isObj && e.detail ? String(e.detail) : '';
  return err;
}

function call(method, args) {
  let pending;
  try {
    pending = Call.ByName(`${SERVICE}.${method}`, ...args);
  } catch (e) {
    return Promise.reject(runtimeError(e));
  }
  return Promise.resolve(pending).then(
    (value) => value,
    (e) => {
      throw runtimeError(e);
    },
  );
}

// "then" answers nothing so that awaiting the proxy never mistakes it for a promise.
window.tarnwellSvc = () =>
  new Proxy(
    {},
    {
      get(_target, prop) {
        if (typeof prop !== 'string' || prop === 'then') return undefined;
        return (...args) => call(prop, args);
      },
    },
  );

// The link that downloads a run's stored copy (the program serves it, checked, from its destination).
window.tarnwellDownloadHref = (runID) => (Call.DownloadHref ? Call.DownloadHref(runID) : '');
