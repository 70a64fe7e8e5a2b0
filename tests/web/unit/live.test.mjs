import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { pageWindow } from '../support/dom.mjs';
import { realtimeText } from '../support/realtime.mjs';

const win = pageWindow();
const { live } = win.ZWeb;
const plain = (v) => JSON.parse(JSON.stringify(v));

describe('real-time record', () => {
  test('reads the controller\'s exact text layout', () => {
    const text = realtimeText({ seq: 7, pressures: { BP: 9087, BC: 1234, AUX: 8800, EM: 8950, BCdwn: 0, Supply: 12000 }, flow: 456, openValves: [2, 8, 21] });
    assert.ok(text.includes('\r\n') && text.endsWith('}') && !text.endsWith('\r\n}\r\n'));
    const r = live.parseRealtime(text);
    assert.ok(r.ok);
    assert.equal(r.seq, 7);
    assert.equal(r.channels.BP.text, '90.8');
    assert.equal(r.channels.BP.units, 'psi');
    assert.equal(r.channels.Supply.text, '120.0');
    assert.equal(r.channels.Flow.text, '456');
    assert.equal(r.channels.Flow.units, 'cim');
    assert.equal(r.channels.Battery.text, '12.65');
    assert.equal(r.channels.Battery.units, 'V');
    assert.deepEqual(plain(r.valves.filter((v) => v.open).map((v) => v.name)), ['B1', 'P1', 'sp2']);
    assert.equal(r.valves.length, 22);
  });

  const validity = [
    // [what, record options, channel, valid, text]
    ['a status code in the value', { pressures: { BP: 0xF001 } }, 'BP', false, 'invalid'],
    ['the largest valid pressure', { pressures: { BP: 0xEFFF } }, 'BP', true, '614.3'],
    ['a status code in the counts', { counts: { EM: 0xF004 } }, 'EM', false, 'XCal'],
    ['a disabled flow entry', { flowEnabled: false, flow: 300 }, 'Flow', false, 'off'],
    ['a pressure the controller marks not enabled', { disabled: ['AUX'], pressures: { AUX: 0 } }, 'AUX', false, 'invalid'],
    ['a flow status code', { flow: 0xF007 }, 'Flow', false, 'invalid'],
    ['a battery voltage status', { batteryMv: 0xF00C }, 'Battery', false, 'invalid'],
  ];
  for (const [what, opts, ch, valid, text] of validity) {
    test(what, () => {
      const r = live.parseRealtime(realtimeText(opts));
      assert.equal(r.channels[ch].valid, valid);
      assert.equal(r.channels[ch].text, text);
    });
  }

  test('an unreadable record is dropped and counted, the panel keeps its values', () => {
    const root = win.document.getElementById('live');
    const p = new live.LivePanel({ document: win.document, root });
    p.update(realtimeText({ pressures: { BP: 8000 } }), 1000);
    assert.equal(p.update('{ "serialnum": "a"b" }', 1100).ok, false);
    assert.equal(p.dropped, 1);
    assert.equal(root.querySelector('[data-channel=BP] .rval').textContent, '80.0');
  });
});

describe('live panel', () => {
  test('shows every reading with unit and validity, and every valve', () => {
    const root = win.document.getElementById('live');
    const p = new live.LivePanel({ document: win.document, root });
    p.update(realtimeText({ pressures: { BP: 9000, BC: 0xF002, AUX: 8500, EM: 8600, BCdwn: 10, Supply: 11000 }, flow: 25, openValves: [0, 14] }), 1000);
    const cell = (n) => root.querySelector(`[data-channel=${n}]`);
    assert.deepEqual(plain(live.PANEL.map((n) => cell(n).querySelector('.rval').textContent)),
      ['90.0', 'invalid', '85.0', '86.0', '0.1', '110.0', '25', '12.65']);
    assert.ok(cell('BC').classList.contains('invalid'));
    assert.equal(cell('BC').querySelector('.runit').textContent, '');
    assert.equal(cell('BP').querySelector('.runit').textContent, 'psi');
    const open = Array.from(root.querySelectorAll('.valve.open'), (v) => v.textContent);
    assert.deepEqual(open, ['BCC', 'CBP']);
    assert.equal(root.querySelectorAll('.valve.closed').length, 20);
  });

  test('the indicator goes stale when records stop', () => {
    const root = win.document.getElementById('live');
    const p = new live.LivePanel({ document: win.document, root });
    assert.equal(p.tick(0), 'none');
    p.update(realtimeText({}), 10000);
    assert.equal(p.tick(10000 + live.STALE_MS), 'live');
    assert.equal(p.tick(10001 + live.STALE_MS), 'stale');
    assert.ok(root.classList.contains('stale'));
    p.update(realtimeText({}), 20000);
    assert.equal(root.querySelector('.liveind').textContent, 'live');
  });

  test('keeps a few minutes of pressure history for the plot', () => {
    const root = win.document.getElementById('live');
    const p = new live.LivePanel({ document: win.document, root });
    const t0 = 1_700_000_000_000;
    for (let i = 0; i <= 700; i++) p.record(live.parseRealtime(realtimeText({ pressures: { BP: 9000 } })), t0 + i * 500);
    const span = p.history.t[p.history.t.length - 1] - p.history.t[0];
    assert.ok(span <= 300 && span >= 299, String(span));
    assert.equal(p.history.series[0][0], 90);
  });
});

describe('pressure plot window', () => {
  const cases = [
    // [what, min, max, expected]
    ['one record spans the last minute', 1000, 1000, [940, 1000]],
    ['a few seconds of records still span a minute', 1000, 1004, [944, 1004]],
    ['minutes of records span themselves', 1000, 1300, [1000, 1300]],
  ];
  for (const [what, min, max, want] of cases) {
    test(what, () => assert.deepEqual(plain(live.plotRange(min, max)), want));
  }
  test('no data yet gives a finite minute ending now', () => {
    const [lo, hi] = live.plotRange(null, null);
    assert.ok(Number.isFinite(lo) && Number.isFinite(hi));
    assert.equal(hi - lo, 60);
  });
});
