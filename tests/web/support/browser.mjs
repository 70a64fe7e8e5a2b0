// Debian's chromium, found on PATH, driven through playwright-core with a fresh profile.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { requireWeb, WEB_DIR } from './deps.mjs';

const { chromium } = requireWeb('playwright-core');

export const ARTIFACTS = process.env.ZANTH_WEB_ARTIFACTS || join(WEB_DIR, 'test-results');
mkdirSync(ARTIFACTS, { recursive: true });

export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch (e) { /* try the next name */ }
  }
  throw new Error('chromium not found on PATH');
}

const FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

// One browser per call, each with its own empty profile directory.
export async function openBrowser({ width = 1280, height = 860 } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'zanth-web-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: FLAGS,
    viewport: { width, height },
  });
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(8000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  return {
    context, page, errors,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
    shot(name) { return page.screenshot({ path: join(ARTIFACTS, name + '.png'), fullPage: true }); },
  };
}
