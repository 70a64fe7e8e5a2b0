// The results view against the real controller: records seeded into its results store, the
// Utilities entry opening the view, a record the controller writes for a test begun and quit
// from the page, filters, a record's steps and trace, CSV and JSON exports
// that match the records, the print layout of one car per page, erase refused to a monitor.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { openBrowser, ARTIFACTS } from '../support/browser.mjs';
import { startStack, stopStack, stackAvailability, BUILD_DIR } from '../support/stack.mjs';

const SEED_BIN = join(BUILD_DIR, 'tests', 'records', 'zanth_results_seed');
const base = stackAvailability();
const avail = existsSync(SEED_BIN) ? base
  : { ...base, missing: [...base.missing, SEED_BIN], why: `${base.why || ''} results seed missing: ${SEED_BIN}`.trim() };
const LOGS = join(ARTIFACTS, 'results');

let stack, a, b;

// RFC 4180 lines as the export writes them (quoted fields with doubled quotes).
function parseCsv(text) {
  const rows = [];
  let row = [], field = '', quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; i++; } else if (c === '"') quoted = false; else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(field); field = ''; } else if (c === '\r') { /* CRLF */ } else if (c === '\n') { row.push(field); rows.push(row); row = []; field = ''; } else field += c;
  }
  return rows;
}

async function downloadOf(page, selector) {
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  return { name: dl.suggestedFilename(), text: readFileSync(await dl.path(), 'utf8') };
}

const rows = (page) => page.$$eval('#results tbody tr.rrow', (r) => r.map((x) => x.children[2].textContent));

if (!avail.missing.length || avail.required) {
  before(async () => {
    if (avail.missing.length) throw new Error(avail.why);
    stack = await startStack({ artifacts: LOGS });
    const seeded = spawnSync(SEED_BIN, [join(stack.root, 'opt', 'QMB', 'Results')], { encoding: 'utf8', timeout: 30000 });
    assert.equal(seeded.status, 0, seeded.stdout + seeded.stderr);
  });
  after(async () => {
    if (b) await b.close();
    if (a) await a.close();
    if (stack) await stopStack(stack);
  });
}

describe('results view on the real controller', { concurrency: false, skip: avail.missing.length && !avail.required ? avail.why : false }, () => {
  test('lists, filters, shows, exports, prints one car per page; erase only from the client in control', async () => {
    a = await openBrowser();
    a.page.on('dialog', (d) => d.accept());
    await a.page.goto(stack.broker.httpUrl);
    await a.page.locator('button.connect').click();
    await a.page.waitForSelector('#screen > .screen[data-screen="scr001MainMenu"]');
    // A test begun from this page and quit at the preparation leaves its own record.
    const onScreen = (name) => a.page.waitForSelector(`#screen .screen[data-screen="${name}"]`);
    const button = (text) => a.page.locator('#screen button', { hasText: text }).first();
    await a.page.locator('[data-screen="scr001MainMenu"] button.menu', { hasText: 'Single Car Test' }).click();
    await onScreen('scr002CarInfo');
    await a.page.getByLabel('User ID').fill('OP9');
    await a.page.getByLabel('Car #').fill('TTX 9');
    await button('Submit').click();
    await onScreen('scr003CarSetupCnfm');
    await a.page.getByLabel('User ID').fill('OP9');
    await a.page.getByLabel('Car #').fill('TTX 9');
    await button('Confirm').click();
    await onScreen('scr004SCTTestPrep');
    await button('Quit').click();
    await onScreen('scrSCTQuitPopup');
    await a.page.locator('#screen .overlay button', { hasText: 'Continue' }).click();
    await onScreen('scr001MainMenu');
    await a.page.locator('[data-screen="scr001MainMenu"] button.menu', { hasText: 'Utilities' }).click();
    await a.page.waitForSelector('#screen > .screen[data-screen="scrUtilitiesMenu"]');
    await a.page.locator('[data-screen="scrUtilitiesMenu"] button.menu', { hasText: 'Launch Results Page' }).click();
    await a.page.waitForFunction(() => document.querySelectorAll('#results:not([hidden]) tbody tr.rrow').length === 4);
    assert.deepEqual((await rows(a.page)).filter((c) => c !== 'TTX 9'), ['ABC 77', 'TTX 1002', 'TTX 1001'], 'newest first');
    await a.page.fill('#rcar', 'TTX 9');
    await a.page.click('#rsearch');
    await a.page.waitForFunction(() => document.querySelectorAll('#results tbody tr.rrow').length === 1);
    await a.page.click('#results tbody tr.rrow');
    await a.page.waitForSelector('#rdetail .rsheet');
    assert.match(await a.page.textContent('#rdetail .routcome'), /^Outcome: quit at 13\.1 Test Preparation$/);
    assert.match(await a.page.textContent('#rdetail .rhead'), /Operator\s*OP9/);

    await a.page.fill('#rcar', 'ttx 10');
    await a.page.click('#rsearch');
    await a.page.waitForFunction(() => document.querySelectorAll('#results tbody tr.rrow').length === 2);
    await a.page.selectOption('#routcome', 'failed');
    await a.page.click('#rsearch');
    await a.page.waitForFunction(() => document.querySelectorAll('#results tbody tr.rrow').length === 1);
    assert.deepEqual(await rows(a.page), ['TTX 1002']);

    await a.page.click('#results tbody tr.rrow');
    await a.page.waitForSelector('#rdetail .rsheet .rtrace canvas');
    const steps = await a.page.$$eval('#rdetail .rstep', (r) => r.map((x) => [...x.children].map((c) => c.textContent)));
    assert.equal(steps.length, 2);
    assert.deepEqual(steps[1].slice(1, 3), ['Piston travel', 'fail']);
    assert.match(steps[1][3], /Travel 10\.5 in \(limits 6 – 9\)/);
    assert.equal(steps[1][4], '13.8.5.1 Piston Travel Failure');
    assert.match(await a.page.textContent('#rdetail .routcome'), /failed at Piston travel: 13\.8\.5\.1 Piston Travel Failure/);
    await a.shot('results-01-detail');

    // All three, exported: the files carry what the controller holds.
    await a.page.fill('#rcar', '');
    await a.page.selectOption('#routcome', '');
    await a.page.click('#rsearch');
    await a.page.waitForFunction(() => document.querySelectorAll('#results tbody tr.rrow').length === 4);
    await a.page.check('#rall');
    const json = JSON.parse((await downloadOf(a.page, '#rjson')).text);
    assert.equal(json.records.length, 4);
    const mine = json.records.find((r) => r.car === 'TTX 9');
    assert.ok(mine.serial !== '' && mine.swrev !== '', 'device identity missing');
    assert.equal(mine.kind, 'sct');
    const failed = json.records.find((r) => r.car === 'TTX 1002');
    assert.equal(failed.outcome, 'failed');
    assert.equal(failed.operator, 'OP7');
    assert.deepEqual(failed.steps.map((s) => [s.name, s.verdict]), [['System leakage', 'pass'], ['Piston travel', 'fail']]);
    assert.deepEqual(failed.steps[1].values, [{ name: 'Travel', value: 10.5, unit: 'in', low: 6, high: 9 }]);
    assert.ok(failed.trace.t.length >= 2 && failed.trace.bp.length === failed.trace.t.length, JSON.stringify(failed.trace));
    const csvFile = await downloadOf(a.page, '#rcsv');
    assert.match(csvFile.name, /^results-\d{8}-\d{6}\.csv$/);
    const csv = parseCsv(csvFile.text);
    const head = csv[0];
    const col = (r, n) => r[head.indexOf(n)];
    const travel = csv.filter((r) => col(r, 'car') === 'TTX 1002' && col(r, 'quantity') === 'Travel');
    assert.equal(travel.length, 1);
    assert.deepEqual(['value', 'unit', 'low', 'high', 'failure', 'outcome'].map((n) => col(travel[0], n)),
      ['10.5', 'in', '6', '9', '13.8.5.1 Piston Travel Failure', 'failed']);
    // One row per value; a step without values and a record without steps still get theirs.
    const rowsOf = (r) => (r.steps.length ? r.steps.reduce((m, s) => m + Math.max(1, s.values.length), 0) : 1);
    assert.equal(csv.length - 1, json.records.reduce((n, r) => n + rowsOf(r), 0));

    // Print layout: one sheet per car, each ending its page, device and calibration on each.
    await a.page.evaluate(() => { window.print = () => { window.printed = (window.printed || 0) + 1; }; });
    await a.page.click('#rprintbtn');
    await a.page.waitForFunction(() => window.printed === 1);
    await a.page.emulateMedia({ media: 'print' });
    const sheets = await a.page.$$eval('#rprint .rsheet', (s) => s.map((x) => ({
      breakAfter: getComputedStyle(x).breakAfter, text: x.textContent, visible: x.getClientRects().length > 0 })));
    assert.equal(sheets.length, 4);
    assert.deepEqual(sheets.map((s) => s.breakAfter), ['page', 'page', 'page', 'auto']);
    for (const s of sheets) {
      assert.ok(s.visible);
      assert.match(s.text, /Device.*Software.*Last calibration.*Last daily test/);
    }
    assert.equal(await a.page.$eval('#results .rbar', (e) => getComputedStyle(e).display), 'none');
    assert.equal(await a.page.$eval('#statusbar', (e) => getComputedStyle(e).display), 'none');
    await a.page.pdf({ path: join(ARTIFACTS, 'results-print.pdf') }).catch(() => {});
    await a.page.emulateMedia({ media: 'screen' });

    // A second page watching: it reads but may not erase.
    b = await openBrowser();
    b.page.on('dialog', (d) => d.accept());
    await b.page.goto(stack.broker.httpUrl);
    await b.page.click('#resultsbtn');
    await b.page.waitForFunction(() => document.querySelectorAll('#results tbody tr.rrow').length === 4);
    await b.page.check('#rall');
    await b.page.click('#rerase');
    await b.page.waitForFunction(() => /Only the client in control may erase/.test(document.querySelector('#rmsg').textContent));

    await a.page.click('#rerase');
    await a.page.waitForFunction(() => /4 record\(s\) erased/.test(document.querySelector('#rmsg').textContent));
    assert.deepEqual(await rows(a.page), []);
    assert.deepEqual([...a.errors, ...b.errors].filter((e) => !/WebSocket/.test(e)), []);
  });

  test('the controller with its results service stops in order', async () => {
    const result = await stopStack(stack);
    stack = null;
    assert.ok(result.ctlEnded, 'ZANTHCtrl did not stop on SIGTERM');
    assert.deepEqual(result.ctlExit, { code: 0, signal: null });
  });
});
