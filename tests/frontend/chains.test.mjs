// History's incremental chains without a browser: which copies a point needs and why one cannot be restored,
// and how the list falls into chains when History holds only part of them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { byGuid, groupChains, restorePath } from '../../frontend/src/chains.js';

const run = (id, level, parent, more = {}) => ({ id, job_id: 'j', started_at: `2026-12-${String(10 + level).padStart(2, '0')}T04:00:00Z`,
  status: 'success', remote_key: `k/${id}`, size: 1, level, nbk_guid: `G-${id}`, nbk_parent: parent ? `G-${parent}` : '', ...more });

test('a point needs every copy down to its level 0, each still stored', () => {
  const cases = [
    ['whole chain', [run('a0', 0), run('a1', 1, 'a0'), run('a2', 2, 'a1')], 'a2', { path: ['a0', 'a1', 'a2'], ok: true, lost: null, unknown: null }],
    ['level 0 alone', [run('a0', 0)], 'a0', { path: ['a0'], ok: true, lost: null, unknown: null }],
    ['a removed link', [run('a0', 0), run('a1', 1, 'a0', { copy_removed_at: '2026-12-20T00:00:00Z' }), run('a2', 2, 'a1')], 'a2',
      { path: ['a0', 'a1', 'a2'], ok: false, lost: 'a1', unknown: null }],
    ['the point itself removed', [run('a0', 0), run('a1', 1, 'a0', { copy_removed_at: '2026-12-20T00:00:00Z' })], 'a1',
      { path: ['a0', 'a1'], ok: false, lost: 'a1', unknown: null }],
    ['a link History no longer holds', [run('a1', 1, 'a0'), run('a2', 2, 'a1')], 'a2', { path: ['a1', 'a2'], ok: false, lost: null, unknown: 0 }],
    ['no parent named', [run('a1', 1, '')], 'a1', { path: ['a1'], ok: false, lost: null, unknown: 0 }],
    ['a loop in damaged records', [run('a1', 1, 'a2'), run('a2', 2, 'a1')], 'a2', { path: ['a1', 'a2'], ok: false, lost: null, unknown: 0 }],
    ['a failed run sharing a GUID does not hide the stored copy', [run('a0', 0), run('x0', 0, '', { nbk_guid: 'G-a0', status: 'failed_upload' }),
      run('a1', 1, 'a0')], 'a1', { path: ['a0', 'a1'], ok: true, lost: null, unknown: null }],
  ];
  for (const [name, runs, point, want] of cases) {
    const got = restorePath(runs.find((r) => r.id === point), byGuid(runs));
    assert.deepEqual({ ...got, path: got.path.map((r) => r.id), lost: got.lost?.id ?? null }, want, name);
  }
});

test('the list falls into chains placed at their newest run; runs outside chains stand alone', () => {
  const all = [
    run('b1', 1, 'b0', { started_at: '2026-12-20T04:00:00Z' }),
    { id: 'w', job_id: 'k', started_at: '2026-12-19T04:00:00Z', status: 'success', remote_key: 'k/w' },
    run('b0', 0, '', { started_at: '2026-12-18T04:00:00Z' }),
    run('f0', 0, '', { started_at: '2026-12-17T04:00:00Z', status: 'failed_gbak', remote_key: '' }),
    run('a2', 2, 'a1', { started_at: '2026-12-16T04:00:00Z' }),
    run('a1b', 1, 'a0', { started_at: '2026-12-15T04:00:00Z' }),
    run('a1', 1, 'a0', { started_at: '2026-12-14T04:00:00Z' }),
    run('a0', 0, '', { started_at: '2026-12-13T04:00:00Z' }),
  ];
  const show = ({ entries }) => entries.map((e) => (e.run ? e.run.id : [e.top.id, e.runs.map((r) => `${r.id}@${e.order.get(r.id).depth}`)]));
  assert.deepEqual(show(groupChains(all, all)), [
    ['b0', ['b0@0', 'b1@1']], 'w', 'f0', ['a0', ['a0@0', 'a1@1', 'a2@2', 'a1b@1']],
  ]);
  // A filter that hides the bases keeps the shown runs under them; a history cut short starts at what it has.
  assert.deepEqual(show(groupChains(all.filter((r) => r.level !== 0), all)), [['b0', ['b1@1']], 'w', ['a0', ['a1@1', 'a2@2', 'a1b@1']]]);
  const cut = all.filter((r) => r.id !== 'a0');
  assert.deepEqual(show(groupChains(cut, cut)).at(-1), ['a1', ['a1@0', 'a2@1', 'a1b@0']]);
});
