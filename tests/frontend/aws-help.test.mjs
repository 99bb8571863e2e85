import { test } from 'node:test';
import assert from 'node:assert/strict';
import { awsSetupLocal } from '../../frontend/src/aws-help.js';

const policyOf = (info) => JSON.parse(info.iam_policy_json);

test('awsSetupLocal: addresses carry the region, us-east-1 when blank', () => {
  for (const [region, want] of [
    ['', 'us-east-1'],
    ['  ', 'us-east-1'],
    [' sa-east-1 ', 'sa-east-1'],
  ]) {
    const info = awsSetupLocal('bk', region, 'p');
    for (const key of ['create_user_url', 'create_policy_url', 'create_access_key_help', 's3_console_url', 's3_bucket_url']) {
      const url = new URL(info[key]);
      assert.equal(url.protocol, 'https:', key);
      assert.ok(url.hostname.startsWith(`${want}.`), `${key} host ${url.hostname}`);
      assert.equal(url.searchParams.get('region'), want, key);
    }
  }
  const info = awsSetupLocal('bk', 'eu-west-1', 'p');
  assert.equal(new URL(info.create_user_url).pathname, '/iam/home');
  assert.equal(new URL(info.create_user_url).hash, '#/users/create');
  assert.equal(new URL(info.create_policy_url).hash, '#/policies/create');
  assert.equal(new URL(info.create_access_key_help).hash, '#/users');
  assert.equal(new URL(info.s3_console_url).pathname, '/s3/home');
  assert.equal(new URL(info.s3_bucket_url).pathname, '/s3/buckets/bk');
  assert.equal(new URL(info.s3_bucket_url).search, '?region=eu-west-1&tab=permissions');
  assert.match(info.docs_url, /^https:\/\/[^/]+\/IAM\/latest\/UserGuide\/id_credentials_access-keys\.html$/);
  assert.equal(info.cloudformation_url, '');
});

test('awsSetupLocal: member order matches the service record', () => {
  assert.deepEqual(Object.keys(awsSetupLocal('b', 'r', 'p')), [
    'create_user_url',
    'create_access_key_help',
    'create_policy_url',
    's3_console_url',
    's3_bucket_url',
    'docs_url',
    'iam_policy_json',
    'cloudformation_url',
    'steps',
  ]);
});

test('awsSetupLocal: policy for the bucket and prefix', () => {
  const cases = [
    // bucket, prefix, condition value (null = no condition), object resource
    ['bk', '/backups/', 'backups/*', 'arn:aws:s3:::bk/backups/*'],
    ['bk', '', 'firebird/*', 'arn:aws:s3:::bk/firebird/*'],
    ['bk', '   ', 'firebird/*', 'arn:aws:s3:::bk/firebird/*'],
    ['bk', ' a/b ', 'a/b/*', 'arn:aws:s3:::bk/a/b/*'],
    ['bk', '///', null, 'arn:aws:s3:::bk//*'],
    ['', 'x', 'x/*', 'arn:aws:s3:::SEU-BUCKET/x/*'],
  ];
  for (const [bucket, prefix, cond, objRes] of cases) {
    const pol = policyOf(awsSetupLocal(bucket, 'us-east-1', prefix));
    assert.equal(pol.Version, '2012-10-17');
    const [list, rw] = pol.Statement;
    assert.equal(list.Sid, 'ListBackupPrefix');
    assert.deepEqual(list.Action, ['s3:ListBucket']);
    assert.equal(list.Resource, `arn:aws:s3:::${bucket || 'SEU-BUCKET'}`);
    if (cond === null) assert.equal(list.Condition, undefined, `prefix ${JSON.stringify(prefix)}`);
    else assert.deepEqual(list.Condition, { StringLike: { 's3:prefix': cond } }, `prefix ${JSON.stringify(prefix)}`);
    assert.equal(rw.Sid, 'ReadWriteBackupObjects');
    assert.equal(rw.Effect, 'Allow');
    assert.deepEqual(rw.Action, [
      's3:PutObject',
      's3:GetObject',
      's3:DeleteObject',
      's3:HeadObject',
      's3:AbortMultipartUpload',
      's3:ListMultipartUploadParts',
    ]);
    assert.equal(rw.Resource, objRes);
  }
});

test('awsSetupLocal: JSON member order and two-space indentation', () => {
  const text = awsSetupLocal('bk', '', 'p').iam_policy_json;
  assert.deepEqual(Object.keys(JSON.parse(text)), ['Version', 'Statement']);
  assert.deepEqual(Object.keys(JSON.parse(text).Statement[0]), ['Sid', 'Effect', 'Action', 'Resource', 'Condition']);
  assert.match(text, /^\{\n  "Version": "2012-10-17",\n  "Statement": \[\n    \{\n      "Sid"/);
});

test('awsSetupLocal: bucket escaped in the console address only', () => {
  const info = awsSetupLocal('my bucket/é', 'us-east-1', 'p');
  assert.ok(info.s3_bucket_url.includes('/s3/buckets/my%20bucket%2F%C3%A9?'), info.s3_bucket_url);
  assert.equal(policyOf(info).Statement[0].Resource, 'arn:aws:s3:::my bucket/é');
  assert.equal(awsSetupLocal('', 'us-east-1', 'p').s3_bucket_url, '');
});

test('awsSetupLocal: four steps, the second one the page variant', () => {
  const { steps } = awsSetupLocal('b', 'r', 'p');
  assert.equal(steps.length, 4);
  assert.equal(steps[0], 'Crie um usuário IAM com acesso programático (Access key).');
  assert.equal(steps[1], 'Cole a política JSON abaixo ao criar/anexar uma política IAM.');
  assert.equal(steps[2], 'Em Security credentials do usuário, crie Access key.');
  assert.equal(steps[3], 'Cole Access Key ID e Secret neste formulário e salve (keyring).');
});
