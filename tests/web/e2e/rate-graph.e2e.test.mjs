// Calibration from the page on the real controller and the simulator at x50: a transducer
// calibration that corrects an offset transducer in the live panel, then a charge rate
// verification drawn with the actual curve between its lower and upper acceptance bounds.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { openBrowser, ARTIFACTS } from '../support/browser.mjs';
import { startStack, stopStack, stackAvailability } from '../support/stack.mjs';

const avail = stackAvailability();
let stack, a;

async function press(page, locator, screen, ms = 15000) {
  const from = stack.watcher.mark();
  await locator.click();
  const answer = await stack.watcher.screen(screen, { from, ms });
  // A pop-up opens over the screen beneath.
  const where = screen.startsWith('pup') ? `#screen .overlay [data-screen="${screen}"]` : `#screen > .screen[data-screen="${screen}"]`;
  await page.waitForSelector(where, { timeout: ms });
  return answer.json;
}

describe('calibration and rate curves on the real controller', { concurrency: false, skip: avail.missing.length && !avail.required ? avail.why : false }, () => {
  before(async () => {
    if (avail.missing.length) throw new Error(avail.why);
    stack = await startStack({ artifacts: join(ARTIFACTS, 'rate-graph'), timeScale: 50 });
    a = await openBrowser();
  });

  after(async () => {
    if (a) await a.close();
    if (stack) await stopStack(stack);
  });

  test('a transducer calibration corrects an offset BP transducer in the live panel', async () => {
    const p = a.page;
    await stack.simControl.send('set bc_tubing 1');
    await stack.simControl.send('fault xd_offset bp 1.5');
    await p.goto(stack.broker.httpUrl);
    await p.locator('button.connect').waitFor({ timeout: 15000 });
    const from = stack.watcher.mark();
    await p.click('button.connect');
    await stack.watcher.screen('scr001MainMenu', { from });
    await p.waitForSelector('#screen > .screen[data-screen="scr001MainMenu"]');
    await press(p, p.locator('button.menu:has-text("Utilities")'), 'scrUtilitiesMenu');
    await press(p, p.locator('button.menu:has-text("Calibration")'), 'scr143');
    await press(p, p.locator('button.menu:has-text("Calibrate Sensors")'), 'scr144');
    await press(p, p.locator('button.menu:text-is("Transducers")'), 'scr145');
    await press(p, p.locator('button.action:has-text("Continue")'), 'scr146');
    await p.waitForTimeout(200);
    await press(p, p.locator('button.action:has-text("Continue")'), 'scr147');
    await press(p, p.locator('button.menu:text-is("ACCEPT")'), 'scr148');
    // The head charges to the regulator; the operator reads the master gauge.
    await p.waitForTimeout(1000);
    const gauge = Number((await stack.simControl.send('gauge bph')).split(' ')[1]);
    assert.ok(gauge > 90.5 && gauge < 91, `gauge ${gauge}`);
    const bp = () => p.textContent('[data-channel=BP] .rval').then(Number);
    assert.ok(Math.abs(await bp() - gauge - 1.5) < 0.2, `before: panel ${await bp()}, gauge ${gauge}`);
    await p.fill('#screen input', gauge.toFixed(2));
    await press(p, p.locator('button.action:has-text("Continue")'), 'scr149');
    await press(p, p.locator('button.menu:text-is("Accept")'), 'pup009');
    await press(p, p.locator('.overlay button:text-is("Yes")'), 'scr154');
    await p.waitForFunction((g) => Math.abs(Number(document.querySelector('[data-channel=BP] .rval').textContent) - g) < 0.15,
      gauge, { timeout: 5000 });
    await a.shot('calibration-saved');
    // Continue vents through the blanking plate and ends on the calibration menu.
    await press(p, p.locator('button.action:has-text("Continue")'), 'pup011');
    await press(p, p.locator('.overlay button:has-text("Continue")'), 'scr143', 30000);
  });

  test('a charge rate verification draws its actual curve with both bounds', async () => {
    const p = a.page;
    await press(p, p.locator('button.menu:has-text("Monitor")'), 'scr161');
    await p.locator('label.radio:has-text("Rate Curves") input').check();
    await press(p, p.locator('button.action:has-text("Continue")'), 'scr190');
    await press(p, p.locator('button.menu:text-is("Charge Rate #2")'), 'scr188');
    // About two minutes of pneumatics: 30 psi, a minute's hold, then 40 to 50 psi.
    const graph = await stack.watcher.screen('scr189', { from: stack.watcher.mark(), ms: 30000 });
    const g = graph.json.template.body.graph;
    assert.equal(graph.json.template.header.title, 'Charge Rate #2 Verification (40\u201350 PSI)');
    const n = g.actual.length;
    assert.ok(n > 50, `only ${n} samples`);
    assert.equal(g.lower.length, n);
    assert.equal(g.upper.length, n);
    assert.equal(g.actual[0].x, 0);
    assert.equal(g.lower[0].y, 40);

    const fig = '#screen > .screen[data-screen="scr189"] figure.graph';
    await p.waitForSelector(`${fig} .graphplot canvas`);
    assert.equal(await p.getAttribute(fig, 'data-points'), `${n},${n},${n}`);
    // Three curves by name, and the band between the bounds.
    const labels = await p.locator(`${fig} .u-legend .u-series .u-label`).allTextContents();
    for (const name of ['actual', 'lower', 'upper']) assert.ok(labels.includes(name), `${name} missing from ${labels}`);
    assert.equal(await p.getAttribute(`${fig} .graphplot`, 'data-band'), 'lower-upper');
    // The plot holds the controller's samples: the last actual point reads near 50 psi.
    const last = await p.$eval(`${fig} .graphplot`, (e) => Number(e.dataset.lastActual));
    assert.ok(Math.abs(last - g.actual[n - 1].y) < 0.005, `plotted ${last}, sent ${g.actual[n - 1].y}`);
    await a.shot('rate-graph-charge2');

    // Continue leads to the venting pop-up.
    await press(p, p.locator('button.action:has-text("Continue")'), 'pup011');
    assert.deepEqual(a.errors.filter((e) => !/WebSocket/.test(e)), []);
  });
});
