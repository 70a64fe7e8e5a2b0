// The results view in jsdom against a stand-in broker client: what it asks for, how it shows
// records whose texts came from operators, the controller's notice, and the CSV it writes.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { requireWeb, PUBLIC_DIR } from '../support/deps.mjs';

const { JSDOM } = requireWeb('jsdom');
const BASE = '/zanth/action/control/';

function pageWith(records) {
  const dom = new JSDOM('<!doctype html><html><body><div id="statusbar"><button id="settingsbtn"></button></div></body></html>',
    { url: 'http://127.0.0.1:9001/', runScripts: 'outside-only' });
  const win = dom.window;
  win.eval(readFileSync(join(PUBLIC_DIR, 'js', 'results.js'), 'utf8'));
  const handlers = { connect: [], message: [] };
  const sent = [];
  const client = {
    connected: true,
    on(ev, fn) { handlers[ev].push(fn); },
    subscribe(topics) { this.topics = topics; },
    publish(topic, text) {
      const req = JSON.parse(text);
      sent.push({ topic, req });
      const id = topic.split('/').pop();
      const pick = (ids) => records.filter((r) => ids.includes(r.id));
      const res = req.op === 'list' ? { records } : req.op === 'get' || req.op === 'export' ? { records: pick(req.ids) } : {};
      const deliver = () => handlers.message.forEach((h) => h(BASE + 'results/response/' + id, JSON.stringify({ reqId: req.reqId, ok: true, ...res })));
      win.setTimeout(deliver, 0);
    },
    notice(text) { handlers.message.forEach((h) => h(BASE + 'results/open', text)); },
  };
  win.ZWeb.results.attach(client, BASE, 'page1');
  handlers.connect.forEach((h) => h());
  return { win, client, sent, view: win.ZWeb.results.view() };
}

const settle = (win) => new Promise((r) => win.setTimeout(r, 5));

const hostile = {
  id: 4, uid: 'u4', kind: 'sct', title: 'Single Car Test', serial: 'SN1', swrev: '62840-17',
  car: '<img src=x onerror="window.hit=1">', operator: '<b>OP</b>', stamp: '', lot: '', features: '',
  started: 1767225600, ended: 1767229200, lastCal: 0, lastDaily: 0, outcome: 'failed',
  outcomeStep: 'Piston travel', outcomeText: '<script>window.hit=2</script>', gpsFix: 'no fix',
  steps: [{ seq: 1, name: '<i>x</i>', verdict: 'fail', at: 0, failure: '13.8.5 Piston Travel Failure',
    values: [{ name: 'Travel', value: 10.5, unit: 'in', low: 6, high: 9 }] }],
};

describe('results view', () => {
  test('asks on its own request topic, opens only on its own notice and never renders record text as markup', async () => {
    const { win, client, sent, view } = pageWith([hostile]);
    assert.deepEqual([...client.topics], [BASE + 'results/response/page1', BASE + 'results/open']);
    client.notice(JSON.stringify({ clientId: 'other', mode: 'full' }));
    assert.equal(view.node.hidden, true, 'opened for another page');
    client.notice('{not json');
    client.notice(JSON.stringify({ clientId: 'page1', mode: 'lite' }));
    assert.equal(view.node.hidden, false);
    await settle(win);
    assert.equal(sent[0].topic, BASE + 'results/request/page1');
    assert.equal(sent[0].req.op, 'list');
    win.document.querySelector('#results tbody tr.rrow').click();
    await settle(win);
    assert.equal(sent[1].req.op, 'get');
    assert.equal(sent[1].req.trace, false, 'the lite view asks without traces');
    const root = win.document.getElementById('results');
    assert.equal(root.querySelectorAll('img, script, b, i').length, 0);
    assert.equal(win.hit, undefined);
    assert.match(root.textContent, /car <img src=x onerror="window.hit=1">/);
    assert.match(root.querySelector('.rstep').textContent, /Travel 10\.5 in \(limits 6 – 9\)/);
  });

  test('CSV: one row per value, quotes doubled, formula starts neutralised, numbers kept', () => {
    const { win } = pageWith([]);
    const csv = win.ZWeb.results.toCsv([{ ...hostile, car: '=HYPERLINK("x")', operator: 'a,b', steps: [
      { seq: 1, name: 'Leak', verdict: 'pass', failure: '', values: [{ name: 'BP', value: -1.5, unit: 'psi' }, { name: 'Flow', value: 40, unit: 'cim', high: 60 }] },
      { seq: 2, name: 'Rigging', verdict: 'pass', failure: '', values: [] }] }]);
    const lines = csv.trimEnd().split('\r\n');
    assert.equal(lines.length, 1 + 3);
    const head = lines[0].split(',');
    assert.equal(head[0], 'uid');
    assert.ok(lines[1].includes(`"'=HYPERLINK(""x"")"`), lines[1]);
    assert.ok(lines[1].includes('"a,b"'));
    assert.ok(lines[1].endsWith(',BP,-1.5,psi,,'), lines[1]);
    assert.ok(lines[2].endsWith(',Flow,40,cim,,60'), lines[2]);
    assert.ok(lines[3].includes(',2,Rigging,pass,'), lines[3]);
  });
});
