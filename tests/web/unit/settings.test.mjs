import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { pageWindow } from '../support/dom.mjs';

const win = pageWindow();
const { loadSettings, saveSettings, defaultBrokerUrl } = win.ZWeb.appInternals;

function storage(init = {}) {
  const m = new Map(Object.entries(init));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), map: m };
}

describe('page settings', () => {
  const urls = [
    [{ protocol: 'http:', host: '10.0.0.5:9001' }, 'ws://10.0.0.5:9001/'],
    [{ protocol: 'https:', host: 'zanth.local' }, 'wss://zanth.local/'],
    [{ protocol: 'file:', host: '' }, 'ws://127.0.0.1:9001/'],
  ];
  for (const [loc, url] of urls) {
    test(`broker URL defaults to the page's own host (${loc.protocol})`, () => assert.equal(defaultBrokerUrl(loc), url));
  }

  test('stored settings are read back; a stored password is never taken', () => {
    const st = storage({ 'zanth.settings': JSON.stringify({ brokerUrl: 'ws://b:1/', topicBase: '/x/y', rtTopic: '/rt', username: 'yard', password: 'leak' }) });
    const s = JSON.parse(JSON.stringify(loadSettings(st, { protocol: 'http:', host: 'h' })));
    assert.deepEqual(s, { brokerUrl: 'ws://b:1/', topicBase: '/x/y/', rtTopic: '/rt', username: 'yard' });
  });

  test('saving writes no password even when one is at hand', () => {
    const st = storage();
    saveSettings(st, { brokerUrl: 'ws://b/', topicBase: '/t/', rtTopic: '/rt', username: 'yard', password: 'secret' });
    assert.ok(!st.map.get('zanth.settings').includes('secret'));
    assert.equal(JSON.parse(st.map.get('zanth.settings')).username, 'yard');
  });

  test('broken stored settings fall back to the defaults', () => {
    const s = loadSettings(storage({ 'zanth.settings': '{not json' }), { protocol: 'http:', host: 'h:9' });
    assert.equal(s.brokerUrl, 'ws://h:9/');
    assert.equal(s.topicBase, '/zanth/action/control/');
    assert.equal(s.rtTopic, '/zanth/event/status');
  });
});

describe('own topics and client id', () => {
  const P = win.ZWeb.protocol;
  const { clientIdFor } = win.ZWeb.appInternals;

  test('init, connect, command and the last will go under the client id; screens come on the shared topics', () => {
    const t = P.topics('/zanth/action/control', 'tablet1');
    assert.equal(t.init, '/zanth/action/control/init/tablet1');
    assert.equal(t.connect, '/zanth/action/control/connect/tablet1');
    assert.equal(t.command, '/zanth/action/control/command/tablet1');
    assert.equal(t.gone, '/zanth/action/control/gone/tablet1');
    assert.equal(t.subscription, '/zanth/action/control/client/#');
    assert.equal(P.classifyTopic(t, '/zanth/action/control/client/init'), 'init');
    assert.equal(P.classifyTopic(t, '/zanth/action/control/command/tablet2'), null);
  });

  test('with a login the client id is the login name (the broker makes it so); without one a kept random id', () => {
    const tab = storage();
    assert.equal(clientIdFor({ username: 'tablet1' }, tab), 'tablet1');
    const random = clientIdFor({ username: '' }, tab);
    assert.match(random, /^zweb-[0-9a-f]{12}$/);
    assert.equal(clientIdFor({ username: '' }, tab), random);
    // A login the controller would not take as an id falls back to the random one.
    assert.equal(clientIdFor({ username: 'a/b' }, tab), random);
    for (const bad of ['', 'a/b', 'a+b', 'x#', 'quote"', 'x'.repeat(65)]) assert.equal(P.validClientId(bad), false, bad);
    for (const good of ['tablet1', 'op.north@yard', 'zweb-0a1b2c3d4e5f']) assert.equal(P.validClientId(good), true, good);
  });
});
