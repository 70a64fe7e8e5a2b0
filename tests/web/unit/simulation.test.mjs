import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { pageWindow } from '../support/dom.mjs';
import { realtimeText } from '../support/realtime.mjs';

const win = pageWindow();
const { live } = win.ZWeb;

// The controller writes its time scale after the up time, only when it runs faster than real time.
function scaledRecord(scale, opts = {}) {
  const text = realtimeText(opts);
  if (scale === undefined) return text;
  return text.replace(/("uptimeseconds": \d+,\r\n)/, `$1  "timescale": ${scale},\r\n`);
}

function banner() {
  const doc = win.document;
  let el = doc.getElementById('simbanner');
  if (!el) {
    el = doc.createElement('div');
    el.id = 'simbanner';
    el.hidden = true;
    doc.body.prepend(el);
  }
  doc.title = 'ZANTH operator';
  return { el, b: new live.SimBanner({ document: doc, root: el }) };
}

describe('simulation banner', () => {
  const scales = [
    // [record's timescale member, scale read, banner text]
    [undefined, 1, ''],
    [10, 10, 'Simulation x10'],
    [25, 25, 'Simulation x25'],
    [12.5, 12.5, 'Simulation x12.5'],
    [1, 1, ''],
    ['"fast"', 1, ''],
    [-4, 1, ''],
  ];
  for (const [member, scale, text] of scales) {
    test(`timescale ${member} reads as ${scale}`, () => {
      const r = live.parseRealtime(scaledRecord(member, { pressures: { BP: 9000 } }));
      assert.ok(r.ok);
      assert.equal(r.timeScale, scale);
      assert.equal(r.channels.BP.text, '90.0');  // the rest of the record reads as before
      assert.equal(live.simulationText(r.timeScale), text);
    });
  }

  test('shows over the page and in the title while records say simulation, and goes with real time', () => {
    const { el, b } = banner();
    const feed = (member) => b.show(live.parseRealtime(scaledRecord(member)).timeScale);
    feed(10);
    assert.equal(el.hidden, false);
    assert.equal(el.textContent, 'Simulation x10');
    assert.equal(win.document.title, 'Simulation x10 — ZANTH operator');
    assert.equal(win.document.body.dataset.simulation, '10');
    feed(25);
    assert.equal(el.textContent, 'Simulation x25');
    assert.equal(win.document.title, 'Simulation x25 — ZANTH operator');
    feed(undefined);
    assert.equal(el.hidden, true);
    assert.equal(win.document.title, 'ZANTH operator');
    assert.equal(win.document.body.dataset.simulation, undefined);
  });

  test('the page carries the banner inside its status bar, hidden until a record says simulation', async () => {
    const { readFileSync } = await import('node:fs');
    const { join } = await import('node:path');
    const { PUBLIC_DIR } = await import('../support/deps.mjs');
    const html = readFileSync(join(PUBLIC_DIR, 'index.html'), 'utf8');
    assert.match(html, /<div id="statusbar"[^>]*>\s*<div id="simbanner" class="simbanner" role="status" hidden><\/div>/);
  });
});
