import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { pageWindow, mount, fixtures } from '../support/dom.mjs';
import { realtimeText } from '../support/realtime.mjs';
import { WEB_DIR } from '../support/deps.mjs';

const SCREENS = join(WEB_DIR, '..', 'screens');
const controllerScreens = existsSync(SCREENS) ? readdirSync(SCREENS).filter((f) => f.endsWith('.json')).map((f) => {
  const src = JSON.parse(readFileSync(join(SCREENS, f), 'utf8'));
  return [src.screenName, { clientId: 'x', clientSeqNum: 1, commandSeqNum: 0, template: { screenName: src.screenName, ...src.template } }];
}) : [];

const win = pageWindow();
const { render, live } = win.ZWeb;

// A screen message around one body, as the controller frames it.
function screenWith(body, name = 'scrUx') {
  return { clientSeqNum: 1, commandSeqNum: 0, clientId: 'x', template: { screenName: name, header: { title: 'T' }, body } };
}

describe('forms and groups', () => {
  test('Reset, Last Car and Special Car Setup fill the form without checking it; Submit checks', () => {
    for (const text of ['Reset', 'Last Car', 'Special Car Setup'])
      assert.equal(render.pressValidates({ role: 'action', item: { text, optype: 'function' } }), false, text);
    assert.equal(render.pressValidates({ role: 'action', item: { text: 'Submit', optype: 'function' } }), true);
    // The real Car Information screen: its required fields are empty, so only Submit would stop.
    const m = mount(win, 'scr002CarInfo');
    assert.ok(m.view.validate() > 0, 'empty required fields are reported on Submit');
  });

  test('a group without items draws no frame', () => {
    const m = mount(win, screenWith({
      name: 'text_btnGroup_actionRow',
      textGroup: [{ id: '0', text: 'hello' }],
      btnGroup: { groupTitle: 'Nothing here', btnItems: [] },
      formGroup: { groupTitle: 'No fields', formItems: [] },
      actionRow: [{ id: '0', type: 'action', text: 'Continue', optype: 'function', opname: 'fnX' }],
    }));
    assert.equal(m.node.querySelectorAll('fieldset').length, 0);
    assert.ok(!m.node.textContent.includes('Nothing here'));
    assert.ok(m.buttonByText('Continue'));
  });

  test('every numeric entry of the controller\'s screens shows its unit', () => {
    const cases = [
      // [label, error text, unit]
      ['Piston 1 (in)', '', 'in'],
      ['Pressure(PSI)', '', 'PSI'],
      ['Supply PSI', '', 'PSI'],
      ['Pulse Time (ms)', '', 'ms'],
      ['Rest Time', 'Enter the rest time in ms', 'ms'],
      ['Rest Time', 'Rest time must be 0 to 60000 ms', 'ms'],
      ['User ID', 'Enter the user ID', ''],
    ];
    for (const [label, errorText, unit] of cases)
      assert.equal(render.unitOf({ label, validator: { errorText } }), unit, label);
    let numeric = 0;
    for (const [name, msg] of [...fixtures, ...controllerScreens]) {
      const m = mount(win, msg);
      for (const f of m.node.querySelectorAll('.field')) {
        const input = f.querySelector('input');
        if (!input || !/numeric|decimal/.test(input.inputMode || '')) continue;
        numeric++;
        const unit = f.querySelector('.unit');
        assert.ok(unit && unit.textContent !== '', `${name}: ${f.querySelector('label').textContent} has a unit`);
      }
    }
    assert.ok(numeric > 0);
  });
});

describe('status bar', () => {
  test('session codes read as plain words', () => {
    assert.equal(render.statusWords('ClientConnected'), 'Client connected');
    assert.equal(render.statusWords('WaitingForConnect'), 'Waiting for Connect to be pressed');
    assert.equal(render.statusWords(''), '');
    assert.equal(render.statusWords('SomethingNew'), 'SomethingNew');
  });
});

describe('live badge', () => {
  test('records with no valid reading say the test head is not responding, in red', () => {
    const root = win.document.getElementById('live');
    const p = new live.LivePanel({ document: win.document, root });
    const dead = { BP: 0xF002, BC: 0xF002, AUX: 0xF002, EM: 0xF002, BCdwn: 0xF002, Supply: 0xF002 };
    p.update(realtimeText({ pressures: dead, flowEnabled: false, counts: { Battery: 0xF002 }, batteryMv: 0xF002 * 1000 }), 1000);
    assert.equal(p.tick(1000), 'nohead');
    const ind = root.querySelector('.liveind');
    assert.equal(ind.textContent, 'Test head not responding');
    assert.ok(ind.classList.contains('nohead'));
    p.update(realtimeText({ pressures: { BP: 9000 } }), 2000);
    assert.equal(root.querySelector('.liveind').textContent, 'live');
  });

  test('plot time labels are short clock times', () => {
    const t = new Date(2026, 11, 18, 9, 5, 7).getTime() / 1000;
    assert.equal(live.clockLabel(t), '09:05:07');
    assert.equal(live.clockLabel(NaN), '');
  });
});

describe('session follows and explains', () => {
  const { Session, protocol: P } = win.ZWeb;
  const ME = 'zweb-me';
  function screen(name, patch = {}) {
    const msg = structuredClone(fixtures.get(name));
    Object.assign(msg, patch);
    const r = P.parseScreen(JSON.stringify(msg));
    assert.ok(r.ok, r.error);
    return r.screen;
  }
  function watcher() {
    const sent = [];
    const s = new Session({ clientId: ME, send: (kind, payload) => sent.push(kind) });
    s.brokerUp(0);
    assert.equal(s.receive('init', screen('scrClientMonitorOnly', { clientId: 'zweb-op' })), 'show');
    assert.equal(s.state, 'monitor');
    assert.equal(s.notice, '', 'opening the page as a watcher is no refusal');
    return { s, sent };
  }

  test('after "Session ended" the next operator\'s session is followed', () => {
    const { s } = watcher();
    assert.equal(s.receive('template', screen('scrSessionTimeout', { clientId: '' })), 'show');
    assert.equal(s.state, 'timeout');
    assert.equal(s.receive('template', screen('scr001MainMenu', { clientId: '' })), 'ignore', 'nobody in control yet');
    assert.equal(s.receive('template', screen('scr001MainMenu', { clientId: 'zweb-new' })), 'show');
    assert.equal(s.state, 'monitor');
    assert.equal(s.controller, 'zweb-new');
  });

  test('a refused take-over says who holds control and when it passes', () => {
    const { s, sent } = watcher();
    s.askControl(100);
    assert.deepEqual(sent, ['init', 'init']);
    assert.equal(s.receive('init', screen('scrClientMonitorOnly', { clientId: 'zweb-op' })), 'show');
    assert.equal(s.state, 'monitor');
    assert.match(s.notice, /^Take-over refused: zweb-op is still in control\. Control passes .* connection is gone or its session has ended\.$/);
    // Offered later: the notice goes.
    s.askControl(200);
    assert.equal(s.receive('init', screen('scrClientInit', { clientId: '' })), 'show');
    assert.equal(s.state, 'offered');
    assert.equal(s.notice, '');
  });

  test('a reloaded tab that still holds the session resumes with connect', () => {
    const sent = [];
    const s = new Session({ clientId: ME, send: (kind) => sent.push(kind) });
    s.brokerUp(0);
    s.receive('init', screen('scrClientMonitorOnly', { clientId: ME }));
    assert.ok(s.mayResume());
    s.askControl(10);
    assert.deepEqual(sent, ['init', 'connect']);
  });
});
