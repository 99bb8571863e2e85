// Launches Debian's Chromium headless with a fresh profile folder and no reach for the network.
import assert from 'node:assert/strict';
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

// The texts of every match once they read as wanted: the page fills them in after its calls answer.
// After 10 s the assertion shows what they read instead.
export async function settledTexts(page, selector, want) {
  const loc = page.locator(selector);
  let got = [];
  for (const end = Date.now() + 10000; Date.now() < end; await page.waitForTimeout(100)) {
    got = await loc.allTextContents();
    if (JSON.stringify(got) === JSON.stringify(want)) break;
  }
  assert.deepEqual(got, want, selector);
}
