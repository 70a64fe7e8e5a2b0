// The page against a real broker (WebSocket listener + http_dir) and a stand-in controller.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBroker } from '../support/broker.mjs';
import { FakeController } from '../support/fake-controller.mjs';
import { openBrowser } from '../support/browser.mjs';
import { PUBLIC_DIR } from '../support/deps.mjs';

let broker, ctl, a, b;
let idA;

const FUNCTIONS = { fnSCTTestFail: 'scrSCTQuitPopup', fnManPulseStart: 'scrManPulse' };

before(async () => {
  broker = await startBroker({ httpDir: PUBLIC_DIR });
  ctl = new FakeController({ url: broker.tcpUrl, functions: FUNCTIONS });
  await ctl.start();
});

after(async () => {
  if (b) await b.close();
  if (a) await a.close();
  if (ctl) await ctl.stop();
  if (broker) await broker.stop();
});

const title = (page) => page.locator('#screen > .screen h1.title').first();

describe('operator page end to end', { concurrency: false }, () => {
  test('announces itself, takes control and shows the main menu', async () => {
    a = await openBrowser();
    const initSeen = ctl.next('init', 15000);
    await a.page.goto(broker.httpUrl);
    const init = await initSeen;
    idA = init.json.id;
    assert.match(idA, /^zweb-[0-9a-f]{12}$/);
    assert.deepEqual(Object.keys(init.json), ['id']);
    assert.equal(init.sender, idA, 'published under its own id');
    await a.page.locator('button.connect').waitFor();
    await a.shot('01-connect-screen');
    const connectSeen = ctl.next('connect');
    await a.page.click('button.connect');
    const connect = await connectSeen;
    assert.deepEqual(connect.json, { template: { name: 'userMode', connectReqId: idA } });
    assert.equal(connect.topic, '/zanth/action/control/connect/' + idA);
    await a.page.waitForSelector('[data-screen="scr001MainMenu"]');
    assert.equal(await a.page.textContent('#control'), 'IN CONTROL');
    assert.equal(await a.page.locator('[data-screen="scr001MainMenu"] button.menu').count(), 8);
    await a.shot('02-main-menu');
  });

  test('walks to diagnostics and back', async () => {
    const cmd = ctl.next('command');
    await a.page.click('button:has-text("Diagnostics")');
    assert.deepEqual((await cmd).json, {
      commandSeqNum: 1,
      template: {
        name: 'text_btnGroup_actionRow', screenName: 'scr001MainMenu',
        menuBtnSelected: { id: '7', type: 'menu', text: 'Diagnostics', optype: 'screen', opname: 'scrDiagnostics', selected: true },
      },
    });
    await a.page.waitForSelector('[data-screen="scrDiagnostics"]');
    await a.shot('03-diagnostics');
    const back = ctl.next('command');
    await a.page.click('button.header:has-text("Back")');
    assert.deepEqual((await back).json, {
      commandSeqNum: 2,
      button: { id: '0', type: 'header', text: 'Back', optype: 'previous', opname: '' , selected: false },
    });
    await a.page.waitForSelector('[data-screen="scr001MainMenu"]');
  });

  test('a double press sends one command', async () => {
    const before = ctl.commands().length;
    // No screen answers this one, so only the guard protects it.
    const btn = a.page.locator('button:has-text("Apply / Release Check")');
    await btn.dblclick();
    await btn.click({ force: true, timeout: 500 }).catch(() => {});
    await a.page.waitForTimeout(400);
    assert.equal(ctl.commands().length, before + 1);
    assert.ok(await btn.isDisabled());
    await a.page.waitForFunction(() => !document.querySelector('[data-screen="scr001MainMenu"] button.menu').disabled, null, { timeout: 5000 });
    const again = ctl.next('command');
    await btn.click();
    assert.equal((await again).json.commandSeqNum, 3, 'the controller had not answered, so the number repeats its base');
  });

  test('a second browser watches read-only and is told who is in control', async () => {
    b = await openBrowser({ width: 1024, height: 1280 });
    const initB = ctl.next('init', 15000);
    await b.page.goto(broker.httpUrl);
    assert.notEqual((await initB).json.id, idA);
    await b.page.waitForFunction(() => document.body.dataset.session === 'monitor');
    assert.equal(await b.page.textContent('#control'), 'MONITOR MODE — in control: ' + idA);
    // The answer to B's init reached A too and changed nothing there.
    assert.equal(await a.page.textContent('#control'), 'IN CONTROL');
    assert.equal(await a.page.locator('[data-screen="scr001MainMenu"]').count(), 1);

    await a.page.click('button:has-text("Diagnostics")');
    await b.page.waitForSelector('[data-screen="scrDiagnostics"]');
    const enabled = await b.page.locator('#screen button:enabled, #screen input:enabled').count();
    assert.equal(enabled, 0);
    await b.shot('04-monitor-portrait');
    await a.page.waitForSelector('[data-screen="scrDiagnostics"]');
    await a.page.click('button.header:has-text("Back")');
    await b.page.waitForSelector('[data-screen="scr001MainMenu"]');
  });

  test('a failure screen looks like one; a popup opens over it', async () => {
    await ctl.show('scr018');
    await a.page.waitForSelector('[data-screen="scr018"].failure');
    const bg = await a.page.$eval('[data-screen="scr018"] .screenbody', (e) => getComputedStyle(e).backgroundColor);
    assert.equal(bg, 'rgb(250, 150, 150)');
    await a.shot('05-failure');
    const cmd = ctl.next('command');
    await a.page.click('button:has-text("Fail Test")');
    assert.equal((await cmd).json.template.actionBtnSelected.opname, 'fnSCTTestFail');
    await a.page.waitForSelector('.overlay [data-screen="scrSCTQuitPopup"]');
    assert.equal(await a.page.locator('[data-screen="scr018"][inert]').count(), 1, 'the last screen stays beneath');
    await a.shot('06-popup');
    const cont = ctl.next('command');
    await a.page.click('.overlay button:has-text("Continue")');
    const c = (await cont).json;
    assert.equal(c.template.name, 'popupModal');
    assert.equal(c.template.actionBtnSelected.opname, 'scr001MainMenu');
    await a.page.waitForSelector('[data-screen="scr001MainMenu"]');
    assert.equal(await a.page.locator('.overlay').count(), 0);
  });

  test('a form is checked before it is sent', async () => {
    await ctl.show('scrManPulse');
    await a.page.waitForSelector('[data-screen="scrManPulse"]');
    const pulse = a.page.locator('.field input').first();
    await pulse.fill('5');
    const count = ctl.commands().length;
    await a.page.click('button:has-text("Pulse")');
    await a.page.waitForSelector('.field.invalid');
    assert.equal(await a.page.textContent('.field.invalid .fielderror'), 'Pulse time must be 10 to 950 ms');
    assert.equal(ctl.commands().length, count);
    await a.shot('07-form-error');
    await pulse.fill('950');
    await a.page.selectOption('select >> nth=0', { label: 'sp2' });
    const cmd = ctl.next('command');
    await a.page.click('button:has-text("Pulse")');
    assert.deepEqual((await cmd).json.template.formValues, [
      { id: '0', type: 'select', label: 'Valve', value: '21' },
      { id: '1', type: 'input', label: 'Pulse Time (ms)', value: 950 },
      { id: '2', type: 'input', label: 'Rest Time', value: 1000 },
      { id: '3', type: 'select', label: 'Repeat Mode', value: '0' },
    ]);
  });

  test('a timer screen follows its clock and quits through the header', async () => {
    const msg = ctl.registry.get('scr141');
    for (const v of ['00:00:09', '00:00:08']) {
      const m = structuredClone(msg);
      m.template.body.timer.timeVal = v;
      await ctl.showMessage(m);
      await a.page.waitForFunction((t) => document.querySelector('.timeval')?.textContent === t, v);
    }
    await a.shot('08-timer');
    const cmd = ctl.next('command');
    await a.page.click('button.header:has-text("Quit")');
    const c = (await cmd).json;
    assert.equal(c.template, undefined);
    assert.equal(c.button.opname, 'scr141TempFlow');
  });

  test('the graph screen draws its curves', async () => {
    await ctl.show('scr189');
    await a.page.waitForSelector('[data-kind="graph_text_actionRow"] .graphplot canvas');
    assert.equal(await a.page.locator('.graphplot .u-legend th').count() >= 3, true);
    await a.shot('09-graph');
  });

  test('the live panel follows the real-time record and notices when it stops', async () => {
    ctl.startRealtime(200, (s) => ({ pressures: { BP: 9000 + s, BC: 4500, AUX: 8800, EM: 8900, BCdwn: 0xF001, Supply: 12000 }, flow: 120, openValves: [2, 5, 8] }));
    await a.page.waitForFunction(() => document.querySelector('.liveind')?.textContent === 'live');
    await a.page.waitForFunction(() => document.querySelector('[data-channel=BC] .rval').textContent === '45.0');
    assert.equal(await a.page.textContent('[data-channel=Flow] .rval'), '120');
    assert.equal(await a.page.textContent('[data-channel=BCdwn] .rval'), 'invalid');
    assert.deepEqual(await a.page.$$eval('.valve.open', (v) => v.map((x) => x.textContent)), ['B1', 'B2', 'P1']);
    await a.page.waitForSelector('.liveplot canvas');
    await ctl.show('scr001MainMenu');
    await a.page.waitForTimeout(1500);
    await a.shot('10-live-panel');
    await b.shot('11-monitor-live-portrait');
    ctl.stopRealtime();
    await a.page.waitForFunction(() => document.querySelector('.liveind')?.textContent === 'stale', null, { timeout: 8000 });
  });

  test('the example kinds draw in the browser', async () => {
    const names = ['scr002CarInfo', 'scrSpecialCarSetup1', 'scr128', 'scrSoftwareUpload', 'scrSettings', 'scr187', 'scr127', 'scrManChgValveCtrl'];
    let n = 13;
    for (const name of names) {
      await ctl.show(name);
      await a.page.waitForSelector(`[data-screen="${name}"]`);
      await a.shot(`${n++}-${name}`);
    }
    // http_dir sends no content type: the page's own images must be of a sniffable kind.
    await ctl.show('scr128');
    await a.page.waitForFunction(() => document.querySelector('[data-screen="scr128"] img')?.naturalWidth > 0);
    await ctl.show('scrManChgValveCtrl');
    await a.page.waitForSelector('[data-screen="scrManChgValveCtrl"]');
    // A press on a check-box screen carries every box.
    await a.page.locator('label.check:has-text("B2") input').check();
    const cmd = ctl.next('command');
    await a.page.click('button:has-text("Open Selected")');
    const t = (await cmd).json.template;
    assert.deepEqual(t.checkboxValues.filter((c) => c.selected).map((c) => c.text), ['B1', 'B2', 'P1']);
  });

  test('a watcher asking for control while another is in control stays a watcher', async () => {
    const init = ctl.next('init');
    await b.page.click('#takecontrol');
    await init;
    await b.page.waitForFunction(() => document.body.dataset.session === 'monitor');
    assert.equal(await b.page.textContent('#control'), 'MONITOR MODE — in control: ' + idA);
    assert.equal(await a.page.textContent('#control'), 'IN CONTROL');
  });

  test('after a reload the controlling page resumes its session', async () => {
    await a.page.reload();
    await a.page.waitForFunction(() => document.body.dataset.session === 'monitor');
    assert.equal(await a.page.textContent('#takecontrol'), 'Resume control');
    const connect = ctl.next('connect');
    await a.page.click('#takecontrol');
    assert.equal((await connect).json.template.connectReqId, idA);
    await a.page.waitForSelector('[data-screen="scr001MainMenu"]');
    assert.equal(await a.page.textContent('#control'), 'IN CONTROL');
  });

  test('a session time-out returns to the start', async () => {
    await ctl.timeout();
    await a.page.waitForSelector('[data-screen="scrSessionTimeout"]');
    await a.page.waitForFunction(() => document.body.dataset.session === 'timeout');
    await a.shot('30-session-timeout');
    const init = ctl.next('init');
    await a.page.click('#takecontrol');
    assert.equal((await init).json.id, idA);
    await a.page.locator('button.connect:enabled').waitFor();
  });

  test('the pages raised no script errors', () => {
    assert.deepEqual(a.errors, []);
    assert.deepEqual(b.errors, []);
  });
});
