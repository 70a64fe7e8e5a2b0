// Manual operations from the operator page on the real controller and the simulator: the
// connection choice, a valve pattern of the menu seen in the live panel, and the quit.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { openBrowser, ARTIFACTS } from '../support/browser.mjs';
import { startStack, stopStack, stackAvailability } from '../support/stack.mjs';

const avail = stackAvailability();
const LOGS = join(ARTIFACTS, 'manops');
const F = 12;

let stack, a;

async function press(page, locator, screen) {
  const from = stack.watcher.mark();
  await locator.click();
  const cmd = await stack.watcher.sent('command', { from });
  await stack.watcher.screen(screen, { from });
  // A pop-up opens over the screen beneath.
  const popup = screen.startsWith('pup') || screen.endsWith('Popup');
  await page.waitForSelector(popup ? `#screen .overlay [data-screen="${screen}"]` : `#screen > .screen[data-screen="${screen}"]`);
  return cmd.json;
}

async function valveOpen(page, n) {
  return page.$eval(`.valve[data-valve="${n}"]`, (e) => e.classList.contains('open'));
}

if (!avail.missing.length || avail.required) {
  before(async () => {
    if (avail.missing.length) throw new Error(avail.why);
    stack = await startStack({ artifacts: LOGS });
  });
  after(async () => {
    if (a) await a.close();
    if (stack) await stopStack(stack);
  });
}

describe('manual operations on the real controller', { concurrency: false, skip: avail.missing.length && !avail.required ? avail.why : false }, () => {
  test('main menu to the menu of valve patterns, Read Flow opens F, Quit closes it', async () => {
    a = await openBrowser();
    const from = stack.watcher.mark();
    await a.page.goto(stack.broker.httpUrl);
    await stack.watcher.sent('init', { from, ms: 15000 });
    await a.page.locator('button.connect').waitFor();
    await a.page.click('button.connect');
    await a.page.waitForSelector('#screen > .screen[data-screen="scr001MainMenu"]');

    await press(a.page, a.page.locator('button.menu:has-text("Manual Operations")'), 'scr126');
    const eoc = await press(a.page, a.page.locator('[data-screen="scr126"] button.menu:has-text("EOC")'), 'scr128');
    assert.equal(eoc.template.menuBtnSelected.opname, 'fnMO4PEOCCnfm');
    assert.equal(eoc.template.menuBtnSelected.text, 'EOC');
    // The first item names the connection.
    await a.page.locator('[data-screen="scr128"] button.menu:has-text("charge (EOC)")').waitFor();
    await a.shot('manops-01-menu');

    await a.page.locator('[data-screen="scr128"] button.menu:has-text("Read Flow")').click();
    await a.page.waitForFunction((n) => document.querySelector(`.valve[data-valve="${n}"]`)?.classList.contains('open'), F, { timeout: 10000 });
    assert.equal(await valveOpen(a.page, F), true);

    await press(a.page, a.page.locator('button.header:has-text("Quit")'), 'scrSCTStubPopup');
    await a.page.waitForFunction((n) => !document.querySelector(`.valve[data-valve="${n}"]`)?.classList.contains('open'), F, { timeout: 10000 });
    await press(a.page, a.page.locator('.overlay button:has-text("Continue")'), 'scr001MainMenu');
  });
});
