// Launches Debian's Chromium headless with a fresh profile folder and no reach for the network.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export async function launchBrowser(options = {}) {
  const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-chromium-'));
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: process.env.TARNWELL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 820 },
    locale: 'pt-BR',
    timezoneId: 'America/Sao_Paulo',
    ...options,
  });
  const page = context.pages()[0] || (await context.newPage());
  return {
    context,
    page,
    close: async () => {
      await context.close();
      fs.rmSync(profileDir, { recursive: true, force: true });
    },
  };
}

// One browser for a whole test file, a fresh context (its own storage) for each use: launching
// Chromium is the slow part on a busy machine. Playwright gives the browser a throw-away profile folder.
let shared = null;
export async function newIsolatedPage(options = {}) {
  shared ??= chromium.launch({
    executablePath: process.env.TARNWELL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  const browser = await shared;
  const context = await browser.newContext({
    viewport: { width: 1280, height: 820 },
    locale: 'pt-BR',
    timezoneId: 'America/Sao_Paulo',
    ...options,
  });
  const page = await context.newPage();
  return { context, page, close: () => context.close() };
}

export async function closeSharedBrowser() {
  if (!shared) return;
  const browser = await shared;
  shared = null;
  await browser.close();
}
