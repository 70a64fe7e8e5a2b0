import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { pageWindow, fixtures } from '../support/dom.mjs';

const win = pageWindow();
const { Session, protocol: P, sessionTimes } = win.ZWeb;
const ME = 'zweb-me';

function screen(name, patch = {}) {
  const msg = structuredClone(fixtures.get(name));
  Object.assign(msg, patch);
  const r = P.parseScreen(JSON.stringify(msg));
  assert.ok(r.ok, r.error);
  return r.screen;
}

function newSession() {
  const sent = [];
  const s = new Session({ clientId: ME, send: (kind, payload) => sent.push([kind, JSON.parse(JSON.stringify(payload))]) });
  return { s, sent };
}

// A session that announced itself, got the connect screen and took control.
function controlling() {
  const x = newSession();
  x.s.brokerUp(0);
  assert.equal(x.s.receive('init', screen('scrClientInit')), 'show');
  x.s.sendConnect(10);
  assert.equal(x.s.receive('template', screen('scr001MainMenu', { clientId: ME, commandSeqNum: 3 })), 'show');
  assert.equal(x.s.state, 'control');
  return x;
}

describe('announce and take control', () => {
  test('init and connect carry the client id as the controller parses them', () => {
    const { s, sent } = newSession();
    s.brokerUp(0);
    s.receive('init', screen('scrClientInit'));
    assert.equal(s.state, 'offered');
    s.sendConnect(1);
    assert.deepEqual(sent, [['init', { id: ME }], ['connect', { template: { name: 'userMode', connectReqId: ME } }]]);
  });

  test('an unanswered init is repeated; an unanswered connect starts over', () => {
    const { s, sent } = newSession();
    s.brokerUp(0);
    s.tick(sessionTimes.INIT_RETRY_MS - 1);
    assert.equal(sent.length, 1);
    s.tick(sessionTimes.INIT_RETRY_MS);
    assert.equal(sent.length, 2);
    s.receive('init', screen('scrClientInit'));
    s.sendConnect(6000);
    s.tick(6000 + sessionTimes.CONNECT_WAIT_MS);
    assert.equal(s.state, 'starting');
    assert.equal(sent[sent.length - 1][0], 'init');
  });

  test('a refused connect leaves the page watching', () => {
    const { s } = newSession();
    s.brokerUp(0);
    s.receive('init', screen('scrClientInit'));
    s.sendConnect(1);
    assert.equal(s.receive('template', screen('scrClientMonitorOnly')), 'show');
    assert.equal(s.state, 'monitor');
    assert.equal(s.controller, 'other-tablet');
  });

  test('an init answered with monitor-only shows who is in control', () => {
    const { s } = newSession();
    s.brokerUp(0);
    assert.equal(s.receive('init', screen('scrClientMonitorOnly')), 'show');
    assert.equal(s.state, 'monitor');
    assert.equal(s.mayResume(), false);
  });

  test('after a reload the page may resume a session that still names it', () => {
    const { s } = newSession();
    s.brokerUp(0);
    s.receive('init', screen('scrClientMonitorOnly', { clientId: ME }));
    assert.equal(s.mayResume(), true);
  });
});

describe('taking over from a client that is gone', () => {
  test('a watcher asks again, is offered the connect screen, confirms, and is in control with the running screen', () => {
    const { s, sent } = newSession();
    s.brokerUp(0);
    s.receive('init', screen('scrClientMonitorOnly', { clientId: 'other-tablet' }));
    assert.equal(s.state, 'monitor');
    // "Take control": the controller offers the connect screen only once the other is gone.
    s.sendInit(100);
    assert.equal(s.receive('init', screen('scrClientInit', { clientId: 'other-tablet' })), 'show');
    assert.equal(s.state, 'offered');
    // Nothing is sent until the operator presses Connect.
    assert.deepEqual(sent.map(([k]) => k), ['init', 'init']);
    s.sendConnect(200);
    assert.equal(s.receive('template', screen('scrDiagnostics', { clientId: ME })), 'show');
    assert.equal(s.state, 'control');
    assert.equal(s.command(300, { commandSeqNum: 1 }), true);
  });
});

describe('screens meant for other browsers', () => {
  test('answers to other browsers\' init and connect do not disturb the controller', () => {
    const { s } = controlling();
    assert.equal(s.receive('init', screen('scrClientMonitorOnly', { clientId: ME })), 'ignore');
    assert.equal(s.receive('init', screen('scrClientInit', { clientId: ME })), 'ignore');
    assert.equal(s.receive('template', screen('scrClientMonitorOnly', { clientId: ME })), 'ignore');
    assert.equal(s.state, 'control');
  });

  test('procedure screens wait behind the connect screen', () => {
    const { s } = newSession();
    s.brokerUp(0);
    s.receive('init', screen('scrClientInit'));
    assert.equal(s.receive('template', screen('scr141')), 'ignore');
    assert.equal(s.state, 'offered');
    assert.equal(s.takeHeld().screenName, 'scr141');
  });

  test('a watcher shows every screen read-only', () => {
    const { s, sent } = newSession();
    s.brokerUp(0);
    s.receive('init', screen('scrClientMonitorOnly'));
    assert.equal(s.receive('template', screen('scrDiagnostics', { clientId: 'other-tablet' })), 'show');
    assert.equal(s.state, 'monitor');
    assert.equal(s.command(100, { commandSeqNum: 1 }), false);
    assert.equal(sent.filter(([k]) => k === 'command').length, 0);
  });

  test('a controller that sees another id in control becomes a watcher', () => {
    const { s } = controlling();
    s.receive('template', screen('scrDiagnostics', { clientId: 'someone-else' }));
    assert.equal(s.state, 'monitor');
    assert.equal(s.controller, 'someone-else');
  });
});

describe('commands', () => {
  test('the sequence number continues from the last screen\'s', () => {
    const { s } = controlling();
    assert.equal(s.nextCommandSeq(), 4);
    s.receive('template', screen('scrDiagnostics', { clientId: ME, commandSeqNum: 41 }));
    assert.equal(s.nextCommandSeq(), 42);
  });

  test('a second press is refused until a new screen or the guard time', () => {
    const { s, sent } = controlling();
    const count = () => sent.filter(([k]) => k === 'command').length;
    assert.equal(s.command(1000, { commandSeqNum: 4 }), true);
    assert.equal(s.command(1001, { commandSeqNum: 4 }), false);
    assert.equal(count(), 1);
    s.receive('template', screen('scrDiagnostics', { clientId: ME, commandSeqNum: 4 }));
    assert.equal(s.command(1002, { commandSeqNum: 5 }), true);
    assert.equal(s.command(1002 + sessionTimes.PRESS_GUARD_MS, { commandSeqNum: 6 }), true);
    assert.equal(count(), 3);
  });
});

describe('session time-out', () => {
  test('the time-out screen returns the page to the start', () => {
    const { s } = controlling();
    assert.equal(s.receive('template', screen('scrSessionTimeout', { clientId: ME })), 'show');
    assert.equal(s.state, 'timeout');
    assert.equal(s.inControl(), false);
    assert.equal(s.receive('template', screen('scr141', { clientId: '' })), 'ignore', 'running procedures stay behind');
    s.sendInit(5000);
    assert.equal(s.state, 'starting');
    s.receive('init', screen('scrClientInit'));
    assert.equal(s.state, 'offered');
  });

  test('losing the broker drops control', () => {
    const { s } = controlling();
    s.brokerDown();
    assert.equal(s.state, 'offline');
    assert.equal(s.receive('template', screen('scrDiagnostics', { clientId: ME })), 'ignore');
  });
});

describe('incoming message checks', () => {
  const bad = [
    ['not JSON', '{"clientId": "a", '],
    ['an array', '[1,2]'],
    ['no template', '{"clientId": ""}'],
    ['no body', '{"template": {"header": {}}}'],
    ['an unescaped quote in a value', '{"template": {"body": {"name": "text_actionRow", "textGroup": [{"text": "a "b" c"}]}}}'],
  ];
  for (const [what, text] of bad) {
    test(`drops ${what}`, () => assert.equal(P.parseScreen(text).ok, false));
  }

  test('routes by topic under the configured base', () => {
    const t = P.topics('/plant/ui');
    assert.equal(t.base, '/plant/ui/');
    assert.equal(P.classifyTopic(t, '/plant/ui/client/init'), 'init');
    assert.equal(P.classifyTopic(t, '/plant/ui/client/template/'), 'template');
    assert.equal(P.classifyTopic(t, '/plant/ui/client/template/text_timer'), 'template');
    assert.equal(P.classifyTopic(t, '/plant/ui/command'), null);
    assert.equal(P.classifyTopic(t, '/zanth/action/control/client/init'), null);
  });

  test('a repeated screenName member (upper-case copy) still parses', () => {
    const r = P.parseScreen(JSON.stringify(fixtures.get('scr189')).replace('"screenName":"SCR189"', '"screenName":"scr189","screenName":"SCR189"'));
    assert.ok(r.ok);
    assert.equal(r.screen.kind, 'graph_text_actionRow');
    assert.equal(r.screen.screenName, 'scr189');
  });
});
