import { test } from 'node:test';
import assert from 'node:assert/strict';
import { displayLog, basenamePath, newActionId, collectActions, LOG_CAP } from '../../frontend/src/app.js';

test('displayLog keeps short logs and cuts long ones to the last characters', () => {
  assert.equal(displayLog(''), '');
  assert.equal(displayLog(null), '');
  const exact = 'x'.repeat(LOG_CAP);
  assert.equal(LOG_CAP, 150000);
  assert.equal(displayLog(exact), exact);
  const long = 'HEAD' + 'y'.repeat(LOG_CAP - 1) + 'Z';
  const shown = displayLog(long);
  const [first, rest] = [shown.slice(0, shown.indexOf('\n')), shown.slice(shown.indexOf('\n') + 1)];
  assert.equal(first, '… log cortado para a interface não travar …');
  assert.equal(rest.length, LOG_CAP);
  assert.ok(rest.endsWith('Z'));
  assert.ok(!rest.includes('HEAD'));
});

test('basenamePath answers the last element of Windows and Unix paths', () => {
  const cases = [
    ['C:\\ERP\\erp.exe', 'erp.exe'],
    ['/usr/bin/gbak', 'gbak'],
    ['C:\\Apps\\Tool\\', 'Tool'],
    ['/opt/app//', 'app'],
    ['C:/mixed\\path/x.exe', 'x.exe'],
    ['plain.exe', 'plain.exe'],
    ['', ''],
    [null, ''],
  ];
  for (const [input, want] of cases) assert.equal(basenamePath(input), want, String(input));
});

test('newActionId: prefix, base-36 time, four random base-36 characters', () => {
  const before = Date.now();
  const ids = new Set();
  for (let i = 0; i < 50; i++) {
    const id = newActionId('pre');
    const m = /^pre-([0-9a-z]+)-([0-9a-z]{4})$/.exec(id);
    assert.ok(m, id);
    const t = parseInt(m[1], 36);
    assert.ok(t >= before && t <= Date.now(), `time part ${t}`);
    ids.add(id);
  }
  assert.ok(ids.size > 40, 'ids should rarely repeat');
});

// A stand-in for the few DOM calls collectActions makes: cards with data and fields by data-f.
function fakeCard(phase, id, fields) {
  return {
    dataset: { phase, id },
    querySelector(sel) {
      const m = /^\[data-f="([a-z_]+)"\]$/.exec(sel);
      if (!m || !(m[1] in fields)) return null;
      const v = fields[m[1]];
      return typeof v === 'boolean' ? { checked: v, value: 'on' } : { value: v };
    },
  };
}
function fakeRoot(cards) {
  return {
    querySelectorAll(sel) {
      const m = /^\.action-card\[data-phase="(pre|post)"\]$/.exec(sel);
      assert.ok(m, `unexpected selector ${sel}`);
      return cards.filter((c) => c.dataset.phase === m[1]);
    },
  };
}

test('collectActions reads every card of the phase in order', () => {
  const root = fakeRoot([
    fakeCard('pre', 'pre-1', {
      type: 'kill_app',
      enabled: true,
      label: '  Encerrar erp.exe ',
      command: ' leftover ',
      process_name: ' erp.exe ',
      app_path: '',
      arguments: '',
      wait_sec: '3',
      continue_on_error: true,
    }),
    fakeCard('post', 'post-1', { type: 'command', enabled: true, label: 'x', command: 'y', wait_sec: '0', continue_on_error: true }),
    fakeCard('pre', '', {
      type: '',
      enabled: false,
      label: 'Comando pré',
      command: ' echo oi ',
      process_name: '',
      app_path: ' C:\\a.exe ',
      arguments: ' -x ',
      wait_sec: 'abc',
      continue_on_error: false,
    }),
  ]);
  const pre = collectActions('pre', root);
  assert.equal(pre.length, 2);
  assert.deepEqual(pre[0], {
    id: 'pre-1',
    type: 'kill_app',
    enabled: true,
    label: 'Encerrar erp.exe',
    command: 'leftover',
    process_name: 'erp.exe',
    app_path: '',
    arguments: '',
    wait_sec: 3,
    continue_on_error: true,
  });
  const second = pre[1];
  assert.match(second.id, /^pre-[0-9a-z]+-[0-9a-z]{4}$/, 'a card without id gets a fresh one');
  assert.deepEqual({ ...second, id: '' }, {
    id: '',
    type: 'command',
    enabled: false,
    label: 'Comando pré',
    command: 'echo oi',
    process_name: '',
    app_path: 'C:\\a.exe',
    arguments: '-x',
    wait_sec: 0,
    continue_on_error: false,
  });
  const post = collectActions('post', root);
  assert.deepEqual(post.map((a) => [a.id, a.command, a.continue_on_error]), [['post-1', 'y', true]]);
  assert.deepEqual(collectActions('pre', fakeRoot([])), []);
});

test('ageText says how long ago in the words one uses', async () => {
  const { ageText } = await import('../../frontend/src/home.js');
  const now = Date.parse('2027-01-04T12:00:00Z');
  const cases = [
    ['2027-01-04T11:59:40Z', 'agora há pouco'],
    ['2027-01-04T11:55:00Z', 'há 5 min'],
    ['2027-01-04T09:00:00Z', 'há 3 h'],
    ['2027-01-02T12:00:00Z', 'há 2 dias'],
    ['not a time', ''],
  ];
  for (const [iso, want] of cases) assert.equal(ageText(iso, now), want, iso);
});

test('a job\'s health reads its backups only: restores and cancelled runs never make it fail', async () => {
  const { jobHealth } = await import('../../frontend/src/home.js');
  const job = { id: 'j', enabled: true, schedule: '' };
  const ok = { id: 'b1', status: 'success', started_at: '2027-01-03T02:00:00Z' };
  const cases = [
    [[{ id: 'r', kind: 'restore', status: 'failed' }, ok], 'ok', 'b1'],
    [[{ id: 'c', status: 'cancelled' }, ok], 'ok', 'b1'],
    [[{ id: 'f', status: 'failed_gbak' }, { id: 'c', status: 'cancelled' }, ok], 'failed', 'f'],
    [[{ id: 'c', status: 'cancelled' }], 'never', undefined],
  ];
  for (const [runs, kind, last] of cases) {
    const h = await jobHealth(job, runs);
    assert.equal(h.kind, kind, JSON.stringify(runs));
    assert.equal(h.last?.id, last, JSON.stringify(runs));
  }
});

test('an incremental job is late by the first of its levels due after the last success', async () => {
  const { jobHealth, nextCache } = await import('../../frontend/src/home.js');
  const done = '2027-01-03T02:00:00Z';
  const job = { id: 'inc', enabled: true, schedule: '', kind: 'incremental', levels: [{ level: 0, schedule: 'L0' }, { level: 2, schedule: 'L2' }] };
  // The times the program would answer for each level's schedule after the success (cached as it keeps them).
  nextCache.set(`L0|1|${done}`, { at: Date.now(), value: { times: ['2027-01-10T01:00:00Z'] } });
  nextCache.set(`L2|1|${done}`, { at: Date.now(), value: { times: ['2027-01-03T03:00:00Z'] } });
  const runs = [{ id: 'b', status: 'success', started_at: done, finished_at: done }];
  const cases = [
    ['2027-01-03T03:30:00Z', 'ok'], // within the hour of grace after the level 2's time
    ['2027-01-03T04:30:00Z', 'late'],
  ];
  for (const [now, kind] of cases) {
    const h = await jobHealth(job, runs, Date.parse(now));
    assert.equal(h.kind, kind, now);
    if (kind === 'late') assert.equal(h.due, '2027-01-03T03:00:00Z');
  }
});

test('serversOf: one entry per machine and job from the manifests, its newest copy, late past 26 hours', async () => {
  const { serversOf, copyAsRun } = await import('../../frontend/src/copies.js');
  const now = Date.parse('2027-01-04T12:00:00Z');
  const copy = (host, job, at, size) => ({ key: `${host}/${job}_${at}.fbk.gz`, size, started_at: at, manifest: { host, job_id: job, job_name: job.toUpperCase(), run_id: `${host}-${at}` } });
  const copies = [
    copy('srv-a', 'erp', '2027-01-04T02:00:00Z', 300),
    copy('srv-a', 'erp', '2027-01-03T02:00:00Z', 200),
    copy('srv-b', 'erp', '2027-01-02T02:00:00Z', 100), // a server that stopped two days ago
    { key: 'antigo.fbk', size: 5, started_at: '2020-01-01T00:00:00Z', manifest: null },
  ];
  const got = serversOf(copies, now);
  assert.deepEqual(
    got.map((g) => [g.host, g.job_id, g.count, g.late, Math.round(g.ageHours), g.sizes]),
    [
      ['srv-a', 'erp', 2, false, 10, [200, 300]],
      ['srv-b', 'erp', 1, true, 58, [100]],
    ],
  );
  assert.equal(got[0].newest.key, 'srv-a/erp_2027-01-04T02:00:00Z.fbk.gz');
  // A copy handed to the drawers carries where it is, and its manifest's run id.
  assert.deepEqual(copyAsRun(copies[0], 'balde').at, { dest: 'balde', key: copies[0].key });
  assert.equal(copyAsRun(copies[0], 'balde').id, 'srv-a-2027-01-04T02:00:00Z');
  assert.equal(copyAsRun(copies[3], 'balde').id, 'antigo.fbk');
});
