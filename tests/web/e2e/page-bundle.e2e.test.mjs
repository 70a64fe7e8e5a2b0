// The page as it is served: the build's dist/ (scripts and styles inlined into index.html)
// from the broker's http_dir, against a stand-in controller. It must work as the plain files
// do, in one request for the first screen. How fast is measured in bench/page-load.sh.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { startBroker } from '../support/broker.mjs';
import { FakeController } from '../support/fake-controller.mjs';
import { openBrowser } from '../support/browser.mjs';
import { WEB_DIR } from '../support/deps.mjs';

const DIST = process.env.ZANTH_WEB_DIST || join(WEB_DIR, 'dist');
const built = existsSync(join(DIST, 'index.html'));

let broker, ctl, a;

describe('built page', { concurrency: false, skip: !built && 'no web/dist: run node web/scripts/build.mjs' }, () => {
  before(async () => {
    broker = await startBroker({ httpDir: DIST });
    ctl = new FakeController({ url: broker.tcpUrl });
    await ctl.start();
  });
  after(async () => {
    if (a) await a.close();
    if (ctl) await ctl.stop();
    if (broker) await broker.stop();
  });

  test('loads in one request, takes control and walks the menu', async () => {
    a = await openBrowser();
    const requests = [];
    a.page.on('request', (r) => { if (r.url().startsWith('http')) requests.push(new URL(r.url()).pathname); });
    await a.page.goto(broker.httpUrl);
    await a.page.locator('button.connect').waitFor();
    assert.deepEqual(requests, ['/'], 'the page and everything it needs in one answer');
    await a.page.click('button.connect');
    await a.page.waitForSelector('[data-screen="scr001MainMenu"]');
    assert.equal(await a.page.textContent('#control'), 'IN CONTROL');
    await a.page.click('button:has-text("Diagnostics")');
    await a.page.waitForSelector('[data-screen="scrDiagnostics"]');
    // The styles came along (the status bar is a flex row) and the policy let the script run.
    assert.equal(await a.page.$eval('#statusbar', (e) => getComputedStyle(e).display), 'flex');
    assert.deepEqual(a.errors, []);
    await a.shot('bundle-01-diagnostics');
  });
});
