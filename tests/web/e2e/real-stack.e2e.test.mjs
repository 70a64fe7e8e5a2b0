// The page against the real stack: a private broker (TCP + WebSockets with http_dir),
// ZANTHCtrl in simulation on a fresh data root, and the pneumatic simulator.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { openBrowser, ARTIFACTS } from '../support/browser.mjs';
import { startStack, stopStack, stackAvailability, BASE } from '../support/stack.mjs';

const avail = stackAvailability();
const LOGS = join(ARTIFACTS, 'real-stack');

let stack, a, b, idA;
let stopped = null;

const shown = (page) => page.$eval('#screen > .screen[data-screen]', (e) => e.dataset.screen).catch(() => null);
const menu = (page, screen) => page.locator(`[data-screen="${screen}"] button.menu`);

// The controller's latest screen message, as published.
function lastScreen() {
  const list = stack.watcher.messages.filter((r) => r.sub && r.sub.startsWith('client/template/') && r.json);
  return list[list.length - 1];
}

// Presses a control and waits for both the command the page sent and the screen it brought.
async function press(page, locator, screen) {
  const from = stack.watcher.mark();
  await locator.click();
  const cmd = await stack.watcher.sent('command', { from });
  const answer = await stack.watcher.screen(screen, { from });
  await page.waitForSelector(`#screen > .screen[data-screen="${screen}"]`);
  return { cmd: cmd.json, answer: answer.json };
}

// What the page should show for one analog entry of a real-time record.
function expectedReading(a) {
  if (a.enabled === false) return a.name === 'Flow' ? 'off' : 'invalid';
  if (a.counts >= 0xF000) return null;              // a status text; checked as "not a number"
  if (a.name === 'Battery') return Number(a.volts).toFixed(2);
  if (a.name === 'Flow') return String(Math.round(a.value));
  return Number(a.value).toFixed(1);
}

const PANEL = ['BP', 'BC', 'AUX', 'EM', 'BCdwn', 'Supply', 'Flow', 'Battery'];

async function pageReadings(page) {
  return page.$$eval('[data-channel]', (cells) => Object.fromEntries(cells.map((c) => [c.dataset.channel, {
    value: c.querySelector('.rval').textContent, units: c.querySelector('.runit')?.textContent ?? '', cls: c.className,
  }])));
}

// Waits until the page shows what the newest record says (records come at the publisher's rate).
async function waitPanelMatchesRecord(page, pred = () => true) {
  const until = Date.now() + 10000;
  let last = null;
  for (;;) {
    const recs = stack.watcher.realtime();
    const rec = recs[recs.length - 1].json;
    assert.ok(rec && Array.isArray(rec.analogs) && Array.isArray(rec.valves), `unreadable real-time record: ${recs[recs.length - 1].text.slice(0, 200)}`);
    const shownNow = await pageReadings(page);
    const want = Object.fromEntries(rec.analogs.map((x) => [x.name, x]));
    const mismatch = PANEL.filter((n) => {
      const e = expectedReading(want[n]);
      return e === null ? !/[A-Za-z]/.test(shownNow[n].value) : shownNow[n].value !== e;
    });
    const valvesPage = await page.$$eval('.valve', (v) => v.map((x) => x.classList.contains('open')));
    const valvesRec = rec.valves.map((v) => v.open === true);
    last = { rec, shownNow, mismatch, valvesPage, valvesRec };
    if (mismatch.length === 0 && JSON.stringify(valvesPage) === JSON.stringify(valvesRec) && pred(rec)) return last;
    if (Date.now() > until) {
      assert.fail(`live panel never matched the record: ${JSON.stringify({ mismatch, page: shownNow, analogs: rec.analogs })}`);
    }
    await page.waitForTimeout(150);
  }
}

const analog = (rec, name) => rec.analogs.find((x) => x.name === name);

if (!avail.missing.length || avail.required) {
  before(async () => {
    if (avail.missing.length) throw new Error(avail.why);
    stack = await startStack({ artifacts: LOGS });
  });

  after(async () => {
    if (b) await b.close();
    if (a) await a.close();
    if (stack && !stopped) await stopStack(stack);
  });
}

describe('operator page on the real controller', { concurrency: false, skip: avail.missing.length && !avail.required ? avail.why : false }, () => {
  test('announces itself, is offered control, takes it and gets the main menu', async () => {
    a = await openBrowser();
    const from = stack.watcher.mark();
    await a.page.goto(stack.broker.httpUrl);
    const init = await stack.watcher.sent('init', { from, ms: 15000 });
    idA = init.json.id;
    const offer = await stack.watcher.waitFor((r) => r.sub === 'client/init', { from, what: 'the answer to init' });
    assert.equal(offer.json.template.screenName, 'scrClientInit');
    await a.page.locator('button.connect').waitFor();
    assert.equal(await a.page.textContent('#control'), 'Not in control — press Connect');
    await a.shot('real-01-connect');
    // The controller's help link points into the page's own files.
    const help = await a.page.$eval('#screen a.link', (el) => el.href);
    assert.equal(new URL(help).origin, new URL(stack.broker.httpUrl).origin);
    const got = await a.page.evaluate(async (u) => { const r = await fetch(u); return { status: r.status, text: await r.text() }; }, help);
    assert.equal(got.status, 200, help);
    assert.match(got.text, /<title>ZANTH operator help<\/title>/);

    const { cmd, answer } = await (async () => {
      const f = stack.watcher.mark();
      await a.page.click('button.connect');
      const c = await stack.watcher.sent('connect', { from: f });
      const s = await stack.watcher.screen('scr001MainMenu', { from: f });
      await a.page.waitForSelector('#screen > .screen[data-screen="scr001MainMenu"]');
      return { cmd: c.json, answer: s.json };
    })();
    assert.deepEqual(cmd, { template: { name: 'userMode', connectReqId: idA } });
    assert.equal(answer.clientId, idA);
    assert.equal(answer.commandStatus, 'ClientConnected');
    await a.page.waitForFunction(() => document.body.dataset.session === 'control');
    assert.equal(await a.page.textContent('#control'), 'IN CONTROL');
    // Every menu entry the controller sent, in its order, pressable.
    const sentItems = answer.template.body.btnGroup.btnItems.map((i) => i.text);
    assert.deepEqual(await menu(a.page, 'scr001MainMenu').allTextContents(), sentItems);
    assert.equal(await a.page.locator('#screen button.menu:enabled').count(), sentItems.length);
    assert.equal(await a.page.textContent('#screen > .screen h1.title'), answer.template.header.title);
    await a.shot('real-02-main-menu');
  });

  test('walks the main menu: each entry opens its screen and the header leads back', async () => {
    // Entries whose screens the controller serves, and the header button that leaves each.
    const walk = [
      ['Utilities', 'scrUtilitiesMenu', 'Back'],
      ['Special Tests', 'scrSpecialTestsMenu', 'Main Menu'],
      ['Vent System', 'scr136', 'Main Menu'],
    ];
    let n = 3;
    for (const [entry, screen, leave] of walk) {
      const base = lastScreen().json.commandSeqNum;
      const go = await press(a.page, a.page.locator(`[data-screen="scr001MainMenu"] button.menu:has-text("${entry}")`), screen);
      assert.equal(go.cmd.commandSeqNum, base + 1, entry);
      assert.equal(go.cmd.template.screenName, 'scr001MainMenu');
      assert.equal(go.cmd.template.menuBtnSelected.opname, screen);
      assert.equal(go.answer.commandSeqNum, go.cmd.commandSeqNum, 'the controller took the command');
      // The page draws the controller's own texts for the screen.
      const items = go.answer.template.body.btnGroup.btnItems.map((i) => i.text);
      assert.deepEqual(await menu(a.page, screen).allTextContents(), items, screen);
      await a.shot(`real-${String(n++).padStart(2, '0')}-${screen}`);
      const back = await press(a.page, a.page.locator(`button.header:has-text("${leave}")`), 'scr001MainMenu');
      assert.equal(back.cmd.commandSeqNum, go.cmd.commandSeqNum + 1);
      assert.equal(back.cmd.button.type, 'header');
      assert.equal(back.cmd.template, undefined, 'a header press goes out as the top-level button');
    }
  });

  test('opens a diagnostics screen and its sub-screen, and Back unwinds the stack', async () => {
    const diag = await press(a.page, a.page.locator('button.menu:has-text("Diagnostics")'), 'scrDiagnostics');
    assert.deepEqual(diag.cmd.template.menuBtnSelected,
      { id: '7', type: 'menu', text: 'Diagnostics', optype: 'screen', opname: 'scrDiagnostics', selected: true });
    assert.equal(await a.page.textContent('#screen > .screen h1.title'), diag.answer.template.header.title);
    await a.shot('real-06-diagnostics');

    const sub = await press(a.page, a.page.locator('button.menu:has-text("Manual Charge Valve Control")'), 'scrManChgValveCtrl');
    assert.equal(sub.cmd.template.screenName, 'scrDiagnostics');
    assert.equal(sub.cmd.commandSeqNum, diag.cmd.commandSeqNum + 1);
    const boxes = sub.answer.template.body.btnGroup.btnItems.map((i) => i.text);
    assert.deepEqual(await a.page.locator('#screen label.check').allTextContents(), boxes);
    // A parameter in the template is filled by the controller, not shown raw.
    assert.doesNotMatch(await a.page.textContent('#screen'), /\$\{/);
    await a.shot('real-07-manual-charge-valves');

    const back1 = await press(a.page, a.page.locator('button.header:has-text("Back")'), 'scrDiagnostics');
    assert.deepEqual(back1.cmd.button, { id: '0', type: 'header', text: 'Back', optype: 'previous', opname: '', selected: false });
    await press(a.page, a.page.locator('button.header:has-text("Back")'), 'scr001MainMenu');
    assert.equal(await shown(a.page), 'scr001MainMenu');
  });

  test('an entry this unit lacks answers "Not available on this unit" and Back returns', async () => {
    const from = stack.watcher.mark();
    await a.page.click('button.menu:has-text("Apply / Release Check")');
    assert.equal((await stack.watcher.sent('command', { from })).json.template.menuBtnSelected.opname, 'scrARCheck');
    await stack.watcher.screen('pupNotAvailable', { from });
    await a.page.waitForSelector('#screen .overlay .screen[data-screen="pupNotAvailable"]');
    assert.equal(await a.page.textContent('.popup .popuptitle'), 'Not available on this unit');
    assert.match(await a.page.textContent('.popup .bodytext'), /"Apply \/ Release Check" is not part of this unit/);
    await a.shot('real-07b-not-available');
    await press(a.page, a.page.locator('.popup button:has-text("Back")'), 'scr001MainMenu');
    // The buttons answer at once again, not after the press guard's time-out.
    assert.equal(await a.page.locator('#screen button.menu:enabled').count(), 8);
  });

  test('a second browser watches read-only and is told who is in control', async () => {
    b = await openBrowser({ width: 1024, height: 1280 });
    const from = stack.watcher.mark();
    await b.page.goto(stack.broker.httpUrl);
    const initB = await stack.watcher.sent('init', { from, ms: 15000 });
    assert.notEqual(initB.json.id, idA);
    const answer = await stack.watcher.waitFor((r) => r.sub === 'client/init' && r.json?.clientId === idA, { from, what: 'the monitor answer' });
    assert.equal(answer.json.template.body.connectionBtn, undefined, 'no connect offer while another is in control');
    await b.page.waitForFunction(() => document.body.dataset.session === 'monitor');
    assert.equal(await b.page.textContent('#control'), 'MONITOR MODE — in control: ' + idA);
    // The answer to B reached A as well and changed nothing there.
    assert.equal(await a.page.textContent('#control'), 'IN CONTROL');
    assert.equal(await shown(a.page), 'scr001MainMenu');
    await b.page.waitForFunction(() => document.querySelector('.liveind')?.textContent === 'live');
    await b.shot('real-08-monitor-start');

    await press(a.page, a.page.locator('button.menu:has-text("Diagnostics")'), 'scrDiagnostics');
    await b.page.waitForSelector('#screen > .screen[data-screen="scrDiagnostics"]');
    assert.equal(await b.page.locator('#screen button:enabled, #screen input:enabled, #screen select:enabled').count(), 0);
    assert.equal(await b.page.textContent('#control'), 'MONITOR MODE — in control: ' + idA);
    await b.shot('real-09-monitor-diagnostics');

    // A press in the watcher sends nothing.
    const before = stack.watcher.mark();
    await b.page.locator('#screen button.menu').first().click({ force: true, timeout: 1000 }).catch(() => {});
    await b.page.waitForTimeout(500);
    assert.equal(stack.watcher.messages.slice(before).filter((r) => r.sub === 'command').length, 0);

    await press(a.page, a.page.locator('button.header:has-text("Back")'), 'scr001MainMenu');
    await b.page.waitForSelector('#screen > .screen[data-screen="scr001MainMenu"]');
  });

  test('a double press sends one command and the controller answers it once', async () => {
    const from = stack.watcher.mark();
    const base = lastScreen().json.commandSeqNum;
    // Both taps in one task, so the answer cannot slip in between and take the second.
    await a.page.locator('button.menu:has-text("Utilities")').evaluate((el) => { el.click(); el.click(); });
    await stack.watcher.screen('scrUtilitiesMenu', { from });
    await a.page.waitForSelector('#screen > .screen[data-screen="scrUtilitiesMenu"]');
    await a.page.waitForTimeout(600);
    const cmds = stack.watcher.messages.slice(from).filter((r) => r.sub === 'command');
    assert.equal(cmds.length, 1, JSON.stringify(cmds.map((c) => c.json)));
    assert.equal(cmds[0].json.commandSeqNum, base + 1);
    await press(a.page, a.page.locator('button.header:has-text("Back")'), 'scr001MainMenu');
  });

  test('a watcher asking for control while another is in control stays a watcher', async () => {
    const from = stack.watcher.mark();
    await b.page.click('#takecontrol');
    await stack.watcher.sent('init', { from });
    const answer = await stack.watcher.waitFor((r) => r.sub === 'client/init', { from, what: 'the answer to the second init' });
    assert.equal(answer.json.clientId, idA);
    await b.page.waitForTimeout(500);
    assert.equal(await b.page.evaluate(() => document.body.dataset.session), 'monitor');
    assert.equal(await b.page.textContent('#control'), 'MONITOR MODE — in control: ' + idA);
    assert.equal(await a.page.textContent('#control'), 'IN CONTROL');
    // The refusal says why, and the status bar speaks plain words.
    assert.match(await b.page.textContent('#cmdstatus'), new RegExp('^Take-over refused: ' + idA + ' is still in control'));
    assert.equal(await a.page.textContent('#cmdstatus'), 'Client connected');
  });

  test('after a reload the controlling page resumes its session', async () => {
    await a.page.reload();
    await a.page.waitForFunction(() => document.body.dataset.session === 'monitor', null, { timeout: 15000 });
    assert.equal(await a.page.textContent('#takecontrol'), 'Resume control');
    // Its own session, not "another client".
    assert.equal(await a.page.textContent('#control'), 'MONITOR MODE — this tab had control: press Resume control');
    assert.doesNotMatch(await a.page.textContent('#screen'), /Another client/);
    assert.match(await a.page.textContent('#screen'), /this tab was in control before it reloaded/);
    const from = stack.watcher.mark();
    await a.page.click('#takecontrol');
    assert.equal((await stack.watcher.sent('connect', { from })).json.template.connectReqId, idA);
    await a.page.waitForFunction(() => document.body.dataset.session === 'control', null, { timeout: 10000 });
    assert.equal(await a.page.textContent('#control'), 'IN CONTROL');
    assert.ok(await shown(a.page), 'a screen is drawn');
  });

  test('the live panel shows the real-time records as the controller publishes them', async () => {
    await a.page.waitForFunction(() => document.querySelector('.liveind')?.textContent === 'live');
    // Give the head pressures the page can be checked against.
    await stack.simControl.send('set connection 4p');
    await stack.simControl.send('charge 90');
    const charged = await waitPanelMatchesRecord(a.page, (r) => analog(r, 'BP').value > 80);
    assert.ok(charged.valvesRec.length === 22 && charged.valvesPage.length === 22);
    for (const name of ['BP', 'AUX', 'EM']) {
      assert.equal(charged.shownNow[name].units, 'psi', name);
      assert.ok(Number(charged.shownNow[name].value) > 80, `${name} ${charged.shownNow[name].value}`);
    }
    assert.equal(charged.shownNow.Battery.units, 'V');
    await waitPanelMatchesRecord(b.page, (r) => analog(r, 'BP').value > 80);

    // A dead transducer: the controller marks its channel not enabled; the page says invalid.
    await stack.simControl.send('fault xd_dead bcdwn 1');
    const dead = await waitPanelMatchesRecord(a.page, (r) => analog(r, 'BCdwn').enabled === false);
    assert.equal(dead.shownNow.BCdwn.value, 'invalid');
    assert.match(dead.shownNow.BCdwn.cls, /\binvalid\b/);
    assert.equal(dead.shownNow.BCdwn.units, '');
    assert.equal(dead.shownNow.BP.value, charged.shownNow.BP.value, 'the other channels stay valid');

    // The head goes silent: records still come, every reading in them is not valid.
    await stack.simControl.send('fault stop_sending 1');
    const silent = await waitPanelMatchesRecord(a.page, (r) => PANEL.every((n) => analog(r, n).enabled === false));
    for (const n of PANEL) assert.match(silent.shownNow[n].cls, /\binvalid\b/, n);
    // The records still arrive, but a head that answers nothing is no "live" head.
    await a.page.waitForFunction(() => document.querySelector('.liveind')?.textContent === 'Test head not responding');
    assert.ok(await a.page.$eval('.liveind', (e) => e.classList.contains('nohead') && getComputedStyle(e).backgroundColor === 'rgb(198, 40, 40)'));
    await a.shot('real-10-live-head-silent');

    await stack.simControl.send('fault clear');
    const back = await waitPanelMatchesRecord(a.page, (r) => analog(r, 'BCdwn').enabled === true && analog(r, 'BP').enabled === true);
    assert.equal(back.shownNow.BP.value, charged.shownNow.BP.value);

    // Records arrive at the publisher's rate and the plot is drawn from them.
    const n0 = stack.watcher.realtime().length;
    const received0 = await a.page.evaluate(() => document.querySelectorAll('.liveplot canvas').length);
    await a.page.waitForTimeout(3000);
    const recs = stack.watcher.realtime().slice(n0);
    assert.ok(recs.length >= 2, `only ${recs.length} records in 3 s`);
    const seqs = recs.map((r) => r.json.msgseqnum);
    assert.ok(seqs.every((s, i) => i === 0 || s > seqs[i - 1]), `sequence numbers rise: ${seqs}`);
    assert.ok(received0 >= 1, 'the pressure plot is drawn');
    await a.shot('real-11-live-panel');
    await b.shot('real-12-monitor-live-portrait');
  });

  test('a second page can neither press nor take over while the first is there; when its connection dies it can', async () => {
    const idB = await b.page.evaluate(() => window.ZWeb.app.session.clientId);
    assert.notEqual(idB, idA);
    const publishFromB = (sub, msg) => b.page.evaluate(([t, m]) => window.ZWeb.app.client.publish(t, m),
      [BASE + sub, JSON.stringify(msg)]);
    const shownBefore = await shown(a.page);
    let from = stack.watcher.mark();
    // A press sent from the watcher's own topic, past its read-only page.
    await publishFromB('command/' + idB, {
      commandSeqNum: lastScreen().json.commandSeqNum + 1,
      template: { name: 'text_btnGroup_actionRow', menuBtnSelected: { id: '7', type: 'menu', text: 'Diagnostics', optype: 'screen', opname: 'scrDiagnostics', selected: true } },
    });
    // A connect that copies the controlling id from the screens.
    await publishFromB('connect/' + idB, { template: { name: 'userMode', connectReqId: idA } });
    const refused = await stack.watcher.waitFor((r) => r.sub === 'client/template/' && r.json?.template?.screenName === 'scrClientMonitorOnly', { from, what: 'the refusal' });
    assert.equal(refused.json.clientId, idA);
    await b.page.waitForTimeout(1000);
    const screens = stack.watcher.messages.slice(from).filter((r) => r.sub?.startsWith('client/template/') && r.json?.template?.screenName !== 'scrClientMonitorOnly');
    assert.deepEqual(screens.map((r) => r.json.template.screenName), [], 'the forged press moved nothing');
    assert.equal(await shown(a.page), shownBefore);
    assert.equal(await a.page.textContent('#control'), 'IN CONTROL');

    // The controlling page goes away without a word: the broker publishes its last will.
    from = stack.watcher.mark();
    await a.close();
    a = null;
    const gone = await stack.watcher.sent('gone', { from, ms: 15000 });
    assert.equal(gone.sender, idA);
    // The watcher asks, is offered the connect screen, and confirms by pressing Connect.
    await b.page.click('#takecontrol');
    await b.page.locator('button.connect').waitFor({ timeout: 10000 });
    from = stack.watcher.mark();
    await b.page.click('button.connect');
    const taken = await stack.watcher.waitFor((r) => r.sub?.startsWith('client/template/') && r.json?.clientId === idB, { from, what: 'a screen with B in control' });
    assert.ok(taken.json.template.screenName);
    await b.page.waitForFunction(() => document.body.dataset.session === 'control', null, { timeout: 10000 });
    assert.equal(await b.page.textContent('#control'), 'IN CONTROL');
    await b.shot('real-13-taken-over');
    // A fresh first page only watches now.
    a = await openBrowser();
    await a.page.goto(stack.broker.httpUrl);
    await a.page.waitForFunction(() => document.body.dataset.session === 'monitor', null, { timeout: 15000 });
    assert.equal(await a.page.textContent('#control'), 'MONITOR MODE — in control: ' + idB);
  });

  test('the controller stops in order and the pages raised no script errors', async () => {
    const rep = await stopStack(stack);
    stopped = rep;
    assert.ok(rep.ctlEnded, `ZANTHCtrl did not end within 15 s of SIGTERM (see ${LOGS})`);
    assert.deepEqual(rep.ctlExit, { code: 0, signal: null });
    assert.doesNotMatch(stack.ctlErr(), /AddressSanitizer|LeakSanitizer|runtime error:/);
    // The page notices the records stopping.
    await a.page.waitForFunction(() => document.querySelector('.liveind')?.textContent !== 'live', null, { timeout: 8000 });
    assert.deepEqual(a.errors.filter((e) => !/WebSocket/.test(e)), []);
    assert.deepEqual(b.errors.filter((e) => !/WebSocket/.test(e)), []);
  });
});
