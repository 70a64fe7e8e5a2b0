import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { pageWindow, mount, fixtures } from '../support/dom.mjs';

const win = pageWindow();

function click(m, text) {
  const b = m.buttonByText(text);
  assert.ok(b, `button "${text}" drawn`);
  b.click();
}

describe('every template kind draws from its fixture', () => {
  const cases = [
    ['scrClientInit', 'userMode', 'Not Active'],
    ['scrClientMonitorOnly', 'userMode', 'Monitor Only'],
    ['scrSessionTimeout', 'text_actionRow', 'Session Timeout'],
    ['scr001MainMenu', 'text_btnGroup_actionRow', 'Main Menu'],
    ['scr141', 'text_timer', 'Manual Operations'],
    ['scrSCTQuitPopup', 'popupModal', 'Exiting Single-Car Test.'],
    ['scrManPulse', 'text_formGroup_actionRow', 'Manual Valve Pulse'],
    ['scr187', 'text_table_btnGroup_actionRow', 'Choke Timing Results'],
    ['scr002CarInfo', 'carInfo', 'Car Information'],
    ['scrSpecialCarSetup1', 'specialCarSetup', 'Special Car Setup'],
    ['scr128', 'manualOperations', 'Manual Operations'],
    ['scrSoftwareUpload', 'softwareUpdate', 'Software Update'],
    ['scrSettings', 'settings', 'Test Setup'],
    ['scr189', 'graph_text_actionRow', 'Discharge Rate #4'],
  ];
  for (const [name, kind, title] of cases) {
    test(`${name} (${kind})`, () => {
      const m = mount(win, name);
      assert.equal(m.node.dataset.kind, kind);
      const t = m.q(kind === 'popupModal' ? '.popuptitle' : 'h1.title');
      assert.equal(t.textContent, title);
    });
  }

  test('all thirteen kinds are covered by the fixtures', () => {
    const kinds = new Set(Array.from(fixtures.values(), (f) => f.template.body.name));
    for (const k of ['text_actionRow', 'text_timer', 'text_btnGroup_actionRow', 'popupModal', 'text_formGroup_actionRow',
      'text_table_btnGroup_actionRow', 'userMode', 'carInfo', 'specialCarSetup', 'manualOperations', 'softwareUpdate',
      'settings', 'graph_text_actionRow']) assert.ok(kinds.has(k), k);
  });
});

describe('commands built from presses', () => {
  test('a main menu item sends its menu button and nothing else', () => {
    const m = mount(win, 'scr001MainMenu');
    click(m, 'Diagnostics');
    assert.deepEqual(m.command(4), {
      commandSeqNum: 4,
      template: {
        name: 'text_btnGroup_actionRow', screenName: 'scr001MainMenu',
        menuBtnSelected: { id: '7', type: 'menu', text: 'Diagnostics', optype: 'screen', opname: 'scrDiagnostics', selected: true },
      },
    });
  });

  test('a header press travels as "button" without a template name', () => {
    const m = mount(win, 'scrDiagnostics');
    m.q('button.header').click();
    assert.deepEqual(m.command(2), {
      commandSeqNum: 2,
      button: { id: '0', type: 'header', text: 'Back', optype: 'previous', opname: '', selected: false },
    });
  });

  test('a timer screen quit reaches the header handler, not the passive timer kind', () => {
    const m = mount(win, 'scr141');
    m.q('button.header').click();
    const c = m.command(5);
    assert.equal(c.template, undefined);
    assert.equal(c.button.opname, 'scr141TempFlow');
  });

  test('an action that goes back is sent like the header button', () => {
    const m = mount(win, 'scrSpecialTestsMenu');
    click(m, 'Back');
    const c = m.command(3);
    assert.equal(c.template, undefined);
    assert.deepEqual(c.button, { id: '0', type: 'action', text: 'Back', optype: 'previous', opname: '', selected: false });
  });

  test('radio choice rides along with the action press', () => {
    const m = mount(win, 'scr127');
    const radios = m.node.querySelectorAll('input[type=radio]');
    assert.equal(radios.length, 2);
    assert.equal(radios[0].name, radios[1].name, 'one radio group');
    radios[1].click();
    click(m, 'Continue');
    assert.deepEqual(m.command(7).template, {
      name: 'text_btnGroup_actionRow', screenName: 'scr127',
      radioBtnSelected: { id: '1', type: 'radio', text: 'Closed', optype: '', opname: '', selected: true },
      actionBtnSelected: { id: '0', type: 'action', text: 'Continue', optype: 'function', opname: 'fnMO4PSoftConnectionCnfm', selected: true },
    });
  });

  test('without a radio choice no radio member is sent', () => {
    const m = mount(win, 'scr127');
    click(m, 'Continue');
    assert.equal(m.command().template.radioBtnSelected, undefined);
  });

  test('every check box is reported with its state', () => {
    const m = mount(win, 'scrManChgValveCtrl');
    const boxes = Array.from(m.node.querySelectorAll('input[type=checkbox]'));
    boxes[0].click(); // B1 off
    boxes[1].click(); // B2 on
    click(m, 'Toggle Selected');
    const t = m.command().template;
    assert.deepEqual(t.checkboxValues.map((c) => [c.text, c.selected]),
      [['B1', false], ['B2', true], ['B3', false], ['BCC', false], ['P1', true], ['P2', false], ['F', false], ['CBP', false]]);
    assert.equal(t.checkboxValues[1].type, 'checkbox');
    assert.equal(t.actionBtnSelected.opname, 'fnManToggleSelected');
  });

  test('form entries carry id, type, label and a typed value', () => {
    const m = mount(win, 'scrManPulse');
    click(m, 'Pulse');
    assert.deepEqual(m.command().template.formValues, [
      { id: '0', type: 'select', label: 'Valve', value: '2' },
      { id: '1', type: 'input', label: 'Pulse Time (ms)', value: 400 },
      { id: '2', type: 'input', label: 'Rest Time', value: 1000 },
      { id: '3', type: 'select', label: 'Repeat Mode', value: '0' },
    ]);
  });

  test('a chosen select option sends that option\'s value', () => {
    const m = mount(win, 'scrManPulse');
    const sel = m.node.querySelector('select');
    sel.value = '21';
    click(m, 'Pulse');
    assert.equal(m.command().template.formValues[0].value, '21');
  });

  test('car information reports both groups, left first, with the press in its own group', () => {
    const m = mount(win, 'scr002CarInfo');
    const car = m.node.querySelectorAll('input[type=text]')[1];
    car.value = 'UP 4711';
    click(m, 'Submit');
    const t = m.command(9).template;
    assert.equal(t.name, 'carInfo');
    assert.deepEqual(t.leftGroup.formValues.map((f) => [f.id, f.value]), [['0', 'JS01'], ['1', 'UP 4711']]);
    assert.equal(t.leftGroup.radioBtnSelected.text, '4 Pressure Single Car Test');
    assert.equal(t.leftGroup.actionBtnSelected, undefined);
    assert.equal(t.rightGroup.checkboxValues.length, 7);
    assert.deepEqual(t.rightGroup.checkboxValues.filter((c) => c.selected).map((c) => c.text), ['Vent Valve']);
    assert.equal(t.rightGroup.actionBtnSelected.opname, 'fnCarInfoSubmit');
  });

  test('a group menu button is sent as the menu button of its group', () => {
    const m = mount(win, 'scr002CarInfo');
    click(m, 'Special Car Setup');
    const t = m.command().template;
    assert.equal(t.rightGroup.menuBtnSelected.opname, 'fnCarInfoSpecialCarSetup');
    assert.equal(t.rightGroup.menuBtnSelected.type, 'menu');
  });

  test('settings send left and right check boxes and the select value', () => {
    const m = mount(win, 'scrSettings');
    click(m, 'Save');
    const t = m.command().template;
    assert.deepEqual(t.leftGroup.formValues.map((f) => f.value), ['North', 'en']);
    assert.equal(t.leftGroup.checkboxValues.length, 2);
    assert.equal(t.rightGroup.checkboxValues[0].text, 'Keep results');
    assert.equal(t.actionBtnSelected.text, 'Save');
  });

  test('manual operations menu presses carry the menu item', () => {
    const m = mount(win, 'scr128');
    click(m, 'Read Flow');
    assert.equal(m.command().template.menuBtnSelected.opname, 'fnMO4PReadFlow');
    assert.ok(m.buttonByText('Long Stability').disabled, 'disabled item');
    assert.ok(m.buttonByText('Slow Charge').classList.contains('on'), 'btnState shown');
  });

  test('menu items without an operation only record a choice', () => {
    const msg = structuredClone(fixtures.get('scr127'));
    msg.template.body.btnGroup.btnItems = [
      { id: '0', type: 'menu', text: '4 Pressure' }, { id: '1', type: 'menu', text: 'EOC' }];
    const m = mount(win, msg);
    click(m, 'EOC');
    assert.equal(m.presses.length, 0, 'a choice alone sends nothing');
    click(m, 'Continue');
    assert.equal(m.command().template.menuBtnSelected.text, 'EOC');
  });

  test('at most 16 check boxes and 8 form entries go out, counted across groups', () => {
    const items = Array.from({ length: 20 }, (_, i) => ({ id: String(i), type: 'checkbox', text: 'c' + i, selected: false }));
    const forms = Array.from({ length: 10 }, (_, i) => ({ id: String(i), label: 'f' + i, type: 'input', value: String(i) }));
    const msg = structuredClone(fixtures.get('scrSettings'));
    msg.template.body.leftGroup = { checkboxes: { checkboxItems: items.slice(0, 10) }, formInputs: forms.slice(0, 6) };
    msg.template.body.rightGroup = { checkboxes: { checkboxItems: items.slice(10) }, formInputs: forms.slice(6) };
    const m = mount(win, msg);
    click(m, 'Save');
    const p = m.presses[0];
    const built = win.ZWeb.protocol.buildCommand({ seq: 1, kind: 'settings', screenName: '', pressed: p, state: m.view.state() });
    const t = built.message.template;
    assert.equal(t.leftGroup.checkboxValues.length, 10);
    assert.equal(t.rightGroup.checkboxValues.length, 6);
    assert.equal(t.leftGroup.formValues.length, 6);
    assert.equal(t.rightGroup.formValues.length, 2);
    assert.deepEqual(JSON.parse(JSON.stringify(built.dropped)), { checkboxes: 4, forms: 2 });
  });
});

describe('client-side validation declared by the template', () => {
  const cases = [
    // [field index, value, expected error substring or '']
    [1, '5', 'Pulse time must be 10 to 950 ms'],
    [1, '951', 'Pulse time must be 10 to 950 ms'],
    [1, 'abc', 'Pulse time must be 10 to 950 ms'],
    [1, '', 'Pulse time must be 10 to 950 ms'],
    [1, '950', ''],
    [2, '0', ''],
  ];
  for (const [idx, value, err] of cases) {
    test(`field ${idx} = "${value}"`, () => {
      const m = mount(win, 'scrManPulse');
      const inputs = m.node.querySelectorAll('.field input');
      inputs[idx - 1].value = value;
      const bad = m.view.validate();
      const shown = m.node.querySelectorAll('.fielderror')[idx].textContent;
      assert.equal(shown, err);
      assert.equal(bad, err ? 1 : 0);
    });
  }

  test('text length rules and required fields', () => {
    const m = mount(win, 'scr003CarSetupCnfm');
    assert.equal(m.view.validate(), 1, 'empty required user id');
    assert.equal(m.node.querySelector('.fielderror').textContent, 'Enter the user ID');
  });

  test('quit and back presses skip validation; continue does not', () => {
    const { pressValidates } = win.ZWeb.render;
    assert.equal(pressValidates({ role: 'action', item: { text: 'Quit' } }), false);
    assert.equal(pressValidates({ role: 'action', item: { text: 'Next', optype: 'previous' } }), false);
    assert.equal(pressValidates({ role: 'header', item: { text: 'Save' } }), false);
    assert.equal(pressValidates({ role: 'action', item: { text: 'Continue' } }), true);
  });
});

describe('safety of template texts', () => {
  const sanitize = win.ZWeb.sanitize.makeSanitizer(win.DOMPurify);
  const cases = [
    ['<h2>T</h2><b>b</b><i>i</i><br><p>p</p><ul><li>l</li></ul><ol><li>o</li></ol>', '<h2>T</h2><b>b</b><i>i</i><br><p>p</p><ul><li>l</li></ul><ol><li>o</li></ol>'],
    ['<script>alert(1)</script>ok', 'ok'],
    ['<img src=x onerror=alert(1)>x', 'x'],
    ['<b onclick="alert(1)" style="color:red">b</b>', '<b>b</b>'],
    ['<a href="javascript:alert(1)">link</a>', 'link'],
    ['<iframe src="http://x"></iframe>t', 't'],
    ['<svg><script>alert(1)</script></svg>s', 's'],
    ['5 < 6 & 7', '5 &lt; 6 &amp; 7'],
  ];
  for (const [input, output] of cases) {
    test(`sanitises ${JSON.stringify(input).slice(0, 40)}`, () => assert.equal(sanitize(input), output));
  }

  test('values, labels, cells and button texts are shown as text', () => {
    const t = mount(win, 'scr187');
    assert.equal(t.node.querySelector('img'), null);
    assert.equal(t.node.querySelectorAll('td')[9].textContent, '<img src=x onerror=alert(1)>');
    const f = mount(win, 'scr003CarSetupCnfm');
    assert.equal(f.node.querySelectorAll('.field input')[1].value, '<b>UP 123</b>');
    const msg = structuredClone(fixtures.get('scr001MainMenu'));
    msg.template.body.btnGroup.btnItems[0].text = '<img src=x onerror=alert(1)>';
    const b = mount(win, msg);
    assert.equal(b.node.querySelector('img'), null);
    assert.equal(b.node.querySelector('button').textContent, '<img src=x onerror=alert(1)>');
  });

  test('links and images only take http(s) or relative addresses', () => {
    const { safeUrl, safeColor } = win.ZWeb.sanitize;
    assert.equal(safeUrl('manual.html'), 'manual.html');
    assert.equal(safeUrl('https://x.example/a'), 'https://x.example/a');
    for (const bad of ['javascript:alert(1)', ' JavaScript:alert(1)', 'data:text/html,<b>', 'vbscript:x', '', 7]) {
      assert.equal(safeUrl(bad), null, String(bad));
    }
    assert.equal(safeColor('#FA9696'), '#FA9696');
    assert.equal(safeColor('red;background:url(x)'), null);
    const msg = structuredClone(fixtures.get('scrClientInit'));
    msg.template.body.link.href = 'javascript:alert(1)';
    const m = mount(win, msg);
    assert.equal(m.node.querySelector('a'), null);
    assert.equal(m.node.querySelector('.link').textContent, 'Operator manual');
  });
});

describe('presentation', () => {
  test('a failure screen is marked as a failure', () => {
    const m = mount(win, 'scr018');
    assert.ok(m.node.classList.contains('failure'));
    assert.equal(m.node.querySelector('.failbadge').textContent, 'FAILURE');
    assert.equal(m.node.querySelector('ul').children.length, 2, 'list markup kept');
    assert.ok(!mount(win, 'scrDiagnostics').node.classList.contains('failure'));
  });

  test('read-only screens disable every control', () => {
    for (const name of ['scr002CarInfo', 'scrManPulse', 'scrManChgValveCtrl', 'scr001MainMenu']) {
      const m = mount(win, name, { readOnly: true });
      for (const c of m.node.querySelectorAll('button, input, select')) assert.ok(c.disabled, `${name}: ${c.outerHTML.slice(0, 60)}`);
      for (const b of m.node.querySelectorAll('button')) b.click();
      assert.equal(m.presses.length, 0);
    }
  });

  test('the connect button works only when the connect screen was offered to us', () => {
    const off = mount(win, 'scrClientInit', { canConnect: false });
    off.q('button.connect').click();
    assert.equal(off.connects.length, 0);
    const on = mount(win, 'scrClientInit', { canConnect: true });
    assert.equal(on.q('button.connect .l1').textContent, 'Connect to ZANTH');
    assert.equal(on.q('button.connect .l2').textContent, 'SN: ZX100042');
    on.q('button.connect').click();
    assert.equal(on.connects.length, 1);
    assert.equal(mount(win, 'scrClientMonitorOnly').q('button.connect'), null);
  });

  test('locking a view disables its buttons until unlocked', () => {
    const m = mount(win, 'scrSpecialCarSetup1');
    m.view.setLocked(true);
    assert.ok(Array.from(m.node.querySelectorAll('button')).every((b) => b.disabled));
    m.view.setLocked(false);
    assert.ok(!m.buttonByText('Save').disabled);
    assert.ok(m.buttonByText('Delete').disabled, 'an item disabled by the template stays disabled');
  });

  test('the timer screen shows its clock', () => {
    assert.equal(mount(win, 'scr141').q('.timeval').textContent, '00:00:09');
  });

  test('the graph gets its three series and axis labels', () => {
    const m = mount(win, 'scr189');
    assert.equal(m.plots.length, 1);
    assert.deepEqual(m.plots[0].series.actual[1], { x: 0.1, y: 89.95 });
    assert.equal(m.plots[0].series.lower.length, 5);
    assert.equal(m.plots[0].x, 'Time(s)');
    assert.equal(m.plots[0].y, 'Pressure(PSI)');
    const empty = structuredClone(fixtures.get('scr189'));
    empty.template.body.graph = { actual: [], lower: [], upper: [], xAxisLabel: 'Time(s)', yAxisLabel: 'Pressure(PSI)' };
    const e = mount(win, empty);
    assert.equal(e.plots.length, 0);
    assert.equal(e.q('.nodata').textContent, 'No curve data.');
  });

  test('images keep safe sources and drop others', () => {
    assert.equal(mount(win, 'scr128').q('img').getAttribute('src'), 'img/testhead.png');
    const msg = structuredClone(fixtures.get('scr128'));
    msg.template.body.image.src = 'javascript:alert(1)';
    assert.equal(mount(win, msg).q('img'), null);
  });
});
