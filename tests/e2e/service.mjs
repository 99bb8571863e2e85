// `tarnwell --headless` started by a test file in its own fresh data folder, with what the test
// services exported (Firebird, S3, the Secret Service of the keyring service).
import { spawn } from 'node:child_process';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// What the scenarios need from the environment to run against the real program.
export const REQUIRED_ENV = [
  'TARNWELL_BIN',
  'TARNWELL_TEST_FB_DATABASE',
  'TARNWELL_TEST_FB_PASSWORD',
  'TARNWELL_TEST_S3_ENDPOINT',
  'TARNWELL_TEST_S3_BUCKET',
  'TARNWELL_TEST_S3_ACCESS_KEY',
  'TARNWELL_TEST_S3_SECRET_KEY',
  'TARNWELL_TEST_KEYRING',
  'TARNWELL_TEST_SMTP_PLAIN_PORT',
  'TARNWELL_TEST_SMTP_USER',
  'TARNWELL_TEST_SMTP_PASSWORD',
  'DBUS_SESSION_BUS_ADDRESS',
];

export function missingEnv() {
  const missing = REQUIRED_ENV.filter((n) => !process.env[n]);
  const bin = process.env.TARNWELL_BIN;
  if (bin && !fs.existsSync(bin)) missing.push(`TARNWELL_BIN (${bin} does not exist)`);
  return missing;
}

const URL_LINE = /^Tarnwell em (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9A-Za-z]+)\s*$/;

// Spawns the program and resolves once it printed its page address.
export async function startTarnwell({ bin = process.env.TARNWELL_BIN, timeoutMs = 30000 } = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-e2e-data-'));
  const child = spawn(bin, ['--headless'], {
    env: { ...process.env, APPDATA: dataDir, TMPDIR: dataDir, XDG_CACHE_HOME: `${dataDir}/cache`, AWS_EC2_METADATA_DISABLED: 'true' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (s) => {
    stderr += s;
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no page address within ${timeoutMs} ms; stderr:\n${stderr}`)), timeoutMs);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (s) => {
      out += s;
      for (const line of out.split('\n')) {
        const m = URL_LINE.exec(line);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
          return;
        }
      }
    });
    child.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`tarnwell exited (${code ?? signal}) before printing its address; stdout: ${out}\nstderr:\n${stderr}`));
    });
  });

  return {
    url,
    dataDir,
    stderr: () => stderr,
    // SIGTERM and the exit status; the data folder goes with it.
    async close() {
      let result = { code: child.exitCode, signal: child.signalCode };
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const killer = setTimeout(() => child.kill('SIGKILL'), 15000);
        result = await exited;
        clearTimeout(killer);
      }
      fs.rmSync(dataDir, { recursive: true, force: true });
      return result;
    },
  };
}

// Fails at once, with the address, when nothing listens there: a stopped service would otherwise
// show up as one long timeout per scenario.
export function assertListening(host, port, what, timeoutMs = 5000) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host, port: Number(port) });
    const done = (err) => {
      sock.destroy();
      if (err) reject(new Error(`${what} is not reachable at ${host}:${port} (${err.message}); is scripts/test-services running?`));
      else resolve();
    };
    sock.setTimeout(timeoutMs, () => done(new Error('timeout')));
    sock.once('connect', () => done());
    sock.once('error', done);
  });
}
