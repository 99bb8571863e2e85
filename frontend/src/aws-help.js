// The page's own copy of the AWS setup guidance, used when the service cannot answer,
// so the help panel still shows links and a policy.

const CONSOLE_HOST = (region) => `https://${region}.console.aws.amazon.com`;
const DOCS_URL = 'https://docs.aws.amazon.com/IAM/latest/UserGuide/id_credentials_access-keys.html';

export function awsSetupLocal(bucket, region, prefix) {
  const b = String(bucket ?? '').trim();
  const r = String(region ?? '').trim() || 'us-east-1';
  // Default first, slashes after: a prefix of only slashes ends empty on purpose.
  const p = (String(prefix ?? '').trim() || 'firebird').replace(/^\/+|\/+$/g, '');
  const arnBucket = b || 'SEU-BUCKET';
  const q = encodeURIComponent(r);
  const iamBase = `${CONSOLE_HOST(r)}/iam/home?region=${q}`;

  const listStatement = {
    Sid: 'ListBackupPrefix',
    Effect: 'Allow',
    Action: ['s3:ListBucket'],
    Resource: `arn:aws:s3:::${arnBucket}`,
  };
  if (p) listStatement.Condition = { StringLike: { 's3:prefix': `${p}/*` } };
  const policy = {
    Version: '2012-10-17',
    Statement: [
      listStatement,
      {
        Sid: 'ReadWriteBackupObjects',
        Effect: 'Allow',
        Action: [
          's3:PutObject',
          's3:GetObject',
          's3:DeleteObject',
          's3:HeadObject',
          's3:AbortMultipartUpload',
          's3:ListMultipartUploadParts',
        ],
        Resource: `arn:aws:s3:::${arnBucket}/${p}/*`,
      },
    ],
  };

  return {
    create_user_url: `${iamBase}#/users/create`,
    create_access_key_help: `${iamBase}#/users`,
    create_policy_url: `${iamBase}#/policies/create`,
    s3_console_url: `${CONSOLE_HOST(r)}/s3/home?region=${q}`,
    s3_bucket_url: b ? `${CONSOLE_HOST(r)}/s3/buckets/${encodeURIComponent(b)}?region=${q}&tab=permissions` : '',
    docs_url: DOCS_URL,
    iam_policy_json: JSON.stringify(policy, null, 2),
    cloudformation_url: '',
    steps: [
      'Crie um usuário IAM com acesso programático (Access key).',
      'Cole a política JSON abaixo ao criar/anexar uma política IAM.',
      'Em Security credentials do usuário, crie Access key.',
      'Cole Access Key ID e Secret neste formulário e salve (keyring).',
    ],
  };
}

if (typeof window !== 'undefined') window.awsSetupLocal = awsSetupLocal;
