// Incremental jobs without a browser: a plan in words, the runs of its levels merged, the checks before a save.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { setRules } from '../../frontend/src/app.js';
import { checkPlan, levelWhen, mergeLevelRuns, planText } from '../../frontend/src/levels.js';

if (!process.env.TARNWELL_BIN) throw new Error('TARNWELL_BIN must name the built tarnwell (ctest sets it)');
setRules(JSON.parse(execFileSync(process.env.TARNWELL_BIN, ['config', 'rules'], { encoding: 'utf8' })));

test('a level\'s schedule in the card\'s words', () => {
  const cases = [
    ['0 1 * * 0', 'domingo 01:00'],
    ['0 1 * * 6', 'sábado 01:00'],
    ['0 1 * * *', 'todo dia 01:00'],
    ['0 * * * *', 'de hora em hora'],
    ['30 2 * * 1-5', 'dias úteis 02:30'],
    ['0 2 * * 1,3', 'seg e qua 02:00'],
    ['*/15 * * * *', 'a cada 15 minutos'],
    ['0 */4 * * *', '0 */4 * * *'],
    ['', 'sem agenda'],
  ];
  for (const [expr, want] of cases) assert.equal(levelWhen(expr), want, expr);
});

test('the plan in words goes by level whatever order it was kept in', () => {
  const levels = [
    { level: 2, schedule: '0 * * * *' },
    { level: 0, schedule: '0 1 * * 0' },
    { level: 1, schedule: '0 1 * * *' },
  ];
  assert.equal(planText(levels), 'Incremental · nível 0 domingo 01:00 · nível 1 todo dia 01:00 · nível 2 de hora em hora');
  assert.equal(planText([]), 'Incremental');
});

test('the levels\' runs in time order; at the same time the lower level runs', () => {
  const sun = '2027-01-10T01:00:00-03:00';
  const mon = '2027-01-11T01:00:00-03:00';
  const got = mergeLevelRuns([
    { level: 2, times: ['2027-01-10T00:00:00-03:00', sun, '2027-01-10T02:00:00-03:00'] },
    { level: 1, times: [sun, mon] },
    { level: 0, times: [sun] },
    // The same instant written in another zone is the same run.
    { level: 1, times: ['2027-01-10T04:00:00Z'] },
    { level: 3, times: ['not a time'] },
  ]);
  assert.deepEqual(got, [
    { time: '2027-01-10T00:00:00-03:00', level: 2 },
    { time: sun, level: 0 },
    { time: '2027-01-10T02:00:00-03:00', level: 2 },
    { time: mon, level: 1 },
  ]);
  assert.deepEqual(mergeLevelRuns([]), []);
});

test('a level without a schedule is named before a save, by the program\'s rule', () => {
  assert.deepEqual(checkPlan([{ level: 0, schedule: '0 1 * * 0' }, { level: 1, schedule: '0 1 * * *' }]), {});
  assert.deepEqual(checkPlan([{ level: 0, schedule: '0 1 * * 0' }, { level: 1, schedule: '  ' }, { level: 2, schedule: '' }]), {
    level_schedule_1: 'Informe quando este nível roda.',
    level_schedule_2: 'Informe quando este nível roda.',
  });
});
